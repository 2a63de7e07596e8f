/*
 * Checks signed door lists, domain lists and door-key revocations against the generated vectors.
 * It then checks which domain list becomes active, how that list drives the door state as time
 * passes, and the rules for domain host syntax. Lists is built from the built-in doors and domains
 * keys plus a resolver into a named keyset. Vectors that name a current list refer back to an
 * earlier accepted one, so they run in file order and accepted lists are kept by name. Revoked key
 * ids can be read out and set again on a new Lists, which is how a restart is modelled.
 */
#include "doorlists/doorlists.h"

#include <gtest/gtest.h>

#include "doors/doors.h"
#include "keyset/keyset.h"
#include "manifest/fixtures.h"

namespace ruvo::doorlists {
namespace {

using ruvo::testing::At;
using ruvo::testing::ReadFixture;
using Strings = std::vector<std::string>;

// A fixed instant for tests that do not take their time from a vector.
const Time kNow = At("2026-06-01T12:00:00Z");

// The keysets the vectors name, read with the keyset's own verifier (roots of the
// development deployment; expiry ignored so that the check instant does not matter).
std::optional<keyset::Keyset> namedKeyset(const std::string& name) { return ruvo::testing::NamedKeyset(name, kNow); }

Lists makeLists(const std::string& keysetName = "") {
  auto ks = namedKeyset(keysetName);
  // The lambda captures the keyset by value, so the resolver stays valid after makeLists returns.
  return Lists(BuiltinDoorsKeys(), BuiltinDomainsKeys(), [ks](std::string_view purpose, std::string_view kid, Time now) {
    return keyset::ResolveIn(ks, purpose, kid, now);
  });
}

Strings strings(const Json& j, const char* key) {
  Strings out;
  // A missing key gives an empty list, so vectors may leave out empty fields.
  if (j.contains(key))
    for (const auto& s : j[key]) out.push_back(s.get<std::string>());
  return out;
}

// Every vector of tools/trustgen: the verdict the generator expects, and what an
// accepted list keeps.
TEST(DoorListVectors, VerdictsAndKeptEntries) {
  RUVO_REQUIRE_DEVELOPMENT();
  const Json cases = ruvo::testing::Cases()["doorlists"];
  // A case file with 40 or fewer vectors fails here instead of passing with little checked.
  ASSERT_GT(cases.size(), 40u);
  // The accepted lists that later vectors name as the current one.
  std::map<std::string, DoorList> doorRefs;
  std::map<std::string, DomainList> domainRefs;
  for (const Json& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    Lists lists = makeLists(c.value("keyset", ""));
    // Each vector gets a fresh Lists with its own revoked ids, so no revocation carries over from
    // one vector to the next.
    lists.SetRevokedDoorsKids(strings(c, "revoked"));
    const std::string blob = ReadFixture(c["file"]);
    const Time now = At(c["now"]);
    const std::string kind = c["kind"];
    const std::string current = c.value("current", "");
    std::string verdict;
    if (kind == "doors") {
      // at() throws when the named current list was not accepted earlier, so gtest reports a
      // failure instead of the check running against no list.
      const DoorList* cur = current.empty() ? nullptr : &doorRefs.at(current);
      auto r = lists.verifyDoorList(blob, cur, now);
      verdict = r.verdict;
      // A list comes back exactly when the verdict is accept.
      ASSERT_EQ(r.list.has_value(), verdict == kAccept);
      if (r.list) {
        EXPECT_EQ(r.list->IPs(), strings(c, "ips"));
        EXPECT_EQ(r.list->TunnelDoors, strings(c, "tunnel"));
        doorRefs[name] = *r.list;
      }
    } else if (kind == "domains") {
      const DomainList* cur = current.empty() ? nullptr : &domainRefs.at(current);
      auto r = lists.verifyDomainListOpt(blob, cur, now, c.value("ignoreExpiry", false));
      verdict = r.verdict;
      ASSERT_EQ(r.list.has_value(), verdict == kAccept);
      if (r.list) {
        EXPECT_EQ(r.list->Hosts, strings(c, "hosts"));
        domainRefs[name] = *r.list;
      }
    } else {
      // The third kind is a revocation, checked against the vector's lastV.
      auto r = lists.verifyDoorsRevoke(blob, c["lastV"].get<std::int64_t>(), now);
      verdict = r.verdict;
      ASSERT_EQ(r.list.has_value(), verdict == kAccept);
      if (r.list) {
        EXPECT_EQ(r.list->Kid, c["revokes"].get<std::string>());
        EXPECT_TRUE(lists.IsDoorsKidRevoked(r.list->Kid));
      } else {
        EXPECT_TRUE(lists.RevokedDoorsKids().empty()) << "a refused revocation changes nothing";
      }
    }
    EXPECT_EQ(verdict, c["expect"].get<std::string>());
  }
}

// An accepted revocation blocks the lists its key signed from then on, door and domain
// lists alike; the saved set restores the block in a new process.
TEST(DoorListRevocation, BlocksLaterListsOfTheRevokedKey) {
  RUVO_REQUIRE_DEVELOPMENT();
  Lists lists = makeLists();
  const std::string doorsBlob = ReadFixture("doorlists/doors_valid.json");
  ASSERT_EQ(lists.verifyDoorList(doorsBlob, nullptr, kNow).verdict, kAccept);
  ASSERT_EQ(lists.verifyDoorsRevoke(ReadFixture("doorlists/revoke_valid.json"), 0, kNow).verdict, kAccept);
  // Once the revocation is accepted, the same door list blob that passed before is refused as
  // revoked.
  EXPECT_EQ(lists.verifyDoorList(doorsBlob, nullptr, kNow).verdict, kRejectRevoked);

  Lists restarted = makeLists();
  // Only the revoked ids are carried to the new Lists, and they alone restore the refusal.
  // Clearing them lets the blob through again.
  restarted.SetRevokedDoorsKids(lists.RevokedDoorsKids());
  EXPECT_EQ(restarted.verifyDoorList(doorsBlob, nullptr, kNow).verdict, kRejectRevoked);
  restarted.SetRevokedDoorsKids({});
  EXPECT_EQ(restarted.verifyDoorList(doorsBlob, nullptr, kNow).verdict, kAccept);
}

DomainList list(std::string kid, std::int64_t v, Time expires, Strings hosts) {
  return DomainList{.Kid = std::move(kid), .V = v, .ExpiresAt = expires, .Hosts = std::move(hosts)};
}

TEST(DomainListChoice, OfflineBeatsOnlineThenHigherVersion) {
  RUVO_REQUIRE_DEVELOPMENT();
  Lists lists = makeLists();
  // domains-dev-2 is an online key and domains-dev-1 is not, which the first case relies on.
  EXPECT_TRUE(lists.isOnlineDomainsKid("domains-dev-2", kNow));
  EXPECT_FALSE(lists.isOnlineDomainsKid("domains-dev-1", kNow));
  EXPECT_FALSE(lists.isOnlineDomainsKid("nobody-knows", kNow));
  const Time later = kNow + std::chrono::hours(24);
  struct Case {
    const char* what;
    std::vector<DomainList> in;
    std::optional<std::string> active;  // first host of the active list
  };
  // A list whose expiry equals now already counts as expired, as the kNow case shows. When every
  // list has expired, there is no active list.
  const std::vector<Case> cases = {
      {"offline v100 beats online v200",
       {list("domains-dev-2", 200, later, {"online.example.net"}), list("domains-dev-1", 100, later, {"offline.example.net"})},
       "offline.example.net"},
      {"higher v within a kind",
       {list("domains-dev-2", 200, later, {"a.example.net"}), list("domains-dev-2", 300, later, {"b.example.net"})},
       "b.example.net"},
      {"the earlier on equal v",
       {list("domains-dev-1", 5, later, {"first.example.net"}), list("domains-dev-1", 5, later, {"second.example.net"})},
       "first.example.net"},
      {"expired lists do not count",
       {list("domains-dev-1", 900, kNow, {"gone.example.net"}), list("domains-dev-2", 1, later, {"left.example.net"})},
       "left.example.net"},
      {"none left", {list("domains-dev-1", 900, kNow - std::chrono::hours(1), {"gone.example.net"})}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto a = lists.ActiveDomainList(c.in, kNow);
    ASSERT_EQ(a.has_value(), c.active.has_value()) << c.what;
    if (a) {
      EXPECT_EQ(a->Hosts.front(), *c.active) << c.what;
    }
  }
}

// Applied lists lead the domain doors; when the active one expires the door state takes
// the next one among the stored lists, from the first door.
TEST(DomainListChoice, AppliedToTheDoorsAndReplacedOnExpiry) {
  RUVO_REQUIRE_DEVELOPMENT();
  ManualClock clock(kNow);
  doors::DoorConfig cfg;
  cfg.apiBase = "https://api.ruvo.test";
  cfg.productDomain = "ruvo.test";
  cfg.alternates = {"alt1.example", "api.ruvo.test"};
  auto doors = std::make_shared<doors::DoorState>(cfg, clock);
  // No keyset resolver is given, because lists are set directly; only the built-in keys and the
  // manual clock matter.
  Lists lists(BuiltinDoorsKeys(), BuiltinDomainsKeys(), nullptr, clock);

  const Time soon = kNow + std::chrono::hours(1);
  const Time later = kNow + std::chrono::hours(48);
  lists.SetSignedDomainLists({list("domains-dev-1", 10, soon, {"first.example.net", "alt1.example"}),
                              list("domains-dev-2", 20, later, {"second.example.net"})},
                             doors);
  // The offline dev-1 list leads despite its lower v. In Domains, alt1.example appears once and
  // api.ruvo.test not at all.
  EXPECT_EQ(doors->Domains(), (Strings{"first.example.net", "alt1.example"}));
  EXPECT_EQ(lists.SignedDomainLists().size(), 2u);

  // Two hours in, dev-1, which expired after one hour, has lapsed, so the current door is the
  // first host of dev-2.
  clock.Advance(std::chrono::hours(2));
  EXPECT_EQ(doors->CurrentDoor(), "second.example.net");
  EXPECT_EQ(doors->Domains(), (Strings{"second.example.net", "alt1.example"}));

  // After 50 hours both lists have expired, and only the alternate alt1.example is left.
  clock.Advance(std::chrono::hours(48));
  EXPECT_EQ(doors->CurrentDoor(), "alt1.example");
  EXPECT_EQ(doors->Domains(), Strings{"alt1.example"});
}

TEST(DomainHost, Rules) {
  struct Case {
    const char* host;
    bool ok;
  };
  // The cases allow lowercase letters, digits and inner hyphens, need at least one dot, and refuse
  // empty labels and a top-level label that starts with a digit or has a single character.
  const Case cases[] = {
      {"a.io", true},           {"api.example.net", true}, {"x-1.example.org", true}, {"1a.example.net", true},
      {"abc", false},           {"a.b", false},            {"Api.example.net", false}, {"api_1.example.net", false},
      {"-a.example.net", false}, {"a-.example.net", false}, {"example.1net", false},    {"example.", false},
      {".example.net", false},  {"a..example.net", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidDomainHost(c.host), c.ok) << c.host;
  // 63 characters is the longest label accepted; 64 is refused.
  const std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_TRUE(ValidDomainHost(label63 + ".net"));
  EXPECT_FALSE(ValidDomainHost(label64 + ".net"));
  std::string longest;
  while (longest.size() < 250) longest += "abcdefghi.";
  longest += "net";  // 253 characters
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(ValidDomainHost(longest));
  EXPECT_FALSE(ValidDomainHost("a" + longest));
}

}  // namespace
}  // namespace ruvo::doorlists
