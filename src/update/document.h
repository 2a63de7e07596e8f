// The signed update document and what the check makes of it.
//
// The document is {"payload": <JSON value>, "signature": {"alg", "keyId", "value"}}; the
// Ed25519 signature covers the payload's bytes exactly as they stand in the document, so
// a payload that was reformatted on the way no longer verifies. The payload names the
// newest version, its notes, when it was published and a download address per platform.
//
//   update::Trust trust = update::DefaultTrust();
//   update::UpdateInfo info = update::Evaluate(body, trust, now);
//   if (info.error.empty() && info.available) offer(info.url);
//
// Everything here is pure: the keyset is consulted through the resolver handed in.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_info.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "keyset/keyset.h"

namespace ruvo::update {

// The longest document read; anything beyond is cut off (and the rest does not parse).
inline constexpr std::size_t kMaxDocument = 1 << 20;
// The purpose of the keyset's keys that sign update documents.
inline constexpr std::string_view kPurpose = "update";
// The only signature algorithm.
inline constexpr std::string_view kAlgorithm = "ed25519";

// The texts of the result's error.
inline constexpr std::string_view kNotParsed = "документ обновления не разобран";
inline constexpr std::string_view kSignatureFailed = "подпись обновления не сошлась: ";
inline constexpr std::string_view kContentNotParsed = "содержимое обновления не разобрано";
inline constexpr std::string_view kKeyDamaged = "ключ повреждён";
inline constexpr std::string_view kSignatureDamaged = "подпись повреждена";
inline constexpr std::string_view kSignatureMismatch = "подпись не соответствует содержимому";

// The download this build looks for: "<platform>-<arch>", "linux-amd64" here.
std::string PlatformKey();

// What the check found, for the window's page.
struct UpdateInfo {
  bool available = false;
  std::string version;
  std::string notes;
  std::string url;  // the download address for this platform
  Time checked{};
  std::string error;

  // {"available", "version", "notes", "url", "checked", "error"}: the texts left out
  // when empty, "checked" in RFC 3339.
  Json ToJson() const;
};

// The document's parts: the payload's bytes as received and the signature's members.
struct Document {
  std::string payload;
  std::string alg;
  std::string keyId;
  std::string value;
};

// An object whose "payload" is any JSON value and whose "signature" is an object; the
// signature's members, where present, are strings. Nothing is decoded or checked.
std::optional<Document> ReadDocument(std::string_view body);

struct Payload {
  std::string version;
  std::string notes;
  std::optional<Time> publishedAt;
  std::map<std::string, std::string> downloads;  // platform key → address
};

// An object; "version" and "notes" texts, "publishedAt" an RFC 3339 time, "downloads"
// an object of texts (each optional, null counting as absent).
std::optional<Payload> ReadPayload(std::string_view payload);

// A built-in update-signing key.
struct BuiltinKey {
  std::string kid;
  std::string pub;  // Ed25519, 43 characters of unpadded base64url
};

// Resolves a key id for a purpose in the signing keyset.
using KeyResolver = std::function<keyset::Resolution(std::string_view purpose, std::string_view kid, Time now)>;

// Where verification keys come from: the keyset first; the built-in table only for a
// key id the keyset has no opinion on (no keyset, or none of its keys signs updates).
struct Trust {
  KeyResolver resolve;  // null: no keyset
  std::vector<BuiltinKey> builtin;
};

// The deployment's built-in update keys.
std::vector<BuiltinKey> BuiltinKeys();
// The process keyset and the deployment's built-in keys.
Trust DefaultTrust();

// Why the document's signature does not hold (the text after kSignatureFailed);
// nullopt when it does.
std::optional<std::string> Verify(const Document& doc, const Trust& trust, Time now);

// Version order: the text trimmed, a leading "v" dropped, cut at the first "-" or "+",
// split at "." into major, minor and the rest; each part is the number its leading
// digits spell (none: 0), compared exactly whatever their length.
bool Newer(std::string_view candidate, std::string_view current);

// The check's verdict on a document that arrived with status 200: verified, read and
// compared with `current`. Everything that goes wrong is the result's error text;
// `checked` is left as it is.
UpdateInfo Evaluate(std::string_view body, const Trust& trust, Time now, std::string_view platformKey = PlatformKey(),
                    std::string_view current = build::kAppVersion);

}  // namespace ruvo::update
