#include "desktop_linux/browsers.h"

#include <algorithm>
#include <set>

#include <unistd.h>

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "desktop_linux/glib_util.h"
#include "desktop_linux/spawn_user.h"

namespace ruvo::desktop {

const Error ErrBrowserMissing = Error::New("браузер не установлен");

namespace {

constexpr const char* kHttpsType = "x-scheme-handler/https";

bool isURLCode(std::string_view t) { return t == "%u" || t == "%U" || t == "%f" || t == "%F"; }

// The token without its field codes ("%%" stays a percent sign); nullopt when it holds
// an incomplete code.
std::optional<std::string> withoutCodes(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') {
      out += t[i];
      continue;
    }
    if (i + 1 >= t.size()) return std::nullopt;
    if (t[++i] == '%') out += '%';
  }
  return out;
}

std::string schemeOf(const std::string& url) {
  const char* s = g_uri_peek_scheme(url.c_str());  // interned, lower case
  return s ? std::string(s) : std::string();
}

std::string entryExec(GDesktopAppInfo* info) {
  GCharPtr exec(g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_EXEC));
  return exec ? std::string(exec.get()) : std::string();
}

}  // namespace

Result<std::vector<std::string>> ExecArgv(const std::string& exec, const std::string& url) {
  gint argc = 0;
  gchar** parsed = nullptr;
  GError* gerr = nullptr;
  if (exec.empty() || !g_shell_parse_argv(exec.c_str(), &argc, &parsed, &gerr))
    return Fail(FromGError(fmt::format("строка Exec {:?} не разбирается", exec), gerr));
  std::vector<std::string> tokens(parsed, parsed + argc);
  g_strfreev(parsed);

  // The program: the first word, which must not be a field code.
  auto program = withoutCodes(tokens[0]);
  if (!program || *program != tokens[0] || program->empty())
    return Fail(Errorf("в строке Exec {:?} нет программы", exec));
  std::string path;
  if (program->find('/') != std::string::npos) {
    if (program->front() != '/' || ::access(program->c_str(), X_OK) != 0)
      return Fail(Errorf("программа {:?} не найдена", *program));
    path = *program;
  } else {
    GCharPtr found(g_find_program_in_path(program->c_str()));
    if (!found) return Fail(Errorf("программа {:?} не найдена", *program));
    path = found.get();
  }

  std::vector<std::string> argv{path};
  bool placed = false;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (isURLCode(t)) {
      if (!placed && !url.empty()) argv.push_back(url);
      placed = true;
      continue;
    }
    auto plain = withoutCodes(t);
    if (plain && !plain->empty()) argv.push_back(*plain);
  }
  if (!placed && !url.empty()) argv.push_back(url);
  return argv;
}

Browsers::Browsers(BrowserOptions o) : o_(std::move(o)) {}

std::vector<Browser> Browsers::List() const {
  std::vector<Browser> out;
  std::set<std::string> seen;
  GList* apps = g_app_info_get_all_for_type(kHttpsType);
  for (GList* l = apps; l; l = l->next) {
    auto* app = static_cast<GAppInfo*>(l->data);
    if (!G_IS_DESKTOP_APP_INFO(app)) continue;
    auto* info = G_DESKTOP_APP_INFO(app);
    const char* id = g_app_info_get_id(app);
    if (!id || g_desktop_app_info_get_is_hidden(info)) continue;
    auto argv = ExecArgv(entryExec(info), "");
    if (!argv) {
      o_.Log.Debug("браузер пропущен", {Attr("browser", id), Attr::Err(argv.error())});
      continue;
    }
    if (!seen.insert((*argv)[0]).second) continue;
    const char* name = g_app_info_get_name(app);
    out.push_back({.ID = id, .Name = ValidUTF8(name && *name ? name : id), .Exe = (*argv)[0]});
  }
  g_list_free_full(apps, g_object_unref);
  std::stable_sort(out.begin(), out.end(), [](const Browser& a, const Browser& b) { return a.Name < b.Name; });
  return out;
}

