// Permit lists, the inbound development ports and the guard state file.
#include "killswitch/permits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/tempdir.h"
#include "killswitch/guardstate.h"

namespace ruvo::killswitch {
namespace {

using ruvo::testing::TempDir;

Prefix P(const char* s) { return *ParsePrefix(s); }

template <class T>
std::vector<std::string> Texts(const std::vector<T>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(GuardPermitsFor, BuiltinsFirstThenMaskedExtrasWithoutDuplicates) {
  // 10.1.2.3/8 masks to 10.0.0.0/8, already a built-in; the invalid prefix is dropped.
  EXPECT_EQ(
      Texts(GuardPermitsFor({P("192.168.1.7/24"), P("10.1.2.3/8"), Prefix{}, P("192.168.1.9/24")}, true)),
      (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16",
                                "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "ff00::/8", "192.168.1.0/24"}));
  EXPECT_EQ(Texts(GuardPermitsFor({P("2001:db8::5/64")}, false)),
            (std::vector<std::string>{"169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "ff00::/8",
                                      "2001:db8::/64"}));
  EXPECT_EQ(Texts(GuardPermitsFor({P("10.9.9.9/8")}, false)).back(), "10.0.0.0/8");
}

TEST(GuardOutboundPermits, BuiltinsFirstThenTheValidExcludesWithTheirProtocolAndPort) {
  const std::vector<Permit> got = GuardOutboundPermits(
      {Permit(P("203.0.113.7/24"), Transport::UDP, 51820), Permit(P("203.0.113.9/24"), Transport::UDP, 51820),
       Permit(P("203.0.113.7/24"), Transport::TCP, 443), Permit(P("192.0.2.1/32"), Transport::Any, 80),
       P("10.0.0.0/8"), Permit(Prefix{}, Transport::TCP, 443)},
      true);
  EXPECT_EQ(Texts(got), (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                                                  "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "fe80::/10",
                                                  "ff00::/8", "udp 203.0.113.0/24 port 51820",
                                                  "tcp 203.0.113.0/24 port 443"}));
}

TEST(GuardFilterSet, InboundPermitsNeverHoldTheExcludes) {
  FilterSet set = GuardFilterSet(7, {P("203.0.113.7/32")}, false, {22});
  EXPECT_EQ(set.TunnelIfIndex, 7);
  EXPECT_EQ(Texts(set.Outbound).back(), "203.0.113.7/32");
  EXPECT_EQ(set.Inbound, BuiltinPermits(false));
  EXPECT_EQ(set.InboundPorts, std::vector<int>{22});
  EXPECT_TRUE(set.NoLan);
}

TEST(InboundPorts, KeepsOnlyDecimalPortsInOrder) {
  const struct {
    const char* text;
    std::vector<int> want;
  } cases[] = {
      {" 8080, x,0,70000,22", {8080, 22}},
      {"", {}},
      {"1,65535,65536,-1,+443,0080", {1, 65535, 443, 80}},
      {"22 ,\t 23\n,2 2,0x10,1e3,", {22, 23}},
      {"99999999999999999999999,5", {5}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInboundPorts(c.text), c.want) << c.text;

  {
    ruvo::testing::EnvVar ports("RUVO_GUARD_INBOUND_PORTS", "8080, x");
    EXPECT_EQ(GuardDevInboundPorts(), std::vector<int>{8080});
  }
  ruvo::testing::EnvVar none("RUVO_GUARD_INBOUND_PORTS", nullptr);
  EXPECT_TRUE(GuardDevInboundPorts().empty());
}

TEST(GuardState, SavesCompactlyInKeyOrderAndReadsBack) {
  TempDir dir;
  const std::string path = dir / "sub/guard.json";  // the parent is made on demand
  GuardState st =
      NewGuardState(true, false,
                    {P("203.0.113.7/24"), Prefix{}, P("2001:db8::1/64"), Permit(P("192.0.2.9/32"), Transport::UDP, 51820),
                     Permit(P("192.0.2.9/32"), Transport::TCP), Permit(P("192.0.2.10/32"), Transport::Any, 7)});
  ASSERT_TRUE(SaveGuardState(path, st));
  EXPECT_EQ(Slurp(path),
            R"({"killSwitch":true,"allowLan":false,"exclude":["203.0.113.7/24","2001:db8::1/64","192.0.2.9/32"],)"
            R"("permits":[{"prefix":"203.0.113.7/24"},{"prefix":"2001:db8::1/64"},)"
            R"({"prefix":"192.0.2.9/32","proto":"udp","port":51820},{"prefix":"192.0.2.9/32","proto":"tcp"}]})");
  struct stat fs {
  }, ds{};
  ASSERT_EQ(::stat(path.c_str(), &fs), 0);
  ASSERT_EQ(::stat((dir / "sub").c_str(), &ds), 0);
  EXPECT_EQ(fs.st_mode & 0777, 0600u);
  EXPECT_EQ(ds.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  auto loaded = LoadGuardState(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, st);
  EXPECT_EQ(Texts((*loaded)->Prefixes()), (std::vector<std::string>{"203.0.113.7/24", "2001:db8::1/64", "192.0.2.9/32"}));
  EXPECT_EQ(Texts((*loaded)->Permits()),
            (std::vector<std::string>{"203.0.113.7/24", "2001:db8::1/64", "udp 192.0.2.9/32 port 51820",
                                      "tcp 192.0.2.9/32"}));

  ASSERT_TRUE(SaveGuardState(path, NewGuardState(false, true, {})));
  EXPECT_EQ(Slurp(path), R"({"killSwitch":false,"allowLan":true})");
}

TEST(GuardState, LoadsLenientlyButRefusesDamage) {
  TempDir dir;
  const std::string path = dir / "guard.json";
  auto missing = LoadGuardState(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  std::ofstream(path) << R"({"exclude":["10.1.0.0/16","nonsense","::1/200"],"future":1,"killSwitch":true})";
  auto lenient = LoadGuardState(path);
  ASSERT_TRUE(lenient && *lenient);
  EXPECT_TRUE((*lenient)->KillSwitch);
  EXPECT_FALSE((*lenient)->AllowLan);
  EXPECT_EQ(Texts((*lenient)->Prefixes()), std::vector<std::string>{"10.1.0.0/16"});
  // A file of an earlier release: no "permits", so every protocol to each exclude.
  EXPECT_FALSE((*lenient)->Narrowed);
  EXPECT_EQ(Texts((*lenient)->Permits()), std::vector<std::string>{"10.1.0.0/16"});

  // Permits that do not parse let nothing through; unknown members are ignored.
  std::ofstream(path, std::ios::trunc)
      << R"({"killSwitch":true,"exclude":["192.0.2.9/32"],"permits":[)"
         R"({"prefix":"192.0.2.9/32","proto":"udp","port":51820,"note":"x"},)"
         R"({"prefix":"192.0.2.9/32","proto":"sctp","port":1},{"prefix":"192.0.2.9/32","port":80},)"
         R"({"prefix":"192.0.2.9/32","proto":"tcp","port":70000},{"prefix":"nonsense"},{"proto":"tcp"},)"
         R"({"prefix":"192.0.2.9/32","proto":"tcp","port":"443"},{"prefix":"192.0.2.0/24","proto":null}]})";
  auto narrowed = LoadGuardState(path);
  ASSERT_TRUE(narrowed && *narrowed);
  EXPECT_EQ(Texts((*narrowed)->Permits()), (std::vector<std::string>{"udp 192.0.2.9/32 port 51820", "192.0.2.0/24"}));
  // An empty list is a list: nothing is permitted past the built-ins.
  std::ofstream(path, std::ios::trunc) << R"({"killSwitch":true,"exclude":["192.0.2.9/32"],"permits":[]})";
  auto none = LoadGuardState(path);
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->Permits().empty());

  for (const char* bad : {"{\"killSwitch\":tru", "[]", "{\"killSwitch\":\"yes\"}", "{\"exclude\":[1]}", "{\"permits\":{}}", "{\"permits\":[\"10.0.0.0/8\"]}", ""}) {
    std::ofstream(path, std::ios::trunc) << bad;
    auto r = LoadGuardState(path);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("режим закрытой сети: ")) << r.error().Message();
  }

  // A read error that is not a missing file comes back as it is.
  std::filesystem::create_directory(dir / "dir.json");
  auto unreadable = LoadGuardState(dir / "dir.json");
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().Message().starts_with("режим закрытой сети")) << unreadable.error().Message();
}

TEST(GuardState, RemoveIsHarmlessTwice) {
  TempDir dir;
  const std::string path = dir / "guard.json";
  ASSERT_TRUE(SaveGuardState(path, NewGuardState(true, true, {})));
  EXPECT_TRUE(RemoveGuardState(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(RemoveGuardState(path));
}

}  // namespace
}  // namespace ruvo::killswitch
