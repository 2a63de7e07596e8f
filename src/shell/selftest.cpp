#include "shell/selftest.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/timefmt.h"

namespace ruvo::shell {

using namespace std::chrono_literals;

namespace {

constexpr int kAddressTries = 3;
constexpr Duration kAddressPause = 1s;
constexpr Duration kConnectWait = 50s;
constexpr Duration kSettle = 600ms;     // after a disconnect, before the next step
constexpr Duration kAfterCountry = 800ms;

void Pause(Clock& clock, Duration d) { (void)clock.Sleep(Background(), d); }

bool Settled(const engine::State& s) {
  return s == engine::StateConnected || s == engine::StateError || s == engine::StateBlocked;
}

// The comma-separated codes, trimmed and upper-cased, empty ones dropped.
std::vector<std::string> SplitCountries(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string code = ToUpperASCII(TrimSpace(list.substr(start, comma - start)));
    if (!code.empty()) out.push_back(std::move(code));
    start = comma + 1;
  }
  return out;
}

// Rounded to whole milliseconds, halves away from zero.
Duration RoundMillis(Duration d) {
  const auto half = std::chrono::duration_cast<Duration>(500us);
  const Duration biased = d >= Duration::zero() ? d + half : d - half;
  return std::chrono::duration_cast<std::chrono::milliseconds>(biased);
}

}  // namespace

std::string MetricsText(const Metrics& m, std::string_view tunnelWord) {
  return fmt::format("app rss={}KB fd={} thr={} | ext pid={} rss={}KB | {}={} routes={}", m.AppRSSKB, m.AppFDs,
                     m.AppThreads, m.ExtPID, m.ExtRSSKB, tunnelWord, m.Tunnels, m.Routes);
}

std::string PublicIP(TestHost& host, std::ostream& err) {
  std::optional<Error> last;
  for (int i = 0; i < kAddressTries; ++i) {
    if (i > 0) Pause(host.clock(), kAddressPause);
    auto addr = host.PublicAddress(Background());
    if (addr) return *addr;
    last = addr.error();
  }
  err << "selftest: внешний адрес не получен: " << last->Message() << "\n";
  return "";
}

engine::Snapshot WaitConnect(TestTarget& target, Clock& clock, Duration timeout) {
  const Time deadline = clock.Now() + timeout;
  for (;;) {
    engine::Snapshot s = target.Status();
    if (Settled(s.State) || clock.Now() >= deadline) return s;
    Pause(clock, 80ms);
  }
}

engine::Snapshot WaitReconnected(TestTarget& target, Clock& clock, const std::optional<Time>& previous,
                                 Duration timeout) {
  const Time deadline = clock.Now() + timeout;
  for (;;) {
    engine::Snapshot s = target.Status();
    if (s.State == engine::StateError || s.State == engine::StateBlocked) return s;
    if (s.State == engine::StateConnected && s.ConnectedAt && (!previous || *s.ConnectedAt != *previous)) return s;
    if (clock.Now() >= deadline) return s;
    Pause(clock, 100ms);
  }
}

int RunSelftest(TestTarget& target, TestHost& host, std::string_view countries, Duration hold, std::ostream& out,
                std::ostream& err) {
  if (!target.LoggedIn()) {
    err << "selftest: нет сессии\n";
    return 1;
  }
  Clock& clock = host.clock();
  const std::string saved = target.PreferredCountry();
  const std::vector<std::string> list = SplitCountries(countries);

  target.Disconnect();
  Pause(clock, kSettle);
  const std::string direct = PublicIP(host, err);
  out << "selftest: выход без нашего туннеля " << direct << "\n";

  int failed = 0;
  for (const std::string& cc : list) {
    target.Disconnect();
    Pause(clock, kSettle);
    (void)target.SetPreferredCountry(cc);
    const Time start = clock.Now();
    target.Connect();
    engine::Snapshot s = WaitConnect(target, clock, kConnectWait);
    const Duration took = RoundMillis(clock.Now() - start);
    std::string viaVPN;
    bool ok = false;
    if (s.State == engine::StateConnected) {
      if (hold > Duration::zero()) {
        out << fmt::format("selftest {}: держим соединение {}, iface={}\n", cc, FormatDuration(hold), s.InterfaceName);
        Pause(clock, hold);
      }
      const engine::Snapshot now = target.Status();
      out << fmt::format("selftest {}: счётчики up={} down={}\n", cc, now.BytesUp, now.BytesDown);
      viaVPN = PublicIP(host, err);
      ok = !viaVPN.empty() && viaVPN != direct;
    }
    if (!ok) ++failed;
    out << fmt::format("selftest {} {} state={} country={} city={} t={} выход={} (без VPN {}) msg={}\n", cc,
                       ok ? "OK" : "FAIL", s.State.str(), s.Country, s.City, FormatDuration(took), viaVPN, direct,
                       s.Message);
    target.Disconnect();
    Pause(clock, kAfterCountry);
  }

  (void)target.SetPreferredCountry(saved);
  target.Disconnect();
  if (failed == 0) {
    out << "selftest: все страны поднялись и трафик идёт через узел\n";
    return 0;
  }
  out << fmt::format("selftest: не прошли {} из {}\n", failed, list.size());
  return 1;
}

}  // namespace ruvo::shell
