#include "refservice.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/loopback.h"
#include "support/test_ca.h"
#include "support/wait.h"

extern char** environ;

namespace ruvo::app::testing {

namespace {

size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

}  // namespace

RefService& RefService::Shared() {
  static RefService s;
  return s;
}

RefService::RefService() {
  char tmpl[] = "/tmp/ruvo-refservice-XXXXXX";
  if (!mkdtemp(tmpl)) {
    problem_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  auto certs = ruvo::testing::MakeTestCertificates(dir_, {"127.0.0.1"});
  if (!certs) {
    problem_ = "openssl could not make the test certificates";
    return;
  }
  caFile_ = certs->caFile;
  std::ofstream(dir_ + "/nodes.json") << "[]";
  apiPort_ = ruvo::testing::ClosedLoopbackPort();
  adminPort_ = ruvo::testing::ClosedLoopbackPort();

  // Its request lines go to a file: nobody reads a pipe while the tests run.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = dir_ + "/service.log";
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> args = {"/usr/bin/python3", RUVO_REFSERVICE,
                                   "--listen", "127.0.0.1:" + std::to_string(apiPort_),
                                   "--cert", certs->certFile, "--key", certs->keyFile,
                                   "--admin", "127.0.0.1:" + std::to_string(adminPort_),
                                   "--nodes", dir_ + "/nodes.json", "--keys", RUVO_DEV_KEYS,
                                   "--ready-file", dir_ + "/ready"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    problem_ = "python3 could not be started";
    return;
  }
  pid_ = pid;
  // Both servers listen once the ready file exists.
  if (ruvo::testing::WaitForFile(dir_ + "/ready", std::chrono::seconds(20))) {
    const Json h = Admin("GET", "/admin/health");
    if (h.is_object() && h.value("ok", false)) return;
  }
  std::ifstream f(log);
  problem_ = "the reference service did not start: " + std::string(std::istreambuf_iterator<char>(f), {});
}

RefService::~RefService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Json RefService::Admin(const std::string& method, const std::string& path, const Json& body) {
  std::string got;
  CURL* e = curl_easy_init();
  if (!e) return nullptr;
  const std::string url = "http://127.0.0.1:" + std::to_string(adminPort_) + path;
  const std::string data = body.is_null() ? std::string() : body.dump();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!data.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, data.c_str());
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
  const CURLcode rc = curl_easy_perform(e);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK) return nullptr;
  auto j = ParseJson(got);
  return j ? *j : Json(nullptr);
}

}  // namespace ruvo::app::testing
