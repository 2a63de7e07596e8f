#include "apiclient/test_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/test_ca.h"

extern char** environ;

namespace ruvo::apiclient::testing {
namespace {

size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

}  // namespace

TestServer& TestServer::Shared() {
  static TestServer s;
  return s;
}

TestServer::TestServer() {
  char tmpl[] = "/tmp/ruvo-api-test-XXXXXX";
  if (!mkdtemp(tmpl)) {
    problem_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  auto certs = ruvo::testing::MakeTestCertificates(dir_, {"127.0.0.1"}, {"api.ruvo.test"});
  if (!certs) {
    problem_ = "openssl could not make the test certificates";
    return;
  }
  caFile_ = certs->caFile;

  int out[2];
  if (pipe(out) != 0) {
    problem_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string script = RUVO_API_TEST_SERVER;
  std::string cert = certs->certFile, key = certs->keyFile;
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), cert.data(), key.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/usr/bin/python3", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    problem_ = "python3 could not be started";
    return;
  }
  pid_ = pid;

  // The first line of its output is the port; wait for it at most 20 s.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) problem_ = "the test server did not report its port";
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TestServer::Base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string TestServer::control(const std::string& method, const std::string& path, const std::string& body) {
  std::string got;
  CURL* e = curl_easy_init();
  if (!e) return got;
  std::string url = Base() + path;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
  curl_easy_perform(e);
  curl_easy_cleanup(e);
  return got;
}

void TestServer::Script(std::string_view stepsJson) { control("PUT", "/__script", std::string(stepsJson)); }

std::vector<Json> TestServer::Log() {
  auto j = ParseJson(control("GET", "/__log", ""));
  std::vector<Json> out;
  if (j && j->is_array())
    for (const Json& e : *j) out.push_back(e);
  return out;
}

bool TestServer::WaitForRequests(size_t n, Duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Log().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Log().size() >= n;
}

}  // namespace ruvo::apiclient::testing
