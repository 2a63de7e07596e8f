#include "oob/config.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base64.h"
#include "core/files.h"
#include "core/netip.h"
#include "core/rawjson.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "doorlists/doorlists.h"
#include "keyset/ed25519.h"
#include "keyset/wiretime.h"

namespace ruvo::oob {
namespace {

std::optional<std::string> strictDecode(std::string_view s) { return keyset::StrictBase64URL(s); }

std::optional<std::int64_t> version(const rawjson::Value* v) {
  if (!v || !v->IsNumber()) return std::nullopt;
  return keyset::ReadVersion(v->text);
}

bool validTXTName(std::string_view s) {
  static const RE2 re(R"(^(?:[a-z0-9_](?:[a-z0-9_-]{0,61}[a-z0-9])?\.)+[a-z](?:[a-z0-9-]{0,61}[a-z0-9])?$)");
  return s.size() >= 4 && s.size() <= 253 && RE2::FullMatch(s, re);
}

template <class T>
void addUnique(std::vector<T>& v, T x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(std::move(x));
}

std::optional<DoHEndpoint> parseDoH(const rawjson::Value& o) {
  static const RE2 urlRe(R"(^https://([^/?#:]+)(/[^?#]*)?$)");
  if (!o.IsObject()) return std::nullopt;
  const rawjson::Value* url = o.Find("url");
  const rawjson::Value* ips = o.Find("ips");
  const rawjson::Value* format = o.Find("format");
  if (!url || !url->IsString() || !ips || !ips->IsArray() || !format || !format->IsString()) return std::nullopt;
  DoHEndpoint e;
  std::string path;
  if (!RE2::FullMatch(url->text, urlRe, &e.Host, &path) || !doorlists::ValidDomainHost(e.Host)) return std::nullopt;
  if (!path.empty()) e.Path = path;
  if (ips->items.empty() || ips->items.size() > kMaxDoHAddrs) return std::nullopt;
  for (const rawjson::Value& ip : ips->items) {
    if (!ip.IsString()) return std::nullopt;
    auto a = ParseAddr(ip.text);
    if (!a || a->Unmap() != *a) return std::nullopt;  // no zones (refused by the parser), no mapped IPv4
    addUnique(e.Addrs, a->String());
  }
  if (format->text == "wire") {
    e.Wire = true;
    e.Accept = "application/dns-message";
  } else if (format->text == "json") {
    e.Accept = "application/dns-json";
  } else {
    return std::nullopt;
  }
  return e;
}

// nullopt: the member breaks the rules; a null member is an empty optional inside.
std::optional<std::optional<RCConfig>> parseRC(const rawjson::Value* rc) {
  static const RE2 idRe("[A-Za-z0-9:._-]{1,128}");
  static const RE2 paramRe("[A-Za-z0-9_]{1,64}");
  if (!rc) return std::nullopt;
  if (rc->IsNull()) return std::optional<RCConfig>{};
  if (!rc->IsObject()) return std::nullopt;
  RCConfig c;
  const rawjson::Value* project = rc->Find("projectId");
  const rawjson::Value* app = rc->Find("appId");
  if (!project || !project->IsString() || !RE2::FullMatch(project->text, idRe)) return std::nullopt;
  if (!app || !app->IsString() || !RE2::FullMatch(app->text, idRe)) return std::nullopt;
  c.ProjectID = project->text;
  c.AppID = app->text;
  if (const rawjson::Value* key = rc->Find("apiKey"); key && !key->IsNull()) {
    if (!key->IsString() || !RE2::FullMatch(key->text, idRe)) return std::nullopt;
    c.APIKey = key->text;
  }
  const rawjson::Value* params = rc->Find("params");
  if (!params || !params->IsObject()) return std::nullopt;
  for (const rawjson::Member& m : params->members)
    if (!m.value.IsString()) return std::nullopt;
  for (std::string_view key : {"keyset", "oob", "revoke", "doors", "domains"}) {
    const rawjson::Value* p = params->Find(key);
    if (!p) continue;
    if (!RE2::FullMatch(p->text, paramRe)) return std::nullopt;
    addUnique(c.Params, p->text);
  }
  if (c.Params.empty()) return std::nullopt;
  return std::optional<RCConfig>(std::move(c));
}

std::string_view refusal(const keyset::Resolution& r) {
  if (!r.reason) return kRejectKid;
  if (Is(*r.reason, keyset::ErrRevoked)) return kRejectRevoked;
  if (Is(*r.reason, keyset::ErrWrongPurpose)) return kRejectPurpose;
  if (Is(*r.reason, keyset::ErrExpired) || Is(*r.reason, keyset::ErrNotYetValid)) return kRejectWindow;
  return kRejectKid;
}

std::vector<std::string> views(std::span<const std::string_view> s) { return {s.begin(), s.end()}; }

}  // namespace

Sources BuiltinSources() {
  const deploy::Definition& d = deploy::Current();
  Sources s;
  s.keyRecordNames = views(d.oobKeyRecordNames);
  s.configRecordNames = views(d.oobConfigRecordNames);
  for (const deploy::DoHResolver& r : d.dohResolvers) {
    DoHEndpoint e{.Host = std::string(r.host), .Addrs = views(r.ips), .Path = std::string(r.path),
                  .Accept = std::string(r.accept), .Wire = r.wire};
    s.resolvers.push_back(std::move(e));
  }
  if (!d.remoteConfig.projectId.empty())
    s.remoteConfig = RCConfig{.ProjectID = std::string(d.remoteConfig.projectId),
                              .AppID = std::string(d.remoteConfig.appId),
                              .APIKey = std::string(d.remoteConfig.apiKey),
                              .Params = views(d.remoteConfig.params)};
  return s;
}

std::optional<OOBConfig> ParseOOBPayload(std::string_view payload) {
  auto doc = rawjson::ReadAll(payload);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const rawjson::Value* t = doc->Find("t");
  if (!t || !t->IsString() || t->text != kOOBType) return std::nullopt;
  OOBConfig c;
  auto v = version(doc->Find("v"));
  const rawjson::Value* exp = doc->Find("exp");
  if (!v || !exp || !exp->IsString()) return std::nullopt;
  auto when = keyset::ParseWireTime(exp->text);
  if (!when) return std::nullopt;
  c.V = *v;
  c.Exp = *when;

  const rawjson::Value* txt = doc->Find("txt");
  if (!txt || !txt->IsArray() || txt->items.size() > kMaxTXTNames) return std::nullopt;
  for (const rawjson::Value& n : txt->items) {
    if (!n.IsString() || !validTXTName(n.text)) return std::nullopt;
    addUnique(c.TXT, n.text);
  }
  const rawjson::Value* doh = doc->Find("doh");
  if (!doh || !doh->IsArray() || doh->items.size() > kMaxDoH) return std::nullopt;
  for (const rawjson::Value& o : doh->items) {
    auto e = parseDoH(o);
    if (!e) return std::nullopt;
    c.DoH.push_back(std::move(*e));
  }
  auto rc = parseRC(doc->Find("rc"));
  if (!rc) return std::nullopt;
  c.RC = std::move(*rc);
  return c;
}

std::string BlobKind(std::string_view blob) {
  auto env = keyset::ReadBlob(blob);
  if (!env) return "domains";
  auto payload = strictDecode(env->payload);
  if (!payload) return "domains";
  auto doc = rawjson::ReadAll(*payload);
  if (!doc || !doc->IsObject()) return "domains";
  if (const rawjson::Value* t = doc->Find("t"); t && t->IsString()) {
    if (t->text == keyset::kPayloadType) return "keyset";
    if (t->text == kOOBType) return "oob";
  }
  if (doc->Find("revoke")) return "revoke";
  if (const rawjson::Value* d = doc->Find("doors"); d && d->IsArray()) return "doors";
  return "domains";
}

Verification VerifyOOBConfig(std::string_view blob, const std::optional<Reference>& ref, Time now, bool ignoreExpiry,
                             const KeyResolver& resolve) {
  auto env = keyset::ReadBlob(blob);
  if (!env) return {std::string(keyset::kRejectShape)};
  const keyset::Resolution r = resolve ? resolve("config", env->kid, now) : keyset::Resolution{};
  if (r.IsNoOpinion()) return {std::string(kRejectKid)};
  if (r.IsRefused()) return {std::string(refusal(r))};
  auto payload = strictDecode(env->payload);
  if (!payload) return {std::string(keyset::kRejectShape)};
  if (!ValidUTF8(*payload)) return {std::string(keyset::kRejectParse)};
  auto sig = strictDecode(env->sig);
  auto pub = r.key.PublicKey();
  if (!sig || sig->size() != 64 || !pub || !keyset::VerifyEd25519(*pub, *payload, *sig))
    return {std::string(keyset::kRejectSignature)};
  auto cfg = ParseOOBPayload(*payload);
  if (!cfg) return {std::string(keyset::kRejectParse)};
  cfg->Kid = env->kid;
  if (ref) {
    if (cfg->V < ref->v) return {std::string(keyset::kRejectOlderV)};
    if (cfg->V == ref->v)
      return {std::string(ref->payload == *payload ? kRejectUnchanged : keyset::kRejectSameVChanged)};
  }
  if (!ignoreExpiry && !(cfg->Exp > now)) return {std::string(keyset::kRejectExpired)};
  return {std::string(keyset::kAccept), std::move(cfg), std::move(*payload)};
}

Holder::Holder(Sources builtin, KeyResolver resolve, Clock& clock)
    : builtin_(std::move(builtin)), resolve_(std::move(resolve)), clock_(clock) {}

void Holder::Open(std::string path) {
  std::lock_guard lk(loadMu_);
  {
    std::lock_guard s(mu_);
    path_ = std::move(path);
    loaded_ = false;
  }
  loadLocked();
}

void Holder::loadLocked() {
  std::string path;
  {
    std::lock_guard s(mu_);
    path = path_;
  }
  if (path.empty()) return;
  auto text = ReadFile(path, 1 << 20);
  std::string blob;
  std::int64_t storedMax = 0;
  if (!text) {
    if (!Is(text.error(), ErrNotExist)) return;  // unreadable: stays unloaded, nothing written over it
  } else {
    auto doc = rawjson::ReadAll(*text);
    if (!doc || !doc->IsObject()) return;
    if (const rawjson::Value* b = doc->Find("oob"); b) {
      if (!b->IsString()) return;
      blob = b->text;
    }
    if (const rawjson::Value* m = doc->Find("maxV"); m) {
      auto v = version(m);
      if (!v) return;
      storedMax = *v;
    }
  }
  if (!blob.empty()) {
    auto ver = VerifyOOBConfig(blob, std::nullopt, clock_.Now(), true, resolve_);
    if (ver.verdict == keyset::kAccept) {
      std::lock_guard s(mu_);
      maxV_ = std::max(maxV_, ver.config->V);
      active_ = std::move(ver.config);
      blob_ = blob;
      payloadText_ = std::move(ver.payloadText);
    }
  }
  std::lock_guard s(mu_);
  maxV_ = std::max(maxV_, storedMax);
  loaded_ = true;
}

void Holder::writeLocked() {
  std::string path, text;
  {
    std::lock_guard s(mu_);
    if (!loaded_ || path_.empty()) return;
    path = path_;
    text = "{";
    if (!blob_.empty()) {
      text += "\"oob\":";
      rawjson::AppendString(text, blob_);
    }
    if (maxV_ > 0) text += fmt::format("{}\"maxV\":{}", blob_.empty() ? "" : ",", maxV_);
    text += "}\n";
  }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) (void)MakeDirs(path.substr(0, slash), 0700);
  (void)WriteFileAtomic(path, text, 0600);
}

