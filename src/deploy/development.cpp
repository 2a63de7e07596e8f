// Development deployment: local test hosts only (loopback addresses and .test names).
// The private halves of these keys live in the test tree so that tests can sign; this
// definition must never ship to users.
#include "deploy/deploy.h"

namespace ruvo::deploy {
namespace {

constexpr RouteKey kRouteKeys[] = {
    {"k20250610", "AqpgF3WTiqMihs2Um03VnyHg1GO25slI5KyU0X3WL7c", "development", "", "2026-12-03T00:00:00Z"},
    {"k20260115", "pBksmfxRu-onAu4ARGHFKzNtGQR_YD0IVC24UAkwm-o", "production", "", ""},
};

constexpr RootKey kRootKeys[] = {
    {"rdev-2026-a", "-YpSmFvVftkIruOzGmGvtKNRfMN25yLKGM0PTBVkii0"},
    {"rdev-2026-b", "FYCJNwXq6bHmJjGBMBKQlkKDy6kjCvKxZlM7-S4xgKY"},
};

constexpr SigningKey kDoorsKeys[] = {
    {"doors-dev-1", "g-Fxxm6C07mCRZlvPGMDDCQ4e--8FCpQUofmY2dywnI", false, false},
    {"doors-dev-2", "_PaEsHg_NH1BXlvb6cHHmHBop32QtmtcDHGt0GkHgh0", true, false},
};

constexpr SigningKey kDomainsKeys[] = {
    {"domains-dev-1", "rJvnkdlf3-i-UDrmwA6TeI46EVsh6XyZMi_ShgBq1yQ", false, false},
    {"domains-dev-2", "_lnUFBxiPNsN3AEXswxlP_crFQHN_2vVtb-YB7RRfNw", false, true},
};

constexpr SigningKey kUpdateKeys[] = {
    {"upd-dev-0001", "lTmNSq7TbQybLB4zinne2yu7ygyMGyBNDTPHVWBxD2s", false, false},
};

constexpr std::string_view kAlternateDomains[] = {"api-alt1.ruvo.test", "api-alt2.ruvo.test", "api-alt3.ruvo.test"};
constexpr std::string_view kIPDoors[] = {"127.0.10.1", "127.0.10.2", "127.0.11.1", "127.0.11.2"};
constexpr std::string_view kTesters[] = {"tester1@ruvo.test", "tester2@ruvo.test", "tester3@ruvo.test",
                                         "tester4@ruvo.test"};

constexpr std::string_view kKeyRecordNames[] = {"_ruvo-keys.ruvo.test", "_ruvo-keys.api-alt1.ruvo.test",
                                                "_ruvo-keys.api-alt2.ruvo.test"};
constexpr std::string_view kConfigRecordNames[] = {"_ruvo-config.ruvo.test", "_ruvo-config.api-alt1.ruvo.test",
                                                   "_ruvo-config.api-alt2.ruvo.test"};
constexpr std::string_view kDoH1[] = {"127.0.13.1", "127.0.13.2"};
constexpr std::string_view kDoH2[] = {"127.0.13.3", "127.0.13.4"};
constexpr std::string_view kDoH3[] = {"127.0.13.5", "127.0.13.6"};
constexpr DoHResolver kDoHResolvers[] = {
    {"doh-json.ruvo.test", "/resolve", kDoH1, "application/json", false},
    {"doh-dnsjson.ruvo.test", "/dns-query", kDoH2, "application/dns-json", false},
    {"doh-wire.ruvo.test", "/dns-query", kDoH3, "application/dns-message", true},
};
constexpr std::string_view kRemoteConfigParams[] = {"ruvo_signing_keyset", "ruvo_oob_config",
                                                    "ruvo_api_doors_revoke", "ruvo_api_domains"};

constexpr Definition kDevelopment{
    .name = "development",
    .routeKeys = kRouteKeys,
    .rootKeys = kRootKeys,
    .minKeysetVersion = "2",
    .doorsKeys = kDoorsKeys,
    .domainsKeys = kDomainsKeys,
    .configKeys = {},
    .updateKeys = kUpdateKeys,
    .apiBase = "https://api.ruvo.test",
    .alternateDomains = kAlternateDomains,
    .edgeName = "ruvo-edge.run.test",
    .edgeSuffix = "run.test",
    .ipDoors = kIPDoors,
    .tunnelDoor = "127.0.12.1",
    .testers = kTesters,
    .announcementChannel = "@ruvo_dev_test",
    .connectivityCheckHost = "connectivity.ruvo.test",
    .ipEcho = "https://echo.ruvo.test/",
    .oobKeyRecordNames = kKeyRecordNames,
    .oobConfigRecordNames = kConfigRecordNames,
    .dohResolvers = kDoHResolvers,
    // A test project of the local test bed's remote-config stand-in; not a real project.
    .remoteConfig = {"10000000001", "1:10000000001:android:0123456789abcdef012345",
                     "AIzaRuvoDevelopmentTestKey0000000000000", kRemoteConfigParams},
    .remoteConfigBase = "https://remoteconfig.ruvo.test",
};

}  // namespace

const Definition& Current() { return kDevelopment; }

}  // namespace ruvo::deploy
