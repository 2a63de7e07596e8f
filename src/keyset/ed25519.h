// Plain Ed25519 verification (RFC 8032: no pre-hash, no context) through OpenSSL.
#pragma once

#include <string_view>

namespace ruvo::keyset {

// True only when `pub` is 32 bytes, `sig` is 64 bytes and the signature verifies over
// `msg`.
bool VerifyEd25519(std::string_view pub, std::string_view msg, std::string_view sig);

}  // namespace ruvo::keyset
