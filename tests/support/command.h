// Test fixtures: running system tools (iproute2, nft) with fixed arguments, and running
// code inside a network namespace that a test created.
#pragma once

#include <gtest/gtest.h>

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
