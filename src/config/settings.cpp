#include "config/settings.h"

#include <algorithm>
#include <cstdlib>

#include <limits.h>
#include <unistd.h>

#include "core/files.h"
#include "core/json.h"
#include "core/rawjson.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "deploy/deploy.h"

namespace ruvo::config {

namespace {

constexpr std::string_view kAppDirName = "RuvoVPN";
constexpr auto kAlternateHostsMaxAge = std::chrono::hours(24 * 7);
constexpr auto kAlternateHostsMaxAhead = std::chrono::hours(1);

// An absolute path from the environment, or "" (relative values are ignored, as the
// XDG base-directory rules ask).
std::string envDir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return "";
  return v;
}

std::string baseDataDir() {
  if (std::string d = envDir("XDG_DATA_HOME"); !d.empty()) return d;
  std::string home = envDir("HOME");
  if (!home.empty()) return JoinPath(home, ".local/share");
  // Without a home directory: the configuration directory, when it is known at all.
  if (std::string d = envDir("XDG_CONFIG_HOME"); !d.empty()) return d;
  if (std::string d = envDir("TMPDIR"); !d.empty()) return d;
  return "/tmp";
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

std::string defaultBaseURL() { return std::string(deploy::Current().apiBase); }

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ---- Reading -------------------------------------------------------------------

// Assigns one member's value to its field. False when the value has the wrong type,
// which ends the decoding (members before it are kept).
bool decodeMember(SettingsFields& f, std::string_view key, const rawjson::Value& v) {
  using rawjson::Kind;
  auto str = [&](std::string& out) {
    if (v.kind == Kind::Null) return true;
    if (v.kind != Kind::String) return false;
    out = v.text;
    return true;
  };
  auto boolean = [&](bool& out) {
    if (v.kind == Kind::Null) return true;
    if (v.kind != Kind::Bool) return false;
    out = v.boolean;
    return true;
  };
  auto int64 = [&](std::int64_t& out) {
    if (v.kind == Kind::Null) return true;
    if (v.kind != Kind::Number) return false;
    auto n = rawjson::ParseInt(v.text);
    if (!n) return false;
    out = *n;
    return true;
  };
  auto strings = [&](std::vector<std::string>& out) {
    if (v.kind == Kind::Null) {
      out.clear();
      return true;
    }
    if (v.kind != Kind::Array) return false;
    std::vector<std::string> list;
    for (const rawjson::Value& item : v.items) {
      if (item.kind != Kind::String) return false;
      list.push_back(item.text);
    }
    out = std::move(list);
    return true;
  };
  auto raw = [&](std::string& out) {
    out = std::string(v.raw);
    return true;
  };

  if (key == "baseUrl") return str(f.BaseURL);
  if (key == "autoConnect") return boolean(f.AutoConnect);
  if (key == "launchAtLogin") return boolean(f.LaunchAtLogin);
  if (key == "sendErrorLogs") return boolean(f.SendErrorLogs);
  if (key == "notifications") return boolean(f.Notifications);
  if (key == "paymentBrowser") return str(f.PaymentBrowser);
  if (key == "preferredCountry") return str(f.PreferredCountry);
  if (key == "preferredProtocol") return str(f.PreferredProtocol);
  if (key == "protocolChosen") return boolean(f.ProtocolChosen);
  if (key == "allowLanAccess") return boolean(f.AllowLanAccess);
  if (key == "deviceName") return str(f.DeviceName);
  if (key == "minimizeToTray") return boolean(f.MinimizeToTray);
  if (key == "autoUpdate") return boolean(f.AutoUpdate);
  if (key == "dataConsentVersion") {
    std::int64_t n = f.DataConsentVersion;
    if (!int64(n) || n < INT_MIN || n > INT_MAX) return false;
    f.DataConsentVersion = static_cast<int>(n);
    return true;
  }
  if (key == "dataConsentAt") return str(f.DataConsentAt);
  if (key == "apiAlternateHosts") return strings(f.APIAlternateHosts);
  if (key == "apiAlternateHostsAt") return str(f.APIAlternateHostsAt);
  if (key == "diagUpload") return raw(f.DiagUpload);
  if (key == "apiDoorsSigned") return raw(f.APIDoorsSigned);
  if (key == "apiDomainsSigned") return raw(f.APIDomainsSigned);
  if (key == "apiDoorsRevokedKids") return strings(f.APIDoorsRevokedKids);
  if (key == "apiDoorsRevokeV") return int64(f.APIDoorsRevokeV);
  if (key == "killSwitchServer") {
    if (v.kind == Kind::Null) {
      f.KillSwitchServer.reset();
      return true;
    }
    if (v.kind != Kind::Bool) return false;
    f.KillSwitchServer = v.boolean;
    return true;
  }
  if (key == "killSwitchAccountOff") return boolean(f.KillSwitchAccountOff);
  if (key == "attemptCircles") return raw(f.AttemptCircles);
  return true;  // unknown keys are ignored
}

size_t skipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
  return pos;
}

// Reads one value starting at `pos`; on success `pos` moves past it.
std::optional<rawjson::Value> readValueAt(std::string_view text, size_t& pos) {
  auto v = rawjson::ReadFirst(text.substr(pos));
  if (!v) return std::nullopt;
  pos = static_cast<size_t>(v->raw.data() + v->raw.size() - text.data());
  return std::move(*v);
}

// Decodes the file's top-level object member by member over `f`. A syntax or type
// error stops the decoding: the members before it stay decoded, the rest keep their
// defaults.
void decodeOver(SettingsFields& f, std::string_view text) {
  size_t pos = skipSpace(text, 0);
  if (pos >= text.size() || text[pos] != '{') return;
  pos = skipSpace(text, pos + 1);
  if (pos < text.size() && text[pos] == '}') return;
  for (;;) {
    auto key = readValueAt(text, pos);
    if (!key || key->kind != rawjson::Kind::String) return;
    pos = skipSpace(text, pos);
    if (pos >= text.size() || text[pos] != ':') return;
    ++pos;
    auto value = readValueAt(text, pos);
    if (!value || !decodeMember(f, key->text, *value)) return;
    pos = skipSpace(text, pos);
    if (pos >= text.size() || text[pos] != ',') return;  // "}" or damage: done either way
    ++pos;
  }
}

// ---- Writing -------------------------------------------------------------------

std::string quoted(const std::string& s) { return DumpJson(Json(s)); }

class ObjectWriter {
 public:
  void member(std::string_view key, std::string_view valueText) {
    out_ += first_ ? "{\n  " : ",\n  ";
    first_ = false;
    out_ += quoted(std::string(key));
    out_ += ": ";
    out_ += valueText;
  }
  void str(std::string_view key, const std::string& v) { member(key, quoted(v)); }
  void boolean(std::string_view key, bool v) { member(key, v ? "true" : "false"); }
  void number(std::string_view key, std::int64_t v) { member(key, std::to_string(v)); }
  void strings(std::string_view key, const std::vector<std::string>& list) {
    std::string text = "[";
    for (size_t i = 0; i < list.size(); ++i) text += (i ? ",\n    " : "\n    ") + quoted(list[i]);
    text += "\n  ]";
    member(key, text);
  }
  std::string done() { return first_ ? "{}" : out_ + "\n}"; }

