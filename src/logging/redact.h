// Scrubbers for text that goes to the logs and text that leaves the machine.
//
//   RedactString("Authorization: Bearer abc.def")   "Authorization: Bearer [redacted]"
//   RedactString("mail ivan@example.com")           "mail i***@example.com"
//   RedactDestinations("dial 10.0.0.1:443")         "dial ‹скрыто›"
//   IsSecretKey("X-Api-Key")                        true
//
// RedactString removes bearer tokens, e-mail local parts, UUIDs and long mixed tokens;
// RedactDestinations additionally removes URLs, IP addresses and host names and is applied
// (after RedactString) to everything that is uploaded.
#pragma once

#include <string>
#include <string_view>

namespace ruvo::logging {

// The value written in place of a secret.
inline constexpr std::string_view kRedacted = "[redacted]";
// The text that replaces a network destination.
inline constexpr std::string_view kHidden = "‹скрыто›";

// True when an attribute key names a secret: the key without "-", "_" and ".", in lower
// case, contains one of the known secret fragments (so "countryCode" counts too).
bool IsSecretKey(std::string_view key);

std::string RedactString(std::string_view text);
std::string RedactDestinations(std::string_view text);

}  // namespace ruvo::logging
