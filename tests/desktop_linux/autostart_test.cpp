// Launch at login: the autostart entry written, read back and started by GLib's desktop
// entry code (GDesktopAppInfo) with a recording stand-in as the program, and removed.
#include "desktop_linux/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <gio/gdesktopappinfo.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tempdir.h"
#include "support/wait.h"

namespace ruvo::desktop {
namespace {

using ruvo::testing::readText;
using ruvo::testing::TempDir;
using ruvo::testing::writeText;

// A shell script that writes its own path and arguments, one a line, to `record`.
void writeStandIn(const std::string& path, const std::string& record) {
  writeText(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record + ".part' && mv '" + record + ".part' '" +
                      record + "'\n");
  ::chmod(path.c_str(), 0755);
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Autostart, EntryStartsTheProgramHiddenWhateverItsPath) {
  // Folder names that a careless Exec line would split, expand or take as field codes.
  const std::vector<std::string> folders = {
      "plain",
      "with space",
      "quote\"d and 'apostrophe'",
      "$HOME `id` back\\slash;&|<>",
  };
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    TempDir t;
    const std::string binDir = t / folder;
    std::filesystem::create_directories(binDir);
    const std::string exe = binDir + "/ruvo vpn";
    const std::string record = t / "record";
    writeStandIn(exe, record);

    AutostartOptions o{.ConfigDir = t / "config", .Executable = exe};
    ASSERT_TRUE(ApplyLaunchAtLogin(o, true));
    ASSERT_TRUE(ApplyLaunchAtLogin(o, true));  // again: replaced, still one entry
    const std::string path = AutostartPath(o);
    EXPECT_EQ(path, t / "config/autostart/ruvo-vpn.desktop");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(t / "config/autostart"), 0700u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(t / "config/autostart"))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"ruvo-vpn.desktop"});

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    ASSERT_NE(info, nullptr) << readText(path);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Ruvo VPN");
    EXPECT_FALSE(g_desktop_app_info_get_is_hidden(info));
    EXPECT_TRUE(g_desktop_app_info_get_boolean(info, "X-GNOME-Autostart-enabled"));
    GError* err = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err)) << (err ? err->message : "");
    g_object_unref(info);
    ASSERT_TRUE(ruvo::testing::WaitForFile(record, std::chrono::seconds(10)));
    EXPECT_EQ(readText(record), exe + "\n--background\n");

    ASSERT_TRUE(ApplyLaunchAtLogin(o, false));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(ApplyLaunchAtLogin(o, false));  // nothing there: still fine
  }
}

TEST(Autostart, RemovesTheOlderEntryEitherWayAndSaysWhyItFails) {
  TempDir t;
  const std::string dir = t / "config/autostart";
  std::filesystem::create_directories(dir);
  AutostartOptions o{.ConfigDir = t / "config", .Executable = "/usr/bin/true"};
  for (bool on : {true, false}) {
    writeText(dir + "/RuvoVPN.desktop", "[Desktop Entry]\nType=Application\nExec=/old\n");
    ASSERT_TRUE(ApplyLaunchAtLogin(o, on));
    EXPECT_FALSE(std::filesystem::exists(dir + "/RuvoVPN.desktop")) << on;
    EXPECT_EQ(std::filesystem::exists(dir + "/ruvo-vpn.desktop"), on);
  }

  // Something that is not a file where the entry goes: turning off cannot remove it.
  std::filesystem::create_directories(dir + "/ruvo-vpn.desktop/x");
  auto off = ApplyLaunchAtLogin(o, false);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Message().starts_with("автозапуск не выключен: ")) << off.error().Message();
  EXPECT_NE(off.error().Message().find("(" + dir + "/ruvo-vpn.desktop)"), std::string::npos);
  auto on = ApplyLaunchAtLogin(o, true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().Message().starts_with("автозапуск не включён: ")) << on.error().Message();

  // A relative or multi-line program path, or one with a field code in it, is not written.
  EXPECT_FALSE(AutostartEntry("ruvo-vpn"));
  EXPECT_FALSE(AutostartEntry("/opt/ruvo\nExec=/bin/evil"));
  EXPECT_FALSE(AutostartEntry("/opt/100%u/ruvo"));
}

TEST(Autostart, WritesNothingIntoAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir t;
  std::filesystem::create_directories(t / "config");
  ASSERT_EQ(::chown((t / "config").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto st = ApplyLaunchAtLogin({.ConfigDir = t / "config", .Executable = "/usr/bin/true"}, true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("принадлежит другому пользователю"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(std::filesystem::exists(t / "config/autostart"));
}

}  // namespace
}  // namespace ruvo::desktop