Browser Browsers::Default(const std::vector<Browser>& installed) const {
  Browser d{.ID = std::string(kDefaultBrowserID)};
  GObjectPtr<GAppInfo> app(g_app_info_get_default_for_type(kHttpsType, FALSE));
  if (!app || !G_IS_DESKTOP_APP_INFO(app.get())) return d;
  const char* id = g_app_info_get_id(app.get());
  auto argv = ExecArgv(entryExec(G_DESKTOP_APP_INFO(app.get())), "");
  if (argv) d.Exe = (*argv)[0];
  for (const auto& b : installed) {
    if ((id && b.ID == id) || (!d.Exe.empty() && b.Exe == d.Exe)) {
      d.Name = b.Name;
      if (d.Exe.empty()) d.Exe = b.Exe;
      return d;
    }
  }
  const char* name = g_app_info_get_name(app.get());
  d.Name = ValidUTF8(name ? name : "");
  return d;
}

Status Browsers::runEntry(const std::string& desktopID, const std::string& url) const {
  GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(desktopID.c_str()));
  if (!info) return Fail(Wrapf(ErrBrowserMissing, "{}: {}", desktopID, ErrBrowserMissing.Message()));
  auto argv = ExecArgv(entryExec(info.get()), url);
  if (!argv) return Fail(argv.error());
  auto uid = DesktopUser(o_.RunAs);
  if (!uid) return Fail(uid.error());
  return SpawnDetached(*uid, *argv);
}

Status Browsers::Open(const Browser& browser, const std::string& url) const {
  const std::string scheme = schemeOf(url);
  if (scheme != "https" && scheme != "http") return Fail(Errorf("адрес для браузера не http(s): {:?}", scheme));

  std::optional<Error> first;
  if (browser.ID == kDefaultBrowserID || browser.Exe.empty()) {
    GObjectPtr<GAppInfo> app(g_app_info_get_default_for_type(kHttpsType, FALSE));
    const char* id = app ? g_app_info_get_id(app.get()) : nullptr;
    if (!id) return OpenExternal(url);
    if (Status st = runEntry(id, url); st) return Ok();
    else first = st.error();
  } else {
    const auto list = List();
    auto it = std::find_if(list.begin(), list.end(), [&](const Browser& b) { return b.ID == browser.ID; });
    if (it == list.end())
      return Fail(Wrapf(ErrBrowserMissing, "браузер «{}» не установлен ({})", browser.Name, browser.ID));
    if (Status st = runEntry(it->ID, url); st) return Ok();
    else first = st.error();
  }
  o_.Log.Warn("браузер не открыл страницу, пробуем рабочий стол", {Attr("browser", browser.ID), Attr::Err(*first)});
  if (Status st = OpenExternal(url); st) return Ok();
  return Fail(*first);
}

Status Browsers::OpenExternal(const std::string& url) const {
  const std::string scheme = schemeOf(url);
  if (scheme.empty()) return Fail(Error::New("адрес без схемы"));
  GObjectPtr<GAppInfo> app(g_app_info_get_default_for_uri_scheme(scheme.c_str()));
  if (app && G_IS_DESKTOP_APP_INFO(app.get())) {
    if (const char* id = g_app_info_get_id(app.get())) {
      Status st = runEntry(id, url);
      if (st) return Ok();
      o_.Log.Warn("приложение для ссылки не запустилось", {Attr("app", id), Attr::Err(st.error())});
    }
  }
  GCharPtr opener(g_find_program_in_path(o_.Opener.c_str()));
  if (!opener) return Fail(Errorf("рабочий стол не открыл ссылку: программы {:?} нет", o_.Opener));
  auto uid = DesktopUser(o_.RunAs);
  if (!uid) return Fail(uid.error());
  return SpawnDetached(*uid, {opener.get(), url});
}

}  // namespace ruvo::desktop
