// The signed out-of-band configuration ("ruvo-oob/1"): which TXT names, DNS-over-HTTPS
// resolvers and remote-config projects to read signed blobs from when the API cannot be
// reached. Verified with "config" keys of the signing keyset (there are no built-in ones),
// held with the highest version ever accepted, and persisted in "oob-config.json".
//
//   oob::Holder& h = oob::Default();
//   h.Open(dir + "/oob-config.json");
//   std::string verdict = h.Note(blob);          // "accept", "reject_…", "" for no blob
//   for (const auto& e : h.ActiveDoHEndpoints()) ...
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "keyset/keyset.h"

namespace ruvo::oob {

inline constexpr std::string_view kOOBType = "ruvo-oob/1";
inline constexpr size_t kMaxTXTNames = 8;
inline constexpr size_t kMaxDoH = 8;
inline constexpr size_t kMaxDoHAddrs = 8;

// Verdicts besides the keyset's ("accept", "reject_shape", "reject_parse",
// "reject_signature", "reject_older_v", "reject_same_v_changed", "reject_expired").
inline constexpr std::string_view kRejectKid = "reject_kid";
inline constexpr std::string_view kRejectRevoked = "reject_revoked";
inline constexpr std::string_view kRejectPurpose = "reject_purpose";
inline constexpr std::string_view kRejectWindow = "reject_window";
inline constexpr std::string_view kRejectUnchanged = "reject_unchanged";

struct DoHEndpoint {
  std::string Host;
  std::vector<std::string> Addrs;  // canonical IP texts, pinned
  std::string Path = "/";
  std::string Accept;  // "application/dns-message", "application/dns-json" or "application/json"
  bool Wire = false;   // RFC 8484 wire format; else JSON

  bool operator==(const DoHEndpoint&) const = default;
};

struct RCConfig {
  std::string ProjectID;
  std::string AppID;
  std::string APIKey;               // empty when none
  std::vector<std::string> Params;  // remote-config parameter names, in order

  bool operator==(const RCConfig&) const = default;
};

struct OOBConfig {
  std::string Kid;
  std::int64_t V = 0;
  Time Exp{};
  std::vector<std::string> TXT;
  std::vector<DoHEndpoint> DoH;
  std::optional<RCConfig> RC;
};

// The built-in sources, always used besides the active configuration.
struct Sources {
  std::vector<std::string> keyRecordNames;     // one under each product domain
  std::vector<std::string> configRecordNames;  // likewise
  std::vector<DoHEndpoint> resolvers;
  std::optional<RCConfig> remoteConfig;  // the built-in project (with its API key)
};
Sources BuiltinSources();

// Reads a payload by the format's rules (strict; any bad member rejects it).
std::optional<OOBConfig> ParseOOBPayload(std::string_view payload);

// What a blob is, from its payload: "keyset", "oob", "revoke", "doors" or "domains"
// (everything else, undecodable input included).
std::string BlobKind(std::string_view blob);

// The rollback reference: the held configuration's version and payload text, or the
// highest accepted version with an empty payload.
struct Reference {
  std::int64_t v = 0;
  std::string payload;
};

struct Verification {
  std::string verdict;
  std::optional<OOBConfig> config;  // on "accept"
  std::string payloadText;          // on "accept"
};

using KeyResolver = std::function<keyset::Resolution(std::string_view purpose, std::string_view kid, Time now)>;

Verification VerifyOOBConfig(std::string_view blob, const std::optional<Reference>& ref, Time now, bool ignoreExpiry,
                             const KeyResolver& resolve);

// The held configuration and its file. Notes and loads are serialised by one lock, the
// state has another; nothing calls out while either is held.
class Holder {
 public:
  Holder(Sources builtin, KeyResolver resolve, Clock& clock = SystemClockRef());
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void Open(std::string path);
  std::string Note(std::string_view blob);
  // Verifies the held configuration again (expiry ignored, no reference): when it no
  // longer verifies it is dropped, the file keeps only the version, and true is returned.
  bool Recheck();

  std::optional<OOBConfig> Active() const;
  std::string ActiveBlob() const;
  std::int64_t MaxV() const;
  std::vector<std::string> ActiveTXTNames() const;
  std::vector<DoHEndpoint> ActiveDoHEndpoints() const;
  std::vector<RCConfig> ActiveRemoteConfigs() const;
  bool RemoteConfigEnabled() const { return !ActiveRemoteConfigs().empty(); }

 private:
  void loadLocked();
  void writeLocked();

  const Sources builtin_;
  const KeyResolver resolve_;
  Clock& clock_;

  std::mutex loadMu_;       // serialises loads, notes and rechecks
  mutable std::mutex mu_;   // guards the fields below
  std::string path_;
  bool loaded_ = false;
  std::optional<OOBConfig> active_;
  std::string blob_, payloadText_;
  std::int64_t maxV_ = 0;
};

// The process-wide holder over the built-in sources and the process keyset.
Holder& Default();

}  // namespace ruvo::oob
