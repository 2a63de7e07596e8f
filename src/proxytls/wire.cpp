#include "proxytls/wire.h"

#include <algorithm>
#include <cstring>

namespace ruvo::proxytls {

const uint8_t kRetryRequestRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                         0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                         0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

bool Reader::U8(uint8_t& v) {
  if (Left() < 1) return false;
  v = d_[pos_++];
  return true;
}
bool Reader::U16(uint16_t& v) {
  if (Left() < 2) return false;
  v = static_cast<uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
  pos_ += 2;
  return true;
}
bool Reader::U24(uint32_t& v) {
  if (Left() < 3) return false;
  v = static_cast<uint32_t>(d_[pos_]) << 16 | static_cast<uint32_t>(d_[pos_ + 1]) << 8 | d_[pos_ + 2];
  pos_ += 3;
  return true;
}
bool Reader::Take(size_t n, ByteView& out) {
  if (Left() < n) return false;
  out = d_.subspan(pos_, n);
  pos_ += n;
  return true;
}
bool Reader::Vec8(ByteView& out) {
  uint8_t n;
  return U8(n) && Take(n, out);
}
bool Reader::Vec16(ByteView& out) {
  uint16_t n;
  return U16(n) && Take(n, out);
}
bool Reader::Vec24(ByteView& out) {
  uint32_t n;
  return U24(n) && Take(n, out);
}

void Writer::U16(uint16_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 8));
  b_.push_back(static_cast<uint8_t>(v));
}
void Writer::U24(uint32_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}
size_t Writer::Open(int lengthBytes) {
  const size_t mark = b_.size();
  b_.insert(b_.end(), static_cast<size_t>(lengthBytes), 0);
  widths_.push_back(lengthBytes);
  return mark;
}
void Writer::Close(size_t mark) {
  const int w = widths_.back();
  widths_.pop_back();
  const size_t len = b_.size() - mark - static_cast<size_t>(w);
  for (int i = 0; i < w; ++i) b_[mark + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * (w - 1 - i)));
}

namespace {
Error Decode(std::string_view what) { return Errorf("tls: malformed {}", what); }
}  // namespace

Result<std::vector<Extension>> ParseExtensions(ByteView block) {
  std::vector<Extension> out;
  Reader r(block);
  while (!r.Empty()) {
    Extension e;
    if (!r.U16(e.type) || !r.Vec16(e.body)) return Fail(Decode("extensions"));
    for (const Extension& seen : out)
      if (seen.type == e.type) return Fail(Errorf("tls: extension {} repeated", e.type));
    out.push_back(e);
  }
  return out;
}

Result<ServerHello> ParseServerHello(ByteView body) {
  ServerHello sh;
  Reader r(body);
  ByteView exts;
  if (!r.U16(sh.legacyVersion) || !r.Take(32, sh.random) || !r.Vec8(sh.sessionId) || sh.sessionId.size() > 32 ||
      !r.U16(sh.cipherSuite) || !r.U8(sh.compression))
    return Fail(Decode("ServerHello"));
  sh.retryRequest = std::memcmp(sh.random.data(), kRetryRequestRandom, 32) == 0;
  if (r.Empty()) return sh;  // a TLS 1.2-or-older reply may carry no extensions at all
  if (!r.Vec16(exts) || !r.Empty()) return Fail(Decode("ServerHello"));
  auto parsed = ParseExtensions(exts);
  if (!parsed) return Fail(parsed.error());
  sh.extensions = std::move(*parsed);
  for (const Extension& e : sh.extensions) {
    Reader er(e.body);
    if (e.type == kExtSupportedVersions) {
      uint16_t v;
      if (!er.U16(v) || !er.Empty()) return Fail(Decode("supported_versions"));
      sh.supportedVersion = v;
    } else if (e.type == kExtKeyShare) {
      uint16_t g;
      if (!er.U16(g)) return Fail(Decode("key_share"));
      sh.keyShareGroup = g;
      if (sh.retryRequest) {
        if (!er.Empty()) return Fail(Decode("key_share"));
      } else if (!er.Vec16(sh.keyShare) || sh.keyShare.empty() || !er.Empty()) {
        return Fail(Decode("key_share"));
      }
    } else if (e.type == kExtCookie) {
      ByteView c;
      if (!er.Vec16(c) || c.empty() || !er.Empty()) return Fail(Decode("cookie"));
      sh.cookie = c;
    }
  }
  return sh;
}

Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body) {
  EncryptedExtensions ee;
  Reader r(body);
  ByteView exts;
  if (!r.Vec16(exts) || !r.Empty()) return Fail(Decode("EncryptedExtensions"));
  auto parsed = ParseExtensions(exts);
  if (!parsed) return Fail(parsed.error());
  ee.extensions = std::move(*parsed);
  for (const Extension& e : ee.extensions) {
    if (e.type != kExtAlpn) continue;
    Reader er(e.body);
    ByteView list, name;
    if (!er.Vec16(list) || !er.Empty()) return Fail(Decode("ALPN"));
    Reader lr(list);
    if (!lr.Vec8(name) || name.empty() || !lr.Empty()) return Fail(Decode("ALPN"));
    ee.alpn.assign(name.begin(), name.end());
  }
  return ee;
}

Result<CertificateMessage> ParseCertificate(ByteView body) {
  CertificateMessage m;
  Reader r(body);
  ByteView list;
  if (!r.Vec8(m.context) || !r.Vec24(list) || !r.Empty()) return Fail(Decode("Certificate"));
  Reader lr(list);
  while (!lr.Empty()) {
    ByteView der, exts;
    if (!lr.Vec24(der) || der.empty() || !lr.Vec16(exts)) return Fail(Decode("Certificate entry"));
    if (auto e = ParseExtensions(exts); !e) return Fail(e.error());
    m.certificates.push_back(der);
  }
  return m;
}

Result<CertificateVerifyMessage> ParseCertificateVerify(ByteView body) {
  CertificateVerifyMessage m;
  Reader r(body);
  if (!r.U16(m.scheme) || !r.Vec16(m.signature) || m.signature.empty() || !r.Empty())
    return Fail(Decode("CertificateVerify"));
  return m;
}

Result<CertificateRequestMessage> ParseCertificateRequest(ByteView body) {
  CertificateRequestMessage m;
  Reader r(body);
  ByteView exts;
  if (!r.Vec8(m.context) || !r.Vec16(exts) || !r.Empty()) return Fail(Decode("CertificateRequest"));
  if (auto e = ParseExtensions(exts); !e) return Fail(e.error());
  return m;
}

Result<bool> ParseKeyUpdate(ByteView body) {
  if (body.size() != 1 || body[0] > 1) return Fail(Decode("KeyUpdate"));
  return body[0] == 1;
}

}  // namespace ruvo::proxytls
