#include "shell/options.h"

#include <gtest/gtest.h>

namespace ruvo::shell {
namespace {

using Args = std::vector<std::string>;

TEST(Options, Values) {
  struct Case {
    Args args;
    std::function<void(const Options&)> check;
  };
  const Case cases[] = {
      {{}, [](const Options& o) {
         EXPECT_FALSE(o.background);
         EXPECT_EQ(o.enduranceN, 100);
         EXPECT_EQ(o.selftestHold, Duration::zero());
         EXPECT_TRUE(o.positional.empty());
       }},
      {{"--background"}, [](const Options& o) { EXPECT_TRUE(o.background); }},
      {{"-background=false"}, [](const Options& o) { EXPECT_FALSE(o.background); }},
      {{"-print-plan=1", "-ne-probe=T", "-diagnostics=True"},
       [](const Options& o) { EXPECT_TRUE(o.printPlan && o.neProbe && o.diagnostics); }},
      // A boolean never takes the next argument: "false" is positional and ends the options.
      {{"-background", "false", "-nope"}, [](const Options& o) {
         EXPECT_TRUE(o.background);
         EXPECT_EQ(o.positional, (Args{"false", "-nope"}));
       }},
      {{"-selftest", "GB,AT", "--selftest-hold", "30s"}, [](const Options& o) {
         EXPECT_EQ(o.selftest, "GB,AT");
         EXPECT_EQ(o.selftestHold, std::chrono::seconds(30));
       }},
      {{"--endurance=list", "-selftest-hold=2m"}, [](const Options& o) {
         EXPECT_EQ(o.endurance, "list");
         EXPECT_EQ(o.selftestHold, std::chrono::minutes(2));
       }},
      // A value-taking option takes the next argument even when it looks like an option.
      {{"-selftest", "-background"}, [](const Options& o) {
         EXPECT_EQ(o.selftest, "-background");
         EXPECT_FALSE(o.background);
       }},
      {{"-selftest="}, [](const Options& o) { EXPECT_EQ(o.selftest, ""); }},
      {{"-endurance-n", "5"}, [](const Options& o) { EXPECT_EQ(o.enduranceN, 5); }},
      {{"-endurance-n=-3"}, [](const Options& o) { EXPECT_EQ(o.enduranceN, -3); }},
      {{"-endurance-n=0x10"}, [](const Options& o) { EXPECT_EQ(o.enduranceN, 16); }},
      {{"-endurance-n=010"}, [](const Options& o) { EXPECT_EQ(o.enduranceN, 8); }},
      {{"-endurance-n=1_000"}, [](const Options& o) { EXPECT_EQ(o.enduranceN, 1000); }},
      {{"-endurance-n=-9223372036854775808"},
       [](const Options& o) { EXPECT_EQ(o.enduranceN, std::numeric_limits<std::int64_t>::min()); }},
      // The last occurrence wins.
      {{"-endurance-n=1", "-endurance-n=2"}, [](const Options& o) { EXPECT_EQ(o.enduranceN, 2); }},
      {{"--", "-background"}, [](const Options& o) {
         EXPECT_FALSE(o.background);
         EXPECT_EQ(o.positional, (Args{"-background"}));
       }},
      {{"-", "-background"}, [](const Options& o) {
         EXPECT_FALSE(o.background);
         EXPECT_EQ(o.positional, (Args{"-", "-background"}));
       }},
      {{"-after-update"}, [](const Options& o) { EXPECT_TRUE(o.afterUpdate); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = ParseOptions(c.args);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    c.check(*o);
  }
}

TEST(Options, Errors) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--service", "--x"}, "flag provided but not defined: -service"},
      {{"-background", "-nope=1"}, "flag provided but not defined: -nope"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-background=yes"}, "invalid boolean value \"yes\" for -background: parse error"},
      {{"-selftest-hold=bad"}, "invalid value \"bad\" for flag -selftest-hold: parse error"},
      {{"-selftest-hold", "30"}, "invalid value \"30\" for flag -selftest-hold: parse error"},
      {{"-endurance-n=abc"}, "invalid value \"abc\" for flag -endurance-n: parse error"},
      {{"-endurance-n=1__0"}, "invalid value \"1__0\" for flag -endurance-n: parse error"},
      {{"-endurance-n=08"}, "invalid value \"08\" for flag -endurance-n: parse error"},
      {{"-endurance-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -endurance-n: value out of range"},
      {{"-selftest"}, "flag needs an argument: -selftest"},
  };
  for (const Case& c : cases) {
    auto o = ParseOptions(c.args);
    ASSERT_FALSE(o.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.error().Message(), c.error);
    EXPECT_FALSE(Is(o.error(), ErrHelp));
  }
}

TEST(Options, Help) {
  for (const Args& a : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h=1"}, Args{"-background", "-help"}}) {
    auto o = ParseOptions(a);
    ASSERT_FALSE(o.has_value()) << ::testing::PrintToString(a);
    EXPECT_TRUE(Is(o.error(), ErrHelp));
  }
}

TEST(Options, UsageListsEveryOptionInOrder) {
  const std::string u = Usage("ruvo-vpn");
  EXPECT_TRUE(u.starts_with("Usage of ruvo-vpn:\n"));
  const char* expected[] = {
      "  -background\n    \tзапуск свёрнутым в трей\n",
      "  -after-update\n    \tзапуск в трей после обновления и подключение\n",
      "  -fake-tunnel\n    \tподнимать поддельный туннель вместо системного (для отладки без root)\n",
      "  -diagnostics\n    \tнапечатать диагностику и выйти\n",
      "  -selftest string\n    \tподключить перечисленные страны по очереди и выйти, например GB,AT\n",
      "  -selftest-hold duration\n    \tдержать каждое подключение перед проверкой выхода\n",
      "  -print-plan\n    \tнапечатать тариф по умолчанию и выйти\n",
      "  -endurance string\n    \tвыносливость: list (смены «Сайтов без VPN») или reconnect, затем выход\n",
      "  -endurance-n int\n    \tчисло шагов выносливости (default 100)\n",
      "  -ne-probe\n    \tспросить у системного расширения счётчики и выйти (только чтение)\n",
  };
  size_t at = 0;
  for (const char* e : expected) {
    size_t found = u.find(e, at);
    ASSERT_NE(found, std::string::npos) << e;
    at = found + 1;
  }
}

}  // namespace
}  // namespace ruvo::shell
