#include "desktop_linux/autostart.h"

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include "core/files.h"
#include "desktop_linux/glib_util.h"

namespace ruvo::desktop {

namespace {

std::string configDir(const AutostartOptions& o) {
  if (!o.ConfigDir.empty()) return o.ConfigDir;
  return g_get_user_config_dir();
}

// One argument of an Exec key, quoted as the desktop entry format asks: in double
// quotes, with ", `, $ and \ escaped by a backslash. (A percent sign is refused before:
// the format wants it doubled, but GLib looks the program up before it undoes that, so
// sessions reading the entry with GLib would not start it.)
std::string quoteExecArg(std::string_view a) {
  std::string out = "\"";
  for (char c : a) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> selfExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(SysError("/proc/self/exe", ec.value()));
  return p.string();
}

// The folder must belong to the user this process runs as.
Status checkOwner(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(SysError(dir, errno));
  }
  if (st.st_uid != ::geteuid())
    return Fail(Errorf("папка {} принадлежит другому пользователю (uid {})", dir, st.st_uid));
  return Ok();
}

Status turnOn(const AutostartOptions& o, const std::string& path) {
  std::string exe = o.Executable;
  if (exe.empty()) {
    auto self = selfExe();
    if (!self) return Fail(self.error());
    exe = *self;
  }
  auto text = AutostartEntry(exe);
  if (!text) return Fail(text.error());
  const std::string cfg = configDir(o);
  const std::string dir = JoinPath(cfg, "autostart");
  if (Status st = checkOwner(cfg); !st) return st;
  if (Status st = checkOwner(dir); !st) return st;
  if (Status st = MakeDirs(dir, 0700); !st) return st;
  return WriteFileAtomic(path, *text, 0600);
}

}  // namespace

std::string AutostartPath(const AutostartOptions& o) {
  return JoinPath(JoinPath(configDir(o), "autostart"), o.ID + ".desktop");
}

Result<std::string> AutostartEntry(const std::string& executable) {
  if (executable.empty() || executable.front() != '/')
    return Fail(Errorf("путь программы не абсолютный: {:?}", executable));
  for (unsigned char c : executable)
    if (c < 0x20 || c == 0x7f) return Fail(Errorf("путь программы с управляющим символом: {:?}", executable));
  if (executable.find('%') != std::string::npos)
    return Fail(Errorf("путь программы со знаком %: {:?}", executable));
  if (ValidUTF8(executable) != executable) return Fail(Errorf("путь программы не в UTF-8: {:?}", executable));

  GKeyFile* kf = g_key_file_new();
  const char* g = G_KEY_FILE_DESKTOP_GROUP;
  g_key_file_set_string(kf, g, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(kf, g, G_KEY_FILE_DESKTOP_KEY_VERSION, "1.5");
  g_key_file_set_string(kf, g, G_KEY_FILE_DESKTOP_KEY_NAME, "Ruvo VPN");
  g_key_file_set_string(kf, g, G_KEY_FILE_DESKTOP_KEY_COMMENT, "Запуск Ruvo VPN при входе в систему");
  // GKeyFile adds the key file's own escaping (a backslash doubled) on top.
  g_key_file_set_string(kf, g, G_KEY_FILE_DESKTOP_KEY_EXEC, (quoteExecArg(executable) + " --background").c_str());
  g_key_file_set_boolean(kf, g, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(kf, g, G_KEY_FILE_DESKTOP_KEY_HIDDEN, FALSE);
  g_key_file_set_boolean(kf, g, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, FALSE);
  g_key_file_set_boolean(kf, g, "X-GNOME-Autostart-enabled", TRUE);
  gsize n = 0;
  GCharPtr data(g_key_file_to_data(kf, &n, nullptr));
  g_key_file_free(kf);
  return std::string(data.get(), n);
}

Status ApplyLaunchAtLogin(const AutostartOptions& o, bool on) {
  if (!o.LegacyID.empty() && o.LegacyID != o.ID) {
    (void)RemoveFile(JoinPath(JoinPath(configDir(o), "autostart"), o.LegacyID + ".desktop"));
  }
  const std::string path = AutostartPath(o);
  if (on) {
    if (Status st = turnOn(o, path); !st) return Fail(Wrapf(st.error(), "автозапуск не включён: {} ({})", st.error().Message(), path));
    return Ok();
  }
  if (Status st = RemoveFile(path); !st && !Is(st.error(), ErrNotExist))
    return Fail(Wrapf(st.error(), "автозапуск не выключен: {} ({})", st.error().Message(), path));
  return Ok();
}

}  // namespace ruvo::desktop
