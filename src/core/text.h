// Text forms shared by messages and logs: Go-style "%q" quoting, UTF-8 helpers.
//
//   Quote("a\"b\n")  → "\"a\\\"b\\n\""
//   TruncateUTF8(s, 200)  cuts to at most 200 bytes without splitting a character
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ruvo {

// A double-quoted, escaped form of `s` ("%q"): printable characters kept, control
// characters and invalid UTF-8 bytes escaped.
std::string Quote(std::string_view s);

bool ValidUTF8(std::string_view s);

// Decodes the UTF-8 sequence at s[i] into `rune`: its length in bytes, or 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF
// are invalid). `i` must be inside `s`.
size_t DecodeRune(std::string_view s, size_t i, std::uint32_t& rune);

// Appends the UTF-8 encoding of `rune` (at most U+10FFFF).
void AppendRune(std::string& out, std::uint32_t rune);

// The letter of the backslash escape that JSON and Go's quoting share for `c`
// ('"', '\\', b, f, n, r, t), or 0 when it has none; ShortUnescape is the reverse
// (the character a letter stands for, or -1).
char ShortEscape(std::uint32_t c);
int ShortUnescape(char letter);

// At most `maxBytes` bytes of `s`, never ending inside a UTF-8 sequence.
std::string TruncateUTF8(std::string_view s, size_t maxBytes);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
std::string TrimSpace(std::string_view s);

}  // namespace ruvo
