#include "proxytls/hello.h"

#include <arpa/inet.h>

#include <algorithm>

#include "proxytls/wire.h"

namespace ruvo::proxytls {

namespace {

bool IsIpLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

uint16_t GreaseFrom(uint8_t b) {
  const uint8_t v = static_cast<uint8_t>((b & 0xf0) | 0x0a);
  return static_cast<uint16_t>(v << 8 | v);
}

void List16(Writer& w, const std::vector<uint16_t>& v, uint16_t grease, int lenBytes) {
  const size_t m = w.Open(lenBytes);
  for (uint16_t x : v) w.U16(x == kGreaseSlot ? grease : x);
  w.Close(m);
}

}  // namespace

void PickGrease(HelloInput& in) {
  const Bytes r = RandomBytes(6);
  in.greaseSigAlg = GreaseFrom(r[5]);
  in.greaseCipher = GreaseFrom(r[0]);
  in.greaseGroup = GreaseFrom(r[1]);
  in.greaseVersion = GreaseFrom(r[2]);
  in.greaseExt1 = GreaseFrom(r[3]);
  in.greaseExt2 = GreaseFrom(r[4]);
  if (in.greaseExt2 == in.greaseExt1) in.greaseExt2 ^= 0x1010;
  in.shuffleSeed = RandomBytes(32);
  if (in.profile && in.profile->echGreasePayload) in.echGrease = RandomBytes(1 + 32 + in.profile->echGreasePayload);
}

namespace {

void ExtensionBody(Writer& w, uint16_t type, const HelloInput& in, bool& greaseSeen) {
  const HelloProfile& p = *in.profile;
  w.U16(type == kGreaseSlot ? (greaseSeen ? in.greaseExt2 : in.greaseExt1) : type);
  const size_t body = w.Open(2);
  switch (type) {
    case kGreaseSlot:
      if (greaseSeen) w.U8(0);
      greaseSeen = true;
      break;
    case kExtServerName: {
      const size_t list = w.Open(2);
      w.U8(0);
      const size_t name = w.Open(2);
      w.Put(ByteView(reinterpret_cast<const uint8_t*>(in.serverName.data()), in.serverName.size()));
      w.Close(name);
      w.Close(list);
      break;
    }
    case kExtExtendedMasterSecret:
    case kExtSessionTicket:
    case kExtSct:
      break;
    case kExtRenegotiationInfo:
      w.U8(0);
      break;
    case kExtSupportedGroups:
      List16(w, p.groups, in.greaseGroup, 2);
      break;
    case kExtEcPointFormats:
      w.U8(1);
      w.U8(0);
      break;
    case kExtAlpn: {
      const auto& names = in.alpn.empty() ? p.alpn : in.alpn;
      const size_t list = w.Open(2);
      for (const std::string& n : names) {
        w.U8(static_cast<uint8_t>(n.size()));
        w.Put(ByteView(reinterpret_cast<const uint8_t*>(n.data()), n.size()));
      }
      w.Close(list);
      break;
    }
    case kExtStatusRequest:
      w.U8(1);
      w.U16(0);
      w.U16(0);
      break;
    case kExtSignatureAlgorithms:
      List16(w, p.signatureAlgorithms, in.greaseSigAlg, 2);
      break;
    case kExtKeyShare: {
      const size_t list = w.Open(2);
      for (uint16_t g : p.keyShares) {
        if (g == kGreaseSlot) {
          w.U16(in.greaseGroup);
          w.U16(1);
          w.U8(0);
          continue;
        }
        for (const auto& [group, pub] : in.shares) {
          if (group != g) continue;
          w.U16(group);
          const size_t k = w.Open(2);
          w.Put(pub);
          w.Close(k);
        }
      }
      w.Close(list);
      break;
    }
    case kExtPskKeyExchangeModes:
      w.U8(1);
      w.U8(1);  // psk_dhe_ke
      break;
    case kExtSupportedVersions:
      List16(w, p.versions, in.greaseVersion, 1);
      break;
    case kExtCompressCertificate: {
      const size_t list = w.Open(1);
      for (uint16_t a : p.certCompression) w.U16(a);
      w.Close(list);
      break;
    }
    case kExtApplicationSettings:
    case kExtApplicationSettingsNew: {
      const size_t list = w.Open(2);
      w.U8(2);
      w.Put(ByteView(reinterpret_cast<const uint8_t*>("h2"), 2));
      w.Close(list);
      break;
    }
    case kExtDelegatedCredentials:
      List16(w, p.delegatedCredentials, 0, 2);
      break;
    case kExtRecordSizeLimit:
      w.U16(p.recordSizeLimit);
      break;
    case kExtEncryptedClientHello: {
      // An outer ECH with a random config id, encapsulated key and payload, as a
      // client sends when it has no ECH configuration (GREASE ECH).
      w.U8(0);       // outer
      w.U16(0x0001);  // HKDF-SHA256
      w.U16(0x0001);  // AES-128-GCM
      const Bytes& r = in.echGrease;
      w.U8(r.empty() ? 0 : r[0]);
      const size_t enc = w.Open(2);
      if (r.size() >= 33) w.Put(ByteView(r).subspan(1, 32));
      w.Close(enc);
      const size_t payload = w.Open(2);
      if (r.size() > 33) w.Put(ByteView(r).subspan(33));
      w.Close(payload);
      break;
    }
    case kExtCookie: {
      const size_t c = w.Open(2);
      w.Put(in.cookie);
      w.Close(c);
      break;
    }
    default:
      for (const auto& [t, b] : p.fixedExtensions)
        if (t == type) w.Put(b);
      break;
  }
  w.Close(body);
}

}  // namespace

Bytes BuildClientHello(const HelloInput& in) {
  const HelloProfile& p = *in.profile;
  std::vector<uint16_t> order;
  for (uint16_t e : p.extensions) {
    if (e == kExtServerName && IsIpLiteral(in.serverName)) continue;
    if (e == kExtPadding) continue;  // placed below, once the length is known
    order.push_back(e);
  }
  if (!in.cookie.empty()) {
    // The cookie goes right after the key share, where a browser puts it.
    auto ks = std::find(order.begin(), order.end(), kExtKeyShare);
    order.insert(ks == order.end() ? order.end() : ks + 1, kExtCookie);
  }
  if (p.shuffleExtensions && !in.shuffleSeed.empty()) {
    // Fisher-Yates over the positions that are not GREASE, drawn from the seed.
    std::vector<size_t> movable;
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] != kGreaseSlot && order[i] != kExtPreSharedKey) movable.push_back(i);
    for (size_t k = movable.size(); k > 1; --k) {
      const size_t j = in.shuffleSeed[k % in.shuffleSeed.size()] % k;
      std::swap(order[movable[k - 1]], order[movable[j]]);
    }
  }

  auto build = [&](size_t padding) {
    Writer w;
    w.U8(kClientHello);
    const size_t msg = w.Open(3);
    w.U16(0x0303);
    w.Put(in.random);
    w.U8(static_cast<uint8_t>(in.sessionId.size()));
    w.Put(in.sessionId);
    List16(w, p.cipherSuites, in.greaseCipher, 2);
    w.U8(1);
    w.U8(0);
    const size_t exts = w.Open(2);
    bool greaseSeen = false;
    for (uint16_t e : order) ExtensionBody(w, e, in, greaseSeen);
    if (padding) {
      w.U16(kExtPadding);
      const size_t b = w.Open(2);
      w.Put(Bytes(padding - 4, 0));
      w.Close(b);
    }
    w.Close(exts);
    w.Close(msg);
    return std::move(w.Data());
  };

  Bytes msg = build(0);
  const bool wantsPadding = std::find(p.extensions.begin(), p.extensions.end(), kExtPadding) != p.extensions.end();
  if (wantsPadding && p.padTo512 && msg.size() > 0xff && msg.size() < 0x200) {
    // The padding extension's own header is 4 bytes; it carries at least one byte.
    size_t total = 0x200 - msg.size();
    if (total < 5) total = 5;
    msg = build(total);
  }
  return msg;
}

}  // namespace ruvo::proxytls
