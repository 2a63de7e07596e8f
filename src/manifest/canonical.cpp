// Canonical JSON form of a signed manifest: the bytes the signature covers.
#include <map>

#include "manifest/manifest.h"
#include "manifest/rawjson.h"

namespace ruvo::manifest {
namespace {

// Orders keys by their UTF-8 bytes, each byte compared as unsigned.
struct ByteLess {
  bool operator()(const std::string& a, const std::string& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// Strings arrive as valid UTF-8 (the reader replaced invalid bytes), so every byte at
// or above 0x20 is copied unchanged; only the short escapes and the other control
// characters are rewritten.
void writeJSString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void writeCanonical(std::string& out, const rawjson::Value& v) {
  switch (v.kind) {
    case rawjson::Kind::Null: out += "null"; return;
    case rawjson::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case rawjson::Kind::Number: out += v.text; return;
    case rawjson::Kind::String: writeJSString(out, v.text); return;
    case rawjson::Kind::Array: {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeCanonical(out, v.items[i]);
      }
      out += ']';
      return;
    }
    case rawjson::Kind::Object: {
      // A later member with the same key replaces the earlier one.
      std::map<std::string, const rawjson::Value*, ByteLess> sorted;
      for (const auto& [k, m] : v.members) sorted[k] = &m;
      out += '{';
      bool first = true;
      for (const auto& [k, m] : sorted) {
        if (!first) out += ',';
        first = false;
        writeJSString(out, k);
        out += ':';
        writeCanonical(out, *m);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<std::string> Canonicalize(std::string_view raw) {
  auto v = rawjson::ReadFirst(raw);
  if (!v) return Fail(Wrapf(v.error(), "канонизация: {}", v.error()));
  std::string out;
  out.reserve(raw.size());
  writeCanonical(out, *v);
  return out;
}

}  // namespace ruvo::manifest
