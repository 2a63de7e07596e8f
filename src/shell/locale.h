// The interface language of the shell: Russian when the user's preferred language is
// Russian, English otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo::shell {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The user's preferred interface language as a language name ("ru_RU", "en"), or an
// empty text when none is set. The first entry of LANGUAGE (a colon-separated list)
// wins, else the first set of LC_ALL, LC_MESSAGES and LANG; the encoding (".UTF-8")
// and any "@modifier" are cut off.
std::string systemLocale(const EnvLookup& env);
std::string systemLocale();  // the process environment

// True when the trimmed, lower-cased text is "ru" or begins with "ru-" or "ru_".
bool russianLocale(std::string_view locale);

// Whether the shell's two-language texts are shown in Russian: russianLocale of
// systemLocale, computed once per process.
bool russianUI();

}  // namespace ruvo::shell
