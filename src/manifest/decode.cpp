// Reading envelopes, manifests and credentials; signature and claim checks.
#include <algorithm>
#include <cmath>
#include <set>

#include "core/base64.h"
#include "core/json.h"
#include "core/rawjson.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "deploy/deploy.h"
#include "keyset/ed25519.h"
#include "keyset/wiretime.h"
#include "manifest/manifest.h"

namespace ruvo::manifest {
namespace {

using rawjson::Kind;
using rawjson::Value;

// "code: detail", still matchable as the code.
Error kindError(const Error& kind, std::string_view detail) {
  return WrapMsg(kind, fmt::format("{}: {}", kind.Message(), detail));
}

// Strict typed reading of known members, in the manner of a struct decoder: unknown
// members are ignored, null leaves a field as it is, a value of the wrong type is an
// error that names the field.
class Fields {
 public:
  Fields(const Value& obj, std::string_view record) : obj_(obj), record_(record) {}

  const Value* get(std::string_view key) {
    const Value* v = obj_.Find(key);
    return v && !v->IsNull() ? v : nullptr;
  }

  Status mismatch(const Value& v, std::string_view key, std::string_view type) {
    std::string what = rawjson::KindName(v.kind);
    if (v.IsNumber()) what += " " + v.text;
    return Fail(Errorf("json: cannot unmarshal {} into {}.{} of type {}", what, record_, key, type));
  }

  Status str(std::string_view key, std::string& out) {
    const Value* v = get(key);
    if (!v) return Ok();
    if (!v->IsString()) return mismatch(*v, key, "string");
    out = v->text;
    return Ok();
  }

  Status optStr(std::string_view key, std::optional<std::string>& out) {
    const Value* v = get(key);
    if (!v) return Ok();
    if (!v->IsString()) return mismatch(*v, key, "string");
    out = v->text;
    return Ok();
  }

  Status integer(std::string_view key, std::int64_t& out) {
    const Value* v = get(key);
    if (!v) return Ok();
    if (!v->IsNumber()) return mismatch(*v, key, "int64");
    auto n = rawjson::ParseInt(v->text);
    if (!n) return mismatch(*v, key, "int64");
    out = *n;
    return Ok();
  }

  Status optInt(std::string_view key, std::optional<std::int64_t>& out) {
    std::int64_t n = 0;
    if (!get(key)) return Ok();
    if (auto st = integer(key, n); !st) return st;
    out = n;
    return Ok();
  }

  Status optBool(std::string_view key, std::optional<bool>& out) {
    const Value* v = get(key);
    if (!v) return Ok();
    if (!v->IsBool()) return mismatch(*v, key, "bool");
    out = v->boolean;
    return Ok();
  }

  Status time(std::string_view key, Time& out) {
    const Value* v = get(key);
    if (!v) return Ok();
    if (!v->IsString()) return mismatch(*v, key, "time");
    auto t = keyset::ParseWireTime(v->text);
    if (!t) return Fail(Errorf("{}.{}: {}", record_, key, t.error()));
    out = *t;
    return Ok();
  }

  Status strings(std::string_view key, std::vector<std::string>& out) {
    const Value* v = get(key);
    if (!v) return Ok();
    if (!v->IsArray()) return mismatch(*v, key, "[]string");
    std::vector<std::string> list;
    for (const Value& item : v->items) {
      if (item.IsNull()) {
        list.emplace_back();
        continue;
      }
      if (!item.IsString()) return mismatch(item, key, "string");
      list.push_back(item.text);
    }
    out = std::move(list);
    return Ok();
  }

  // An object member handed to `fn`; null or absent leaves the target alone.
  template <class Fn>
  Status object(std::string_view key, std::string_view type, Fn&& fn) {
    const Value* v = get(key);
    if (!v) return Ok();
    if (!v->IsObject()) return mismatch(*v, key, type);
    return fn(*v);
  }

