// Idempotency keys and random identifiers.
//
//   NewIdempotencyKey({"route", deviceId, "auto"})   // "idem_" + 32 base64url characters
//   RandomID("split_")                                // "split_" + 22 base64url characters
//
// Equal parts always give the same key, so a repeated operation is recognisable to the
// server; a part boundary is marked by a zero byte, so ("ab","c") and ("a","bc") differ.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::apiclient {

// "idem_" followed by the first 32 characters of the unpadded base64url SHA-256 over
// every part followed by one zero byte.
std::string NewIdempotencyKey(std::initializer_list<std::string_view> parts);
std::string NewIdempotencyKey(const std::vector<std::string>& parts);

// The prefix followed by 16 random bytes in unpadded base64url; when the system random
// source fails, the prefix followed by the current Unix time in nanoseconds in base 36.
std::string RandomID(std::string_view prefix);

// The header value actually sent: only the bytes 0x21–0x7E, at most 128 of them; when
// nothing is left, the key derived from the single part "fallback".
std::string sanitizeIdempotency(std::string_view key);

// Unix nanoseconds in base 36 (the fallback form of random identifiers).
std::string base36Now();

}  // namespace ruvo::apiclient
