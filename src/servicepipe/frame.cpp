#include "servicepipe/frame.h"

#include <openssl/crypto.h>

#include <cstdint>

namespace ruvo::servicepipe {
namespace {

ruvo::Status readFull(Stream& r, char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto k = r.Read(std::span<char>(p + got, n - got));
    if (!k) return Fail(k.error());
    if (*k == 0) return Fail(got == 0 ? ErrEndOfStream : Wrap(ErrEndOfStream, "кадр оборван"));
    got += *k;
  }
  return Ok();
}

}  // namespace

ruvo::Status WriteFrame(Stream& w, std::string_view payload) {
  if (payload.size() > kMaxFramePayload) return Fail(ErrFrameTooLarge);
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string buf(4 + payload.size(), '\0');
  buf[0] = static_cast<char>(n >> 24);
  buf[1] = static_cast<char>(n >> 16);
  buf[2] = static_cast<char>(n >> 8);
  buf[3] = static_cast<char>(n);
  if (!payload.empty()) buf.replace(4, payload.size(), payload);
  ruvo::Status st = Ok();
  std::size_t done = 0;
  while (done < buf.size()) {
    auto k = w.Write(std::string_view(buf).substr(done));
    if (!k) {
      st = Fail(k.error());
      break;
    }
    if (*k == 0) {
      st = Fail(Errorf("winsvc: запись кадра: 0 байт"));
      break;
    }
    done += *k;
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return st;
}

Result<std::string> ReadFrame(Stream& r) {
  unsigned char hdr[4];
  if (auto st = readFull(r, reinterpret_cast<char*>(hdr), 4); !st) return Fail(st.error());
  const std::uint32_t n = (std::uint32_t{hdr[0]} << 24) | (std::uint32_t{hdr[1]} << 16) |
                          (std::uint32_t{hdr[2]} << 8) | std::uint32_t{hdr[3]};
  if (n > kMaxFramePayload) return Fail(Wrapf(ErrFrameTooLarge, "{}: {} байт", ErrFrameTooLarge.Message(), n));
  std::string payload(n, '\0');
  if (n > 0) {
    if (auto st = readFull(r, payload.data(), n); !st) {
      OPENSSL_cleanse(payload.data(), payload.size());
      return Fail(st.error());
    }
  }
  return payload;
}

}  // namespace ruvo::servicepipe
