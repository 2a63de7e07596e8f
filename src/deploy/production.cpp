// Production deployment: public keys only. The private halves are held by the service
// operator and were never part of this repository.
//
// The service endpoints below are placeholders under the reserved ".invalid" domain:
// the operator fills in the real API origin, doors, testers, announcement channel and
// connectivity-check host and IP-echo endpoint before a production release.
#include "deploy/deploy.h"

namespace ruvo::deploy {
namespace {

constexpr RouteKey kRouteKeys[] = {
    {"k20250901", "NZ3qweISB8OUWmVlwKzsVxVyiWPLnrbmb3nucngRGaM", "development", "", "2026-12-03T00:00:00Z"},
    {"k20261201", "zlmheCIq870q1Cq7EAqrTgoI1Fd90f1fONjPEe5g5Eo", "production", "", ""},
};

constexpr RootKey kRootKeys[] = {
    {"ruvo-2026-a", "-DyG5uiQILUNYIxmZxGnoX95g5qlnQMP4ahRMSsUo_M"},
    {"ruvo-2026-b", "jjWXno-SU_z7gsY5oVRdiDI6VoTXMh394Pv5MaFK64g"},
};

constexpr SigningKey kDoorsKeys[] = {
    {"doors-2026-1", "oQ12bnkYXGW7UtIVwBbTVCVKWsxR3H83fLojYohTgTA", false, false},
    {"doors-2026-2", "-FPNtT05GVUXjcW7cCg83CfdpZRiFOrvzckUVgvgmM8", true, false},
};

constexpr SigningKey kDomainsKeys[] = {
    {"domains-2026-1", "-QlfZ8tA73w8mqtBnNrixIWVXFKmrS-Aq8oMT2aD004", false, false},
    {"domains-2026-2", "GNEnMV6SQlrn5m2g_LsPR9mWD_gLImxBQZjPCMO0NL0", false, true},
};

constexpr SigningKey kUpdateKeys[] = {
    {"upd-2026-001", "F6SEobhHC9OxG85RUB1QxHQz9UyuhDt2UamZaw30yVk", false, false},
};

constexpr std::string_view kAlternateDomains[] = {"api-alt1.ruvo.invalid", "api-alt2.ruvo.invalid",
                                                  "api-alt3.ruvo.invalid"};
constexpr std::string_view kIPDoors[] = {"192.0.2.10", "192.0.2.11", "198.51.100.10", "198.51.100.11"};
constexpr std::string_view kTesters[] = {"tester1@ruvo.invalid", "tester2@ruvo.invalid", "tester3@ruvo.invalid",
                                         "tester4@ruvo.invalid"};

constexpr std::string_view kKeyRecordNames[] = {"_ruvo-keys.ruvo.invalid", "_ruvo-keys.api-alt1.ruvo.invalid",
                                                "_ruvo-keys.api-alt2.ruvo.invalid"};
constexpr std::string_view kConfigRecordNames[] = {"_ruvo-config.ruvo.invalid", "_ruvo-config.api-alt1.ruvo.invalid",
                                                   "_ruvo-config.api-alt2.ruvo.invalid"};
// Public resolvers with their published service addresses.
constexpr std::string_view kGoogleDNS[] = {"8.8.8.8", "8.8.4.4"};
constexpr std::string_view kCloudflareDNS[] = {"1.1.1.1", "1.0.0.1"};
constexpr std::string_view kYandexDNS[] = {"77.88.8.8", "77.88.8.1"};
constexpr DoHResolver kDoHResolvers[] = {
    {"dns.google", "/resolve", kGoogleDNS, "application/json", false},
    {"cloudflare-dns.com", "/dns-query", kCloudflareDNS, "application/dns-json", false},
    {"common.dot.dns.yandex.net", "/dns-query", kYandexDNS, "application/dns-message", true},
};

constexpr Definition kProduction{
    .name = "production",
    .routeKeys = kRouteKeys,
    .rootKeys = kRootKeys,
    .minKeysetVersion = "2",
    .doorsKeys = kDoorsKeys,
    .domainsKeys = kDomainsKeys,
    .configKeys = {},
    .updateKeys = kUpdateKeys,
    .apiBase = "https://api.ruvo.invalid",
    .alternateDomains = kAlternateDomains,
    .edgeName = "ruvo-edge.run.invalid",
    .edgeSuffix = "run.invalid",
    .ipDoors = kIPDoors,
    .tunnelDoor = "203.0.113.10",
    .testers = kTesters,
    .announcementChannel = "@ruvo_channel_unset",
    .connectivityCheckHost = "connectivity.ruvo.invalid",
    .ipEcho = "https://echo.ruvo.invalid/",
    .oobKeyRecordNames = kKeyRecordNames,
    .oobConfigRecordNames = kConfigRecordNames,
    .dohResolvers = kDoHResolvers,
    // The operator's remote-config project (project number, app id, API key) is filled in
    // with the other service endpoints; until then only signed oob configurations name one.
    .remoteConfig = {},
    .remoteConfigBase = "https://firebaseremoteconfig.googleapis.com",
};

}  // namespace

const Definition& Current() { return kProduction; }

}  // namespace ruvo::deploy
