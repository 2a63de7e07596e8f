// The handshake on the control thread: initiations we send, and the initiations,
// responses and cookie replies we receive.
#include <fmt/format.h>

#include "awg/device.h"
#include "awg/peer.h"

namespace ruvo::awg {
namespace {

constexpr auto kInitiationFloodInterval = std::chrono::milliseconds(20);

std::vector<std::uint8_t> SourceBytes(const Endpoint& e) {
  std::vector<std::uint8_t> b(e.ip.Bytes(), e.ip.Bytes() + e.ip.BitLen() / 8);
  b.push_back(static_cast<std::uint8_t>(e.port));
  b.push_back(static_cast<std::uint8_t>(e.port >> 8));
  return b;
}

}  // namespace

void Device::sendInitiation(const std::shared_ptr<Peer>& p, bool retry) {
  const Timing& tm = opts_.timing;
  const auto snap = snapshot();
  Identity id;
  {
    std::lock_guard lk(mu_);
    id = id_;
  }
  std::vector<std::uint8_t> initiation;
  Endpoint to;
  {
    std::lock_guard pl(p->mu);
    if (p->removed || !id.set) return;
    if (!retry) p->attempts = 0;
    const auto now = Clock::now();
    if (p->lastSentHandshake && now - *p->lastSentHandshake < tm.rekeyTimeout) return;
    if (!p->endpoint) return;
    p->lastSentHandshake = now;
    if (p->hs.localIndex) dropIndex(p->hs.localIndex);
    const std::uint32_t idx = newIndexLocked(p, nullptr);
    Key eph = GeneratePrivateKey();
    auto msg = CreateInitiation(id, p->keys, p->hs, eph, Tai64nNow(), idx);
    Wipe(eph);
    if (!msg) {
      dropIndex(idx);
      p->hs.Clear();
      log(LogLevel::Error, fmt::format("узел {}: не удалось составить рукопожатие", HexEncode(std::span(p->pub).first(4))));
      return;
    }
    const Obfuscation& o = snap->obf;
    initiation.resize(o.s1 + kInitiationSize);
    RandomBytes(std::span(initiation.data(), o.s1));
    WriteInitiation(o, *msg, initiation.data() + o.s1);
    p->cookies.AddMacs(std::span(initiation.data() + o.s1, kInitiationSize), kInitiationMac1, now);
    to = *p->endpoint;
    // Timers: an authenticated packet is on its way; retransmit unless answered.
    p->tSendKeepalive.reset();
    if (p->keepaliveInterval) p->tPersistent = now + std::chrono::seconds(p->keepaliveInterval);
    p->tRetransmit = now + tm.rekeyTimeout + Jitter(tm.rekeyTimeout);
    log(LogLevel::Verbose, fmt::format("узел {}: отправляем рукопожатие", HexEncode(std::span(p->pub).first(4))));
  }
  id.Clear();
  sendInitiationBurst(snap->obf, to, initiation);
}

void Device::sendInitiationBurst(const Obfuscation& o, const Endpoint& to, std::span<const std::uint8_t> initiation) {
  if (!to.IsValid()) return;
  // One datagram per send, made just before it leaves: the burst holds no more memory
  // than its largest datagram whatever Jc is, and a datagram larger than the path's MTU
  // leaves alone (fragmented by the system) instead of in a segmented batch. A failed
  // send ends the burst: the rest would fail alike.
  auto send = [&](std::span<const std::uint8_t> d) {
    const std::span<const std::uint8_t> one[] = {d};
    if (auto st = io_.Send(to, one); !st) {
      log(LogLevel::Error, fmt::format("отправка рукопожатия узлу {}: {}", to.String(), st.error().Message()));
      return false;
    }
    return true;
  };
  const auto unixNow = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (const auto& t : o.iparsed)
    if (t && !send(t->Generate(unixNow))) return;
  std::vector<std::uint8_t> junk;
  for (std::uint32_t j = 0; j < o.jc; ++j) {
    if (!up_.load(std::memory_order_relaxed)) return;  // Down waits for this thread
    junk.resize(RandomRange(o.jmin, o.jmax));
    if (junk.empty()) continue;
    RandomBytes(junk);
    if (!send(junk)) return;
  }
  send(initiation);
}

void Device::sendCookieReply(const HandshakeMsg& m, std::uint32_t receiver, size_t mac1Offset) {
  const auto snap = snapshot();
  const auto src = SourceBytes(m.from);
  const CookieReply r = checker_.MakeReply(m.bytes, mac1Offset, receiver, src, Clock::now());
  Outbox out;
  out.to = m.from;
  out.datagrams.emplace_back(kCookieReplySize);
  WriteCookieReply(snap->obf, r, out.datagrams.back().data());
  sendOut(out, "отправка cookie");
}

void Device::handleMessage(HandshakeMsg& m) {
  switch (m.type) {
    case MsgType::Initiation:
      handleInitiation(m);
      break;
    case MsgType::Response:
      handleResponse(m);
      break;
    case MsgType::CookieReply:
      handleCookieReply(m);
      break;
    case MsgType::Transport:
      break;
  }
}

void Device::handleInitiation(HandshakeMsg& m) {
  if (!checker_.CheckMac1(m.bytes, kInitiationMac1)) return;
  const auto now = Clock::now();
  if (underLoad() && !checker_.CheckMac2(m.bytes, kInitiationMac1, SourceBytes(m.from), now)) {
    sendCookieReply(m, LoadLE32(m.bytes.data() + 4), kInitiationMac1);
    return;
  }
  const auto msg = ParseInitiation(m.bytes);
  if (!msg) return;
  Identity id;
  std::shared_ptr<Peer> peer;
  PeerKeys keys;
  std::optional<ConsumedInitiation> consumed;
  {
    std::lock_guard lk(mu_);
    id = id_;
    consumed = ConsumeInitiation(id, *msg, [&](const Key& pub) -> const PeerKeys* {
      auto it = peers_.find(pub);
      if (it == peers_.end()) return nullptr;
      peer = it->second;
      std::lock_guard pl(peer->mu);
      keys = peer->keys;
      return &keys;
    });
  }
  id.Clear();
  keys.Clear();
  if (!consumed || !peer) return;

  const auto snap = snapshot();
  const Obfuscation& o = snap->obf;
  Outbox out;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    if (!Tai64nAfter(consumed->timestamp, peer->lastTimestamp)) {
      log(LogLevel::Verbose, "повтор старого рукопожатия отброшен");
      return;
    }
    if (peer->lastInitiationConsumed && now - *peer->lastInitiationConsumed < kInitiationFloodInterval) return;
    peer->lastTimestamp = consumed->timestamp;
    peer->lastInitiationConsumed = now;
    if (peer->hs.localIndex) dropIndex(peer->hs.localIndex);
    peer->hs = consumed->hs;
    consumed->hs.Clear();
    peer->endpoint = m.from;

    const std::uint32_t idx = newIndexLocked(peer, nullptr);
    Key eph = GeneratePrivateKey();
    auto resp = CreateResponse(peer->keys, peer->hs, eph, idx);
    Wipe(eph);
    if (!resp) {
      dropIndex(idx);
      peer->hs.Clear();
      return;
    }
    std::vector<std::uint8_t> d(o.s2 + kResponseSize);
    RandomBytes(std::span(d.data(), o.s2));
    WriteResponse(o, *resp, d.data() + o.s2);
    peer->cookies.AddMacs(std::span(d.data() + o.s2, kResponseSize), kResponseMac1, now);
    auto keysOut = DeriveSession(peer->hs);
    if (!keysOut) {
      dropIndex(idx);
      return;
    }
    installKeypairLocked(peer, *keysOut, now);  // replaces the handshake's index entry
    out.to = m.from;
    out.datagrams.push_back(std::move(d));
    peer->tSendKeepalive.reset();
    if (peer->keepaliveInterval) peer->tPersistent = now + std::chrono::seconds(peer->keepaliveInterval);
    log(LogLevel::Verbose, fmt::format("узел {}: отвечаем на рукопожатие", HexEncode(std::span(peer->pub).first(4))));
  }
  sendOut(out, "отправка ответа на рукопожатие");
}

