#include "shell_linux/systemd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "shell_linux/service_actions.h"
#include "support/tempdir.h"

namespace ruvo::shell {
namespace {

using namespace std::chrono_literals;
using testing::EnvVar;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using Args = std::vector<std::string>;

TEST(SystemdUnit, Text) {
  auto text = UnitText("/opt/ruvo/ruvo-vpn");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Ruvo VPN: Держит VPN Ruvo и закрытую сеть (kill switch), пока окно Ruvo закрыто.\n"
            "Wants=network-pre.target\n"
            "Before=network-pre.target\n"
            "StartLimitIntervalSec=1d\n"
            "StartLimitBurst=4\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/ruvo/ruvo-vpn\" --service\n"
            "User=root\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "RuntimeDirectory=ruvo-vpn\n"
            "RuntimeDirectoryMode=0755\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  // Blanks, specifiers, variables, quotes and backslashes reach systemd as written.
  struct Case {
    std::string exe;
    std::optional<std::string> exec;  // the ExecStart line, nullopt: refused
  } cases[] = {
      {"/opt/Ruvo VPN/ruvo-vpn", R"(ExecStart="/opt/Ruvo VPN/ruvo-vpn" --service)"},
      {R"(/x/100%$HOME"\y)", R"(ExecStart="/x/100%%$$HOME\"\\y" --service)"},
      {"ruvo-vpn", std::nullopt},
      {"/opt/a\nExecStartPre=/bin/sh", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    auto t = UnitText(c.exe);
    ASSERT_EQ(t.has_value(), c.exec.has_value());
    if (c.exec) {
      EXPECT_NE(t->find("\n" + *c.exec + "\n"), std::string::npos) << *t;
    }
  }
}

// A stand-in for systemctl, groupadd and gpasswd (TEST FIXTURE, not the real tools): each
// call is appended to "calls" as "<tool> <arguments>"; "show" prints the file "state";
// "start" and "stop" change it as systemd would unless the file "stuck" exists; a file
// "fail-<verb>" makes that verb fail with a message.
constexpr const char* kToolScript = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$(basename "$0") $*" >> "$dir/calls"
if [ -f "$dir/fail-$1" ]; then echo "Failed to $1"; exit 1; fi
case "$1" in
  show) cat "$dir/state" ;;
  start) [ -f "$dir/stuck" ] || printf 'LoadState=loaded\nActiveState=active\n' > "$dir/state" ;;
  stop) [ -f "$dir/stuck" ] || printf 'LoadState=loaded\nActiveState=inactive\n' > "$dir/state" ;;
esac
exit 0
)";

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tools());
    std::filesystem::create_directories(dir_ / "units");
    std::filesystem::create_directories(dir_ / "booted");
    for (const char* tool : {"systemctl", "groupadd", "gpasswd"}) {
      writeText(tools() + "/" + tool, kToolScript);
      ::chmod((tools() + "/" + tool).c_str(), 0755);
    }
    setState("not-found", "inactive");
  }

  SystemdOptions options(bool booted = true) const {
    SystemdOptions o;
    o.systemctl = tools() + "/systemctl";
    o.groupadd = tools() + "/groupadd";
    o.gpasswd = tools() + "/gpasswd";
    o.unitDir = dir_ / "units";
    o.bootedMark = booted ? dir_ / "booted" : dir_ / "absent";
    o.executable = "/opt/ruvo/ruvo-vpn";
    o.group = "root";  // exists: no groupadd
    o.commandLimit = 10s;
    o.log = Logger();
    return o;
  }

  void setState(const std::string& load, const std::string& active) {
    writeText(tools() + "/state", "LoadState=" + load + "\nActiveState=" + active + "\n");
  }
  void touch(const std::string& name) { writeText(tools() + "/" + name, ""); }
  // The calls made since the last look, one per line.
  std::string calls() {
    std::string text = readText(tools() + "/calls");
    std::filesystem::remove(tools() + "/calls");
    return text;
  }
  // A clean-up that notes its run among the tool calls.
  std::function<Status()> cleanup(const std::string& name, std::optional<Error> fail = std::nullopt) {
    return [this, name, fail]() -> Status {
      std::ofstream(tools() + "/calls", std::ios::app) << "cleanup " << name << "\n";
      if (fail) return Fail(*fail);
      return Ok();
    };
  }
  std::string tools() const { return dir_ / "tools"; }
  std::string unitPath() const { return dir_ / "units/ruvo-vpn.service"; }

  TempDir dir_;
};

