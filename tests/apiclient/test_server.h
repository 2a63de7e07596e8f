// Test fixture: a scripted HTTPS server on 127.0.0.1 (tests/apiclient/server.py),
// started once per test binary with a throwaway CA and server certificate made by the
// openssl CLI. Tests script its answers and read back the requests it saw.
//
//   TestServer& s = TestServer::Shared();
//   s.Script(R"([{"status":200,"body":{"ok":true}}])");
//   Client api(s.Base(), {WithCAFile(s.CAFile())});
//   ... api.Do(...) ...
//   std::vector<Json> seen = s.Log();   // method, path, headers, body, port
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace ruvo::apiclient::testing {

class TestServer {
 public:
  static TestServer& Shared();
  ~TestServer();

  // Empty when the server runs; else why it does not.
  const std::string& Problem() const { return problem_; }
  std::string Base() const;  // "https://127.0.0.1:<port>"
  int Port() const { return port_; }
  const std::string& CAFile() const { return caFile_; }
  const std::string& Dir() const { return dir_; }

  // Replaces the script (a JSON list of steps) and clears the request log.
  void Script(std::string_view stepsJson);
  std::vector<Json> Log();
  // Polls the log until it holds at least n requests or `limit` passes.
  bool WaitForRequests(size_t n, Duration limit);

 private:
  TestServer();
  std::string control(const std::string& method, const std::string& path, const std::string& body);

  std::string problem_;
  std::string dir_;
  std::string caFile_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace ruvo::apiclient::testing
