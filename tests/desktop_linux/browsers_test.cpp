// Browsers from a fixture folder of desktop entries and MIME defaults (XDG_DATA_DIRS and
// XDG_CONFIG_HOME pointed at it), each browser a recording stand-in script: the list,
// the default, and pages opened in the chosen, the default and a missing browser, as
// another user than the test's.
#include "desktop_linux/browsers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tempdir.h"
#include "support/wait.h"

namespace ruvo::desktop {
namespace {

using ruvo::testing::readText;
using ruvo::testing::writeText;

// An address that a shell or a naive split would break apart.
const std::string kURL = "https://pay.example/p?a=1&b=2;$(id) 'q\" x";

// The fixture folder. GIO reads the XDG folders once per process, so it is made once,
// before any test runs.
struct Fixture : ::testing::Environment {
  static inline std::string root, bin, records;

  static void standIn(const std::string& name, const std::string& shebang = "#!/bin/sh") {
    const std::string path = bin + "/" + name;
    // The record is named after the script's file name, with characters a file name
    // keeps.
    writeText(path, shebang + "\nr=\"" + records + "/$(basename \"$0\" | tr -c 'a-z\\n' _)\"\n" +
                        "{ id -u; printf '%s\\n' \"$0\" \"$@\"; } > \"$r.part\" && mv \"$r.part\" \"$r\"\n");
    ::chmod(path.c_str(), 0755);
  }
  static void entry(const std::string& id, const std::string& body) {
    writeText(root + "/data/applications/" + id, "[Desktop Entry]\nType=Application\n" + body);
  }

  void SetUp() override {
    // Under /tmp rather than $TMPDIR: the stand-ins run as "nobody", who must be able to
    // reach them.
    std::string tmpl = "/tmp/ruvo-browsers-XXXXXX";
    root = ::mkdtemp(tmpl.data());
    ::chmod(root.c_str(), 0755);
    bin = root + "/bin";
    records = root + "/records";
    for (const char* d : {"/bin", "/data/applications", "/config", "/home-data", "/etc-xdg", "/records"})
      std::filesystem::create_directories(root + d);
    ::chmod(records.c_str(), 0777);
    standIn("alpha browser");
    standIn("beta");
    standIn("gamma");
    standIn("we'ird \"q\" $x");
    standIn("broken", "#!/nonexistent/interpreter");
    standIn("xdg-open");

    const std::string https = "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    entry("alpha.desktop", "Name=Alpha Browser\nExec=\"" + bin + "/alpha browser\" --new-window %U\n" + https);
    entry("alpha-again.desktop", "Name=Alpha Again\nExec=\"" + bin + "/alpha browser\" %u\n" + https);
    entry("beta.desktop", "Name=Beta\nExec=" + bin + "/beta %u --flag %k %c %i --x=%u\nIcon=beta\n" + https);
    entry("gamma.desktop", "Name=Gamma\nExec=gamma\n" + https);
    entry("weird.desktop", "Name=Weird\nExec=\"" + bin + "/we'ird \\\\\"q\\\\\" \\\\$x\"\n" + https);
    entry("broken.desktop", "Name=Broken\nExec=" + bin + "/broken %u\n" + https);
    // Entries that must not be offered.
    entry("noexec.desktop", "Name=No Exec\n" + https);
    entry("missing.desktop", "Name=Missing\nExec=/nonexistent/browser %u\n" + https);
    entry("fieldonly.desktop", "Name=Field Only\nExec=%u\n" + https);
    entry("hidden.desktop", "Name=Hidden\nHidden=true\nExec=" + bin + "/gamma %u\n" + https);
    entry("editor.desktop", "Name=Editor\nExec=" + bin + "/gamma %f\nMimeType=text/plain;\n");
    // GIO finds an entry's MIME types through the folder's index, which the system's
    // packages keep with this tool.
    std::string cmd = "update-desktop-database '" + root + "/data/applications'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    writeText(root + "/config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=beta.desktop\n");

