#include "awg/noise.h"

#include <chrono>
#include <cstring>
#include <string_view>

namespace ruvo::awg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Initial {
  Key chainKey{};
  HashValue hash{};
  Initial() {
    chainKey = Hash(Bytes(kConstruction));
    hash = Hash(chainKey, Bytes(kIdentifier));
  }
};
const Initial& Init0() {
  static const Initial i;
  return i;
}

void MixHash(HashValue& h, std::span<const std::uint8_t> data) { h = Hash(h, data); }

Key LabelKey(std::string_view label, const Key& pub) { return Hasher().Update(label).Update(pub).Final(); }

// Wipes the listed keys when the scope ends.
template <size_t N>
struct WipeAll {
  std::array<Key*, N> keys;
  ~WipeAll() {
    for (Key* k : keys) Wipe(*k);
  }
};

}  // namespace

Tai64n MakeTai64n(std::int64_t unixSeconds, std::uint32_t nanos) {
  Tai64n t{};
  const std::uint64_t s = (std::uint64_t(1) << 62) + static_cast<std::uint64_t>(unixSeconds);
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

Tai64n Tai64nNow() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - s).count());
  // Coarsen the fraction so the timestamp does not reveal the precise clock.
  ns -= ns % 16777216u;
  return MakeTai64n(s.count(), ns);
}

bool Tai64nAfter(const Tai64n& a, const Tai64n& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

Identity Identity::FromPrivate(const Key& priv) {
  Identity id;
  id.priv = priv;
  id.pub = X25519Public(priv);
  id.set = true;
  id.mac1Key = LabelKey(kLabelMac1, id.pub);
  id.cookieKey = LabelKey(kLabelCookie, id.pub);
  return id;
}

void Identity::Clear() {
  Wipe(priv);
  pub = {};
  set = false;
}

PeerKeys PeerKeys::Make(const Identity& me, const Key& remoteStatic, const Key& psk) {
  PeerKeys p;
  p.remoteStatic = remoteStatic;
  p.psk = psk;
  p.staticStaticValid = me.set && X25519(p.staticStatic, me.priv, remoteStatic);
  p.mac1Key = LabelKey(kLabelMac1, remoteStatic);
  p.cookieKey = LabelKey(kLabelCookie, remoteStatic);
  return p;
}

void PeerKeys::Clear() {
  Wipe(psk);
  Wipe(staticStatic);
  staticStaticValid = false;
}

void HandshakeState::Clear() {
  stage = HandshakeStage::Zeroed;
  Wipe(hash);
  Wipe(chainKey);
  Wipe(localEphemeral);
  Wipe(remoteEphemeral);
  localIndex = remoteIndex = 0;
}

std::optional<Initiation> CreateInitiation(const Identity& me, const PeerKeys& peer, HandshakeState& hs,
                                           const Key& ephemeralPriv, const Tai64n& timestamp, std::uint32_t senderIndex) {
  if (!me.set || !peer.staticStaticValid) return std::nullopt;
  Key ck = Init0().chainKey, key{}, ss{};
  WipeAll<3> w{{&ck, &key, &ss}};
  HashValue h = Hash(Init0().hash, peer.remoteStatic);

  Initiation m;
  m.sender = senderIndex;
  m.ephemeral = X25519Public(ephemeralPriv);
  Kdf1(ck, ck, m.ephemeral);
  MixHash(h, m.ephemeral);
  if (!X25519(ss, ephemeralPriv, peer.remoteStatic)) return std::nullopt;
  Kdf2(ck, key, ck, ss);
  AeadSeal(key, 0, me.pub, h, m.encStatic.data());
  MixHash(h, m.encStatic);
  Kdf2(ck, key, ck, peer.staticStatic);
  AeadSeal(key, 0, timestamp, h, m.encTimestamp.data());
  MixHash(h, m.encTimestamp);

  hs.Clear();
  hs.stage = HandshakeStage::InitiationCreated;
  hs.hash = h;
  hs.chainKey = ck;
  hs.localEphemeral = ephemeralPriv;
  hs.localIndex = senderIndex;
  return m;
}

std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& me, const Initiation& msg,
                                                    const std::function<const PeerKeys*(const Key&)>& lookup) {
  if (!me.set) return std::nullopt;
  Key ck = Init0().chainKey, key{}, ss{};
  WipeAll<3> w{{&ck, &key, &ss}};
  HashValue h = Hash(Init0().hash, me.pub);
  Kdf1(ck, ck, msg.ephemeral);
  MixHash(h, msg.ephemeral);
  if (!X25519(ss, me.priv, msg.ephemeral)) return std::nullopt;
  Kdf2(ck, key, ck, ss);
  ConsumedInitiation out;
  if (!AeadOpen(key, 0, msg.encStatic, h, out.remoteStatic.data())) return std::nullopt;
  MixHash(h, msg.encStatic);
  const PeerKeys* peer = lookup(out.remoteStatic);
  if (!peer || !peer->staticStaticValid) return std::nullopt;
  Kdf2(ck, key, ck, peer->staticStatic);
  if (!AeadOpen(key, 0, msg.encTimestamp, h, out.timestamp.data())) return std::nullopt;
  MixHash(h, msg.encTimestamp);
  out.hs.stage = HandshakeStage::InitiationConsumed;
  out.hs.hash = h;
  out.hs.chainKey = ck;
  out.hs.remoteEphemeral = msg.ephemeral;
  out.hs.remoteIndex = msg.sender;
  return out;
}

