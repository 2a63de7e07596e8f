#include "private_keyring.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ruvo::secure::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);

// Starts `argv` with its standard input from `in` (or /dev/null when -1) and the given
// descriptor of a pipe mapped to `outFd` in the child.
pid_t spawn(const std::vector<std::string>& args, int in, int pipeWrite, int outFd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipeWrite >= 0) {
    // dup2 onto itself would keep close-on-exec: clear it by hand in that case.
    if (pipeWrite == outFd) ::fcntl(pipeWrite, F_SETFD, 0);
    posix_spawn_file_actions_adddup2(&fa, pipeWrite, outFd);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Reads one line from `fd`, waiting at most until `deadline`.
bool readLine(int fd, std::string& line, std::chrono::steady_clock::time_point deadline) {
  line.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

void stopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Bounded wait, then force.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool nameHasOwner(GDBusConnection* bus, const char* name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r == nullptr) {
    g_clear_error(&err);
    return false;
  }
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

}  // namespace

bool PrivateKeyring::fail(std::string msg) {
  error_ = std::move(msg);
  Stop();
  return false;
}

bool PrivateKeyring::Start() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ruvo-keyring-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp: " + std::string(std::strerror(errno)));
  root_ = tmpl;
  for (const char* sub : {"/data", "/config", "/cache", "/run"}) ::mkdir((root_ + sub).c_str(), 0700);
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;

  // The bus prints its address on descriptor 3.
  int addrPipe[2];
  if (::pipe2(addrPipe, O_CLOEXEC) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
  bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, -1, addrPipe[1], 3);
  ::close(addrPipe[1]);
  std::string address;
  bool gotAddress = bus_ > 0 && readLine(addrPipe[0], address, deadline);
  ::close(addrPipe[0]);
  if (!gotAddress || address.empty())
    return fail("dbus-daemon did not start or print its address (is the dbus-daemon package installed?)");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // The keyring reads its unlock password from standard input until end of file.
  int pwPipe[2];
  if (::pipe2(pwPipe, O_CLOEXEC) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
  keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, pwPipe[0], -1, -1);
  ::close(pwPipe[0]);
  const char pw[] = "ruvo-test-password";
  bool wrote = ::write(pwPipe[1], pw, sizeof pw - 1) == static_cast<ssize_t>(sizeof pw - 1);
  ::close(pwPipe[1]);
  if (keyring_ <= 0 || !wrote)
    return fail("gnome-keyring-daemon did not start (is the gnome-keyring package installed?)");

  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (bus == nullptr) {
    std::string msg = err ? err->message : "?";
    g_clear_error(&err);
    return fail("cannot connect to the private bus: " + msg);
  }
  bool up = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (nameHasOwner(bus, "org.freedesktop.secrets")) {
      up = true;
      break;
    }
    if (::waitpid(keyring_, nullptr, WNOHANG) == keyring_) {
      keyring_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  g_object_unref(bus);
  if (!up) return fail("gnome-keyring-daemon did not take org.freedesktop.secrets on the private bus");
  return true;
}

void PrivateKeyring::Stop() {
  stopChild(keyring_);
  stopChild(bus_);
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    root_.clear();
  }
}

}  // namespace ruvo::secure::testing
