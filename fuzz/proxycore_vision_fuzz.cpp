// libFuzzer target: the vision flow's padding reader and inner-TLS sniffing on a server's
// bytes, and the sender's frames read back.
//
// Byte 0 chooses where the input is split into two reads (the result must not depend on
// the split); bit 0 of byte 1 puts the user id in front, so that most inputs get past it.
// The same bytes, cut into chunks, then go through the filter and the sender, and the
// reader must give back exactly what the sender was given.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proxycore/vision.h"

using namespace ruvo::proxycore::vision;

namespace {

const std::uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Seen {
  bool ok = true;
  bool ended = false, mid = false;
  std::vector<std::uint8_t> out;
};

Seen read(std::span<const std::uint8_t> in, std::size_t cut) {
  Seen s;
  Unpadder u(kId);
  for (auto part : {in.first(cut), in.subspan(cut)}) {
    if (!u.Feed(part, s.out)) {
      s.ok = false;
      s.out.clear();
      return s;
    }
  }
  s.ended = u.Ended();
  s.mid = u.MidFrame();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::vector<std::uint8_t> in;
  if (data[1] & 1) in.assign(kId, kId + 16);
  in.insert(in.end(), data + 2, data + size);
  const std::size_t cut = data[0] % (in.size() + 1);
  const Seen whole = read(in, in.size());
  const Seen split = read(in, cut);
  if (whole.ok != split.ok || whole.ended != split.ended || whole.mid != split.mid || whole.out != split.out)
    std::abort();
  if (whole.out.size() > in.size()) std::abort();

  // Chunks of the input (cut at bytes equal to data[0]) through the filter and sender.
  TlsFilter f;
  std::uint32_t r = data[0];
  Sender s(kId, data[1] & 2, [&] { return r = r * 1103515245u + 12345u; });
  std::vector<std::uint8_t> sent, given;
  std::size_t from = 16;
  for (std::size_t i = 16; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != data[0]) continue;
    std::span<const std::uint8_t> chunk(in.data() + from, i - from);
    from = i;
    if (chunk.empty()) continue;
    if (IsCompleteRecord(chunk) && chunk.size() < 5) std::abort();
    std::size_t total = 0;
    for (auto p : Reshape(chunk)) {
      if (p.empty() || p.size() >= kReshapeAt) std::abort();
      total += p.size();
    }
    if (total != chunk.size()) std::abort();
    f.Look(chunk);
    given.insert(given.end(), chunk.begin(), chunk.end());
    s.Write(chunk, f, sent);
    if (s.DirectNow()) break;  // what follows would go raw, outside the frames
  }
  if (in.size() < 16) return 0;
  Unpadder u(kId);
  std::vector<std::uint8_t> back;
  if (!sent.empty() && !u.Feed(sent, back)) std::abort();
  if (back != given) std::abort();
  return 0;
}
