#include "shell_linux/composition.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <unistd.h>

#include <cstdlib>

#include "app/analysis.h"
#include "app/machine_copy.h"
#include "config/settings.h"
#include "core/build_info.h"
#include "core/files.h"
#include "core/socket_mark.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "doors/doors.h"
#include "killswitch/guardstate.h"
#include "killswitch/permits.h"
#include "killswitch_linux/nft_firewall.h"
#include "logging/logging.h"
#include "logging_linux/crash.h"
#include "netguard_linux/enumerate.h"
#include "probe/probe.h"
#include "proto/awg.h"
#include "proto/registry.h"
#include "vless_linux/dialer.h"
#include "vless/uplink.h"
#include "secure_linux/secret_service.h"
#include "servicepipe_linux/socket.h"
#include "shell_linux/systemd.h"
#include "svcbackend/backend.h"
#include "svcbackend/lazy_sender.h"
#include "shell/process_state.h"
#include "shell/selftest.h"
#include "shell_linux/selftest_host.h"
#include "shell_linux/window_mode.h"
#include "tunnel_linux/device.h"

namespace ruvo::shell {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The API's and the probes' sockets carry the guard's mark so that the kill switch lets
// them through. Setting a mark needs CAP_NET_ADMIN: without it (a desktop user's
// process, whose tunnel the privileged service holds) the sockets go unmarked.
bool canMark() { return geteuid() == 0; }

constexpr auto kSignInLimit = std::chrono::seconds(30);
// The time limits of the account functions, as the window's calls have them.
constexpr auto kSendLogLimit = std::chrono::seconds(45);
constexpr auto kViewsLimit = std::chrono::seconds(30);
constexpr auto kStartTopUpLimit = std::chrono::seconds(45);
constexpr auto kPaidCheckLimit = std::chrono::seconds(90);

// The application service as the self-test and endurance runs drive it.
class ServiceTarget final : public TestTarget {
 public:
  explicit ServiceTarget(app::Service& s) : s_(s) {}
  bool LoggedIn() override { return s_.LoggedIn(); }
  std::string PreferredCountry() override { return s_.PreferredCountry(); }
  ruvo::Status SetPreferredCountry(const std::string& code) override { return s_.SetPreferredCountry(code); }
  void Connect() override { s_.Connect(); }
  void Disconnect() override { s_.Disconnect(); }
  engine::Snapshot Status() override { return s_.Status(); }
  void ReapplyRoute() override { s_.ReapplyRoute(); }
  Result<std::string> SplitTunnelSelection(const Context& ctx) override { return s_.SplitTunnelSelection(ctx); }
  Result<std::string> SplitTunnelCatalog(const Context& ctx) override { return s_.SplitTunnelCatalog(ctx); }
  Result<std::string> SaveSplitTunnel(const Context& ctx, const std::vector<std::string>& removed,
                                      const std::vector<Json>& added) override {
    return s_.SaveSplitTunnel(ctx, removed, added);
  }

 private:
  app::Service& s_;
};

}  // namespace

std::shared_ptr<tunnel::Opener> InProcessOpener() {
  tunnel::linuxdev::OpenerOptions o;
  if (std::string path = env("RUVO_RESOLV_CONF"); !path.empty()) o.DNS.ResolvConfPath = path;
  return tunnel::linuxdev::NewSystemOpener(std::move(o));
}

std::string ServiceSocketPath() {
  const std::string path = env("RUVO_SERVICE_SOCKET");
  return path.empty() ? std::string(servicepipe::kPipePath) : path;
}

namespace {

// The pipe client of the privileged service, dialled within `limit`.
std::shared_ptr<servicepipe::Sender> dialService(Duration limit) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto client = servicepipe::Dial(ctx, servicepipe::ClientOptions{.path = ServiceSocketPath()});
  cancel();
  if (!client) return nullptr;
  return std::shared_ptr<servicepipe::Sender>(std::move(*client));
}

}  // namespace

std::shared_ptr<tunnel::Opener> ChooseOpener(Logger log) {
  Systemd systemd;
  const bool installed = systemd.Installed();
  // Under another supervisor the service is not a unit; its socket says it is there.
  const bool listening = ::access(ServiceSocketPath().c_str(), F_OK) == 0;
  if (!installed && !listening) return InProcessOpener();

  auto serviceBackend = [&]() -> std::shared_ptr<tunnel::Opener> {
    auto sender = dialService(std::chrono::seconds(3));
    if (!sender) return nullptr;
    log.Info("туннель держит служба Ruvo");
    return svcbackend::Backend::Make(sender);
  };
  if (auto b = serviceBackend()) return b;
  if (!installed) {
    log.Warn("служба остановлена — VPN в процессе окна, после выхода он не работает");
    return InProcessOpener();
  }

  log.Warn("служба Ruvo не отвечает — запускаем");
  if (Status st = systemd.Start(std::chrono::seconds(10)); !st) {
    log.Warn("служба Ruvo не запустилась", {Attr::Err(st.error())});
  } else if (auto b = serviceBackend()) {
    return b;
  }
  if (Status st = systemd.StopService(std::chrono::seconds(30)); !st) {
    log.Error("служба Ruvo не отвечает и не останавливается — VPN недоступен до её перезапуска", {Attr::Err(st.error())});
    auto lazy = std::make_shared<svcbackend::LazySender>([](const Context& ctx) {
      return servicepipe::Dial(ctx, servicepipe::ClientOptions{.path = ServiceSocketPath()});
    });
    return svcbackend::Backend::Make(lazy);
  }
  if (Status st = killswitch::RemoveFilters(killswitch::ServiceGuardStatePath()); !st)
    log.Warn("постоянные фильтры не сняты", {Attr::Err(st.error())});
  log.Warn("служба остановлена — VPN в процессе окна, после выхода он не работает");
  return InProcessOpener();
}

