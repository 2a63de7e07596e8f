// The data directory's repair rules and the encrypted route store, as root, on a
// temporary directory standing in for /var/lib/ruvo-vpn.
#include "svchost_linux/datadir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/files.h"
#include "support/tempdir.h"
#include "svchost_linux/route_store.h"

namespace ruvo::svchost {
namespace {

using testing::EnvVar;
using testing::readText;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct stat lst(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

void writeFile(const std::string& p, std::string_view data, mode_t mode, uid_t owner = 0) {
  { std::ofstream(p, std::ios::binary) << data; }
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    (void)TakeForeignNote();
  }
  TempDir tmp;
  const std::string dir = tmp / "ruvo-vpn";
};

TEST_F(DataDirTest, PlantedEntriesAreRemovedOrTakenOverWithoutFollowingLinks) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Outside files a planted link or hard link points at: they must stay as they are.
  const std::string victim = tmp / "victim";
  writeFile(victim, "secret", 0644, kNobody);
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/guard.json").c_str()), 0);
  const std::string outsideLink = tmp / "outside-hardlink";
  writeFile(outsideLink, "x", 0666, kNobody);
  ASSERT_EQ(::link(outsideLink.c_str(), (dir + "/route.bin").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0666), 0);
  // A file and a subdirectory owned by nobody with open modes.
  writeFile(dir + "/service.log", "log", 0666, kNobody);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0777), 0);
  ASSERT_EQ(::chown((dir + "/sub").c_str(), kNobody, kNobody), 0);
  writeFile(dir + "/sub/keep", "k", 0644, kNobody);
  ASSERT_EQ(::symlink("/etc", (dir + "/sub/etc").c_str()), 0);

  auto got = EnsureDataDir(dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, dir);

  for (const char* gone : {"/guard.json", "/route.bin", "/fifo", "/sub/etc"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + gone))) << gone;
  struct Want {
    std::string path;
    mode_t mode;
  };
  for (const Want& w : {Want{dir, 0700}, Want{dir + "/service.log", 0600}, Want{dir + "/sub", 0700},
                        Want{dir + "/sub/keep", 0600}}) {
    auto st = lst(w.path);
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    EXPECT_EQ(st.st_uid, 0u) << w.path;
    EXPECT_EQ(st.st_gid, 0u) << w.path;
  }
  for (const std::string& outside : {victim, outsideLink}) {
    auto st = lst(outside);
    EXPECT_EQ(st.st_uid, kNobody) << outside;
    EXPECT_NE(st.st_mode & 07777, 0600u) << outside;
  }
  EXPECT_EQ(readText(victim), "secret");
  EXPECT_EQ(TakeForeignNote(), "") << "root's own directory is not foreign";
}

TEST_F(DataDirTest, ForeignDirectoryIsMovedAsideAndAValidInstallationIdCarriedOver) {
  struct Case {
    std::string id;
    bool carried;
  };
  for (const Case& c : {Case{"inst_0123456789abcdef\n", true}, Case{"not-an-id\n", false}}) {
    SCOPED_TRACE(c.id);
    fs::remove_all(dir);
    for (auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    writeFile(dir + "/installation-id", c.id, 0644, kNobody);
    writeFile(dir + "/guard.json", R"({"killSwitch":false})", 0666, kNobody);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);

    auto got = EnsureDataDir(dir);
    ASSERT_TRUE(got) << got.error().Message();

    std::vector<std::string> moved;
    for (auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("ruvo-vpn.foreign-")) moved.push_back(e.path().string());
    ASSERT_EQ(moved.size(), 1u);
    // ".foreign-YYYYMMDD-HHMMSS.mmm"
    EXPECT_EQ(moved[0].size(), dir.size() + std::string(".foreign-20260101-120000.000").size()) << moved[0];
    EXPECT_EQ(lst(moved[0]).st_uid, kNobody) << "the foreign directory is left as it was";

    auto st = lst(dir);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(dir + "/guard.json")) << "nothing but the installation id comes over";
    if (c.carried) {
      EXPECT_EQ(readText(dir + "/installation-id"), c.id);
      EXPECT_EQ(lst(dir + "/installation-id").st_mode & 07777, 0600u);
    } else {
      EXPECT_FALSE(fs::exists(dir + "/installation-id"));
    }
    EXPECT_EQ(TakeForeignNote(),
              "каталог данных создал другой пользователь (65534) — отодвинут в " + moved[0] + ", создан новый");
    EXPECT_EQ(TakeForeignNote(), "") << "taken once";
  }
}

