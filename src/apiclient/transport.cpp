#include "apiclient/transport.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "apiclient/no_proxy.h"
#include "apiclient/url.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/unique_fd.h"

namespace ruvo::apiclient {

struct Transport::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::uint64_t gen = 0;
  // The sockets of this slot's connections that curl has not closed yet. A pooled
  // connection closes through the callback it was made with, long after the exchange
  // that made it: the set lives here, as long as the connections do.
  std::set<curl_socket_t> open;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

using Steady = std::chrono::steady_clock;

// What the callbacks of one exchange share.
struct Transfer {
  const Context* ctx = nullptr;
  HttpExchange* x = nullptr;
  Transport::Slot* slot = nullptr;
  const SocketPrep* prep = nullptr;
  // The door set's target this exchange connects to, told before a new connection.
  DoorDialer* dialer = nullptr;
  const DialTarget* target = nullptr;
  bool truncated = false;
  std::vector<std::string> lengths;  // every Content-Length value of the final reply
  bool opened = false;  // a new socket was opened: the connection is not a pooled one
  Steady::time_point openedAt;       // the first new socket of this exchange
  std::vector<curl_socket_t> fds;    // the sockets this exchange opened
  std::optional<Error> prepError;    // the first failed socket preparation
};

size_t onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string& body = t->x->body;
  size_t room = Transport::kBodyLimit - body.size();
  if (len <= room) {
    body.append(p, len);
    return len;
  }
  // Anything beyond the limit is cut off: keep what fits and stop reading.
  body.append(p, room);
  t->truncated = true;
  return 0;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): its headers replace what was collected.
    t->x->headers.clear();
    t->lengths.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = ToLowerASCII(TrimSpace(line.substr(0, colon)));
  if (!name.empty()) t->x->headers.emplace(name, TrimSpace(line.substr(colon + 1)));
  if (name == "content-length") t->lengths.emplace_back(TrimSpace(line.substr(colon + 1)));
  return size * n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(ud)->ctx->IsDone() ? 1 : 0;
}

// Every new connection opens its socket here, which tells pooled connections apart
// from new ones. (Handing curl an already connected socket from a dialer does not
// work with libcurl 7.88: it connects such a socket again and fails.)
// The socket is prepared (marked) before curl connects it; a failed preparation closes
// it and curl gives up on this address with "could not connect".
curl_socket_t onOpenSocket(void* ud, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  if (!t->opened && t->dialer && t->target) t->dialer->Dialing(*t->ctx, *t->target);
  UniqueFd sock(socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol));
  if (!sock) return CURL_SOCKET_BAD;
  if (t->prep && *t->prep) {
    if (Status st = (*t->prep)(sock.get()); !st) {
      if (!t->prepError) t->prepError = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  if (!t->opened) t->openedAt = Steady::now();
  t->opened = true;
  // From here on curl owns the socket and closes it through onCloseSocket.
  const int fd = sock.release();
  t->fds.push_back(fd);
  t->slot->open.insert(fd);
  return fd;
}

int onCloseSocket(void* ud, curl_socket_t fd) {
  static_cast<Transport::Slot*>(ud)->open.erase(fd);
  return ::close(fd);
}

// Whether one of the exchange's own sockets has finished its TCP handshake: a socket
// has a peer address only once it is connected. (libcurl 7.88 reports the connect time
// only after the TLS handshake as well, so it cannot tell the two phases apart.)
bool tcpConnected(const Transfer& t) {
  for (curl_socket_t fd : t.fds) {
    if (!t.slot->open.contains(fd)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) return true;
  }
  return false;
}

long millis(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1L : static_cast<long>(ms);
}

// The URL's port as libcurl reads it: the explicit one, else the scheme's; 0 when the
// URL does not parse (libcurl then fails the request on its own).
// "host:port:address" for CURLOPT_RESOLVE, IPv6 texts in brackets.
std::string resolveEntry(const std::string& host, int port, const std::string& address) {
  auto bracket = [](const std::string& a) { return a.find(':') != std::string::npos ? "[" + a + "]" : a; };
  return bracket(host) + ":" + std::to_string(port) + ":" + bracket(address);
}

// The connection could not be made: nothing was connected, no pooled connection was
// used, and the failure was the connection's own (refused, unreachable, out of time).
bool dialFailed(const HttpExchange& x) {
  return x.failed && !x.aborted && !x.connected && !x.reused && !x.socketError &&
         (x.code == CURLE_COULDNT_CONNECT || x.code == CURLE_OPERATION_TIMEDOUT);
}

// What is wrong with how a complete reply was framed, or nothing. A Content-Length must
// be one plain decimal count (repeated only with the same value), must not come with a
// Transfer-Encoding, and must be the number of body bytes that arrived: libcurl reads a
// length it cannot parse as "until the connection closes" and does not compare a
// length with what the server then did. (No HEAD requests are made; 204 and 304 carry
// no body whatever their length says.)
std::optional<std::string> misframed(const HttpExchange& x, const std::vector<std::string>& lengths) {
  if (lengths.empty() || x.status == 204 || x.status == 304 || x.status < 200) return std::nullopt;
  if (x.headers.contains("transfer-encoding")) return "ответ с Content-Length и Transfer-Encoding сразу";
  std::optional<std::uint64_t> declared;
  for (const std::string& v : lengths) {
    // At most 18 digits: every such count fits, and no real body is longer.
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "неверная длина ответа (Content-Length)";
    const std::uint64_t n = std::stoull(v);
    if (declared && *declared != n) return "ответ с разными значениями Content-Length";
    declared = n;
  }
  if (*declared != x.body.size()) return "длина ответа не совпадает с Content-Length";
  return std::nullopt;
}

// Whether a pooled connection has nothing to read: an idle HTTP/1.1 connection that is
// readable holds stray bytes (which the next request would take for its reply) or has
// been closed by the server. Either way it must not carry another request.
bool quiet(const Transport::Slot& s) {
  for (curl_socket_t fd : s.open) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return false;
  }
  return true;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Transport::Transport() { globalInit(); }

Transport::~Transport() = default;

void Transport::SetCAFile(std::string path) {
  std::lock_guard lk(mu_);
  caFile_ = std::move(path);
}

void Transport::SetDialer(DoorDialer* d) {
  std::lock_guard lk(mu_);
  dialer_ = d;
}

void Transport::SetSocketPrep(SocketPrep prep) {
  std::lock_guard lk(mu_);
  prep_ = std::move(prep);
}

std::shared_ptr<Transport::Slot> Transport::take() {
  std::vector<std::shared_ptr<Slot>> drop;  // closed outside the lock, on the way out
  std::lock_guard lk(mu_);
  while (!idle_.empty()) {
    auto s = std::move(idle_.back());
    idle_.pop_back();
    if (quiet(*s)) return s;
    drop.push_back(std::move(s));
  }
  auto s = std::make_shared<Slot>();
  s->gen = gen_;
  return s;
}

void Transport::give(std::shared_ptr<Slot> s, bool reusable) {
  std::unique_lock lk(mu_);
  if (reusable && s->gen == gen_ && idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(s));
    return;
  }
  lk.unlock();
  s.reset();  // closes its connection outside the lock
}

