// The signing keyset: working keys per purpose (route, doors, domains, config, update),
// delivered in a blob signed by one of the built-in root keys.
//
// The process keeps the newest valid keyset it has seen, persists it with the highest
// version ever accepted, refuses rollbacks and resolves a key id for a purpose. When
// no keyset is held, or it says nothing about a purpose, consumers fall back to their
// own built-in keys.
//
//   keyset::Open(dir + "/signing-keyset.json");
//   std::string verdict = keyset::Note(blobFromAPI);   // "accept", "unchanged", "reject_…"
//   keyset::Resolution r = keyset::Resolve("route", kid, now);
//   if (r.IsFound()) pub = *r.key.PublicKey();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace ruvo::keyset {

// The purposes a working key may serve, in the order Describe lists them.
inline constexpr std::array<std::string_view, 5> kPurposes = {"route", "doors", "domains", "config", "update"};

// The payload type tag.
inline constexpr std::string_view kPayloadType = "ruvo-keyset/1";
// Working keys held by one keyset, at most.
inline constexpr size_t kMaxKeys = 32;
// Largest accepted version: 2^53 − 1.
inline constexpr std::int64_t kMaxVersion = 9007199254740991;
// Tolerance on both sides of a key's validity window when resolving.
inline constexpr Duration kKeySkew = std::chrono::hours(24);

// Verdicts of Note and Adopt.
inline constexpr std::string_view kAccept = "accept";
inline constexpr std::string_view kUnchanged = "unchanged";
inline constexpr std::string_view kRejectShape = "reject_shape";
inline constexpr std::string_view kRejectRoot = "reject_root";
inline constexpr std::string_view kRejectParse = "reject_parse";
inline constexpr std::string_view kRejectSignature = "reject_signature";
inline constexpr std::string_view kRejectOlderV = "reject_older_v";
inline constexpr std::string_view kRejectSameVChanged = "reject_same_v_changed";
inline constexpr std::string_view kRejectExpired = "reject_expired";

// Reasons of a refused resolution; their texts are the reason codes.
extern const Error ErrRevoked;       // "revoked"
extern const Error ErrWrongPurpose;  // "wrong_purpose"
extern const Error ErrUnknown;       // "unknown"
extern const Error ErrNotYetValid;   // "not_yet_valid"
extern const Error ErrExpired;       // "expired"

struct Key {
  std::string kid;
  std::string pub;  // unpadded base64url
  std::string purpose;
  Time notBefore{};
  Time notAfter{};
  std::optional<bool> online;

  // The 32-byte Ed25519 public key.
  Result<std::string> PublicKey() const;
};

struct Keyset {
  std::int64_t v = 0;
  Time issuedAt{};
  Time exp{};
  std::vector<Key> keys;
  std::vector<std::string> revoked;
};

// A signed blob's members: payload (unpadded base64url of the payload bytes), sig
// (unpadded base64url of the 64-byte signature) and kid (the signing key's id).
struct Blob {
  std::string payload;
  std::string sig;
  std::string kid;
};

// Strict unpadded base64url (the alphabet only, no padding, a decodable length), as every
// signed document writes its payload and signature.
std::optional<std::string> StrictBase64URL(std::string_view s);
// A version member: an integer from 1 to 2^53 − 1 written without a fractional part.
std::optional<std::int64_t> ReadVersion(std::string_view literal);

// Reads a blob's envelope: a JSON object whose payload, sig and kid are strings.
// Nothing is decoded or checked beyond that.
std::optional<Blob> ReadBlob(std::string_view text);

struct RootKey {
  std::string kid;
  std::string pub;  // unpadded base64url
};

// The deployment's root keys, in order.
std::vector<RootKey> BuiltinRootKeys();
// The deployment's minimum keyset version; nullopt means no minimum.
std::optional<std::int64_t> BuiltinMinVersion();
// Decimal text of a non-negative integer; anything else means no minimum.
std::optional<std::int64_t> ParseMinVersion(std::string_view text);

