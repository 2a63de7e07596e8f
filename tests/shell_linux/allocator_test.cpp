// The executable's allocator policy, seen through a probe process that runs sessions of
// short-lived worker threads with the data plane's buffer sizes (allocator_probe.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/command.h"

namespace ruvo::shell {
namespace {

struct Held {
  std::size_t held = 0;
  std::size_t mapped = 0;
};

Held Probe(const std::string& mode) {
  const testing::Output out = testing::RunCmd({RUVO_ALLOCATOR_PROBE, mode});
  EXPECT_EQ(out.code, 0) << out.text;
  Held h;
  EXPECT_EQ(std::sscanf(out.text.c_str(), "held=%zu mapped=%zu", &h.held, &h.mapped), 2) << out.text;
  return h;
}

TEST(Allocator, SessionBuffersGoBackToTheSystemWhenTheirThreadsEnd) {
  // glibc as it starts keeps the freed buffers of later sessions in its heaps: this is
  // what made every reconnect cost resident memory, and shows the probe sees it.
  const Held plain = Probe("default");
  EXPECT_GE(plain.held, std::size_t{4} << 20);

  // With the policy none of the twelve sessions' buffers stays: each had its own
  // mapping, unmapped when freed (what is left is the heaps' small free tops).
  const Held tuned = Probe("tuned");
  EXPECT_LT(tuned.held, std::size_t{1} << 20);
  EXPECT_EQ(tuned.mapped, 0u);
}

}  // namespace
}  // namespace ruvo::shell