constexpr const char* kShow = "systemctl show --property=LoadState,ActiveState ruvo-vpn.service\n";

// Without systemd nothing is installed or removed and no tool runs; the uninstall still
// runs its clean-ups, in order, and reports their failures after the refusal.
TEST_F(SystemdTest, WithoutSystemdTheCommandsRefuse) {
  const Error routeErr = Error::New("маршрут не стёрт");
  ServiceParts parts{.body = {},
                     .clearRouteStore = cleanup("routes", routeErr),
                     .removeFilters = cleanup("filters"),
                     .systemd = options(/*booted=*/false)};
  ServiceActions actions = BuiltServiceActions(std::move(parts));

  std::ostringstream err;
  EXPECT_EQ(HandleServiceCommand(Args{"--install-service"}, actions, err), 1);
  EXPECT_EQ(err.str(),
            "--install-service: systemd не запущен — службу установить нельзя; запустите «ruvo-vpn --service» под "
            "своим диспетчером (с RUVO_SERVICE_SUPERVISED=1)\n");
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(std::filesystem::exists(unitPath()));

  err.str("");
  EXPECT_EQ(HandleServiceCommand(Args{"--uninstall-service"}, actions, err), 1);
  EXPECT_EQ(err.str(),
            "--uninstall-service: systemd не запущен — службы systemd здесь нет; остановите «ruvo-vpn --service» в "
            "своём диспетчере\nмаршрут не стёрт\n");
  EXPECT_EQ(calls(), "cleanup filters\ncleanup routes\n");

  const Systemd sd(options(false));
  EXPECT_FALSE(sd.Installed());
  EXPECT_TRUE(Is(sd.Start(1s).error(), ErrNoSystemd));
  EXPECT_TRUE(sd.StopService(1s));
  EXPECT_EQ(calls(), "");
}

TEST_F(SystemdTest, InstallCreatesGroupAddsTheInstallerAndEnables) {
  SystemdOptions o = options();
  o.group = "ruvo-test-no-such-group";
  EnvVar sudo("SUDO_USER", "nobody");
  ASSERT_TRUE(Systemd(o).InstallService());
  EXPECT_EQ(calls(), std::string(kShow) +
                         "groupadd --system ruvo-test-no-such-group\n"
                         "gpasswd -a nobody ruvo-test-no-such-group\n"
                         "systemctl daemon-reload\n"
                         "systemctl enable ruvo-vpn.service\n");
  EXPECT_EQ(readText(unitPath()), UnitText("/opt/ruvo/ruvo-vpn").value());
  EXPECT_EQ(std::filesystem::status(unitPath()).permissions(), std::filesystem::perms(0644));
}

// Installing over an installed unit rewrites it with the new path and keeps the
// administrator's drop-ins; an existing group is used as it is, and without SUDO_USER or
// PKEXEC_UID nobody is added. The installer found through PKEXEC_UID is named by uid.
TEST_F(SystemdTest, InstallOverAnInstalledUnit) {
  writeText(unitPath(), "old");
  std::filesystem::create_directories(dir_ / "units/ruvo-vpn.service.d");
  writeText(dir_ / "units/ruvo-vpn.service.d/after.conf", "[Unit]\nAfter=x.service\n");
  setState("loaded", "active");
  {
    EnvVar sudo("SUDO_USER", nullptr), pkexec("PKEXEC_UID", nullptr);
    ASSERT_TRUE(Systemd(options()).InstallService());
  }
  EXPECT_EQ(calls(), std::string(kShow) + "systemctl daemon-reload\nsystemctl enable ruvo-vpn.service\n");
  EXPECT_EQ(readText(unitPath()), UnitText("/opt/ruvo/ruvo-vpn").value());
  EXPECT_EQ(readText(dir_ / "units/ruvo-vpn.service.d/after.conf"), "[Unit]\nAfter=x.service\n");

  EnvVar sudo("SUDO_USER", nullptr), pkexec("PKEXEC_UID", "65534");
  ASSERT_TRUE(Systemd(options()).InstallService());
  EXPECT_NE(calls().find("gpasswd -a nobody root\n"), std::string::npos);
}

