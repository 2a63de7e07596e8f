/*
 * Checks signed door lists, domain lists and door-key revocations, each delivered as a JSON
 * envelope holding a base64url payload, an Ed25519 signature and a key id. Lists chooses the
 * verifying key from the keyset resolver first and falls back to the built-in deploy keys. It then
 * verifies the signature and parses the payload: required members are strict, while bad entries
 * are skipped. Versions and expiry are compared with the currently accepted list. Accepted
 * revocations fill a mutex-guarded set that is consulted before any door or domain verification.
 * Stored domain lists are handed to a DoorState as a self-contained source that picks the active
 * list for a given time.
 */
#include "doorlists/doorlists.h"

#include <algorithm>
#include <cmath>

#include "core/base64.h"
#include "core/rawjson.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "doors/doors.h"
#include "keyset/ed25519.h"
#include "keyset/wiretime.h"

namespace ruvo::doorlists {
namespace {

// A domain list's version is read as Unix seconds and may run at most a day ahead of now.
constexpr Duration kFutureVSlack = std::chrono::hours(24);
// These three limits apply only to online-signed domain lists: issuedAt at most 10 minutes ahead,
// a lifetime (expiresAt − issuedAt) of at most 14 days, and expiry at most 15 days ahead.
constexpr Duration kIssuedAheadMax = std::chrono::minutes(10);
constexpr Duration kLifetimeMax = std::chrono::hours(24 * 14);
constexpr Duration kExpiresAheadMax = std::chrono::hours(24 * 15);

// payload and sig are still base64url text here.
struct Envelope {
  std::string payload, sig, kid;
};

// The {payload, sig, kid} envelope: all three members strings.
std::optional<Envelope> readEnvelope(std::string_view text) {
  auto doc = rawjson::ReadAll(text);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const rawjson::Value* p = doc->Find("payload");
  const rawjson::Value* s = doc->Find("sig");
  const rawjson::Value* k = doc->Find("kid");
  if (!p || !p->IsString() || !s || !s->IsString() || !k || !k->IsString()) return std::nullopt;
  return Envelope{p->text, s->text, k->text};
}

std::optional<std::string> strictDecode(std::string_view s) { return keyset::StrictBase64URL(s); }

// Payload encoding and signature, in that order: "" when both hold, else the verdict.
std::string_view checkPayload(const Envelope& env, const std::string& pub, std::string& payload) {
  auto bytes = strictDecode(env.payload);
  if (!bytes) return kRejectShape;
  if (!ValidUTF8(*bytes)) return kRejectParse;
  auto sig = strictDecode(env.sig);
  if (!sig || sig->size() != 64 || !keyset::VerifyEd25519(pub, *bytes, *sig)) return kRejectSignature;
  payload = std::move(*bytes);
  return {};
}

// A version: an integer from 1 to 2^53 − 1, written without a fractional part.
std::optional<std::int64_t> version(const rawjson::Value* v) {
  // A member that is not a JSON number is refused before its text reaches the version reader.
  if (!v || !v->IsNumber()) return std::nullopt;
  return keyset::ReadVersion(v->text);
}

std::optional<Time> timeOf(const rawjson::Value* v) {
  if (!v || !v->IsString()) return std::nullopt;
  auto t = keyset::ParseWireTime(v->text);
  if (!t) return std::nullopt;
  return *t;
}

// A dotted IPv4 address in its canonical form: four decimal parts 0–255, no leading zero.
bool canonicalIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) value = value * 10 + (s[i++] - '0');
    const size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    parts++;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    i++;
  }
}

// A member that may be absent or null; otherwise a valid domain host. false: the entry is bad.
bool optionalHost(const rawjson::Value& obj, std::string_view key, std::string& out) {
  const rawjson::Value* m = obj.Find(key);
  // out is left untouched when the member is absent or null.
  if (!m || m->IsNull()) return true;
  if (!m->IsString() || !ValidDomainHost(m->text)) return false;
  out = m->text;
  return true;
}

