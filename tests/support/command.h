// Test fixtures: running system tools (iproute2, nft) with fixed arguments, and running
// code inside a network namespace that a test created.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ruvo::testing {

struct Output {
  int code = -1;
  std::string text;  // stdout and stderr together
};

// Runs a program with fixed arguments (no shell) and collects what it prints.
// `extraEnv` entries ("NAME=value") are added to the inherited environment.
Output RunCmd(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});

// A program started in the background with its standard output and error on a pipe, for
// peers that announce with a line that they are ready. The destructor kills the program
// if it still runs and reaps it.
//
//   testing::Process peer({"python3", "-c", script, sock});
//   ASSERT_EQ(peer.ReadLine(), "ready");
//   ... talk to it ...
//   EXPECT_EQ(peer.Wait().text, "the rest it printed\n");
class Process {
 public:
  explicit Process(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // False when the program could not be started (Error() says why).
  bool Started() const { return pid_ > 0; }
  const std::string& Error() const { return err_; }
  // The next line it prints, without the newline; nullopt when its output ends first or
  // `limit` passes (a bound for a broken peer, not a timing check).
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the program to end: its exit code and what it printed after the lines read.
  Output Wait();

 private:
  int pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  std::string err_;
  bool reaped_ = false;
  int code_ = -1;
};

// Moves the calling thread into the named namespace (/run/netns/<ns>).
bool EnterNetns(const std::string& ns, std::string* err);

// Runs fn on a thread of its own that has entered the namespace; the calling thread
// stays where it is. Empty (and a test failure) when the namespace cannot be entered.
template <class F>
auto InNetns(const std::string& ns, F fn) -> std::optional<decltype(fn())> {
  std::optional<decltype(fn())> out;
  std::string err;
  std::thread t([&] {
    if (EnterNetns(ns, &err)) out.emplace(fn());
  });
  t.join();
  EXPECT_TRUE(err.empty()) << err;
  return out;
}

// As InNetns, for checks that are meaningless outside the namespace: a failure to enter
// it ends the test program.
template <class F>
auto InNetnsOrAbort(const std::string& ns, F fn) -> decltype(fn()) {
  auto out = InNetns(ns, std::move(fn));
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace ruvo::testing
