// The endurance run (declared in selftest.h with the self-test it shares its waits with).
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/netip.h"
#include "core/text.h"
#include "shell/selftest.h"

namespace ruvo::shell {

using namespace std::chrono_literals;

namespace {

constexpr Duration kCallLimit = 15s;       // each split-tunnel call
constexpr Duration kReconnectWait = 90s;
constexpr Duration kSettle = 600ms;

void Pause(Clock& clock, Duration d) { (void)clock.Sleep(Background(), d); }

// The split-tunnel selection as the API gives it; "added" is kept as it came so that
// saving it back restores exactly what was there.
struct Selection {
  std::vector<std::string> removed;
  std::vector<Json> added;
};

Result<Selection> ParseSelection(const std::string& raw) {
  auto j = ParseJson(raw);
  if (!j) return Fail(j.error());
  Selection s;
  GetStrings(*j, "removedRecommended", s.removed);  // null or absent: empty
  if (j->is_object())
    if (auto it = j->find("added"); it != j->end() && it->is_array())
      for (const Json& e : *it) s.added.push_back(e);
  return s;
}

// The service whose route the "list" mode switches, and an address of it to check.
struct Probe {
  std::string key;
  std::string addr;
};

const Error ErrNoProbe = Error::New("нет рекомендованного сервиса с адресом для проверки");

// The first recommended service that the selection has not removed and one of whose
// domains resolves to an IPv4 address, domains in order, a leading "*." stripped.
Result<Probe> PickProbe(TestTarget& target, TestHost& host, const Selection& sel) {
  auto [ctx, cancel] = WithTimeout(Background(), kCallLimit);
  auto raw = target.SplitTunnelCatalog(ctx);
  if (!raw) return Fail(raw.error());
  auto cat = ParseJson(*raw);
  if (!cat) return Fail(cat.error());
  if (!cat->is_object() || !cat->contains("services") || !(*cat)["services"].is_array()) return Fail(ErrNoProbe);
  for (const Json& svc : (*cat)["services"]) {
    std::string key;
    bool recommended = false;
    std::vector<std::string> domains;
    GetString(svc, "key", key);
    GetBool(svc, "recommended", recommended);
    GetStrings(svc, "domains", domains);
    if (!recommended || std::find(sel.removed.begin(), sel.removed.end(), key) != sel.removed.end()) continue;
    for (std::string d : domains) {
      if (d.starts_with("*.")) d.erase(0, 2);
      if (d.empty()) continue;
      auto addrs = host.Resolve(ctx, d);
      if (!addrs) continue;
      for (const std::string& a : *addrs) {
        auto ip = ParseAddr(a);
        if (ip && ip->Unmap().Is4()) return Probe{key, ip->Unmap().String()};
      }
    }
  }
  return Fail(ErrNoProbe);
}

std::int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

int RunEndurance(TestTarget& target, TestHost& host, std::string_view mode, std::int64_t steps, std::ostream& out,
                 std::ostream& err, Duration pause) {
  if (!target.LoggedIn()) {
    err << "endurance: нет сессии\n";
    return 1;
  }
  const bool listMode = mode == "list";
  if (!listMode && mode != "reconnect") {
    err << "endurance: режим list или reconnect\n";
    return 2;
  }
  Clock& clock = host.clock();

  Selection initial;
  {
    auto [ctx, cancel] = WithTimeout(Background(), kCallLimit);
    auto raw = target.SplitTunnelSelection(ctx);
    Result<Selection> sel = raw ? ParseSelection(*raw) : Result<Selection>(Fail(raw.error()));
    if (!sel) {
      err << "endurance: выбор не прочитан: " << sel.error().Message() << "\n";
      return 1;
    }
    initial = std::move(*sel);
  }
  auto save = [&](const std::vector<std::string>& removed) -> ruvo::Status {
    auto [ctx, cancel] = WithTimeout(Background(), kCallLimit);
    auto r = target.SaveSplitTunnel(ctx, removed, initial.added);
    if (!r) return Fail(r.error());
    return Ok();
  };
  // From here on the initial selection is saved back however the run ends.
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] {
    if (auto st = save(initial.removed); st)
      out << "[ENDURANCE] исходный выбор возвращён\n";
    else
      err << "endurance: исходный выбор НЕ возвращён: " << st.error().Message() << "\n";
  }};

  std::optional<Probe> probe;
  if (listMode) {
    auto p = PickProbe(target, host, initial);
    if (!p) {
      err << "endurance: " << p.error().Message() << "\n";
      return 1;
    }
    probe = *p;
    out << fmt::format("[ENDURANCE] переключаем {}, проверочный адрес {}\n", Quote(probe->key), probe->addr);
  }

  target.Disconnect();
  Pause(clock, kSettle);
  const std::string direct = PublicIP(host, err);
  target.Connect();
  engine::Snapshot s = WaitConnect(target, clock, kReconnectWait);
  if (s.State != engine::StateConnected) {
    out << fmt::format("[ENDURANCE] исходное подключение не удалось: {} {}\n", s.State.str(), s.Message);
    return 1;
  }
  out << fmt::format("[ENDURANCE] старт {}×{}, выход без туннеля {} | {}\n", mode, steps, direct, host.Metrics());

  std::int64_t okCount = 0, failures = 0, okMillis = 0;
  for (std::int64_t j = 1; j <= steps; ++j) {
    const std::optional<Time> before = target.Status().ConnectedAt;
    const Time start = clock.Now();
    if (listMode) {
      std::vector<std::string> removed = initial.removed;
      if (j % 2 == 1) removed.push_back(probe->key);
      if (auto st = save(removed); !st) {
        out << fmt::format("[ENDURANCE] list {}/{} FAIL сохранение: {}\n", j, steps, st.error().Message());
        ++failures;
        Pause(clock, pause);
        continue;
      }
      target.ReapplyRoute();
    } else {
      target.Disconnect();
      Pause(clock, kSettle);
      target.Connect();
    }
    s = WaitReconnected(target, clock, before, kReconnectWait);
    const std::int64_t ms = Millis(clock.Now() - start);
    bool ok = s.State == engine::StateConnected;
    std::string note;
    if (listMode && probe) {
      const std::string iface = host.RouteInterface(probe->addr);
      const bool wantTunnel = j % 2 == 1;
      if (host.IsTunnelInterface(iface) == wantTunnel) {
        note = " маршрут " + iface;
      } else {
        note = fmt::format(" маршрут {} через {} (ожидали туннель={})", probe->addr, iface, wantTunnel);
        ok = false;
      }
    }
    if (ok) {
      ++okCount;
      okMillis += ms;
      out << fmt::format("[ENDURANCE] {} {}/{} ok {}мс{}\n", mode, j, steps, ms, note);
    } else {
      ++failures;
      out << fmt::format("[ENDURANCE] {} {}/{} FAIL {}мс {} {}{}\n", mode, j, steps, ms, s.State.str(), s.Message,
                         note);
      if (s.State != engine::StateConnected) {
        target.Connect();
        WaitConnect(target, clock, kReconnectWait);
      }
    }
    if (j % 10 == 0) out << fmt::format("[ENDURANCE] замер {}: {}\n", j, host.Metrics());
    if (j < steps) Pause(clock, pause);
  }

  const std::string viaVPN = PublicIP(host, err);
  out << fmt::format("[ENDURANCE] конец {}: ok {}/{}, среднее {}мс, выход {} (без туннеля {}) | {}\n", mode, okCount,
                     steps, okCount > 0 ? okMillis / okCount : 0, viaVPN, direct, host.Metrics());
  return failures == 0 ? 0 : 1;
}

}  // namespace ruvo::shell