std::string Holder::Note(std::string_view blob) {
  if (blob.empty() || blob == "null") return "";
  std::lock_guard lk(loadMu_);
  bool load;
  std::optional<Reference> ref;
  {
    std::lock_guard s(mu_);
    load = !path_.empty() && !loaded_;
  }
  if (load) loadLocked();
  {
    std::lock_guard s(mu_);
    if (active_)
      ref = Reference{active_->V, payloadText_};
    else if (maxV_ > 0)
      ref = Reference{maxV_, ""};
  }
  auto ver = VerifyOOBConfig(blob, ref, clock_.Now(), false, resolve_);
  if (ver.verdict == keyset::kAccept) {
    {
      std::lock_guard s(mu_);
      maxV_ = std::max(maxV_, ver.config->V);
      active_ = std::move(ver.config);
      blob_ = std::string(blob);
      payloadText_ = std::move(ver.payloadText);
    }
    writeLocked();
  }
  return ver.verdict;
}

bool Holder::Recheck() {
  std::lock_guard lk(loadMu_);
  std::string blob;
  {
    std::lock_guard s(mu_);
    blob = blob_;
  }
  if (blob.empty()) return false;
  if (VerifyOOBConfig(blob, std::nullopt, clock_.Now(), true, resolve_).verdict == keyset::kAccept) return false;
  {
    std::lock_guard s(mu_);
    active_.reset();
    blob_.clear();
    payloadText_.clear();
  }
  writeLocked();
  return true;
}

