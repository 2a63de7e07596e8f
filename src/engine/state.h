// The engine's published vocabulary: the State, Reason and Step string types, the
// APITry record and the Snapshot that every watcher of the engine receives, with its
// JSON form and its one-line Russian description.
//
//   Snapshot s;
//   s.State = StateConnected; s.City = "Riga"; s.Country = "LV";
//   Describe(s);            // "Подключено — Riga, LV"
//   SnapshotJson(s);        // {"state":"connected","since":...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "netguard/netguard.h"

namespace ruvo::engine {

// A string value with its own type, so that states, reasons and steps are not mixed up.
template <class Tag>
class Named {
 public:
  Named() = default;
  Named(std::string s) : s_(std::move(s)) {}
  Named(const char* s) : s_(s) {}
  Named(std::string_view s) : s_(s) {}

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  friend bool operator==(const Named&, const Named&) = default;
  friend auto operator<=>(const Named&, const Named&) = default;

 private:
  std::string s_;
};

struct ReasonTag {};
struct StepTag {};
struct StateTag {};

class State : public Named<StateTag> {
 public:
  using Named::Named;
  // "preparing", "connecting", "reconnecting" and "failover": a cycle is working.
  bool Active() const;
  // "idle", "blocked" and "error": nothing will change without a new request.
  bool Terminal() const;
};

using Reason = Named<ReasonTag>;
using Step = Named<StepTag>;

inline const State StateIdle{"idle"};
inline const State StatePreparing{"preparing"};
inline const State StateConnecting{"connecting"};
inline const State StateConnected{"connected"};
inline const State StateReconnecting{"reconnecting"};
inline const State StateFailover{"failover"};
inline const State StateDisconnecting{"disconnecting"};
inline const State StateBlocked{"blocked"};
inline const State StateError{"error"};

inline const Reason ReasonUserRequested{"user_requested"};
inline const Reason ReasonAttemptsExhausted{"attempts_exhausted"};
inline const Reason ReasonHandshakeFailed{"handshake_failed"};
inline const Reason ReasonTimeout{"timeout"};
inline const Reason ReasonTunnelSetup{"tunnel_setup"};
inline const Reason ReasonNeedPrivileges{"need_privileges"};
inline const Reason ReasonManifestExpired{"manifest_expired"};
inline const Reason ReasonManifestInvalid{"manifest_invalid"};
inline const Reason ReasonEntitlementInactive{"entitlement_inactive"};
inline const Reason ReasonEntitlementSuspended{"entitlement_suspended"};
inline const Reason ReasonNoCapacity{"no_capacity"};
inline const Reason ReasonRegionUnavailable{"region_unavailable"};
inline const Reason ReasonNoSession{"no_session"};
inline const Reason ReasonAPIError{"api_error"};
inline const Reason ReasonCountryMismatch{"country_mismatch"};
inline const Reason ReasonExistingVPNConflict{"existing_vpn_conflict"};
inline const Reason ReasonOwnAddressInLocalNet{"own_address_in_local_net"};
inline const Reason ReasonProtectionLost{"protection_lost"};
inline const Reason ReasonNetworkChanged{"network_changed"};

inline const Step StepNetwork{"network"};
inline const Step StepAccount{"account"};
inline const Step StepServer{"server"};
inline const Step StepRoute{"route"};
inline const Step StepRouteCached{"route-cached"};
inline const Step StepKeys{"keys"};
inline const Step StepDevice{"device"};
inline const Step StepData{"data"};
// "country:" followed by the preferred country code ("country:" for none).
Step CountryStep(std::string_view code);

// Whether `to` is among the targets the transition table permits from `from`. A
// transition to the same state is always permitted.
bool TransitionAllowed(const State& from, const State& to);

// The request machinery is trying entry point N of Of.
struct APITry {
  int N = 0;
  int Of = 0;
  friend bool operator==(const APITry&, const APITry&) = default;
};

struct Snapshot {
  engine::State State = StateIdle;
  Time Since{};
  engine::Reason Reason;
  std::string Message;
  std::string NodeID;
  std::string Country;
  std::string City;
  std::string Protocol;
  int Attempt = 0;
  int MaxAttempts = 0;
  int EndpointIndex = 0;
  int EndpointCount = 0;
  int Reconnects = 0;
  std::optional<Time> ConnectedAt;
  std::optional<Time> ManifestExpiresAt;
  bool InternetClosed = false;
  bool TunnelUp = false;
  bool GuardFailed = false;
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
  std::vector<netguard::Conflict> Conflicts;
  std::string InterfaceName;
  int InterfaceIndex = 0;
  std::optional<int> SpeedLimitMbps;
  std::vector<Step> Steps;
  std::optional<engine::APITry> APITry;
  std::string Fail;
  std::int64_t APISilentSinceMs = 0;
  std::string ForeignVPN;
  std::string OfferedCountry;

  bool HasStep(const Step& s) const;
  // Appends `s` unless it is already listed.
  void AddStep(const Step& s);
  void RemoveStep(const Step& s);
  // Forgets the session's place and start: NodeID, Country, City, Protocol, ConnectedAt.
  void ClearSession();
};

// The JSON object with the keys in field order and the empty members left out.
Json SnapshotJson(const Snapshot& s);
// Reads a snapshot leniently (unknown keys ignored, missing keys keep defaults).
Snapshot SnapshotFromJson(const Json& j);

// The one-line Russian description shown in the tray and the diagnostics.
std::string Describe(const Snapshot& s);

}  // namespace ruvo::engine
