#include "shell/entry.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "plan/plan.h"
#include "shell/process_state.h"
#include "tunnel/fake.h"

namespace ruvo::shell {
namespace {

std::string_view modeLabel(Mode m) {
  switch (m) {
    case Mode::NeProbe: return "-ne-probe";
    case Mode::PrintPlan: return "-print-plan";
    case Mode::Diagnostics: return "-diagnostics";
    case Mode::Endurance: return "-endurance";
    case Mode::Selftest: return "-selftest";
    case Mode::Login: return "-login";
    case Mode::Logout: return "-logout";
    case Mode::DiagnosticsSend: return "-diagnostics-send";
    case Mode::Account: return "-account";
    case Mode::TopUp: return "-topup";
    case Mode::TopUpCheck: return "-topup-check";
    case Mode::Window: return "окно приложения";
  }
  return "";
}

// Names of the steps that `mode` needs and that this build lacks.
std::vector<std::string_view> missingSteps(Mode mode, const StartSteps& s) {
  std::vector<std::string_view> missing;
  if (!s.startLogger) missing.push_back("журнал");
  if (!s.chooseOpener) missing.push_back("выбор туннеля");
  if (!s.setupCrashTrace) missing.push_back("трасса сбоев");
  if (!s.buildService) missing.push_back("служба приложения");
  switch (mode) {
    case Mode::Diagnostics:
      if (!s.diagnostics) missing.push_back("диагностика");
      break;
    case Mode::Endurance:
      if (!s.endurance) missing.push_back("выносливость");
      break;
    case Mode::Login:
      if (!s.login) missing.push_back("вход");
      break;
    case Mode::Logout:
      if (!s.logout) missing.push_back("выход из аккаунта");
      break;
    case Mode::Selftest:
      if (!s.selftest) missing.push_back("самопроверка");
      break;
    case Mode::DiagnosticsSend:
      if (!s.diagnosticsSend) missing.push_back("отправка журнала");
      break;
    case Mode::Account:
      if (!s.account) missing.push_back("аккаунт");
      break;
    case Mode::TopUp:
      if (!s.topup) missing.push_back("пополнение");
      break;
    case Mode::TopUpCheck:
      if (!s.topupCheck) missing.push_back("перепроверка оплаты");
      break;
    case Mode::Window:
      if (!s.window) missing.push_back("окно");
      break;
    default:
      break;
  }
  return missing;
}

}  // namespace

Mode SelectMode(const Options& o) {
  if (o.neProbe) return Mode::NeProbe;
  if (o.printPlan) return Mode::PrintPlan;
  if (!o.login.empty()) return Mode::Login;
  if (o.logout) return Mode::Logout;
  if (o.diagnosticsSend) return Mode::DiagnosticsSend;
  if (o.account) return Mode::Account;
  if (!o.topup.empty()) return Mode::TopUp;
  if (o.topupCheck) return Mode::TopUpCheck;
  if (o.diagnostics) return Mode::Diagnostics;
  if (!o.endurance.empty()) return Mode::Endurance;
  if (!o.selftest.empty()) return Mode::Selftest;
  return Mode::Window;
}

std::vector<std::string> StripEmbedding(std::span<const std::string> args) {
  std::vector<std::string> kept;
  for (const std::string& a : args)
    if (a != "-Embedding" && a != "--Embedding") kept.push_back(a);
  return kept;
}

std::string DefaultPlanText() {
  const plan::View v = plan::FromAPI(std::nullopt);
  return fmt::format("{} {}\n{}\n{} / {}\n{}\n{}\n{}\n", v.priceLabel, v.periodLabel, v.speedLabel, v.trafficLabel,
                     v.fairUseLabel, v.fairUseNote, v.sessionsLabel, v.perDeviceNote);
}

std::shared_ptr<tunnel::Opener> NewFakeOpener() { return std::make_shared<tunnel::FakeOpener>(900); }

StartSteps BuiltStartSteps() { return StartSteps{}; }

int Main(std::span<const std::string> argv, const ServiceActions& actions, const StartSteps& steps,
         std::ostream& out, std::ostream& err) {
  const std::string program = argv.empty() ? std::string("ruvo-vpn") : argv[0];
  const std::span<const std::string> args = argv.empty() ? argv : argv.subspan(1);

  if (auto code = HandleServiceCommand(args, actions, err)) return *code;

  const std::vector<std::string> kept = StripEmbedding(args);
  auto parsed = ParseOptions(kept);
  if (!parsed) {
    if (Is(parsed.error(), ErrHelp)) {
      fmt::print(err, "{}", Usage(program));
      return 0;
    }
    fmt::print(err, "{}\n{}", parsed.error().Message(), Usage(program));
    return 2;
  }
  Options o = std::move(*parsed);
  if (o.afterUpdate) o.background = true;

  const Mode mode = SelectMode(o);
  if (mode == Mode::NeProbe) {
    fmt::print(out, "{}\n", kNeProbeNotice);
    return 2;
  }
  if (mode == Mode::PrintPlan) {
    fmt::print(out, "{}", DefaultPlanText());
    out.flush();
    return 0;
  }

  if (auto missing = missingSteps(mode, steps); !missing.empty()) {
    fmt::print(err, "{}: режим ещё не собран в этой сборке (нет: {})\n", modeLabel(mode),
               fmt::join(missing, ", "));
    return 1;
  }

  steps.startLogger();
  // The opener choice runs even under -fake-tunnel: it may start or stop the service.
  std::shared_ptr<tunnel::Opener> opener = steps.chooseOpener();
  steps.setupCrashTrace();
  if (o.fakeTunnel) opener = NewFakeOpener();
  if (auto st = steps.buildService(std::move(opener)); !st) {
    fmt::print(err, "запуск не удался: {}\n", st.error().Message());
    return 1;
  }
  switch (mode) {
    case Mode::Diagnostics:
      return steps.diagnostics();
    case Mode::Endurance:
      return steps.endurance(o.endurance, o.enduranceN);
    case Mode::Login:
      return steps.login(o.login);
    case Mode::Logout:
      return steps.logout();
    case Mode::DiagnosticsSend:
      return steps.diagnosticsSend();
    case Mode::Account:
      return steps.account();
    case Mode::TopUp:
      return steps.topup(o.topup);
    case Mode::TopUpCheck:
      return steps.topupCheck();
    case Mode::Selftest:
      selftestHold.store(o.selftestHold);
      return steps.selftest(o.selftest);
    default:
      return steps.window(o);
  }
}

}  // namespace ruvo::shell
