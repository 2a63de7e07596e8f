#include "app/devices.h"

#include <sys/utsname.h>

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "apiclient/errors.h"
#include "apiclient/idempotency.h"
#include "core/build_info.h"
#include "core/files.h"
#include "core/text.h"

namespace ruvo::app {

const Error ErrNoDeviceID = Error::New("не указано устройство");
const Error ErrEmptyDeviceName = Error::New("имя не может быть пустым");

namespace {

constexpr std::string_view kNone = "—";
constexpr size_t kMaxDeviceName = 64;

std::string localDate(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return std::string(kNone);
  return fmt::format("{:02}.{:02}.{:04}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

// The server asks for a new key: 409 with details.reason "device_key_revoked".
bool keyRevoked(const Error& err) {
  const apiclient::APIError* a = apiclient::AsAPIError(err);
  if (!a || a->Status != 409) return false;
  auto it = a->Details.find("reason");
  return it != a->Details.end() && it->second.is_string() && it->second.get<std::string>() == "device_key_revoked";
}

// The value of one os-release variable: shell-like, optionally quoted, with backslash
// escapes inside double quotes.
std::string osReleaseValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string_view v = std::string_view(line).substr(key.size() + 1);
    std::string out;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const bool dq = v.front() == '"';
      v = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < v.size(); ++i) {
        if (dq && v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
    } else {
      out = std::string(v);
    }
    return TrimSpace(out);
  }
  return {};
}

// "6.1.0" of "6.1.0-18-amd64": the leading version numbers; the whole release when it
// does not begin with one.
std::string kernelVersion(std::string_view release) {
  size_t n = 0;
  while (n < release.size() && ((release[n] >= '0' && release[n] <= '9') || release[n] == '.')) ++n;
  std::string_view v = release.substr(0, n);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return v.empty() ? TrimSpace(release) : std::string(v);
}

}  // namespace

// ---- Views -----------------------------------------------------------------------------

Json ToJson(const DeviceView& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["platform"] = v.Platform;
  j["status"] = v.Status;
  j["isCurrent"] = v.IsCurrent;
  j["lastSeen"] = v.LastSeen;
  j["paidUntil"] = v.PaidUntil;
  j["entitlementStatus"] = v.EntitlementStatus;
  j["needsPayment"] = v.NeedsPayment;
  return j;
}

Json ToJson(const DevicesView& v) {
  Json j = Json::object();
  Json list = Json::array();
  for (const DeviceView& d : v.Devices) list.push_back(ToJson(d));
  j["devices"] = std::move(list);
  j["slotsUsed"] = v.SlotsUsed;
  j["slotsLimit"] = v.SlotsLimit;
  j["note"] = v.Note;
  return j;
}

std::string HumanTime(const std::optional<Time>& t, Time now) {
  if (!t || *t == Time{}) return std::string(kNone);
  const Duration since = now - *t;
  if (since < std::chrono::minutes(1)) return "только что";
  if (since < std::chrono::hours(1))
    return fmt::format("{} мин назад", std::chrono::duration_cast<std::chrono::minutes>(since).count());
  if (since >= std::chrono::hours(24)) return localDate(*t);
  return fmt::format("{} ч назад", std::chrono::duration_cast<std::chrono::hours>(since).count());
}

std::string HumanDate(const std::optional<Time>& t) {
  if (!t || *t == Time{}) return std::string(kNone);
  return localDate(*t);
}

// ---- System version --------------------------------------------------------------------

std::string OSProductVersionFrom(std::string_view osRelease, std::string_view kernelRelease) {
  std::string name = osReleaseValue(osRelease, "PRETTY_NAME");
  std::string kernel = kernelRelease.empty() ? std::string() : "Linux " + kernelVersion(kernelRelease);
  if (!name.empty() && !kernel.empty()) return name + "; " + kernel;
  if (!name.empty()) return name;
  if (!kernel.empty()) return kernel;
  return "Linux";
}

std::string OSProductVersion() {
  std::string osRelease;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = ReadFile(path, 64 * 1024)) {
      osRelease = std::move(*text);
      break;
    }
  }
  struct utsname u {};
  std::string release = ::uname(&u) == 0 ? std::string(u.release) : std::string();
  return OSProductVersionFrom(osRelease, release);
}

