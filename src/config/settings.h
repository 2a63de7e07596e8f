// The user's settings file and the places where the window process keeps its files.
//
//   std::string dir = DataDir();                 // ~/.local/share/RuvoVPN, created 0700
//   Settings s = Load(dir);                      // never fails: defaults for what is missing
//   s.AutoConnect = true;                        // settings screen: change fields, then
//   s.Save();                                    // "settings.json", two-space indented
//   s.SetAPIAlternateHosts({"a.example"});      // API-supplied state: stored and saved at once
//   std::string h = s.DataConsentHeader();       // "v2;2026-01-02T03:04:05Z" once accepted
//
// The file also holds state learned from the service's API (alternate hosts, signed door
// and domain lists, revocations, attempt statistics, the server's kill-switch verdict).
// Those fields are read and written through the Saved.../Set... methods, which take the
// object's lock; the remaining fields belong to the settings screen, which changes them
// directly and then calls Save.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace ruvo::config {

// The version of the data-processing consent this build asks for.
inline constexpr int kDataConsentVersion = 2;

// Name of the settings file inside the directory given to Load.
inline constexpr std::string_view kSettingsFile = "settings.json";

// The per-user data directory: $XDG_DATA_HOME (else $HOME/.local/share); when neither is
// known, the user's configuration directory; when that is unknown either, the temporary
// directory; joined with "RuvoVPN". Created (0700) on every call; a failure to create it
// shows up later, when a file in it is written.
std::string DataDir();
// DataDir joined with "logs", created the same way.
std::string LogDir();

// The privileged service's data directory, the one place its files live (the guard
// state among them). Owned by root and made by the service; nothing here creates it.
inline constexpr std::string_view kServiceDataDir = "/var/lib/ruvo-vpn";

// A base URL that points at a developer's own machine: empty, or naming 127.0.0.1,
// localhost or [::1].
bool IsLocalDevURL(std::string_view url);

// The device name for a host name: its first 64 bytes (never splitting a character), or
// "Мой компьютер" when the host name is unknown (empty).
std::string DeviceNameFor(std::string_view hostName);

// The serialised fields, kept apart from the lock so that a Settings can be copied.
struct SettingsFields {
  std::string BaseURL;                 // "baseUrl", no trailing "/"
  bool AutoConnect = false;            // "autoConnect"
  bool LaunchAtLogin = false;          // "launchAtLogin"
  bool SendErrorLogs = true;           // "sendErrorLogs"
  bool Notifications = true;           // "notifications"
  std::string PaymentBrowser;          // "paymentBrowser", left out when empty
  std::string PreferredCountry;        // "preferredCountry"
  std::string PreferredProtocol = "auto";  // "preferredProtocol": auto, amneziawg, vless-reality
  bool ProtocolChosen = false;         // "protocolChosen", left out when false
  bool AllowLanAccess = true;          // "allowLanAccess"
  std::string DeviceName;              // "deviceName"
  bool MinimizeToTray = false;         // "minimizeToTray" (always false after Load)
  bool AutoUpdate = true;              // "autoUpdate"
  int DataConsentVersion = 0;          // "dataConsentVersion", left out when 0
  std::string DataConsentAt;           // "dataConsentAt", left out when empty
  std::vector<std::string> APIAlternateHosts;  // "apiAlternateHosts", left out when empty
  std::string APIAlternateHostsAt;     // "apiAlternateHostsAt", left out when empty
  std::string DiagUpload;              // "diagUpload": raw JSON, left out when empty
  std::string APIDoorsSigned;          // "apiDoorsSigned": raw JSON, left out when empty
  std::string APIDomainsSigned;        // "apiDomainsSigned": raw JSON, left out when empty
  std::vector<std::string> APIDoorsRevokedKids;  // "apiDoorsRevokedKids", left out when empty
  std::int64_t APIDoorsRevokeV = 0;    // "apiDoorsRevokeV", left out when 0
  std::optional<bool> KillSwitchServer;  // "killSwitchServer", left out when absent
  bool KillSwitchAccountOff = false;   // "killSwitchAccountOff", left out when false
  std::string AttemptCircles;          // "attemptCircles": raw JSON, left out when empty
};

