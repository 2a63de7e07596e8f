// mKCP: a reliable byte stream over UDP datagrams, as v2ray's mKCP transport speaks it
// (kcp_segment.h has the segments). No handshake: the client picks a random
// conversation number and starts sending; the server knows a connection by the
// client's address, port and conversation.
//
// Session is the protocol without I/O or clocks: bytes in (Send), datagrams' segments in
// (Input), and Flush(now) emits what is due (new data within the windows, retransmissions,
// acknowledgements, pings) as datagrams of at most `budget` bytes. Its rules follow v2ray:
//   - sending: at most a "sending in flight" window of segments per interval (uplink
//     capacity × 1 MiB / mtu / (1000 / tti), at least 8), times 20 per flush as v2ray
//     does, never past the window the peer advertises (one segment beyond it as a probe,
//     so that a window opened without an acknowledgement is found); a segment is resent
//     after the retransmission timeout (RFC 6298 estimate, at least tti), sooner when
//     acknowledgements of later segments arrive; with "congestion" the window shrinks by
//     a quarter at 15 % loss or more and grows by a quarter at 5 % or less;
//   - receiving: segments within the receiving window (downlink capacity × 1 MiB / mtu /
//     (1000 / tti), at least 8) are kept and acknowledged, each acknowledgement repeated
//     until the sender's "sending next" passes it;
//   - a ping every 3 s carries both positions and the timeout; the peer's close bit ends
//     our sending; its terminate ends the stream once everything it sent has arrived.
//
// NewKcpStream runs a Session on a loop over a datagram stream (a connected UDP socket),
// with the configured masks around each datagram, timers at tti while there is work and
// every second otherwise. It is open once the server's first datagram arrives; it fails
// when nothing arrives within `openTimeout`, or for `deadPeer` (30 s) after that. Dropping it
// sends the peer a terminate.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/clock.h"
#include "proxycore/config.h"
#include "proxycore/kcp_segment.h"
#include "proxycore/loop.h"
#include "proxycore/salamander.h"
#include "proxycore/socket_stream.h"
#include "proxycore/stream.h"

namespace ruvo::proxycore::kcp {

inline constexpr std::uint32_t kPingInterval = 3000;  // ms
inline constexpr std::uint32_t kDeadPeer = 30000;     // ms without a datagram from the peer
inline constexpr std::uint32_t kBurst = 64;           // data segments one Flush sends at most

class Session {
 public:
  using Emit = std::function<void(std::span<const std::uint8_t>)>;

  // `budget`: bytes of segments one datagram may carry (the mtu less the masks' overhead).
  Session(std::uint16_t conv, const KcpSettings& cfg, std::size_t budget);

  std::uint16_t Conv() const { return conv_; }
  std::size_t Mss() const { return mss_; }

  // Queues bytes to send (ignored once the peer closed or terminated).
  void Send(std::span<const std::uint8_t> data);
  // The segments of one datagram from the peer; those of another conversation are ignored.
  void Input(const std::vector<Segment>& segs, std::uint32_t now);
  // Emits everything due at `now`.
  void Flush(std::uint32_t now, const Emit& emit);
  // Hands in-order data to `deliver` while it returns true.
  void Receive(const std::function<bool(std::span<const std::uint8_t>)>& deliver);
  // A terminate for the peer (sent when this side drops the connection).
  void EmitTerminate(const Emit& emit) const;

  bool HasReadable() const;
  // Unacknowledged or unsent data, or acknowledgements to repeat: Flush is due at tti.
  bool Busy() const { return !sendq_.empty() || !acks_.empty() || ackDirty_; }
  // The last Flush stopped at a burst's end with more data allowed out: flush again soon.
  bool Backlogged() const { return backlog_; }
  std::size_t Buffered() const { return sendBytes_; }
  bool PeerClosed() const { return peerClosed_; }
  bool PeerTerminated() const { return peerTerminated_; }
  // The peer terminated and everything it sent has been received and read.
  bool Finished() const;
  // The peer terminated although data it sent is missing.
  bool Truncated() const;
  std::uint32_t LastIncoming() const { return lastIncoming_; }
  std::uint32_t Rto() const { return rto_; }
  std::uint32_t Retransmissions() const { return retransmissions_; }

 private:
  struct OutSeg {
    std::uint32_t number;
    std::vector<std::uint8_t> data;
    std::uint32_t timeout = 0, transmit = 0, timestamp = 0;
    bool acked = false;
  };
  struct AckEntry {
    std::uint32_t number, timestamp, nextFlush;
  };

  void processAckSegment(const Segment& s, std::uint32_t now);
  void clearSentBelow(std::uint32_t una);
  bool ackOne(std::uint32_t n);
  void popAcked();
  void clearAcksBelow(std::uint32_t una);
  void onData(const Segment& s);
  void updateRtt(std::uint32_t rtt, std::uint32_t now);
  std::uint32_t firstUnacked() const { return sendq_.empty() ? nextNumber_ : sendq_.front().number; }

  // Segments are gathered into datagrams of at most budget_ bytes.
  struct Packer {
    const Emit& emit;
    std::size_t budget;
    std::vector<std::uint8_t> buf;
    void add(const Segment& s);
    void done();
  };

  std::uint16_t conv_;
  KcpSettings cfg_;
  std::size_t budget_, mss_;
  std::uint32_t sendInFlight_, recvWindow_, controlWindow_;

  // sending
  std::deque<OutSeg> sendq_;
  std::size_t sendBytes_ = 0;
  std::uint32_t nextNumber_ = 0;
  std::uint32_t remoteNext_ = 32;  // the peer's window end until it says
  bool firstUnackedMoved_ = false, backlog_ = false;
  std::uint32_t retransmissions_ = 0;

  // receiving
  std::vector<std::vector<std::uint8_t>> slots_;
  std::vector<bool> present_;
  std::size_t held_ = 0;  // segments in slots_
  std::uint32_t rcvNext_ = 0;
  std::size_t readOffset_ = 0;  // into the slot of rcvNext_ when a deliver stopped midway
  std::vector<AckEntry> acks_;
  bool ackDirty_ = false;
  std::uint32_t advertised_ = 0;  // the receiving window end last sent

  // round trip
  std::uint32_t srtt_ = 0, rttVar_ = 0, rto_ = 100, rtoUpdated_ = 0;

  std::uint32_t lastIncoming_ = 0, lastPing_ = 0u - kPingInterval;  // the first flush pings
  bool peerClosed_ = false, peerTerminated_ = false;
  std::uint32_t peerSendingNext_ = 0;
};

struct StreamOptions {
  KcpSettings settings;
  // Outermost first, as configured; empty: v2ray's legacy obfuscation.
  std::vector<UdpMask> masks;
  Duration openTimeout = 10s;
  // Once open, the stream fails when the peer sends nothing for this long.
  Duration deadPeer = std::chrono::milliseconds(kDeadPeer);
};

// A random conversation number for each new connection.
std::uint16_t NextConv();

std::unique_ptr<Stream> NewKcpStream(Loop& loop, std::unique_ptr<Stream> datagrams, const StreamOptions& opts);

// The socket hook for an mKCP socket: socket buffers of up to 4 MiB (the system's maximum
// caps them), as a server sends a whole window at once; then `user`'s hook.
SocketControl WithBuffers(SocketControl user);

}  // namespace ruvo::proxycore::kcp