 private:
  const Value& obj_;
  std::string_view record_;
};

#define RUVO_TRY(expr)                    \
  do {                                    \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

Status notObject(const Value& v, std::string_view type) {
  return Fail(Errorf("json: cannot unmarshal {} into value of type {}", rawjson::KindName(v.kind), type));
}

Status decodeEndpoint(const Value& v, RouteEndpoint& ep) {
  if (!v.IsObject()) return notObject(v, "RouteEndpoint");
  Fields f(v, "RouteEndpoint");
  RUVO_TRY(f.str("nodeId", ep.nodeId));
  RUVO_TRY(f.str("tunnelNetwork", ep.tunnelNetwork));
  RUVO_TRY(f.str("countryCode", ep.countryCode));
  RUVO_TRY(f.str("city", ep.city));
  RUVO_TRY(f.str("protocol", ep.protocol));
  // Credentials stay raw, exactly as received (null included).
  if (const Value* c = v.Find("credentials")) ep.rawCreds = std::string(c->raw);
  return Ok();
}

Status decodePolicy(const Value& v, ConnectionPolicy& p) {
  Fields f(v, "ConnectionPolicy");
  RUVO_TRY(f.optInt("speedLimitMbps", p.speedLimitMbps));
  RUVO_TRY(f.optBool("blockQuic", p.blockQuic));
  // The split-tunnel rule has its own lenient reader that never fails.
  if (const Value* st = v.Find("splitTunnel")) p.splitTunnel = ParseSplitTunnelPolicy(st->raw);
  RUVO_TRY(f.optBool("allowLanAccess", p.allowLanAccess));
  RUVO_TRY(f.object("reconnect", "ReconnectPolicy", [&](const Value& r) -> Status {
    Fields rf(r, "ReconnectPolicy");
    RUVO_TRY(rf.optInt("maxAttempts", p.reconnect.maxAttempts));
    RUVO_TRY(rf.optInt("backoffMs", p.reconnect.backoffMs));
    return Ok();
  }));
  return Ok();
}

Status decodeManifest(const Value& v, RouteManifest& m) {
  if (v.IsNull()) return Ok();
  if (!v.IsObject()) return notObject(v, "RouteManifest");
  Fields f(v, "RouteManifest");
  RUVO_TRY(f.str("assignmentId", m.assignmentId));
  RUVO_TRY(f.str("deviceId", m.deviceId));
  RUVO_TRY(f.time("issuedAt", m.issuedAt));
  RUVO_TRY(f.time("expiresAt", m.expiresAt));
  if (const Value* p = f.get("primary")) RUVO_TRY(decodeEndpoint(*p, m.primary));
  if (const Value* alts = f.get("alternatives")) {
    if (!alts->IsArray()) return f.mismatch(*alts, "alternatives", "[]RouteEndpoint");
    for (const Value& item : alts->items) {
      RouteEndpoint ep;
      if (!item.IsNull()) RUVO_TRY(decodeEndpoint(item, ep));
      m.alternatives.push_back(std::move(ep));
    }
  }
  RUVO_TRY(f.object("policy", "ConnectionPolicy", [&](const Value& p) { return decodePolicy(p, m.policy); }));
  return Ok();
}

Status decodeObfuscation(const Value& v, AwgObfuscation& o) {
  Fields f(v, "AwgObfuscation");
  RUVO_TRY(f.integer("jc", o.jc));
  RUVO_TRY(f.integer("jmin", o.jmin));
  RUVO_TRY(f.integer("jmax", o.jmax));
  RUVO_TRY(f.integer("s1", o.s1));
  RUVO_TRY(f.integer("s2", o.s2));
  RUVO_TRY(f.integer("h1", o.h1));
  RUVO_TRY(f.integer("h2", o.h2));
  RUVO_TRY(f.integer("h3", o.h3));
  RUVO_TRY(f.integer("h4", o.h4));
  RUVO_TRY(f.str("i1", o.i1));
  RUVO_TRY(f.str("i2", o.i2));
  RUVO_TRY(f.str("i3", o.i3));
  RUVO_TRY(f.str("i4", o.i4));
  RUVO_TRY(f.str("i5", o.i5));
  return Ok();
}

const std::vector<BuiltinKey>& builtinTable(const TrustSources& trust) {
  return trust.builtins ? *trust.builtins : BuiltinRouteKeys();
}


}  // namespace

Result<AwgCredentials> RouteEndpoint::Awg() const {
  auto doc = rawjson::ReadAll(rawCreds);
  if (!doc) return Fail(doc.error());
  AwgCredentials c;
  if (doc->IsNull()) return c;
  if (!doc->IsObject()) return Fail(notObject(*doc, "AwgCredentials").error());
  Fields f(*doc, "AwgCredentials");
  auto run = [&]() -> Status {
    RUVO_TRY(f.str("kind", c.kind));
    RUVO_TRY(f.str("host", c.host));
    RUVO_TRY(f.integer("port", c.port));
    RUVO_TRY(f.str("serverPublicKey", c.serverPublicKey));
    RUVO_TRY(f.str("presharedKey", c.presharedKey));
    RUVO_TRY(f.str("address", c.address));
    RUVO_TRY(f.strings("dns", c.dns));
    RUVO_TRY(f.integer("mtu", c.mtu));
    RUVO_TRY(f.integer("persistentKeepalive", c.persistentKeepalive));
    RUVO_TRY(f.object("obfuscation", "AwgObfuscation", [&](const Value& o) { return decodeObfuscation(o, c.obfuscation); }));
    RUVO_TRY(f.str("probeUrl", c.probeUrl));
    return Ok();
  };
  if (auto st = run(); !st) return Fail(st.error());
  return c;
}

Result<VlessCredentials> RouteEndpoint::Vless() const {
  auto doc = rawjson::ReadAll(rawCreds);
  if (!doc) return Fail(doc.error());
  VlessCredentials c;
  if (doc->IsNull()) return c;
  if (!doc->IsObject()) return Fail(notObject(*doc, "VlessCredentials").error());
  Fields f(*doc, "VlessCredentials");
  auto run = [&]() -> Status {
    RUVO_TRY(f.str("kind", c.kind));
    RUVO_TRY(f.str("host", c.host));
    RUVO_TRY(f.integer("port", c.port));
    RUVO_TRY(f.str("uuid", c.uuid));
    RUVO_TRY(f.str("publicKey", c.publicKey));
    RUVO_TRY(f.str("shortId", c.shortId));
    RUVO_TRY(f.str("serverName", c.serverName));
    RUVO_TRY(f.str("fingerprint", c.fingerprint));
    RUVO_TRY(f.optStr("flow", c.flow));
    RUVO_TRY(f.object("mux", "VlessMux", [&](const Value& m) -> Status {
      Fields mf(m, "VlessMux");
      RUVO_TRY(mf.optBool("enabled", c.mux.enabled));
      RUVO_TRY(mf.optInt("concurrency", c.mux.concurrency));
      return Ok();
    }));
    RUVO_TRY(f.str("spiderX", c.spiderX));
    RUVO_TRY(f.strings("dns", c.dns));
    if (const Value* ts = f.get("transports")) {
      if (!ts->IsArray()) return f.mismatch(*ts, "transports", "[]VlessTransport");
      for (const Value& item : ts->items) {
        VlessTransport t;
        if (!item.IsNull()) {
          if (!item.IsObject()) return notObject(item, "VlessTransport");
          Fields tf(item, "VlessTransport");
          RUVO_TRY(tf.str("type", t.type));
          RUVO_TRY(tf.str("serverName", t.serverName));
        }
        c.transports.push_back(std::move(t));
      }
    }
    return Ok();
  };
  if (auto st = run(); !st) return Fail(st.error());
  return c;
}

Result<Envelope> Parse(std::string_view data) {
  auto doc = rawjson::ReadAll(data);
  if (!doc) return Fail(kindError(ErrMalformedManifest, doc.error().Message()));
  Envelope env;
  if (!doc->IsNull()) {
    if (!doc->IsObject())
      return Fail(kindError(ErrMalformedManifest, notObject(*doc, "Envelope").error().Message()));
    // A null manifest carries nothing to verify; it counts as absent.
    if (const Value* m = doc->Find("manifest"); m && !m->IsNull()) env.raw = std::string(m->raw);
    Fields f(*doc, "Envelope");
    auto sig = f.object("signature", "Signature", [&](const Value& s) -> Status {
      Fields sf(s, "Signature");
      RUVO_TRY(sf.str("alg", env.signature.alg));
      RUVO_TRY(sf.str("keyId", env.signature.keyId));
      RUVO_TRY(sf.str("value", env.signature.value));
      return Ok();
    });
    if (!sig) return Fail(kindError(ErrMalformedManifest, sig.error().Message()));
  }
  if (env.raw.empty()) return Fail(kindError(ErrMalformedManifest, "нет поля manifest"));

  auto m = rawjson::ReadAll(env.raw);
  if (!m) return Fail(kindError(ErrMalformedManifest, m.error().Message()));
  if (auto st = decodeManifest(*m, env.manifest); !st)
    return Fail(kindError(ErrMalformedManifest, st.error().Message()));
  return env;
}

Result<Envelope> Verify(std::string_view data, std::string_view deviceId, Time now) {
  auto env = Parse(data);
  if (!env) return env;
  if (auto st = VerifyEnvelope(*env, deviceId, now); !st) return Fail(st.error());
  return env;
}

Status VerifyEnvelope(const Envelope& env, std::string_view deviceId, Time now) {
  return VerifyEnvelopeWith(env, deviceId, now, TrustSources{&keyset::Default(), nullptr});
}

Status VerifyEnvelopeWith(const Envelope& env, std::string_view deviceId, Time now, const TrustSources& trust) {
  if (env.signature.alg != "Ed25519") return Fail(kindError(ErrUnsupportedAlgorithm, Quote(env.signature.alg)));

  auto pub = routeKeyWith(env.signature.keyId, now, trust);
  if (!pub) return Fail(pub.error());

  auto sig = Base64URLDecode(env.signature.value, Padding::None);
  if (!sig) sig = Base64URLDecode(env.signature.value, Padding::Required);
  if (!sig) return Fail(kindError(ErrSignatureInvalid, "подпись не base64url"));

  auto canon = Canonicalize(env.raw);
  if (!canon) return Fail(kindError(ErrMalformedManifest, canon.error().Message()));

  if (!keyset::VerifyEd25519(*pub, *canon, *sig)) return Fail(ErrSignatureInvalid);
  return CheckClaims(env.manifest, deviceId, now);
}

Status CheckClaims(const RouteManifest& m, std::string_view deviceId, Time now) {
  if (!deviceId.empty() && deviceId != m.deviceId) return Fail(ErrDeviceMismatch);
  if (now + kClaimSkew < m.issuedAt) return Fail(ErrNotYetValid);
  if (now - kClaimSkew > m.expiresAt) return Fail(ErrExpired);
  if (m.assignmentId.empty() || m.primary.nodeId.empty())
    return Fail(kindError(ErrMalformedManifest, "пустой assignmentId или primary"));
  return Ok();
}

std::string Marshal(const Envelope& env) {
  Json sig = Json::object();
  sig["alg"] = env.signature.alg;
  sig["keyId"] = env.signature.keyId;
  sig["value"] = env.signature.value;
  return fmt::format("{{\"manifest\":{},\"signature\":{}}}", env.raw.empty() ? "null" : env.raw, DumpJson(sig));
}

const std::vector<BuiltinKey>& BuiltinRouteKeys() {
  static const std::vector<BuiltinKey> table = [] {
    std::vector<BuiltinKey> out;
    for (const deploy::RouteKey& k : deploy::Current().routeKeys) {
      BuiltinKey b{std::string(k.keyId), std::string(k.publicKey), std::string(k.label), std::nullopt, std::nullopt};
      // The table is compiled in and checked by the deployment tests; an unreadable
      // instant here would be a build mistake, and the key then carries none.
      if (!k.expiresAt.empty())
        if (auto t = ParseRFC3339(k.expiresAt)) b.expiresAt = *t;
      if (!k.revokedAt.empty())
        if (auto t = ParseRFC3339(k.revokedAt)) b.revokedAt = *t;
      out.push_back(std::move(b));
    }
    return out;
  }();
  return table;
}

Result<std::string> routeKey(std::string_view keyId, Time now) {
  return routeKeyWith(keyId, now, TrustSources{&keyset::Default(), nullptr});
}

Result<std::string> routeKeyWith(std::string_view keyId, Time now, const TrustSources& trust) {
  if (trust.keyset) {
    keyset::Resolution r = trust.keyset->Resolve("route", keyId, now);
    if (r.IsFound()) {
      auto pub = r.key.PublicKey();
      // The keyset checked every key when it accepted it; a key that still fails to
      // decode cannot verify anything.
      if (!pub) return Fail(ErrSignatureInvalid);
      return std::move(*pub);
    }
    if (r.IsRefused())
      return Fail(kindError(ErrUnknownKey,
                            fmt::format("keyId {} не принят keyset ({})", Quote(keyId), r.reason->Message())));
  }
  for (const BuiltinKey& k : builtinTable(trust)) {
    if (k.keyId != keyId) continue;
    if (k.revokedAt) return Fail(kindError(ErrUnknownKey, fmt::format("keyId {} отозван", Quote(keyId))));
    if (k.expiresAt && now > *k.expiresAt)
      return Fail(kindError(ErrUnknownKey, fmt::format("keyId {} истёк", Quote(keyId))));
    auto pub = Base64URLDecode(k.publicKey, Padding::None);
    if (!pub || pub->size() != 32)
      return Fail(kindError(ErrUnknownKey, fmt::format("непригодный публичный ключ {}", Quote(keyId))));
    return std::move(*pub);
  }
  return Fail(kindError(ErrUnknownKey, fmt::format("keyId {}", Quote(keyId))));
}

}  // namespace ruvo::manifest
