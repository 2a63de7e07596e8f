// The data paths: SealBatch (TUN → UDP) and OpenBatch (UDP → TUN), run on the platform's
// threads. Per batch they take each peer's lock once; per packet no lock.
#include <cstring>

#include "awg/device.h"
#include "awg/peer.h"

namespace ruvo::awg {
namespace {

// The addresses of a bare IP packet; false when it is not one.
bool PacketAddrs(const std::uint8_t* p, size_t n, Addr* src, Addr* dst, size_t* total) {
  if (n < 1) return false;
  const int v = p[0] >> 4;
  if (v == 4) {
    if (n < 20) return false;
    if (src) *src = Addr::V4({p[12], p[13], p[14], p[15]});
    if (dst) *dst = Addr::V4({p[16], p[17], p[18], p[19]});
    if (total) *total = size_t(p[2]) << 8 | p[3];
    return true;
  }
  if (v == 6) {
    if (n < 40) return false;
    std::array<std::uint8_t, 16> a{};
    if (src) {
      std::memcpy(a.data(), p + 8, 16);
      *src = Addr::V6(a);
    }
    if (dst) {
      std::memcpy(a.data(), p + 24, 16);
      *dst = Addr::V6(a);
    }
    if (total) *total = 40 + (size_t(p[4]) << 8 | p[5]);
    return true;
  }
  return false;
}


}  // namespace

void Device::SealBatch(TxContext& ctx, std::span<TxPacket> pkts) {
  for (auto& t : pkts) t.size = 0;
  if (!up_.load(std::memory_order_acquire)) return;
  const auto snap = snapshot();
  const Timing& tm = opts_.timing;
  const auto now = Clock::now();

  Peer* peer = nullptr;
  std::shared_ptr<Keypair> kp;
  Endpoint ep;
  bool usable = false;
  std::uint64_t bytes = 0;
  bool anySent = false, anyData = false, wantStage = false;
  std::vector<std::vector<std::uint8_t>> stage;

  auto finish = [&] {
    if (!peer) return;
    Clock::time_point wakeAt = Clock::time_point::max();
    {
      std::lock_guard pl(peer->mu);
      if (anySent) {
        peer->txBytes.fetch_add(bytes, std::memory_order_relaxed);
        peer->tSendKeepalive.reset();
        if (peer->keepaliveInterval) peer->tPersistent = now + std::chrono::seconds(peer->keepaliveInterval);
        if (anyData && !peer->tNewHandshake) {
          peer->tNewHandshake = now + tm.keepaliveTimeout + tm.rekeyTimeout + Jitter(tm.rekeyTimeout);
          wakeAt = *peer->tNewHandshake;
        }
        if (kp && kp->keys.initiator &&
            (kp->sendCounter.load(std::memory_order_relaxed) > tm.rekeyAfterMessages ||
             now - kp->created > tm.rekeyAfterTime)) {
          peer->wantHandshake = true;
          wakeAt = now;
        }
      }
      if (wantStage && !peer->removed) {
        for (auto& s : stage) {
          if (peer->staged.size() >= kMaxStaged) peer->staged.pop_front();
          peer->staged.push_back(std::move(s));
        }
        peer->wantFlush = true;
        wakeAt = now;
      }
    }
    if (wakeAt != Clock::time_point::max()) {
      if (wakeAt == now) peerWork_ = true;
      wake(wakeAt);
    }
    peer = nullptr;
    kp.reset();
    bytes = 0;
    anySent = anyData = wantStage = false;
    stage.clear();
  };

  for (auto& t : pkts) {
    std::uint8_t* pkt = t.buf + kTransportHeaderSize;
    Addr dst;
    if (!PacketAddrs(pkt, t.len, nullptr, &dst, nullptr)) continue;
    Peer* p = const_cast<Peer*>(snap->Lookup(dst));
    if (!p) continue;
    if (p != peer) {
      finish();
      peer = p;
      std::lock_guard pl(p->mu);
      kp = p->cur;
      usable = kp && !kp->dead.load(std::memory_order_relaxed) && now - kp->created < tm.rejectAfterTime &&
               p->endpoint.has_value();
      if (usable) ep = *p->endpoint;
    }
    std::uint64_t counter = 0;
    if (usable) {
      counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
      if (counter >= tm.rejectAfterMessages) usable = false;
    }
    if (!usable) {
      stage.emplace_back(pkt, pkt + t.len);
      wantStage = true;
      continue;
    }
    const size_t padded = PaddedSize(t.len, opts_.mtu);
    std::memset(pkt + t.len, 0, padded - t.len);
    WriteTransportHeader(snap->obf, kp->keys.remoteIndex, counter, t.buf);
    if (!ctx.aead.Seal(kp->keys.send, counter, std::span(pkt, padded), {}, pkt)) continue;
    t.size = kTransportHeaderSize + padded + kTagSize;
    t.to = ep;
    bytes += t.size;
    anySent = true;
    anyData |= t.len > 0;
  }
  finish();
}

void Device::OpenBatch(RxContext& ctx, std::span<RxPacket> pkts) {
  for (auto& r : pkts) r.plainLen = 0;
  if (!up_.load(std::memory_order_acquire)) return;
  const auto snap = snapshot();
  const Timing& tm = opts_.timing;
  const auto now = Clock::now();

  std::shared_ptr<Keypair> gkp;  // the keypair of the current group
  std::uint64_t bytes = 0;
  bool anyData = false;
  Endpoint from;
  bool queued = false;

  auto finish = [&] {
    if (!gkp) return;
    Clock::time_point wakeAt = Clock::time_point::max();
    bool completed = false;  // this group confirmed a handshake we answered
    Peer* peer = gkp->peer.get();
    if (peer) {
      std::lock_guard pl(peer->mu);
      peer->rxBytes.fetch_add(bytes, std::memory_order_relaxed);
      if (peer->next == gkp) {
        // The initiator used the new session: it becomes current.
        if (peer->prev) {
          peer->prev->dead = true;
          dropIndex(peer->prev->keys.localIndex);
        }
        peer->prev = std::move(peer->cur);
        peer->cur = std::move(peer->next);
        peer->next.reset();
        peer->tRetransmit.reset();
        peer->attempts = 0;
        peer->lastHandshake = std::chrono::system_clock::now();
        completed = true;
        if (!peer->staged.empty()) {
          peer->wantFlush = true;
          wakeAt = now;
        }
      }
      if (!peer->endpoint || !(*peer->endpoint == from)) peer->endpoint = from;
      peer->tNewHandshake.reset();
      if (peer->keepaliveInterval) peer->tPersistent = now + std::chrono::seconds(peer->keepaliveInterval);
      if (anyData) {
        if (!peer->tSendKeepalive) {
          peer->tSendKeepalive = now + tm.keepaliveTimeout;
          wakeAt = std::min(wakeAt, *peer->tSendKeepalive);
        } else {
          peer->needAnotherKeepalive = true;
        }
      }
      if (peer->cur == gkp && gkp->keys.initiator && !peer->sentLastMinuteHandshake &&
          now - gkp->created > tm.rejectAfterTime - tm.keepaliveTimeout - tm.rekeyTimeout) {
        peer->sentLastMinuteHandshake = true;
        peer->wantHandshake = true;
        wakeAt = now;
      }
    }
    if (wakeAt != Clock::time_point::max()) {
      if (wakeAt == now) peerWork_ = true;
      wake(wakeAt);
    }
    if (completed) handshakeDone();
    gkp.reset();
    bytes = 0;
    anyData = false;
  };

  for (auto& r : pkts) {
    auto c = Classify(snap->obf, std::span<const std::uint8_t>(r.buf, r.len));
    if (!c) continue;
    if (c->type != MsgType::Transport) {
      std::lock_guard cl(ctlMu_);
      if (queue_.size() < opts_.handshakeQueue) {
        queue_.push_back(HandshakeMsg{r.from, c->type, std::vector<std::uint8_t>(c->msg.begin(), c->msg.end())});
        queued = true;
      }
      continue;
    }
    const auto hdr = ParseTransportHeader(c->msg);
    auto kp = lookupIndex(ctx, hdr->receiver);
    if (!kp || now - kp->created >= tm.rejectAfterTime || hdr->counter >= tm.rejectAfterMessages) continue;
    std::uint8_t* body = r.buf + kTransportHeaderSize;
    const std::span<const std::uint8_t> sealed(body, r.len - kTransportHeaderSize);
    if (!ctx.aead.Open(kp->keys.recv, hdr->counter, sealed, {}, body)) continue;
    if (!kp->replay.Validate(hdr->counter, tm.rejectAfterMessages)) continue;
    if (kp != gkp) {
      finish();
      gkp = kp;
    }
    bytes += r.len;
    from = r.from;
    const size_t n = r.len - kTransportHeaderSize - kTagSize;
    if (n == 0) continue;  // keepalive
    Addr src;
    size_t total = 0;
    if (!PacketAddrs(body, n, &src, nullptr, &total) || total > n || total < 20) continue;
    if (snap->Lookup(src) != kp->peer.get()) continue;  // not an address this peer may use
    r.plain = body;
    r.plainLen = total;
    anyData = true;
  }
  finish();
  if (queued) ctlCv_.notify_one();
}

}  // namespace ruvo::awg