std::optional<Response> CreateResponse(const PeerKeys& peer, HandshakeState& hs, const Key& ephemeralPriv,
                                       std::uint32_t senderIndex) {
  if (hs.stage != HandshakeStage::InitiationConsumed) return std::nullopt;
  Key ck = hs.chainKey, key{}, ss{}, tau{};
  WipeAll<4> w{{&ck, &key, &ss, &tau}};
  HashValue h = hs.hash;
  Response m;
  m.sender = senderIndex;
  m.receiver = hs.remoteIndex;
  m.ephemeral = X25519Public(ephemeralPriv);
  Kdf1(ck, ck, m.ephemeral);
  MixHash(h, m.ephemeral);
  if (!X25519(ss, ephemeralPriv, hs.remoteEphemeral)) return std::nullopt;
  Kdf1(ck, ck, ss);
  if (!X25519(ss, ephemeralPriv, peer.remoteStatic)) return std::nullopt;
  Kdf1(ck, ck, ss);
  Kdf3(ck, tau, key, ck, peer.psk);
  MixHash(h, tau);
  AeadSeal(key, 0, {}, h, m.encEmpty.data());
  MixHash(h, m.encEmpty);
  hs.stage = HandshakeStage::ResponseCreated;
  hs.hash = h;
  hs.chainKey = ck;
  hs.localEphemeral = ephemeralPriv;
  hs.localIndex = senderIndex;
  return m;
}

bool ConsumeResponse(const Identity& me, const PeerKeys& peer, HandshakeState& hs, const Response& msg) {
  if (hs.stage != HandshakeStage::InitiationCreated || msg.receiver != hs.localIndex) return false;
  Key ck = hs.chainKey, key{}, ss{}, tau{};
  WipeAll<4> w{{&ck, &key, &ss, &tau}};
  HashValue h = hs.hash;
  Kdf1(ck, ck, msg.ephemeral);
  MixHash(h, msg.ephemeral);
  if (!X25519(ss, hs.localEphemeral, msg.ephemeral)) return false;
  Kdf1(ck, ck, ss);
  if (!X25519(ss, me.priv, msg.ephemeral)) return false;
  Kdf1(ck, ck, ss);
  Kdf3(ck, tau, key, ck, peer.psk);
  MixHash(h, tau);
  std::uint8_t none[1];
  if (!AeadOpen(key, 0, msg.encEmpty, h, none)) return false;
  MixHash(h, msg.encEmpty);
  hs.stage = HandshakeStage::ResponseConsumed;
  hs.hash = h;
  hs.chainKey = ck;
  hs.remoteEphemeral = msg.ephemeral;
  hs.remoteIndex = msg.sender;
  return true;
}

