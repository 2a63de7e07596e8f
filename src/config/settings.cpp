#include "config/settings.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <type_traits>
#include <variant>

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

// ---- The fields ------------------------------------------------------------------

// A member kept as the raw JSON text it was read with.
struct RawJSON {
  std::string SettingsFields::*member;
};

using FieldRef = std::variant<std::string SettingsFields::*, bool SettingsFields::*, int SettingsFields::*,
                              std::int64_t SettingsFields::*, std::vector<std::string> SettingsFields::*,
                              std::optional<bool> SettingsFields::*, RawJSON>;

// One entry per file member, in the file's order; `omitEmpty` members are left out when
// empty, false, 0 or absent.
struct Field {
  std::string_view key;
  FieldRef ref;
  bool omitEmpty = false;
};

using F = SettingsFields;
constexpr Field kFields[] = {
    {"baseUrl", &F::BaseURL},
    {"autoConnect", &F::AutoConnect},
    {"launchAtLogin", &F::LaunchAtLogin},
    {"sendErrorLogs", &F::SendErrorLogs},
    {"notifications", &F::Notifications},
    {"paymentBrowser", &F::PaymentBrowser, true},
    {"preferredCountry", &F::PreferredCountry},
    {"preferredProtocol", &F::PreferredProtocol},
    {"protocolChosen", &F::ProtocolChosen, true},
    {"allowLanAccess", &F::AllowLanAccess},
    {"deviceName", &F::DeviceName},
    {"minimizeToTray", &F::MinimizeToTray},
    {"autoUpdate", &F::AutoUpdate},
    {"dataConsentVersion", &F::DataConsentVersion, true},
    {"dataConsentAt", &F::DataConsentAt, true},
    {"apiAlternateHosts", &F::APIAlternateHosts, true},
    {"apiAlternateHostsAt", &F::APIAlternateHostsAt, true},
    {"diagUpload", RawJSON{&F::DiagUpload}, true},
    {"apiDoorsSigned", RawJSON{&F::APIDoorsSigned}, true},
    {"apiDomainsSigned", RawJSON{&F::APIDomainsSigned}, true},
    {"apiDoorsRevokedKids", &F::APIDoorsRevokedKids, true},
    {"apiDoorsRevokeV", &F::APIDoorsRevokeV, true},
    {"killSwitchServer", &F::KillSwitchServer, true},
    {"killSwitchAccountOff", &F::KillSwitchAccountOff, true},
    {"attemptCircles", RawJSON{&F::AttemptCircles}, true},
};

// ---- Reading -------------------------------------------------------------------

// A whole number that fits N.
template <class N>
std::optional<N> wholeNumber(const rawjson::Value& v) {
  if (v.kind != rawjson::Kind::Number) return std::nullopt;
  auto n = rawjson::ParseInt(v.text);
  if (!n || *n < std::numeric_limits<N>::min() || *n > std::numeric_limits<N>::max()) return std::nullopt;
  return static_cast<N>(*n);
}

// Assigns one member's value to its field. False when the value has the wrong type,
// which ends the decoding (members before it are kept). Null keeps the default, except
// that it empties a list or an optional; a raw member takes any value as its text.
bool decodeMember(SettingsFields& f, std::string_view key, const rawjson::Value& v) {
  using rawjson::Kind;
  const Field* field = std::find_if(std::begin(kFields), std::end(kFields), [&](const Field& x) { return x.key == key; });
  if (field == std::end(kFields)) return true;  // unknown keys are ignored
  return std::visit(
      [&](auto ref) -> bool {
        if constexpr (std::is_same_v<decltype(ref), RawJSON>) {
          f.*(ref.member) = std::string(v.raw);
          return true;
        } else {
          auto& out = f.*ref;
          using T = std::remove_reference_t<decltype(out)>;
          if (v.kind == Kind::Null) {
            if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::optional<bool>>)
              out = T{};
            return true;
          }
          if constexpr (std::is_same_v<T, std::string>) {
            if (v.kind != Kind::String) return false;
            out = v.text;
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
            if (v.kind != Kind::Bool) return false;
            out = v.boolean;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (v.kind != Kind::Array) return false;
            T list;
            for (const rawjson::Value& item : v.items) {
              if (item.kind != Kind::String) return false;
              list.push_back(item.text);
            }
            out = std::move(list);
          } else {
            auto n = wholeNumber<T>(v);
            if (!n) return false;
            out = *n;
          }
          return true;
        }
      },
      field->ref);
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
  for (const Field& field : kFields) {
    std::visit(
        [&](auto ref) {
          if constexpr (std::is_same_v<decltype(ref), RawJSON>) {
            const std::string& raw = this->*(ref.member);
            if (!(field.omitEmpty && raw.empty())) w.member(field.key, raw);
          } else {
            const auto& v = this->*ref;
            using T = std::remove_cvref_t<decltype(v)>;
            if (field.omitEmpty && v == T{}) return;
            if constexpr (std::is_same_v<T, std::string>)
              w.str(field.key, v);
            else if constexpr (std::is_same_v<T, bool>)
              w.boolean(field.key, v);
            else if constexpr (std::is_same_v<T, std::optional<bool>>)
              v ? w.boolean(field.key, *v) : w.member(field.key, "null");
            else if constexpr (std::is_same_v<T, std::vector<std::string>>)
              w.strings(field.key, v);
            else
              w.number(field.key, v);
          }
        },
        field.ref);
  }
  return w.done();
}

Status Settings::saveLocked() const {
  if (path_.empty()) return Fail(Error::New("config: путь не задан"));
  for (const Field& field : kFields)
    if (const RawJSON* raw = std::get_if<RawJSON>(&field.ref))
      if (auto st = checkRaw(field.key, this->*(raw->member)); !st) return st;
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

Status Settings::SetDeviceName(std::string name) { return store(DeviceName, std::move(name)); }

std::string Settings::SavedDeviceName() const { return savedCopy(DeviceName); }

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