 private:
  std::string out_;
  bool first_ = true;
};

// A stored raw member must be one JSON value, or the file would not read back.
Status checkRaw(std::string_view key, const std::string& raw) {
  if (raw.empty()) return Ok();
  if (auto v = rawjson::ReadAll(raw); !v)
    return Fail(Wrapf(v.error(), "config: {} не JSON: {}", key, v.error()));
  return Ok();
}

}  // namespace

// ---- Directories ---------------------------------------------------------------

std::string DataDir() {
  std::string dir = JoinPath(baseDataDir(), kAppDirName);
  (void)MakeDirs(dir, 0700);
  return dir;
}

std::string LogDir() {
  std::string dir = JoinPath(DataDir(), "logs");
  (void)MakeDirs(dir, 0700);
  return dir;
}

bool IsLocalDevURL(std::string_view url) {
  std::string s = ToLowerASCII(TrimSpace(url));
  return s.empty() || s.find("127.0.0.1") != std::string::npos || s.find("localhost") != std::string::npos ||
         s.find("[::1]") != std::string::npos;
}

std::string DeviceNameFor(std::string_view hostName) {
  if (hostName.empty()) return "Мой компьютер";
  return TruncateUTF8(hostName, 64);
}

// ---- Settings ------------------------------------------------------------------

