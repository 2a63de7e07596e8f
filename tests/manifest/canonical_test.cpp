#include <gtest/gtest.h>

#include "core/rawjson.h"
#include "manifest/fixtures.h"
#include "manifest/manifest.h"

namespace ruvo::manifest {
namespace {

using ruvo::testing::Cases;
using ruvo::testing::ReadFixture;

TEST(Canonicalize, MatchesTheIndependentGenerator) {
  Json cases = Cases();
  ASSERT_GT(cases["canonical"].size(), 0u);
  for (const Json& name : cases["canonical"]) {
    std::string n = name;
    SCOPED_TRACE(n);
    auto out = Canonicalize(ReadFixture("canon/" + n + ".in"));
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, ReadFixture("canon/" + n + ".out"));
  }
}

TEST(Canonicalize, StringRuleAndOrdering) {
  const std::pair<std::string, std::string> cases[] = {
      // Tab and quote as short escapes, U+001F as \u001f, the emoji as its UTF-8 bytes.
      {"\"\\t\\\"\\u001F\\ud83d\\ude00\"", "\"\\t\\\"\\u001f\xF0\x9F\x98\x80\""},
      // Slash, U+007F, U+2028 and U+2029 unescaped.
      {R"("\/\u007f\u2028\u2029")", "\"/\x7f\xE2\x80\xA8\xE2\x80\xA9\""},
      // Upper case sorts first; a later duplicate wins.
      {R"({"b":1,"B":2,"a":1,"a":2})", R"({"B":2,"a":2,"b":1})"},
      // Numbers keep their text.
      {R"([1.0, 1e3, -0, 0.10])", "[1.0,1e3,-0,0.10]"},
      // Invalid UTF-8 reads as U+FFFD.
      {"\"a\xFF\"", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) {
    auto out = Canonicalize(in);
    ASSERT_TRUE(out.has_value()) << in << ": " << out.error().Message();
    EXPECT_EQ(*out, want) << in;
  }
}

TEST(Canonicalize, RejectsWhatIsNotJSON) {
  const std::string cases[] = {
      "",         "   ",         "{",         "[1,]",      "{\"a\"}",      "{\"a\":}",    "[01]",
      "1.",       "-",           "1e",        "+1",        "tru",          "nul",         "\"abc",
      "\"a\tb\"", "\"\\x\"",     "\"\\u12\"", "\"\\u12G4\"", "{'a':1}",    "[1 2]",       "NaN",
      "\xEF\xBB\xBF{}",  // a byte-order mark is not whitespace
  };
  for (const std::string& in : cases) {
    auto out = Canonicalize(in);
    ASSERT_FALSE(out.has_value()) << in;
    EXPECT_EQ(out.error().Message().rfind("канонизация: ", 0), 0u) << out.error().Message();
  }
}

TEST(Canonicalize, NestingIsBounded) {
  std::string ok(rawjson::kMaxDepth, '[');
  ok += std::string(rawjson::kMaxDepth, ']');
  EXPECT_TRUE(Canonicalize(ok).has_value());
  std::string deep(rawjson::kMaxDepth + 2, '[');
  deep += std::string(rawjson::kMaxDepth + 2, ']');
  EXPECT_FALSE(Canonicalize(deep).has_value());
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(Canonicalize(std::string(1'000'000, '[')).has_value());
}

}  // namespace
}  // namespace ruvo::manifest
