#include "apiclient/hostile_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/test_ca.h"

extern char** environ;

namespace ruvo::apiclient::testing {

HostileServer::HostileServer(std::vector<std::string> prefix, std::string address, std::vector<std::string> sans)
    : address_(std::move(address)) {
  dir_ = tmp_.path();
  std::vector<std::string> ips{"127.0.0.1"};
  ips.insert(ips.end(), sans.begin(), sans.end());
  auto certs = ruvo::testing::MakeTestCertificates(dir_, ips);
  if (!certs) {
    problem_ = "openssl could not make the test certificates";
    return;
  }
  caFile_ = certs->caFile;

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    problem_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<std::string> argv = prefix;
  for (std::string a : {std::string("/usr/bin/python3"), std::string(RUVO_HOSTILE_SERVER), certs->certFile,
                        certs->keyFile, address_})
    argv.push_back(a);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    problem_ = "python3 could not be started";
    return;
  }
  // The first line of its output is the port; wait for it at most 30 s (python starts
  // slowly on a busy machine).
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) problem_ = "the hostile server did not report its port";
}

HostileServer::~HostileServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HostileServer::Base() const {
  const bool v6 = address_.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

}  // namespace ruvo::apiclient::testing
