#include "logging/crash.h"

#include <cctype>
#include <string>
#include <vector>

#include "logging/regex_util.h"

namespace ruvo::logging {

namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool isThreadHeader(std::string_view l) {
  return (l.starts_with("goroutine ") || l.starts_with("thread ")) &&
         l.find("[running]") != std::string_view::npos;
}

// The first n code points of s (n < code point count assumed checked by the caller).
std::string cutRunes(const std::string& s, size_t n, bool* cut) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) {
      *cut = true;
      return s.substr(0, i);
    }
    ++count;
  }
  *cut = false;
  return s;
}

}  // namespace

std::string Summary(std::string_view text) {
  std::vector<std::string> lines;
  {
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      std::string l = trim(text.substr(start, nl - start));
      if (!l.empty()) lines.push_back(std::move(l));
      start = nl + 1;
    }
  }
  std::string out;
  for (const auto& l : lines) {
    if (l.starts_with("panic:") || l.starts_with("fatal error:")) {
      out = l;
      break;
    }
  }
  if (out.empty()) return out;

  static const RE2 reUUID(R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)");
  static const RE2 reIPv6(R"((?i)\b(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}\b)");
  static const RE2 reIPv4(R"(\b\d{1,3}(\.\d{1,3}){3}\b)");
  static const RE2 reHost(R"((?i)\b(?:[a-z0-9-]+\.)+[a-z]{2,}\b)");
  static const RE2 reHex(R"((?i)\b[0-9a-f]{16,}\b)");
  static const RE2 reKey(R"([A-Za-z0-9+/_-]{20,}={0,2})");
  out = detail::ReplaceAll(reUUID, out, "‹uuid›");
  out = detail::ReplaceAll(reIPv6, out, "‹ipv6›");
  out = detail::ReplaceAll(reIPv4, out, "x.x.x.x");
  out = detail::ReplaceAll(reHost, out, "‹host›");
  out = detail::ReplaceAll(reHex, out, "‹hex›");
  out = detail::ReplaceAll(reKey, out, "‹key›");

  for (size_t i = 0; i < lines.size(); ++i) {
    if (!isThreadHeader(lines[i])) continue;
    if (i + 1 < lines.size()) {
      std::string_view frame = lines[i + 1];
      size_t paren = frame.rfind('(');
      if (paren != std::string_view::npos) frame = frame.substr(0, paren);
      out += " — ";
      out += frame;
    }
    break;
  }

  bool cut = false;
  std::string shortened = cutRunes(out, 300, &cut);
  if (cut) out = shortened + "…";
  return out;
}

}  // namespace ruvo::logging
