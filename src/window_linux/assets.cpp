#include "window_linux/assets.h"

#include <array>
#include <utility>
#include <vector>

namespace ruvo::window {

namespace {

constexpr std::string_view kAppPrefix = "ruvo://app/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment with its escapes decoded, or nullopt when it is malformed or could
// step out of the folder.
std::optional<std::string> decodeSegment(std::string_view seg) {
  std::string out;
  out.reserve(seg.size());
  for (size_t i = 0; i < seg.size(); ++i) {
    char c = seg[i];
    if (c == '%') {
      // An escape needs two more characters, so "a%4" is rejected.
      if (i + 2 >= seg.size()) return std::nullopt;
      int hi = hexValue(seg[i + 1]), lo = hexValue(seg[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // The check comes after decoding, so %2F or %00 cannot add a separator or cut the path.
    if (c == '\0' || c == '\\' || c == '/') return std::nullopt;
    out.push_back(c);
  }
  // This also rejects "a//b" and a trailing "/", since both yield an empty segment.
  if (out.empty() || out == "." || out == "..") return std::nullopt;
  return out;
}

}  // namespace

bool IsAppURL(std::string_view url) { return url.starts_with(kAppPrefix); }

std::optional<std::string> AssetPath(std::string_view url, std::string_view root) {
  if (!IsAppURL(url)) return std::nullopt;
  std::string_view path = url.substr(kAppPrefix.size() - 1);  // keeps the leading "/"
  if (size_t end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  if (path == "/") path = "/index.html";
  std::string out(root);
  size_t at = 1;
  // The `<=` lets the last segment after the final slash be read; a trailing slash leaves one
  // empty segment, which is rejected.
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    auto seg = decodeSegment(path.substr(at, next - at));
    if (!seg) return std::nullopt;
    out += '/';
    out += *seg;
    at = next + 1;
  }
  return out;
}

std::string_view ContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".otf", "font/otf"},
      {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  // The match is case-sensitive, so "A.PNG" is served as application/octet-stream.
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace ruvo::window