// Requires v, expiresAt and a doors array. Each entry is then checked on its own: invalid ones are
// skipped, an IP seen before keeps its first entry, and an empty doors array still yields a list.
std::optional<DoorList> parseDoorList(std::string_view payload) {
  auto doc = rawjson::ReadAll(payload);
  if (!doc || !doc->IsObject()) return std::nullopt;
  DoorList l;
  auto v = version(doc->Find("v"));
  auto exp = timeOf(doc->Find("expiresAt"));
  const rawjson::Value* doorsV = doc->Find("doors");
  if (!v || !exp || !doorsV || !doorsV->IsArray()) return std::nullopt;
  l.V = *v;
  l.ExpiresAt = *exp;
  for (const rawjson::Value& d : doorsV->items) {
    // The cap is checked before validation, so it counts kept entries, not entries read.
    if (l.Doors.size() == kMaxEntries) break;
    if (!d.IsObject()) continue;
    const rawjson::Value* ip = d.Find("ip");
    if (!ip || !ip->IsString() || !canonicalIPv4(ip->text)) continue;
    SignedDoor door{.IP = ip->text};
    if (!optionalHost(d, "name", door.Name) || !optionalHost(d, "dns", door.DNS)) continue;
    if (std::any_of(l.Doors.begin(), l.Doors.end(), [&](const SignedDoor& x) { return x.IP == door.IP; })) continue;
    l.Doors.push_back(std::move(door));
  }
  // tunnelDoors is optional, but when present it must be an array, or the whole list fails.
  if (const rawjson::Value* t = doc->Find("tunnelDoors"); t && !t->IsNull()) {
    if (!t->IsArray()) return std::nullopt;
    for (const rawjson::Value& d : t->items) {
      if (l.TunnelDoors.size() == kMaxEntries) break;
      const rawjson::Value* ip = d.IsObject() ? d.Find("ip") : nullptr;
      if (!ip || !ip->IsString() || !canonicalIPv4(ip->text)) continue;
      if (std::find(l.TunnelDoors.begin(), l.TunnelDoors.end(), ip->text) != l.TunnelDoors.end()) continue;
      l.TunnelDoors.push_back(ip->text);
    }
  }
  return l;
}

// Unlike a door list, a domain list must carry the matching "t" type and must keep at least one
// valid host after filtering.
std::optional<DomainList> parseDomainList(std::string_view payload) {
  auto doc = rawjson::ReadAll(payload);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const rawjson::Value* t = doc->Find("t");
  if (!t || !t->IsString() || t->text != kDomainListType) return std::nullopt;
  DomainList l;
  auto v = version(doc->Find("v"));
  auto exp = timeOf(doc->Find("expiresAt"));
  const rawjson::Value* domains = doc->Find("domains");
  if (!v || !exp || !domains || !domains->IsArray()) return std::nullopt;
  l.V = *v;
  l.ExpiresAt = *exp;
  // A missing issuedAt fails only later, and only for online keys.
  l.IssuedAt = timeOf(doc->Find("issuedAt"));  // ignored when unparsable
  for (const rawjson::Value& d : domains->items) {
    if (l.Hosts.size() == kMaxEntries) break;
    const rawjson::Value* host = d.IsObject() ? d.Find("host") : nullptr;
    if (!host || !host->IsString() || !ValidDomainHost(host->text)) continue;
    if (std::find(l.Hosts.begin(), l.Hosts.end(), host->text) != l.Hosts.end()) continue;
    l.Hosts.push_back(host->text);
  }
  if (l.Hosts.empty()) return std::nullopt;
  return l;
}

std::optional<DoorsRevoke> parseRevoke(std::string_view payload, std::string_view signer) {
  auto doc = rawjson::ReadAll(payload);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const rawjson::Value* r = doc->Find("revoke");
  auto v = version(doc->Find("v"));
  // The revoked kid must be non-empty and differ from the signer's, so a key cannot revoke itself.
  if (!r || !r->IsString() || r->text.empty() || r->text == signer || !v) return std::nullopt;
  return DoorsRevoke{.Kid = r->text, .V = *v};
}