app::Platform LinuxPlatform() {
  app::Platform p;
  p.OpenStore = [](const std::string& dir) { return secure::Open(dir); };
  p.NewGuard = [](const std::string& dataDir) -> std::shared_ptr<tunnel::Guard> {
    return killswitch::NewServiceGuard(JoinPath(dataDir, "guard.json"));
  };
  p.NewDialer = [](std::function<Result<std::string>()> key, Logger log) -> std::shared_ptr<engine::Dialer> {
    auto awg = std::make_shared<proto::AwgDialer>();
    awg->PrivateKey = std::move(key);
    awg->Log = log;
    // The core's own sockets pass the kill switch with the program's mark, as the API's do.
    if (canMark()) vless::SetSocketMark(killswitch::kSocketMark);
    auto vless = std::make_shared<vless::Dialer>();
    vless->Log = log;
    return std::make_shared<proto::Registry>(awg, vless, log);
  };
  p.Interfaces = app::SystemInterfaces();
  if (canMark()) {
    auto mark = MarkSockets(killswitch::kSocketMark);
    p.Probe = [mark](const Context& c, const std::string& a) { return probe::ProbeThroughTunnelWith(c, a, mark); };
    p.DataProbe = [mark](const Context& c, const std::string& u) { return probe::ProbeDataWith(c, u, mark); };
    p.SocketMark = killswitch::kSocketMark;
  } else {
    p.Probe = probe::ProbeThroughTunnel;
    p.DataProbe = probe::ProbeData;
  }
  p.InboundPorts = killswitch::GuardDevInboundPorts;
  p.LookupIPv4 = [](const Context& ctx, const std::string& host) -> Result<std::vector<Addr>> {
    doors::SystemResolver r;
    auto names = r.LookupIPv4(ctx, host);
    if (!names) return Fail(names.error());
    std::vector<Addr> out;
    for (const std::string& n : *names)
      if (auto a = ParseAddr(n)) out.push_back(*a);
    return out;
  };
  p.CAFile = env("RUVO_API_CA_FILE");
  p.LinkKind = [] { return netguard::Current(); };
  p.MachineCopy = std::make_shared<app::MachineInstallationCopy>(std::string(config::kServiceDataDir));
  return p;
}

Composition::Composition(std::istream& in, std::ostream& out, std::ostream& err)
    : in_(in), out_(out), err_(err), log_(DefaultLogger()) {}

Composition::~Composition() {
  if (svc_) svc_->Shutdown();
  svc_.reset();
}

Status Composition::build(std::shared_ptr<tunnel::Opener> opener) {
  app::ServiceOptions o;
  o.Log = log_;
  auto s = app::Service::New(std::move(opener), LinuxPlatform(), std::move(o));
  if (!s) return Fail(s.error());
  svc_ = *s;
  svc_->OnExitKeepTunnel = [](Time) {};
  return Ok();
}

int Composition::login(const std::string& email) {
  auth::Manager& auth = svc_->Auth();
  auto [ctx, cancel] = WithTimeout(Background(), kSignInLimit);
  auto ch = auth.StartEmail(ctx, email);
  cancel();
  if (!ch) {
    fmt::print(err_, "вход не выполнен: {}\n", ch.error().Message());
    return 1;
  }
  fmt::print(out_, "Код отправлен на {}. Введите код из письма:\n", ch->EmailMasked);
  out_.flush();
  std::string code;
  if (!std::getline(in_, code)) {
    fmt::print(err_, "вход не выполнен: код не введён\n");
    return 1;
  }
  auto [vctx, vcancel] = WithTimeout(Background(), kSignInLimit);
  auto session = auth.VerifyEmail(vctx, TrimSpace(code));
  vcancel();
  if (!session) {
    fmt::print(err_, "вход не выполнен: {}\n", session.error().Message());
    return 1;
  }
  svc_->ForgetAccountFlags();
  auto [dctx, dcancel] = WithTimeout(Background(), kSignInLimit);
  Status dev = svc_->Devices().AfterLogin(dctx);
  dcancel();
  if (!dev) {
    fmt::print(err_, "вход выполнен, но устройство не зарегистрировано: {}\n", dev.error().Message());
    return 1;
  }
  // The upload permission comes with the account record; a failure is only logged.
  auto [pctx, pcancel] = WithTimeout(Background(), kSignInLimit);
  svc_->Diag().Refresh(pctx);
  pcancel();
  fmt::print(out_, "Вход выполнен: {}\n", auth.EmailMasked());
  return 0;
}

