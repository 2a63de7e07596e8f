// The Noise_IKpsk2 handshake of WireGuard (both roles) and its cookie mechanism.
//
// The functions here are deterministic given their inputs (ephemeral keys, timestamps,
// indices and the current time are parameters), so transcripts can be checked against
// fixed vectors. The caller (the device) owns the per-peer state and the locks.
//
//   Initiator                                   Responder
//   CreateInitiation(hs) ─ serialize, AddMacs ─> CheckMac1 [, CheckMac2], ConsumeInitiation
//                                               CreateResponse(hs) ─ serialize, AddMacs
//   CheckMac1, ConsumeResponse(hs) <──────────────
//   DeriveSession(hs, initiator)                DeriveSession(hs, responder)
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "awg/crypto.h"
#include "awg/wire.h"

namespace ruvo::awg {

using MonoTime = std::chrono::steady_clock::time_point;
using Tai64n = std::array<std::uint8_t, 12>;

// TAI64N of a wall-clock instant (seconds since 1970 and nanoseconds).
Tai64n MakeTai64n(std::int64_t unixSeconds, std::uint32_t nanos);
Tai64n Tai64nNow();
// a strictly after b.
bool Tai64nAfter(const Tai64n& a, const Tai64n& b);

// A private key with its public key.
struct Identity {
  Key priv{};
  Key pub{};
  bool set = false;
  // HASH("mac1----" || pub) and HASH("cookie--" || pub): keys for messages sent to us.
  Key mac1Key{};
  Key cookieKey{};

  static Identity FromPrivate(const Key& priv);
  void Clear();
};

// What a device knows of one remote peer for the handshake.
struct PeerKeys {
  Key remoteStatic{};
  Key psk{};
  Key staticStatic{};  // DH(our static, their static); zero when invalid
  bool staticStaticValid = false;
  Key mac1Key{};    // HASH("mac1----" || remoteStatic)
  Key cookieKey{};  // HASH("cookie--" || remoteStatic)

  static PeerKeys Make(const Identity& me, const Key& remoteStatic, const Key& psk);
  void Clear();
};

enum class HandshakeStage : std::uint8_t { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

struct HandshakeState {
  HandshakeStage stage = HandshakeStage::Zeroed;
  HashValue hash{};
  Key chainKey{};
  Key localEphemeral{};   // private
  Key remoteEphemeral{};  // public
  std::uint32_t localIndex = 0, remoteIndex = 0;
  void Clear();
};

// Transport keys of one session.
struct SessionKeys {
  Key send{}, recv{};
  std::uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
  void Clear() {
    Wipe(send);
    Wipe(recv);
  }
};

// Initiator: fills hs (stage InitiationCreated) and returns the message without MACs.
std::optional<Initiation> CreateInitiation(const Identity& me, const PeerKeys& peer, HandshakeState& hs,
                                           const Key& ephemeralPriv, const Tai64n& timestamp, std::uint32_t senderIndex);

// Responder, first half: decrypts the initiator's static key and timestamp. The result
// holds the handshake state to keep once the caller has found the peer and checked that
// the timestamp is newer than the last one it accepted.
struct ConsumedInitiation {
  Key remoteStatic{};
  Tai64n timestamp{};
  HandshakeState hs;  // stage InitiationConsumed
};
// `lookup` finds the peer of a static key (nullptr: unknown, the message is dropped).
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& me, const Initiation& msg,
                                                    const std::function<const PeerKeys*(const Key&)>& lookup);

// Responder: hs must be InitiationConsumed; becomes ResponseCreated.
std::optional<Response> CreateResponse(const PeerKeys& peer, HandshakeState& hs, const Key& ephemeralPriv,
                                       std::uint32_t senderIndex);

// Initiator: hs must be InitiationCreated with hs.localIndex == msg.receiver; on success
// becomes ResponseConsumed. hs is left unchanged on failure.
bool ConsumeResponse(const Identity& me, const PeerKeys& peer, HandshakeState& hs, const Response& msg);

// Derives the transport keys from a finished handshake (ResponseConsumed for the
// initiator, ResponseCreated for the responder) and wipes the handshake state.
std::optional<SessionKeys> DeriveSession(HandshakeState& hs);

// MACs of outgoing handshake messages and the cookie they carry, for one remote peer.
class CookieGenerator {
 public:
  void Init(const PeerKeys& peer);
  // Computes mac1 (and mac2 when a fresh cookie is held) over the serialized message;
  // `mac1Offset` is kInitiationMac1 or kResponseMac1.
  void AddMacs(std::span<std::uint8_t> msg, size_t mac1Offset, MonoTime now);
  // Accepts a cookie reply to the last message sent (its mac1 is the associated data).
  bool ConsumeReply(const CookieReply& reply, MonoTime now);
  bool HasCookie(MonoTime now) const;

 private:
  Key mac1Key_{};
  Key cookieKey_{};
  Mac lastMac1_{};
  bool lastMac1Set_ = false;
  Mac cookie_{};
  std::optional<MonoTime> cookieTime_;
};

// Checks MACs of incoming handshake messages and makes cookie replies (responder side of
// the under-load mechanism). The cookie secret changes every two minutes.
class CookieChecker {
 public:
  void Init(const Identity& me);
  bool CheckMac1(std::span<const std::uint8_t> msg, size_t mac1Offset) const;
  // `source` identifies the sender's address (IP bytes and port).
  bool CheckMac2(std::span<const std::uint8_t> msg, size_t mac1Offset, std::span<const std::uint8_t> source,
                 MonoTime now);
  CookieReply MakeReply(std::span<const std::uint8_t> msg, size_t mac1Offset, std::uint32_t receiver,
                        std::span<const std::uint8_t> source, MonoTime now);
  // For tests: a fixed secret and nonce make the reply deterministic.
  CookieReply MakeReplyWith(std::span<const std::uint8_t> msg, size_t mac1Offset, std::uint32_t receiver,
                            std::span<const std::uint8_t> source, const Key& secret,
                            const std::array<std::uint8_t, kXNonceSize>& nonce);

 private:
  Mac cookieFor(std::span<const std::uint8_t> source, MonoTime now);
  Key mac1Key_{};
  Key cookieKey_{};
  Key secret_{};
  std::optional<MonoTime> secretTime_;
};

// Timing constants of the protocol.
inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

}  // namespace ruvo::awg
