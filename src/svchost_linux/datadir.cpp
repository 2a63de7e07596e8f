#include "svchost_linux/datadir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "auth/manager.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "killswitch/guardstate.h"

namespace ruvo::svchost {
namespace {

constexpr uid_t kRoot = 0;
constexpr gid_t kRootGroup = 0;
constexpr int kMaxDepth = 16;
constexpr size_t kReadPlainLimit = 65537;
constexpr std::string_view kInstallationIDFile = "installation-id";

std::mutex noteMu;
std::string foreignNote;  // guarded by noteMu

void setNote(std::string note) {
  std::lock_guard lk(noteMu);
  foreignNote = std::move(note);
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The local time as YYYYMMDD-HHMMSS.mmm.
std::string stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// mkdir with mode 0700; missing parents are made 0755 (they are system directories such
// as /var/lib, not ours). True when it made the directory, false when something exists.
Result<bool> makeDir(const std::string& path) {
  for (int round = 0; round < 2; ++round) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != ENOENT || round > 0) return Fail(SysError("mkdir " + path, errno));
    if (auto st = MakeDirs(parentOf(path), 0755); !st) return Fail(st.error());
  }
  return false;
}

// Opens a directory without following a link at its last component.
UniqueFd openDirNoFollow(int at, const char* name) {
  return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// readPlain: the file's content when it is a regular file with one link and smaller than
// the limit, opened without following a link.
Result<std::string> readPlain(int dirfd, std::string_view name) {
  UniqueFd fd(::openat(dirfd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Fail(Error::New("не обычный файл"));
    return Fail(SysError(fmt::format("open {}", name), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError(fmt::format("stat {}", name), errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return Fail(Error::New("не обычный файл"));
  std::string out;
  char buf[8192];
  while (out.size() < kReadPlainLimit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(fmt::format("read {}", name), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() >= kReadPlainLimit) return Fail(Error::New("слишком большой"));
  return out;
}

// Writes a new file in the directory (0600, root-owned as the process is root) through
// a temporary name and a rename, both relative to the directory's descriptor.
Status writeIn(int dirfd, std::string_view name, std::string_view data) {
  const std::string tmp = std::string(name) + ".tmp";
  UniqueFd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(SysError("open " + tmp, errno));
  int err = 0;
  if (::fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), data) || ::fsync(fd.get()) != 0) err = errno;
  if (int cerr = fd.Close(); err == 0) err = cerr;
  if (err == 0 && ::renameat(dirfd, tmp.c_str(), dirfd, std::string(name).c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(SysError(fmt::format("write {}", name), err));
  }
  return Ok();
}

// Copies a valid installation id from the moved directory into the new one.
void carryOver(const std::string& moved, const std::string& fresh) {
  UniqueFd from = openDirNoFollow(AT_FDCWD, moved.c_str());
  UniqueFd to = openDirNoFollow(AT_FDCWD, fresh.c_str());
  if (!from || !to) return;
  auto text = readPlain(from.get(), kInstallationIDFile);
  if (!text) return;
  const std::string id = TrimSpace(*text);
  if (!auth::ValidInstallationID(id)) return;
  (void)writeIn(to.get(), kInstallationIDFile, id + "\n");
}

// Moves a directory at `path` that root does not own out of the way and makes a new one.
Status recreateIfForeign(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok();
      return Fail(SysError("lstat " + path, errno));
    }
    // A link or a file at the path is removed by the steps after this one.
    if (!S_ISDIR(st.st_mode) || st.st_uid == kRoot) return Ok();

    const std::string moved = path + ".foreign-" + stamp();
    if (::rename(path.c_str(), moved.c_str()) != 0)
      return Fail(Wrap(SysError("rename " + path, errno),
                       "svchost: каталог данных создан другим пользователем и занят им — служба не запустится, "
                       "пока его не отпустят (перезагрузка)"));
    auto made = makeDir(path);
    if (!made) return Fail(made.error());
    if (!*made) continue;  // someone made it again meanwhile
    carryOver(moved, path);
    setNote(fmt::format("каталог данных создал другой пользователь ({}) — отодвинут в {}, создан новый",
                        st.st_uid, moved));
    return Ok();
  }
  return Fail(Error::New("svchost: каталог данных снова и снова создаёт другой пользователь"));
}

Status secureFd(int fd, mode_t mode) {
  if (::fchown(fd, kRoot, kRootGroup) != 0) return Fail(SysError("fchown", errno));
  if (::fchmod(fd, mode) != 0) return Fail(SysError("fchmod", errno));
  return Ok();
}

Status removeEntry(int dirfd, const char* name, bool dir) {
  if (::unlinkat(dirfd, name, dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return Fail(SysError("unlink", errno));
  return Ok();
}

Status secureChildren(int dirfd, int depth);

// One entry of a directory: removed when it is a link, a file with several links or
// anything but a regular file or a directory; otherwise root:root with 0700/0600 set
// through a descriptor opened without following links. A directory is walked too.
Status secureEntry(int dirfd, const char* name, int depth) {
  struct stat before {};
  if (::fstatat(dirfd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(SysError("stat", errno));
  }
  if (S_ISDIR(before.st_mode)) {
    UniqueFd fd = openDirNoFollow(dirfd, name);
    if (!fd) {
      // Swapped for a link or a file since the look above.
      if (errno == ELOOP || errno == ENOTDIR) return removeEntry(dirfd, name, false);
      if (errno == ENOENT) return Ok();
      return Fail(SysError("open", errno));
    }
    if (depth >= kMaxDepth) return Fail(Error::New("вложено слишком глубоко"));
    if (auto st = secureFd(fd.get(), 0700); !st) return st;
    return secureChildren(fd.get(), depth + 1);
  }
  if (!S_ISREG(before.st_mode) || before.st_nlink > 1) return removeEntry(dirfd, name, false);

  // O_NONBLOCK: an entry swapped for a FIFO meanwhile must not block the open.
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return removeEntry(dirfd, name, false);
    if (errno == ENOENT) return Ok();
    return Fail(SysError("open", errno));
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return Fail(SysError("stat", errno));
  if (!S_ISREG(now.st_mode) || now.st_nlink > 1) return removeEntry(dirfd, name, S_ISDIR(now.st_mode));
  return secureFd(fd.get(), 0600);
}

Status secureChildren(int dirfd, int depth) {
  // The listing reads its own descriptor, so the walk keeps dirfd for the *at calls.
  int listFd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return Fail(SysError("open .", errno));
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    const int err = errno;
    ::close(listFd);
    return Fail(SysError("fdopendir", err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(SysError("readdir", err));
  for (const auto& n : names) {
    if (auto st = secureEntry(dirfd, n.c_str(), depth); !st) return Fail(Wrapf(st.error(), "{}: {}", n, st.error()));
  }
  return Ok();
}

}  // namespace

Result<std::string> EnsureDataDir(const std::string& path) {
  if (auto st = recreateIfForeign(path); !st) return Fail(st.error());
  for (int round = 0; round < 2; ++round) {
    if (auto made = makeDir(path); !made) return Fail(made.error());
    UniqueFd dir = openDirNoFollow(AT_FDCWD, path.c_str());
    if (!dir) {
      if (errno != ELOOP && errno != ENOTDIR) return Fail(Wrap(SysError("open " + path, errno), "svchost: права каталога данных"));
      // A link (or a file) where the directory belongs: removed, never followed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Fail(Wrap(SysError("unlink " + path, errno), "svchost: права каталога данных"));
      continue;
    }
    // The directory first, so nobody else can add entries while the walk runs.
    if (auto st = secureFd(dir.get(), 0700); !st) return Fail(Wrap(st.error(), "svchost: права каталога данных"));
    if (auto st = secureChildren(dir.get(), 0); !st)
      return Fail(Wrap(st.error(), "svchost: права содержимого каталога данных"));
    return path;
  }
  return Fail(Error::New("svchost: каталог данных снова подменён ссылкой"));
}

std::string TakeForeignNote() {
  std::lock_guard lk(noteMu);
  return std::exchange(foreignNote, std::string());
}

std::string DataDir() { return std::string(config::kServiceDataDir); }
std::string GuardStatePath(std::string_view dir) { return JoinPath(dir, killswitch::kGuardStateFile); }
std::string KeysetPath(std::string_view dir) { return JoinPath(dir, "signing-keyset.json"); }
std::string LogPath(std::string_view dir) { return JoinPath(dir, "service.log"); }
std::string RouteStorePath(std::string_view dir) { return JoinPath(dir, "route.bin"); }
std::string MachineKeyPath(std::string_view dir) { return JoinPath(dir, "machine.key"); }
std::string CrashLogPath(std::string_view dir) { return JoinPath(dir, "crash.log"); }
std::string RunMarkPath(std::string_view dir) { return JoinPath(dir, "service.running"); }
std::string InstallationIDPath(std::string_view dir) { return JoinPath(dir, kInstallationIDFile); }

}  // namespace ruvo::svchost