// ---- Error classes ---------------------------------------------------------------------

bool RegistrationDeferrable(const Error& err) {
  if (apiclient::AsAPIError(err)) return apiclient::IsRetryable(err);
  return apiclient::IsTransportFailure(err) || Is(err, apiclient::ErrNetTimeout) ||
         Is(err, apiclient::ErrDialFailed) || apiclient::AsForeignReply(err) || Is(err, ErrDeadlineExceeded);
}

std::string RegistrationErrorClass(const Error& err) {
  if (const apiclient::APIError* a = apiclient::AsAPIError(err); a && !a->Code.empty()) return a->Code;
  if (Is(err, apiclient::ErrNetTimeout) || Is(err, ErrDeadlineExceeded)) return "network";
  return "other";
}

// ---- Registry --------------------------------------------------------------------------

DeviceRegistry::DeviceRegistry(DeviceDeps deps) : d_(std::move(deps)) {
  if (!d_.Clock) d_.Clock = &SystemClockRef();
}

void DeviceRegistry::note(const std::string& step) const {
  if (d_.NoteFirstRun) d_.NoteFirstRun(step);
}

Result<std::string> DeviceRegistry::EnsureDevice(const Context& ctx) {
  std::lock_guard lk(deviceMu_);
  return ensureLocked(ctx, "");
}

Result<apiclient::Device> DeviceRegistry::registerDevice(const Context& ctx, const std::string& installationID,
                                                         const std::string& publicKey, const std::string& nonce) {
  apiclient::RegisterDeviceInput in;
  in.Account = d_.Auth->UserID();
  in.Platform = std::string(build::kPlatform);
  in.InstallationID = installationID;
  in.PublicKey = publicKey;
  in.Name = d_.Settings ? d_.Settings->SavedDeviceName() : std::string();
  in.AppVersion = std::string(build::kAppVersion);
  in.OSVersion = OSProductVersion();
  in.Nonce = nonce;
  return d_.API->RegisterDevice(ctx, in);
}

Result<std::string> DeviceRegistry::ensureLocked(const Context& ctx, const std::string& nonce) {
  if (!d_.Auth->LoggedIn()) return Fail(apiclient::ErrNoSession);
  if (std::string id = d_.Auth->DeviceID(); !id.empty()) return id;

  auto inst = d_.Auth->InstallationID();
  if (!inst) return Fail(inst.error());
  auto pub = d_.Auth->DevicePublicKey();
  if (!pub) return Fail(pub.error());

  auto dev = registerDevice(ctx, *inst, *pub, nonce);
  if (!dev && keyRevoked(dev.error())) {
    // The server will not take this key again: a new pair, and the route issued for the
    // old one is of no further use.
    if (auto st = d_.Auth->RotateDeviceKey(); !st) return Fail(st.error());
    if (d_.DeleteCachedRoute) d_.DeleteCachedRoute();
    pub = d_.Auth->DevicePublicKey();
    if (!pub) return Fail(pub.error());
    dev = registerDevice(ctx, *inst, *pub, apiclient::RandomID("rekey_"));
  }
  if (!dev) {
    note("регистрация устройства: отказ " + RegistrationErrorClass(dev.error()));
    return Fail(dev.error());
  }

  if (auto st = d_.Auth->SetDeviceID(dev->ID); !st) return Fail(st.error());
  deviceGen_.fetch_add(1);
  note("устройство зарегистрировано");
  d_.Log.Info("устройство зарегистрировано", {{"platform", dev->Platform}});
  return dev->ID;
}

