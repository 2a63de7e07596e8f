// The control thread: its loop and wake-ups, the peers' timers, and the packets that
// leave it (keepalives, packets that waited for a session).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "awg/device.h"
#include "awg/peer.h"

namespace ruvo::awg {
namespace {

void Min(Clock::time_point& next, const std::optional<Clock::time_point>& t) {
  if (t && *t < next) next = *t;
}


}  // namespace

void Device::wake(Clock::time_point when) {
  // Most calls re-arm a timer later than the control thread's next wake-up anyway.
  if (when.time_since_epoch().count() >= ctlWakeNs_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard cl(ctlMu_);
    if (when >= ctlWake_) return;
    ctlWake_ = when;
    ctlWakeNs_.store(when.time_since_epoch().count(), std::memory_order_relaxed);
  }
  ctlCv_.notify_one();
}

bool Device::underLoad() const {
  return opts_.forceUnderLoad || underLoadNow_;
}

void Device::controlLoop() {
  for (;;) {
    std::deque<HandshakeMsg> batch;
    {
      std::unique_lock cl(ctlMu_);
      // The wake-up time may move earlier while waiting: re-read it on every wake-up.
      while (!stop_ && queue_.empty() && !peerWork_.load() && Clock::now() < ctlWake_)
        ctlCv_.wait_until(cl, std::min(ctlWake_, Clock::now() + std::chrono::hours(1)));
      if (stop_) return;
      underLoadNow_ = queue_.size() >= std::max<size_t>(1, opts_.handshakeQueue / 8);
      batch.swap(queue_);
      ctlWake_ = Clock::time_point::max();
      ctlWakeNs_.store(INT64_MAX, std::memory_order_relaxed);
    }
    if (const auto g = idGen_.load(); g != checkerGen_) {
      std::lock_guard lk(mu_);
      checker_.Init(id_);
      checkerGen_ = g;
    }
    for (auto& m : batch) handleMessage(m);
    peerWork_ = false;

    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard lk(mu_);
      peers.reserve(peers_.size());
      for (auto& [k, p] : peers_) peers.push_back(p);
    }
    auto next = Clock::time_point::max();
    for (auto& p : peers) {
      if (p->wantHandshake.exchange(false)) sendInitiation(p, false);
      if (p->wantKeepalive.exchange(false)) sendKeepalive(p);
      if (p->wantFlush.exchange(false)) flushStaged(p);
      runTimers(p, Clock::now(), next);
    }
    {
      std::lock_guard cl(ctlMu_);
      if (next < ctlWake_) {
        ctlWake_ = next;
        ctlWakeNs_.store(next.time_since_epoch().count(), std::memory_order_relaxed);
      }
    }
  }
}

void Device::runTimers(const std::shared_ptr<Peer>& p, Clock::time_point now, Clock::time_point& next) {
  const Timing& tm = opts_.timing;
  bool retransmit = false, keepalive = false, newHandshake = false, persistent = false;
  {
    std::lock_guard pl(p->mu);
    if (p->removed) return;
    auto due = [&](std::optional<Clock::time_point>& t) {
      if (t && *t <= now) {
        t.reset();
        return true;
      }
      return false;
    };
    if (due(p->tRetransmit)) {
      const long long maxAttempts = tm.rekeyAttemptTime / tm.rekeyTimeout;
      if (p->attempts > maxAttempts) {
        log(LogLevel::Verbose, fmt::format("узел {}: рукопожатие не удалось за {} попыток, бросаем",
                                           HexEncode(std::span(p->pub).first(4)), p->attempts + 1));
        p->tSendKeepalive.reset();
        p->staged.clear();
        if (!p->tZeroKeys) p->tZeroKeys = now + 3 * tm.rejectAfterTime;
      } else {
        ++p->attempts;
        retransmit = true;
      }
    }
    if (due(p->tSendKeepalive)) {
      keepalive = true;
      if (p->needAnotherKeepalive) {
        p->needAnotherKeepalive = false;
        p->tSendKeepalive = now + tm.keepaliveTimeout;
      }
    }
    if (due(p->tNewHandshake)) newHandshake = true;
    if (due(p->tZeroKeys)) {
      zeroKeypairsLocked(*p);
      if (p->hs.localIndex) dropIndex(p->hs.localIndex);
      p->hs.Clear();
    }
    if (due(p->tPersistent)) persistent = p->keepaliveInterval != 0;
  }
  if (retransmit) sendInitiation(p, true);
  if (newHandshake) sendInitiation(p, false);
  if (keepalive || persistent) sendKeepalive(p);
  std::lock_guard pl(p->mu);
  Min(next, p->tRetransmit);
  Min(next, p->tSendKeepalive);
  Min(next, p->tNewHandshake);
  Min(next, p->tZeroKeys);
  Min(next, p->tPersistent);
}

