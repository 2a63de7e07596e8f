#include "engine/choose.h"

#include <algorithm>

#include <fmt/format.h>

#include "apiclient/errors.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "engine/errors.h"
#include "logging/redact.h"
#include "secure/secure.h"
#include "tunnel/tunnel.h"

namespace ruvo::engine {

std::string endpointKey(const RouteEndpoint& ep) {
  std::string host;
  if (ep.protocol == kProtoAWG) {
    if (auto c = ep.Awg()) host = TrimSpace(c->host);
  } else if (ep.protocol == kProtoVLESS) {
    if (auto c = ep.Vless()) {
      host = TrimSpace(c->host) + ":" + std::to_string(c->port);
      for (const auto& t : c->transports)
        if (t.type == "ws-tls" && !t.serverName.empty()) host += ":" + t.serverName;
    }
  }
  return ep.nodeId + "|" + host;
}

std::string methodName(const RouteEndpoint& ep) {
  if (ep.protocol == kProtoAWG) {
    if (auto c = ep.Awg(); c && c->port != 0) return fmt::format("{}:{}", ep.protocol, c->port);
  }
  return ep.protocol;
}

std::string endpointHost(const RouteEndpoint& ep) {
  if (ep.protocol == kProtoAWG) {
    if (auto c = ep.Awg()) return c->host;
  } else if (ep.protocol == kProtoVLESS) {
    if (auto c = ep.Vless()) return c->host;
  }
  return "";
}

bool endpointUsable(const RouteEndpoint& ep) {
  if (ep.protocol != kProtoAWG) return true;
  auto c = ep.Awg();
  return c && !TrimSpace(c->host).empty();
}

std::string keyNode(std::string_view key) {
  auto bar = key.find('|');
  return std::string(bar == std::string_view::npos ? key : key.substr(0, bar));
}

void addTried(TriedSet& tried, const std::string& key) {
  if (key != "|") tried.insert(key);
}

int nextUsableWhere(const std::vector<RouteEndpoint>& eps, int from, TriedSet& tried,
                    const std::function<bool(const RouteEndpoint&)>& pred) {
  for (int i = from + 1; i < static_cast<int>(eps.size()); i++) {
    const std::string key = endpointKey(eps[i]);
    if (tried.contains(key) || !endpointUsable(eps[i])) {
      addTried(tried, key);
      continue;
    }
    if (!pred || pred(eps[i])) return i;
  }
  return -1;
}

namespace {
int scanSameNode(const std::vector<RouteEndpoint>& eps, int cur, const TriedSet& tried, const Supports& supports,
                 bool otherProtocolOnly) {
  const int n = static_cast<int>(eps.size());
  if (cur < 0 || cur >= n) return -1;
  const RouteEndpoint& c = eps[cur];
  const std::string curKey = endpointKey(c);
  for (int step = 1; step < n; step++) {
    int i = (cur + step) % n;
    const RouteEndpoint& e = eps[i];
    if (e.nodeId != c.nodeId) continue;
    const std::string key = endpointKey(e);
    if (tried.contains(key) || !endpointUsable(e) || !(supports && supports(e.protocol))) continue;
    if (otherProtocolOnly) {
      if (e.protocol == c.protocol) continue;
    } else if (e.protocol == c.protocol && key == curKey) {
      continue;
    }
    return i;
  }
  return -1;
}
}  // namespace

int nextMethodSameNode(const std::vector<RouteEndpoint>& eps, int cur, const TriedSet& tried, const Supports& supports) {
  return scanSameNode(eps, cur, tried, supports, false);
}

int otherProtocolSameNode(const std::vector<RouteEndpoint>& eps, int cur, const TriedSet& tried,
                          const Supports& supports) {
  return scanSameNode(eps, cur, tried, supports, true);
}

int slowTargets(const std::vector<RouteEndpoint>& eps, int cur, const TriedSet& tried, const Supports& supports) {
  if (cur < 0 || cur >= static_cast<int>(eps.size())) return 0;
  const std::string curKey = endpointKey(eps[cur]);
  std::set<std::string> keys;
  for (int i = 0; i < static_cast<int>(eps.size()); i++) {
    if (i == cur) continue;
    const std::string key = endpointKey(eps[i]);
    if (key == curKey || tried.contains(key) || !endpointUsable(eps[i]) || !(supports && supports(eps[i].protocol)))
      continue;
    keys.insert(key);
  }
  return static_cast<int>(keys.size());
}

int nextSlowTarget(const std::vector<RouteEndpoint>& eps, int cur, const TriedSet& tried, const Supports& supports) {
  const int n = static_cast<int>(eps.size());
  if (cur < 0 || cur >= n) return -1;
  const std::string curKey = endpointKey(eps[cur]);
  for (int step = 1; step < n; step++) {
    const int i = (cur + step) % n;
    const std::string key = endpointKey(eps[i]);
    if (key == curKey || tried.contains(key) || !endpointUsable(eps[i]) || !(supports && supports(eps[i].protocol)))
      continue;
    return i;
  }
  return -1;
}

std::pair<Context, CancelFunc> dialDeadlineFor(const Context& ctx, int index, int count, Clock& clock) {
  if (index < count - 1) return WithTimeout(ctx, 6s, clock);
  return WithCancel(ctx);
}

namespace {
bool isPrivilegeError(const Error& e) { return Is(e, tunnel::ErrNeedPrivileges) || Is(e, tunnel::ErrHelperUnavailable); }

bool isManifestError(const Error& e) {
  for (const Error* k : {&manifest::ErrSignatureInvalid, &manifest::ErrExpired, &manifest::ErrNotYetValid,
                         &manifest::ErrDeviceMismatch, &manifest::ErrUnknownKey, &manifest::ErrUnsupportedAlgorithm,
                         &manifest::ErrMalformedManifest})
    if (Is(e, *k)) return true;
  return false;
}

bool isCancellation(const Error& e) { return Is(e, ErrCanceled); }
}  // namespace

Reason classify(const std::optional<Error>& err) {
  if (!err) return Reason();
  const Error& e = *err;
  // A failed device opening is a tunnel-setup failure whatever its cause says.
  if (Is(e, ErrAdapterSetup)) return ReasonTunnelSetup;
  if (apiclient::IsAPICode(e, "ENTITLEMENT_INACTIVE")) return ReasonEntitlementInactive;
  if (apiclient::IsAPICode(e, "ENTITLEMENT_SUSPENDED")) return ReasonEntitlementSuspended;
  if (apiclient::IsAPICode(e, "NO_CAPACITY")) return ReasonNoCapacity;
  if (Is(e, ErrDeadlineExceeded)) return ReasonTimeout;
  if (isPrivilegeError(e)) return ReasonNeedPrivileges;
  if (Is(e, manifest::ErrExpired)) return ReasonManifestExpired;
  return ReasonHandshakeFailed;
}

Reason routeReason(const Error& e) {
  if (apiclient::IsAPICode(e, "REGION_UNAVAILABLE") || apiclient::IsCountryDown(e)) return ReasonRegionUnavailable;
  if (apiclient::IsAPICode(e, "NODE_UNAVAILABLE")) return ReasonHandshakeFailed;
  if (Is(e, apiclient::ErrNoSession)) return ReasonNoSession;
  if (apiclient::IsAPICode(e, "ENTITLEMENT_SUSPENDED")) return ReasonEntitlementSuspended;
  if (apiclient::NeedsPayment(e)) return ReasonEntitlementInactive;
  if (apiclient::IsAPICode(e, "NO_CAPACITY")) return ReasonNoCapacity;
  for (const Error* k : {&manifest::ErrSignatureInvalid, &manifest::ErrMalformedManifest, &manifest::ErrUnknownKey,
                         &manifest::ErrDeviceMismatch, &manifest::ErrUnsupportedAlgorithm})
    if (Is(e, *k)) return ReasonManifestInvalid;
  if (Is(e, manifest::ErrExpired) || Is(e, manifest::ErrNotYetValid)) return ReasonManifestExpired;
  return ReasonAPIError;
}

bool retryableRoute(const std::optional<Error>& err) {
  if (!err) return false;
  const Error& e = *err;
  if (isCancellation(e) || Is(e, ErrDeadlineExceeded) || Is(e, apiclient::ErrNoSession) || isManifestError(e))
    return false;
  if (apiclient::AsAPIError(e)) return apiclient::IsRetryable(e);
  return true;
}

Duration routeBudget(const std::optional<Error>& err) {
  const apiclient::APIError* a = apiclient::AsAPIError(err);
  if (a && a->Status == 503 && a->RetryAfter > Duration::zero()) return 180s;
  return 25s;
}

std::string routeFailMessage(const Error& e) {
  const apiclient::APIError* a = apiclient::AsAPIError(e);
  if (a && a->Code == "ENTITLEMENT_SUSPENDED" && !a->Message.empty()) return a->Message;
  if (a && a->Code == "NODE_UNAVAILABLE") return "Узел в этой стране сейчас не отвечает. Выберите другую или Авто";
  if (Is(e, manifest::ErrNotYetValid) || Is(e, manifest::ErrExpired))
    return "Проверьте дату, время и часовой пояс на компьютере и нажмите Подключить";
  if (isManifestError(e))
    return "Программа не смогла проверить ответ сервера. Обновите Ruvo VPN — ссылка в Telegram-канале " +
           std::string(deploy::Current().announcementChannel) + " и в письмах";
  if (routeBudget(e) == 180s) return "Сервер долго готовит подключение. Попробуйте ещё раз через минуту";
  if (retryableRoute(e)) return "Нет связи с сервером. Смените страну или нажмите Подключить";
  if (a && !a->Message.empty()) return a->Message;
  if (routeReason(e) == ReasonAPIError) return "";
  return shortError(e);
}

std::string routeFail(const Error& e, std::string_view before, std::string_view now) {
  if (!retryableRoute(e)) return "";
  if (!before.empty() && before != now) return "path_changed";
  if (const apiclient::APIError* a = apiclient::AsAPIError(e)) {
    if (a->Status < 500 || a->Code == "NODE_UNAVAILABLE") return "";
    return "server_slow";
  }
  if (Is(e, apiclient::ErrNetTimeout)) return "server_slow";
  return "network";
}

bool exclusionsLeftNothing(const RoutePreference* pref, const std::optional<Error>& err) {
  if (!pref || pref->ExcludeNodeIDs.empty() || !err) return false;
  return apiclient::IsAPICode(*err, "NODE_UNAVAILABLE") || apiclient::IsAPICode(*err, "NO_CAPACITY");
}

// Every error text that reaches a snapshot passes through here, so that scrubbing of
// secrets and identifiers applies in one place: the log redaction first, so that a cut
// never leaves half a secret behind, then the cut.
std::string shortText(std::string_view text) {
  std::string s = logging::RedactString(text);
  if (s.size() <= 200) return s;
  // Cut on a character boundary so that the message stays valid UTF-8 for JSON.
  return TruncateUTF8(s, 200) + "…";
}

std::string shortError(const Error& err) { return shortText(err.Message()); }

std::string triedOutcome(const Error& err) {
  const std::string s = ToLowerASCII(err.Message());
  for (std::string_view m : {"refused", "reset by peer", "connectex: no connection could be made"})
    if (s.find(m) != std::string::npos) return "refused";
  return "timeout";
}

namespace {
bool privateV4(const Addr& a) {
  if (!a.Is4()) return false;
  auto b = a.As4();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}
}  // namespace

std::string dataProbeURL(const RouteEndpoint& ep) {
  if (ep.protocol != kProtoAWG) return "";
  auto c = ep.Awg();
  if (!c || c->probeUrl.empty()) return "";
  const std::string& u = c->probeUrl;
  for (unsigned char ch : u)
    if (ch < 0x21 || ch == 0x7F) return "";  // control characters and blanks do not parse
  auto sep = u.find("://");
  if (sep == std::string::npos || ToLowerASCII(u.substr(0, sep)) != "http") return "";
  std::string rest = u.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string::npos || authority.empty() || authority[0] == '[') return "";
  std::string host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    std::string port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char d) { return d >= '0' && d <= '9'; })) return "";
  }
  auto addr = ParseAddr(host);
  if (!addr || !addr->Is4() || !privateV4(*addr)) return "";
  Prefix net = ep.TunnelPrefix();
  if (!net.IsValid() || !net.Contains(*addr)) return "";
  return "http://" + authority + tail;
}

