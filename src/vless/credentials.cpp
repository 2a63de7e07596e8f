/*
 * Decodes the JSON credentials of a VLESS endpoint into Credentials and checks that each of their
 * transports can be configured. A Reader decodes members by type and treats null as absent. It
 * records a type error in its ok flag without stopping, so ParseCredentials reads every member and
 * checks ok once at the end, while nested objects get their own Reader that is checked at once.
 * After decoding come defaults, the kind, host and uuid checks, the removal of unknown transport
 * types and a check of each remaining transport. TransportList and EffectivePort supply the
 * implicit tcp-reality transport and each transport's port.
 */
#include "vless/credentials.h"

#include "core/json.h"

namespace ruvo::vless {

namespace {

// A reader that fails the whole decode when a known member has the wrong type, as a
// typed JSON decoder does; unknown members are ignored.
struct Reader {
  // A reference, so the Reader must not outlive the JSON it reads.
  const Json& j;
  // Becomes false at the first wrongly typed known member and never returns to true.
  bool ok = true;

  // Null and missing both give nullptr, so every reader below leaves its output untouched for
  // them.
  const Json* at(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void str(const char* key, std::string& out) {
    if (const Json* v = at(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else ok = false;
    }
  }
  void optStr(const char* key, std::optional<std::string>& out) {
    if (const Json* v = at(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else ok = false;
    }
  }
  void integer(const char* key, int& out) {
    if (const Json* v = at(key)) {
      // Only integers within the int32 range are accepted; 3000000000 or 1.5 fails the decode
      // rather than being truncated.
      if (v->is_number_integer() && v->get<std::int64_t>() >= INT32_MIN && v->get<std::int64_t>() <= INT32_MAX)
        out = v->get<int>();
      else ok = false;
    }
  }
  void boolean(const char* key, bool& out) {
    if (const Json* v = at(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else ok = false;
    }
  }
  void optBool(const char* key, std::optional<bool>& out) {
    if (const Json* v = at(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else ok = false;
    }
  }
  // Elements are appended as they are read, so a non-string element leaves the earlier ones in
  // `out` while ok turns false.
  void strings(const char* key, std::vector<std::string>& out) {
    if (const Json* v = at(key)) {
      if (!v->is_array()) {
        ok = false;
        return;
      }
      for (const auto& e : *v) {
        if (!e.is_string()) {
          ok = false;
          return;
        }
        out.push_back(e.get<std::string>());
      }
    }
  }
  // An absent or null member returns nullptr without failing; only a present non-object fails.
  const Json* object(const char* key) {
    const Json* v = at(key);
    if (v && !v->is_object()) {
      ok = false;
      return nullptr;
    }
    return v;
  }
};

bool readTransport(const Json& j, Transport& t) {
  if (!j.is_object()) return false;
  Reader r{j};
  r.str("type", t.Type);
  r.integer("port", t.Port);
  r.integer("mtu", t.MTU);
  r.integer("tti", t.TTI);
  r.integer("uplinkCapacity", t.UplinkCapacity);
  r.integer("downlinkCapacity", t.DownlinkCapacity);
  r.optBool("congestion", t.Congestion);
  // The mask gets its own Reader, checked at once, and Finalmask is set only for a finalmask
  // object that decoded without a type error.
  if (const Json* m = r.object("finalmask")) {
    Reader mr{*m};
    Mask mask;
    mr.str("type", mask.Type);
    mr.str("password", mask.Password);
    if (!mr.ok) return false;
    t.Finalmask = mask;
  }
  r.str("path", t.Path);
  r.str("serverName", t.ServerName);
  return r.ok;
}

bool known(const std::string& type) { return type == kTcpReality || type == kKcp || type == kWsTls; }

}  // namespace

std::vector<Transport> Credentials::TransportList() const {
  // An empty transport list means one tcp-reality transport with no port of its own, which then
  // takes the credentials' port.
  if (Transports.empty()) return {Transport{.Type = std::string(kTcpReality)}};
  return Transports;
}

int Credentials::EffectivePort(const Transport& t) const {
  if (t.Port > 0) return t.Port;
  // tcp-reality falls back to the credentials' port and ws-tls to 443, while kcp has no fallback;
  // 0 means no usable port.
  if (t.Type == kTcpReality) return Port > 0 ? Port : 0;
  if (t.Type == kWsTls) return 443;
  return 0;
}

std::vector<TransportAddr> Credentials::TransportAddrs() const {
  std::vector<TransportAddr> out;
  // Every transport shares the credentials' host; only the type and port differ.
  for (const Transport& t : TransportList()) out.push_back({t.Type, Host, EffectivePort(t)});
  return out;
}

Result<Credentials> ParseCredentials(std::string_view raw) {
  auto j = ParseJson(raw);
  if (!j || !j->is_object()) return Fail(ErrNotJson);
  Credentials c;
  Reader r{*j};
  r.str("kind", c.Kind);
  r.str("host", c.Host);
  r.integer("port", c.Port);
  r.str("uuid", c.UUID);
  r.str("publicKey", c.PublicKey);
  r.str("shortId", c.ShortID);
  r.str("serverName", c.ServerName);
  r.str("fingerprint", c.Fingerprint);
  r.optStr("flow", c.Flow);
  if (const Json* m = r.object("mux")) {
    Reader mr{*m};
    vless::Mux mux;
    mr.boolean("enabled", mux.Enabled);
    mr.integer("concurrency", mux.Concurrency);
    if (!mr.ok) return Fail(ErrNotJson);
    c.Mux = mux;
  }
  r.str("spiderX", c.SpiderX);
  // A transports member that is not an array, or any element that is not a valid transport object,
  // fails at once rather than through ok.
  if (const Json* ts = r.at("transports")) {
    if (!ts->is_array()) return Fail(ErrNotJson);
    for (const auto& e : *ts) {
      Transport t;
      if (!readTransport(e, t)) return Fail(ErrNotJson);
      c.Transports.push_back(std::move(t));
    }
  }
  r.strings("dns", c.DNS);
  if (!r.ok) return Fail(ErrNotJson);

  // Defaults are filled before the checks, so an empty fingerprint or spiderX never fails them.
  if (c.Fingerprint.empty()) c.Fingerprint = "ios";
  if (c.SpiderX.empty()) c.SpiderX = "/";
  if (c.Kind != "vless-reality") return Fail(ErrNotVless);
  if (c.Host.empty() || c.UUID.empty()) return Fail(ErrNoHost);

  if (!c.Transports.empty()) {
    // Unknown types are dropped silently, but a list left empty fails instead of falling back to
    // the implicit tcp-reality transport.
    std::erase_if(c.Transports, [](const Transport& t) { return !known(t.Type); });
    if (c.Transports.empty()) return Fail(ErrNoKnownTransport);
  }
  const auto list = c.TransportList();
  // n counts transports after the unknown ones were dropped, so the index in an error can differ
  // from the position in the input.
  for (std::size_t n = 0; n < list.size(); ++n) {
    const Transport& t = list[n];
    if (t.Type == kKcp) {
      if (t.Port < 1 || t.Port > 65535) return Fail(Errorf("credentials: транспорт {} (kcp) без порта", n));
      if (!t.Finalmask || t.Finalmask->Type != "salamander" || t.Finalmask->Password.empty())
        return Fail(Errorf("credentials: транспорт {} (kcp) без маски salamander", n));
    } else if (t.Type == kWsTls) {
      // The path needs a leading slash and at least one more character: "/ws" passes, "/" fails.
      if (t.ServerName.empty() || t.Path.size() < 2 || t.Path[0] != '/' || c.EffectivePort(t) == 0)
        return Fail(Errorf("credentials: транспорт {} (ws-tls) без имени сайта или пути", n));
    } else {
      // Any other type here is tcp-reality, which needs the REALITY public key, short id and
      // server name from the credentials.
      if (c.PublicKey.empty() || c.ShortID.empty() || c.ServerName.empty() || c.EffectivePort(t) == 0)
        return Fail(Errorf("credentials: транспорт {} (tcp-reality) без параметров REALITY", n));
    }
  }
  return c;
}

}  // namespace ruvo::vless
