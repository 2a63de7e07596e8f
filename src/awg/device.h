// The protocol side of a WireGuard/AmneziaWG device, independent of the operating system:
// peers and their keys, cryptokey routing, the handshake in both roles with the cookie
// mechanism under load, sessions (previous/current/next keypairs) with counters and the
// replay window, the timer state machine, the AmneziaWG disguise, and the configuration
// protocol's text form (IpcSet / IpcGet).
//
// Sources by concern: device.cpp (construction, snapshot, Up/Down/Close), ipc.cpp (the
// configuration protocol), keypairs.cpp (the index table and a peer's sessions),
// data_path.cpp (SealBatch/OpenBatch), control.cpp (the control thread and timers),
// handshake.cpp (handshake messages); peer.h holds the per-peer state they share.
//
// The platform layer (src/awg_linux) owns the sockets, the TUN descriptor and the data
// threads; it implements Io and calls the batch operations:
//
//   awg::Device dev(io, opts);
//   dev.IpcSet("private_key=…\npublic_key=…\nendpoint=10.0.0.1:51820\nallowed_ip=0.0.0.0/0\n");
//   dev.Up();                                  // binds through Io and starts the control thread
//   dev.SealBatch(txctx, packets);             // TUN → UDP: encrypt in place, say where to
//   dev.OpenBatch(rxctx, datagrams);           // UDP → TUN: decrypt in place, queue handshakes
//   dev.Close();
//
// Threads: one control thread (started by Up, joined by Down/Close) runs every handshake
// message, every timer and every packet that waits for a session; the data paths run on
// the caller's threads, one thread per context. Per batch they take each peer's lock once;
// per packet they take no lock and allocate nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "awg/crypto.h"
#include "awg/noise.h"
#include "awg/replay.h"
#include "awg/wire.h"
#include "core/error.h"
#include "core/netip.h"

namespace ruvo::awg {

// A UDP address of either family.
struct Endpoint {
  Addr ip;
  std::uint16_t port = 0;
  bool IsValid() const { return ip.IsValid() && port != 0; }
  std::string String() const;  // "1.2.3.4:5", "[fd00::1]:5"
  bool operator==(const Endpoint&) const = default;
};
// "a.b.c.d:port" or "[v6]:port", numeric only.
Result<Endpoint> ParseEndpoint(std::string_view s);

// The protocol's time and message limits; tests shorten them.
struct Timing {
  std::chrono::nanoseconds rekeyAfterTime = std::chrono::seconds(120);
  std::chrono::nanoseconds rejectAfterTime = std::chrono::seconds(180);
  std::chrono::nanoseconds rekeyAttemptTime = std::chrono::seconds(90);
  std::chrono::nanoseconds rekeyTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds keepaliveTimeout = std::chrono::seconds(10);
  std::uint64_t rekeyAfterMessages = std::uint64_t(1) << 60;
  std::uint64_t rejectAfterMessages = ~std::uint64_t(0) - (std::uint64_t(1) << 13);
};

enum class LogLevel : std::uint8_t { Verbose, Error };
using LogFn = std::function<void(LogLevel, std::string_view)>;

// What the device needs from the platform. Called from the device's threads (the
// control thread and IpcSet's caller), never under a device lock.
class Io {
 public:
  virtual ~Io() = default;
  // Sends the datagrams to one endpoint, in order.
  virtual Status Send(const Endpoint& to, std::span<const std::span<const std::uint8_t>> datagrams) = 0;
  // (Re)binds the UDP side to the port (0: any) with the socket mark (0: none); the port
  // actually bound.
  virtual Result<std::uint16_t> Bind(std::uint16_t port, std::uint32_t fwmark) = 0;
};

struct DeviceOptions {
  Timing timing;
  LogFn log;
  // The TUN MTU: transport payloads are padded up to it at most.
  size_t mtu = 1420;
  // Treat every handshake as arriving under load (answers without a valid mac2 get a
  // cookie reply). Otherwise load is a handshake queue filled to an eighth.
  bool forceUnderLoad = false;
  size_t handshakeQueue = 1024;
  // Told after every completed handshake (its time is then in IpcGet's
  // last_handshake_time_sec): on the control thread when a response completes ours, on
  // the receiving thread when the peer's first transport message confirms one we
  // answered. Runs outside the device's locks; it must not call back into the device
  // for long.
  std::function<void()> onHandshake;
};

struct Peer;
struct Keypair;

// One packet of the TUN → UDP path. The packet sits at buf + kTransportHeaderSize with
// `len` bytes; buf holds at least kTransportHeaderSize + len + 15 + kTagSize bytes.
// SealBatch turns it in place into a transport message of `size` bytes for `to` (size 0:
// not sent now: dropped, or kept until a session is up).
struct TxPacket {
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  size_t size = 0;
  Endpoint to;
};

// One datagram of the UDP → TUN path. OpenBatch decrypts transport messages in place; an
// IP packet to hand to the TUN side is at `plain` with `plainLen` bytes (0: nothing).
struct RxPacket {
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  Endpoint from;
  std::uint8_t* plain = nullptr;
  size_t plainLen = 0;
};

class TxContext {
 public:
  AeadCipher aead;
};

class RxContext {
 public:
  AeadCipher aead;
  struct Cached {
    std::uint32_t index = 0;
    std::shared_ptr<Keypair> kp;
  };
  std::array<Cached, 4> cache;
  unsigned next = 0;
};

class Device {
 public:
  Device(Io& io, DeviceOptions opts);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The configuration protocol's set operation: key=value lines, applied in order; the
  // first bad line stops it with an error naming the key.
  Status IpcSet(std::string_view text);
  // The get operation: device lines, then each peer's lines.
  std::string IpcGet();

