// Small helpers over RE2 used by the scrubbers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace ruvo::logging::detail {

// Replaces every non-overlapping match of re in text with fn(match), scanning left to
// right; the text before each match stays the context for \b and anchors.
inline std::string ReplaceAllFunc(const RE2& re, std::string_view text,
                                  const std::function<std::string(std::string_view)>& fn) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  size_t copied = 0;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    out.append(text.substr(copied, start - copied));
    out += fn(std::string_view(m.data(), m.size()));
    copied = end;
    if (m.empty()) {
      if (end < text.size()) out.push_back(text[end]);
      copied = end + 1;
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

// Replaces every match with a fixed text (no back-references).
inline std::string ReplaceAll(const RE2& re, std::string_view text, std::string_view with) {
  return ReplaceAllFunc(re, text, [&](std::string_view) { return std::string(with); });
}

}  // namespace ruvo::logging::detail
