// The HTTPS transport under the API client, over libcurl.
//
// Each exchange runs on the caller's thread in a pooled slot (a curl multi handle with
// one easy handle; the multi handle's connection cache keeps at most one connection).
// At most four idle slots are kept, idle connections are closed after 60 s, only
// HTTP/1.1 is spoken, TLS peers are always verified, proxies from the environment are
// not used and redirects are not followed. The exchange ends early, and promptly, when
// its context is done. CloseIdle drops every pooled connection; slots in use at that
// moment are discarded when they come back.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/doors.h"
#include "core/clock.h"
#include "core/context.h"

namespace ruvo::apiclient {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  Duration timeout{};         // whole exchange, connection included
  Duration connectTimeout{};  // TCP connection and TLS handshake
};

struct HttpExchange {
  int status = 0;                              // 0: no reply arrived
  std::map<std::string, std::string> headers;  // lower-case names; first value of each
  std::string body;                            // at most the transport's body limit
  std::string remote;                          // "address:port" of the connection used
  bool reused = false;                         // the connection came from the pool

  // Failure, when `failed`: the curl result code, the system error number, curl's own
  // description, and whether the connection had been established.
  bool failed = false;
  int code = 0;
  long osErrno = 0;
  std::string detail;
  bool connected = false;
  bool aborted = false;               // stopped because the context was done
  std::optional<Error> dialError;     // the door set could not name an address
};

class Transport {
 public:
  static constexpr size_t kBodyLimit = 1 << 20;
  static constexpr size_t kMaxIdle = 4;

  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Trusts the certificates of this PEM file instead of the system's store.
  void SetCAFile(std::string path);
  // Connects to the addresses the door set names instead of resolving URL hosts.
  void SetDialer(DoorDialer* d);

  HttpExchange Perform(const Context& ctx, const HttpRequest& req);
  void CloseIdle();

  struct Slot;

 private:
  std::shared_ptr<Slot> take();
  void give(std::shared_ptr<Slot> s);

  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> idle_;
  std::uint64_t gen_ = 0;
  std::string caFile_;
  DoorDialer* dialer_ = nullptr;
};

}  // namespace ruvo::apiclient
