/*
 * Turns a fetched update body into an UpdateInfo in three stages that must run in this order.
 * ReadDocument splits the outer object and keeps the payload's raw text. Verify checks the Ed25519
 * signature over exactly that text, using a key from the keyset resolver or the built-in table.
 * Only then does ReadPayload decode the payload's members. Newer compares the payload's version
 * with the build's own through versionParts and compareNumbers, which keep each part as a digit
 * string so numbers of any length compare exactly. Every failure along the way becomes an error
 * text on the returned UpdateInfo.
 */
#include "update/document.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/rawjson.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "keyset/ed25519.h"
#include "keyset/wiretime.h"

namespace ruvo::update {
namespace {

// A member that is absent or null reads as absent; any other type than `kind` fails.
enum class Member { Absent, Present, Wrong };

// Leaves `out` pointing at the member even when its kind is wrong, and null when the key is
// missing; a JSON null counts as Absent, so a sender may write null for a field it does not fill.
Member member(const rawjson::Value& obj, std::string_view key, rawjson::Kind kind, const rawjson::Value*& out) {
  out = obj.Find(key);
  if (!out || out->IsNull()) return Member::Absent;
  return out->kind == kind ? Member::Present : Member::Wrong;
}

// Absent leaves `out` untouched, so the caller's empty default stays; only a value that is neither
// null nor a string makes the read fail.
bool optionalString(const rawjson::Value& obj, std::string_view key, std::string& out) {
  const rawjson::Value* v = nullptr;
  switch (member(obj, key, rawjson::Kind::String, v)) {
    case Member::Absent: return true;
    case Member::Present: out = v->text; return true;
    case Member::Wrong: return false;
  }
  return false;
}

// The base64url alphabet without padding; a '+', '/' or '=' anywhere sends a text straight to the
// standard-base64 path.
bool urlAlphabet(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Unpadded base64url, or else standard base64 with its padding.
std::optional<std::string> decodeSignature(std::string_view s) {
  // A text made only of URL-alphabet characters is tried as unpadded base64url first and still
  // falls through to padded standard base64 if that decode fails; a padded standard signature
  // ending in "==" never passes urlAlphabet.
  if (urlAlphabet(s))
    if (auto d = Base64URLDecode(s, Padding::None)) return std::move(*d);
  if (auto d = Base64Decode(s, Padding::Required)) return std::move(*d);
  return std::nullopt;
}

// One part of a version: the decimal digits at its start, without leading zeros.
std::string leadingNumber(std::string_view part) {
  // Counts only the leading digits, so "3rc1" gives "3"; stripping zeros turns both "0" and ""
  // into the empty string, which compareNumbers treats as the smallest number.
  std::size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  std::string_view digits = part.substr(0, n);
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return std::string(digits);
}

std::vector<std::string> versionParts(std::string_view text) {
  std::string v = TrimSpace(text);
  std::string_view s = v;
  // Worked through: " v1.10.3-beta" trims to "v1.10.3-beta", loses the "v" and is cut at "-" to
  // "1.10.3", which yields {"1", "10", "3"}.
  if (s.starts_with('v')) s.remove_prefix(1);
  s = s.substr(0, s.find_first_of("-+"));
  std::vector<std::string> parts;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? s.find('.') : std::string_view::npos;
    parts.push_back(leadingNumber(s.substr(0, dot)));
    if (dot == std::string_view::npos) {
      s = {};
    } else {
      s.remove_prefix(dot + 1);
    }
  }
  return parts;
}

// Numbers written without leading zeros: the longer is greater, equal lengths compare
// digit by digit.
int compareNumbers(const std::string& a, const std::string& b) {
  // With no leading zeros, a longer digit string is always the larger number: "10" beats "9" on
  // length, where a plain string compare would order them the other way.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::string PlatformKey() { return fmt::format("{}-{}", build::kPlatform, build::kArch); }

Json UpdateInfo::ToJson() const {
  Json j = Json::object();
  j["available"] = available;
  PutOmitEmpty(j, "version", version);
  PutOmitEmpty(j, "notes", notes);
  PutOmitEmpty(j, "url", url);
  PutTime(j, "checked", checked);
  PutOmitEmpty(j, "error", error);
  return j;
}

std::optional<Document> ReadDocument(std::string_view body) {
  auto doc = rawjson::ReadAll(body);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const rawjson::Value* payload = doc->Find("payload");
  const rawjson::Value* sig = doc->Find("signature");
  if (!payload || !sig || !sig->IsObject()) return std::nullopt;
  Document d;
  // The payload is kept as the exact bytes received, not re-serialised, because Verify checks the
  // signature over these bytes.
  d.payload = std::string(payload->raw);
  // A missing or null alg, keyId or value leaves that field empty rather than failing here; an
  // empty alg then fails Verify's algorithm check.
  if (!optionalString(*sig, "alg", d.alg) || !optionalString(*sig, "keyId", d.keyId) ||
      !optionalString(*sig, "value", d.value))
    return std::nullopt;
  return d;
}

std::optional<Payload> ReadPayload(std::string_view text) {
  auto doc = rawjson::ReadAll(text);
  if (!doc || !doc->IsObject()) return std::nullopt;
  Payload p;
  if (!optionalString(*doc, "version", p.version) || !optionalString(*doc, "notes", p.notes)) return std::nullopt;
  const rawjson::Value* published = nullptr;
  switch (member(*doc, "publishedAt", rawjson::Kind::String, published)) {
    case Member::Absent: break;
    case Member::Wrong: return std::nullopt;
    case Member::Present:
      // A publishedAt that is present but not a valid wire time rejects the whole payload rather
      // than being dropped.
      if (auto t = keyset::ParseWireTime(published->text)) {
        p.publishedAt = *t;
        break;
      }
      return std::nullopt;
  }
  const rawjson::Value* downloads = nullptr;
  switch (member(*doc, "downloads", rawjson::Kind::Object, downloads)) {
    case Member::Absent: break;
    case Member::Wrong: return std::nullopt;
    case Member::Present:
      for (const rawjson::Member& m : downloads->members) {
        // A null download entry is skipped like an absent one; any other non-string value rejects
        // the whole payload.
        if (m.value.IsNull()) continue;
        if (!m.value.IsString()) return std::nullopt;
        p.downloads[m.key] = m.value.text;  // a repeated key: the later one holds
      }
      break;
  }
  return p;
}

std::vector<BuiltinKey> BuiltinKeys() {
  std::vector<BuiltinKey> out;
  // Each key id and public key is copied into a std::string, so the returned table does not refer
  // to the storage of deploy::Current().
  for (const deploy::SigningKey& k : deploy::Current().updateKeys) out.push_back({std::string(k.kid), std::string(k.pub)});
  return out;
}

Trust DefaultTrust() {
  return Trust{
      .resolve = [](std::string_view purpose, std::string_view kid, Time now) {
        return keyset::Resolve(purpose, kid, now);
      },
      .builtin = BuiltinKeys(),
  };
}

std::optional<std::string> Verify(const Document& doc, const Trust& trust, Time now) {
  if (doc.alg != kAlgorithm) return fmt::format("алгоритм {:?} не поддерживается", doc.alg);

  std::string pub;
  // With no resolver, the keyset's answer is a default-constructed Resolution.
  const keyset::Resolution r = trust.resolve ? trust.resolve(kPurpose, doc.keyId, now) : keyset::Resolution{};
  // Three outcomes: a key the keyset found is used, a refusal ends verification with the keyset's
  // reason, and anything else falls back to the built-in table by key id.
  if (r.IsFound()) {
    auto k = r.key.PublicKey();
    if (!k) return std::string(kKeyDamaged);
    pub = std::move(*k);
  } else if (r.IsRefused()) {
    return fmt::format("ключ {:?} не принят keyset ({})", doc.keyId,
                       r.reason ? r.reason->Message() : std::string("unknown"));
  } else {
    auto it = std::find_if(trust.builtin.begin(), trust.builtin.end(),
                           [&](const BuiltinKey& k) { return k.kid == doc.keyId; });
    if (it == trust.builtin.end()) return fmt::format("ключ {:?} неизвестен", doc.keyId);
    // A built-in key must be unpadded base64url that decodes to the 32 bytes of an Ed25519 public
    // key; anything else is reported as a damaged key rather than an unknown one.
    if (!urlAlphabet(it->pub)) return std::string(kKeyDamaged);
    auto k = Base64URLDecode(it->pub, Padding::None);
    if (!k || k->size() != 32) return std::string(kKeyDamaged);
    pub = std::move(*k);
  }

  auto sig = decodeSignature(doc.value);
  if (!sig) return std::string(kSignatureDamaged);
  // The signature is checked over doc.payload, the raw payload text, so changed whitespace or
  // member order makes it mismatch.
  if (!keyset::VerifyEd25519(pub, doc.payload, *sig)) return std::string(kSignatureMismatch);
  return std::nullopt;
}

bool Newer(std::string_view candidate, std::string_view current) {
  const auto a = versionParts(candidate);
  const auto b = versionParts(current);
  for (std::size_t i = 0; i < 3; ++i)
    if (int c = compareNumbers(a[i], b[i]); c != 0) return c > 0;
  return false;
}

UpdateInfo Evaluate(std::string_view body, const Trust& trust, Time now, std::string_view platformKey,
                    std::string_view current) {
  UpdateInfo info;
  // Cutting at kMaxDocument, 1 MiB, bounds the parsing work.
  body = body.substr(0, kMaxDocument);
  auto doc = ReadDocument(body);
  if (!doc) {
    info.error = std::string(kNotParsed);
    return info;
  }
  // Verification comes before ReadPayload, so no member of an unsigned or badly signed payload is
  // ever read.
  if (auto why = Verify(*doc, trust, now)) {
    info.error = std::string(kSignatureFailed) + *why;
    return info;
  }
  auto p = ReadPayload(doc->payload);
  if (!p) {
    info.error = std::string(kContentNotParsed);
    return info;
  }
  info.version = p->version;
  info.notes = p->notes;
  // A payload without this build's platform key leaves url empty, while available can still become
  // true.
  if (auto it = p->downloads.find(std::string(platformKey)); it != p->downloads.end()) info.url = it->second;
  info.available = Newer(p->version, current);
  return info;
}

}  // namespace ruvo::update