int Composition::diagnosticsSend() {
  auto [ctx, cancel] = WithTimeout(Background(), kSendLogLimit);
  svc_->Diag().Refresh(ctx);
  const std::string word = svc_->Diag().SendLog(ctx, "manual", "");
  cancel();
  fmt::print(out_, "{}\n", word);
  return word == "sent" ? 0 : 1;
}

int Composition::account() {
  auto [ctx, cancel] = WithTimeout(Background(), kViewsLimit);
  Json out = Json::object();
  auto sub = svc_->Account().Subscription(ctx);
  auto [plans, plansErr] = svc_->Account().Plans(ctx);
  auto offers = svc_->Account().TopUpPackages(ctx);
  cancel();
  if (!sub || plansErr || !offers) {
    const Error& e = !sub ? sub.error() : plansErr ? *plansErr : offers.error();
    fmt::print(err_, "аккаунт: {}\n", e.Message());
    return 1;
  }
  out["subscription"] = sub->ToJson();
  out["plans"] = Json::array();
  for (const plan::View& v : plans) out["plans"].push_back(v.ToJson());
  out["offers"] = Json::array();
  for (const app::TopUpOffer& o : *offers) out["offers"].push_back(o.ToJson());
  fmt::print(out_, "{}\n", out.dump(1));
  return 0;
}

int Composition::topup(const std::string& code) {
  auto [ctx, cancel] = WithTimeout(Background(), kStartTopUpLimit);
  bool reused = false;
  auto co = svc_->Account().OpenTopUp(ctx, code, "", reused);
  cancel();
  if (!co) {
    fmt::print(err_, "пополнение не начато: {}\n", co.error().Message());
    return 1;
  }
  fmt::print(out_, "{}\n",
             DumpJson(Json{{"topUpId", co->TopUpID}, {"confirmationUrl", co->ConfirmationURL}, {"reused", reused}}));
  return 0;
}

int Composition::topupCheck() {
  auto [ctx, cancel] = WithTimeout(Background(), kPaidCheckLimit);
  const app::PaidCheck pc = svc_->Account().CheckPaid(ctx);
  cancel();
  fmt::print(out_, "{}\n", DumpJson(pc.ToJson()));
  return pc.Stop.empty() ? 0 : 1;
}

int Composition::logout() {
  svc_->Cancel();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  (void)svc_->Auth().Logout(ctx);
  cancel();
  svc_->Routes().DeleteCache();
  svc_->ForgetAccountFlags();
  fmt::print(out_, "Выход из аккаунта выполнен\n");
  return 0;
}

StartSteps Composition::Steps() {
  StartSteps s;
  s.startLogger = [this] { log_ = logging::Init(config::LogDir()); };
  s.chooseOpener = [this] { return ChooseOpener(log_); };
  s.setupCrashTrace = [this] {
    logging::CrashSetup c = logging::Setup(JoinPath(config::LogDir(), "crash.log"));
    if (c.err) log_.Warn("трасса фатальной ошибки не настроена", {Attr::Err(*c.err)});
    if (!c.summary.empty())
      log_.Warn("прошлый процесс приложения упал: " + c.summary, {{"version", std::string(ruvo::build::kAppVersion)}});
  };
  s.buildService = [this](std::shared_ptr<tunnel::Opener> opener) { return build(std::move(opener)); };
  s.diagnostics = [this] {
    fmt::print(out_, "{}\n", diagnostics::Text(svc_->Diagnostics(Background())));
    return 0;
  };
  s.selftest = [this](const std::string& countries) {
    ServiceTarget target(*svc_);
    LinuxTestHost host;
    return RunSelftest(target, host, countries, selftestHold.load(), out_, err_);
  };
  s.endurance = [this](const std::string& mode, std::int64_t steps) {
    // RUVO_ENDURANCE_PAUSE shortens the pause between steps, so a benchmark can run
    // hundreds of reconnects in minutes.
    Duration pause = kEndurancePause;
    if (std::string text = env("RUVO_ENDURANCE_PAUSE"); !text.empty()) {
      auto d = ParseDuration(text);
      if (!d || *d < Duration::zero()) {
        fmt::print(err_, "endurance: RUVO_ENDURANCE_PAUSE {} не длительность\n", Quote(text));
        return 2;
      }
      pause = *d;
    }
    ServiceTarget target(*svc_);
    LinuxTestHost host;
    return RunEndurance(target, host, mode, steps, out_, err_, pause);
  };
  s.login = [this](const std::string& email) { return login(email); };
  s.logout = [this] { return logout(); };
  s.diagnosticsSend = [this] { return diagnosticsSend(); };
  s.account = [this] { return account(); };
  s.topup = [this](const std::string& code) { return topup(code); };
  s.topupCheck = [this] { return topupCheck(); };
  if (window_) s.window = [this](const Options& o) { return RunWindow(*window_, svc_, o, log_); };
  return s;
}

}  // namespace ruvo::shell