std::optional<OOBConfig> Holder::Active() const {
  std::lock_guard s(mu_);
  return active_;
}

std::string Holder::ActiveBlob() const {
  std::lock_guard s(mu_);
  return blob_;
}

std::int64_t Holder::MaxV() const {
  std::lock_guard s(mu_);
  return maxV_;
}

std::vector<std::string> Holder::ActiveTXTNames() const {
  std::vector<std::string> out;
  if (auto a = Active())
    for (auto& n : a->TXT) addUnique(out, n);
  for (const auto& n : builtin_.keyRecordNames) addUnique(out, n);
  for (const auto& n : builtin_.configRecordNames) addUnique(out, n);
  return out;
}

std::vector<DoHEndpoint> Holder::ActiveDoHEndpoints() const {
  std::vector<DoHEndpoint> out;
  if (auto a = Active()) out = a->DoH;
  for (const DoHEndpoint& r : builtin_.resolvers) {
    const bool listed =
        std::any_of(out.begin(), out.end(), [&](const DoHEndpoint& e) { return e.Host == r.Host && e.Path == r.Path; });
    if (!listed) out.push_back(r);
  }
  return out;
}

std::vector<RCConfig> Holder::ActiveRemoteConfigs() const {
  std::vector<RCConfig> out;
  if (auto a = Active(); a && a->RC) {
    RCConfig c = *a->RC;
    if (c.APIKey.empty() && builtin_.remoteConfig && c.ProjectID == builtin_.remoteConfig->ProjectID)
      c.APIKey = builtin_.remoteConfig->APIKey;
    if (!c.APIKey.empty()) out.push_back(std::move(c));
  }
  if (builtin_.remoteConfig && !builtin_.remoteConfig->APIKey.empty() &&
      std::find(out.begin(), out.end(), *builtin_.remoteConfig) == out.end())
    out.push_back(*builtin_.remoteConfig);
  return out;
}

Holder& Default() {
  static Holder h(BuiltinSources(), [](std::string_view purpose, std::string_view kid, Time now) {
    return keyset::Resolve(purpose, kid, now);
  });
  return h;
}

}  // namespace ruvo::oob