void Transport::CloseIdle() {
  std::vector<std::shared_ptr<Slot>> drop;
  {
    std::lock_guard lk(mu_);
    ++gen_;
    drop.swap(idle_);
  }
}

HttpExchange Transport::Perform(const Context& ctx, const HttpRequest& req) {
  std::string caFile;
  DoorDialer* dialer = nullptr;
  SocketPrep prep;
  {
    std::lock_guard lk(mu_);
    caFile = caFile_;
    dialer = dialer_;
    prep = prep_;
  }
  if (!dialer) return attempt(ctx, req, caFile, prep, "", nullptr, nullptr);

  // The door set names where to connect: one target at a time, each under its own TCP
  // limit, all within the exchange's; curl never resolves the URL's host.
  auto parts = ParseURL(req.url);
  const std::string host = parts ? parts->host : "";
  const int port = parts ? parts->port : 0;
  auto targets = dialer->DialTargets(ctx, host, port);
  if (!targets || targets->empty()) {
    HttpExchange x;
    x.failed = true;
    x.code = CURLE_COULDNT_CONNECT;
    x.dialError = targets ? Error::New("нет адресов для соединения") : targets.error();
    x.detail = x.dialError->Message();
    return x;
  }
  const Steady::time_point end = Steady::now() + req.timeout;
  HttpExchange x;
  for (const DialTarget& target : *targets) {
    HttpRequest one = req;
    one.timeout = std::chrono::duration_cast<Duration>(end - Steady::now());
    if (target.limit > Duration::zero())
      one.connectTimeout =
          req.connectTimeout > Duration::zero() ? std::min(req.connectTimeout, target.limit) : target.limit;
    x = attempt(ctx, one, caFile, prep, resolveEntry(host, port, target.address), dialer, &target);
    // A connection that could not be made moves on to the next target while the
    // exchange has time left; anything else is the exchange's outcome.
    if (!dialFailed(x) || ctx.IsDone() || Steady::now() >= end) return x;
    dialer->DialFailed(target, Error::WithValue(x.detail, SysErrno{static_cast<int>(x.osErrno)}));
  }
  return x;
}