std::optional<Addr> nodeProbeAddr(const RouteEndpoint& ep) {
  if (ep.protocol != kProtoAWG) return std::nullopt;
  auto c = ep.Awg();
  if (!c) return std::nullopt;
  for (const auto& d : c->dns)
    if (auto a = ParseAddr(d); a && a->Is4()) return *a;
  return std::nullopt;
}

int mtuFor(const RouteEndpoint& ep) {
  if (ep.protocol == kProtoVLESS) return 1280;
  if (auto c = ep.Awg(); c && c->mtu > 0) return static_cast<int>(std::min<std::int64_t>(c->mtu, 65535));
  return tunnel::DefaultMTU;
}

Prefix ownAddress(const RouteEndpoint& ep) {
  if (ep.protocol == kProtoAWG) {
    if (auto c = ep.Awg()) return c->AddressPrefix();
    return Prefix();
  }
  if (ep.protocol == kProtoVLESS) {
    Prefix net = ep.TunnelPrefix();
    if (!net.IsValid()) return Prefix();
    Prefix m = net.Masked();
    auto bytes = m.addr().As16();
    Addr first;
    if (m.addr().Is4()) {
      auto b = m.addr().As4();
      for (int i = 3; i >= 0; i--)
        if (++b[i] != 0) break;
      first = Addr::V4(b);
    } else {
      for (int i = 15; i >= 0; i--)
        if (++bytes[i] != 0) break;
      first = Addr::V6(bytes);
    }
    Prefix p(first, net.Bits());
    if (!p.IsValid() || !m.Contains(first)) return Prefix();
    return p;
  }
  return Prefix();
}

std::vector<Addr> endpointDNS(const RouteEndpoint& ep) {
  std::vector<std::string> dns;
  if (ep.protocol == kProtoAWG) {
    if (auto c = ep.Awg()) dns = c->dns;
  } else if (ep.protocol == kProtoVLESS) {
    if (auto c = ep.Vless()) dns = c->dns;
  }
  std::vector<Addr> out;
  for (const auto& d : dns)
    if (auto a = ParseAddr(TrimSpace(d))) out.push_back(*a);
  return out;
}

bool secretAccess(const Error& err) {
  if (Is(err, secure::ErrKeychainDenied)) return true;
  const std::string& s = err.Message();
  return s.find("keychain") != std::string::npos || s.find("связке ключей") != std::string::npos ||
         s.find("OSStatus -128") != std::string::npos;
}

}  // namespace ruvo::engine
