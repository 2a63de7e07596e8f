// Signed blobs carried out of band in DNS TXT records: the compact form kid.payload.sig,
// the "rd1:V:I:N:DATA" chunks that spread one blob over several records, and the DNS
// pieces around them (the query message, the TXT strings of a wire-format answer or of
// a JSON answer).
//
//   auto blobs = oob::AssembleTXTBlobs(oob::WireTXTStrings(body));  // newest first
//   for (const std::string& b : blobs) ...                          // JSON envelopes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::oob {

// The DNS type of TXT records.
inline constexpr std::uint16_t kTypeTXT = 16;

// "kid.payload.sig" (white space around it trimmed) as the JSON envelope
// {"payload": …, "sig": …, "kid": …}; nullopt when it is not in that form.
std::optional<std::string> ParseCompactBlob(std::string_view text);

struct Chunk {
  std::uint64_t v = 0;  // the blob's version
  int index = 0;        // 1-based
  int count = 0;
  std::string data;
};
// One whole TXT string as a chunk; nullopt when it does not match or its numbers do not
// hold (index or count 0, index above count).
std::optional<Chunk> ParseChunk(std::string_view text);

// The compact blobs that complete groups of chunks spell, as JSON envelopes, highest
// version first (stable). Strings that are not chunks, incomplete groups and invalid
// blobs are skipped; within a group a later chunk with the same index replaces the earlier.
std::vector<std::string> AssembleTXTBlobs(const std::vector<std::string>& strings);

// A TXT value as resolvers print it: when quoted, the contents of every quoted segment
// joined (a backslash takes the next character literally); otherwise the trimmed text.
std::string UnquoteTXT(std::string_view text);

// The TXT data of a JSON DNS answer ({"Answer": [{"type": 16, "data": …}]}), unquoted,
// in order; nothing when the body is not such JSON.
std::vector<std::string> TXTRecords(std::string_view json);

// A DNS query message: id 0, recursion desired, one question (`name`, `type`, class IN).
// nullopt when the name cannot be a DNS name (an empty label, a label over 63 bytes, a
// name over 253 characters).
std::optional<std::string> DNSQuery(std::string_view name, std::uint16_t type);

// The TXT records of a wire-format DNS answer, read by c-ares's parser: each record's
// character-strings joined into one string, in answer order. A malformed message gives
// nothing.
std::vector<std::string> WireTXTStrings(std::string_view message);

}  // namespace ruvo::oob