TEST_F(SystemdTest, InstallFailures) {
  EnvVar sudo("SUDO_USER", nullptr), pkexec("PKEXEC_UID", nullptr);
  struct Case {
    std::string load, failing, message;
  } cases[] = {
      {"not-found", "fail-enable", "создание службы: exit status 1: Failed to enable"},
      {"loaded", "fail-daemon-reload", "обновление службы: exit status 1: Failed to daemon-reload"},
      {"loaded", "fail-show", "systemd: exit status 1: Failed to show"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    setState(c.load, "inactive");
    touch(c.failing);
    auto st = Systemd(options()).InstallService();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    std::filesystem::remove(tools() + "/" + c.failing);
    calls();
  }
  // A group that cannot be made stops the installation before the unit is written.
  std::filesystem::remove(unitPath());
  SystemdOptions o = options();
  o.group = "ruvo-test-no-such-group";
  touch("fail---system");
  auto st = Systemd(o).InstallService();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "группа ruvo-test-no-such-group: exit status 1: Failed to --system");
  EXPECT_FALSE(std::filesystem::exists(unitPath()));
}

TEST_F(SystemdTest, UninstallARunningService) {
  writeText(unitPath(), "unit");
  setState("loaded", "active");
  const std::function<Status()> cleanups[] = {cleanup("filters"), cleanup("routes")};
  ASSERT_TRUE(Systemd(options()).UninstallService(cleanups));
  EXPECT_EQ(calls(), std::string(kShow) + "systemctl disable ruvo-vpn.service\n" + kShow +
                         "systemctl stop --no-block ruvo-vpn.service\n" + kShow +
                         "cleanup filters\ncleanup routes\n"
                         "systemctl daemon-reload\n"
                         "systemctl reset-failed ruvo-vpn.service\n");
  EXPECT_FALSE(std::filesystem::exists(unitPath()));
}

TEST_F(SystemdTest, UninstallWithoutTheUnitStillCleansUp) {
  const std::function<Status()> cleanups[] = {cleanup("filters"), cleanup("routes")};
  ASSERT_TRUE(Systemd(options()).UninstallService(cleanups));
  EXPECT_EQ(calls(), std::string(kShow) + "cleanup filters\ncleanup routes\n");
}

// Every step runs although earlier ones failed; the errors come joined, in order.
TEST_F(SystemdTest, UninstallCollectsFailures) {
  writeText(unitPath(), "unit");
  setState("loaded", "inactive");
  touch("fail-disable");
  const std::function<Status()> cleanups[] = {cleanup("filters", Error::New("фильтры не сняты")),
                                              cleanup("routes")};
  auto st = Systemd(options()).UninstallService(cleanups);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "удаление службы: exit status 1: Failed to disable\nфильтры не сняты");
  EXPECT_NE(calls().find("cleanup routes\nsystemctl daemon-reload\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(unitPath()));
}

TEST_F(SystemdTest, InstalledStartAndStop) {
  const Systemd sd(options());
  EXPECT_FALSE(sd.Installed());
  auto notInstalled = sd.Start(2s);
  ASSERT_FALSE(notInstalled);
  EXPECT_EQ(notInstalled.error().Message(), "служба ruvo-vpn.service не установлена (not-found)");
  EXPECT_TRUE(sd.StopService(2s)) << "a unit that is not installed is stopped";
  calls();

  setState("loaded", "inactive");
  EXPECT_TRUE(sd.Installed());
  ASSERT_TRUE(sd.Start(5s));
  EXPECT_EQ(calls(), std::string(kShow) + kShow + "systemctl start --no-block ruvo-vpn.service\n" + kShow);
  // Running already: nothing is started.
  ASSERT_TRUE(sd.Start(5s));
  EXPECT_EQ(calls(), std::string(kShow) + kShow);

  ASSERT_TRUE(sd.StopService(5s));
  EXPECT_EQ(calls(), std::string(kShow) + "systemctl stop --no-block ruvo-vpn.service\n" + kShow);
  ASSERT_TRUE(sd.StopService(5s));
  EXPECT_EQ(calls(), kShow) << "stopped already";

  // A unit that never gets there runs out of the limit.
  touch("stuck");
  auto start = sd.Start(500ms);
  ASSERT_FALSE(start);
  EXPECT_TRUE(Is(start.error(), ErrServiceNotStarted));
  EXPECT_EQ(start.error().Message(), "служба RuvoVPN не запустилась");
  setState("loaded", "active");
  auto stop = sd.StopService(500ms);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "служба не остановилась вовремя");
  touch("fail-stop");
  EXPECT_EQ(sd.StopService(2s).error().Message(), "остановка службы: exit status 1: Failed to stop");
}

