#include "logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/timefmt.h"
#include "support/fresh_process.h"
#include "support/tempdir.h"

namespace ruvo::logging {
namespace {

namespace fs = std::filesystem;

using testing::EnvVar;
using testing::TempDir;

class CaptureWriter : public Writer {
 public:
  Status Write(std::string_view line) override {
    text += line;
    return Ok();
  }
  std::string text;
};

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Time at(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

std::string jsonString(const Json& j, const char* key) {
  std::string s;
  GetString(j, key, s);
  return s;
}

TEST(Logger, WritesRedactedJsonToEverySink) {
  TempDir dir;
  std::string logDir = dir.path() + "/logs";
  ManualClock clock(at("2026-12-15T07:20:00Z"));
  auto console = std::make_shared<CaptureWriter>();
  Built b = Build({.dir = logDir, .level = Level::Info, .clock = &clock, .out = console});
  ASSERT_EQ(b.logPath, logDir + "/ruvo-desktop.log");
  ASSERT_EQ(b.journalDir, logDir + "/journal");

  const std::string token = "aB3dEfGh1JkLmN0pQrStUvWxYz0123456789AbCd";
  b.logger.Debug("не видно", {});
  b.logger.Info("вход ivan@example.com: Bearer " + token,
                {{"refresh_token", token},
                 {"countryCode", "NL"},
                 {"note", "uuid 123e4567-e89b-12d3-a456-426614174000"},
                 {"tries", 3},
                 {"peer", Json{{"host", "a.example"}, {"privateKey", "abc"}}},
                 {"list", Json::array({token})}});

  std::string journal = b.journalDir + "/20261215-07.jsonl";
  for (const std::string& text : {console->text, readFile(b.logPath), readFile(journal)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find("не видно"), std::string::npos);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    auto j = ParseJson(text.substr(0, text.size() - 1));
    ASSERT_TRUE(j);
    EXPECT_EQ(jsonString(*j, "level"), "INFO");
    EXPECT_EQ((*j)["msg"], "вход i***@example.com: Bearer [redacted]");
    EXPECT_EQ((*j)["refresh_token"], "[redacted]");
    EXPECT_EQ((*j)["countryCode"], "[redacted]");
    EXPECT_EQ((*j)["note"], "uuid [redacted]");
    EXPECT_EQ((*j)["tries"], 3);
    EXPECT_EQ((*j)["peer"]["host"], "a.example");
    EXPECT_EQ((*j)["peer"]["privateKey"], "[redacted]");
    EXPECT_EQ((*j)["list"][0], "[redacted]");
    // Keys keep their order after the fixed ones.
    auto it = j->begin();
    EXPECT_EQ(it.key(), "time");
    EXPECT_EQ((++it).key(), "level");
    EXPECT_EQ((++it).key(), "msg");
    EXPECT_EQ((++it).key(), "refresh_token");
  }

  struct stat st{};
  ASSERT_EQ(::stat(b.logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(b.journalDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  auto lines = b.ring->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(token), std::string::npos);
  EXPECT_NE(lines[0].find(" INFO вход i***@example.com: Bearer [redacted] refresh_token=[redacted]"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" tries=3 peer=[host=a.example privateKey=[redacted]]"), std::string::npos)
      << lines[0];
}

TEST(Logger, AppendsToAnExistingLogFile) {
  TempDir dir;
  { std::ofstream(dir.path() + "/ruvo-desktop.log") << "старое\n"; }
  Built b = Build({.dir = dir.path(), .out = std::make_shared<CaptureWriter>()});
  b.logger.Warn("новое");
  std::string text = readFile(b.logPath);
  EXPECT_TRUE(text.starts_with("старое\n")) << text;
  EXPECT_NE(text.find("\"level\":\"WARN\""), std::string::npos);
}

TEST(Logger, WithoutDirectoryWritesOnlyTheConsole) {
  auto console = std::make_shared<CaptureWriter>();
  Built b = Build({.dir = "", .out = console});
  b.logger.Error("сбой", {{"err", "x"}});
  EXPECT_TRUE(b.logPath.empty());
  EXPECT_TRUE(b.journalDir.empty());
  EXPECT_NE(console->text.find("\"msg\":\"сбой\""), std::string::npos);

  // The console target can be swapped at run time.
  auto other = std::make_shared<CaptureWriter>();
  b.out->Set(other);
  b.logger.Info("дальше");
  EXPECT_EQ(console->text.find("дальше"), std::string::npos);
  EXPECT_NE(other->text.find("дальше"), std::string::npos);
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  Built b = Build({.dir = dir.path(), .out = std::make_shared<CaptureWriter>()});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) b.logger.Info("строка", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'z')}});
    });
  for (auto& th : threads) th.join();
  std::ifstream in(b.logPath);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(ParseJson(line)) << line;
    ++n;
  }
  EXPECT_EQ(n, 400);
  EXPECT_EQ(b.ring->Lines().size(), 400u);
}