Settings::Settings() : clock_(&SystemClockRef()) {
  BaseURL = defaultBaseURL();
  DeviceName = DeviceNameFor(hostName());
}

Settings::Settings(const Settings& o) : SettingsFields(), clock_(nullptr) {
  std::lock_guard lk(o.mu_);
  static_cast<SettingsFields&>(*this) = static_cast<const SettingsFields&>(o);
  path_ = o.path_;
  clock_ = o.clock_;
}

Settings& Settings::operator=(const Settings& o) {
  if (this == &o) return *this;
  std::scoped_lock lk(mu_, o.mu_);
  static_cast<SettingsFields&>(*this) = static_cast<const SettingsFields&>(o);
  path_ = o.path_;
  clock_ = o.clock_;
  return *this;
}

void Settings::SetClock(Clock& c) {
  std::lock_guard lk(mu_);
  clock_ = &c;
}

std::string Settings::Dir() const {
  size_t slash = path_.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path_.substr(0, slash);
}

std::string Settings::serializeLocked() const {
  ObjectWriter w;
  w.str("baseUrl", BaseURL);
  w.boolean("autoConnect", AutoConnect);
  w.boolean("launchAtLogin", LaunchAtLogin);
  w.boolean("sendErrorLogs", SendErrorLogs);
  w.boolean("notifications", Notifications);
  if (!PaymentBrowser.empty()) w.str("paymentBrowser", PaymentBrowser);
  w.str("preferredCountry", PreferredCountry);
  w.str("preferredProtocol", PreferredProtocol);
  if (ProtocolChosen) w.boolean("protocolChosen", true);
  w.boolean("allowLanAccess", AllowLanAccess);
  w.str("deviceName", DeviceName);
  w.boolean("minimizeToTray", MinimizeToTray);
  w.boolean("autoUpdate", AutoUpdate);
  if (DataConsentVersion != 0) w.number("dataConsentVersion", DataConsentVersion);
  if (!DataConsentAt.empty()) w.str("dataConsentAt", DataConsentAt);
  if (!APIAlternateHosts.empty()) w.strings("apiAlternateHosts", APIAlternateHosts);
  if (!APIAlternateHostsAt.empty()) w.str("apiAlternateHostsAt", APIAlternateHostsAt);
  if (!DiagUpload.empty()) w.member("diagUpload", DiagUpload);
  if (!APIDoorsSigned.empty()) w.member("apiDoorsSigned", APIDoorsSigned);
  if (!APIDomainsSigned.empty()) w.member("apiDomainsSigned", APIDomainsSigned);
  if (!APIDoorsRevokedKids.empty()) w.strings("apiDoorsRevokedKids", APIDoorsRevokedKids);
  if (APIDoorsRevokeV != 0) w.number("apiDoorsRevokeV", APIDoorsRevokeV);
  if (KillSwitchServer) w.boolean("killSwitchServer", *KillSwitchServer);
  if (KillSwitchAccountOff) w.boolean("killSwitchAccountOff", true);
  if (!AttemptCircles.empty()) w.member("attemptCircles", AttemptCircles);
  return w.done();
}

Status Settings::saveLocked() const {
  if (path_.empty()) return Fail(Error::New("config: путь не задан"));
  for (const auto& [key, raw] : {std::pair<std::string_view, const std::string*>{"diagUpload", &DiagUpload},
                                 {"apiDoorsSigned", &APIDoorsSigned},
                                 {"apiDomainsSigned", &APIDomainsSigned},
                                 {"attemptCircles", &AttemptCircles}})
    if (auto st = checkRaw(key, *raw); !st) return st;
  return WriteFileAtomic(path_, serializeLocked(), 0600);
}

Status Settings::Save() const {
  std::lock_guard lk(mu_);
  return saveLocked();
}

bool Settings::HasDataConsent() const {
  std::lock_guard lk(mu_);
  return DataConsentVersion == kDataConsentVersion;
}

std::string Settings::DataConsentHeader() const {
  std::lock_guard lk(mu_);
  if (DataConsentVersion != kDataConsentVersion) return "";
  return fmt::format("v{};{}", DataConsentVersion, DataConsentAt);
}