void Device::sendOut(Outbox& out, std::string_view what) {
  if (out.datagrams.empty() || !out.to.IsValid()) return;
  std::vector<std::span<const std::uint8_t>> v;
  v.reserve(out.datagrams.size());
  for (auto& d : out.datagrams) v.emplace_back(d);
  if (auto st = io_.Send(out.to, v); !st)
    log(LogLevel::Error, fmt::format("{} узлу {}: {}", what, out.to.String(), st.error().Message()));
}

void Device::sendKeepalive(const std::shared_ptr<Peer>& p) {
  {
    std::lock_guard pl(p->mu);
    if (p->removed) return;
    if (p->staged.empty()) p->staged.emplace_back();
  }
  flushStaged(p);
}

bool Device::sealLocked(Peer& p, Keypair& kp, std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  const auto snap = snapshot();
  const std::uint64_t counter = kp.sendCounter.fetch_add(1, std::memory_order_relaxed);
  if (counter >= opts_.timing.rejectAfterMessages) return false;
  const size_t padded = PaddedSize(packet.size(), opts_.mtu);
  out.assign(kTransportHeaderSize + padded + kTagSize, 0);
  if (!packet.empty()) std::memcpy(out.data() + kTransportHeaderSize, packet.data(), packet.size());
  WriteTransportHeader(snap->obf, kp.keys.remoteIndex, counter, out.data());
  (void)p;
  return ctlTx_.aead.Seal(kp.keys.send, counter, std::span(out.data() + kTransportHeaderSize, padded), {},
                          out.data() + kTransportHeaderSize);
}

void Device::flushStaged(const std::shared_ptr<Peer>& p) {
  const Timing& tm = opts_.timing;
  Outbox out;
  bool needHandshake = false;
  {
    std::lock_guard pl(p->mu);
    if (p->removed || p->staged.empty()) return;
    const auto now = Clock::now();
    auto kp = p->cur;
    if (!kp || kp->dead || now - kp->created >= tm.rejectAfterTime || !p->endpoint ||
        kp->sendCounter.load() >= tm.rejectAfterMessages) {
      needHandshake = true;
    } else {
      bool anyData = false;
      std::uint64_t bytes = 0;
      while (!p->staged.empty()) {
        std::vector<std::uint8_t> d;
        if (!sealLocked(*p, *kp, p->staged.front(), d)) {
          needHandshake = true;
          break;
        }
        anyData |= !p->staged.front().empty();
        p->staged.pop_front();
        bytes += d.size();
        out.datagrams.push_back(std::move(d));
      }
      out.to = *p->endpoint;
      if (!out.datagrams.empty()) {
        p->txBytes += bytes;
        p->tSendKeepalive.reset();
        if (p->keepaliveInterval) p->tPersistent = now + std::chrono::seconds(p->keepaliveInterval);
        if (anyData && !p->tNewHandshake) p->tNewHandshake = now + tm.keepaliveTimeout + tm.rekeyTimeout + Jitter(tm.rekeyTimeout);
        if (kp->keys.initiator &&
            (kp->sendCounter.load() > tm.rekeyAfterMessages || now - kp->created > tm.rekeyAfterTime))
          needHandshake = true;
      }
    }
  }
  sendOut(out, "отправка пакетов");
  if (needHandshake) sendInitiation(p, false);
}

}  // namespace ruvo::awg
