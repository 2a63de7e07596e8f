// libFuzzer target: canonical JSON of arbitrary bytes. The canonical form of a
// canonical form is itself, and it is always valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto once = ruvo::manifest::Canonicalize(in);
  if (!once) return 0;
  if (!ruvo::ValidUTF8(*once)) std::abort();
  auto twice = ruvo::manifest::Canonicalize(*once);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
