/*
 * Implements the mKCP protocol as a Session with no I/O or clock, and KcpStream, which runs it on
 * an event loop over a datagram stream. Session numbers outgoing bytes as segments in sendq_. It
 * stores incoming data in a ring of slots indexed by number modulo the receive window, and keeps
 * acknowledgements in acks_ until the sender moves past them. Input takes parsed segments,
 * Flush(now) packs due acknowledgements, data and pings into datagrams, and Receive drains
 * in-order slots. KcpStream unwraps datagrams through the masks, drives Flush from a single timer
 * re-armed by arm(), and uses the alive_ weak pointer to detect its own destruction inside
 * callbacks.
 */
#include "proxycore/kcp.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace ruvo::proxycore::kcp {

namespace {

// Sequence numbers and times wrap: a is before b when b - a is "positive".
bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

// Segments per interval: capacity bytes / mtu / intervals per second, kept within 8 to 65536.
// Example: 5 MB, mtu 1350, tti 50 gives 5242880 / 1350 = 3883, then / 20 = 194. A negative
// capacity counts as 0 and gives 8; tti must lie in 1..1000 so that 1000 / tti is not zero.
std::uint32_t windowFor(int capacityMB, int mtu, int tti) {
  const std::uint64_t per = static_cast<std::uint64_t>(std::max(capacityMB, 0)) * 1024 * 1024 /
                            static_cast<std::uint64_t>(mtu) / static_cast<std::uint64_t>(1000 / tti);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(per, 8, 1u << 16));
}

}  // namespace

Session::Session(std::uint16_t conv, const KcpSettings& cfg, std::size_t budget)
    : conv_(conv), cfg_(cfg), budget_(budget), mss_(budget > kDataOverhead + 1 ? budget - kDataOverhead : 1) {
  sendInFlight_ = windowFor(cfg.uplinkCapacity, cfg.mtu, cfg.tti);
  recvWindow_ = windowFor(cfg.downlinkCapacity, cfg.mtu, cfg.tti);
  controlWindow_ = sendInFlight_;
  // Every number maps to slot number % recvWindow_; only numbers within the window are stored, so
  // two live numbers never share a slot.
  slots_.resize(recvWindow_);
  present_.assign(recvWindow_, false);
  // Matches rcvNext_ 0 plus the window, so Receive measures growth from the start.
  advertised_ = recvWindow_;
}