TEST(Ring, KeepsTheLast400AndTails) {
  Ring ring;
  for (int i = 0; i <= 400; ++i) ring.Add("line " + std::to_string(i));
  auto lines = ring.Lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 400");
  EXPECT_EQ(ring.Tail(2), "line 399\nline 400");
  std::string all = ring.Tail(0);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 399);
  EXPECT_TRUE(all.starts_with("line 1\n"));
  EXPECT_EQ(ring.Tail(-3), all);
  EXPECT_EQ(ring.Tail(401), all);
  EXPECT_EQ(Ring().Tail(5), "");
}

TEST(HourlyWriter, OneFilePerUtcHour) {
  TempDir dir;
  const std::string& d = dir.path();
  ManualClock clock(at("2026-12-15T10:30:00+03:00"));  // 07:30 UTC
  for (const char* n : {"notes.txt", "20261201-0x.jsonl", "2026121-07.jsonl"}) std::ofstream(d + "/" + n) << "x\n";

  HourlyWriter w(d, clock);
  ASSERT_TRUE(w.Write("a\n"));
  ASSERT_TRUE(w.Write("b\n"));
  EXPECT_EQ(readFile(d + "/20261215-07.jsonl"), "a\nb\n");
  clock.Advance(std::chrono::minutes(45));  // 08:15 UTC
  ASSERT_TRUE(w.Write("c\n"));
  EXPECT_EQ(readFile(d + "/20261215-08.jsonl"), "c\n");
  EXPECT_EQ(readFile(d + "/20261215-07.jsonl"), "a\nb\n");
  // Names that are not hour files are never pruned.
  for (const char* n : {"notes.txt", "20261201-0x.jsonl", "2026121-07.jsonl"}) EXPECT_TRUE(fs::exists(d + "/" + n)) << n;

  EXPECT_EQ(HourlyWriter::FileNameFor(at("2026-01-01T02:59:59+03:00")), "20251231-23.jsonl");
  EXPECT_EQ(HourlyWriter::ParseFileName("20251231-23.jsonl"), at("2025-12-31T23:00:00Z"));
  EXPECT_FALSE(HourlyWriter::ParseFileName("20251331-23.jsonl"));
  EXPECT_FALSE(HourlyWriter::ParseFileName("20251231-24.jsonl"));
  EXPECT_FALSE(HourlyWriter::ParseFileName("20251231-23.json"));
}

TEST(HourlyWriter, PruningBoundaryIs72HoursAfterTheHourEnded) {
  TempDir dir;
  const std::string& d = dir.path();
  // Now is exactly 10:00 UTC: the hour 06 of three days ago ended 72 h ago (07:00),
  // the hour 07 ended 71 h ago.
  ManualClock clock(at("2026-12-15T10:00:00Z"));
  std::ofstream(d + "/20261212-09.jsonl") << "x\n";  // ended 10:00 on the 12th: 72 h
  std::ofstream(d + "/20261212-10.jsonl") << "x\n";  // ended 11:00 on the 12th: 71 h
  HourlyWriter w(d, clock);
  ASSERT_TRUE(w.Write("a\n"));
  EXPECT_FALSE(fs::exists(d + "/20261212-09.jsonl"));
  EXPECT_TRUE(fs::exists(d + "/20261212-10.jsonl"));

  // Half an hour later nothing is pruned; an hour after the last pruning it is.
  clock.Advance(std::chrono::minutes(30));
  ASSERT_TRUE(w.Write("b\n"));
  EXPECT_TRUE(fs::exists(d + "/20261212-10.jsonl"));
  clock.Advance(std::chrono::minutes(30));
  ASSERT_TRUE(w.Write("c\n"));
  EXPECT_FALSE(fs::exists(d + "/20261212-10.jsonl"));
  EXPECT_EQ(readFile(d + "/20261215-10.jsonl"), "a\nb\n");
  EXPECT_EQ(readFile(d + "/20261215-11.jsonl"), "c\n");
}

