// The pieces of a diagnostic upload that do not talk to anyone: the upload permission's
// checks, the tail of log lines within a byte budget, the OpenTelemetry-style log
// document and its gzip form.
//
//   if (!ValidDiagUpload(up, api.BaseURL())) ...          // refused: another host, bad fields
//   auto lines = DiagTail(lines, 64 * 1024);               // pieces of ≤ 8192 bytes, whole characters
//   DiagDocument d{.Resource = {{"app.version", "2.0.11"}}, .Lines = lines, ...};
//   Result<std::string> gz = Gzip(BuildDiagDocument(d).dump());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/records.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace ruvo::app {

// Size limits of the uploads.
inline constexpr std::size_t kDiagDailyLimit = 131072;     // compressed body of a daily item
inline constexpr std::size_t kDiagIncidentLimit = 65536;   // compressed body of an incident
inline constexpr std::size_t kDiagManualLimit = 65536;     // compressed body of a manual send
inline constexpr std::size_t kDiagManualTail = 262144;     // lines of a manual send before packing
inline constexpr std::size_t kDiagWindowTail = 65536;      // tail of a daily or truncated window
inline constexpr std::size_t kDiagPiece = 8192;            // longest piece of one log line

// Whether s is a lower-case UUID (8-4-4-4-12 hexadecimal digits).
bool IsLowerUUID(std::string_view s);

// Whether the permission may be used with the API at `baseURL`: its address is the base
// followed by "/diag/log" (or, when the base is the deployment's default, https, one of
// the control plane's domain doors and "/diag/log"); "u" and "sid" are lower-case UUIDs,
// "e" is 1 to 12 digits and "s" 16 to 64 characters of A–Z, a–z, 0–9, "_" and "-".
bool ValidDiagUpload(const apiclient::DiagUpload& up, std::string_view baseURL);

// The expiry of a valid permission.
Time DiagUploadExpiry(const apiclient::DiagUpload& up);

// Every line cut into pieces of at most kDiagPiece bytes (never inside a UTF-8
// sequence), then the longest run of pieces from the end whose sizes plus one byte each
// stay within `limit`.
std::vector<std::string> DiagTail(const std::vector<std::string>& lines, std::size_t limit);

// One log document: resource attributes, and per line its record attributes.
struct DiagDocument {
  std::vector<std::pair<std::string, std::string>> Resource;
  std::vector<std::pair<std::string, std::string>> RecordAttrs;
  std::vector<std::string> Lines;
  Time SentAt{};
  std::optional<std::int64_t> SentAtMs;  // top-level "sentAtMs" (automatic uploads)
};

// {"resourceLogs": [{"resource": …, "scopeLogs": [{"scope": {"name": "ruvo-client"},
// "logRecords": […]}]}]}; each record's "timeUnixNano" is the send time in Unix
// nanoseconds plus the line's index. Lines that are not valid UTF-8 are repaired.
Json BuildDiagDocument(const DiagDocument& d);

// gzip (RFC 1952) at the default level.
Result<std::string> Gzip(std::string_view data);

// The document built and compressed.
Result<std::string> PackDiagDocument(const DiagDocument& d);

}  // namespace ruvo::app
