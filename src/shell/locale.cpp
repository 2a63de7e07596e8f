#include "shell/locale.h"

#include <cstdlib>

#include "core/text.h"

namespace ruvo::shell {
namespace {

// "ru_RU.UTF-8@euro" → "ru_RU".
std::string languageName(std::string_view v) {
  size_t cut = v.find_first_of(".@");
  return std::string(v.substr(0, cut));
}

}  // namespace

std::string systemLocale(const EnvLookup& env) {
  if (auto list = env("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string first = languageName(rest.substr(0, colon));
      if (!first.empty()) return first;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env(name); v && !v->empty()) return languageName(*v);
  }
  return "";
}

std::string systemLocale() {
  return systemLocale([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

bool russianLocale(std::string_view locale) {
  std::string l = ToLowerASCII(TrimSpace(locale));
  return l == "ru" || l.starts_with("ru-") || l.starts_with("ru_");
}

bool russianUI() {
  static const bool russian = russianLocale(systemLocale());
  return russian;
}

}  // namespace ruvo::shell
