// Canonical JSON form of a signed manifest: the bytes the signature covers.
#include <map>

#include "core/rawjson.h"
#include "manifest/manifest.h"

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

void writeCanonical(std::string& out, const rawjson::Value& v) {
  switch (v.kind) {
    case rawjson::Kind::Null: out += "null"; return;
    case rawjson::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case rawjson::Kind::Number: out += v.text; return;
    case rawjson::Kind::String: rawjson::AppendString(out, v.text); return;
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
        rawjson::AppendString(out, k);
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
