/*
 * Builds the proxy core's JSON configuration from decoded credentials and one of their transports.
 * BuildConfig first rejects unknown transport types and transports without a port. It then
 * assembles the VLESS user, a stream section specific to tcp-reality, ws-tls or kcp, the mux
 * choice and the routing rules, and serialises the whole tree to text. StripEarlyData rewrites the
 * WebSocket path and CleanDirectApps filters the application list before either reaches the
 * configuration.
 */
#include "vless/config.h"

#include <algorithm>

#include "core/json.h"
#include "core/text.h"

namespace ruvo::vless {

namespace {

// An all-whitespace input gives an empty view, which CleanDirectApps then drops.
std::string_view trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The same keep-alive socket options go on the tcp-reality and ws-tls streams; the kcp stream gets
// none.
Json keepAlive() { return Json{{"tcpKeepAliveIdle", 30}, {"tcpKeepAliveInterval", 15}}; }

// Zero or negative means unset: an MTU of 0 becomes 1200, while 1400 is kept.
int orDefault(int v, int def) { return v < 1 ? def : v; }

}  // namespace

std::string StripEarlyData(std::string_view path) {
  const auto q = path.find('?');
  if (q == std::string_view::npos) return std::string(path);
  std::string out(path.substr(0, q));
  std::string_view query = path.substr(q + 1);
  std::vector<std::string_view> keep;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    // Empty items from doubled or trailing '&' are dropped along with ed, so "/ws?a&&ed=1&"
    // becomes "/ws?a"; the match is on "ed" or the prefix "ed=", so a key such as "edge=1"
    // survives.
    if (!item.empty() && item != "ed" && !item.starts_with("ed=")) keep.push_back(item);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  for (std::size_t i = 0; i < keep.size(); ++i) {
    // The '?' is written only when something is kept: "/ws?ed=2048" becomes plain "/ws".
    out += i == 0 ? '?' : '&';
    out += keep[i];
  }
  return out;
}

std::vector<std::string> CleanDirectApps(const std::vector<std::string>& folders) {
  const std::string self = std::string(kCoreName) + "/";
  std::vector<std::string> out;
  for (const auto& f : folders) {
    std::string s(trimmed(f));
    // Duplicates are judged after trimming, so " app/ " and "app/" count once, and the first
    // occurrence keeps its place.
    if (s.empty() || s == "self/" || s == self) continue;
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> BuildConfig(const Credentials& c, const std::string& addrOverride, bool quicBlocked,
                                const std::vector<std::string>& directApps, const Transport& t) {
  // The type is checked before the port, so an unknown type reports ErrUnknownTransport rather
  // than a missing port.
  if (t.Type != kTcpReality && t.Type != kWsTls && t.Type != kKcp) return Fail(ErrUnknownTransport);
  const int port = c.EffectivePort(t);
  // EffectivePort gives 0 for kcp without its own port, and for tcp-reality when neither the
  // transport nor the credentials carry one.
  if (port == 0) return Fail(ErrNoTransportPort);

  Json user{{"id", c.UUID}, {"encryption", "none"}};
  // Flow applies only to tcp-reality; a flow in credentials used with ws-tls or kcp is left out of
  // the user.
  const bool flow = t.Type == kTcpReality && c.Flow && !c.Flow->empty();
  if (flow) user["flow"] = *c.Flow;

  Json stream;
  if (t.Type == kTcpReality) {
    stream = Json{{"network", "tcp"},
                  {"security", "reality"},
                  {"sockopt", keepAlive()},
                  {"realitySettings",
                   {{"serverName", c.ServerName},
                    {"fingerprint", c.Fingerprint.empty() ? "ios" : c.Fingerprint},
                    {"publicKey", c.PublicKey},
                    {"shortId", c.ShortID},
                    {"spiderX", c.SpiderX.empty() ? "/" : c.SpiderX}}}};
  } else if (t.Type == kWsTls) {
    // ws-tls takes its TLS server name and WebSocket host from the transport, not from the
    // credentials' ServerName used for REALITY, and offers only http/1.1.
    stream = Json{{"network", "ws"},
                  {"security", "tls"},
                  {"tlsSettings",
                   {{"serverName", t.ServerName},
                    {"fingerprint", c.Fingerprint.empty() ? "ios" : c.Fingerprint},
                    {"alpn", Json::array({"http/1.1"})}}},
                  {"wsSettings", {{"path", StripEarlyData(t.Path)}, {"host", t.ServerName}, {"heartbeatPeriod", 20}}},
                  {"sockopt", keepAlive()}};
  } else {
    // Without a Finalmask, a default-constructed Mask supplies the type and password.
    const Mask mask = t.Finalmask.value_or(Mask{});
    stream = Json{{"network", "kcp"},
                  {"kcpSettings",
                   {{"mtu", orDefault(t.MTU, 1200)},
                    {"tti", orDefault(t.TTI, 20)},
                    {"uplinkCapacity", orDefault(t.UplinkCapacity, 5)},
                    {"downlinkCapacity", orDefault(t.DownlinkCapacity, 20)},
                    {"congestion", t.Congestion.value_or(true)}}},
                  {"finalmask",
                   {{"udp", Json::array({Json{{"type", mask.Type}, {"settings", {{"password", mask.Password}}}}})}}}};
  }

  // Mux is on by default. kcp always keeps it, a tcp-reality flow turns it off, and otherwise only
  // a mux object with enabled false turns it off; absent mux settings leave it on.
  bool mux = true;
  if (t.Type == kKcp) mux = true;
  else if (flow) mux = false;
  else if (c.Mux && !c.Mux->Enabled) mux = false;

  Json proxy{{"tag", "proxy"},
             {"protocol", "vless"},
             {"settings",
              {{"vnext", Json::array({Json{{"address", addrOverride.empty() ? c.Host : addrOverride},
                                           {"port", port},
                                           {"users", Json::array({user})}}})}}},
             {"streamSettings", stream}};
  if (mux) {
    // A concurrency of zero or less, or no mux object at all, gives 8.
    const int conc = c.Mux && c.Mux->Concurrency > 0 ? c.Mux->Concurrency : 8;
    // xudpProxyUDP443 follows quicBlocked, so UDP to port 443 carried over the mux is refused
    // whenever the routing rule below blocks QUIC.
    proxy["mux"] = Json{{"enabled", true}, {"concurrency", conc}, {"xudpProxyUDP443", quicBlocked ? "reject" : "allow"}};
  }

  Json rules = Json::array();
  // The direct-applications rule is added only when the cleaned list is non-empty and comes before
  // the QUIC rule, which sends UDP to port 443 to the blackhole outbound.
  if (auto apps = CleanDirectApps(directApps); !apps.empty())
    rules.push_back(Json{{"type", "field"}, {"process", apps}, {"outboundTag", "direct"}});
  if (quicBlocked)
    rules.push_back(Json{{"type", "field"}, {"network", "udp"}, {"port", "443"}, {"outboundTag", "block"}});

  // Access logging is off, and the statsOutbound policy flags ask the core to count the outbounds'
  // uplink and downlink traffic.
  Json cfg{{"log", {{"loglevel", "warning"}, {"access", "none"}, {"dnsLog", false}}},
           {"stats", Json::object()},
           {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
           {"outbounds",
            Json::array({proxy, Json{{"tag", "block"}, {"protocol", "blackhole"}},
                         Json{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "AsIs"}}}}})},
           {"routing", {{"domainStrategy", "AsIs"}, {"rules", rules}}}};
  return cfg.dump();
}

}  // namespace ruvo::vless
