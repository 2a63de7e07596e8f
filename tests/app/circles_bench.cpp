// Benchmark of the attempt-circle buffer (run by scripts/bench-circles): a burst of
// failure reports while the API is out of reach, the bounds the buffer keeps on disk,
// the read-back after a restart, and the time to send it when the API answers again,
// against the reference service on loopback. Prints figures; asserts nothing.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "../engine/harness.h"
#include "app/service.h"
#include "core/files.h"
#include "refservice.h"
#include "secure/secure.h"
#include "support/tempdir.h"
#include "tunnel/fake.h"

using namespace ruvo;
using namespace std::chrono_literals;

namespace {

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::shared_ptr<app::Service> build(const std::string& dir, const std::shared_ptr<secure::Store>& store,
                                    const std::string& base, const std::string& ca) {
  ::setenv("RUVO_API_URL", base.c_str(), 1);
  app::Platform p;
  p.OpenStore = [store](const std::string&) -> Result<std::shared_ptr<secure::Store>> { return store; };
  auto dialer = std::make_shared<engine::testing::ScriptedDialer>();
  p.NewDialer = [dialer](std::function<Result<std::string>()>, Logger) { return dialer; };
  p.Interfaces = [] { return Result<std::vector<netguard::Iface>>(std::vector<netguard::Iface>{}); };
  p.CAFile = ca;
  p.LinkKind = [] { return std::string("wifi"); };
  auto s = app::Service::New(std::make_shared<tunnel::FakeOpener>(900), std::move(p),
                             app::ServiceOptions{.DataDir = dir, .LogDir = dir});
  if (!s) {
    std::cerr << "service: " << s.error().Message() << "\n";
    std::exit(1);
  }
  return *s;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto& ref = app::testing::RefService::Shared();
  if (!ref.Problem().empty()) {
    std::cerr << ref.Problem() << "\n";
    return 1;
  }
  ruvo::testing::TempDir dir;
  auto store = secure::OpenFile(dir.path());
  if (!store) return 1;

  {
    auto svc = build(dir.path(), *store, ref.Base(), ref.CAFile());
    const std::string email = fmt::format("bench{}@ruvo.test", ::getpid());
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    if (!svc->Auth().StartEmail(ctx, email)) return 1;
    auto session = svc->Auth().VerifyEmail(ctx, ref.Admin("GET", "/admin/codes?email=" + email).value("code", ""));
    if (!session || !svc->Devices().AfterLogin(ctx)) {
      std::cerr << "sign-in failed\n";
      return 1;
    }
    cancel();

    // The burst: failure reports with tried records and bare route failures, as a
    // flapping network would make them.
    auto& buf = svc->Telemetry().Circles();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
      if (i % 3 == 0)
        buf.Buffer(fmt::format("ROUTE_UNREACHABLE_{}", i % 40), {});
      else
        buf.Buffer("attempts_exhausted", {fmt::format("direct;203.0.113.{};awg;timeout;{}", i % 250, 6000 + i % 1000),
                                          "direct;198.51.100.7;vless;refused;120"});
    }
    const auto t1 = std::chrono::steady_clock::now();
    buf.Settle();
    const auto t2 = std::chrono::steady_clock::now();
    struct stat st{};
    ::stat((dir.path() + "/settings.json").c_str(), &st);
    fmt::print("burst: {} events buffered in {:.1f} ms ({:.2f} µs each), saved {:.1f} ms later\n", events, ms(t1 - t0),
               1000 * ms(t1 - t0) / events, ms(t2 - t1));
    fmt::print("bounds: {} circles in memory, attemptCircles {} bytes, settings.json {} bytes\n", buf.Circles().size(),
               svc->Settings().SavedAttemptCircles().size(), st.st_size);
    svc->Shutdown();
  }

  // A restart reads the list back; the API answers, and the buffer goes out.
  ref.Admin("POST", "/admin/telemetry/reset");
  auto svc = build(dir.path(), *store, ref.Base(), ref.CAFile());
  auto& buf = svc->Telemetry().Circles();
  fmt::print("restart: {} circles read back\n", buf.Circles().size());
  const auto f0 = std::chrono::steady_clock::now();
  buf.RequestFlush();
  buf.Settle();
  const auto f1 = std::chrono::steady_clock::now();
  const Json t = ref.Admin("GET", "/admin/telemetry");
  size_t received = 0;
  for (const Json& a : t["attempts"]) received += a["circles"].size();
  fmt::print("flush: {:.1f} ms; the service received {} circles in {} request(s), refused {}; {} left\n", ms(f1 - f0),
             received, t["attempts"].size(), t["rejected"].size(), buf.Circles().size());
  svc->Shutdown();
  return 0;
}
