// Fetching signed blobs out of band: TXT records through DNS-over-HTTPS resolvers whose
// addresses are pinned (no system DNS is asked), and remote-config parameters. Fetches
// never fail as a whole: a resolver or project that does not answer adds nothing.
//
//   auto blobs = oob::FetchOOBBlobs(ctx, oob::Default());
//   for (const auto& b : blobs) route(oob::BlobKind(b), b);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "oob/config.h"

namespace ruvo::oob {

inline constexpr Duration kDoHLimit = std::chrono::seconds(5);
inline constexpr Duration kRemoteConfigLimit = std::chrono::seconds(8);
inline constexpr size_t kMaxAnswer = 64 * 1024;

struct FetchOptions {
  std::string caFile;  // trust these certificates instead of the system's (tests)
  int port = 443;      // the port every DoH and remote-config address is dialled on (tests)
  std::string remoteConfigBase;  // empty: the deployment's
  std::string remoteConfigAddr;  // pin the remote-config host to this address; empty: look it up
  long socketMark = 0;           // 0: none
};

// One DoH request: the TXT records of `name` from `endpoint` at the pinned address
// `addr`. The body (at most 64 KiB) on status 200; "DoH %s ответил %d" otherwise.
Result<std::string> DoHFetch(const Context& ctx, const DoHEndpoint& endpoint, const std::string& addr,
                             std::string_view name, const FetchOptions& opts = {});

// The TXT strings of a DoH answer body: c-ares's parser for wire-format answers, the
// JSON reader for the others.
std::vector<std::string> AnswerTXTStrings(const DoHEndpoint& endpoint, std::string_view body);

// Every active TXT name through every active resolver, concurrently: the blobs found,
// newest version first within each name, without byte-identical duplicates.
std::vector<std::string> FetchOOBBlobs(const Context& ctx, const Holder& holder, const FetchOptions& opts = {});

// The string values of a remote-config answer's "entries".
std::vector<std::pair<std::string, std::string>> RemoteConfigEntries(std::string_view body);

// The blobs held in the parameters of every active remote-config project, in order,
// without byte-identical duplicates.
std::vector<std::string> FetchRemoteConfigBlobs(const Context& ctx, const Holder& holder,
                                                const FetchOptions& opts = {});

// This process's remote-config instance id: 16 random bytes, unpadded base64url.
const std::string& InstanceID();

}  // namespace ruvo::oob
