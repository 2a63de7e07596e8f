#include "shell_linux/service_host.h"

#include <unistd.h>

#include <cstdlib>

#include "app/analysis.h"
#include "config/settings.h"
#include "core/build_info.h"
#include "core/socket_mark.h"
#include "killswitch/permits.h"
#include "killswitch_linux/nft_firewall.h"
#include "logging/logging.h"
#include "logging_linux/crash.h"
#include "probe/probe.h"
#include "proto/awg.h"
#include "proto/registry.h"
#include "vless_linux/dialer.h"
#include "vless/uplink.h"
#include "servicepipe_linux/socket.h"
#include "shell_linux/composition.h"
#include "shell_linux/window_launcher.h"
#include "svchost/host.h"
#include "svchost/rotating_file.h"
#include "svchost/runmark.h"
#include "svchost_linux/datadir.h"
#include "svchost_linux/route_store.h"
#include "tunnel_linux/device.h"

namespace ruvo::shell {

namespace {

// The service log's file as a log writer.
class RotatingWriter final : public logging::Writer {
 public:
  explicit RotatingWriter(std::unique_ptr<svchost::RotatingFile> f) : f_(std::move(f)) {}
  ~RotatingWriter() override { (void)f_->Close(); }
  Status Write(std::string_view line) override { return f_->Write(line); }

 private:
  std::unique_ptr<svchost::RotatingFile> f_;
};

// Clears the run mark when the service body returns, on every path out of it.
class RunMarkScope {
 public:
  RunMarkScope(std::string path, Logger log) : path_(std::move(path)), log_(std::move(log)) {}
  ~RunMarkScope() {
    if (Status st = svchost::ClearRunMark(path_); !st) log_.Warn("метка работы службы не снята", {Attr::Err(st.error())});
  }
  RunMarkScope(const RunMarkScope&) = delete;
  RunMarkScope& operator=(const RunMarkScope&) = delete;

