/*
 * Fetches signed blobs over HTTPS from two kinds of source: DNS-over-HTTPS resolvers, asked for
 * TXT records at pinned addresses, and remote-config projects, whose named parameters hold compact
 * blobs. Both paths build a Request and hand it to perform. perform runs one curl exchange with no
 * proxy and no connection reuse, caps the body size, takes its deadline from the context and can
 * mark its sockets. FetchOOBBlobs reads the holder's active names and resolvers and runs one task
 * per pair. It collects TXT strings per name under a local mutex, then assembles blobs only after
 * every task is joined. A failing request is dropped, so callers get whatever blobs were found.
 */
#include "oob/fetch.h"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "apiclient/no_proxy.h"
#include "core/base64.h"
#include "core/task.h"
#include "deploy/deploy.h"
#include "oob/txt.h"

namespace ruvo::oob {
namespace {

// Passed to collect as its user data; tooLong records that the size cap was hit, so perform can
// report that instead of curl's generic write error.
struct Body {
  std::string data;
  bool tooLong = false;
};

// curl's write callback. Returning less than the piece's length makes curl abort with a write
// error. For example, with 65,000 bytes held, a 1,000-byte piece brings the total past 65,536, so
// that piece is refused and none of it is kept.
size_t collect(char* p, size_t size, size_t n, void* userdata) {
  auto* b = static_cast<Body*>(userdata);
  const size_t len = size * n;
  if (b->data.size() + len > kMaxAnswer) {
    b->tooLong = true;
    return 0;  // ends the transfer
  }
  b->data.append(p, len);
  return len;
}

// A non-zero return aborts the transfer, so a cancelled or expired context stops a running request
// without waiting for the curl timeout; curl calls this only because perform sets NOPROGRESS to 0.
int stopWhenDone(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(userdata)->IsDone() ? 1 : 0;
}

// Applies the caller's SO_MARK to each socket curl opens, before it connects; mark 0 leaves
// sockets untouched. If setsockopt fails, curl fails the connection rather than sending unmarked.
int markSocket(void* userdata, curl_socket_t fd, curlsocktype) {
  const long mark = *static_cast<const long*>(userdata);
  if (mark != 0) {
    const int m = static_cast<int>(mark);
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) != 0) return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// Percent-encodes with curl's escaper; a null result becomes an empty string.
std::string escape(CURL* e, std::string_view s) {
  char* out = curl_easy_escape(e, s.data(), static_cast<int>(s.size()));
  std::string r = out ? out : "";
  curl_free(out);
  return r;
}

// Truncates to whole milliseconds, the unit of the curl timeout options.
long millis(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// host and addr pin the name only when both are non-empty; otherwise curl resolves the URL's host
// itself.
struct Request {
  std::string url;
  std::string host;  // pinned to `addr`
  std::string addr;
  std::vector<std::string> headers;
  std::string post;  // empty: GET
  Duration limit;
};

// A one-off HTTPS exchange with the host pinned to one address: no proxy, no reuse,
// the connection (TCP and TLS) and the whole exchange each within the limit.
Result<std::pair<long, std::string>> perform(const Context& ctx, const Request& rq, const FetchOptions& opts) {
  // The function-local static runs curl_global_init once per process, so a failed init makes every
  // later call fail too.
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady) return Fail(Error::New("curl: не удалось создать обработчик"));
  CURL* e = curl_easy_init();
  if (!e) return Fail(Error::New("curl: не удалось создать обработчик"));
  curl_slist* resolve = nullptr;
  // The CURLOPT_RESOLVE entry "host:port:addr" stops any DNS lookup for the host. IPv6 literals
  // are bracketed: host h.example, port 443 and addr 2001:db8::1 give
  // "h.example:443:[2001:db8::1]".
  if (!rq.host.empty() && !rq.addr.empty()) {
    const std::string addr = rq.addr.find(':') != std::string::npos ? "[" + rq.addr + "]" : rq.addr;
    resolve = curl_slist_append(nullptr, fmt::format("{}:{}:{}", rq.host, opts.port, addr).c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& h : rq.headers) headers = curl_slist_append(headers, h.c_str());
  Body body;
  long limit = millis(rq.limit);
  // The limit shrinks to the time left before the context's deadline but never below 1 ms, since 0
  // means no timeout to curl. A 5000 ms limit with 300 ms left gives 300; a deadline already past
  // gives 1.
  if (auto d = ctx.Deadline()) limit = std::max<long>(1, std::min<long>(limit, millis(*d - SystemClockRef().Now())));
  long mark = opts.socketMark;
  apiclient::NoProxy(e);
  curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // The connect phase never gets more than kDoHLimit, even under the longer remote-config limit:
  // an 8000 ms exchange must still connect within 5000 ms.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(limit, millis(kDoHLimit)));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, stopWhenDone);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, markSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &mark);
  if (!rq.post.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.post.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(rq.post.size()));
  }
  if (!opts.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.caFile.c_str());
  // The status is read before cleanup, which frees the handle; the slists must outlive the
  // transfer, so they are freed only after cleanup.
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  // Order of errors: the size cap first, then the context's own error (cancellation or deadline),
  // then curl's message. Any HTTP status counts as success here; callers check it.
  if (rc != CURLE_OK) {
    if (body.tooLong) return Fail(Errorf("ответ {} длиннее {} байт", rq.host, kMaxAnswer));
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(Errorf("{}: {}", rq.host, curl_easy_strerror(rc)));
  }
  return std::make_pair(status, std::move(body.data));
}

// Keeps the first occurrence and its position; duplicates are compared byte for byte.
void addUnique(std::vector<std::string>& out, std::string s) {
  if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
}

}  // namespace

Result<std::string> DoHFetch(const Context& ctx, const DoHEndpoint& endpoint, const std::string& addr,
                             std::string_view name, const FetchOptions& opts) {
  // The handle is made only to reach curl's escaper. Wire endpoints get the RFC 8484 GET form with
  // the packed query as unpadded base64url; the others get the name and type parameters of the
  // JSON API.
  CURL* esc = curl_easy_init();
  if (!esc) return Fail(Error::New("curl: не удалось создать обработчик"));
  std::string query;
  if (endpoint.Wire) {
    auto q = DNSQuery(name, kTypeTXT);
    if (!q) {
      curl_easy_cleanup(esc);
      return Fail(Errorf("имя {} нельзя спросить у DNS", name));
    }
    query = "?dns=" + Base64URLEncode(*q, false);
  } else {
    query = "?name=" + escape(esc, name) + "&type=TXT";
  }
  curl_easy_cleanup(esc);
  // The port is left out for 443. The URL's port must equal opts.port for the resolve entry built
  // in perform to match.
  const std::string port = opts.port == 443 ? "" : fmt::format(":{}", opts.port);
  Request rq{.url = "https://" + endpoint.Host + port + endpoint.Path + query,
             .host = endpoint.Host,
             .addr = addr,
             .headers = {"Accept: " + endpoint.Accept},
             .limit = kDoHLimit};
  auto r = perform(ctx, rq, opts);
  if (!r) return Fail(r.error());
  // Only exactly 200 is a body; any other status becomes an error, so the caller moves on to the
  // next address.
  if (r->first != 200) return Fail(Errorf("DoH {} ответил {}", endpoint.Host, r->first));
  return std::move(r->second);
}

std::vector<std::string> AnswerTXTStrings(const DoHEndpoint& endpoint, std::string_view body) {
  return endpoint.Wire ? WireTXTStrings(body) : TXTRecords(body);
}

std::vector<std::string> FetchOOBBlobs(const Context& ctx, const Holder& holder, const FetchOptions& opts) {
  const std::vector<std::string> names = holder.ActiveTXTNames();
  const std::vector<DoHEndpoint> endpoints = holder.ActiveDoHEndpoints();
  std::mutex mu;
  // One slot per name, so chunks found under different names are never mixed when blobs are
  // assembled.
  std::vector<std::vector<std::string>> strings(names.size());  // guarded by mu
  {
    // One task per (name, resolver); all are joined before the strings are read.
    std::vector<Task> tasks;
    tasks.reserve(names.size() * endpoints.size());
    for (size_t n = 0; n < names.size(); n++)
      for (const DoHEndpoint& ep : endpoints)
        tasks.push_back(Go([&, n, ep] {
          // Addresses are tried in order, and the first that returns a 200 body ends the task,
          // even if that body holds no TXT strings. A failed address falls through to the next; a
          // resolver whose addresses all fail adds nothing.
          for (const std::string& addr : ep.Addrs) {
            if (ctx.IsDone()) return;
            auto body = DoHFetch(ctx, ep, addr, names[n], opts);
            if (!body) continue;
            auto found = AnswerTXTStrings(ep, *body);
            std::lock_guard lk(mu);
            strings[n].insert(strings[n].end(), found.begin(), found.end());
            return;
          }
        }));
    for (Task& t : tasks) t.Join();
  }
  std::vector<std::string> out;
  // Assembly runs per name, then duplicates across names are dropped: a blob served under two
  // names appears once, at the first name's position.
  for (const auto& s : strings)
    for (std::string& blob : AssembleTXTBlobs(s)) addUnique(out, std::move(blob));
  return out;
}

std::vector<std::pair<std::string, std::string>> RemoteConfigEntries(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an object, so
  // the result is empty. Non-string entry values are skipped; keys come out sorted, since
  // nlohmann::json objects are ordered maps.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return out;
  auto entries = doc.find("entries");
  if (entries == doc.end() || !entries->is_object()) return out;
  for (auto it = entries->begin(); it != entries->end(); ++it)
    if (it->is_string()) out.emplace_back(it.key(), it->get<std::string>());
  return out;
}

std::vector<std::string> FetchRemoteConfigBlobs(const Context& ctx, const Holder& holder, const FetchOptions& opts) {
  std::vector<std::string> out;
  const std::string base = opts.remoteConfigBase.empty() ? std::string(deploy::Current().remoteConfigBase)
                                                         : opts.remoteConfigBase;
  // The service's host: pinned when the caller names an address, else looked up by the
  // system like any HTTPS host.
  std::string host = base.substr(base.find("://") == std::string::npos ? 0 : base.find("://") + 3);
  host = host.substr(0, host.find_first_of(":/"));
  // Projects are asked one after another. A cancelled context, or a handle that cannot be made,
  // ends the loop; a failed or non-200 answer only skips that project.
  for (const RCConfig& rc : holder.ActiveRemoteConfigs()) {
    if (ctx.IsDone()) break;
    CURL* esc = curl_easy_init();
    if (!esc) break;
    const std::string url = base + "/v1/projects/" + escape(esc, rc.ProjectID) +
                            "/namespaces/firebase:fetch?key=" + escape(esc, rc.APIKey);
    curl_easy_cleanup(esc);
    // The request body names the app and this process's instance id.
    const std::string post = nlohmann::json{{"appId", rc.AppID}, {"appInstanceId", InstanceID()}}.dump();
    Request rq{.url = url,
               .host = host,
               .addr = opts.remoteConfigAddr,
               .headers = {"Content-Type: application/json", "Accept: application/json"},
               .post = post,
               .limit = kRemoteConfigLimit};
    auto r = perform(ctx, rq, opts);
    if (!r || r->first != 200) continue;
    const auto entries = RemoteConfigEntries(r->second);
    // Output follows the order of rc.Params, not of the entries. Empty values and values that are
    // not compact blobs are skipped.
    for (const std::string& param : rc.Params) {
      for (const auto& [key, value] : entries) {
        if (key != param || value.empty()) continue;
        if (auto blob = ParseCompactBlob(value)) addUnique(out, std::move(*blob));
      }
    }
  }
  return out;
}

const std::string& InstanceID() {
  // Made once per process, on first call. If RAND_bytes fails, the id is empty and stays empty for
  // the life of the process.
  static const std::string id = [] {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return std::string();
    return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), false);
  }();
  return id;
}

}  // namespace ruvo::oob
