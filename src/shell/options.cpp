#include "shell/options.h"

#include <array>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"
#include "core/timefmt.h"

namespace ruvo::shell {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

enum class Kind { Bool, Text, Duration, Int };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // shown in the usage when not empty
};

// The options in the order the usage lists them.
constexpr std::array<OptionSpec, 17> kOptions{{
    {"background", Kind::Bool, "запуск свёрнутым в трей", ""},
    {"after-update", Kind::Bool, "запуск в трей после обновления и подключение", ""},
    {"fake-tunnel", Kind::Bool, "поднимать поддельный туннель вместо системного (для отладки без root)", ""},
    {"diagnostics", Kind::Bool, "напечатать диагностику и выйти", ""},
    {"selftest", Kind::Text, "подключить перечисленные страны по очереди и выйти, например GB,AT", ""},
    {"selftest-hold", Kind::Duration, "держать каждое подключение перед проверкой выхода", ""},
    {"print-plan", Kind::Bool, "напечатать тариф по умолчанию и выйти", ""},
    {"endurance", Kind::Text, "выносливость: list (смены «Сайтов без VPN») или reconnect, затем выход", ""},
    {"endurance-n", Kind::Int, "число шагов выносливости", "100"},
    {"ne-probe", Kind::Bool, "спросить у системного расширения счётчики и выйти (только чтение)", ""},
    {"login", Kind::Text, "войти по коду из письма: адрес почты, код читается со стандартного ввода", ""},
    {"logout", Kind::Bool, "выйти из аккаунта на этом компьютере и выйти", ""},
    {"diagnostics-send", Kind::Bool, "отправить недавний журнал в поддержку и выйти", ""},
    {"account", Kind::Bool, "напечатать подписку, тарифы и пакеты пополнения (JSON) и выйти", ""},
    {"topup", Kind::Text, "начать пополнение пакетом с этим кодом, напечатать страницу оплаты и выйти", ""},
    {"topup-check", Kind::Bool, "перепроверить недавние пополнения этого компьютера и выйти", ""},
    {"automation", Kind::Bool, "окно под управлением WebDriver (для тестов; так его запускает WebKitWebDriver)", ""},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// Underscores may only separate digits (or follow a base prefix), as in source-code
// integer literals: 1_000, 0x_ff.
bool underscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i], l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer in decimal, or with a base prefix 0x, 0o, 0b or a leading 0
// for octal. The error text is the one the usage line shows.
Result<std::int64_t> parseInt(std::string_view whole) {
  const Error syntax = Error::New("parse error");
  const Error range = Error::New("value out of range");
  std::string_view s = whole;
  if (s.empty()) return Fail(syntax);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(syntax);
  unsigned base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b') base = 2, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    char l = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (l >= 'a' && l <= 'z') d = static_cast<unsigned>(l - 'a' + 10);
    else return Fail(syntax);
    if (d >= base) return Fail(syntax);
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) return Fail(range);
    n = n * base + d;
  }
  if (underscores && !underscoresOK(whole)) return Fail(syntax);
  if (n > limit) return Fail(range);
  return neg ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
}

Status setValue(Options& o, const OptionSpec& spec, std::string_view v) {
  const std::string_view n = spec.name;
  switch (spec.kind) {
    case Kind::Bool: {
      auto b = parseBool(v);
      if (!b) return Fail(Error::New("parse error"));
      if (n == "background") o.background = *b;
      else if (n == "after-update") o.afterUpdate = *b;
      else if (n == "fake-tunnel") o.fakeTunnel = *b;
      else if (n == "diagnostics") o.diagnostics = *b;
      else if (n == "print-plan") o.printPlan = *b;
      else if (n == "ne-probe") o.neProbe = *b;
      else if (n == "logout") o.logout = *b;
      else if (n == "diagnostics-send") o.diagnosticsSend = *b;
      else if (n == "account") o.account = *b;
      else if (n == "topup-check") o.topupCheck = *b;
      else if (n == "automation") o.automation = *b;
      return Ok();
    }
    case Kind::Text:
      if (n == "selftest") o.selftest = std::string(v);
      else if (n == "endurance") o.endurance = std::string(v);
      else if (n == "login") o.login = std::string(v);
      else if (n == "topup") o.topup = std::string(v);
      return Ok();
    case Kind::Duration: {
      auto d = ParseDuration(v);
      if (!d) return Fail(Error::New("parse error"));
      o.selftestHold = *d;
      return Ok();
    }
    case Kind::Int: {
      auto i = parseInt(v);
      if (!i) return Fail(i.error());
      o.enduranceN = *i;
      return Ok();
    }
  }
  return Ok();
}

}  // namespace

Result<Options> ParseOptions(std::span<const std::string> args) {
  Options o;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first positional argument
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Fail(Errorf("bad flag syntax: {}", s));
    ++i;
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* spec = findOption(name);
    if (!spec) {
      if (name == "help" || name == "h") return Fail(ErrHelp);
      return Fail(Errorf("flag provided but not defined: -{}", name));
    }
    if (spec->kind == Kind::Bool) {
      std::string_view v = value.value_or("true");
      if (auto st = setValue(o, *spec, v); !st)
        return Fail(Errorf("invalid boolean value {} for -{}: {}", Quote(v), name, st.error().Message()));
      continue;
    }
    if (!value) {
      if (i >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      value = args[i++];
    }
    if (auto st = setValue(o, *spec, *value); !st)
      return Fail(Errorf("invalid value {} for flag -{}: {}", Quote(*value), name, st.error().Message()));
  }
  o.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const OptionSpec& o : kOptions) {
    std::string line = fmt::format("  -{}", o.name);
    switch (o.kind) {
      case Kind::Bool: break;
      case Kind::Text: line += " string"; break;
      case Kind::Duration: line += " duration"; break;
      case Kind::Int: line += " int"; break;
    }
    line += "\n    \t";
    line += o.help;
    if (!o.defaultText.empty()) line += fmt::format(" (default {})", o.defaultText);
    out += line + "\n";
  }
  return out;
}

}  // namespace ruvo::shell