void Device::handleResponse(HandshakeMsg& m) {
  if (!checker_.CheckMac1(m.bytes, kResponseMac1)) return;
  const auto now = Clock::now();
  if (underLoad() && !checker_.CheckMac2(m.bytes, kResponseMac1, SourceBytes(m.from), now)) {
    sendCookieReply(m, LoadLE32(m.bytes.data() + 4), kResponseMac1);
    return;
  }
  const auto msg = ParseResponse(m.bytes);
  if (!msg) return;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard il(idxMu_);
    auto it = index_.find(msg->receiver);
    if (it == index_.end() || it->second.kp) return;
    peer = it->second.peer;
  }
  Identity id;
  {
    std::lock_guard lk(mu_);
    id = id_;
  }
  bool flush = false;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    if (!ConsumeResponse(id, peer->keys, peer->hs, *msg)) {
      id.Clear();
      return;
    }
    auto keys = DeriveSession(peer->hs);
    if (!keys) return;
    installKeypairLocked(peer, *keys, now);
    peer->tRetransmit.reset();
    peer->attempts = 0;
    peer->lastHandshake = std::chrono::system_clock::now();
    peer->endpoint = m.from;
    // The responder confirms the session on our first message: send what waited, or a
    // keepalive.
    if (peer->staged.empty()) peer->staged.emplace_back();
    flush = true;
    log(LogLevel::Verbose, fmt::format("узел {}: рукопожатие завершено", HexEncode(std::span(peer->pub).first(4))));
  }
  id.Clear();
  if (flush) {
    flushStaged(peer);
    handshakeDone();
  }
}

void Device::handleCookieReply(HandshakeMsg& m) {
  const auto msg = ParseCookieReply(m.bytes);
  if (!msg) return;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard il(idxMu_);
    auto it = index_.find(msg->receiver);
    if (it == index_.end()) return;
    peer = it->second.peer;
  }
  std::lock_guard pl(peer->mu);
  if (peer->cookies.ConsumeReply(*msg, Clock::now()))
    log(LogLevel::Verbose, fmt::format("узел {}: получен cookie", HexEncode(std::span(peer->pub).first(4))));
}

}  // namespace ruvo::awg
