// libFuzzer target: Mux.Cool frames from a server, read in two pieces split where the
// first byte says; the frames (or the refusal) must not depend on the split, and every
// frame read must encode again within the protocol's limits; a refused frame carries no data.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proxycore/mux.h"

using namespace ruvo::proxycore;

namespace {

bool same(const mux::Frame& a, const mux::Frame& b) {
  return a.session == b.session && a.status == b.status && a.option == b.option && a.network == b.network &&
         a.host == b.host && a.port == b.port && a.data == b.data && a.refused.has_value() == b.refused.has_value() &&
         (!a.refused || a.refused->Message() == b.refused->Message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  mux::FrameReader whole, split;
  std::vector<mux::Frame> a, b;
  const bool okA = whole.Feed(in, a).has_value();
  bool okB = split.Feed(in.first(cut), b).has_value();
  if (okB) okB = split.Feed(in.subspan(cut), b).has_value();
  if (okA != okB) std::abort();
  if (okA) {
    if (a.size() != b.size()) std::abort();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) std::abort();
      if (a[i].data.size() > 0xffff) std::abort();
      if (a[i].refused && !a[i].data.empty()) std::abort();
      (void)mux::EncodeFrame(a[i]);
    }
  }
  return 0;
}
