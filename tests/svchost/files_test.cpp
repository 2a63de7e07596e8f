// The run mark and the rotating log file on a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/tempdir.h"
#include "svchost/rotating_file.h"
#include "svchost/runmark.h"

namespace ruvo::svchost {
namespace {

using testing::readText;
using testing::TempDir;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(RunMarkTest, ReportsThePreviousMarkAndRefusesAnEmptyOne) {
  TempDir dir;
  const std::string path = dir / "service.running";
  const Time t0 = Time{} + std::chrono::seconds(1781000000);

  auto first = TakeRunMark(path, 41, t0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "") << "no earlier process";
  const std::string mark = readText(path);
  EXPECT_TRUE(mark.starts_with("pid=41 started=")) << mark;
  EXPECT_TRUE(mark.ends_with("\n"));
  EXPECT_EQ(modeOf(path), 0600);

  auto second = TakeRunMark(path, 42, t0 + 1h);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second + "\n", mark) << "the earlier process did not stop cleanly";

  ASSERT_TRUE(ClearRunMark(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(ClearRunMark(path)) << "a missing mark is fine";

  { std::ofstream(path) << " \n"; }
  auto empty = TakeRunMark(path, 43, t0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "метка без данных");
}

TEST(RotatingFileTest, RotatesPastTheLimitAndWritesAnOversizedFirstWriteWhole) {
  TempDir dir;
  const std::string path = dir / "service.log";
  {
    std::ofstream(path) << std::string(30, 'o');  // left by an earlier run: counted
  }
  auto f = OpenRotatingFile(path, 100);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(std::string(70, 'a')));  // exactly the limit: no rotation
  EXPECT_EQ(readText(path).size(), 100u);
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));

  ASSERT_TRUE((*f)->Write("b"));  // past the limit: the full file moves to ".1"
  EXPECT_EQ(readText(path), "b");
  EXPECT_EQ(readText(path + ".1").size(), 100u);
  EXPECT_EQ(modeOf(path), 0600);

  ASSERT_TRUE((*f)->Write(std::string(150, 'c')));  // replaces the older ".1"
  EXPECT_EQ(readText(path + ".1"), "b");
  EXPECT_EQ(readText(path), std::string(150, 'c')) << "one oversized write into an empty file goes whole";

  ASSERT_TRUE((*f)->Close());
  ASSERT_TRUE((*f)->Write("d")) << "a write after Close reopens the file";
  EXPECT_EQ(readText(path), "d");
}

}  // namespace
}  // namespace ruvo::svchost