// The outcome of resolving a key id for a purpose.
struct Resolution {
  enum class Kind { NoOpinion, Found, Refused };
  Kind kind = Kind::NoOpinion;
  Key key;                      // when found
  std::optional<Error> reason;  // when refused: one of the reason errors above

  bool IsNoOpinion() const { return kind == Kind::NoOpinion; }
  bool IsFound() const { return kind == Kind::Found; }
  bool IsRefused() const { return kind == Kind::Refused; }
};

Resolution ResolveIn(const std::optional<Keyset>& ks, std::string_view purpose, std::string_view kid, Time now);

// Reads a payload (strict JSON, numbers as literal text). Errors describe the first
// rule broken.
Result<Keyset> ParsePayload(std::string_view payload);

// The rollback reference a blob is checked against.
struct Reference {
  std::int64_t v = 0;
  std::string payload;  // payload text; empty when only a version is remembered
};

struct Verification {
  std::string verdict;
  Keyset keyset;            // on "accept" (and "unchanged")
  std::string payloadText;  // the decoded payload on "accept"
};

// Checks a blob: shape, root key, payload encoding, signature, payload rules, the
// reference and (unless ignoreExpiry) expiry. Pure.
Verification VerifyBlob(std::string_view blob, const std::optional<Reference>& ref, Time now, bool ignoreExpiry,
                        std::span<const RootKey> roots);

// A keyset holder: the current keyset, its persisted copy and change callbacks. The
// process uses one (Default); tests make their own.
class Holder {
 public:
  using Callback = std::function<void(const Keyset&)>;

  Holder(std::vector<RootKey> roots, std::optional<std::int64_t> minVersion, Clock& clock = SystemClockRef());
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Remembers the path, loads the file and tells the callbacks about a loaded keyset.
  void Open(std::string path);
  // Offers a blob; an empty blob or null gives the empty verdict and changes nothing.
  std::string Note(std::string_view blob);
  // As Note, but an expired keyset is accepted (blobs that were verified before).
  std::string Adopt(std::string_view blob);
  // Adds a callback that receives each newly accepted (or loaded) keyset. Callbacks
  // run on the caller's thread, outside the holder's locks.
  void OnChange(Callback cb);

  std::optional<Keyset> Current() const;
  std::string CurrentBlob() const;
  std::int64_t MaxV() const;
  std::string Describe() const;
  Resolution Resolve(std::string_view purpose, std::string_view kid, Time now) const;

 private:
  std::string note(std::string_view blob, bool ignoreExpiry);
  // Both expect loadMu_ held. loadLocked returns a keyset it loaded, if any.
  std::optional<Keyset> loadLocked();
  std::string noteLocked(std::string_view blob, bool ignoreExpiry, bool write, std::optional<Keyset>& accepted);
  void writeFileLocked(const std::string& path, const std::string& blob, std::int64_t maxV);
  void notify(const std::vector<Keyset>& changed);

  const std::vector<RootKey> roots_;
  const std::optional<std::int64_t> minVersion_;
  Clock& clock_;

  std::mutex loadMu_;  // serialises loads and notes
  mutable std::mutex mu_;  // guards the fields below
  std::string path_;
  bool loaded_ = false;
  std::optional<Keyset> current_;
  std::string blob_;
  std::string payloadText_;
  std::int64_t maxV_ = 0;
  std::vector<Callback> callbacks_;
};

// The process-wide holder, trusting the deployment's root keys.
Holder& Default();

// The process-wide operations, on Default().
void Open(std::string path);
std::string Note(std::string_view blob);
std::string Adopt(std::string_view blob);
void OnChange(Holder::Callback cb);
std::optional<Keyset> Current();
std::string CurrentBlob();
std::string Describe();
Resolution Resolve(std::string_view purpose, std::string_view kid, Time now);

}  // namespace ruvo::keyset
