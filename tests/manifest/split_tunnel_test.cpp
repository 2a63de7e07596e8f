#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace ruvo::manifest {
namespace {

std::vector<std::string> Strings(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const Prefix& p : ps) out.push_back(p.String());
  return out;
}

TEST(SplitTunnelPolicy, ReadingIsLenient) {
  struct Case {
    const char* json;
    SplitTunnelPolicy want;
  };
  const Case cases[] = {
      {R"(["10.0.0.0/16"])", {}},
      {R"(not json)", {}},
      {R"(null)", {}},
      {R"({"mode":"bypass","domainGroups":["ru","bank"],"version":7.9,"count":3,
          "prefixes":["10.0.0.0/16",5,null,"10.2.0.0/16"],"excludeV4":["10.9.0.0/16"]})",
       {"bypass", {"ru", "bank"}, 7, {"10.0.0.0/16", "10.2.0.0/16"}, 3}},
      // "prefixes" wins even when null; the older key is then not read.
      {R"({"prefixes":null,"excludeV4":["10.9.0.0/16"]})", {}},
      {R"({"excludeV4":["10.9.0.0/16"]})", {"", {}, 0, {"10.9.0.0/16"}, 0}},
      // Unreadable members leave only themselves empty.
      {R"({"mode":5,"domainGroups":["a",1],"version":"7","count":-2.5,"prefixes":{}})", {"", {}, 0, {}, -2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSplitTunnelPolicy(c.json), c.want) << c.json;
  }
}

TEST(SplitTunnelPolicy, WritingOrderAndOmissions) {
  EXPECT_EQ(MarshalSplitTunnelPolicy({}), R"({"version":0,"prefixes":[],"count":0})");
  SplitTunnelPolicy p{"bypass", {"ru"}, 7, {"10.0.0.0/16"}, 1};
  std::string text = MarshalSplitTunnelPolicy(p);
  EXPECT_EQ(text, R"({"mode":"bypass","domainGroups":["ru"],"version":7,"prefixes":["10.0.0.0/16"],"count":1})");
  EXPECT_EQ(ParseSplitTunnelPolicy(text), p);
}

TEST(SplitTunnelPrefixes, TakesSkipsAndDrops) {
  SplitTunnelPolicy policy;
  policy.version = 42;
  policy.excludeV4 = {
      "10.1.2.3/16",     // masked to 10.1.0.0/16
      "10.0.0.0/15",     // too wide: skipped
      "2001:db8::/32",   // not IPv4: skipped
      "banana",          // unparsable: skipped
      "10.1.0.0/16",     // duplicate of the first after masking: dropped
      "192.168.5.0/24",  // inside a present /16: dropped
      "172.16.0.0/24",   // holds a protected address: skipped
      "172.17.0.0/24",   // holds a protected IPv4-mapped address: skipped
      "172.18.0.0/24",   // the protected IPv6 address is ignored: taken
      "10.1.0.0/24",     // inside the taken /16, but only present prefixes drop: taken
      "8.8.8.0/24",
  };
  std::vector<Addr> guarded = {*ParseAddr("172.16.0.9"), *ParseAddr("::ffff:172.17.0.1"), *ParseAddr("2001:db8::1")};
  std::vector<Prefix> present = {*ParsePrefix("192.168.0.0/16"), *ParsePrefix("fd00::/8")};
  SplitTunnelResult r = SplitTunnelPrefixes(guarded, present, policy);
  EXPECT_EQ(Strings(r.prefixes),
            (std::vector<std::string>{"8.8.8.0/24", "10.1.0.0/16", "10.1.0.0/24", "172.18.0.0/24"}));
  EXPECT_EQ(r.skipped, 5);
  EXPECT_EQ(r.version, 42);
}

TEST(SplitTunnelPrefixes, PresentPrefixMustBeAsWideOrWider) {
  SplitTunnelPolicy policy;
  policy.excludeV4 = {"10.0.0.0/16", "10.0.5.0/24"};
  // A present /24 does not swallow the wider /16, but does swallow an equal /24.
  SplitTunnelResult r = SplitTunnelPrefixes({}, {*ParsePrefix("10.0.5.0/24")}, policy);
  EXPECT_EQ(Strings(r.prefixes), (std::vector<std::string>{"10.0.0.0/16"}));
  EXPECT_EQ(r.skipped, 0);
}

TEST(SplitTunnelPrefixes, CapsAtOneThousand) {
  SplitTunnelPolicy policy;
  for (int i = 0; i < 1001; ++i) policy.excludeV4.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
  policy.excludeV4.push_back("10.0.0.0/24");  // a duplicate past the cap is still dropped, not counted
  SplitTunnelResult r = SplitTunnelPrefixes({}, {}, policy);
  EXPECT_EQ(r.prefixes.size(), 1000u);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.prefixes.back().String(), "10.3.231.0/24");
}

}  // namespace
}  // namespace ruvo::manifest
