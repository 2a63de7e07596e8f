/*
 * Builds the support report from a Source and renders it as Russian text or as JSON. Collect calls
 * each Source method once and matches the interfaces recorded at engine start against the current
 * ones. It then derives warnings from the gathered fields, while Text and ToJson only read the
 * finished Report. The JsonFields tables drive WriteFields, and the snapshot member goes through
 * the engine's own JSON codec. The last step of both outputs is the log scrubber: the text is
 * scrubbed as one string, the JSON string by string.
 */
#include "diagnostics/report.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/json_fields.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "logging/logging.h"
#include "logging/redact.h"
#include "netguard/detect.h"

namespace ruvo::diagnostics {

namespace {

// Name beginnings of other programs' tunnels.
constexpr std::array<std::string_view, 9> kTunnelLikePrefixes = {
    "utun", "tun", "tap", "wg", "ppp", "ipsec", "nordlynx", "proton", "tailscale",
};

// The snapshot member: the engine's own JSON form.
struct SnapshotCodec {
  static void Put(Json& j, const char* key, const engine::Snapshot& s) { j[key] = engine::SnapshotJson(s); }
  // A missing or non-object member counts as absent and the status is left alone; otherwise the
  // engine's parser fills out.
  static bool Get(const Json& j, const char* key, engine::Snapshot& out, ruvo::Status&) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return false;
    out = engine::SnapshotFromJson(*it);
    return true;
  }
};

// Every string inside j through the log scrubber (object keys are ours and stay).
void RedactStrings(Json& j) {
  // Strings are replaced by their scrubbed copy. Arrays and objects recurse over their values
  // only, so object keys pass through unchanged. Numbers, booleans and null are left as they are.
  if (j.is_string()) {
    j = logging::RedactString(j.get_ref<const std::string&>());
  } else if (j.is_structured()) {
    for (auto& v : j) RedactStrings(v);
  }
}

const char* Bool(bool v) { return v ? "true" : "false"; }

}  // namespace

// The key order here is the member order of the JSON.
constexpr auto JsonFields(For<ForeignIface>) {
  return std::tuple{Key("name", &ForeignIface::Name), Key("tunnelLike", &ForeignIface::TunnelLike),
                    Key("up", &ForeignIface::Up)};
}

// Members marked kOmitEmpty are dropped when empty. LogTail has no key, so the JSON never carries
// log lines.
constexpr auto JsonFields(For<Report>) {
  return std::tuple{Key("generatedAt", &Report::GeneratedAt),
                    Key("appVersion", &Report::AppVersion),
                    Key("os", &Report::OS),
                    Key("arch", &Report::Arch),
                    Key("secureBackend", &Report::SecureBackend),
                    Key("tunnelBackend", &Report::TunnelBackend),
                    Key("helperInstalled", &Report::HelperInstalled),
                    Key("dnsInTunnel", &Report::DNSInTunnel),
                    Key("dnsNote", &Report::DNSNote, kOmitEmpty),
                    Key("loggedIn", &Report::LoggedIn),
                    Key("emailMasked", &Report::EmailMasked, kOmitEmpty),
                    Key("deviceRegistered", &Report::DeviceRegistered),
                    Key("controlPlane", &Report::ControlPlane),
                    Key("controlPlaneOk", &Report::ControlPlaneOK),
                    Key("controlPlaneError", &Report::ControlPlaneError, kOmitEmpty),
                    Key<SnapshotCodec>("state", &Report::State),
                    Key("foreignInterfaces", &Report::ForeignInterfaces),
                    Key("ownInterface", &Report::OwnInterface, kOmitEmpty),
                    Key("logPath", &Report::LogPath, kOmitEmpty),
                    Key("warnings", &Report::Warnings, kOmitEmpty)};
}

std::string Source::LogPath() { return logging::LogPath(); }
std::string Source::LogTail(int n) { return logging::Tail(n); }

// The match is a prefix test on the lower-cased name: "WG0" becomes "wg0" and matches "wg", and
// "tunnel0" matches "tun"; "eth0" matches nothing.
bool TunnelLikeName(std::string_view name) {
  const std::string lower = ToLowerASCII(name);
  return std::any_of(kTunnelLikePrefixes.begin(), kTunnelLikePrefixes.end(),
                     [&](std::string_view p) { return lower.starts_with(p); });
}