    ::setenv("XDG_DATA_DIRS", (root + "/data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/home-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root + "/etc-xdg").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::setenv("PATH", (bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str(),
             1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};
const auto* const kFixture = ::testing::AddGlobalTestEnvironment(new Fixture);

uid_t nobody() {
  const passwd* p = ::getpwnam("nobody");
  return p ? p->pw_uid : 65534;
}

// What the stand-in `record` wrote: its user id, its own path, then its arguments.
std::optional<std::string> takeRecord(const std::string& record) {
  const std::string path = Fixture::records + "/" + record;
  if (!ruvo::testing::WaitForFile(path, std::chrono::seconds(10))) return std::nullopt;
  std::string text = readText(path);
  std::filesystem::remove(path);
  return text;
}

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

Browser byID(const std::vector<Browser>& list, const std::string& id) {
  for (const auto& b : list)
    if (b.ID == id) return b;
  ADD_FAILURE() << id << " not listed";
  return {};
}

TEST(Browsers, ListsTheInstalledOnesAndTheDefault) {
  Browsers b({});
  const auto list = b.List();
  std::vector<std::string> names;
  for (const auto& x : list) names.push_back(x.Name + " = " + x.ID);
  // One entry per program (alpha's two entries give one browser), sorted by name; the
  // entries without a program, with a program that is not there, hidden or not for
  // https are not offered.
  ASSERT_EQ(list.size(), 5u) << lines(names);
  EXPECT_TRUE(list[0].Name == "Alpha Again" || list[0].Name == "Alpha Browser") << lines(names);
  EXPECT_EQ(list[0].Exe, Fixture::bin + "/alpha browser");
  EXPECT_EQ(list[1], (Browser{"beta.desktop", "Beta", Fixture::bin + "/beta"}));
  EXPECT_EQ(list[2], (Browser{"broken.desktop", "Broken", Fixture::bin + "/broken"}));
  EXPECT_EQ(list[3], (Browser{"gamma.desktop", "Gamma", Fixture::bin + "/gamma"}));  // found on PATH
  EXPECT_EQ(list[4], (Browser{"weird.desktop", "Weird", Fixture::bin + "/we'ird \"q\" $x"}));

  EXPECT_EQ(b.Default(list), (Browser{"default", "Beta", Fixture::bin + "/beta"}));
}

TEST(Browsers, OpensTheAddressAsOneArgumentAsTheDesktopUser) {
  Browsers b({.RunAs = nobody()});
  const auto list = b.List();
  const std::string uid = std::to_string(nobody());
  struct Case {
    Browser browser;
    std::string record;
    std::vector<std::string> argv;  // after the program's own path
  };
  const std::vector<Case> cases = {
      {byID(list, list[0].ID), "alpha_browser", {}},
      {byID(list, "beta.desktop"), "beta", {kURL, "--flag", "--x="}},
      {byID(list, "gamma.desktop"), "gamma", {kURL}},
      {byID(list, "weird.desktop"), "we_ird__q___x", {kURL}},
      {b.Default(list), "beta", {kURL, "--flag", "--x="}},
      {Browser{.ID = "default"}, "beta", {kURL, "--flag", "--x="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser.ID);
    ASSERT_TRUE(b.Open(c.browser, kURL));
    auto rec = takeRecord(c.record);
    ASSERT_TRUE(rec);
    auto expect = c.argv;
    if (c.record == "alpha_browser")
      expect = list[0].ID == "alpha.desktop" ? std::vector<std::string>{"--new-window", kURL}
                                             : std::vector<std::string>{kURL};
    std::vector<std::string> want{uid, c.browser.Exe.empty() ? Fixture::bin + "/beta" : c.browser.Exe};
    want.insert(want.end(), expect.begin(), expect.end());
    EXPECT_EQ(*rec, lines(want));
  }
}

TEST(Browsers, MissingBrokenAndRefused) {
  Browsers b({.RunAs = nobody()});
  const std::string uid = std::to_string(nobody());

  // A browser that is not installed (any more) is an error that says so; nothing runs.
  auto gone = b.Open({.ID = "gone.desktop", .Name = "Gone", .Exe = "/usr/bin/gone"}, kURL);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrBrowserMissing));
  EXPECT_NE(gone.error().Message().find("«Gone»"), std::string::npos) << gone.error().Message();

  // One that is there but does not start: the desktop's own handler takes the page.
  ASSERT_TRUE(b.Open(byID(b.List(), "broken.desktop"), kURL));
  EXPECT_EQ(takeRecord("beta"), lines({uid, Fixture::bin + "/beta", kURL, "--flag", "--x="}));

  // Only web addresses go to a browser.
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "--help", "pay.example/x"})
    EXPECT_FALSE(b.Open({.ID = "beta.desktop", .Name = "Beta", .Exe = Fixture::bin + "/beta"}, bad)) << bad;

  // A scheme no entry takes goes to the desktop's URL opener, the address one argument.
  const std::string tg = "tg://resolve?domain=ruvo bot";
  ASSERT_TRUE(b.OpenExternal(tg));
  EXPECT_EQ(takeRecord("xdg_open"), lines({uid, Fixture::bin + "/xdg-open", tg}));
  EXPECT_FALSE(b.OpenExternal("no scheme"));
  EXPECT_FALSE(Browsers({.RunAs = nobody(), .Opener = "no-such-opener"}).OpenExternal(tg));

  EXPECT_TRUE(std::filesystem::is_empty(Fixture::records));
}

TEST(Browsers, RootStartsBrowsersOnlyAsTheDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  ruvo::testing::EnvVar noSudo("SUDO_UID", nullptr);
  ruvo::testing::EnvVar noPkexec("PKEXEC_UID", nullptr);
  Browsers b({});
  auto st = b.Open(Browser{.ID = "default"}, kURL);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("не запускаются от имени root"), std::string::npos) << st.error().Message();

  const std::string uid = std::to_string(nobody());
  ruvo::testing::EnvVar sudo("SUDO_UID", uid.c_str());
  ASSERT_TRUE(b.Open(byID(b.List(), "gamma.desktop"), kURL));
  EXPECT_EQ(takeRecord("gamma"), lines({uid, Fixture::bin + "/gamma", kURL}));
}

TEST(Browsers, ExecLinesThatNameNoProgram) {
  for (const char* exec : {"", "%u", "\"unterminated", "%k /bin/sh", "./relative %u", "no-such-program-here %u"})
    EXPECT_FALSE(ExecArgv(exec, kURL)) << exec;
  EXPECT_EQ(ExecArgv("/bin/sh -c %u", kURL), (std::vector<std::string>{"/bin/sh", "-c", kURL}));
  EXPECT_EQ(ExecArgv("/bin/echo 100%% %u %U", kURL), (std::vector<std::string>{"/bin/echo", "100%", kURL}));
}

}  // namespace
}  // namespace ruvo::desktop
