#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/unique_fd.h"

namespace ruvo {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors (the ends of a pipe), each owned by the test from here on.
std::pair<int, int> twoFds() {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  return {p[0], p[1]};
}

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerGoes) {
  auto [a, b] = twoFds();
  {
    UniqueFd first(a);
    EXPECT_TRUE(first);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), a);

    // Assignment closes what the target held and takes the other's descriptor.
    UniqueFd third(b);
    third = std::move(second);
    EXPECT_FALSE(isOpen(b));
    EXPECT_TRUE(isOpen(a));
    EXPECT_EQ(third.get(), a);
    third = std::move(third);  // self-move keeps it
    EXPECT_TRUE(isOpen(a));
  }
  EXPECT_FALSE(isOpen(a));
  EXPECT_FALSE(UniqueFd());
}

TEST(UniqueFd, ReleaseAndReset) {
  auto [a, b] = twoFds();
  int raw = -1;
  {
    UniqueFd fd(a);
    raw = fd.release();
    EXPECT_FALSE(fd);
  }
  EXPECT_EQ(raw, a);
  EXPECT_TRUE(isOpen(a));

  UniqueFd fd(a);
  fd.reset(b);
  EXPECT_FALSE(isOpen(a));
  EXPECT_EQ(fd.get(), b);
  fd.reset();
  EXPECT_FALSE(isOpen(b));
  EXPECT_FALSE(fd);
}

TEST(UniqueFd, CloseReportsTheError) {
  auto [a, b] = twoFds();
  UniqueFd ok(a);
  EXPECT_EQ(ok.Close(), 0);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(isOpen(a));
  EXPECT_EQ(ok.Close(), 0);  // nothing left to close

  // A descriptor closed behind the owner's back: close fails, and the owner lets go.
  UniqueFd stale(b);
  ASSERT_EQ(::close(b), 0);
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale);
}

}  // namespace
}  // namespace ruvo
