// "--remove-filters", and the clean-ups of "--uninstall-service", through the real
// executable, inside a network namespace of the test's own where the persistent
// kill-switch table is really installed. The program works on the service's fixed state
// path (/var/lib/ruvo-vpn/guard.json): it runs in a private mount namespace where a tmpfs
// covers /var/lib and the test's temporary directory is mounted at /var/lib/ruvo-vpn, so
// the host's files are never touched. Another tmpfs covers /run, so the program sees no
// systemd (/run/systemd/system) whatever the host runs, and installs nothing.
//
// Needs root (CAP_SYS_ADMIN for the namespaces and mounts, CAP_NET_ADMIN for nftables).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "killswitch/guardstate.h"
#include "killswitch_linux/nft_firewall.h"
#include "support/command.h"
#include "support/tempdir.h"

namespace ruvo::shell {
namespace {

using testing::InNetnsOrAbort;
using testing::Output;
using testing::RunCmd;

// Mounts the state directory where the service keeps it and hides /run, then runs the
// program with the argument $4; with "nocap" it runs without CAP_NET_ADMIN, so that
// nftables refuses it.
constexpr const char* kRunScript =
    "mount -t tmpfs ruvo-test /var/lib && mkdir /var/lib/ruvo-vpn && mount --bind \"$1\" /var/lib/ruvo-vpn || exit 99\n"
    "mount -t tmpfs ruvo-test-run /run || exit 99\n"
    "if [ \"$3\" = nocap ]; then exec setpriv --inh-caps=-net_admin --bounding-set=-net_admin \"$2\" \"$4\"; fi\n"
    "exec \"$2\" \"$4\"\n";

class RemoveFiltersNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = "ruvo-rf-" + std::to_string(getpid());
    Output o = RunCmd({"ip", "netns", "add", ns_});
    ASSERT_EQ(o.code, 0) << "cannot make a network namespace (root needed): " << o.text;
    made_ = true;
  }
  void TearDown() override {
    if (made_) RunCmd({"ip", "netns", "del", ns_});
  }

  // Installs the persistent table in the namespace as the service does at start from
  // a state file that asks for the kill switch.
  void Engage() {
    ASSERT_TRUE(killswitch::SaveGuardState(statePath(), killswitch::NewGuardState(true, false, {})));
    auto restored = InNetnsOrAbort(ns_, [&] { return killswitch::NewServiceGuard(statePath())->RestoreOnStart(); });
    ASSERT_FALSE(restored.Err) << restored.Err->Message();
    ASSERT_TRUE(restored.Held);
    ASSERT_TRUE(Tables().contains(std::string(killswitch::kPersistentTable)));
  }

  Output Run(bool withNetAdmin = true, const std::string& arg = "--remove-filters") {
    return RunCmd({"ip", "netns", "exec", ns_, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                   kRunScript, "sh", dir_.path(), RUVO_BINARY, withNetAdmin ? "" : "nocap", arg});
  }

  std::set<std::string> Tables() {
    Output o = RunCmd({"ip", "netns", "exec", ns_, "nft", "list", "tables"});
    EXPECT_EQ(o.code, 0) << o.text;
    std::set<std::string> out;
    std::istringstream in(o.text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("table inet ")) out.insert(line.substr(11));
    return out;
  }

  std::string statePath() const { return dir_ / std::string(killswitch::kGuardStateFile); }

  std::string ns_;
  bool made_ = false;
  testing::TempDir dir_;
};

TEST_F(RemoveFiltersNetns, RemovesTheTableAndTheStateFile) {
  Engage();
  Output o = Run();
  EXPECT_EQ(o.code, 0) << o.text;
  EXPECT_EQ(o.text, "");
  EXPECT_TRUE(Tables().empty());
  EXPECT_FALSE(std::filesystem::exists(statePath()));

  // Nothing installed and no state file: nothing to do, still a success.
  o = Run();
  EXPECT_EQ(o.code, 0) << o.text;
  EXPECT_EQ(o.text, "");
}

TEST_F(RemoveFiltersNetns, BothFailuresArePrintedJoined) {
  Engage();
  // A state "file" that cannot be removed, and no right to change nftables.
  std::filesystem::remove(statePath());
  std::filesystem::create_directories(statePath() + "/busy");
  Output o = Run(/*withNetAdmin=*/false);
  EXPECT_EQ(o.code, 1) << o.text;
  // The two errors, one per line after the argument: the table that could not be
  // deleted, then the file that could not be removed; both steps ran. (libnftables
  // prints a line of its own on standard error before them.)
  const size_t at = o.text.find("--remove-filters: nft_run_cmd_from_buffer: ");
  ASSERT_NE(at, std::string::npos) << o.text;
  const std::string ours = o.text.substr(at);
  EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 2) << ours;
  EXPECT_TRUE(ours.ends_with("\nremove /var/lib/ruvo-vpn/guard.json: Is a directory\n")) << ours;
  EXPECT_TRUE(Tables().contains(std::string(killswitch::kPersistentTable)));

  // With the rights, the table goes; the directory still stands in the file's way.
  o = Run();
  EXPECT_EQ(o.code, 1) << o.text;
  EXPECT_EQ(o.text, "--remove-filters: remove /var/lib/ruvo-vpn/guard.json: Is a directory\n");
  EXPECT_TRUE(Tables().empty());
}

// Without systemd the uninstall still takes the filters and the state file away, then
// refuses; the installation refuses at once.
TEST_F(RemoveFiltersNetns, ServiceCommandsWithoutSystemd) {
  Engage();
  Output o = Run(true, "--uninstall-service");
  EXPECT_EQ(o.code, 1) << o.text;
  EXPECT_EQ(o.text,
            "--uninstall-service: systemd не запущен — службы systemd здесь нет; остановите «ruvo-vpn --service» в "
            "своём диспетчере\n");
  EXPECT_TRUE(Tables().empty());
  EXPECT_FALSE(std::filesystem::exists(statePath()));

  o = Run(true, "--install-service");
  EXPECT_EQ(o.code, 1) << o.text;
  EXPECT_EQ(o.text,
            "--install-service: systemd не запущен — службу установить нельзя; запустите «ruvo-vpn --service» под "
            "своим диспетчером (с RUVO_SERVICE_SUPERVISED=1)\n");
}

}  // namespace
}  // namespace ruvo::shell