TEST_F(DataDirTest, LinkAtThePathItselfIsRemovedNotFollowed) {
  const std::string elsewhere = tmp / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  writeFile(elsewhere + "/file", "x", 0644, kNobody);
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);

  auto got = EnsureDataDir(dir);
  ASSERT_TRUE(got) << got.error().Message();
  auto st = lst(dir);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(lst(elsewhere + "/file").st_mode & 07777, 0644u);
  EXPECT_EQ(lst(elsewhere + "/file").st_uid, kNobody);
}

TEST_F(DataDirTest, MissingDirectoryAndParentsAreMade) {
  const std::string deep = tmp / "a/b/ruvo-vpn";
  auto got = EnsureDataDir(deep);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(lst(deep).st_mode & 07777, 0700u);
}

// ----- the route store

class RouteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  TempDir tmp;
  EnvVar noCredentials{"CREDENTIALS_DIRECTORY", nullptr};
  EncryptedFileStore store{tmp / "route.bin", tmp / "machine.key"};
  const std::string body = R"({"envelope":{},"deviceId":"dev-1","privateKey":"c2VjcmV0LWtleQ=="})";
};

TEST_F(RouteStoreTest, RoundTripUnderAMachineKeyMadeOnFirstUse) {
  auto none = store.Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "nothing stored yet";
  EXPECT_FALSE(fs::exists(tmp / "machine.key")) << "no key needed to find nothing";

  ASSERT_TRUE(store.Save(body));
  auto key = lst(tmp / "machine.key");
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_size, 32);
  EXPECT_EQ(lst(tmp / "route.bin").st_mode & 07777, 0600u);
  const std::string raw = readText(tmp / "route.bin");
  EXPECT_EQ(raw.size(), 1 + 12 + body.size() + 16);
  EXPECT_EQ(raw.find("privateKey"), std::string::npos);

  auto got = store.Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, body);

  ASSERT_TRUE(store.Clear());
  EXPECT_FALSE(*store.Load());
  EXPECT_TRUE(store.Clear()) << "clearing nothing is fine";

  { std::ofstream(tmp / "route.bin"); }
  EXPECT_FALSE(*store.Load()) << "an empty file holds nothing";
}

TEST_F(RouteStoreTest, TamperedFileIsRefusedNotReturned) {
  ASSERT_TRUE(store.Save(body));
  const std::string good = readText(tmp / "route.bin");
  struct Case {
    std::string name;
    size_t at;
  };
  for (const Case& c : {Case{"nonce", 3}, Case{"ciphertext", 20}, Case{"tag", good.size() - 1}}) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad[c.at] ^= 0x01;
    ASSERT_TRUE(WriteFileAtomic(tmp / "route.bin", bad));
    auto got = store.Load();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrRouteTampered)) << got.error().Message();
  }
  ASSERT_TRUE(WriteFileAtomic(tmp / "route.bin", good.substr(0, 20)));
  EXPECT_FALSE(store.Load()) << "a short file";

  // A key that others may read is not used.
  ASSERT_TRUE(WriteFileAtomic(tmp / "route.bin", good));
  ASSERT_EQ(::chmod((tmp / "machine.key").c_str(), 0644), 0);
  EXPECT_FALSE(store.Load());
}

TEST_F(RouteStoreTest, SystemdCredentialIsPreferredOverTheKeyFile) {
  TempDir creds;
  writeFile(creds / "ruvo-route-key", std::string(32, '\x5a'), 0400);
  {
    EnvVar env("CREDENTIALS_DIRECTORY", creds.path().c_str());
    ASSERT_TRUE(store.Save(body));
    EXPECT_FALSE(fs::exists(tmp / "machine.key"));
    auto got = store.Load();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, body);
  }
  EXPECT_FALSE(store.Load()) << "without the credential there is no key to open it";

  // The same key as base64 text opens it too.
  writeFile(creds / "ruvo-route-key", "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=\n", 0400);
  EnvVar env("CREDENTIALS_DIRECTORY", creds.path().c_str());
  auto got = store.Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, body);
}

}  // namespace
}  // namespace ruvo::svchost
