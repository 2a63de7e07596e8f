// libFuzzer target: a VLESS server's reply bytes — the response header and, on UDP
// flows, the length-framed datagrams after it. The first byte chooses where the input is
// split into two reads; the result must not depend on the split.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proxycore/vless.h"

using namespace ruvo::proxycore;

namespace {

struct Seen {
  bool ok = true;
  bool done = false;
  std::vector<std::vector<std::uint8_t>> grams;
  std::size_t held = 0;
};

Seen run(std::span<const std::uint8_t> in, std::size_t cut) {
  Seen s;
  vless::ResponseParser p;
  vless::UdpDeframer d;
  for (auto part : {in.first(cut), in.subspan(cut)}) {
    std::vector<std::uint8_t> payload;
    if (!p.Feed(part, payload)) {
      s.ok = false;
      return s;
    }
    d.Feed(payload, s.grams);
  }
  s.done = p.Done();
  s.held = d.Held();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  const Seen whole = run(in, in.size());
  const Seen split = run(in, cut);
  if (whole.ok != split.ok || whole.done != split.done || whole.grams != split.grams || whole.held != split.held)
    std::abort();
  for (auto& g : whole.grams) {
    if (g.size() > 0xffff) std::abort();
  }
  return 0;
}