std::optional<SessionKeys> DeriveSession(HandshakeState& hs) {
  SessionKeys s;
  if (hs.stage == HandshakeStage::ResponseConsumed) {
    Kdf2(s.send, s.recv, hs.chainKey, {});
    s.initiator = true;
  } else if (hs.stage == HandshakeStage::ResponseCreated) {
    Kdf2(s.recv, s.send, hs.chainKey, {});
    s.initiator = false;
  } else {
    return std::nullopt;
  }
  s.localIndex = hs.localIndex;
  s.remoteIndex = hs.remoteIndex;
  hs.Clear();
  return s;
}

void CookieGenerator::Init(const PeerKeys& peer) {
  mac1Key_ = peer.mac1Key;
  cookieKey_ = peer.cookieKey;
  lastMac1Set_ = false;
  cookieTime_.reset();
}

bool CookieGenerator::HasCookie(MonoTime now) const { return cookieTime_ && now - *cookieTime_ < kCookieRefreshTime; }

void CookieGenerator::AddMacs(std::span<std::uint8_t> msg, size_t mac1Offset, MonoTime now) {
  const Mac m1 = Mac16(mac1Key_, msg.first(mac1Offset));
  std::memcpy(msg.data() + mac1Offset, m1.data(), kMacSize);
  lastMac1_ = m1;
  lastMac1Set_ = true;
  Mac m2{};
  if (HasCookie(now)) m2 = Mac16(cookie_, msg.first(mac1Offset + kMacSize));
  std::memcpy(msg.data() + mac1Offset + kMacSize, m2.data(), kMacSize);
}

bool CookieGenerator::ConsumeReply(const CookieReply& reply, MonoTime now) {
  if (!lastMac1Set_) return false;
  Mac cookie{};
  if (!XOpen(cookieKey_, reply.nonce, reply.encCookie, lastMac1_, cookie.data())) return false;
  cookie_ = cookie;
  cookieTime_ = now;
  lastMac1Set_ = false;
  return true;
}

void CookieChecker::Init(const Identity& me) {
  mac1Key_ = me.mac1Key;
  cookieKey_ = me.cookieKey;
  secretTime_.reset();
}

bool CookieChecker::CheckMac1(std::span<const std::uint8_t> msg, size_t mac1Offset) const {
  if (msg.size() < mac1Offset + 2 * kMacSize) return false;
  const Mac m = Mac16(mac1Key_, msg.first(mac1Offset));
  return Equal(m.data(), msg.data() + mac1Offset, kMacSize);
}

Mac CookieChecker::cookieFor(std::span<const std::uint8_t> source, MonoTime now) {
  if (!secretTime_ || now - *secretTime_ >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secretTime_ = now;
  }
  return Mac16(secret_, source);
}

bool CookieChecker::CheckMac2(std::span<const std::uint8_t> msg, size_t mac1Offset,
                              std::span<const std::uint8_t> source, MonoTime now) {
  if (msg.size() < mac1Offset + 2 * kMacSize || !secretTime_ || now - *secretTime_ >= kCookieRefreshTime) return false;
  const Mac cookie = Mac16(secret_, source);
  const Mac m = Mac16(cookie, msg.first(mac1Offset + kMacSize));
  return Equal(m.data(), msg.data() + mac1Offset + kMacSize, kMacSize);
}

CookieReply CookieChecker::MakeReply(std::span<const std::uint8_t> msg, size_t mac1Offset, std::uint32_t receiver,
                                     std::span<const std::uint8_t> source, MonoTime now) {
  CookieReply r;
  r.receiver = receiver;
  RandomBytes(r.nonce);
  const Mac cookie = cookieFor(source, now);
  XSeal(cookieKey_, r.nonce, cookie, msg.subspan(mac1Offset, kMacSize), r.encCookie.data());
  return r;
}

CookieReply CookieChecker::MakeReplyWith(std::span<const std::uint8_t> msg, size_t mac1Offset, std::uint32_t receiver,
                                         std::span<const std::uint8_t> source, const Key& secret,
                                         const std::array<std::uint8_t, kXNonceSize>& nonce) {
  CookieReply r;
  r.receiver = receiver;
  r.nonce = nonce;
  const Mac cookie = Mac16(secret, source);
  XSeal(cookieKey_, r.nonce, cookie, msg.subspan(mac1Offset, kMacSize), r.encCookie.data());
  return r;
}

}  // namespace ruvo::awg
