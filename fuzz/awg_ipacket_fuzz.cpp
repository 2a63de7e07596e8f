// Fuzzes the tag language of the signature packets: a text that parses must generate a
// packet of exactly the size it announces, within the limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "awg/ipacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto t = ruvo::awg::IPacketTemplate::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  if (t->Size() > ruvo::awg::kMaxIPacketSize) __builtin_trap();
  if (t->Generate(2).size() != t->Size()) __builtin_trap();
  return 0;
}