  // Binds the UDP side and starts the control thread. Idempotent.
  Status Up();
  // Stops the control thread and forgets every session. Idempotent.
  void Down();
  // Down, then refuses Up; the data paths do nothing afterwards.
  void Close();
  bool IsUp() const { return up_.load(std::memory_order_acquire); }

  void SealBatch(TxContext& ctx, std::span<TxPacket> pkts);
  void OpenBatch(RxContext& ctx, std::span<RxPacket> pkts);

  size_t MTU() const { return opts_.mtu; }
  const Timing& timing() const { return opts_.timing; }

  // For tests: the keypair indices a peer holds (previous, current, next; 0 when none).
  std::array<std::uint32_t, 3> KeypairIndices(const Key& peerPublic);

 private:
  struct Route {
    Prefix prefix;
    std::shared_ptr<Peer> peer;
  };
  // What the data paths read per batch; replaced whole when the configuration changes.
  struct Snapshot {
    Obfuscation obf;
    std::vector<Route> routes;  // longest prefix first
    const Peer* Lookup(const Addr& a) const;
    std::shared_ptr<Peer> LookupShared(const Addr& a) const;
  };
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> kp;  // null: a handshake in flight
  };
  struct HandshakeMsg {
    Endpoint from;
    MsgType type;
    std::vector<std::uint8_t> bytes;  // the message without padding
  };
  // Deferred output of a step taken under a peer's lock.
  struct Outbox {
    Endpoint to;
    std::vector<std::vector<std::uint8_t>> datagrams;
  };

  using Clock = std::chrono::steady_clock;

  void log(LogLevel l, std::string_view msg) const;
  void handshakeDone() const;
  std::shared_ptr<const Snapshot> snapshot() const { return snap_.load(std::memory_order_acquire); }
  void publishLocked();
  std::shared_ptr<Keypair> lookupIndex(RxContext& ctx, std::uint32_t index);

  // Control thread.
  void controlLoop();
  void wake(Clock::time_point when);
  void handleMessage(HandshakeMsg& m);
  void handleInitiation(HandshakeMsg& m);
  void handleResponse(HandshakeMsg& m);
  void handleCookieReply(HandshakeMsg& m);
  bool underLoad() const;
  void sendInitiation(const std::shared_ptr<Peer>& p, bool retry);
  // What goes out before every initiation, in order: the signature packets I1..I5, Jc
  // junk packets of random sizes in [Jmin, Jmax], then the (padded) initiation itself.
  void sendInitiationBurst(const Obfuscation& o, const Endpoint& to, std::span<const std::uint8_t> initiation);
  void sendKeepalive(const std::shared_ptr<Peer>& p);
  void flushStaged(const std::shared_ptr<Peer>& p);
  void runTimers(const std::shared_ptr<Peer>& p, Clock::time_point now, Clock::time_point& next);
  void sendOut(Outbox& out, std::string_view what);
  void sendCookieReply(const HandshakeMsg& m, std::uint32_t receiver, size_t mac1Offset);

  // Under the peer's lock.
  std::uint32_t newIndexLocked(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp);
  void dropIndex(std::uint32_t index);
  void installKeypairLocked(const std::shared_ptr<Peer>& p, SessionKeys& keys, Clock::time_point now);
  void zeroKeypairsLocked(Peer& p);
  bool sealLocked(Peer& p, Keypair& kp, std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);

  // The configuration protocol (ipc.cpp), under mu_: one handler per kind of line.
  struct IpcSetState;
  Status setDeviceLineLocked(IpcSetState& st, std::string_view key, std::string_view value);
  Status beginPeerLocked(IpcSetState& st, std::string_view publicKeyHex);
  Status setPeerLineLocked(IpcSetState& st, std::string_view key, std::string_view value);
  void endPeerLocked(IpcSetState& st);
  void removePeerLocked(const std::shared_ptr<Peer>& p);
  void setIdentityLocked(const Key& priv);

  Io& io_;
  DeviceOptions opts_;

  mutable std::mutex mu_;  // configuration: the fields down to `closed_`
  Identity id_;
  std::map<Key, std::shared_ptr<Peer>> peers_;
  Obfuscation obf_;
  std::uint16_t listenPort_ = 0;
  std::uint32_t fwmark_ = 0;
  bool closed_ = false;
  std::atomic<std::shared_ptr<const Snapshot>> snap_;
  std::atomic<bool> up_{false};

  std::mutex idxMu_;
  std::unordered_map<std::uint32_t, IndexEntry> index_;

  std::mutex ctlMu_;  // the control queue, wake-up time and stop flag
  std::condition_variable ctlCv_;
  std::deque<HandshakeMsg> queue_;
  Clock::time_point ctlWake_ = Clock::time_point::max();
  bool stop_ = false;
  std::atomic<bool> peerWork_{false};
  std::thread ctl_;
  std::atomic<std::int64_t> ctlWakeNs_{INT64_MAX};  // ctlWake_, readable without the lock
  bool underLoadNow_ = false;                      // control thread only
  std::atomic<std::uint64_t> idGen_{0};            // bumped when the private key changes
  std::uint64_t checkerGen_ = ~std::uint64_t(0);   // control thread only
  CookieChecker checker_;                          // control thread only
  TxContext ctlTx_;        // control thread only
  std::mutex upMu_;        // serialises Up / Down / Close
};

}  // namespace ruvo::awg
