#include "core/rawjson.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.h"

namespace ruvo::rawjson {
namespace {

const Error kEnd = Error::New("unexpected end of JSON input");

constexpr std::uint32_t kReplacement = 0xFFFD;

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", u);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  Result<Value> value(int depth) {
    skipSpace();
    if (pos_ >= in_.size()) return Fail(kEnd);
    if (depth > kMaxDepth) return Fail(Errorf("exceeded max depth at offset {}", pos_));
    size_t start = pos_;
    Value v;
    char c = in_[pos_];
    switch (c) {
      case '{': {
        if (auto st = object(v, depth); !st) return Fail(st.error());
        break;
      }
      case '[': {
        if (auto st = array(v, depth); !st) return Fail(st.error());
        break;
      }
      case '"': {
        v.kind = Kind::String;
        if (auto st = string(v.text); !st) return Fail(st.error());
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        if (auto st = literal(v); !st) return Fail(st.error());
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.kind = Kind::Number;
          if (auto st = number(v.text); !st) return Fail(st.error());
          break;
        }
        return Fail(Errorf("invalid character {} looking for beginning of value at offset {}", describe(c), pos_));
    }
    v.raw = in_.substr(start, pos_ - start);
    return v;
  }

  void skipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }

  size_t pos() const { return pos_; }

 private:
  Status expectMore() const {
    if (pos_ >= in_.size()) return Fail(kEnd);
    return Ok();
  }

  Status object(Value& v, int depth) {
    v.kind = Kind::Object;
    return sequence('}', "object key:value pair", [&]() -> Status {
      skipSpace();
      if (auto st = expectMore(); !st) return st;
      if (in_[pos_] != '"')
        return Fail(Errorf("invalid character {} looking for beginning of object key string at offset {}",
                           describe(in_[pos_]), pos_));
      std::string key;
      if (auto st = string(key); !st) return st;
      skipSpace();
      if (auto st = expectMore(); !st) return st;
      if (in_[pos_] != ':')
        return Fail(Errorf("invalid character {} after object key at offset {}", describe(in_[pos_]), pos_));
      ++pos_;
      auto member = value(depth + 1);
      if (!member) return Fail(member.error());
      v.members.push_back(Member{std::move(key), std::move(*member)});
      return Ok();
    });
  }

  Status array(Value& v, int depth) {
    v.kind = Kind::Array;
    return sequence(']', "array element", [&]() -> Status {
      auto item = value(depth + 1);
      if (!item) return Fail(item.error());
      v.items.push_back(std::move(*item));
      return Ok();
    });
  }

  // The comma-separated elements after the opening bracket at pos_, up to `close`, each
  // read by `element`; `what` names an element in the message about a bad separator.
  template <class F>
  Status sequence(char close, std::string_view what, F element) {
    ++pos_;  // the opening bracket
    skipSpace();
    if (auto st = expectMore(); !st) return st;
    if (in_[pos_] == close) {
      ++pos_;
      return Ok();
    }
    for (;;) {
      if (auto st = element(); !st) return st;
      skipSpace();
      if (auto st = expectMore(); !st) return st;
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == close) {
        ++pos_;
        return Ok();
      }
      return Fail(Errorf("invalid character {} after {} at offset {}", describe(in_[pos_]), what, pos_));
    }
  }

  Status literal(Value& v) {
    auto take = [&](std::string_view word) -> bool {
      if (in_.substr(pos_, word.size()) != word) return false;
      pos_ += word.size();
      return true;
    };
    if (take("true")) {
      v.kind = Kind::Bool;
      v.boolean = true;
      return Ok();
    }
    if (take("false")) {
      v.kind = Kind::Bool;
      return Ok();
    }
    if (take("null")) {
      v.kind = Kind::Null;
      return Ok();
    }
    // Find the first byte that breaks the word, for the message.
    std::string_view word = in_[pos_] == 't' ? "true" : in_[pos_] == 'f' ? "false" : "null";
    size_t k = 0;
    while (pos_ + k < in_.size() && k < word.size() && in_[pos_ + k] == word[k]) ++k;
    if (pos_ + k >= in_.size()) return Fail(kEnd);
    return Fail(Errorf("invalid character {} in literal {} at offset {}", describe(in_[pos_ + k]), word, pos_ + k));
  }

  Status number(std::string& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    auto bad = [&]() -> Status {
      if (pos_ >= in_.size()) return Fail(kEnd);
      return Fail(Errorf("invalid character {} in numeric literal at offset {}", describe(in_[pos_]), pos_));
    };
    if (in_[pos_] == '-') ++pos_;
    if (!digit()) return bad();
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digit()) return bad();
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit()) return bad();
      while (digit()) ++pos_;
    }
    out.assign(in_.substr(start, pos_ - start));
    return Ok();
  }

  // Four hex digits at pos_; -1 when they are not there.
  long hex4() {
    if (pos_ + 4 > in_.size()) return -1;
    long r = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexVal(in_[pos_ + k]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  }

  Status string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= in_.size()) return Fail(kEnd);
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      if (c < 0x20)
        return Fail(Errorf("invalid character {} in string literal at offset {}", describe(in_[pos_]), pos_));
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) return Fail(kEnd);
        char e = in_[pos_++];
        if (e == 'u') {
          if (auto st = unicodeEscape(out); !st) return st;
          continue;
        }
        int plain = e == '/' ? '/' : ShortUnescape(e);
        if (plain < 0)
          return Fail(Errorf("invalid character {} in string escape code at offset {}", describe(e), pos_ - 1));
        out += static_cast<char>(plain);
        continue;
      }
      std::uint32_t rune;
      size_t n = DecodeRune(in_, pos_, rune);
      if (n == 0) {
        AppendRune(out, kReplacement);
        ++pos_;
      } else {
        out.append(in_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // The four hex digits after "\\u" at pos_, with a following low-surrogate escape
  // when they are a high surrogate; a lone surrogate reads as U+FFFD.
  Status unicodeEscape(std::string& out) {
    long r = hex4();
    if (r < 0) {
      if (pos_ + 4 > in_.size()) {
        // Distinguish truncation from a bad digit within the available bytes.
        for (size_t k = pos_; k < in_.size(); ++k)
          if (hexVal(in_[k]) < 0)
            return Fail(Errorf("invalid character {} in \\u hexadecimal character escape at offset {}",
                               describe(in_[k]), k));
        return Fail(kEnd);
      }
      for (size_t k = pos_; k < pos_ + 4; ++k)
        if (hexVal(in_[k]) < 0)
          return Fail(Errorf("invalid character {} in \\u hexadecimal character escape at offset {}",
                             describe(in_[k]), k));
    }
    pos_ += 4;
    std::uint32_t rune = static_cast<std::uint32_t>(r);
    if (rune >= 0xD800 && rune < 0xDC00) {
      // A high surrogate counts only when a low surrogate escape follows.
      if (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
        size_t save = pos_;
        pos_ += 2;
        long lo = hex4();
        if (lo >= 0xDC00 && lo < 0xE000) {
          pos_ += 4;
          AppendRune(out, 0x10000 + ((rune - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00));
          return Ok();
        }
        pos_ = save;
      }
      rune = kReplacement;
    } else if (rune >= 0xDC00 && rune < 0xE000) {
      rune = kReplacement;
    }
    AppendRune(out, rune);
    return Ok();
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "?";
}

Result<Value> ReadFirst(std::string_view in) {
  Reader r(in);
  return r.value(0);
}

Result<Value> ReadAll(std::string_view in) {
  Reader r(in);
  auto v = r.value(0);
  if (!v) return v;
  r.skipSpace();
  if (r.pos() != in.size())
    return Fail(Errorf("invalid character {} after top-level value at offset {}", describe(in[r.pos()]), r.pos()));
  return v;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (i == 0 && c == '-'))) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (char letter = ShortEscape(c); letter != 0) {
      out += '\\';
      out += letter;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace ruvo::rawjson
