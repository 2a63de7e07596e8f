// base64 (RFC 4648 §4) and base64url (§5), each with and without "=" padding.
//
//   Base64Encode(bytes)              "aGk="
//   Base64URLEncode(bytes, false)    "aGk"
//   Base64URLDecode("aGk")           accepts padded or unpadded input
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ruvo {

enum class Padding { Required, None, Optional };

std::string Base64Encode(std::string_view data, bool pad = true);
std::string Base64URLEncode(std::string_view data, bool pad = false);

// Strict decoders: characters outside the alphabet, a wrong length, or padding in the
// wrong form are errors.
Result<std::string> Base64Decode(std::string_view text, Padding padding = Padding::Required);
Result<std::string> Base64URLDecode(std::string_view text, Padding padding = Padding::Optional);

}  // namespace ruvo