// A datagram socket standing in for systemd's notification socket.
struct NotifyPeer {
  UniqueFd fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};

  // `name`: a path, or an abstract name written with "@".
  bool Bind(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') addr.sun_path[0] = '\0';
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  std::string Next() {
    char buf[256];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    return n < 0 ? std::string("<nothing>") : std::string(buf, n);
  }
};

TEST(Notify, PathAndAbstractSockets) {
  TempDir dir;
  for (const std::string& name : {dir / "notify", "@ruvo-notify-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifyPeer peer;
    ASSERT_TRUE(peer.Bind(name)) << std::strerror(errno);
    EnvVar env("NOTIFY_SOCKET", name.c_str());
    ASSERT_TRUE(NotifyReady());
    ASSERT_TRUE(NotifyStopping());
    EXPECT_EQ(peer.Next(), "READY=1");
    EXPECT_EQ(peer.Next(), "STOPPING=1");
  }
  EnvVar none("NOTIFY_SOCKET", nullptr);
  EXPECT_TRUE(NotifyReady()) << "nothing to tell without a manager";
  EnvVar odd("NOTIFY_SOCKET", "vsock:2:1");
  EXPECT_FALSE(NotifyReady());
}

TEST(ServiceRun, SupervisedStart) {
  struct Case {
    const char* invocation;
    const char* supervised;
    bool want;
  } cases[] = {
      {nullptr, nullptr, false}, {"0123abcd", nullptr, true}, {nullptr, "1", true},
      {nullptr, "0", false},     {nullptr, "yes", false},     {"", "", false},
  };
  for (const Case& c : cases) {
    EnvVar inv("INVOCATION_ID", c.invocation), sup(kSupervisedVar, c.supervised);
    EXPECT_EQ(SupervisedStart(), c.want) << (c.invocation ? c.invocation : "-") << " "
                                         << (c.supervised ? c.supervised : "-");
  }
}

// The body tells it is ready; SIGTERM (here sent by the body itself) ends its context and
// tells the manager it is stopping; the body's result is the run's.
TEST(ServiceRun, SignalStopsTheBody) {
  TempDir dir;
  NotifyPeer peer;
  ASSERT_TRUE(peer.Bind(dir / "notify"));
  EnvVar env("NOTIFY_SOCKET", (dir / "notify").c_str());
  bool sawStop = false;
  auto st = RunService([&](const Context& stop, const std::function<void()>& ready) -> Status {
    ready();
    ::kill(::getpid(), SIGTERM);
    sawStop = stop.Done().WaitFor(10s);
    return Ok();
  });
  EXPECT_TRUE(st);
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(peer.Next(), "READY=1");
  EXPECT_EQ(peer.Next(), "STOPPING=1");

  // A body that ends by itself ends the run with its error; the handlers are gone after.
  const Error broken = Error::New("хост не собран");
  st = RunService([&](const Context&, const std::function<void()>&) -> Status { return Fail(broken); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), broken));
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace ruvo::shell
