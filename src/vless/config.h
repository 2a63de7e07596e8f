// The proxy core's JSON configuration for one transport of an endpoint: the VLESS
// outbound "proxy" with its stream settings, "block" and "direct", the routing rules for
// direct applications and blocked QUIC, and the two outbound counters.
//
//   auto json = BuildConfig(creds, "", /*quicBlocked=*/true, directApps, transport);
//   auto inst = proxycore::Instance::Start(*json, options);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "vless/credentials.h"

namespace ruvo::vless {

inline const Error ErrNoTransportPort = Error::New("config: нет порта транспорта");
inline const Error ErrUnknownTransport = Error::New("config: неизвестный транспорт");

// The counters the configuration asks the core to keep.
inline constexpr std::string_view kUplinkCounter = "outbound>>>proxy>>>traffic>>>uplink";
inline constexpr std::string_view kDownlinkCounter = "outbound>>>proxy>>>traffic>>>downlink";

// The core's own name: "<name>/" is a process entry it reserves, as is "self/".
inline constexpr std::string_view kCoreName = "ruvo-vpn";

// `addrOverride` replaces the credentials' host when non-empty.
Result<std::string> BuildConfig(const Credentials& c, const std::string& addrOverride, bool quicBlocked,
                                const std::vector<std::string>& directApps, const Transport& t);

// The WebSocket path without early-data parameters ("ed", "ed=…"): /ws?ed=2048&x=1 → /ws?x=1.
std::string StripEarlyData(std::string_view path);

// Trimmed, non-empty, not reserved by the core's process matcher, without duplicates.
std::vector<std::string> CleanDirectApps(const std::vector<std::string>& folders);

}  // namespace ruvo::vless
