// The service's start of the window in the console user's session: logind's answers
// read strictly, the session that qualifies, the command given to the user's systemd
// manager (recorded by stand-in tools), and the machine's own path without a session.
#include "shell_linux/window_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/tempdir.h"

namespace ruvo::shell {
namespace {

using ruvo::testing::TempDir;

std::string session(std::string_view over = "") {
  std::map<std::string, std::string> kv = {{"Id", "2"},        {"Name", "alice"},  {"User", "1000"},
                                           {"Type", "x11"},    {"Class", "user"},  {"Active", "yes"},
                                           {"Remote", "no"},   {"State", "active"}, {"Display", ":0"}};
  // `over`: "Key=value;Key=value" replacing lines, "Key=-" dropping one.
  std::string_view rest = over;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
    auto eq = item.find('=');
    std::string k(item.substr(0, eq)), v(item.substr(eq + 1));
    if (v == "-")
      kv.erase(k);
    else
      kv[k] = v;
  }
  std::string out;
  for (auto& [k, v] : kv) out += k + "=" + v + "\n";
  return out;
}

TEST(WindowLauncher, OnlyALocalActiveGraphicalUserSessionQualifies) {
  struct Case {
    std::string over;
    bool qualifies;
  } cases[] = {
      {"", true},
      {"Type=wayland;Display=", true},
      {"Type=tty", false},
      {"Type=unspecified", false},
      {"Class=greeter;Name=lightdm;User=110", false},
      {"Remote=yes", false},
      {"Active=no", false},
      {"State=online", false},
      {"User=0;Name=root", false},
      {"Name=root", false},
  };
  for (const auto& c : cases) {
    auto s = ParseSession(session(c.over), "2");
    ASSERT_TRUE(s) << c.over << ": " << s.error().Message();
    EXPECT_EQ(s->has_value(), c.qualifies) << c.over;
  }
  auto s = ParseSession(session(), "2");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->uid, 1000u);
  EXPECT_EQ((*s)->user, "alice");
  EXPECT_EQ((*s)->display, ":0");
}

TEST(WindowLauncher, AnswersOfTheWrongFormAreRefused) {
  for (std::string over : {"User=-", "Display=-", "User=abc", "User=1000x", "User=", "User=99999999999",
                           "Name=al@ce", "Name=-alice", "Name=a b", "Name=", "Display=:0 $(id)", "Display=x",
                           "Active=maybe", "Remote=", "Id=3"}) {
    auto s = ParseSession(session(over), "2");
    ASSERT_FALSE(s) << over;
    EXPECT_TRUE(Is(s.error(), ErrLogindOutput)) << over;
  }
  EXPECT_FALSE(ParseSession(session() + "Name=bob\n", "2"));  // a key twice
  EXPECT_FALSE(ParseSession(session() + "not a property line\n", "2"));

  struct Seat {
    std::string out;
    bool ok;
    std::optional<std::string> id;
  } seats[] = {
      {"ActiveSession=2\n", true, "2"},
      {"ActiveSession=c1", true, "c1"},
      {"ActiveSession=\n", true, std::nullopt},
      {"", false, {}},
      {"ActiveSession=../2\n", false, {}},
      {"ActiveSession=2 3\n", false, {}},
      {"ActiveSession=2\nActiveSession=3\n", false, {}},
      {"ActiveSession=2\nOther=1\n", false, {}},
  };
  for (const auto& c : seats) {
    auto id = ParseActiveSession(c.out);
    ASSERT_EQ(id.has_value(), c.ok) << c.out;
    if (c.ok) {
      EXPECT_EQ(*id, c.id) << c.out;
    }
  }
}

