// The device's state per peer and per session, shared by the files that make up
// awg::Device (device.cpp, ipc.cpp, keypairs.cpp, data_path.cpp, control.cpp,
// handshake.cpp). Not part of the device's interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "awg/crypto.h"
#include "awg/device.h"
#include "awg/noise.h"
#include "awg/replay.h"

namespace ruvo::awg {

using Clock = std::chrono::steady_clock;

struct Keypair {
  SessionKeys keys;
  Clock::time_point created;
  // Set once before the keypair is published. The peer holds its keypairs and a keypair
  // its peer: the peer's dropping its keypairs (removal, Down, destruction) breaks the
  // cycle.
  std::shared_ptr<Peer> peer;
  std::atomic<std::uint64_t> sendCounter{0};
  ReplayFilter replay;  // the receive path's; one receiving thread per device
  std::atomic<bool> dead{false};
  ~Keypair() { keys.Clear(); }
};

struct Peer {
  explicit Peer(const Key& k) : pub(k) {}
  const Key pub;

  std::mutex mu;  // everything below but the atomics
  PeerKeys keys;
  CookieGenerator cookies;
  HandshakeState hs;
  Tai64n lastTimestamp{};
  std::optional<Clock::time_point> lastInitiationConsumed, lastSentHandshake;
  std::shared_ptr<Keypair> prev, cur, next;
  std::optional<Endpoint> endpoint;
  std::uint16_t keepaliveInterval = 0;
  std::vector<Prefix> allowed;
  std::optional<Clock::time_point> tRetransmit, tSendKeepalive, tNewHandshake, tZeroKeys, tPersistent;
  int attempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
  std::deque<std::vector<std::uint8_t>> staged;
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
  bool removed = false;

  std::atomic<std::uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<bool> wantHandshake{false}, wantFlush{false}, wantKeepalive{false};
};

// At most this many packets wait per peer for a session; the oldest goes first.
inline constexpr size_t kMaxStaged = 128;

// A random delay of up to a fifteenth of the rekey timeout, added to handshake timers so
// that peers do not answer in lockstep.
inline std::chrono::nanoseconds Jitter(std::chrono::nanoseconds rekeyTimeout) {
  const auto maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(rekeyTimeout).count() / 15;
  return std::chrono::milliseconds(RandomRange(0, static_cast<std::uint32_t>(std::max<long long>(maxMs, 0))));
}

}  // namespace ruvo::awg
