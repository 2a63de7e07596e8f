#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/leftover.h"
#include "support/tempdir.h"

namespace ruvo::config {
namespace {

using testing::TempDir;

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Leftover, RememberMergesNonEmptyFieldsAndWritesCompactJson) {
  TempDir dir;
  const std::string file = dir / "leftover-tunnel.json";
  EXPECT_EQ(LoadLeftoverIn(dir.path()), Leftover{});

  RememberLeftoverIn(dir.path(), "", "ruvo0", "10.8.1.18/32");
  EXPECT_EQ(readText(file), R"({"ifName":"ruvo0","address":"10.8.1.18/32"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Connected: the assignment is added, the empty address keeps the stored one.
  RememberLeftoverIn(dir.path(), "asg-7", "", "");
  EXPECT_EQ(LoadLeftoverIn(dir.path()), (Leftover{"asg-7", "ruvo0", "10.8.1.18/32"}));
  EXPECT_EQ(readText(file), R"({"assignmentId":"asg-7","ifName":"ruvo0","address":"10.8.1.18/32"})");

  ClearLeftoverIn(dir.path());
  EXPECT_EQ(LoadLeftoverIn(dir.path()), Leftover{});
  ClearLeftoverIn(dir.path());  // clearing twice is harmless
}

TEST(Leftover, DamagedRecordReadsEmptyAndIsReplacedOnRemember) {
  TempDir dir;
  const std::string file = dir / "leftover-tunnel.json";
  for (const char* text : {"{\"ifName\":", "[]", "{\"ifName\":7,\"address\":\"10.0.0.2\"}"}) {
    std::ofstream(file) << text;
    EXPECT_EQ(LoadLeftoverIn(dir.path()), Leftover{}) << text;
  }
  RememberLeftoverIn(dir.path(), "a", "", "");
  EXPECT_EQ(LoadLeftoverIn(dir.path()), (Leftover{"a", "", ""}));

  // Unknown members are ignored.
  std::ofstream(file) << R"({"ifName":"ruvo1","extra":{"x":1}})";
  EXPECT_EQ(LoadLeftoverIn(dir.path()).IfName, "ruvo1");

  // A directory that does not exist: nothing is written, nothing fails.
  RememberLeftoverIn(dir / "missing", "a", "b", "c");
  EXPECT_EQ(LoadLeftoverIn(dir / "missing"), Leftover{});
}

TEST(Leftover, IdentityMatchesOnlyAsALeftover) {
  struct Case {
    const char* address;
    std::vector<std::string> want;
  } cases[] = {
      {"10.8.1.18/24", {"10.8.1.18/24"}},
      {"10.8.1.18", {"10.8.1.18/32"}},
      {"fd00::5", {"fd00::5/128"}},
      {"not an address", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    netguard::TunnelIdentity id = Leftover{"asg", "ruvo0", c.address}.Identity();
    EXPECT_EQ(id.InterfaceIndex, 0) << c.address;
    EXPECT_EQ(id.InterfaceName, "ruvo0");
    EXPECT_TRUE(id.PlatformHandle.empty());
    std::vector<std::string> got;
    for (const Prefix& p : id.Addresses) got.push_back(p.String());
    EXPECT_EQ(got, c.want) << c.address;
  }

  netguard::TunnelIdentity id = Leftover{"asg", "ruvo0", "10.8.1.18"}.Identity();
  netguard::Iface now{.Index = 12, .Name = "ruvo0", .Addrs = {*ParsePrefix("10.8.1.18/24")}, .Up = true};
  EXPECT_TRUE(id.OwnsLeftover(now));
  EXPECT_FALSE(id.Owns(now));
}

}  // namespace
}  // namespace ruvo::config
