#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "support/tempdir.h"

namespace ruvo {
namespace {

using testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Files, AtomicWriteIsPrivateAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir / "state.json";
  // A temporary left by an earlier crash, readable by everyone, must not keep its mode.
  testing::writeText(path + ".tmp", "old");
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new"));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  struct stat st {};
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);

  // A failed write leaves the old content.
  EXPECT_FALSE(WriteFileAtomic(dir / "missing/state.json", "x"));
  EXPECT_EQ(*ReadFile(path), "new");
}

TEST(Files, MissingFilesAndLengthLimit) {
  TempDir dir;
  auto missing = ReadFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  auto removed = RemoveFile(dir / "none");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(Is(removed.error(), ErrNotExist));

  testing::writeText(dir / "big", std::string(20000, 'x'));
  EXPECT_TRUE(ReadFile(dir / "big", 20000));
  auto big = ReadFile(dir / "big", 19999);
  ASSERT_FALSE(big);
  EXPECT_FALSE(Is(big.error(), ErrNotExist));
}

TEST(Files, MakeDirsCreatesPrivateParents) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "a/b//c"));
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b/c"), 0700u);
  EXPECT_TRUE(MakeDirs(dir / "a/b"));  // already there
  testing::writeText(dir / "file", "");
  EXPECT_FALSE(MakeDirs(dir / "file"));
  EXPECT_EQ(JoinPath("d", "n"), "d/n");
  EXPECT_EQ(JoinPath("d/", "n"), "d/n");
  EXPECT_EQ(JoinPath("", "n"), "n");
}

}  // namespace
}  // namespace ruvo
