#include "shell/locale.h"

#include <map>

#include <gtest/gtest.h>

namespace ruvo::shell {
namespace {

TEST(Locale, RussianLocale) {
  struct Case {
    const char* text;
    bool russian;
  };
  for (const Case& c : {Case{"ru", true}, Case{"RU-ru", true}, Case{" ru_RU ", true}, Case{"ru-RU", true},
                        Case{"rus", false}, Case{"en-US", false}, Case{"", false}, Case{"r", false},
                        Case{"uk-RU", false}}) {
    EXPECT_EQ(russianLocale(c.text), c.russian) << '"' << c.text << '"';
  }
}

TEST(Locale, SystemLocaleFromEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* locale;
  };
  const Case cases[] = {
      {{{"LANGUAGE", "ru:en"}, {"LANG", "en_US.UTF-8"}}, "ru"},
      {{{"LANGUAGE", ":de_AT:en"}, {"LANG", "ru_RU.UTF-8"}}, "de_AT"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "ru_RU.UTF-8"}, {"LANG", "en_US"}}, "ru_RU"},
      {{{"LC_MESSAGES", "en_GB.utf8@euro"}, {"LANG", "ru_RU"}}, "en_GB"},
      {{{"LC_ALL", ""}, {"LANG", "ru_RU.KOI8-R"}}, "ru_RU"},
      {{{"LANG", "sr_RS@latin"}}, "sr_RS"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(systemLocale(lookup), c.locale) << ::testing::PrintToString(c.env);
  }
}

}  // namespace
}  // namespace ruvo::shell
