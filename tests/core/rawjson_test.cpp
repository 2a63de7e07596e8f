#include <gtest/gtest.h>

#include <cstdint>

#include "core/rawjson.h"

namespace ruvo {
namespace {

TEST(RawJSON, KeepsSpansAndLastDuplicate) {
  std::string in = R"( {"a": [1, 2.50] , "a" : {"x":"y"}, "n": -0.0e+1 } )";
  auto v = rawjson::ReadAll(in);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].value.raw, "[1, 2.50]");
  EXPECT_EQ(v->Find("a")->raw, R"({"x":"y"})");
  EXPECT_EQ(v->Find("n")->text, "-0.0e+1");
  EXPECT_FALSE(rawjson::ReadAll(R"({} {})").has_value());
  EXPECT_TRUE(rawjson::ReadFirst(R"({} {})").has_value());
  EXPECT_EQ(rawjson::ParseInt("9223372036854775807"), std::optional<std::int64_t>(INT64_MAX));
  EXPECT_FALSE(rawjson::ParseInt("9223372036854775808").has_value());
  EXPECT_FALSE(rawjson::ParseInt("1.0").has_value());
}

}  // namespace
}  // namespace ruvo