HttpExchange Transport::attempt(const Context& ctx, const HttpRequest& req, const std::string& caFile,
                                const SocketPrep& prep, const std::string& resolveTo, DoorDialer* dialer,
                                const DialTarget* target) {
  HttpExchange x;
  auto slot = take();
  if (!slot->multi || !slot->easy) {
    x.failed = true;
    x.code = CURLE_FAILED_INIT;
    x.detail = "curl: не удалось создать обработчик";
    return x;
  }
  Transfer t;
  t.ctx = &ctx;
  t.x = &x;
  t.slot = slot.get();
  t.prep = &prep;
  t.dialer = dialer;
  t.target = target;
  curl_slist* resolve = resolveTo.empty() ? nullptr : curl_slist_append(nullptr, resolveTo.c_str());

  CURL* e = slot->easy;
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers)
    headers = curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Expect:");
  // A POST without a body carries no content type (curl would add a form type).
  if (!req.body) headers = curl_slist_append(headers, "Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  NoProxy(e);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 60L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(req.timeout));
  // curl's connect limit covers the TCP connection and the TLS handshake together; the
  // loop below holds each phase to its own limit, and this is only the backstop.
  if (req.connectTimeout > Duration::zero() && req.tlsTimeout > Duration::zero())
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(std::min(req.connectTimeout + req.tlsTimeout, req.timeout)));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, slot.get());
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    const std::string& body = req.body ? *req.body : std::string();
    if (req.body || req.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLM* m = slot->multi;
  CURLcode rc = CURLE_OK;
  std::optional<Steady::time_point> tcpAt;  // when the new connection's TCP handshake was seen done
  std::string phaseDetail;                  // which phase limit ended the exchange
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    rc = CURLE_FAILED_INIT;
  } else {
    // Wake the poll as soon as the context ends, so that a cancellation is not held
    // up by a quiet connection.
    auto sub = ctx.Done().Subscribe([slot] { curl_multi_wakeup(slot->multi); });
    int running = 1;
    bool tlsDone = false;
    for (;;) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued))
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        break;
      }
      if (ctx.IsDone()) {
        x.aborted = true;
        break;
      }
      // The phases of a new connection, each under its own limit. curl wakes the poll
      // when its socket becomes writable, so the end of the TCP handshake is seen at once.
      Steady::time_point wake = Steady::now() + std::chrono::seconds(1);
      if (t.opened && !tlsDone) {
        curl_off_t appConnect = 0;
        curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &appConnect);
        tlsDone = appConnect > 0;
        const Steady::time_point now = Steady::now();
        if (!tlsDone && !tcpAt && tcpConnected(t)) tcpAt = now;
        if (!tlsDone && !tcpAt && req.connectTimeout > Duration::zero()) {
          if (now - t.openedAt >= req.connectTimeout) {
            rc = CURLE_OPERATION_TIMEDOUT;
            phaseDetail = "TCP-соединение не установлено за " + FormatDuration(req.connectTimeout);
            break;
          }
          wake = std::min(wake, t.openedAt + req.connectTimeout);
        } else if (!tlsDone && tcpAt && req.tlsTimeout > Duration::zero()) {
          if (now - *tcpAt >= req.tlsTimeout) {
            rc = CURLE_OPERATION_TIMEDOUT;
            x.tlsTimedOut = true;
            phaseDetail = "TLS-рукопожатие не завершено за " + FormatDuration(req.tlsTimeout);
            break;
          }
          wake = std::min(wake, *tcpAt + req.tlsTimeout);
        }
      }
      const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - Steady::now()).count();
      if (curl_multi_poll(m, nullptr, 0, static_cast<int>(std::clamp<long long>(waitMs, 1, 1000)), nullptr) !=
          CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
    ctx.Done().Unsubscribe(sub);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) x.aborted = true;

  long status = 0, osErrno = 0, connects = 0;
  curl_off_t connectTime = 0;
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
  curl_multi_remove_handle(m, e);

  x.status = static_cast<int>(status);
  x.reused = !t.opened && rc != CURLE_COULDNT_RESOLVE_HOST;
  x.connected = x.reused || connectTime > 0 || x.status > 0 || tcpAt.has_value();
  if (ip && *ip) {
    std::string a(ip);
    x.remote = (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(port);
  }
  if (t.prepError) {
    x.socketError = t.prepError;
    rc = CURLE_COULDNT_CONNECT;
    phaseDetail = t.prepError->Message();
  }
  if (rc == CURLE_OK && !x.aborted && !t.truncated) {
    if (auto wrong = misframed(x, t.lengths)) {
      rc = CURLE_WEIRD_SERVER_REPLY;
      phaseDetail = *wrong;
    }
  }
  if (x.aborted || (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated))) {
    x.failed = true;
    x.code = rc;
    // A time-out sets no error number, and the pooled handle may still hold the one of
    // an earlier exchange (a refused connection would then read as a break).
    x.osErrno = rc == CURLE_OPERATION_TIMEDOUT ? 0 : osErrno;
    x.detail = !phaseDetail.empty() ? phaseDetail
               : errbuf[0]          ? std::string(TrimSpace(errbuf))
                                    : std::string(curl_easy_strerror(rc));
  }
  // Forget every pointer into this frame before the handle goes back to the pool. Only
  // a connection whose exchange ended cleanly and that has nothing more to read carries
  // another request; any other is closed with its slot.
  curl_easy_reset(e);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  const bool reusable = !x.failed && !t.truncated && quiet(*slot);
  give(std::move(slot), reusable);
  return x;
}

}  // namespace ruvo::apiclient