// Stand-ins for loginctl and systemd-run that write each argument on a line of their
// own into a record; loginctl answers from files the test writes.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    write("loginctl",
          "#!/bin/sh\n"
          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + dir_ / "loginctl.args" + "'\n"
          "case \"$1\" in\n"
          "  show-seat) f='" + dir_ / "seat" + "' ;;\n"
          "  show-session) f='" + dir_ / "session" + "' ;;\n"
          "esac\n"
          "[ -f \"$f\" ] || { echo 'Failed to get seat: No seat seat0 known' >&2; exit 1; }\n"
          "cat \"$f\"\n",
          true);
    write("systemd-run",
          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + dir_ / "run.args" + "'\n", true);
    o_.loginctl = dir_ / "loginctl";
    o_.systemdRun = dir_ / "systemd-run";
    o_.executable = "/opt/Ruvo VPN/ruvo-vpn";
    o_.log = Logger(mem_);
  }
  void write(const std::string& name, const std::string& text, bool exec = false) {
    std::ofstream(dir_ / name) << text;
    if (exec) ::chmod((dir_ / name).c_str(), 0755);
  }
  std::string read(const std::string& name) {
    std::ifstream f(dir_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool ran() { return std::filesystem::exists(dir_ / "run.args"); }

  TempDir dir_;
  std::shared_ptr<MemoryHandler> mem_ = std::make_shared<MemoryHandler>();
  LauncherOptions o_;
};

TEST_F(StandIns, TheWindowStartsAsTheConsoleUserThroughTheUsersManager) {
  write("seat", "ActiveSession=2\n");
  write("session", session());
  ASSERT_TRUE(WindowLauncher(o_)());
  EXPECT_EQ(read("loginctl.args"),
            "show-seat\nseat0\n--property=ActiveSession\n"
            "show-session\n2\n--property=Id,Name,User,Type,Class,Active,Remote,State,Display\n");
  // The path with a space stays one argument: nothing goes through a shell.
  EXPECT_EQ(read("run.args"),
            "--user\n--machine=alice@.host\n--quiet\n--no-block\n--collect\n--setenv=DISPLAY=:0\n--\n"
            "/opt/Ruvo VPN/ruvo-vpn\n--background\n");
  EXPECT_TRUE(mem_->Has(kWindowLaunched, Level::Info));

  // A Wayland session without an X display passes no DISPLAY.
  std::filesystem::remove(dir_ / "run.args");
  write("session", session("Type=wayland;Display="));
  ASSERT_TRUE(LaunchWindow(Background(), o_));
  EXPECT_EQ(read("run.args"), "--user\n--machine=alice@.host\n--quiet\n--no-block\n--collect\n--\n"
                              "/opt/Ruvo VPN/ruvo-vpn\n--background\n");
}

TEST_F(StandIns, WithoutAGraphicalSessionNothingStarts) {
  struct Case {
    std::optional<std::string> seat, sess;
  } cases[] = {
      {std::nullopt, std::nullopt},          // no seat0 (loginctl fails)
      {"ActiveSession=\n", std::nullopt},    // nobody at the console
      {"ActiveSession=3\n", session("Id=3;Type=tty")},
      {"ActiveSession=3\n", session("Id=3;User=0;Name=root")},
      {"ActiveSession=4\n", session("Id=4;Class=greeter;Name=lightdm;User=110")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "seat");
    std::filesystem::remove(dir_ / "session");
    if (c.seat) write("seat", *c.seat);
    if (c.sess) write("session", *c.sess);
    mem_ = std::make_shared<MemoryHandler>();
    o_.log = Logger(mem_);
    EXPECT_TRUE(LaunchWindow(Background(), o_)) << c.seat.value_or("-");
    EXPECT_TRUE(mem_->Has(kNoGraphicalSession, Level::Info)) << c.seat.value_or("-");
    EXPECT_FALSE(ran()) << c.seat.value_or("-");
  }
}

TEST_F(StandIns, AFailingOrGarbledToolIsTheError) {
  write("seat", "ActiveSession=2\n");
  write("session", "garbage\n");
  auto st = LaunchWindow(Background(), o_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrLogindOutput));
  EXPECT_FALSE(ran());

  write("session", session());
  write("systemd-run", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n", true);
  st = LaunchWindow(Background(), o_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("Failed to connect to bus"), std::string::npos) << st.error().Message();
}

// This machine's own logind: a build or CI machine has no one at a graphical console.
TEST_F(StandIns, OnThisMachineNoSessionIsFound) {
  if (std::filesystem::exists("/run/systemd/seats/seat0")) GTEST_SKIP() << "this machine has a console seat";
  o_.loginctl = "/usr/bin/loginctl";
  ASSERT_TRUE(LaunchWindow(Background(), o_));
  EXPECT_TRUE(mem_->Has(kNoGraphicalSession, Level::Info));
  EXPECT_FALSE(ran());
}

}  // namespace
}  // namespace ruvo::shell
