// A small strict JSON reader for signed documents.
//
// General JSON libraries convert numbers to doubles and forget where a member's bytes
// stood in the input. Signed documents need both: canonical bytes keep every number as
// its literal text, and raw members ("manifest", "credentials", a stored keyset blob)
// must be kept exactly as received. This reader follows the RFC 8259 grammar, limits
// nesting depth, keeps each value's span of input bytes, keeps duplicate object members
// in input order (lookups take the last one) and decodes strings with invalid UTF-8
// read as U+FFFD.
//
//   auto v = rawjson::ReadAll(text);                 // whole input, one value
//   if (const rawjson::Value* m = v->Find("manifest")) std::string raw(m->raw);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ruvo::rawjson {

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 256;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // Number: the literal text as written. String: the decoded text (valid UTF-8).
  std::string text;
  std::vector<Value> items;                              // Array elements
  std::vector<Member> members;                           // Object members, input order
  // The value's bytes in the input (valid only while the input lives).
  std::string_view raw;

  bool IsNull() const { return kind == Kind::Null; }
  bool IsObject() const { return kind == Kind::Object; }
  bool IsArray() const { return kind == Kind::Array; }
  bool IsString() const { return kind == Kind::String; }
  bool IsNumber() const { return kind == Kind::Number; }
  bool IsBool() const { return kind == Kind::Bool; }

  // The last member named `key` of an object; nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

const char* KindName(Kind k);

// Reads the first JSON value of `in`; anything after it is not looked at.
Result<Value> ReadFirst(std::string_view in);
// Reads `in` as exactly one JSON value, surrounded by optional whitespace.
Result<Value> ReadAll(std::string_view in);

// Number literal helpers. ParseInt accepts only integer syntax that fits 64 bits;
// ParseFloat accepts any JSON number literal.
std::optional<std::int64_t> ParseInt(std::string_view literal);
std::optional<double> ParseFloat(std::string_view literal);

// Appends `s` as a JSON string literal: the short escapes (\" \\ \b \f \n \r \t),
// \u00XX for the other control characters, every other byte unchanged. `s` is expected
// to be valid UTF-8, as the reader's strings are.
void AppendString(std::string& out, std::string_view s);

}  // namespace ruvo::rawjson
