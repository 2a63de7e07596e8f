#include "proxycore/config.h"

#include <charconv>
#include <initializer_list>
#include <set>

#include "core/json.h"

namespace ruvo::proxycore {

const Error ErrBadConfig = Error::New("конфигурация ядра");

namespace {

Error bad(const std::string& path, std::string_view what) {
  return WrapMsg(ErrBadConfig, fmt::format("конфигурация ядра: {}: {}", path, what));
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Refuses a non-object and any member outside `allowed`.
Status object(const Json& j, const std::string& path, std::initializer_list<std::string_view> allowed) {
  if (!j.is_object()) return Fail(bad(path.empty() ? "(корень)" : path, "ожидается объект"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (auto a : allowed) known = known || a == it.key();
    if (!known) return Fail(bad(join(path, it.key()), "неизвестный член"));
  }
  return Ok();
}

Status getString(const Json& j, const std::string& path, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return Ok();
  if (!it->is_string()) return Fail(bad(join(path, key), "ожидается строка"));
  out = it->get<std::string>();
  return Ok();
}

Status getBool(const Json& j, const std::string& path, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end()) return Ok();
  if (!it->is_boolean()) return Fail(bad(join(path, key), "ожидается true или false"));
  out = it->get<bool>();
  return Ok();
}

Status getInt(const Json& j, const std::string& path, const char* key, int& out, long lo, long hi) {
  auto it = j.find(key);
  if (it == j.end()) return Ok();
  if (!it->is_number_integer()) return Fail(bad(join(path, key), "ожидается целое число"));
  const auto v = it->get<long long>();
  if (v < lo || v > hi) return Fail(bad(join(path, key), fmt::format("вне диапазона {}–{}", lo, hi)));
  out = static_cast<int>(v);
  return Ok();
}

Status getStrings(const Json& j, const std::string& path, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end()) return Ok();
  if (!it->is_array()) return Fail(bad(join(path, key), "ожидается список строк"));
  for (std::size_t i = 0; i < it->size(); ++i) {
    if (!(*it)[i].is_string()) return Fail(bad(fmt::format("{}[{}]", join(path, key), i), "ожидается строка"));
    out.push_back((*it)[i].get<std::string>());
  }
  return Ok();
}

bool parseUuid(std::string_view s, std::uint8_t out[16]) {
  std::string hex;
  for (char c : s) {
    if (c != '-') hex.push_back(c);
  }
  if (hex.size() != 32 || s.size() != 36) return false;
  for (std::size_t dash : {8u, 13u, 18u, 23u}) {
    if (s[dash] != '-') return false;
  }
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + 2 * i + 2) return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

Status parseLog(const Json& j) {
  const std::string p = "log";
  if (auto st = object(j, p, {"loglevel", "access", "dnsLog"}); !st) return st;
  std::string level;
  if (auto st = getString(j, p, "loglevel", level); !st) return st;
  static const std::set<std::string> levels{"", "debug", "info", "warning", "error", "none"};
  if (!levels.contains(level)) return Fail(bad("log.loglevel", "неизвестный уровень"));
  std::string access;
  if (auto st = getString(j, p, "access", access); !st) return st;
  if (!access.empty() && access != "none") return Fail(bad("log.access", "поддерживается только \"none\""));
  bool dns = false;
  if (auto st = getBool(j, p, "dnsLog", dns); !st) return st;
  if (dns) return Fail(bad("log.dnsLog", "журнал DNS не поддерживается"));
  return Ok();
}

Status parsePolicy(const Json& j, Config& c) {
  if (auto st = object(j, "policy", {"system"}); !st) return st;
  auto it = j.find("system");
  if (it == j.end()) return Ok();
  const std::string p = "policy.system";
  if (auto st = object(*it, p, {"statsOutboundUplink", "statsOutboundDownlink"}); !st) return st;
  if (auto st = getBool(*it, p, "statsOutboundUplink", c.statsUplink); !st) return st;
  return getBool(*it, p, "statsOutboundDownlink", c.statsDownlink);
}

Status parseStream(const Json& j, const std::string& p, StreamSettings& s) {
  if (auto st = object(j, p, {"network", "security", "sockopt", "realitySettings", "tlsSettings", "wsSettings",
                              "kcpSettings", "finalmask"});
      !st)
    return st;
  std::string net = "tcp", sec = "none";
  if (auto st = getString(j, p, "network", net); !st) return st;
  if (auto st = getString(j, p, "security", sec); !st) return st;
  if (net == "tcp") s.network = StreamSettings::Net::Tcp;
  else if (net == "ws") s.network = StreamSettings::Net::Ws;
  else if (net == "kcp" || net == "mkcp") s.network = StreamSettings::Net::Kcp;
  else return Fail(bad(join(p, "network"), fmt::format("неизвестный транспорт \"{}\"", net)));
  if (sec == "none" || sec.empty()) s.security = StreamSettings::Security::None;
  else if (sec == "tls") s.security = StreamSettings::Security::Tls;
  else if (sec == "reality") s.security = StreamSettings::Security::Reality;
  else return Fail(bad(join(p, "security"), fmt::format("неизвестная защита \"{}\"", sec)));

  auto member = [&](const char* k) -> const Json* {
    auto it = j.find(k);
    return it == j.end() ? nullptr : &*it;
  };
  if (auto* so = member("sockopt")) {
    const std::string q = join(p, "sockopt");
    if (auto st = object(*so, q, {"tcpKeepAliveIdle", "tcpKeepAliveInterval"}); !st) return st;
    if (auto st = getInt(*so, q, "tcpKeepAliveIdle", s.keepAliveIdle, 0, 86400); !st) return st;
    if (auto st = getInt(*so, q, "tcpKeepAliveInterval", s.keepAliveInterval, 0, 86400); !st) return st;
  }
  if (auto* r = member("realitySettings")) {
    const std::string q = join(p, "realitySettings");
    if (auto st = object(*r, q, {"serverName", "fingerprint", "publicKey", "shortId", "spiderX"}); !st) return st;
    for (auto [k, out] : {std::pair{"serverName", &s.reality.serverName}, {"fingerprint", &s.reality.fingerprint},
                          {"publicKey", &s.reality.publicKey}, {"shortId", &s.reality.shortId},
                          {"spiderX", &s.reality.spiderX}}) {
      if (auto st = getString(*r, q, k, *out); !st) return st;
    }
  }
  if (auto* t = member("tlsSettings")) {
    const std::string q = join(p, "tlsSettings");
    if (auto st = object(*t, q, {"serverName", "fingerprint", "alpn"}); !st) return st;
    if (auto st = getString(*t, q, "serverName", s.tls.serverName); !st) return st;
    if (auto st = getString(*t, q, "fingerprint", s.tls.fingerprint); !st) return st;
    if (auto st = getStrings(*t, q, "alpn", s.tls.alpn); !st) return st;
    for (auto& a : s.tls.alpn) {
      if (a.empty() || a.size() > 255) return Fail(bad(join(q, "alpn"), "пустое или слишком длинное имя протокола"));
    }
  }
  if (auto* w = member("wsSettings")) {
    const std::string q = join(p, "wsSettings");
    if (auto st = object(*w, q, {"path", "host", "heartbeatPeriod"}); !st) return st;
    if (auto st = getString(*w, q, "path", s.ws.path); !st) return st;
    if (auto st = getString(*w, q, "host", s.ws.host); !st) return st;
    if (auto st = getInt(*w, q, "heartbeatPeriod", s.ws.heartbeatPeriod, 0, 3600); !st) return st;
    if (s.ws.path.empty() || s.ws.path[0] != '/') return Fail(bad(join(q, "path"), "путь должен начинаться с \"/\""));
    for (unsigned char c : s.ws.path + s.ws.host) {
      if (c < 0x21 || c == 0x7f) return Fail(bad(q, "управляющий символ или пробел в пути или имени"));
    }
  }
  if (auto* k = member("kcpSettings")) {
    const std::string q = join(p, "kcpSettings");
    if (auto st = object(*k, q, {"mtu", "tti", "uplinkCapacity", "downlinkCapacity", "congestion"}); !st) return st;
    if (auto st = getInt(*k, q, "mtu", s.kcp.mtu, 576, 1460); !st) return st;
    if (auto st = getInt(*k, q, "tti", s.kcp.tti, 10, 100); !st) return st;
    if (auto st = getInt(*k, q, "uplinkCapacity", s.kcp.uplinkCapacity, 0, 100000); !st) return st;
    if (auto st = getInt(*k, q, "downlinkCapacity", s.kcp.downlinkCapacity, 0, 100000); !st) return st;
    if (auto st = getBool(*k, q, "congestion", s.kcp.congestion); !st) return st;
  }
  if (auto* f = member("finalmask")) {
    const std::string q = join(p, "finalmask");
    if (auto st = object(*f, q, {"udp"}); !st) return st;
    auto it = f->find("udp");
    if (it != f->end()) {
      if (!it->is_array()) return Fail(bad(join(q, "udp"), "ожидается список"));
      for (std::size_t i = 0; i < it->size(); ++i) {
        const std::string m = fmt::format("{}.udp[{}]", q, i);
        const Json& e = (*it)[i];
        if (auto st = object(e, m, {"type", "settings"}); !st) return st;
        UdpMask mask;
        if (auto st = getString(e, m, "type", mask.type); !st) return st;
        if (mask.type != "salamander") return Fail(bad(join(m, "type"), "известна только маска \"salamander\""));
        auto se = e.find("settings");
        if (se == e.end()) return Fail(bad(join(m, "settings"), "нет пароля маски"));
        if (auto st = object(*se, join(m, "settings"), {"password"}); !st) return st;
        if (auto st = getString(*se, join(m, "settings"), "password", mask.password); !st) return st;
        if (mask.password.empty()) return Fail(bad(join(m, "settings.password"), "пустой пароль маски"));
        s.udpMasks.push_back(std::move(mask));
      }
    }
  }
  // Combinations the transports define.
  if (s.security == StreamSettings::Security::Reality && s.network != StreamSettings::Net::Tcp)
    return Fail(bad(join(p, "security"), "REALITY работает только поверх tcp"));
  if (s.security == StreamSettings::Security::Reality &&
      (s.reality.publicKey.empty() || s.reality.serverName.empty()))
    return Fail(bad(join(p, "realitySettings"), "нужны publicKey и serverName"));
  if (s.network == StreamSettings::Net::Kcp && s.security != StreamSettings::Security::None)
    return Fail(bad(join(p, "security"), "kcp не сочетается с TLS или REALITY"));
  return Ok();
}

Status parseMux(const Json& j, const std::string& p, MuxSettings& m) {
  if (auto st = object(j, p, {"enabled", "concurrency", "xudpProxyUDP443"}); !st) return st;
  if (auto st = getBool(j, p, "enabled", m.enabled); !st) return st;
  if (auto st = getInt(j, p, "concurrency", m.concurrency, -1, 1024); !st) return st;
  if (m.concurrency <= 0) m.concurrency = 8;
  std::string udp443 = "reject";
  std::string given;
  if (auto st = getString(j, p, "xudpProxyUDP443", given); !st) return st;
  if (!given.empty()) udp443 = given;
  if (udp443 != "reject" && udp443 != "allow" && udp443 != "skip")
    return Fail(bad(join(p, "xudpProxyUDP443"), "ожидается \"reject\", \"allow\" или \"skip\""));
  m.rejectUdp443 = udp443 == "reject";
  m.skipUdp443 = udp443 == "skip";
  return Ok();
}

Status parseOutbound(const Json& j, const std::string& p, Outbound& o) {
  if (auto st = object(j, p, {"tag", "protocol", "settings", "streamSettings", "mux"}); !st) return st;
  if (auto st = getString(j, p, "tag", o.tag); !st) return st;
  std::string proto;
  if (auto st = getString(j, p, "protocol", proto); !st) return st;
  auto settings = j.find("settings");
  const std::string sp = join(p, "settings");
  if (proto == "freedom") {
    o.kind = Outbound::Kind::Freedom;
    if (settings != j.end()) {
      if (auto st = object(*settings, sp, {"domainStrategy"}); !st) return st;
      std::string ds = "AsIs";
      if (auto st = getString(*settings, sp, "domainStrategy", ds); !st) return st;
      if (ds != "AsIs") return Fail(bad(join(sp, "domainStrategy"), "поддерживается только \"AsIs\""));
    }
  } else if (proto == "blackhole") {
    o.kind = Outbound::Kind::Blackhole;
    if (settings != j.end()) {
      if (auto st = object(*settings, sp, {}); !st) return st;
    }
  } else if (proto == "vless") {
    o.kind = Outbound::Kind::Vless;
    if (settings == j.end()) return Fail(bad(sp, "нет настроек vless"));
    if (auto st = object(*settings, sp, {"vnext"}); !st) return st;
    auto vnext = settings->find("vnext");
    if (vnext == settings->end() || !vnext->is_array() || vnext->size() != 1)
      return Fail(bad(join(sp, "vnext"), "ожидается ровно один сервер"));
    const std::string vp = join(sp, "vnext[0]");
    const Json& server = (*vnext)[0];
    if (auto st = object(server, vp, {"address", "port", "users"}); !st) return st;
    if (auto st = getString(server, vp, "address", o.address); !st) return st;
    if (o.address.empty()) return Fail(bad(join(vp, "address"), "пустой адрес"));
    int port = 0;
    if (auto st = getInt(server, vp, "port", port, 1, 65535); !st) return st;
    if (port == 0) return Fail(bad(join(vp, "port"), "нет порта"));
    o.port = static_cast<std::uint16_t>(port);
    auto users = server.find("users");
    if (users == server.end() || !users->is_array() || users->size() != 1)
      return Fail(bad(join(vp, "users"), "ожидается ровно один пользователь"));
    const std::string up = join(vp, "users[0]");
    const Json& user = (*users)[0];
    if (auto st = object(user, up, {"id", "encryption", "flow", "level"}); !st) return st;
    if (auto st = getString(user, up, "id", o.user.id); !st) return st;
    if (!parseUuid(o.user.id, o.user.uuid)) return Fail(bad(join(up, "id"), "не UUID"));
    std::string enc = "none";
    if (auto st = getString(user, up, "encryption", enc); !st) return st;
    if (enc != "none") return Fail(bad(join(up, "encryption"), "VLESS знает только \"none\""));
    if (auto st = getString(user, up, "flow", o.user.flow); !st) return st;
    if (!o.user.flow.empty() && o.user.flow != "xtls-rprx-vision")
      return Fail(bad(join(up, "flow"), fmt::format("неизвестный поток \"{}\"", o.user.flow)));
    int level = 0;
    if (auto st = getInt(user, up, "level", level, 0, 255); !st) return st;
  } else {
    return Fail(bad(join(p, "protocol"), proto.empty() ? "нет протокола"
                                                       : fmt::format("неизвестный протокол \"{}\"", proto)));
  }
  if (auto ss = j.find("streamSettings"); ss != j.end()) {
    if (o.kind != Outbound::Kind::Vless) return Fail(bad(join(p, "streamSettings"), "только для vless"));
    if (auto st = parseStream(*ss, join(p, "streamSettings"), o.stream); !st) return st;
  }
  if (auto mx = j.find("mux"); mx != j.end()) {
    if (o.kind != Outbound::Kind::Vless) return Fail(bad(join(p, "mux"), "только для vless"));
    if (auto st = parseMux(*mx, join(p, "mux"), o.mux); !st) return st;
    if (o.mux.enabled && !o.user.flow.empty())
      return Fail(bad(join(p, "mux"), "мультиплексирование не сочетается с потоком vision"));
  }
  if (!o.user.flow.empty() && o.stream.security == StreamSettings::Security::None)
    return Fail(bad(join(p, "settings.vnext[0].users[0].flow"), "поток vision требует TLS или REALITY"));
  if (!o.user.flow.empty() && o.stream.network != StreamSettings::Net::Tcp)
    return Fail(bad(join(p, "settings.vnext[0].users[0].flow"), "поток vision идёт только по сети tcp"));
  return Ok();
}

Status parseRule(const Json& j, const std::string& p, Rule& r) {
  if (auto st = object(j, p, {"type", "network", "port", "process", "outboundTag"}); !st) return st;
  std::string type;
  if (auto st = getString(j, p, "type", type); !st) return st;
  if (type != "field") return Fail(bad(join(p, "type"), "ожидается \"field\""));
  if (auto it = j.find("network"); it != j.end()) {
    if (!it->is_string()) return Fail(bad(join(p, "network"), "ожидается строка"));
    auto n = ParseNetworkList(it->get<std::string>());
    if (!n) return Fail(bad(join(p, "network"), n.error().Message()));
    r.networks = *n;
  }
  if (auto it = j.find("port"); it != j.end()) {
    std::string text;
    if (it->is_string()) text = it->get<std::string>();
    else if (it->is_number_unsigned()) text = std::to_string(it->get<std::uint64_t>());
    else return Fail(bad(join(p, "port"), "ожидается строка или число"));
    auto ports = ParsePortList(text);
    if (!ports) return Fail(bad(join(p, "port"), ports.error().Message()));
    r.ports = *ports;
  }
  std::vector<std::string> procs;
  if (auto st = getStrings(j, p, "process", procs); !st) return st;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    std::string f = procs[i];
    if (f.empty() || f[0] != '/')
      return Fail(bad(fmt::format("{}.process[{}]", p, i), "ожидается абсолютный путь папки"));
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    r.processes.push_back(std::move(f));
  }
  if (auto st = getString(j, p, "outboundTag", r.outboundTag); !st) return st;
  if (r.outboundTag.empty()) return Fail(bad(join(p, "outboundTag"), "нет выхода"));
  return Ok();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto c = s.find(',');
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace

Result<std::vector<PortRange>> ParsePortList(std::string_view text) {
  std::vector<PortRange> out;
  for (auto item : splitComma(text)) {
    std::string_view s = trim(item);
    auto num = [](std::string_view v, std::uint16_t& o) {
      unsigned x = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
      if (ec != std::errc() || p != v.data() + v.size() || x > 65535 || v.empty()) return false;
      o = static_cast<std::uint16_t>(x);
      return true;
    };
    PortRange r;
    const auto dash = s.find('-');
    if (dash == std::string_view::npos) {
      if (!num(s, r.from)) return Fail(Errorf("неверный порт \"{}\"", s));
      r.to = r.from;
    } else if (!num(trim(s.substr(0, dash)), r.from) || !num(trim(s.substr(dash + 1)), r.to) ||
               r.from > r.to) {
      return Fail(Errorf("неверный диапазон портов \"{}\"", s));
    }
    out.push_back(r);
  }
  if (out.empty()) return Fail(Error::New("пустой список портов"));
  return out;
}

Result<std::vector<Network>> ParseNetworkList(std::string_view text) {
  std::vector<Network> out;
  for (auto item : splitComma(text)) {
    std::string_view s = trim(item);
    if (s == "tcp") out.push_back(Network::Tcp);
    else if (s == "udp") out.push_back(Network::Udp);
    else return Fail(Errorf("неизвестная сеть \"{}\"", s));
  }
  if (out.empty()) return Fail(Error::New("пустой список сетей"));
  return out;
}

Result<Config> ParseConfig(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(WrapMsg(ErrBadConfig, fmt::format("конфигурация ядра: {}", doc.error().Message())));
  const Json& j = *doc;
  Config c;
  if (auto st = object(j, "", {"log", "stats", "policy", "outbounds", "routing"}); !st) return Fail(st.error());
  if (auto it = j.find("log"); it != j.end()) {
    if (auto st = parseLog(*it); !st) return Fail(st.error());
  }
  if (auto it = j.find("stats"); it != j.end()) {
    if (auto st = object(*it, "stats", {}); !st) return Fail(st.error());
    c.stats = true;
  }
  if (auto it = j.find("policy"); it != j.end()) {
    if (auto st = parsePolicy(*it, c); !st) return Fail(st.error());
  }
  auto obs = j.find("outbounds");
  if (obs == j.end() || !obs->is_array() || obs->empty())
    return Fail(bad("outbounds", "нужен хотя бы один выход"));
  std::set<std::string> tags;
  for (std::size_t i = 0; i < obs->size(); ++i) {
    Outbound o;
    const std::string p = fmt::format("outbounds[{}]", i);
    if (auto st = parseOutbound((*obs)[i], p, o); !st) return Fail(st.error());
    if (!o.tag.empty() && !tags.insert(o.tag).second) return Fail(bad(join(p, "tag"), "тег повторяется"));
    c.outbounds.push_back(std::move(o));
  }
  if (auto it = j.find("routing"); it != j.end()) {
    if (auto st = object(*it, "routing", {"domainStrategy", "rules"}); !st) return Fail(st.error());
    std::string ds = "AsIs";
    if (auto st = getString(*it, "routing", "domainStrategy", ds); !st) return Fail(st.error());
    if (ds != "AsIs") return Fail(bad("routing.domainStrategy", "поддерживается только \"AsIs\""));
    if (auto rs = it->find("rules"); rs != it->end()) {
      if (!rs->is_array()) return Fail(bad("routing.rules", "ожидается список"));
      for (std::size_t i = 0; i < rs->size(); ++i) {
        Rule r;
        const std::string p = fmt::format("routing.rules[{}]", i);
        if (auto st = parseRule((*rs)[i], p, r); !st) return Fail(st.error());
        bool found = false;
        for (std::size_t k = 0; k < c.outbounds.size(); ++k) {
          if (c.outbounds[k].tag == r.outboundTag) {
            r.outbound = k;
            found = true;
          }
        }
        if (!found) return Fail(bad(join(p, "outboundTag"), fmt::format("нет выхода с тегом \"{}\"", r.outboundTag)));
        c.rules.push_back(std::move(r));
      }
    }
  }
  return c;
}

}  // namespace ruvo::proxycore