Report Collect(const Context& ctx, Source& src, Clock& clock) {
  Report r;
  r.GeneratedAt = clock.Now();
  r.AppVersion = src.AppVersion();
  r.OS = std::string(build::kPlatform);
  r.Arch = std::string(build::kArch);
  r.SecureBackend = src.SecureBackend();
  r.TunnelBackend = src.TunnelBackend();
  r.HelperInstalled = src.HelperInstalled();
  // When the source cannot tell, DNSInTunnel stays false and DNSNote stays empty.
  if (auto dns = src.DNSInTunnel()) {
    r.DNSInTunnel = dns->InTunnel;
    r.DNSNote = dns->Note;
  }
  r.LoggedIn = src.LoggedIn();
  r.EmailMasked = src.EmailMasked();
  r.DeviceRegistered = src.DeviceRegistered();
  r.ControlPlane = src.ControlPlaneURL();
  if (auto st = src.CheckControlPlane(ctx); st) {
    r.ControlPlaneOK = true;
  } else {
    // Only the message is kept, scrubbed here so the stored field holds the scrubbed form before
    // it is copied into a warning.
    r.ControlPlaneError = logging::RedactString(st.error().Message());
  }
  r.State = src.Status();

  // The interfaces present at the engine's start, looked up among those present now.
  std::map<std::string, const netguard::Iface*> now;
  auto ifaces = src.Interfaces();
  if (ifaces)
    for (const auto& ifc : *ifaces) now.emplace(ifc.Name, &ifc);
  for (const std::string& name : src.Baseline().ForeignNames()) {
    ForeignIface f{.Name = name};
    if (auto it = now.find(name); it != now.end()) {
      // An interface counts as tunnel-like if the kernel marks it point-to-point or its name has a
      // tunnel prefix.
      f.TunnelLike = it->second->PointToPoint || TunnelLikeName(name);
      f.Up = it->second->Up;
    }
    r.ForeignInterfaces.push_back(std::move(f));
  }
  // Sorting makes the output independent of the order in which the Baseline lists names.
  std::sort(r.ForeignInterfaces.begin(), r.ForeignInterfaces.end(),
            [](const ForeignIface& a, const ForeignIface& b) { return a.Name < b.Name; });

  // For example, interface "tun0" with index 7 gives "tun0 (индекс 7)".
  if (!r.State.InterfaceName.empty())
    r.OwnInterface = fmt::format("{} (индекс {})", r.State.InterfaceName, r.State.InterfaceIndex);
  r.LogPath = src.LogPath();
  r.LogTail = src.LogTail(kTextLogLines);

  // The warning is added even when the error message is empty.
  if (!r.ControlPlaneOK) r.Warnings.push_back("Control Plane недоступен: " + r.ControlPlaneError);
  // The DNS warning applies only while connected, and the source's note is appended to it.
  if (r.State.State == engine::StateConnected && !r.DNSInTunnel)
    r.Warnings.push_back(
        "Имена разрешает не узел, а системный резолвер: трафик идёт через туннель, но сайты, заблокированные "
        "на уровне DNS, могут не открыться. " +
        r.DNSNote);
  // Only interfaces that are both tunnel-like and up are counted; gone ones fail both tests.
  const auto tunnels = std::count_if(r.ForeignInterfaces.begin(), r.ForeignInterfaces.end(),
                                     [](const ForeignIface& f) { return f.TunnelLike && f.Up; });
  if (tunnels > 0)
    r.Warnings.push_back(fmt::format(
        "Другие сетевые туннели в системе: {} (на macOS это обычно служебные — iCloud, Handoff). Мы их не "
        "трогаем; если адреса пересекутся, подключение остановится с объяснением.",
        tunnels));
  // A blocked connection repeats the engine's own message as a warning.
  if (r.State.State == engine::StateBlocked) r.Warnings.push_back("Подключение остановлено: " + r.State.Message);
  return r;
}

std::string Text(const Report& r) {
  std::string t;
  auto line = [&t](std::string_view s) {
    t += s;
    t += '\n';
  };
  // The DNS line is printed only in the connected state, where the flag means something.
  const bool connected = r.State.State == engine::StateConnected;
  line("Ruvo VPN — диагностика");
  line("Время: " + FormatRFC3339Seconds(r.GeneratedAt, LocalOffsetSeconds(r.GeneratedAt)));
  line(fmt::format("Версия: {}, ОС: {}/{}", r.AppVersion, r.OS, r.Arch));
  line("Хранилище секретов: " + r.SecureBackend);
  line("Туннель: " + r.TunnelBackend);
  if (connected)
    line(fmt::format("DNS через узел: {}{}", Bool(r.DNSInTunnel), r.DNSNote.empty() ? "" : " (" + r.DNSNote + ")"));
  line(fmt::format("Вход выполнен: {}{}", Bool(r.LoggedIn), r.EmailMasked.empty() ? "" : " (" + r.EmailMasked + ")"));
  line(fmt::format("Устройство зарегистрировано: {}", Bool(r.DeviceRegistered)));
  // There are three forms: reachable; unreachable with no message; unreachable with the scrubbed
  // error in parentheses.
  std::string reach = r.ControlPlaneOK                ? "доступен"
                      : r.ControlPlaneError.empty()   ? "недоступен"
                                                      : "недоступен (" + r.ControlPlaneError + ")";
  line(fmt::format("Control Plane: {} — {}", r.ControlPlane, reach));
  line(fmt::format("Состояние: {} ({})", r.State.State.str(), engine::Describe(r.State)));
  if (!r.OwnInterface.empty()) line("Наш интерфейс: " + r.OwnInterface);
  if (!r.State.Conflicts.empty()) {
    line("Конфликты:");
    for (const auto& c : r.State.Conflicts) line("  — " + netguard::Describe(c));
  }
  std::string foreign;
  // Names are joined with ", " in their sorted order, and "нет" stands in when the list is empty.
  for (const auto& f : r.ForeignInterfaces) foreign += (foreign.empty() ? "" : ", ") + f.Name;
  line("Чужие интерфейсы (не изменяются): " + (foreign.empty() ? std::string("нет") : foreign));
  for (const auto& w : r.Warnings) line("! " + w);
  if (!r.LogPath.empty()) line("Журнал: '" + r.LogPath + "'");
  if (!r.LogTail.empty()) {
    line("");
    line("—— журнал ——");
    line(r.LogTail);
  }
  // Scrubbing the assembled text covers the log tail and every field in one pass.
  return logging::RedactString(t);
}

// The fields are written first and then every string in the tree is scrubbed, so codec output is
// covered too.
Json ToJson(const Report& r) {
  Json j = WriteFields(r);
  RedactStrings(j);
  return j;
}

}  // namespace ruvo::diagnostics
