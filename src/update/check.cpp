#include "update/check.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "apiclient/url.h"
#include "deploy/deploy.h"

namespace ruvo::update {
namespace {

// A connection that was cut (refused, reset, a failed TLS handshake, an early end)
// rather than one that stayed silent.
bool broke(const apiclient::HttpExchange& x) {
  if (x.osErrno == ECONNREFUSED || x.osErrno == ECONNRESET || x.osErrno == EPIPE) return true;
  switch (x.code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// The deployment's own API host: the notes go to the door rotation only for it and its
// domain doors.
const std::string& defaultHost() {
  static const std::string host = apiclient::URLHost(apiclient::TrimBase(deploy::Current().apiBase));
  return host;
}

}  // namespace

std::string ChannelStatusText(int status) { return fmt::format("канал обновлений ответил {}", status); }

Channel ChannelOf(const apiclient::Client& api) {
  return Channel{
      .doors = api.DoorSet(),
      .base = api.BaseURL(),
      .caFile = api.CAFile(),
      .socketPrep = api.SocketPreparation(),
      .userAgent = api.UserAgent(),
  };
}

Result<UpdateInfo> Check(const Context& ctx, const Channel& ch, const Trust& trust, Clock& clock) {
  UpdateInfo info;
  info.checked = clock.Now();
  if (!ch.doors) return Fail(Error::New("запрос обновления не собран: нет входов к API"));

  const std::string door = ch.doors->CurrentDoor();
  apiclient::HttpRequest req;
  req.method = "GET";
  req.url = ch.doors->DoorURL(ch.base, door, kPath);
  auto parts = apiclient::ParseURL(req.url);
  if (!parts || parts->scheme != "https" || parts->host.empty())
    return Fail(Errorf("запрос обновления не собран: адрес {:?} не https", req.url));
  req.headers = {{"Accept", "application/json"}};
  if (!ch.userAgent.empty()) req.headers.emplace_back("User-Agent", ch.userAgent);
  // The limit is ours, or the caller's deadline when that comes first.
  const Time start = SystemClockRef().Now();
  Time deadline = start + ch.limit;
  bool callerBound = false;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    callerBound = true;
  }
  req.timeout = std::max(deadline - start, Duration(std::chrono::milliseconds(1)));

  apiclient::Transport http;
  if (!ch.caFile.empty()) http.SetCAFile(ch.caFile);
  if (ch.socketPrep) http.SetSocketPrep(ch.socketPrep);
  if (auto* dialer = dynamic_cast<apiclient::DoorDialer*>(ch.doors.get())) http.SetDialer(dialer);
  const apiclient::HttpExchange x = http.Perform(ctx, req);

  const bool ours = parts->host == defaultHost() || ch.doors->IsDomainDoor(parts->host);
  if (x.status == 0) {
    // Our own socket that could not be prepared, or a caller that gave up, says nothing
    // about the door.
    const bool callerGaveUp =
        ctx.IsDone() || (callerBound && (SystemClockRef().Now() >= deadline || x.code == CURLE_OPERATION_TIMEDOUT));
    if (ours && !callerGaveUp && !x.socketError) {
      if (broke(x))
        (void)ch.doors->NoteBreak(door);
      else
        (void)ch.doors->NoteSilence(door);
    }
    const std::string why = x.socketError ? x.socketError->Message() : x.detail;
    ch.log.Info("проверка обновлений: канал недоступен", {{"err", why}});
    info.error = std::string(kChannelDown);
    return info;
  }
  if (ours) ch.doors->NoteAnswer(door);
  if (x.failed) return Fail(Errorf("ответ канала обновлений не прочитан: {}", x.detail));
  if (x.status != 200) {
    info.error = ChannelStatusText(x.status);
    return info;
  }
  UpdateInfo judged = Evaluate(x.body, trust, clock.Now());
  judged.checked = info.checked;
  return judged;
}

}  // namespace ruvo::update
