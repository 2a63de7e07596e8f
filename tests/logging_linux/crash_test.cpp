// The crash handlers for real: children set up the trace and die of fatal signals or
// uncaught exceptions; the next Setup reads what they wrote.
#include "logging_linux/crash.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/tempdir.h"

namespace ruvo::logging {
namespace {

namespace fs = std::filesystem;

class CrashTrace : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "crash.log"; }

  // Runs fn in a child that has set up the trace; returns the child's wait status.
  template <class Fn>
  int crashChild(Fn fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
      CrashSetup s = logging::Setup(path_);
      if (s.err) ::_exit(3);
      fn();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(CrashTrace, FatalSignalIsSummarisedAtNextStart) {
  // A first start without a previous trace reports nothing.
  {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(logging::Setup(path_).summary.empty() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  int status = crashChild([] { ::raise(SIGSEGV); });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  std::string trace;
  {
    std::ifstream in(path_);
    std::ostringstream ss;
    ss << in.rdbuf();
    trace = ss.str();
  }
  EXPECT_NE(trace.find("thread "), std::string::npos) << trace;
  EXPECT_NE(trace.find(" [running]:\n"), std::string::npos) << trace;

  CrashSetup next = logging::Setup(path_);
  EXPECT_FALSE(next.err);
  // The innermost frame: a symbol or module name with its offset.
  EXPECT_TRUE(RE2::FullMatch(next.summary,
                             R"(fatal error: unexpected signal SIGSEGV \(segmentation violation\) — \S+\+0x[0-9a-f]+)"))
      << next.summary << "\n" << trace;
  // The file was truncated for this run.
  EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(CrashTrace, UncaughtExceptionBecomesThePanicLine) {
  // The test runner would catch an exception leaving the test body, so terminate is
  // called the way the runtime does for an uncaught one: with the exception active.
  int status = crashChild([] {
    try {
      throw std::runtime_error("маршрут пуст");
    } catch (...) {
      std::terminate();
    }
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  pid_t pid = ::fork();
  if (pid == 0) {
    std::string s = logging::Setup(path_).summary;
    ::_exit(s.starts_with("panic: uncaught exception: маршрут пуст — ") ? 0 : 1);
  }
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CrashTrace, UnopenablePathIsAnError) {
  CrashSetup s = logging::Setup(dir_ / "missing/crash.log");
  EXPECT_TRUE(s.err);
  EXPECT_TRUE(s.summary.empty());
}

}  // namespace
}  // namespace ruvo::logging
