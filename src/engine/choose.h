// Endpoint bookkeeping and failure classification: how an endpoint is named, which
// endpoints are usable, how the next one is found, and how every failure becomes a
// Reason, a user message and a tried-endpoint outcome. All functions here are pure.
//
//   endpointKey(ep);                 // "node-a|203.0.113.5"
//   classify(err);                   // "timeout", "need_privileges", ...
//   routeFailMessage(err);           // the Russian line shown for a failed route request
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/netip.h"
#include "engine/state.h"
#include "manifest/manifest.h"

namespace ruvo::engine {

using manifest::RouteEndpoint;

inline constexpr std::string_view kProtoAWG = "amneziawg";
inline constexpr std::string_view kProtoVLESS = "vless-reality";

// Endpoint keys that must not be dialled again in this cycle, plus the marker "|revived".
using TriedSet = std::set<std::string>;
inline constexpr std::string_view kRevivedMarker = "|revived";

using Supports = std::function<bool(const std::string& protocol)>;

// NodeID + "|" + host part: the trimmed AmneziaWG host; for VLESS the trimmed host,
// ":" port, and ":" server name of every "ws-tls" transport that names one. The host
// part is empty when the credentials do not parse.
std::string endpointKey(const RouteEndpoint& ep);
// "amneziawg:<port>" for AmneziaWG with a port, else the protocol.
std::string methodName(const RouteEndpoint& ep);
// The credentials' host for AmneziaWG and VLESS endpoints, else empty.
std::string endpointHost(const RouteEndpoint& ep);
// Any non-AmneziaWG endpoint; an AmneziaWG one only with parsable credentials and a host.
bool endpointUsable(const RouteEndpoint& ep);
// The node part of a key (before the first "|").
std::string keyNode(std::string_view key);

// Adds a key to the tried set; the key "|" alone is never entered.
void addTried(TriedSet& tried, const std::string& key);

// Walks from+1 to the end; tried or unusable endpoints are skipped (and their keys added
// to the tried set); returns the first other endpoint the predicate accepts, or -1.
int nextUsableWhere(const std::vector<RouteEndpoint>& eps, int from, TriedSet& tried,
                    const std::function<bool(const RouteEndpoint&)>& pred = {});
// Other endpoints in circular order after `cur` with the same node, untried, usable and
// supported: a different protocol, or the same protocol with a different key.
int nextMethodSameNode(const std::vector<RouteEndpoint>& eps, int cur, const TriedSet& tried, const Supports& supports);
// As above but the protocol must differ from the current one.
int otherProtocolSameNode(const std::vector<RouteEndpoint>& eps, int cur, const TriedSet& tried,
                          const Supports& supports);

// Slow-switch targets: distinct keys other than the current one, untried, usable and
// supported (the count), and the first of them in circular order after the current one.
int slowTargets(const std::vector<RouteEndpoint>& eps, int cur, const TriedSet& tried, const Supports& supports);
int nextSlowTarget(const std::vector<RouteEndpoint>& eps, int cur, const TriedSet& tried, const Supports& supports);

// A dial gets 6 s for every endpoint but the last, which is bounded only by cancellation.
std::pair<Context, CancelFunc> dialDeadlineFor(const Context& ctx, int index, int count, Clock& clock);

// Reason of a dial or session error (empty for none). A failed device opening
// (ErrAdapterSetup) is "tunnel_setup" whatever its cause.
Reason classify(const std::optional<Error>& err);
// Reason of a failed route request.
Reason routeReason(const Error& err);
// The user message of a failed route request (may be empty). A reply that could not be
// verified names the deployment's announcement channel.
std::string routeFailMessage(const Error& err);
// "path_changed", "network", "server_slow" or empty.
std::string routeFail(const Error& err, std::string_view fingerprintBefore, std::string_view fingerprintNow);
bool retryableRoute(const std::optional<Error>& err);
// 180 s after a 503 with a retry-after hint, else 25 s.
Duration routeBudget(const std::optional<Error>& err);
// The preference excludes nodes and the service answered NODE_UNAVAILABLE or NO_CAPACITY.
bool exclusionsLeftNothing(const RoutePreference* pref, const std::optional<Error>& err);
// The error text made fit for a snapshot: scrubbed by the log redaction (tokens, e-mail
// addresses, identifiers), then cut to 200 bytes plus "…".
std::string shortError(const Error& err);
std::string shortText(std::string_view text);
// "refused" for refusals and resets, else "timeout".
std::string triedOutcome(const Error& err);

// The data-probe URL of an AmneziaWG endpoint: plain http, no user information, a
// private IPv4 literal inside the endpoint's tunnel network; empty otherwise.
std::string dataProbeURL(const RouteEndpoint& ep);
// The first DNS entry of an AmneziaWG endpoint that is an IPv4 address; none otherwise.
std::optional<Addr> nodeProbeAddr(const RouteEndpoint& ep);
// The tunnel MTU: AmneziaWG credentials' mtu when positive, else 1420; VLESS 1280.
int mtuFor(const RouteEndpoint& ep);
// The device's own address: the AmneziaWG address prefix, or for VLESS the first host
// address of the tunnel network with its length; invalid otherwise.
Prefix ownAddress(const RouteEndpoint& ep);
// The DNS servers of the endpoint's credentials that parse as addresses.
std::vector<Addr> endpointDNS(const RouteEndpoint& ep);

// A refused access to the secret store: secure::ErrKeychainDenied anywhere in the chain,
// or a text of the macOS keychain ("keychain", "связке ключей", "OSStatus -128").
bool secretAccess(const Error& err);

}  // namespace ruvo::engine
