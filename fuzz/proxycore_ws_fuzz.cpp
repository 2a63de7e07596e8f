// libFuzzer target: a WebSocket server's bytes — the upgrade reply, then frames. The
// first byte chooses a split point; the outcome must not depend on it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proxycore/ws.h"

using namespace ruvo::proxycore;

namespace {

struct Seen {
  bool ok = true, upgraded = false, closed = false;
  std::vector<std::uint8_t> data;
  std::vector<std::vector<std::uint8_t>> pings;
};

Seen run(std::span<const std::uint8_t> in, std::size_t cut) {
  Seen s;
  ws::UpgradeReader up("dGhlIHNhbXBsZSBub25jZQ==");
  ws::FrameReader frames;
  for (auto part : {in.first(cut), in.subspan(cut)}) {
    if (s.closed) break;
    std::vector<std::uint8_t> rest;
    if (!up.Feed(part, rest)) {
      s.ok = false;
      return s;
    }
    if (!up.Done()) continue;
    s.upgraded = true;
    ws::FrameReader::Events ev;
    const bool ok = frames.Feed(rest, ev).has_value();
    s.data.insert(s.data.end(), ev.data.begin(), ev.data.end());
    for (auto& p : ev.pings) {
      if (p.size() > 125) std::abort();
      s.pings.push_back(p);
    }
    if (!ok) {
      s.ok = false;
      return s;
    }
    s.closed = ev.closed;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  const Seen a = run(in, in.size()), b = run(in, cut);
  // Data delivered before a refusal may differ by where the refusal fell; the verdict may not.
  if (a.ok != b.ok || a.upgraded != b.upgraded) std::abort();
  if (a.ok && (a.data != b.data || a.pings != b.pings || a.closed != b.closed)) std::abort();
  return 0;
}