Result<std::string> DeviceRegistry::ReconcileDevice(const Context& ctx) {
  const std::string id = d_.Auth->DeviceID();
  if (!id.empty() && d_.Auth->LoggedIn()) {
    const std::uint64_t gen = deviceGen_.load();
    if (auto list = d_.API->ListDevices(ctx)) {
      bool live = false;
      for (const apiclient::Device& dev : list->Devices)
        if (dev.ID == id && dev.Status != "revoked") live = true;
      if (!live) {
        d_.Log.Info("сохранённое устройство не из этого аккаунта или отозвано, регистрируем заново");
        return ReregisterStale(ctx, gen);
      }
    }
  }
  return EnsureDevice(ctx);
}

Result<std::string> DeviceRegistry::ReregisterStale(const Context& ctx, std::uint64_t gen) {
  std::lock_guard lk(deviceMu_);
  if (deviceGen_.load() != gen) return ensureLocked(ctx, "");  // registered meanwhile
  if (d_.DeleteCachedRoute) d_.DeleteCachedRoute();
  if (auto st = d_.Auth->SetDeviceID(""); !st) return Fail(st.error());
  return ensureLocked(ctx, apiclient::RandomID("rereg_"));
}

Result<DevicesView> DeviceRegistry::Devices(const Context& ctx) {
  auto list = d_.API->ListDevices(ctx);
  if (!list) return Fail(list.error());
  const std::string local = d_.Auth->DeviceID();
  const Time now = d_.Clock->Now();
  DevicesView view;
  view.SlotsUsed = list->Slots.Used;
  view.SlotsLimit = list->Slots.Limit;
  view.Note = "Каждое устройство оплачивается отдельно: " + d_.PlanPriceLabel + " за устройство на 30 дней.";
  for (const apiclient::Device& dev : list->Devices) {
    DeviceView v;
    v.ID = dev.ID;
    v.Name = dev.Name;
    v.Platform = dev.Platform;
    v.Status = dev.Status;
    v.IsCurrent = dev.IsCurrent || (!local.empty() && dev.ID == local);
    v.LastSeen = HumanTime(dev.LastSeenAt, now);
    if (dev.Entitlement) {
      v.PaidUntil = HumanDate(dev.Entitlement->ExpiresAt);
      v.EntitlementStatus = dev.Entitlement->Status;
    }
    v.NeedsPayment = !apiclient::Active(dev.Entitlement);
    view.Devices.push_back(std::move(v));
  }
  return view;
}

Status DeviceRegistry::RevokeDevice(const Context& ctx, const std::string& id) {
  if (id.empty()) return Fail(ErrNoDeviceID);
  if (id == d_.Auth->DeviceID() && d_.DisconnectEngine) d_.DisconnectEngine();
  if (auto st = d_.API->RevokeDevice(ctx, id); !st) return st;
  d_.Log.Info("устройство отозвано");
  return Ok();
}

Status DeviceRegistry::RenameDevice(std::string_view name) {
  if (name.empty()) return Fail(ErrEmptyDeviceName);
  return d_.Settings->SetDeviceName(TruncateUTF8(name, kMaxDeviceName));
}

Status DeviceRegistry::AfterLogin(const Context& ctx) {
  auto id = ReconcileDevice(ctx);
  if (id || apiclient::NeedsPayment(id.error())) return Ok();
  if (RegistrationDeferrable(id.error())) {
    d_.Log.Warn("регистрация устройства после входа не прошла — повторим при первом запросе",
                {Attr::Err(id.error())});
    return Ok();
  }
  return Fail(id.error());
}

void DeviceRegistry::ReconcileOnStart(const Context& ctx) {
  if (auto id = ReconcileDevice(ctx); !id) d_.Log.Warn("сверка устройства при запуске не прошла", {Attr::Err(id.error())});
}

}  // namespace ruvo::app
