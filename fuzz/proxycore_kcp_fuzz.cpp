// libFuzzer target: datagrams from an mKCP server. Each input is a list of datagrams
// (a length byte, then that many bytes). Every datagram goes through the salamander and
// legacy unmasking and the strict segment reader, whose accepted datagrams must encode back
// to the same bytes; the segments then drive one session (input, flush, read) whose
// invariants must hold whatever the peer claims.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proxycore/kcp.h"
#include "proxycore/kcp_segment.h"
#include "proxycore/salamander.h"

using namespace ruvo::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto salamander = NewSalamander("fuzz");
  static const auto legacy = NewLegacyKcpMask();
  KcpSettings cfg{.mtu = 1200, .tti = 20, .uplinkCapacity = 1, .downlinkCapacity = 1, .congestion = (size & 1) != 0};
  kcp::Session session(0x0102, cfg, 1200);
  std::vector<std::uint8_t> mine(5000, 0x5a);
  session.Send(mine);
  std::uint32_t now = 0;
  std::span<const std::uint8_t> in(data, size);
  std::vector<std::uint8_t> unmasked;
  while (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
    auto d = in.subspan(1, n);
    in = in.subspan(1 + n);

    if (salamander->Unwrap(d, unmasked)) {
      if (unmasked.size() + kSalamanderSaltLen != d.size()) std::abort();
      (void)kcp::ParseDatagram(unmasked);
    }
    if (legacy->Unwrap(d, unmasked)) {
      std::vector<std::uint8_t> again;
      legacy->Wrap(unmasked, again);
      if (std::vector<std::uint8_t>(d.begin(), d.end()) != again) std::abort();
    }
    auto segs = kcp::ParseDatagram(d);
    if (!segs) continue;
    std::vector<std::uint8_t> wire;
    for (const auto& s : *segs) kcp::AppendSegment(s, wire);
    if (std::vector<std::uint8_t>(d.begin(), d.end()) != wire) std::abort();

    now += 7;
    session.Input(*segs, now);
    std::size_t sent = 0;
    session.Flush(now, [&](std::span<const std::uint8_t> g) {
      if (g.size() > 1200 || !kcp::ParseDatagram(g)) std::abort();
      sent += g.size();
    });
    session.Receive([](std::span<const std::uint8_t> r) { return !r.empty(); });
    if (session.Buffered() > mine.size()) std::abort();
  }
  return 0;
}
