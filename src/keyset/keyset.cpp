#include "keyset/keyset.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/files.h"
#include "core/rawjson.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "deploy/deploy.h"
#include "keyset/ed25519.h"
#include "keyset/wiretime.h"

namespace ruvo::keyset {

const Error ErrRevoked = Error::New("revoked");
const Error ErrWrongPurpose = Error::New("wrong_purpose");
const Error ErrUnknown = Error::New("unknown");
const Error ErrNotYetValid = Error::New("not_yet_valid");
const Error ErrExpired = Error::New("expired");

namespace {

bool validID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool base64URLAlphabet(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Strict unpadded base64url: the alphabet only, no padding, a decodable length.
std::optional<std::string> strictDecode(std::string_view s) {
  if (!base64URLAlphabet(s)) return std::nullopt;
  auto d = Base64URLDecode(s, Padding::None);
  if (!d) return std::nullopt;
  return std::move(*d);
}

bool knownPurpose(std::string_view p) {
  return std::find(kPurposes.begin(), kPurposes.end(), p) != kPurposes.end();
}

Result<Time> timeMember(const rawjson::Value& obj, std::string_view key) {
  const rawjson::Value* m = obj.Find(key);
  if (!m || !m->IsString()) return Fail(Errorf("{}: нет строки времени", key));
  auto t = ParseWireTime(m->text);
  if (!t) return Fail(Errorf("{}: {}", key, t.error()));
  return *t;
}

Result<Key> parseKey(const rawjson::Value& v) {
  if (!v.IsObject()) return Fail(Error::New("ключ не объект"));
  Key k;
  const rawjson::Value* kid = v.Find("kid");
  if (!kid || !kid->IsString() || !validID(kid->text)) return Fail(Error::New("недопустимый kid"));
  k.kid = kid->text;
  const rawjson::Value* pub = v.Find("pub");
  if (!pub || !pub->IsString() || pub->text.size() != 43) return Fail(Errorf("ключ {}: недопустимый pub", k.kid));
  auto raw = strictDecode(pub->text);
  if (!raw || raw->size() != 32) return Fail(Errorf("ключ {}: недопустимый pub", k.kid));
  k.pub = pub->text;
  const rawjson::Value* purpose = v.Find("purpose");
  if (!purpose || !purpose->IsString() || purpose->text.empty())
    return Fail(Errorf("ключ {}: нет назначения", k.kid));
  k.purpose = purpose->text;
  auto nb = timeMember(v, "notBefore");
  if (!nb) return Fail(nb.error());
  auto na = timeMember(v, "notAfter");
  if (!na) return Fail(na.error());
  if (!(*na > *nb)) return Fail(Errorf("ключ {}: notAfter не позже notBefore", k.kid));
  k.notBefore = *nb;
  k.notAfter = *na;
  if (const rawjson::Value* on = v.Find("online"); on && !on->IsNull()) {
    if (!on->IsBool()) return Fail(Errorf("ключ {}: online не логическое", k.kid));
    k.online = on->boolean;
  }
  return k;
}

}  // namespace

Result<std::string> Key::PublicKey() const {
  auto d = Base64URLDecode(pub, Padding::None);
  if (!d) return Fail(d.error());
  if (d->size() != 32) return Fail(Errorf("публичный ключ {}: {} байт вместо 32", kid, d->size()));
  return std::move(*d);
}

std::optional<std::string> StrictBase64URL(std::string_view s) { return strictDecode(s); }

std::optional<std::int64_t> ReadVersion(std::string_view literal) {
  auto f = rawjson::ParseFloat(literal);
  if (!f || !(*f >= 1) || *f > static_cast<double>(kMaxVersion) || std::trunc(*f) != *f) return std::nullopt;
  return static_cast<std::int64_t>(*f);
}

std::optional<std::int64_t> ParseMinVersion(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::vector<RootKey> BuiltinRootKeys() {
  std::vector<RootKey> out;
  for (const deploy::RootKey& r : deploy::Current().rootKeys) out.push_back({std::string(r.kid), std::string(r.pub)});
  return out;
}

std::optional<std::int64_t> BuiltinMinVersion() { return ParseMinVersion(deploy::Current().minKeysetVersion); }

Result<Keyset> ParsePayload(std::string_view payload) {
  auto doc = rawjson::ReadAll(payload);
  if (!doc) return Fail(doc.error());
  if (!doc->IsObject()) return Fail(Error::New("payload не объект"));
  const rawjson::Value* t = doc->Find("t");
  if (!t || !t->IsString() || t->text != kPayloadType) return Fail(Error::New("неверный t"));

  Keyset ks;
  const rawjson::Value* v = doc->Find("v");
  if (!v || !v->IsNumber()) return Fail(Error::New("нет v"));
  auto ver = ReadVersion(v->text);
  if (!ver) return Fail(Errorf("недопустимая версия {}", v->text));
  ks.v = *ver;

  auto issued = timeMember(*doc, "issuedAt");
  if (!issued) return Fail(issued.error());
  ks.issuedAt = *issued;
  auto exp = timeMember(*doc, "exp");
  if (!exp) return Fail(exp.error());
  ks.exp = *exp;

  const rawjson::Value* keys = doc->Find("keys");
  if (!keys || !keys->IsArray()) return Fail(Error::New("нет keys"));
  if (keys->items.size() > kMaxKeys) return Fail(Errorf("ключей {} больше {}", keys->items.size(), kMaxKeys));
  for (const rawjson::Value& item : keys->items) {
    auto k = parseKey(item);
    if (!k) return Fail(k.error());
    if (!knownPurpose(k->purpose)) continue;  // newer purposes must not break this client
    for (const Key& prev : ks.keys)
      if (prev.kid == k->kid && prev.purpose == k->purpose)
        return Fail(Errorf("ключ {} ({}) повторяется", k->kid, k->purpose));
    ks.keys.push_back(std::move(*k));
  }

  if (const rawjson::Value* rev = doc->Find("revoked"); rev && !rev->IsNull()) {
    if (!rev->IsArray()) return Fail(Error::New("revoked не список"));
    for (const rawjson::Value& item : rev->items) {
      if (!item.IsString() || !validID(item.text)) return Fail(Error::New("недопустимый отозванный kid"));
      if (std::find(ks.revoked.begin(), ks.revoked.end(), item.text) == ks.revoked.end())
        ks.revoked.push_back(item.text);
    }
  }
  std::erase_if(ks.keys, [&](const Key& k) {
    return std::find(ks.revoked.begin(), ks.revoked.end(), k.kid) != ks.revoked.end();
  });
  return ks;
}

std::optional<Blob> ReadBlob(std::string_view text) {
  auto doc = rawjson::ReadAll(text);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const rawjson::Value* payload = doc->Find("payload");
  const rawjson::Value* sig = doc->Find("sig");
  const rawjson::Value* kid = doc->Find("kid");
  if (!payload || !payload->IsString() || !sig || !sig->IsString() || !kid || !kid->IsString()) return std::nullopt;
  return Blob{payload->text, sig->text, kid->text};
}

Verification VerifyBlob(std::string_view blob, const std::optional<Reference>& ref, Time now, bool ignoreExpiry,
                        std::span<const RootKey> roots) {
  Verification out;
  auto verdict = [&](std::string_view v) {
    out.verdict = std::string(v);
    return out;
  };

  std::optional<Blob> env = ReadBlob(blob);
  if (!env) return verdict(kRejectShape);

  std::optional<std::string> rootPub;
  for (const RootKey& r : roots) {
    if (r.kid != env->kid) continue;
    auto d = Base64URLDecode(r.pub, Padding::None);
    if (d && d->size() == 32) rootPub = std::move(*d);
    break;
  }
  if (!rootPub) return verdict(kRejectRoot);

  auto payloadBytes = strictDecode(env->payload);
  if (!payloadBytes) return verdict(kRejectShape);
  if (!ValidUTF8(*payloadBytes)) return verdict(kRejectParse);

  auto sigBytes = strictDecode(env->sig);
  if (!sigBytes || sigBytes->size() != 64 || !VerifyEd25519(*rootPub, *payloadBytes, *sigBytes))
    return verdict(kRejectSignature);

  auto ks = ParsePayload(*payloadBytes);
  if (!ks) return verdict(kRejectParse);
  out.keyset = std::move(*ks);

  if (ref) {
    if (out.keyset.v < ref->v) return verdict(kRejectOlderV);
    if (out.keyset.v == ref->v) return verdict(*payloadBytes == ref->payload ? kUnchanged : kRejectSameVChanged);
  }
  if (!ignoreExpiry && !(out.keyset.exp > now)) return verdict(kRejectExpired);
  out.payloadText = std::move(*payloadBytes);
  return verdict(kAccept);
}

Resolution ResolveIn(const std::optional<Keyset>& ks, std::string_view purpose, std::string_view kid, Time now) {
  Resolution r;
  if (!ks) return r;
  auto refuse = [&](const Error& why) {
    r.kind = Resolution::Kind::Refused;
    r.reason = why;
    return r;
  };
  if (std::find(ks->revoked.begin(), ks->revoked.end(), kid) != ks->revoked.end()) return refuse(ErrRevoked);
  bool kidElsewhere = false, purposeKnown = false;
  for (const Key& k : ks->keys) {
    if (k.purpose == purpose) purposeKnown = true;
    if (k.kid != kid) continue;
    if (k.purpose != purpose) {
      kidElsewhere = true;
      continue;
    }
    if (now + kKeySkew < k.notBefore) return refuse(ErrNotYetValid);
    if (now - kKeySkew > k.notAfter) return refuse(ErrExpired);
    r.kind = Resolution::Kind::Found;
    r.key = k;
    return r;
  }
  if (kidElsewhere) return refuse(ErrWrongPurpose);
  if (purposeKnown) return refuse(ErrUnknown);
  return r;
}

Holder::Holder(std::vector<RootKey> roots, std::optional<std::int64_t> minVersion, Clock& clock)
    : roots_(std::move(roots)), minVersion_(minVersion), clock_(clock) {}

void Holder::Open(std::string path) {
  std::vector<Keyset> changed;
  {
    std::lock_guard load(loadMu_);
    {
      std::lock_guard g(mu_);
      path_ = std::move(path);
      loaded_ = false;
    }
    if (auto ks = loadLocked()) changed.push_back(std::move(*ks));
  }
  notify(changed);
}

std::string Holder::Note(std::string_view blob) { return note(blob, false); }
std::string Holder::Adopt(std::string_view blob) { return note(blob, true); }

std::string Holder::note(std::string_view blob, bool ignoreExpiry) {
  std::string trimmed = TrimSpace(blob);
  if (trimmed.empty() || trimmed == "null") return "";
  std::vector<Keyset> changed;
  std::string verdict;
  {
    std::lock_guard load(loadMu_);
    bool needLoad;
    {
      std::lock_guard g(mu_);
      needLoad = !path_.empty() && !loaded_;
    }
    if (needLoad)
      if (auto ks = loadLocked()) changed.push_back(std::move(*ks));
    std::optional<Keyset> accepted;
    verdict = noteLocked(blob, ignoreExpiry, true, accepted);
    if (accepted) changed.push_back(std::move(*accepted));
  }
  notify(changed);
  return verdict;
}

std::string Holder::noteLocked(std::string_view blob, bool ignoreExpiry, bool write, std::optional<Keyset>& accepted) {
  std::optional<Reference> ref;
  {
    std::lock_guard g(mu_);
    if (current_)
      ref = Reference{current_->v, payloadText_};
    else if (maxV_ > 0)
      ref = Reference{maxV_, ""};
  }
  Verification res = VerifyBlob(blob, ref, clock_.Now(), ignoreExpiry, roots_);
  if (res.verdict != kAccept) return res.verdict;
  if (minVersion_ && res.keyset.v < *minVersion_) return std::string(kRejectOlderV);

  std::string path;
  std::int64_t maxV;
  bool loaded;
  {
    std::lock_guard g(mu_);
    current_ = res.keyset;
    blob_ = std::string(blob);
    payloadText_ = std::move(res.payloadText);
    maxV_ = std::max(maxV_, res.keyset.v);
    path = path_;
    maxV = maxV_;
    loaded = loaded_;
  }
  // A file that could not be read is never overwritten.
  if (write && loaded && !path.empty()) writeFileLocked(path, std::string(blob), maxV);
  accepted = std::move(res.keyset);
  return std::string(kAccept);
}

std::optional<Keyset> Holder::loadLocked() {
  std::string path;
  {
    std::lock_guard g(mu_);
    path = path_;
  }
  if (path.empty()) return std::nullopt;

  // A file beyond 1 MiB is far beyond any keyset and not ours to trust.
  auto content = ReadFile(path, 1u << 20);
  if (!content) {
    if (Is(content.error(), ErrNotExist)) {  // no file yet counts as empty
      std::lock_guard g(mu_);
      loaded_ = true;
    }
    return std::nullopt;
  }

  std::string storedBlob;
  std::int64_t storedMaxV = 0;
  if (!TrimSpace(*content).empty()) {
    auto doc = rawjson::ReadAll(*content);
    if (!doc || !doc->IsObject()) return std::nullopt;
    if (const rawjson::Value* b = doc->Find("keyset"); b && !b->IsNull()) {
      if (!b->IsObject()) return std::nullopt;
      storedBlob = std::string(b->raw);
    }
    if (const rawjson::Value* m = doc->Find("maxV"); m && !m->IsNull()) {
      auto n = m->IsNumber() ? rawjson::ParseInt(m->text) : std::nullopt;
      if (!n || *n < 0) return std::nullopt;
      storedMaxV = *n;
    }
  }

  std::optional<Keyset> loadedKs;
  if (!storedBlob.empty()) noteLocked(storedBlob, true, false, loadedKs);
  std::lock_guard g(mu_);
  maxV_ = std::max(maxV_, storedMaxV);
  loaded_ = true;
  return loadedKs;
}

void Holder::writeFileLocked(const std::string& path, const std::string& blob, std::int64_t maxV) {
  // Errors are ignored: the keyset stays current in memory.
  std::string body = "{";
  if (!blob.empty()) body += "\"keyset\":" + blob;
  if (maxV != 0) body += fmt::format("{}\"maxV\":{}", blob.empty() ? "" : ",", maxV);
  body += "}";

  if (size_t slash = path.find_last_of('/'); slash != std::string::npos && slash > 0)
    if (!MakeDirs(path.substr(0, slash), 0700)) return;
  (void)WriteFileAtomic(path, body, 0600);
}

void Holder::notify(const std::vector<Keyset>& changed) {
  if (changed.empty()) return;
  std::vector<Callback> cbs;
  {
    std::lock_guard g(mu_);
    cbs = callbacks_;
  }
  for (const Keyset& ks : changed)
    for (const Callback& cb : cbs) cb(ks);
}

void Holder::OnChange(Callback cb) {
  std::lock_guard g(mu_);
  callbacks_.push_back(std::move(cb));
}

std::optional<Keyset> Holder::Current() const {
  std::lock_guard g(mu_);
  return current_;
}

std::string Holder::CurrentBlob() const {
  std::lock_guard g(mu_);
  return current_ ? blob_ : std::string();
}

std::int64_t Holder::MaxV() const {
  std::lock_guard g(mu_);
  return maxV_;
}

std::string Holder::Describe() const {
  std::optional<Keyset> ks = Current();
  if (!ks) return "keyset ключей подписи: нет, зашитые ключи";
  std::string out = fmt::format("keyset v{}", ks->v);
  for (std::string_view purpose : kPurposes) {
    std::vector<std::string> kids;
    for (const Key& k : ks->keys)
      if (k.purpose == purpose) kids.push_back(k.kid);
    out += fmt::format("; {}: {}", purpose, kids.empty() ? std::string("зашитые") : fmt::format("{}", fmt::join(kids, ",")));
  }
  if (!ks->revoked.empty()) out += fmt::format("; отозваны {}", fmt::join(ks->revoked, ","));
  return out;
}

Resolution Holder::Resolve(std::string_view purpose, std::string_view kid, Time now) const {
  return ResolveIn(Current(), purpose, kid, now);
}

Holder& Default() {
  static Holder h(BuiltinRootKeys(), BuiltinMinVersion());
  return h;
}

void Open(std::string path) { Default().Open(std::move(path)); }
std::string Note(std::string_view blob) { return Default().Note(blob); }
std::string Adopt(std::string_view blob) { return Default().Adopt(blob); }
void OnChange(Holder::Callback cb) { Default().OnChange(std::move(cb)); }
std::optional<Keyset> Current() { return Default().Current(); }
std::string CurrentBlob() { return Default().CurrentBlob(); }
std::string Describe() { return Default().Describe(); }
Resolution Resolve(std::string_view purpose, std::string_view kid, Time now) {
  return Default().Resolve(purpose, kid, now);
}

}  // namespace ruvo::keyset