void Session::Send(std::span<const std::uint8_t> data) {
  if (peerClosed_ || peerTerminated_) return;
  while (!data.empty()) {
    // Small writes share a segment until it first goes out.
    if (sendq_.empty() || sendq_.back().transmit > 0 || sendq_.back().data.size() >= mss_) {
      sendq_.push_back(OutSeg{nextNumber_++, {}});
      sendq_.back().data.reserve(std::min(mss_, data.size()));
    }
    auto& seg = sendq_.back();
    const std::size_t take = std::min(mss_ - seg.data.size(), data.size());
    seg.data.insert(seg.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    sendBytes_ += take;
    data = data.subspan(take);
  }
}

void Session::Input(const std::vector<Segment>& segs, std::uint32_t now) {
  lastIncoming_ = now;
  for (const Segment& s : segs) {
    // ParseDatagram already refuses mixed conversations, so this stops only when the whole
    // datagram is foreign.
    if (s.conv != conv_) break;
    if (s.option & kOptionClose) {
      // The peer will read nothing more: what we still had to send is dropped.
      peerClosed_ = true;
      sendq_.clear();
      sendBytes_ = 0;
    }
    switch (s.cmd) {
      case Command::Data:
        onData(s);
        break;
      case Command::Ack:
        processAckSegment(s, now);
        break;
      case Command::Terminate:
      case Command::Ping:
        if (s.cmd == Command::Terminate && !peerTerminated_) {
          peerTerminated_ = true;
          // Remembered so Finished and Truncated know how far the peer's data reaches.
          peerSendingNext_ = s.sendingNext;
          sendq_.clear();
          sendBytes_ = 0;
        }
        // Both positions are cumulative: the peer has everything below its receivingNext and needs
        // no acknowledgement below its sendingNext.
        clearSentBelow(s.receivingNext);
        clearAcksBelow(s.sendingNext);
        // The peer's estimate, as v2ray adopts it when its own is three seconds old.
        if (now - rtoUpdated_ >= 3000) {
          rto_ = std::clamp<std::uint32_t>(s.peerRto, 2 * static_cast<std::uint32_t>(cfg_.tti), 12500);
          rtoUpdated_ = now;
        }
        break;
    }
  }
}

void Session::onData(const Segment& s) {
  // Unsigned distance rejects both sides in one comparison. Example: rcvNext_ 100, window 194:
  // number 99 gives 2^32-1 and is acknowledged again; number 294 gives 194 and is dropped.
  const std::uint32_t idx = s.number - rcvNext_;
  if (idx >= recvWindow_) {
    // Already read (the acknowledgement was lost): say so again; beyond the window: dropped.
    if (before(s.number, rcvNext_)) ackDirty_ = true;
    return;
  }
  clearAcksBelow(s.sendingNext);
  // Caps the list at twice the window by dropping the oldest window's worth.
  if (acks_.size() >= 2 * static_cast<std::size_t>(recvWindow_)) acks_.erase(acks_.begin(), acks_.begin() + recvWindow_);
  // Queued even for a duplicate, since the sender's earlier acknowledgement may have been lost.
  acks_.push_back(AckEntry{s.number, s.timestamp, 0});
  ackDirty_ = true;
  const std::size_t slot = s.number % recvWindow_;
  if (!present_[slot]) {
    // Copied because the payload points into the datagram buffer, which the caller reuses; a
    // duplicate keeps the first copy.
    slots_[slot].assign(s.payload.begin(), s.payload.end());
    present_[slot] = true;
    ++held_;
  }
}

void Session::processAckSegment(const Segment& s, std::uint32_t now) {
  // A window end more than a million segments ahead is nonsense; keep the old one.
  if (before(remoteNext_, s.receivingWindow) && s.receivingWindow - firstUnacked() < (1u << 20))
    remoteNext_ = s.receivingWindow;
  clearSentBelow(s.receivingNext);
  bool any = false, removedMax = false;
  std::uint32_t maxack = 0;
  // Every number is acknowledged, but only the highest one, in wrap-aware order, decides the fast
  // resend and the RTT sample below, and only if it was newly acknowledged.
  for (std::uint32_t n : s.acks) {
    const bool removed = ackOne(n);
    if (!any || before(maxack, n)) {
      maxack = n;
      removedMax = removed;
      any = true;
    }
  }
  if (removedMax) {
    // Later segments got through: the earlier ones still out are probably lost.
    for (auto& seg : sendq_) {
      if (!before(seg.number, maxack)) break;
      if (!seg.acked && seg.transmit > 0 && seg.timeout > rto_ / 3) seg.timeout -= rto_ / 3;
    }
    // The timestamp echoes a send time from this side's Flush; samples of 10 s or more are
    // discarded.
    if (now - s.timestamp < 10000) updateRtt(now - s.timestamp, now);
  }
  popAcked();
}

void Session::clearSentBelow(std::uint32_t una) {
  if (before(nextNumber_, una)) una = nextNumber_;
  while (!sendq_.empty() && before(sendq_.front().number, una)) {
    // Acked segments already gave back their bytes in ackOne, so sendBytes_ stays the size of
    // unacknowledged queued data.
    if (!sendq_.front().acked) sendBytes_ -= sendq_.front().data.size();
    sendq_.pop_front();
    firstUnackedMoved_ = true;
  }
}

bool Session::ackOne(std::uint32_t n) {
  // Queue numbers are contiguous because they come from nextNumber_++ and leave only at the front,
  // so the index is the distance from the front.
  if (sendq_.empty() || before(n, sendq_.front().number) || !before(n, nextNumber_)) return false;
  OutSeg& seg = sendq_[n - sendq_.front().number];
  if (seg.acked) return false;
  seg.acked = true;
  sendBytes_ -= seg.data.size();
  return true;
}

void Session::popAcked() {
  while (!sendq_.empty() && sendq_.front().acked) {
    sendq_.pop_front();
    firstUnackedMoved_ = true;
  }
}

void Session::clearAcksBelow(std::uint32_t una) {
  // Any removal sets ackDirty_, so the next Flush sends an ack segment with the new positions even
  // when no number is due.
  const auto end = std::remove_if(acks_.begin(), acks_.end(), [&](const AckEntry& e) { return before(e.number, una); });
  if (end != acks_.end()) {
    acks_.erase(end, acks_.end());
    ackDirty_ = true;
  }
}

void Session::updateRtt(std::uint32_t rtt, std::uint32_t now) {
  // A value this large comes from a timestamp ahead of now through wrapped subtraction.
  if (rtt > 0x7fffffff) return;
  const std::uint32_t minRtt = static_cast<std::uint32_t>(cfg_.tti);
  if (srtt_ == 0) {
    srtt_ = rtt;
    rttVar_ = rtt / 2;
  } else {
    const std::uint32_t delta = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
    // The RFC 6298 smoothing, with weights 1/4 and 1/8, in integer arithmetic.
    rttVar_ = (3 * rttVar_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
    if (srtt_ < minRtt) srtt_ = minRtt;
  }
  // Example: srtt 100, rttVar 20, tti 10: 10 < 80 gives 180, then 180 × 5/4 = 225, above 2 × 10.
  // The cap at 10000 bounds rto_ at 12500.
  std::uint32_t rto = minRtt < 4 * rttVar_ ? srtt_ + 4 * rttVar_ : srtt_ + rttVar_;
  rto = std::min<std::uint32_t>(rto, 10000);
  // The peer acknowledges once per interval of its own, so a timeout under two intervals
  // (a first sample of 0 ms on loopback gives 0) would resend what is merely unacknowledged.
  rto_ = std::max(rto * 5 / 4, 2 * minRtt);
  rtoUpdated_ = now;
}

void Session::Packer::add(const Segment& s) {
  // A segment larger than the budget still goes out alone in its own datagram.
  if (!buf.empty() && buf.size() + EncodedSize(s) > budget) done();
  AppendSegment(s, buf);
}

void Session::Packer::done() {
  if (buf.empty()) return;
  emit(buf);
  buf.clear();
}

void Session::Flush(std::uint32_t now, const Emit& emit) {
  Packer pk{emit, budget_, {}};

  // Acknowledgements: each one due again until the sender has moved past it.
  Segment a;
  a.conv = conv_;
  a.cmd = Command::Ack;
  a.receivingNext = rcvNext_;
  // The window end, not its size.
  a.receivingWindow = rcvNext_ + recvWindow_;
  // Keeps the newest timestamp of those echoed, so the sender's RTT sample reflects the latest
  // send.
  auto putTimestamp = [&](std::uint32_t ts) {
    if (ts - a.timestamp < 0x7fffffff) a.timestamp = ts;
  };
  std::vector<std::uint32_t> waiting;
  // Example: rto_ 225 repeats each acknowledgement every 112 ms; the floor is 20 ms.
  const std::uint32_t again = std::max<std::uint32_t>(rto_ / 2, 20);
  for (auto& e : acks_) {
    if (before(now, e.nextFlush)) {
      // Numbers not yet due are kept only to fill spare room in a segment that goes out anyway.
      if (waiting.size() < kMaxAcks) waiting.push_back(e.number);
      continue;
    }
    a.acks.push_back(e.number);
    putTimestamp(e.timestamp);
    e.nextFlush = now + again;
    // A full segment is queued and a fresh one started; its timestamp restarts from 0.
    if (a.acks.size() == kMaxAcks) {
      pk.add(a);
      a.acks.clear();
      a.timestamp = 0;
      ackDirty_ = false;
    }
  }
  if (ackDirty_ || !a.acks.empty()) {
    for (std::uint32_t n : waiting) {
      if (a.acks.size() >= kMaxAcks) break;
      a.acks.push_back(n);
    }
    pk.add(a);
    ackDirty_ = false;
    // Receive compares against this value to decide when a wider window is worth announcing.
    advertised_ = a.receivingWindow;
  }

  // Data: new segments and those whose timeout passed, within the windows.
  if (!sendq_.empty()) {
    const std::uint32_t first = firstUnacked();
    std::uint32_t cwnd = sendInFlight_;
    // Zero when the first unacknowledged number is at or past the peer's window end, so only the
    // probe can go out.
    const std::uint32_t room = before(first, remoteNext_) ? remoteNext_ - first : 0;
    cwnd = std::min(cwnd, room);
    if (cfg_.congestion) cwnd = std::min(cwnd, controlWindow_);
    // At least 20 even when both windows are closed.
    const std::uint32_t budget = std::max<std::uint32_t>(cwnd, 1) * 20;
    std::uint32_t sent = 0, lost = 0;
    backlog_ = false;
    Segment d;
    d.conv = conv_;
    d.cmd = Command::Data;
    d.sendingNext = first;
    for (auto& seg : sendq_) {
      if (seg.acked) continue;
      if (!before(seg.number, remoteNext_ + 1)) break;  // one past the window: the probe
      // In flight and not yet timed out.
      if (seg.transmit > 0 && before(now, seg.timeout)) continue;
      if (seg.transmit > 0) {
        ++lost;
        ++retransmissions_;
      }
      // The timeout is absolute; processAckSegment may pull it earlier.
      seg.timeout = now + rto_;
      seg.timestamp = now;
      ++seg.transmit;
      d.timestamp = now;
      d.number = seg.number;
      d.payload = seg.data;
      pk.add(d);
      // Budget is checked before the burst size: with cwnd 1 the flush stops at 20 without
      // backlog_; from cwnd 4 the budget is 80 or more and kBurst stops it at 64 with backlog_
      // set.
      if (++sent >= budget) break;
      // Bursts stay small enough for the peer's socket buffer; the rest follows shortly.
      if (sent >= kBurst) {
        backlog_ = true;
        break;
      }
    }
    if (cfg_.congestion && sent > 0) {
      // Loss rate of this flush in percent. Example: 10 resends of 64 gives 15, so a window of 200
      // drops to 150; 3 of 64 gives 4, so 200 grows to 250.
      const std::uint32_t rate = lost * 100 / sent;
      if (rate >= 15) controlWindow_ = 3 * controlWindow_ / 4;
      else if (rate <= 5) controlWindow_ += controlWindow_ / 4;
      // sendInFlight_ is at least 8, so the upper bound never falls below 16.
      controlWindow_ = std::clamp<std::uint32_t>(controlWindow_, 16, 2 * sendInFlight_);
    }
  }

  // A moved first-unacknowledged number is pinged at once so the peer can stop repeating its
  // acknowledgements.
  if (firstUnackedMoved_ || now - lastPing_ >= kPingInterval) {
    Segment p;
    p.conv = conv_;
    p.cmd = Command::Ping;
    p.sendingNext = firstUnacked();
    p.receivingNext = rcvNext_;
    p.peerRto = rto_;
    pk.add(p);
    lastPing_ = now;
    firstUnackedMoved_ = false;
  }
  // Emits the last partly filled datagram.
  pk.done();
}

void Session::Receive(const std::function<bool(std::span<const std::uint8_t>)>& deliver) {
  while (present_[rcvNext_ % recvWindow_]) {
    const std::size_t slot = rcvNext_ % recvWindow_;
    // Moved out so the slot is free before deliver runs, as deliver may re-enter the session.
    std::vector<std::uint8_t> data = std::move(slots_[slot]);
    slots_[slot] = {};
    present_[slot] = false;
    --held_;
    // Advanced before deliver: a segment whose deliver returns false is still consumed.
    ++rcvNext_;
    // A window that grew by a quarter since it was last advertised is worth telling.
    if (rcvNext_ + recvWindow_ - advertised_ >= recvWindow_ / 4 && !before(rcvNext_ + recvWindow_, advertised_))
      ackDirty_ = true;
    // Segments with an empty payload are consumed without calling deliver.
    if (!data.empty() && !deliver(data)) return;
  }
}

bool Session::HasReadable() const { return present_[rcvNext_ % recvWindow_]; }

bool Session::Finished() const {
  return peerTerminated_ && held_ == 0 && !before(rcvNext_, peerSendingNext_);
}

// Before the first gap nothing is readable: a segment held past it, or a gap before the
// peer's last "sending next", is data that will never come.
bool Session::Truncated() const {
  return peerTerminated_ && !HasReadable() && (held_ > 0 || before(rcvNext_, peerSendingNext_));
}

// Built outside any Packer and leaves no state behind, so it can be sent repeatedly.
void Session::EmitTerminate(const Emit& emit) const {
  Segment t;
  t.conv = conv_;
  t.cmd = Command::Terminate;
  t.sendingNext = firstUnacked();
  t.receivingNext = rcvNext_;
  t.peerRto = rto_;
  std::vector<std::uint8_t> b;
  AppendSegment(t, b);
  emit(b);
}

std::uint16_t NextConv() {
  // A random 16-bit start drawn once per process; later calls count up from it, wrapping after
  // 65536.
  static std::atomic<std::uint32_t> next = [] {
    std::uint16_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    return std::uint32_t{r};
  }();
  return static_cast<std::uint16_t>(next.fetch_add(1));
}

namespace {

std::vector<std::unique_ptr<PacketMask>> buildMasks(const std::vector<UdpMask>& masks) {
  std::vector<std::unique_ptr<PacketMask>> out;
  // No masks means one legacy mask; a type other than "salamander" also gets the legacy mask. The
  // order stays as configured.
  if (masks.empty()) out.push_back(NewLegacyKcpMask());
  for (const auto& m : masks) {
    if (m.type == "salamander") out.push_back(NewSalamander(m.password));
    else out.push_back(NewLegacyKcpMask());
  }
  return out;
}

std::size_t overheadOf(const std::vector<std::unique_ptr<PacketMask>>& masks) {
  std::size_t n = 0;
  for (const auto& m : masks) n += m->Overhead();
  return n;
}

class KcpStream final : public Stream, public StreamHandler {
 public:
  KcpStream(Loop& loop, std::unique_ptr<Stream> lower, const StreamOptions& o)
      : loop_(loop),
        lower_(std::move(lower)),
        masks_(buildMasks(o.masks)),
        session_(NextConv(), o.settings, static_cast<std::size_t>(o.settings.mtu) - overheadOf(masks_)),
        tti_(static_cast<std::uint32_t>(o.settings.tti)),
        openLimit_(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(o.openTimeout).count())),
        deadLimit_(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(o.deadPeer).count())) {}

  ~KcpStream() override {
    if (timer_) loop_.CancelTimer(timer_);
    *alive_ = false;
    // The peer learns at once that this connection is gone; twice, as a datagram may be lost.
    if (lowerOpen_ && !lowerEnded_ && !session_.PeerTerminated()) {
      auto emit = [this](std::span<const std::uint8_t> d) { send(d); };
      session_.EmitTerminate(emit);
      session_.EmitTerminate(emit);
    }
  }

  void Start(StreamHandler* h) override {
    h_ = h;
    lower_->Start(this);
    // The first tick comes within a second, or sooner if the open timeout is shorter.
    arm(std::min(openLimit_, 1000u));
  }

  void Write(std::span<const std::uint8_t> d) override {
    if (ended_ || d.empty()) return;
    session_.Send(d);
    // high_ stays set until OnStreamData sees the buffer at a quarter of kHighMark, when
    // OnStreamWritable is sent.
    if (Buffered() >= kHighMark) high_ = true;
    arm(0);
  }
  // mKCP has no half-close: the connection ends as a whole when the flow is over.
  void ShutdownWrite() override {}
  void SetReading(bool on) override {
    if (reading_ == on) return;
    reading_ = on;
    if (!on) return;
    // Delivery runs later on the loop rather than inside the caller; the weak pointer skips it if
    // the stream is gone.
    loop_.Post([w = std::weak_ptr<bool>(alive_), this] {
      if (!w.expired()) service();
    });
  }
  std::size_t Buffered() const override { return session_.Buffered(); }

  // From the datagram stream below.
  void OnStreamOpen() override {
    lowerOpen_ = true;
    // Flush is skipped until the socket is open, so this sends the first ping right away.
    arm(0);
  }
  void OnStreamWritable() override {}
  void OnStreamEnd(const std::optional<Error>& err) override {
    lowerEnded_ = true;
    fail(err ? Wrap(*err, "mKCP") : WrapMsg(ErrKcp, "mKCP: сокет закрыт"));
  }
  void OnStreamData(std::span<const std::uint8_t> d) override {
    if (ended_) return;
    std::span<const std::uint8_t> cur = d;
    for (const auto& m : masks_) {
      // Masks unwrap in configured order into alternating scratch buffers, so no mask reads and
      // writes the same buffer.
      if (!m->Unwrap(cur, scratch_[flip_])) return;  // not ours, or not intact: dropped
      cur = scratch_[flip_];
      flip_ ^= 1;
    }
    auto segs = ParseDatagram(cur);
    // ParseDatagram refuses empty datagrams, so front() exists. Payloads point into scratch_,
    // which Input copies from before the next datagram.
    if (!segs || segs->front().conv != session_.Conv()) return;
    const std::size_t before = session_.Buffered();
    session_.Input(*segs, now());
    std::weak_ptr<bool> alive = alive_;
    // The first valid datagram from the server is what opens the stream.
    if (!opened_) {
      opened_ = true;
      h_->OnStreamOpen();
      // The handler may have destroyed or ended the stream.
      if (alive.expired() || ended_) return;
    }
    service();
    if (alive.expired() || ended_) return;
    // Acknowledgements made room: the next segments go out now rather than at the tick.
    if (session_.Buffered() < before && session_.Buffered() > 0) arm(0);
    if (high_ && session_.Buffered() <= kHighMark / 4) {
      high_ = false;
      h_->OnStreamWritable();
    }
  }

 private:
  std::uint32_t now() const {
    // Milliseconds since construction in 32 bits; Session's comparisons are wrap-aware.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

  void send(std::span<const std::uint8_t> kcpBytes) {
    if (lowerEnded_) return;
    std::span<const std::uint8_t> cur = kcpBytes;
    // Reverse order, so the first configured mask ends up outermost, mirroring OnStreamData.
    for (std::size_t i = masks_.size(); i-- > 0;) {
      masks_[i]->Wrap(cur, out_[oflip_]);
      cur = out_[oflip_];
      oflip_ ^= 1;
    }
    lower_->Write(cur);
  }

  // Hands in-order data up while reading is on, then ends the stream if the peer has.
  void service() {
    if (ended_) return;
    std::weak_ptr<bool> alive = alive_;
    if (reading_) {
      session_.Receive([&](std::span<const std::uint8_t> d) {
        // Returning false stops Receive when the handler destroyed the stream, paused reading or
        // ended it.
        h_->OnStreamData(d);
        return !alive.expired() && reading_ && !ended_;
      });
      if (alive.expired() || ended_) return;
    }
    // Checked before Truncated, and only after the readable data was handed up.
    if (session_.Finished()) {
      ended_ = true;
      cancel();
      return h_->OnStreamEnd(std::nullopt);
    }
    if (session_.Truncated()) return fail(WrapMsg(ErrKcp, "mKCP: сервер завершил соединение, не передав все данные"));
    // Pending work needs a flush at the next interval.
    if (session_.Busy()) arm(tti_);
  }

  void fail(const Error& e) {
    // ended_ makes failure and end reach the handler once.
    if (ended_) return;
    ended_ = true;
    cancel();
    h_->OnStreamEnd(e);
  }

  void cancel() {
    if (timer_) loop_.CancelTimer(std::exchange(timer_, 0));
  }

  // Makes sure a tick comes within `ms`.
  void arm(std::uint32_t ms) {
    if (ended_) return;
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // An earlier timer already satisfies the request: with one due in 50 ms, arm(0) replaces it
    // while arm(1000) keeps it.
    if (timer_ && dueAt_ <= due) return;
    cancel();
    dueAt_ = due;
    timer_ = loop_.AddTimer(std::chrono::milliseconds(ms), [w = std::weak_ptr<bool>(alive_), this] {
      if (w.expired()) return;
      timer_ = 0;
      tick();
    });
  }

  void tick() {
    if (ended_) return;
    const std::uint32_t t = now();
    // Before the first datagram the deadline counts from construction.
    if (!opened_ && t >= openLimit_) {
      return fail(WrapMsg(ErrKcp, fmt::format("mKCP: сервер не ответил за {} с", openLimit_ / 1000)));
    }
    // LastIncoming is set by every accepted datagram through Input.
    if (opened_ && t - session_.LastIncoming() >= deadLimit_) {
      return fail(WrapMsg(ErrKcp, fmt::format("mKCP: от сервера ничего нет {} с", deadLimit_ / 1000)));
    }
    if (lowerOpen_) session_.Flush(t, [this](std::span<const std::uint8_t> d) { send(d); });
    // The rest of a cut-off burst goes out one millisecond later.
    if (session_.Backlogged()) return arm(1);
    if (session_.Busy()) return arm(tti_);
    std::uint32_t next = std::min<std::uint32_t>(1000, deadLimit_);
    // t is below openLimit_ here, since the check above failed.
    if (!opened_) next = std::min(next, openLimit_ - t);
    arm(next);
  }

  Loop& loop_;
  std::unique_ptr<Stream> lower_;
  std::vector<std::unique_ptr<PacketMask>> masks_;
  Session session_;
  std::uint32_t tti_, openLimit_, deadLimit_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  StreamHandler* h_ = nullptr;
  Loop::TimerId timer_ = 0;
  std::chrono::steady_clock::time_point dueAt_{};
  // reading_ starts on; opened_ means a datagram has arrived, lowerOpen_ that the socket has.
  bool opened_ = false, lowerOpen_ = false, lowerEnded_ = false, ended_ = false, reading_ = true, high_ = false;
  // Double buffers for unwrapping and wrapping; flip_ and oflip_ pick the one to write next.
  std::vector<std::uint8_t> scratch_[2], out_[2];
  int flip_ = 0, oflip_ = 0;
  // Callbacks hold weak pointers to this; its destruction with the stream makes them expire.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

SocketControl WithBuffers(SocketControl user) {
  return [user = std::move(user)](int fd, const SocketTarget& target) -> Status {
    // 4 MiB for both buffers; setsockopt's results are not checked, and the user's hook runs
    // afterwards.
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return user ? user(fd, target) : Ok();
  };
}

std::unique_ptr<Stream> NewKcpStream(Loop& loop, std::unique_ptr<Stream> datagrams, const StreamOptions& opts) {
  return std::make_unique<KcpStream>(loop, std::move(datagrams), opts);
}

}  // namespace ruvo::proxycore::kcp
