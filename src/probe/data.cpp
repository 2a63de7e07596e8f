// The HTTP data probe on libcurl's multi interface: one transfer on a fresh connection,
// polled with curl_multi_poll and woken by the context's cancellation.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "apiclient/no_proxy.h"
#include "engine/errors.h"
#include "probe/probe.h"
#include "probe/wake.h"

namespace ruvo::probe {

namespace {

using engine::ErrNoProbe;
using engine::ErrProbeCut;
using engine::ErrProbeSilent;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks saw of the answer.
struct Answer {
  CURL* easy = nullptr;
  const SocketPrep* prep = nullptr;
  std::optional<Error> prepError;  // the socket preparation failed
  bool headersDone = false;  // the final status line and headers arrived
  long status = 0;
  std::int64_t body = 0;
  bool tooLong = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  const size_t len = size * n;
  const bool blank = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
  if (!blank) return len;
  long code = 0;
  curl_easy_getinfo(a->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;  // an interim answer; the final one follows
  a->headersDone = true;
  a->status = code;
  return code == 200 ? len : 0;  // another status is the verdict: stop here
}

int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  auto* a = static_cast<Answer*>(user);
  if (!a->prep || !*a->prep) return CURL_SOCKOPT_OK;
  if (Status st = (*a->prep)(fd); !st) {
    if (!a->prepError) a->prepError = st.error();
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

size_t onBody(char*, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  a->body += static_cast<std::int64_t>(size * n);
  if (a->body > kProbeBodySize) {  // longer than the contract: no need to read on
    a->tooLong = true;
    return 0;
  }
  return size * n;
}

// The multi handle shared with the cancellation callback.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

Error cutError() {
  return WrapMsg(Join({ErrNoProbe, ErrProbeCut}), ErrNoProbe.Message() + ": " + ErrProbeCut.Message());
}

Error silentError(std::string_view cause) { return Wrapf(ErrProbeSilent, "{}: {}", ErrProbeSilent, cause); }

}  // namespace

Status ProbeData(const Context& ctx, const std::string& url) { return ProbeDataWith(ctx, url, {}); }

Status ProbeDataWith(const Context& ctx, const std::string& url, const SocketPrep& prep) {
  if (auto e = ctx.Err(); e && !Is(*e, ErrDeadlineExceeded)) return Fail(*e);
  const Duration limit = LimitOf(ctx);
  if (limit <= Duration::zero()) return Fail(silentError(ErrDeadlineExceeded.Message()));
  globalInit();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return Fail(Error::New("проба данных: libcurl не инициализирован"));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Accept-Encoding: identity"), curl_slist_free_all);

  Answer a;
  a.easy = easy.get();
  a.prep = &prep;
  char errbuf[CURL_ERROR_SIZE] = {};
  const long ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count());
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  apiclient::NoProxy(h);  // straight to the node, whatever the environment says
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &a);
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return Fail(Error::New("проба данных: libcurl отказал"));

  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  std::weak_ptr<Waker> weak = waker;
  const auto sub = ctx.Done().Subscribe([weak] {
    auto w = weak.lock();
    if (!w) return;
    std::lock_guard lk(w->mu);
    if (w->multi) curl_multi_wakeup(w->multi);
  });

  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (!ctx.IsDone()) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued))
      if (m->msg == CURLMSG_DONE) {
        rc = m->data.result;
        finished = true;
      }
    if (finished || running == 0) break;
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  if (sub) ctx.Done().Unsubscribe(sub);
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi.get(), h);

  // Cancelled, or out of time by the context's deadline.
  if (!finished) {
    if (auto e = ctx.Err()) {
      if (!Is(*e, ErrDeadlineExceeded)) return Fail(*e);
      return Fail(silentError(e->Message()));
    }
    return Fail(ErrNoProbe);
  }
  if (a.prepError) return Fail(*a.prepError);
  const std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (!a.headersDone) {  // the transport failed before an answer
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(silentError(cause));
    return Fail(ErrNoProbe);
  }
  if (a.status != 200 || a.tooLong) return Fail(ErrNoProbe);
  if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(silentError(cause));
  if (rc != CURLE_OK || a.body < kProbeBodySize) return Fail(cutError());
  return Ok();
}

}  // namespace ruvo::probe