class Settings : public SettingsFields {
 public:
  // The defaults, with no file path (Save refuses until Load has set one).
  Settings();
  // Copies take the source's fields under its lock and get a lock of their own.
  Settings(const Settings& o);
  Settings& operator=(const Settings& o);

  // Writes the file whole: the JSON text with two-space indentation goes to the path
  // with ".tmp" appended (0600) and is renamed over the path. The directory must exist.
  Status Save() const;

  const std::string& Path() const { return path_; }
  std::string Dir() const;

  // Data-processing consent.
  bool HasDataConsent() const;
  // "v2;<time accepted>" once the current version is accepted, else "".
  std::string DataConsentHeader() const;
  // Stores the current version and `at` (UTC, whole seconds), then saves.
  Status AcceptDataConsent(Time at);

  // State supplied by the API. Saved... return copies taken under the lock; Set...
  // store under the lock and save, returning the save's result.
  Status SetAPIAlternateHosts(std::vector<std::string> hosts);
  std::vector<std::string> SavedAPIAlternateHosts() const;
  // The stored hosts while their stamp is less than 7 days old and not more than an
  // hour ahead of `now`; nothing otherwise (also when the stamp does not parse).
  std::vector<std::string> FreshAPIAlternateHosts(Time now) const;

  Status SetDiagUpload(std::string raw);
  std::string SavedDiagUpload() const;
  Status SetAPIDoorsSigned(std::string raw);
  std::string SavedAPIDoorsSigned() const;
  Status SetAPIDomainsSigned(std::string raw);
  std::string SavedAPIDomainsSigned() const;

  // Adds the key id when not listed yet and raises the revocation version when `version`
  // is higher; always saves.
  Status AddAPIDoorsRevoked(std::string_view kid, std::int64_t version);
  std::pair<std::vector<std::string>, std::int64_t> SavedAPIDoorsRevoked() const;

  // Saves only when the value differs (absent and present differ); first is whether it
  // changed.
  std::pair<bool, Status> SetKillSwitchServer(std::optional<bool> v);
  std::optional<bool> SavedKillSwitchServer() const;
  // Saves only when the value differs.
  Status SetKillSwitchAccountOff(bool v);
  bool SavedKillSwitchAccountOff() const;

  // The device name, for callers on other threads than the settings screen (the
  // device registry renames and reads it while API state may be saved).
  Status SetDeviceName(std::string name);
  std::string SavedDeviceName() const;

  // An empty value removes "attemptCircles".
  Status SetAttemptCircles(std::string raw);
  std::string SavedAttemptCircles() const;

  // The clock that stamps "apiAlternateHostsAt" (tests hand in a manual clock). The
  // clock must outlive this object.
  void SetClock(Clock& c);

 private:
  friend Settings Load(const std::string& dir);
  std::string serializeLocked() const;
  Status saveLocked() const;
  // A copy of a member taken under the lock.
  template <class T>
  T savedCopy(const T& member) const {
    std::lock_guard lk(mu_);
    return member;
  }
  // Stores a member under the lock and saves.
  template <class T>
  Status store(T& member, T value) {
    std::lock_guard lk(mu_);
    member = std::move(value);
    return saveLocked();
  }

  std::string path_;
  Clock* clock_;
  mutable std::mutex mu_;
};

// Reads "settings.json" in `dir` over the defaults and applies the start-up rules: the
// RUVO_API_URL override, the default endpoint instead of a local development address,
// no trailing "/", "auto" unless a protocol was chosen explicitly, MinimizeToTray off.
// An unreadable or damaged file never fails the load: what could be decoded is kept.
Settings Load(const std::string& dir);

}  // namespace ruvo::config
