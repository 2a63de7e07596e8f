/*
 * Tests ClaimInstanceSocket and TakeKnock in a temporary directory. The first claim on a path gets
 * a listening descriptor. A later claim on the same path only knocks and gets fd -1, and the owner
 * then sees that knock through TakeKnock. Closing the owner's descriptor without unlinking leaves
 * a stale socket file, which the next claim replaces.
 */
#include "window_linux/instance_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/tempdir.h"

namespace ruvo::window {
namespace {

TEST(InstanceSocket, SecondClaimKnocksAtTheFirstAndAStaleSocketIsReplaced) {
  ruvo::testing::TempDir dir;
  const std::string path = dir.path() + "/app.window";
  auto first = ClaimInstanceSocket(path);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_GE(first->fd, 0);
  EXPECT_FALSE(first->knocked);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // nobody else may knock
  EXPECT_FALSE(TakeKnock(first->fd));

  auto second = ClaimInstanceSocket(path);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->knocked);
  EXPECT_EQ(second->fd, -1);
  EXPECT_TRUE(TakeKnock(first->fd));

  // The first process goes without removing its socket: the next start listens again.
  ::close(first->fd);
  auto third = ClaimInstanceSocket(path);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_FALSE(third->knocked);
  EXPECT_GE(third->fd, 0);
  ::close(third->fd);
}

TEST(InstanceSocket, APathThatIsNoSocketIsAnError) {
  ruvo::testing::TempDir dir;
  EXPECT_FALSE(ClaimInstanceSocket(dir.path() + "/missing/app.window"));
  // A 200-byte path cannot fit the sun_path field of sockaddr_un, which is 108 bytes on Linux, so
  // this claim must fail.
  EXPECT_FALSE(ClaimInstanceSocket(std::string(200, 'x')));
}

}  // namespace
}  // namespace ruvo::window