TEST(HourlyWriter, UnwritableDirectoryDropsLinesButReportsSuccess) {
  ManualClock clock(at("2026-12-15T10:00:00Z"));
  HourlyWriter w("/nonexistent/ruvo/journal", clock);
  EXPECT_TRUE(w.Write("a\n"));
}

TEST(ReadWindow, SelectsLinesByTime) {
  TempDir dir;
  const std::string& d = dir.path();
  std::ofstream(d + "/20261215-06.jsonl") << "{\"time\":\"2026-12-15T06:59:59.9Z\",\"msg\":\"early\"}\n";
  std::ofstream(d + "/20261215-07.jsonl")
      << "{\"time\":\"2026-12-15T07:00:00Z\",\"msg\":\"start\"}\n"
      << "not json\n"
      << "{\"msg\":\"no time\"}\n"
      << "{\"time\":\"2026-12-15T10:10:00+03:00\",\"msg\":\"mid\"}\n";
  std::ofstream(d + "/20261215-08.jsonl") << "{\"time\":\"2026-12-15T08:30:00Z\",\"msg\":\"end\"}\n"
                                           << "{\"time\":\"2026-12-15T08:30:00.001Z\",\"msg\":\"late\"}\n";
  std::ofstream(d + "/20261215-12.jsonl") << "{\"time\":\"2026-12-15T12:00:00Z\",\"msg\":\"far\"}\n";

  auto got = ReadWindow(d, at("2026-12-15T07:00:00Z"), at("2026-12-15T08:30:00Z"));
  ASSERT_TRUE(got);
  std::vector<std::string> msgs;
  for (const auto& l : *got) msgs.push_back(jsonString(*ParseJson(l), "msg"));
  EXPECT_EQ(msgs, (std::vector<std::string>{"start", "mid", "end"}));

  auto empty = ReadWindow(d, at("2026-12-15T07:00:00Z"), at("2026-12-15T07:00:00Z"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(ReadWindow("", at("2026-12-15T07:00:00Z"), at("2026-12-15T08:00:00Z"))->empty());
  EXPECT_FALSE(ReadWindow(d + "/missing", at("2026-12-15T07:00:00Z"), at("2026-12-15T08:00:00Z")));
}

// Init builds the process logger once per process, so each run needs a fresh one.
TEST(InitDeathTest, BuildsTheProcessLoggerOnce) {
  testing::InFreshProcess([](testing::Checks& c) {
    TempDir a, b;
    std::optional<EnvVar> level{std::in_place, "RUVO_LOG_LEVEL", "DEBUG"};
    Logger first = Init(a.path());
    Logger second = Init(b.path());
    c.Expect(first.handler() == second.handler(), "a second Init returns the first logger");
    c.Expect(JournalDir() == a.path() + "/journal", "JournalDir: " + JournalDir());
    c.Expect(LogPath() == a.path() + "/ruvo-desktop.log", "LogPath: " + LogPath());
    c.Expect(first.Enabled(Level::Debug), "RUVO_LOG_LEVEL=DEBUG enables debug records");
    SetConsole(std::make_shared<CaptureWriter>());

    DefaultLogger().Debug("через умолчание", {{"password", "hunter2"}});
    c.Expect(Tail(1).find("DEBUG через умолчание password=[redacted]") != std::string::npos, "Tail: " + Tail(1));
    c.Expect(Lines().size() == 1u, "one line in the ring");
    std::string text = readFile(a.path() + "/ruvo-desktop.log");
    c.Expect(text.find("через умолчание") != std::string::npos, "the log file has the record: " + text);
    c.Expect(text.find("hunter2") == std::string::npos, "the secret reached the log file");
    c.Expect(!fs::exists(b.path() + "/ruvo-desktop.log"), "the second Init opened a file");
    // RUVO_LOG_LEVEL is read once, when the logger is built.
    level.emplace("RUVO_LOG_LEVEL", "error");
    c.Expect(Init("").Enabled(Level::Debug), "the level changed after the logger was built");
    SetDefaultLogger(Logger());
  });
}

}  // namespace
}  // namespace ruvo::logging
