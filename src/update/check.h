// The update check: the signed update document fetched from the API's current door and
// judged by Evaluate (update/document.h).
//
//   auto info = update::Check(ctx, update::ChannelOf(api), update::DefaultTrust(), clock);
//   if (!info) reject(info.error());        // the request could not be built or read
//   else page(info->ToJson());              // every other problem is info->error
//
// The document comes over a separate HTTP client of its own (apiclient::Transport):
// connections go where the API's door set sends them, with the API's certificates and
// socket preparation, under one overall limit. Its outcome reaches the door rotation
// (the door answered, or failed while the caller still waited) when the request went to
// the deployment's own API host or one of its domain doors. Nothing else in the program
// changes: no server clock, no session, no download.
#pragma once

#include <memory>
#include <string>

#include "apiclient/client.h"
#include "apiclient/door_port.h"
#include "apiclient/transport.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "update/document.h"

namespace ruvo::update {

// Where the document lives below the API base.
inline constexpr std::string_view kPath = "/updates/desktop.json";
// The fetch's overall limit.
inline constexpr Duration kFetchLimit = std::chrono::seconds(15);

inline constexpr std::string_view kChannelDown = "канал обновлений недоступен";
// "канал обновлений ответил %d".
std::string ChannelStatusText(int status);

// How the document is fetched.
struct Channel {
  std::shared_ptr<apiclient::Doors> doors;  // required
  std::string base;                         // the API base address
  std::string caFile;                       // trust these certificates instead of the system's
  apiclient::SocketPrep socketPrep;         // applied to every socket before it connects
  std::string userAgent;
  Duration limit = kFetchLimit;
  Logger log = DefaultLogger();
};

// The channel of the API client: its door set, base, certificates and socket preparation.
Channel ChannelOf(const apiclient::Client& api);

// Fetches and judges the document; `checked` is the clock's present when it starts. The
// error result is set only when the request cannot be built or the body cannot be read.
Result<UpdateInfo> Check(const Context& ctx, const Channel& channel, const Trust& trust, Clock& clock);

}  // namespace ruvo::update
