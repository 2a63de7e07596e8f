#include "core/build_info.h"

#include <charconv>

namespace ruvo::build {

std::int64_t BuildNumber(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return 0;
  return v;
}

}  // namespace ruvo::build
