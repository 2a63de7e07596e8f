// JSON helpers over nlohmann::ordered_json: parsing without exceptions, lenient field
// reading (unknown keys ignored, missing keys keep defaults), writing in field order
// with empty members left out where the record says so, and instants as RFC 3339.
//
//   Json j = Json::object();
//   j["state"] = "idle";
//   PutOmitEmpty(j, "reason", reason);           // left out when empty
//   PutTime(j, "since", since);                  // "2026-12-15T10:00:00Z"
//   auto parsed = ParseJson(text);               // Result<Json>
//   std::string s; GetString(*parsed, "state", s);
//
// Raw members kept byte for byte and literal number text are the job of the signed
// record reader (manifest), which needs them for canonical bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"

namespace ruvo {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused before anything is built. Copying, comparing and
// writing a Json recurse once per level, so a bound here keeps every later use of a
// parsed document within a small, fixed amount of stack whatever the input was.
inline constexpr int kJsonMaxDepth = 256;

// "JSON: слишком глубокая вложенность": the text nests arrays and objects deeper than
// kJsonMaxDepth.
extern const Error ErrJsonTooDeep;

// Parses one JSON document; fails with ErrJsonTooDeep for nesting beyond kJsonMaxDepth
// and with "неверный JSON" for anything that is not JSON. Every document that comes
// from outside the process (replies, files, the service pipe) is read through here.
Result<Json> ParseJson(std::string_view text);
// Compact text (no blanks), as Go's encoding/json writes it, with "<", ">" and "&"
// left as they are.
std::string DumpJson(const Json& j);

inline void PutOmitEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutOmitEmpty(Json& j, const char* key, bool v) {
  if (v) j[key] = v;
}
template <class N>
  requires std::is_integral_v<N>
inline void PutOmitEmpty(Json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}
void PutTime(Json& j, const char* key, Time t);
inline void PutTimeOmitEmpty(Json& j, const char* key, const std::optional<Time>& t) {
  if (t) PutTime(j, key, *t);
}

// Lenient readers: true when the key was present with the right type (out set);
// false otherwise (out untouched). Wrong types are skipped, not errors; so are numbers
// outside the target type's range.
bool GetString(const Json& j, const char* key, std::string& out);
bool GetBool(const Json& j, const char* key, bool& out);
bool GetInt(const Json& j, const char* key, std::int64_t& out);
bool GetInt(const Json& j, const char* key, int& out);
bool GetTime(const Json& j, const char* key, Time& out);
bool GetTime(const Json& j, const char* key, std::optional<Time>& out);
bool GetStrings(const Json& j, const char* key, std::vector<std::string>& out);

}  // namespace ruvo
