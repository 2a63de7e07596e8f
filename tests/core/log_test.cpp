#include <gtest/gtest.h>

#include <cstdlib>

#include "core/log.h"
#include "core/timefmt.h"
#include "support/tempdir.h"

namespace ruvo {
namespace {

TEST(Log, JsonLineShapeAndLevels) {
  std::vector<std::string> lines;
  auto h = std::make_shared<JsonLineHandler>([&](std::string_view l) { lines.emplace_back(l); }, Level::Info);
  ManualClock clock(*ParseRFC3339("2026-12-15T07:00:00Z"));
  Logger log(h, &clock);
  log.Debug("скрыто");
  log.With({{"component", "engine"}}).Warn("маршрут не получен", {Attr::Err(Error::New("нет сети")), {"try", 2}, Attr::Dur("pause", 1500ms)});
  ASSERT_EQ(lines.size(), 1u);
  auto j = ParseJson(lines[0]);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "component", "err", "try", "pause"}));
  EXPECT_EQ((*j)["level"], "WARN");
  EXPECT_EQ((*j)["err"], "нет сети");
  EXPECT_EQ((*j)["pause"], "1.5s");
  EXPECT_EQ((*j)["time"].get<std::string>().substr(0, 19), FormatRFC3339Seconds(clock.Now(), LocalOffsetSeconds(clock.Now())).substr(0, 19));
}

TEST(Log, AttributesNeverReplaceTheLinesOwnMembers) {
  Record r{.time = *ParseRFC3339("2026-12-15T07:00:00Z"), .level = Level::Error, .msg = "состояние",
           .attrs = {{"msg", "снимок"}, {"level", "DEBUG"}, {"time", "вчера"}, {"state", "idle"}}};
  auto j = ParseJson(FormatRecordJson(r));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["msg"], "состояние");
  EXPECT_EQ((*j)["level"], "ERROR");
  EXPECT_EQ((*j)["time"].get<std::string>().substr(0, 10), "2026-12-15");
  EXPECT_EQ((*j)["msg_"], "снимок");
  EXPECT_EQ((*j)["level_"], "DEBUG");
  EXPECT_EQ((*j)["time_"], "вчера");
  EXPECT_EQ((*j)["state"], "idle");
}

TEST(Log, LevelParsing) {
  EXPECT_EQ(ParseLevel("DEBUG"), Level::Debug);
  EXPECT_EQ(ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(ParseLevel("warning"), Level::Info);
  EXPECT_EQ(ParseLevel(""), Level::Info);
  {
    testing::EnvVar level("RUVO_LOG_LEVEL", "Error");
    EXPECT_EQ(LevelFromEnv(), Level::Error);
  }
  testing::EnvVar unset("RUVO_LOG_LEVEL", nullptr);
  EXPECT_EQ(LevelFromEnv(), Level::Info);
}

TEST(Log, MemoryHandlerRecords) {
  auto mem = std::make_shared<MemoryHandler>(Level::Info);
  Logger log(mem);
  log.Info("состояние", {{"state", "idle"}});
  log.Debug("нет");
  EXPECT_TRUE(mem->Has("состояние", Level::Info));
  EXPECT_FALSE(mem->Has("нет"));
  EXPECT_EQ(mem->Records().size(), 1u);
  Logger silent;
  silent.Error("ничего");  // discarded without a handler
}

}  // namespace
}  // namespace ruvo
