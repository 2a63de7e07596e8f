// Test fixture: checks of process-wide, build-once state (the process logger, the
// process keyset) that only a fresh process can show. The body runs in a new process of
// its own, every repeat of the test too (GoogleTest's "threadsafe" death-test style
// re-executes the test binary); its failures are reported in the parent.
//
//   TEST(InitDeathTest, BuildsOnce) {
//     testing::InFreshProcess([](testing::Checks& c) {
//       c.Expect(Init(dir) == Init(other), "Init builds once");
//     });
//   }
//
// GoogleTest runs suites whose names end in "DeathTest" first.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace ruvo::testing {

// Failures collected inside the fresh process.
class Checks {
 public:
  // Records `what` when `ok` is false.
  bool Expect(bool ok, const std::string& what) {
    if (!ok) failures_ += what + "\n";
    return ok;
  }
  const std::string& Failures() const { return failures_; }

 private:
  std::string failures_;
};

inline void InFreshProcess(const std::function<void(Checks&)>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [&] {
    std::string failures;
    {
      Checks c;
      body(c);  // its locals, temporary directories among them, are gone on return
      failures = c.Failures();
    }
    std::fputs(failures.c_str(), stderr);
    std::fflush(stderr);
    ::_exit(failures.empty() ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace ruvo::testing