 private:
  std::string path_;
  Logger log_;
};

}  // namespace

std::string ServiceDataDir() {
  const char* v = std::getenv("RUVO_SERVICE_DATA_DIR");
  return v && *v ? std::string(v) : std::string(config::kServiceDataDir);
}

Status ClearServiceRouteStore() {
  const std::string dir = ServiceDataDir();
  return svchost::EncryptedFileStore(svchost::RouteStorePath(dir), svchost::MachineKeyPath(dir)).Clear();
}

Status RunServiceHost(const Context& stop, const std::function<void()>& ready) {
  return RunServiceHostWith(stop, ready, {});
}

Status RunServiceHostWith(const Context& stop, const std::function<void()>& ready, const ServiceHostOptions& opts) {
  // 1–2. The data directory, then the log in it.
  auto dir = svchost::EnsureDataDir(ServiceDataDir());
  if (!dir) return Fail(dir.error());
  auto file = svchost::OpenRotatingFile(svchost::LogPath(*dir), svchost::kServiceLogMax);
  if (!file) return Fail(file.error());
  Logger log = logging::NewRedactingLogger(std::make_shared<RotatingWriter>(std::move(*file)), Level::Info);
  SetDefaultLogger(log);
  log.Info("служба Ruvo запущена",
           {{"version", std::string(build::kAppVersion)}, {"build", std::string(build::kBuildNumber)}});
  if (std::string note = svchost::TakeForeignNote(); !note.empty()) log.Warn(note);

  // 3. The crash trace and the run mark.
  logging::CrashSetup crash = logging::Setup(svchost::CrashLogPath(*dir));
  if (crash.err) log.Warn("трасса фатальной ошибки не настроена", {Attr::Err(*crash.err)});
  const bool crashed = !crash.summary.empty();
  if (crashed)
    log.Warn("прошлый процесс службы упал: " + crash.summary, {{"version", std::string(build::kAppVersion)}});
  const std::string markPath = svchost::RunMarkPath(*dir);
  auto mark = svchost::TakeRunMark(markPath, static_cast<int>(getpid()), SystemClockRef().Now());
  const RunMarkScope markScope(markPath, log);
  if (!mark) {
    log.Warn("метка работы службы не поставлена", {Attr::Err(mark.error())});
  } else if (!mark->empty() && !crashed) {
    log.Warn("прошлый процесс службы завершился без остановки (" + *mark +
             "): снят снаружи (kill -9, остановка по имени процесса — у окна и службы один исполняемый файл), "
             "либо сбой вне самой программы, либо остановка не уложилась в отведённое время");
  }

  // 4. The kill switch as a previous run left it, then its leftover bypass routes.
  auto guard = std::make_shared<svchost::StoppingGuard>(killswitch::NewServiceGuard(svchost::GuardStatePath(*dir)));
  killswitch::Restored restored = guard->RestoreOnStart();
  if (restored.Err) log.Warn("закрытая сеть при старте", {Attr::Err(*restored.Err)});
  log.Info("закрытая сеть при старте", {{"held", restored.Held}});
  tunnel::linuxdev::OpenerOptions oo;
  if (const char* rc = std::getenv("RUVO_RESOLV_CONF"); rc && *rc) oo.DNS.ResolvConfPath = rc;
  auto opener = std::make_shared<tunnel::linuxdev::LinuxOpener>(oo);
  if (auto swept = opener->SweepLeftoverBypass(); !swept) log.Warn("обходные маршруты не сняты", {Attr::Err(swept.error())});

  // 5. The host over its own engine.
  svchost::HostDeps deps;
  deps.opener = opener;
  deps.dialerFactory = [log](svchost::KeySource key) -> std::shared_ptr<engine::Dialer> {
    auto awg = std::make_shared<proto::AwgDialer>();
    awg->PrivateKey = std::move(key);
    awg->Log = log;
    vless::SetSocketMark(killswitch::kSocketMark);  // the core's sockets pass the kill switch
    auto vless = std::make_shared<vless::Dialer>();
    vless->Log = log;
    return std::make_shared<proto::Registry>(awg, vless, log);
  };
  deps.guard = guard;
  deps.log = log;
  auto mark_ = MarkSockets(killswitch::kSocketMark);
  deps.dataProbe = [mark_](const Context& c, const std::string& u) { return probe::ProbeDataWith(c, u, mark_); };
  deps.interfaces = opts.interfaces ? opts.interfaces : app::SystemInterfaces();
  deps.store = std::make_shared<svchost::EncryptedFileStore>(svchost::RouteStorePath(*dir),
                                                              svchost::MachineKeyPath(*dir));
  deps.keysetPath = svchost::KeysetPath(*dir);
  // Near a route's expiry the window starts in the console user's session to renew it.
  deps.launch = WindowLauncher({.log = log});
  deps.ports.Probe = [mark_](const Context& c, const std::string& a) {
    return probe::ProbeThroughTunnelWith(c, a, mark_);
  };
  deps.ports.InboundPorts = killswitch::GuardDevInboundPorts;
  deps.ports.SweepBypass = [opener] { return opener->SweepLeftoverBypass(); };
  deps.stages.Network = std::make_shared<app::Analysis>();
  auto host = svchost::NewHost(std::move(deps));
  if (!host) return Fail(host.error());
  if ((*host)->Restore()) log.Info("туннель поднят по сохранённому маршруту");

  // 6. Serve until told to stop.
  servicepipe::ServerOptions so;
  so.path = ServiceSocketPath();
  so.log = log;
  so.listening.Subscribe([ready] {
    if (ready) ready();
  });
  Status served = servicepipe::Serve(stop, (*host)->Handler(), (*host)->StatusFeed(), so);

  // 7. Stop: the guard ignores release from now on, so a kill switch the engine holds
  // stays in force until the next start.
  guard->SetStopping();
  (*host)->Engine()->Disconnect();
  (*host)->Close();
  if (!served)
    log.Warn("служба Ruvo остановлена с ошибкой", {Attr::Err(served.error())});
  else
    log.Info("служба Ruvo остановлена");
  return served;
}

}  // namespace ruvo::shell
