#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/build_info.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace ruvo {
namespace {

TEST(TimeFormat, RFC3339Forms) {
  auto t = ParseRFC3339("2026-12-15T07:08:09.120000000Z");
  ASSERT_TRUE(t);
  struct Case {
    Time t;
    int off;
    std::string want;
  } cases[] = {
      {*t, 0, "2026-12-15T07:08:09.12Z"},
      {*t, 3 * 3600, "2026-12-15T10:08:09.12+03:00"},
      {*t - 120ms, -(5 * 3600 + 30 * 60), "2026-12-15T01:38:09-05:30"},
      {*t + 1ns - 120ms, 0, "2026-12-15T07:08:09.000000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.off), c.want);
  EXPECT_EQ(FormatRFC3339Seconds(*t, 0), "2026-12-15T07:08:09Z");

  auto z = ParseRFC3339Zoned("2026-12-15T10:08:09.12+03:00");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->time, *t);
  EXPECT_EQ(z->offsetSeconds, 10800);
  // Far-out instants saturate instead of overflowing.
  EXPECT_EQ(*ParseRFC3339("9999-12-31T23:59:59Z"), Time::max());
  EXPECT_EQ(*ParseRFC3339("4054-01-01T00:00:00+03:00"), Time::max());
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z"), Time::min());
  EXPECT_EQ(FormatRFC3339UTC(*ParseRFC3339("2262-01-01T00:00:00Z")), "2262-01-01T00:00:00Z");
  for (const char* bad : {"", "2026-12-15", "2026-12-15T07:08:09", "2026-13-15T07:08:09Z", "2026-02-30T07:08:09Z",
                          "2026-12-15T07:08:09.Z", "2026-12-15T07:08:09+0300", "2026-12-15T07:08:09Zx"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

TEST(TimeFormat, DurationsLikeGo) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},        {12s, "12s"},         {90s, "1m30s"},         {1500ms, "1.5s"},
      {400ms, "400ms"},  {2h, "2h0m0s"},       {1us, "1µs"},           {500ns, "500ns"},
      {-2s, "-2s"},      {1234567ns, "1.234567ms"}, {3723s + 5ms, "1h2m3.005s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
  EXPECT_EQ(*ParseDuration("2m"), 120s);
  EXPECT_EQ(*ParseDuration("1.5h"), 90min);
  EXPECT_EQ(*ParseDuration("0"), 0s);
  for (const char* bad : {"", "30", "s", "1x", "1.s.", "--1s", "10 s"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

TEST(Base64, BothAlphabetsAndPaddingModes) {
  std::string bin("\xfb\xff\x00hi", 5);
  EXPECT_EQ(Base64Encode(bin), "+/8AaGk=");
  EXPECT_EQ(Base64Encode(bin, false), "+/8AaGk");
  EXPECT_EQ(Base64URLEncode(bin), "-_8AaGk");
  EXPECT_EQ(Base64URLEncode(bin, true), "-_8AaGk=");
  EXPECT_EQ(*Base64Decode("+/8AaGk="), bin);
  EXPECT_FALSE(Base64Decode("+/8AaGk"));                     // padding required
  EXPECT_EQ(*Base64Decode("+/8AaGk", Padding::None), bin);
  EXPECT_FALSE(Base64Decode("+/8AaGk=", Padding::None));
  EXPECT_EQ(*Base64URLDecode("-_8AaGk"), bin);
  EXPECT_EQ(*Base64URLDecode("-_8AaGk="), bin);
  EXPECT_FALSE(Base64URLDecode("+/8AaGk"));                  // wrong alphabet
  EXPECT_FALSE(Base64Decode("a==="));
  EXPECT_FALSE(Base64Decode("a", Padding::Optional));
  EXPECT_EQ(*Base64Decode(""), "");
}

TEST(Text, QuoteAndUTF8) {
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("Рига\x01"), "\"Рига\\x01\"");
  EXPECT_EQ(Quote(std::string("\xff", 1)), "\"\\xff\"");
  EXPECT_EQ(Quote("\u2028"), "\"\\u2028\"");
  EXPECT_TRUE(ValidUTF8("Подключено — Riga"));
  EXPECT_FALSE(ValidUTF8("\xc3\x28"));
  EXPECT_EQ(TruncateUTF8("ёж", 3), "ё");
  EXPECT_EQ(TrimSpace("  ru-RU \n"), "ru-RU");
  EXPECT_EQ(ToLowerASCII("RU_ru"), "ru_ru");
}

TEST(Json, LenientReadAndOmitEmpty) {
  auto j = ParseJson(R"({"a":"x","n":5,"f":2.0,"b":true,"unknown":{"z":1},"t":"2026-12-15T07:00:00Z","l":["p",1,"q"]})");
  ASSERT_TRUE(j);
  std::string s;
  std::int64_t n = 0;
  int i = 0;
  bool b = false;
  Time t;
  std::vector<std::string> l;
  EXPECT_TRUE(GetString(*j, "a", s));
  EXPECT_FALSE(GetString(*j, "n", s));  // wrong type is skipped
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(GetInt(*j, "n", n));
  EXPECT_TRUE(GetInt(*j, "f", i));
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(GetBool(*j, "b", b));
  EXPECT_TRUE(GetTime(*j, "t", t));
  EXPECT_TRUE(GetStrings(*j, "l", l));
  EXPECT_EQ(l, (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(ParseJson("{"));

  Json out = Json::object();
  out["state"] = "idle";
  PutOmitEmpty(out, "reason", std::string());
  PutOmitEmpty(out, "attempt", 0);
  PutOmitEmpty(out, "tunnelUp", true);
  PutTime(out, "since", t);
  out["html"] = "<a&b>";
  EXPECT_EQ(DumpJson(out), R"({"state":"idle","tunnelUp":true,"since":")" + FormatRFC3339(t) + R"(","html":"<a&b>"})");
}

TEST(BuildInfo, BuildNumberParsesOrZero) {
  EXPECT_EQ(build::BuildNumber(), 2612082023);
  EXPECT_EQ(build::BuildNumber("-5"), 0);
  EXPECT_EQ(build::BuildNumber("12a"), 0);
  EXPECT_EQ(build::BuildNumber("99999999999999999999"), 0);
  EXPECT_EQ(build::kAppVersion, "2.0.11");
}

}  // namespace
}  // namespace ruvo

#include "core/netip.h"

namespace ruvo {
namespace {

TEST(NetIP, ParseFormatMaskContain) {
  auto p = ParsePrefix("10.8.1.18/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "10.8.1.18/24");
  EXPECT_EQ(p->Masked().String(), "10.8.1.0/24");
  EXPECT_TRUE(p->Contains(*ParseAddr("10.8.1.200")));
  EXPECT_FALSE(p->Contains(*ParseAddr("10.8.2.1")));
  EXPECT_TRUE(p->Overlaps(*ParsePrefix("10.0.0.0/8")));
  EXPECT_FALSE(p->Overlaps(*ParsePrefix("192.168.0.0/16")));
  EXPECT_FALSE(p->Overlaps(*ParsePrefix("fd00::/8")));
  auto v6 = ParsePrefix("fd00:1::5/64");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Masked().String(), "fd00:1::/64");
  EXPECT_TRUE(ParseAddr("::ffff:1.2.3.4")->Is6());
  EXPECT_EQ(ParseAddr("::ffff:1.2.3.4")->Unmap(), Addr::V4(1, 2, 3, 4));
  for (const char* same : {"1.2.3.4", "::1.2.3.4", "::fffe:1.2.3.4", "fd00::ffff:1.2.3.4", "2001:db8::1"})
    EXPECT_EQ(ParseAddr(same)->Unmap(), *ParseAddr(same)) << same;
  EXPECT_FALSE(Addr().Unmap().IsValid());
  EXPECT_TRUE(ParseAddr("127.0.0.1")->IsLoopback());
  EXPECT_EQ(*ParsePrefix("0.0.0.0/0"), Prefix(Addr::V4(0, 0, 0, 0), 0));
  for (const char* bad : {"10.8.1.18", "10.8.1.18/33", "10.8.1/24", "010.8.1.1/24", "10.8.1.1/024", "fe80::1%eth0/64", "x/1"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  EXPECT_FALSE(Prefix(Addr::V4(1, 2, 3, 4), 40).IsValid());
  EXPECT_EQ(Addr().String(), "invalid IP");
}

}  // namespace
}  // namespace ruvo
