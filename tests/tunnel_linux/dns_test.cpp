// The DNS backends: the resolv.conf writer on files in a temporary directory, and the
// resolvectl backend against a stand-in script (a test fixture that records its
// arguments) and, where systemd-resolved runs, against the real tool.
#include "tunnel_linux/dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/tempdir.h"
#include "tunnel_linux/command.h"

namespace ruvo::tunnel::linuxdev {
namespace {

namespace fs = std::filesystem;

Addr A(const char* s) { return *ParseAddr(s); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

class InTempDir : public ::testing::Test {
 protected:
  ruvo::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

using ResolvConf = InTempDir;

constexpr const char* kOriginal =
    "# from DHCP\nnameserver 192.168.1.1\nsearch lan example.org\noptions edns0 trust-ad\n";

TEST_F(ResolvConf, ApplyWritesServersAndRevertRestoresTheOriginal) {
  const fs::path target = dir_ / "resolv.conf";
  const fs::path elsewhere = dir_ / "stub-resolv.conf";
  WriteAll(elsewhere, kOriginal);

  // The file as it was: a regular file with its own mode, a symbolic link, or nothing.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string keptLines;
  };
  const std::vector<Case> cases = {
      {"regular file", [&] { WriteAll(target, kOriginal, fs::perms(0640)); },
       "search lan example.org\noptions edns0 trust-ad\n"},
      {"symbolic link", [&] { fs::create_symlink("stub-resolv.conf", target); },
       "search lan example.org\noptions edns0 trust-ad\n"},
      {"no file", [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    c.make();
    const bool existed = fs::exists(fs::symlink_status(target));
    const auto statusBefore = fs::symlink_status(target);

    ResolvConfDNS dns(target.string());
    ASSERT_TRUE(dns.Apply(Background(), "ruvo0", {A("10.66.0.1"), A("10.66.0.2")}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ((fs::status(target).permissions() & fs::perms::all), fs::perms(0644));
    const std::string written = ReadAll(target);
    EXPECT_EQ(written.substr(written.find('\n') + 1), "nameserver 10.66.0.1\nnameserver 10.66.0.2\n" + c.keptLines);
    EXPECT_EQ(fs::exists(fs::symlink_status(dns.BackupPath())), existed);
    // The link's target is never written through.
    EXPECT_EQ(ReadAll(elsewhere), kOriginal);

    // A second Apply keeps the backup of the original, not of our own file.
    ASSERT_TRUE(dns.Apply(Background(), "ruvo0", {A("10.66.0.9")}));
    ASSERT_TRUE(dns.Revert(Background(), "ruvo0"));

    EXPECT_FALSE(fs::exists(fs::symlink_status(dns.BackupPath())));
    EXPECT_EQ(fs::exists(fs::symlink_status(target)), existed);
    if (existed) {
      EXPECT_EQ(fs::symlink_status(target).type(), statusBefore.type());
      EXPECT_EQ(fs::symlink_status(target).permissions(), statusBefore.permissions());
      EXPECT_EQ(ReadAll(target), kOriginal);
    }
    if (fs::is_symlink(fs::symlink_status(target))) {
      EXPECT_EQ(fs::read_symlink(target), "stub-resolv.conf");
    }
    // No temporary or backup file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), existed ? 2 : 1);
  }
}

TEST_F(ResolvConf, ReplacedMeanwhileIsLeftAlone) {
  const fs::path target = dir_ / "resolv.conf";
  WriteAll(target, kOriginal);
  ResolvConfDNS dns(target.string());
  ASSERT_TRUE(dns.Apply(Background(), "ruvo0", {A("10.66.0.1")}));
  // The network manager writes a new file while the tunnel is up: it is newer than our
  // backup and must survive the disconnect.
  WriteAll(target, "nameserver 192.168.7.1\n");
  ASSERT_TRUE(dns.Revert(Background(), "ruvo0"));
  EXPECT_EQ(ReadAll(target), "nameserver 192.168.7.1\n");
  EXPECT_FALSE(fs::exists(dns.BackupPath()));
}

TEST_F(ResolvConf, LeftoverOfARunThatDiedIsPutBack) {
  const fs::path target = dir_ / "resolv.conf";
  WriteAll(target, kOriginal);
  ASSERT_TRUE(ResolvConfDNS(target.string()).Apply(Background(), "ruvo0", {A("10.66.0.1")}));
  // A new run: nothing in memory, only the files.
  ResolvConfDNS next(target.string());
  ASSERT_TRUE(next.ReapLeftover(Background()));
  EXPECT_EQ(ReadAll(target), kOriginal);
  EXPECT_FALSE(fs::exists(next.BackupPath()));
  // Nothing left: reaping again changes nothing.
  ASSERT_TRUE(next.ReapLeftover(Background()));
  EXPECT_EQ(ReadAll(target), kOriginal);
}

TEST_F(ResolvConf, UnwritableDirectoryFails) {
  ResolvConfDNS dns((dir_ / "missing" / "resolv.conf").string());
  auto st = dns.Apply(Background(), "ruvo0", {A("10.66.0.1")});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("No such file or directory"), std::string::npos) << st.error().Message();
}

TEST(InterfaceName, Validity) {
  for (const char* ok : {"ruvo0", "a", "wg-ruvo_1.2", "abcdefghijklmno"}) EXPECT_TRUE(ValidInterfaceName(ok)) << ok;
  for (const char* bad : {"", "abcdefghijklmnop", "-x", ".", "..", "a b", "a/b", "a;b", "ruvo\n", "Руво"})
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;
}

// A stand-in for resolvectl (test fixture): records each run's arguments, one per line,
// and fails the "domain" step when told to.
class FakeResolvectl : public InTempDir {
 protected:
  fs::path Script(bool failDomain, bool hang = false) {
    const fs::path script = dir_ / "resolvectl";
    std::string body = "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + (dir_ / "log").string() +
                       "'; done\necho -- >> '" + (dir_ / "log").string() + "'\n";
    if (hang) body += "sleep 5\n";
    if (failDomain)
      body += "if [ \"$1\" = domain ]; then echo 'Failed to set domain configuration: no link'; exit 1; fi\n";
    WriteAll(script, body, fs::perms(0755));
    return script;
  }
  std::string Log() { return ReadAll(dir_ / "log"); }
};

TEST_F(FakeResolvectl, ArgumentsOfApplyAndRevert) {
  ResolvectlDNS dns(Script(false).string());
  ASSERT_TRUE(dns.Apply(Background(), "ruvo0", {A("10.66.0.1"), A("10.66.0.2")}));
  ASSERT_TRUE(dns.Revert(Background(), "ruvo0"));
  EXPECT_EQ(Log(), "dns\nruvo0\n10.66.0.1\n10.66.0.2\n--\ndomain\nruvo0\n~.\n--\nrevert\nruvo0\n--\n");
}

TEST_F(FakeResolvectl, FailureCarriesTheOutputAndUndoesTheFirstStep) {
  ResolvectlDNS dns(Script(true).string());
  auto st = dns.Apply(Background(), "ruvo0", {A("10.66.0.1")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 1 (Failed to set domain configuration: no link)");
  EXPECT_EQ(Log(), "dns\nruvo0\n10.66.0.1\n--\ndomain\nruvo0\n~.\n--\nrevert\nruvo0\n--\n");
}

TEST_F(FakeResolvectl, BadInterfaceNameNeverReachesTheTool) {
  ResolvectlDNS dns(Script(false).string());
  for (const char* bad : {"-h", "ruvo0 --json", "x;reboot"}) {
    auto st = dns.Apply(Background(), bad, {A("10.66.0.1")});
    ASSERT_FALSE(st) << bad;
    EXPECT_FALSE(dns.Revert(Background(), bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_ / "log"));
}

TEST_F(FakeResolvectl, TimeLimitKillsTheTool) {
  ResolvectlDNS dns(Script(false, true).string(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto st = dns.Apply(Background(), "ruvo0", {A("10.66.0.1")});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  EXPECT_EQ(st.error().Message().rfind("resolvectl не ответил за 200ms: context deadline exceeded", 0), 0u)
      << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(RunCommand, FixedArgumentsNoShell) {
  // Shell syntax in an argument is only text.
  CommandResult r = RunCommand(Background(), {"/bin/echo", "a;", "$(id)", "|", "b"}, std::chrono::seconds(5));
  ASSERT_TRUE(r.Status) << r.Status.error().Message();
  EXPECT_EQ(r.Output, "a; $(id) | b");
  // The program is run as given, not looked up through PATH.
  CommandResult missing = RunCommand(Background(), {"echo", "x"}, std::chrono::seconds(5));
  EXPECT_FALSE(missing.Status);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  CommandResult cancelled = RunCommand(ctx, {"/bin/sleep", "5"}, std::chrono::seconds(5));
  ASSERT_FALSE(cancelled.Status);
  EXPECT_TRUE(Is(cancelled.Status.error(), ErrCanceled));
}

TEST(Choice, AutoFallsBackToResolvConfWithoutResolved) {
  DNSOptions opts;
  opts.ResolvedSocket = "/nonexistent/io.systemd.Resolve";
  opts.ResolvConfPath = "/tmp/x-resolv.conf";
  EXPECT_EQ(ChooseDNS(opts)->Name(), "resolv.conf");
  opts.Backend = DNSBackend::Resolvectl;
  EXPECT_EQ(ChooseDNS(opts)->Name(), "resolvectl");
}

// The real tool, where systemd-resolved runs. Only a request for an interface that does
// not exist is made, so the machine's DNS settings are never touched.
TEST(RealResolvectl, RefusesAnUnknownInterface) {
  DNSOptions opts;
  std::string tool;
  if (!ResolvedRunning(opts, &tool))
    GTEST_SKIP() << "systemd-resolved is not running here (no resolvectl or no answer on " << opts.ResolvedSocket
                 << "); the resolvectl backend is covered by the stand-in script tests";
  ResolvectlDNS dns(tool);
  auto st = dns.Apply(Background(), "ruvotl-none", {A("192.0.2.53")});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("exit status"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace ruvo::tunnel::linuxdev