const BuiltinKey* builtinKey(std::span<const BuiltinKey> keys, std::string_view kid) {
  for (const BuiltinKey& k : keys)
    if (k.kid == kid) return &k;
  return nullptr;
}

std::optional<std::string> builtinPub(const BuiltinKey& k) {
  auto raw = strictDecode(k.pub);
  // A raw Ed25519 public key is 32 bytes; any other size is refused.
  if (!raw || raw->size() != 32) return std::nullopt;
  return raw;
}

std::int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<BuiltinKey> fromDeploy(std::span<const deploy::SigningKey> keys) {
  std::vector<BuiltinKey> out;
  for (const deploy::SigningKey& k : keys)
    out.push_back({std::string(k.kid), std::string(k.pub), k.revoker, k.online});
  return out;
}

// Whether a domains key signs online: the keyset's word when it has the key for domains,
// else the built-in flag; an id nobody knows counts as online only when the keyset knows
// it for some other reason.
bool onlineDomainsKid(const KeyResolver& resolve, std::span<const BuiltinKey> builtin, std::string_view kid,
                      Time now) {
  // For a key the keyset finds, this follows the same online rule as signingKeyFor, so the choice
  // of active list and the verification agree.
  const BuiltinKey* b = builtinKey(builtin, kid);
  const keyset::Resolution r = resolve ? resolve("domains", kid, now) : keyset::Resolution{};
  if (r.IsFound()) {
    if (r.key.online) return *r.key.online;
    return b ? b->online : true;
  }
  return b ? b->online : false;
}

