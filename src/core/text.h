// Text forms shared by messages and logs: Go-style "%q" quoting, UTF-8 helpers.
//
//   Quote("a\"b\n")  → "\"a\\\"b\\n\""
//   TruncateUTF8(s, 200)  cuts to at most 200 bytes without splitting a character
#pragma once

#include <string>
#include <string_view>

namespace ruvo {

// A double-quoted, escaped form of `s` ("%q"): printable characters kept, control
// characters and invalid UTF-8 bytes escaped.
std::string Quote(std::string_view s);

bool ValidUTF8(std::string_view s);

// At most `maxBytes` bytes of `s`, never ending inside a UTF-8 sequence.
std::string TruncateUTF8(std::string_view s, size_t maxBytes);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
std::string TrimSpace(std::string_view s);

}  // namespace ruvo
