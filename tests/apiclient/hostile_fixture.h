// Test fixture: the hostile HTTPS server (tests/apiclient/hostile_server.py) with a
// throwaway CA made by the openssl CLI. The server's certificate names 127.0.0.1 and
// the extra addresses given, so it can also serve inside a network namespace.
//
//   HostileServer s;                                   // on 127.0.0.1
//   HostileServer p({"ip", "netns", "exec", ns}, "203.0.113.3", {"203.0.113.3"});
//   Client api(s.Base(), {WithCAFile(s.CAFile()), WithUserAgent("hostile/deep-data/1000000")});
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/tempdir.h"

namespace ruvo::apiclient::testing {

class HostileServer {
 public:
  // `prefix` runs before python3 (e.g. "ip netns exec <ns>"); the server listens on
  // `address`; `sans` are the further IP addresses its certificate names.
  explicit HostileServer(std::vector<std::string> prefix = {}, std::string address = "127.0.0.1",
                         std::vector<std::string> sans = {});
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  // Empty when the server runs; else why it does not.
  const std::string& Problem() const { return problem_; }
  std::string Base() const;  // "https://<address>:<port>"
  int Port() const { return port_; }
  const std::string& CAFile() const { return caFile_; }

 private:
  std::string problem_;
  std::string address_;
  ruvo::testing::TempDir tmp_;  // removed after the server is stopped
  std::string dir_;
  std::string caFile_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ruvo::apiclient::testing
