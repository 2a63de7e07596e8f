/*
 * Tests the page call layer. ReadCall turns request text into a method name and an argument array,
 * accepting only names its predicate knows. The answer builders ValueAnswer, ErrorAnswer and
 * EmitScript must emit ASCII-only text that still parses back, and BridgeScript embeds the method
 * list as a JSON array.
 */
#include "window_linux/page_call.h"

#include <gtest/gtest.h>

namespace ruvo::window {
namespace {

// Predicate handed to ReadCall: only these two names count as known, so names such as
// "constructor" are refused like any other.
bool known(std::string_view m) { return m == "Connect" || m == "SaveSettings"; }

TEST(ReadCall, AcceptsTheMethodsOfTheTableWithTheirArguments) {
  auto c = ReadCall(R"({"method":"SaveSettings","args":[{"autoConnect":true},"x",3]})", known);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->method, "SaveSettings");
  EXPECT_EQ(c->args, Json::parse(R"([{"autoConnect":true},"x",3])"));
  // No "args": a call without arguments.
  c = ReadCall(R"({"method":"Connect"})", known);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->args, Json::array());
}

TEST(ReadCall, RejectsEverythingElseWithAClearText) {
  struct Case {
    std::string text;
    std::string want;  // part of the error text
  } cases[] = {
      {"", "не JSON"},
      {"{\"method\":", "не JSON"},
      {"[\"Connect\"]", "ожидается объект"},
      {"\"Connect\"", "ожидается объект"},
      {R"({"args":[]})", "нет имени метода"},
      {R"({"method":7,"args":[]})", "нет имени метода"},
      {R"({"method":"","args":[]})", "нет имени метода"},
      {R"({"method":"Connect","args":{"0":1}})", "не список"},
      {R"({"method":"Connect","args":"x"})", "не список"},
      {R"({"method":"Nope","args":[]})", "неизвестный метод \"Nope\""},
      {R"({"method":"constructor","args":[]})", "неизвестный метод"},
      {std::string(300, '[') + std::string(300, ']'), "вложенность"},
  };
  // Each case must fail with its fragment in the error; the 300-deep brackets must hit the nesting
  // check, not a plain parse error.
  for (const Case& c : cases) {
    auto r = ReadCall(c.text, known);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << c.text << " → " << r.error();
  }
}

TEST(ReadCall, SizeLimitIsOneMebibyteOfText) {
  const std::string head = R"({"method":"Connect","args":[")", tail = "\"]}";
  // Pads the string argument so the whole text is exactly kMaxCallBytes: 1048576 − 29 − 3 =
  // 1048544 'a' characters. The limit is inclusive, and one byte more is rejected.
  std::string at = head + std::string(kMaxCallBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at.size(), kMaxCallBytes);
  EXPECT_TRUE(ReadCall(at, known));
  std::string over = head + std::string(kMaxCallBytes - head.size() - tail.size() + 1, 'a') + tail;
  auto r = ReadCall(over, known);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "вызов отклонён: больше 1048576 байт");
}

TEST(Answers, AreAsciiJsonThatCannotBreakOutOfAScript) {
  // Line and paragraph separators, quotes and a closing script tag stay inside the text.
  const std::string tricky = "a\u2028b\u2029\"</script><!--";
  const std::string v = ValueAnswer(Json{{"t", tricky}});
  // Every byte below 0x80 forces U+2028, U+2029 and other non-ASCII characters to be escaped, yet
  // parsing restores the same string.
  for (unsigned char ch : v) EXPECT_LT(ch, 0x80);
  EXPECT_EQ(Json::parse(v)["value"]["t"], tricky);
  EXPECT_EQ(Json::parse(ErrorAnswer("ошибка"))["error"], "ошибка");
  const std::string e = EmitScript("state\");alert(1);//", Json{{"t", tricky}});
  // The event name is JSON-quoted, so its quote and the alert call stay inside the string literal
  // passed to __emit.
  EXPECT_TRUE(e.starts_with("window.ruvo&&window.ruvo.__emit(\"state\\\");alert(1);//\","));
  // Invalid UTF-8 from a value is replaced, not thrown.
  EXPECT_NO_THROW(ValueAnswer(Json(std::string("\xff\xfe"))));
}

TEST(BridgeScript, CarriesTheMethodNamesAsData) {
  const std::string s = BridgeScript({"Connect", "State"});
  EXPECT_NE(s.find(R"(const methods = ["Connect","State"];)"), std::string::npos);
  EXPECT_EQ(s.find("__METHODS__"), std::string::npos);
}

}  // namespace
}  // namespace ruvo::window