Status Settings::AcceptDataConsent(Time at) {
  std::lock_guard lk(mu_);
  DataConsentVersion = kDataConsentVersion;
  DataConsentAt = FormatRFC3339Seconds(at, 0);
  return saveLocked();
}

Status Settings::SetAPIAlternateHosts(std::vector<std::string> hosts) {
  std::lock_guard lk(mu_);
  APIAlternateHostsAt = hosts.empty() ? "" : FormatRFC3339Seconds(clock_->Now(), 0);
  APIAlternateHosts = std::move(hosts);
  return saveLocked();
}

std::vector<std::string> Settings::SavedAPIAlternateHosts() const { return savedCopy(APIAlternateHosts); }

std::vector<std::string> Settings::FreshAPIAlternateHosts(Time now) const {
  std::lock_guard lk(mu_);
  auto at = ParseRFC3339(APIAlternateHostsAt);
  if (!at) return {};
  if (now - *at >= kAlternateHostsMaxAge) return {};
  if (*at - now > kAlternateHostsMaxAhead) return {};
  return APIAlternateHosts;
}

Status Settings::SetDiagUpload(std::string raw) { return store(DiagUpload, std::move(raw)); }

std::string Settings::SavedDiagUpload() const { return savedCopy(DiagUpload); }

Status Settings::SetAPIDoorsSigned(std::string raw) { return store(APIDoorsSigned, std::move(raw)); }

std::string Settings::SavedAPIDoorsSigned() const { return savedCopy(APIDoorsSigned); }

Status Settings::SetAPIDomainsSigned(std::string raw) { return store(APIDomainsSigned, std::move(raw)); }

std::string Settings::SavedAPIDomainsSigned() const { return savedCopy(APIDomainsSigned); }

Status Settings::AddAPIDoorsRevoked(std::string_view kid, std::int64_t version) {
  std::lock_guard lk(mu_);
  if (std::find(APIDoorsRevokedKids.begin(), APIDoorsRevokedKids.end(), kid) == APIDoorsRevokedKids.end())
    APIDoorsRevokedKids.emplace_back(kid);
  if (version > APIDoorsRevokeV) APIDoorsRevokeV = version;
  return saveLocked();
}

std::pair<std::vector<std::string>, std::int64_t> Settings::SavedAPIDoorsRevoked() const {
  std::lock_guard lk(mu_);
  return {APIDoorsRevokedKids, APIDoorsRevokeV};
}

std::pair<bool, Status> Settings::SetKillSwitchServer(std::optional<bool> v) {
  std::lock_guard lk(mu_);
  if (KillSwitchServer == v) return {false, Ok()};
  KillSwitchServer = v;
  return {true, saveLocked()};
}

std::optional<bool> Settings::SavedKillSwitchServer() const { return savedCopy(KillSwitchServer); }

Status Settings::SetKillSwitchAccountOff(bool v) {
  std::lock_guard lk(mu_);
  if (KillSwitchAccountOff == v) return Ok();
  KillSwitchAccountOff = v;
  return saveLocked();
}

bool Settings::SavedKillSwitchAccountOff() const { return savedCopy(KillSwitchAccountOff); }

Status Settings::SetAttemptCircles(std::string raw) { return store(AttemptCircles, std::move(raw)); }

std::string Settings::SavedAttemptCircles() const { return savedCopy(AttemptCircles); }

// ---- Load ----------------------------------------------------------------------

Settings Load(const std::string& dir) {
  Settings s;
  s.path_ = JoinPath(dir, kSettingsFile);
  if (auto text = ReadFile(s.path_)) decodeOver(s, *text);

  std::string env;
  if (const char* v = std::getenv("RUVO_API_URL")) env = TrimSpace(v);
  if (!env.empty())
    s.BaseURL = env;
  else if (IsLocalDevURL(s.BaseURL))
    s.BaseURL = defaultBaseURL();
  s.BaseURL = trimTrailingSlashes(std::move(s.BaseURL));
  // A value made only of slashes would leave no URL at all.
  if (s.BaseURL.empty()) s.BaseURL = trimTrailingSlashes(defaultBaseURL());

  if (!(s.ProtocolChosen && (s.PreferredProtocol == "amneziawg" || s.PreferredProtocol == "vless-reality")))
    s.PreferredProtocol = "auto";
  s.MinimizeToTray = false;
  return s;
}

}  // namespace ruvo::config