// Among unexpired lists, an offline-signed one beats any online-signed one, and within the same
// class the higher V wins; on a tie the earlier list stays. For example, A (V5, online) then B
// (V3, offline) picks B, and a later C (V9, online) does not displace it.
std::optional<DomainList> activeOf(const std::vector<DomainList>& lists, Time now,
                                   const std::function<bool(std::string_view)>& online) {
  const DomainList* best = nullptr;
  bool bestOnline = false;
  for (const DomainList& l : lists) {
    // A list whose expiry equals now counts as expired.
    if (!(l.ExpiresAt > now)) continue;
    const bool on = online(l.Kid);
    if (!best || (bestOnline && !on) || (bestOnline == on && l.V > best->V)) {
      best = &l;
      bestOnline = on;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace

std::vector<std::string> DoorList::IPs() const {
  std::vector<std::string> out;
  out.reserve(Doors.size());
  for (const SignedDoor& d : Doors) out.push_back(d.IP);
  return out;
}

std::vector<BuiltinKey> BuiltinDoorsKeys() { return fromDeploy(deploy::Current().doorsKeys); }
std::vector<BuiltinKey> BuiltinDomainsKeys() { return fromDeploy(deploy::Current().domainsKeys); }

// The clock is held by reference, so it must outlive this object.
Lists::Lists(std::vector<BuiltinKey> doorsKeys, std::vector<BuiltinKey> domainsKeys, KeyResolver resolve, Clock& clock)
    : doorsKeys_(std::move(doorsKeys)),
      domainsKeys_(std::move(domainsKeys)),
      resolve_(std::move(resolve)),
      clock_(clock) {}

keyset::Resolution Lists::resolve(std::string_view purpose, std::string_view kid, Time now) const {
  // With no resolver set, a default-constructed Resolution stands in.
  return resolve_ ? resolve_(purpose, kid, now) : keyset::Resolution{};
}

// A key the keyset finds wins. If its public key is unreadable the verdict is kid; if it has no
// online flag, the built-in flag is used, then true. A refusal maps to revoked or kid. Only when
// the keyset neither finds nor refuses the key does a built-in key apply.
Lists::KeyChoice Lists::signingKeyFor(std::string_view purpose, std::string_view kid, Time now,
                                      std::span<const BuiltinKey> builtin) const {
  const BuiltinKey* b = builtinKey(builtin, kid);
  const keyset::Resolution r = resolve(purpose, kid, now);
  if (r.IsFound()) {
    auto pub = r.key.PublicKey();
    if (!pub) return {.verdict = std::string(kRejectKid)};
    const bool online = r.key.online ? *r.key.online : (b ? b->online : true);
    return {.pub = std::move(*pub), .online = online};
  }
  if (r.IsRefused())
    return {.verdict = std::string(r.reason && Is(*r.reason, keyset::ErrRevoked) ? kRejectRevoked : kRejectKid)};
  if (b) {
    if (auto pub = builtinPub(*b)) return {.pub = std::move(*pub), .online = b->online};
  }
  return {.verdict = std::string(kRejectKid)};
}

// Checks run in order: envelope, revocation set, key, signature, parse, version against current,
// expiry. For example, against current V7, an incoming V6 is older, and V7 is accepted only if it
// expires strictly later.
Verified<DoorList> Lists::verifyDoorList(std::string_view blob, const DoorList* current, Time now) {
  auto env = readEnvelope(blob);
  if (!env) return {std::string(kRejectShape)};
  if (IsDoorsKidRevoked(env->kid)) return {std::string(kRejectRevoked)};
  KeyChoice key = signingKeyFor("doors", env->kid, now, doorsKeys_);
  if (!key.verdict.empty()) return {key.verdict};
  std::string payload;
  if (auto v = checkPayload(*env, key.pub, payload); !v.empty()) return {std::string(v)};
  auto list = parseDoorList(payload);
  if (!list) return {std::string(kRejectParse)};
  list->Kid = env->kid;
  if (current) {
    if (list->V < current->V) return {std::string(kRejectOlderV)};
    if (list->V == current->V && !(list->ExpiresAt > current->ExpiresAt)) return {std::string(kRejectUnchanged)};
  }
  // Expiry is tested after the version checks, so an expired stale list is reported as older or
  // unchanged.
  if (!(list->ExpiresAt > now)) return {std::string(kRejectExpired)};
  return {std::string(kAccept), std::move(list)};
}

// ignoreExpiry accepts a list already past expiry; every other check still applies.
Verified<DomainList> Lists::verifyDomainListOpt(std::string_view blob, const DomainList* current, Time now,
                                                bool ignoreExpiry) {
  auto env = readEnvelope(blob);
  if (!env) return {std::string(kRejectShape)};
  // The revoked set of door kids also gates domain lists.
  if (IsDoorsKidRevoked(env->kid)) return {std::string(kRejectRevoked)};
  KeyChoice key = signingKeyFor("domains", env->kid, now, domainsKeys_);
  if (!key.verdict.empty()) return {key.verdict};
  std::string payload;
  if (auto v = checkPayload(*env, key.pub, payload); !v.empty()) return {std::string(v)};
  auto list = parseDomainList(payload);
  if (!list) return {std::string(kRejectParse)};
  list->Kid = env->kid;

  // The issuing window.
  if (list->V > unixSeconds(now + kFutureVSlack)) return {std::string(kRejectFutureV)};
  // Only online keys face the issuing window; a missing issuedAt fails it.
  if (key.online) {
    if (!list->IssuedAt || *list->IssuedAt > now + kIssuedAheadMax ||
        list->ExpiresAt - *list->IssuedAt > kLifetimeMax || list->ExpiresAt > now + kExpiresAheadMax)
      return {std::string(kRejectWindow)};
  }

  if (current) {
    if (list->V < current->V) return {std::string(kRejectOlderV)};
    if (list->V == current->V && !(list->ExpiresAt > current->ExpiresAt)) return {std::string(kRejectUnchanged)};
  }
  if (!ignoreExpiry && !(list->ExpiresAt > now)) return {std::string(kRejectExpired)};
  return {std::string(kAccept), std::move(list)};
}

// Only a built-in key flagged as a revoker may sign a revocation, and a keyset refusal still
// vetoes it.
Verified<DoorsRevoke> Lists::verifyDoorsRevoke(std::string_view blob, std::int64_t lastV, Time now) {
  auto env = readEnvelope(blob);
  if (!env) return {std::string(kRejectShape)};
  const BuiltinKey* b = builtinKey(doorsKeys_, env->kid);
  std::optional<std::string> pub = b && b->revoker ? builtinPub(*b) : std::nullopt;
  if (!pub || resolve("doors", env->kid, now).IsRefused()) return {std::string(kRejectKid)};
  std::string payload;
  if (auto v = checkPayload(*env, *pub, payload); !v.empty()) return {std::string(v)};
  auto rev = parseRevoke(payload, env->kid);
  if (!rev) return {std::string(kRejectParse)};
  // V must rise strictly above lastV, so replaying the same revocation gets unchanged.
  if (rev->V <= lastV) return {std::string(kRejectUnchanged)};
  {
    std::lock_guard lk(revokedMu_);
    revoked_.insert(rev->Kid);
  }
  return {std::string(kAccept), std::move(rev)};
}

// This replaces the whole set rather than merging into it.
void Lists::SetRevokedDoorsKids(const std::vector<std::string>& kids) {
  std::lock_guard lk(revokedMu_);
  revoked_ = {kids.begin(), kids.end()};
}

bool Lists::IsDoorsKidRevoked(std::string_view kid) const {
  std::lock_guard lk(revokedMu_);
  return revoked_.find(kid) != revoked_.end();
}

std::vector<std::string> Lists::RevokedDoorsKids() const {
  std::lock_guard lk(revokedMu_);
  return {revoked_.begin(), revoked_.end()};
}

bool Lists::isOnlineDomainsKid(std::string_view kid, Time now) const {
  return onlineDomainsKid(resolve_, domainsKeys_, kid, now);
}

std::optional<DomainList> Lists::ActiveDomainList(const std::vector<DomainList>& lists, Time now) const {
  return activeOf(lists, now, [&](std::string_view kid) { return isOnlineDomainsKid(kid, now); });
}

// Stores a copy under listsMu_. With a DoorState, it installs a source, then pushes the list
// active now, or an empty host list with a zero Time when none is active.
void Lists::SetSignedDomainLists(std::vector<DomainList> lists, const std::shared_ptr<doors::DoorState>& doors) {
  {
    std::lock_guard lk(listsMu_);
    domainLists_ = lists;
  }
  if (!doors) return;
  // The door state asks for the next active list on its own lock when the current one
  // expires; the source holds its own copies, so it never calls back into this object.
  auto source = [lists, resolve = resolve_, keys = domainsKeys_](Time now) -> std::optional<doors::DoorState::SignedDomains> {
    auto active = activeOf(lists, now, [&](std::string_view kid) { return onlineDomainsKid(resolve, keys, kid, now); });
    if (!active) return std::nullopt;
    return doors::DoorState::SignedDomains{.hosts = active->Hosts, .expiresAt = active->ExpiresAt};
  };
  const Time now = clock_.Now();
  auto first = source(now);
  doors->SetSignedDomainsSource(source);
  if (first)
    doors->SetSignedDomains(first->hosts, first->expiresAt);
  else
    doors->SetSignedDomains({}, Time{});
}

std::vector<DomainList> Lists::SignedDomainLists() const {
  std::lock_guard lk(listsMu_);
  return domainLists_;
}

// Built once, on the first call, from the deploy keys and keyset::Resolve, with the constructor's
// default clock.
Lists& Global() {
  static Lists lists(BuiltinDoorsKeys(), BuiltinDomainsKeys(),
                     [](std::string_view purpose, std::string_view kid, Time now) {
                       return keyset::Resolve(purpose, kid, now);
                     });
  return lists;
}

}  // namespace ruvo::doorlists
