// Signed door lists, domain lists and door-key revocations: the lists the service signs to
// replace the built-in API doors at run time, their verification verdicts, the choice of
// the active domain list and applying it to the door rotation.
//
//   doorlists::Lists& l = doorlists::Global();
//   auto d = l.verifyDoorList(blob, current ? &*current : nullptr, now);
//   if (d.verdict == doorlists::kAccept) doors->SetSignedDoors(d.list->IPs(), d.list->TunnelDoors);
//
// Verification is pure apart from the revocation marking: an accepted revocation adds its
// key id to the revoked door keys, which block every later door and domain list signed
// with that key. The caller (the upkeep of the API doors) keeps the accepted door list as
// the reference for the next verification and saves what it accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "keyset/keyset.h"

namespace ruvo::doors {
class DoorState;
}

namespace ruvo::doorlists {

// Verdicts.
inline constexpr std::string_view kAccept = "accept";
inline constexpr std::string_view kRejectShape = "reject_shape";
inline constexpr std::string_view kRejectKid = "reject_kid";
inline constexpr std::string_view kRejectRevoked = "reject_revoked";
inline constexpr std::string_view kRejectParse = "reject_parse";
inline constexpr std::string_view kRejectSignature = "reject_signature";
inline constexpr std::string_view kRejectOlderV = "reject_older_v";
inline constexpr std::string_view kRejectUnchanged = "reject_unchanged";
inline constexpr std::string_view kRejectExpired = "reject_expired";
inline constexpr std::string_view kRejectFutureV = "reject_future_v";
inline constexpr std::string_view kRejectWindow = "reject_window";

// The type tag of a domain list payload.
inline constexpr std::string_view kDomainListType = "ruvo-api-domains/1";
// Entries kept from one list, at most.
inline constexpr size_t kMaxEntries = 8;

// A built-in signing key of the deployment (doors or domains purpose).
struct BuiltinKey {
  std::string kid;
  std::string pub;  // Ed25519, 43 characters of unpadded base64url
  bool revoker = false;
  bool online = false;
};

// The deployment's built-in keys of each purpose.
std::vector<BuiltinKey> BuiltinDoorsKeys();
std::vector<BuiltinKey> BuiltinDomainsKeys();

struct SignedDoor {
  std::string IP;
  std::string Name;  // empty when none
  std::string DNS;   // empty when none
};

struct DoorList {
  std::string Kid;
  std::int64_t V = 0;
  Time ExpiresAt{};
  std::vector<SignedDoor> Doors;
  std::vector<std::string> TunnelDoors;

  std::vector<std::string> IPs() const;
};

struct DomainList {
  std::string Kid;
  std::int64_t V = 0;
  Time ExpiresAt{};
  std::optional<Time> IssuedAt;
  std::vector<std::string> Hosts;
};

struct DoorsRevoke {
  std::string Kid;  // the withdrawn key id
  std::int64_t V = 0;
};

template <class T>
struct Verified {
  std::string verdict;
  std::optional<T> list;  // on "accept"
};

// 4 to 253 characters, lower-case labels of letters, digits and inner hyphens, at least
// two labels, the last beginning with a letter.
bool ValidDomainHost(std::string_view host);

// Resolves a key id for a purpose in the signing keyset (keyset::Resolve by default).
using KeyResolver = std::function<keyset::Resolution(std::string_view purpose, std::string_view kid, Time now)>;

// The process's view of the signed lists: the revoked door keys (their own lock) and the
// stored domain lists. One exists per process (Global); tests make their own.
class Lists {
 public:
  // `clock` gives the present when lists are applied (the door state's clock).
  Lists(std::vector<BuiltinKey> doorsKeys, std::vector<BuiltinKey> domainsKeys, KeyResolver resolve = nullptr,
        Clock& clock = SystemClockRef());
  Lists(const Lists&) = delete;
  Lists& operator=(const Lists&) = delete;

  Verified<DoorList> verifyDoorList(std::string_view blob, const DoorList* current, Time now);
  Verified<DomainList> verifyDomainListOpt(std::string_view blob, const DomainList* current, Time now,
                                           bool ignoreExpiry);
  // `lastV`: the version of the last accepted revocation (0 when none).
  Verified<DoorsRevoke> verifyDoorsRevoke(std::string_view blob, std::int64_t lastV, Time now);

  void SetRevokedDoorsKids(const std::vector<std::string>& kids);
  bool IsDoorsKidRevoked(std::string_view kid) const;
  std::vector<std::string> RevokedDoorsKids() const;

  // Whether a domains key signs online (and its lists are held to the issuing window).
  bool isOnlineDomainsKid(std::string_view kid, Time now) const;

  // The active one of `lists` at `now`: among the unexpired, a list signed offline beats
  // one signed online; within a kind the higher v wins, the earlier on equal v.
  std::optional<DomainList> ActiveDomainList(const std::vector<DomainList>& lists, Time now) const;

  // Stores the lists and applies the active one to `doors`: its hosts lead the domain
  // doors, before the built-in alternates. When the active list expires, the door state
  // asks again for the active one among the stored lists.
  void SetSignedDomainLists(std::vector<DomainList> lists, const std::shared_ptr<doors::DoorState>& doors);
  std::vector<DomainList> SignedDomainLists() const;

 private:
  struct KeyChoice {
    std::string verdict;  // empty when found
    std::string pub;      // 32 bytes
    bool online = false;
  };
  KeyChoice signingKeyFor(std::string_view purpose, std::string_view kid, Time now,
                          std::span<const BuiltinKey> builtin) const;
  keyset::Resolution resolve(std::string_view purpose, std::string_view kid, Time now) const;

  const std::vector<BuiltinKey> doorsKeys_;
  const std::vector<BuiltinKey> domainsKeys_;
  const KeyResolver resolve_;
  Clock& clock_;

  mutable std::mutex revokedMu_;
  std::set<std::string, std::less<>> revoked_;  // guarded by revokedMu_

  mutable std::mutex listsMu_;
  std::vector<DomainList> domainLists_;  // guarded by listsMu_
};

// The process-wide lists over the deployment's built-in keys and the process keyset.
Lists& Global();

}  // namespace ruvo::doorlists
