// The diagnostics report over a scripted source: which fields, warnings and lines the
// situations of a real installation give, and that secrets never leave the report.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/timefmt.h"
#include "diagnostics/report.h"

namespace ruvo::diagnostics {
namespace {

using netguard::Iface;

// Test fixture: a source whose every answer is a plain field.
struct FakeSource : Source {
  // The defaults describe a machine that is logged in with a reachable API. Each test changes only
  // the fields its case needs.
  std::string version = "2.0.11";
  bool loggedIn = true;
  std::string email = "i***@example.com";
  // When set, CheckControlPlane fails with this error; when empty, the check passes.
  std::optional<Error> apiErr;
  engine::Snapshot snap;
  std::vector<Iface> atStart;  // the baseline
  std::vector<Iface> now;      // present now
  std::optional<DNSInTunnelState> dns;
  std::string logPath = "/var/log/ruvo/ruvo-desktop.log";
  std::string tail;
  // Holds the context CheckControlPlane was last given, so a test can check that it was the
  // caller's own.
  Context seenCtx = Background();

  std::string AppVersion() override { return version; }
  std::string SecureBackend() override { return "secret-service+file"; }
  std::string TunnelBackend() override { return "tun"; }
  bool HelperInstalled() override { return true; }
  bool LoggedIn() override { return loggedIn; }
  std::string EmailMasked() override { return email; }
  bool DeviceRegistered() override { return true; }
  std::string ControlPlaneURL() override { return "https://api.ruvo.test"; }
  ruvo::Status CheckControlPlane(const Context& ctx) override {
    seenCtx = ctx;
    if (apiErr) return Fail(*apiErr);
    return Ok();
  }
  engine::Snapshot Status() override { return snap; }
  // Builds the baseline from atStart with no exclusions and a fresh manual clock, so only the
  // start set decides it.
  netguard::Baseline Baseline() override {
    ManualClock c;
    return netguard::SnapshotBaselineExcept(atStart, {}, c);
  }
  Result<std::vector<Iface>> Interfaces() override { return now; }
  std::optional<DNSInTunnelState> DNSInTunnel() override { return dns; }
  std::string LogPath() override { return logPath; }
  // Collect must ask for exactly 80 lines; any other count fails the test here.
  std::string LogTail(int n) override {
    EXPECT_EQ(n, 80);
    return tail;
  }
};

// Only index, name, point-to-point and up are set; the other fields keep their defaults.
Iface If(int index, std::string name, bool up, bool p2p = false) {
  return Iface{.Index = index, .Name = std::move(name), .PointToPoint = p2p, .Up = up};
}

// A newline is put before the text and one is required after the line, which makes this a
// whole-line match. So "eth0" does not match the line "eth0, wg0", and a last line counts only if
// the text ends in a newline.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Matches warnings by their start, for warnings whose tail varies.
int CountWarnings(const Report& r, std::string_view prefix) {
  return static_cast<int>(std::count_if(r.Warnings.begin(), r.Warnings.end(),
                                        [&](const std::string& w) { return w.starts_with(prefix); }));
}

// Warning prefix; in the report a count and " (" follow it.
constexpr std::string_view kOtherTunnels = "Другие сетевые туннели в системе: ";
constexpr std::string_view kResolver = "Имена разрешает не узел";

TEST(Report, FailedAPICheckIsScrubbedInFieldWarningTextAndJson) {
  FakeSource src;
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.abcDEF123";
  // A bearer token inside the API error must show as [redacted] everywhere the error goes: the
  // field, the warning, the text and the JSON.
  src.apiErr = Error::New("GET /health: Authorization: Bearer " + token + ": 503");
  // A cancellable context distinct from Background, so the identity check below can tell the two
  // apart.
  auto [ctx, cancel] = WithCancel(Background());
  Report r = Collect(ctx, src);

  EXPECT_EQ(src.seenCtx.impl(), ctx.impl()) << "the API check runs with the caller's context";
  EXPECT_FALSE(r.ControlPlaneOK);
  EXPECT_EQ(r.ControlPlaneError, "GET /health: Authorization: Bearer [redacted]: 503");
  ASSERT_FALSE(r.Warnings.empty());
  // The API failure is the first warning, and it carries the redacted error.
  EXPECT_EQ(r.Warnings[0], "Control Plane недоступен: " + r.ControlPlaneError);

  const std::string text = Text(r);
  EXPECT_TRUE(HasLine(text, "Control Plane: https://api.ruvo.test — недоступен (" + r.ControlPlaneError + ")")) << text;
  EXPECT_EQ(text.find(token), std::string::npos);
  const std::string json = DumpJson(ToJson(r));
  EXPECT_EQ(json.find(token), std::string::npos);
  // The raw string checks the key order too: controlPlaneError comes right after controlPlaneOk.
  EXPECT_NE(json.find(R"("controlPlaneOk":false,"controlPlaneError":"GET /health)"), std::string::npos) << json;
}

TEST(Report, ForeignInterfacesAndTheirWarning) {
  struct Case {
    const char* name;
    std::vector<Iface> atStart, now;
    // As the cases show, each wanted entry reads as name, tunnel-like, up.
    std::vector<ForeignIface> want;
    std::string listLine;  // after "Чужие интерфейсы (не изменяются): "
    int tunnelsWarned;     // N of the other-tunnels warning, 0 for none
  };
  // Only interfaces that are up and tunnel-like count toward the warning. wg0, gone since start,
  // shows as down and is not counted, and tun0 is down. In the sorted case, ProtonVPN is counted
  // by its name and zz-link by its point-to-point flag, which gives 2. Sorting is bytewise, so
  // uppercase ProtonVPN comes before enp3s0.
  const Case cases[] = {
      {"none", {}, {}, {}, "нет", 0},
      {"Tailscale up", {If(7, "Tailscale", true)}, {If(7, "Tailscale", true)}, {{"Tailscale", true, true}}, "Tailscale", 1},
      {"gone since start: not counted",
       {If(7, "wg0", true), If(2, "eth0", true)},
       {If(2, "eth0", true)},
       {{"eth0", false, true}, {"wg0", false, false}},
       "eth0, wg0",
       0},
      {"tunnel-like but down", {If(5, "tun0", false)}, {If(5, "tun0", false)}, {{"tun0", true, false}}, "tun0", 0},
      {"point-to-point by flag, sorted by bytes",
       {If(9, "zz-link", true, true), If(8, "ProtonVPN", true), If(3, "enp3s0", true)},
       {If(9, "zz-link", true, true), If(8, "ProtonVPN", true), If(3, "enp3s0", true)},
       {{"ProtonVPN", true, true}, {"enp3s0", false, true}, {"zz-link", true, true}},
       "ProtonVPN, enp3s0, zz-link",
       2},
      {"a name only contained, not leading, is not tunnel-like",
       {If(4, "mywg0", true)}, {If(4, "mywg0", true)}, {{"mywg0", false, true}}, "mywg0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    src.atStart = c.atStart;
    src.now = c.now;
    Report r = Collect(Background(), src);
    EXPECT_EQ(r.ForeignInterfaces, c.want);
    EXPECT_TRUE(HasLine(Text(r), "Чужие интерфейсы (не изменяются): " + c.listLine)) << Text(r);
    if (c.tunnelsWarned == 0) {
      EXPECT_EQ(CountWarnings(r, kOtherTunnels), 0);
    } else {
      // The count is followed by " (" so that, for example, 1 cannot also match a count of 12.
      EXPECT_EQ(CountWarnings(r, fmt::format("{}{} (", kOtherTunnels, c.tunnelsWarned)), 1) << ::testing::PrintToString(r.Warnings);
    }
  }
}

TEST(Report, StateDependentLinesAndWarnings) {
  struct Case {
    const char* name;
    engine::Snapshot snap;
    std::optional<DNSInTunnelState> dns;
    std::vector<std::string> lines;    // present in the text
    std::vector<std::string> absent;   // line beginnings that must not appear
    std::vector<std::string> warnings; // exactly, in order
  };
  // connected has an interface name and index, which the text shows as the own-interface line.
  engine::Snapshot connected{.State = engine::StateConnected, .Country = "LV", .City = "Riga",
                             .InterfaceName = "ruvo0", .InterfaceIndex = 12};
  engine::Snapshot blocked{.State = engine::StateBlocked, .Message = "на этой машине включён другой VPN (Tailscale)"};
  // One conflict naming the foreign interface, which fills the Conflicts section.
  blocked.Conflicts = {{.Kind = "existing_vpn", .ForeignInterfaceName = "Tailscale"}};
  const std::string resolverWarning =
      "Имена разрешает не узел, а системный резолвер: трафик идёт через туннель, но сайты, заблокированные на уровне "
      "DNS, могут не открыться. resolvectl недоступен";
  // When idle, no DNS line appears even though a DNS state is given. When the state is unknown
  // (nullopt) while connected, the line reads plain false and the resolver warning ends with
  // nothing after its sentence. When blocked, no DNS line or resolver warning appears at all, only
  // the stop warning.
  const Case cases[] = {
      {"idle: no DNS line, no DNS warning, no own interface",
       engine::Snapshot{},
       DNSInTunnelState{false, "туннель не поднят"},
       {"Состояние: idle (Отключено)"},
       {"DNS через узел", "Наш интерфейс", "Конфликты:"},
       {}},
      {"connected, names through the node",
       connected,
       DNSInTunnelState{true, ""},
       {"DNS через узел: true", "Состояние: connected (Подключено — Riga, LV)", "Наш интерфейс: ruvo0 (индекс 12)"},
       {},
       {}},
      {"connected, system resolver",
       connected,
       DNSInTunnelState{false, "resolvectl недоступен"},
       {"DNS через узел: false (resolvectl недоступен)"},
       {},
       {resolverWarning}},
      {"connected, source cannot tell",
       connected,
       std::nullopt,
       {"DNS через узел: false"},
       {},
       {"Имена разрешает не узел, а системный резолвер: трафик идёт через туннель, но сайты, заблокированные на "
        "уровне DNS, могут не открыться. "}},
      {"blocked by another VPN",
       blocked,
       std::nullopt,
       {"Состояние: blocked (на этой машине включён другой VPN (Tailscale))", "Конфликты:",
        "  — на этой машине включён другой VPN (Tailscale). Мы его не выключаем"},
       {"DNS через узел"},
       {"Подключение остановлено: на этой машине включён другой VPN (Tailscale)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    src.snap = c.snap;
    src.dns = c.dns;
    Report r = Collect(Background(), src);
    const std::string text = Text(r);
    for (const auto& l : c.lines) EXPECT_TRUE(HasLine(text, l)) << l << "\n" << text;
    // Absent lines are matched as line beginnings: there must be a newline before the text, and
    // nothing is required after it.
    for (const auto& a : c.absent) EXPECT_EQ(text.find("\n" + a), std::string::npos) << a << "\n" << text;
    EXPECT_EQ(r.Warnings, c.warnings);
  }
}

TEST(Report, WholeTextAndJsonOfASignedInIdleMachine) {
  FakeSource src;
  src.email = "";
  src.loggedIn = false;
  // The second log line carries a bearer token, which must show redacted in the text's log tail.
  src.tail = "10:00:00 INFO состояние state=idle\n10:00:01 INFO token=Bearer abc.def";
  src.atStart = {If(2, "eth0", true)};
  src.now = src.atStart;
  // The manual clock fixes GeneratedAt, and the expected time is formatted from the report itself
  // with the local offset.
  ManualClock clock;
  Report r = Collect(Background(), src, clock);

  const std::string at = FormatRFC3339Seconds(r.GeneratedAt, LocalOffsetSeconds(r.GeneratedAt));
  // Fields without a value are left out of the text, so there is no email line, no DNS line and no
  // warnings block here.
  EXPECT_EQ(Text(r),
            "Ruvo VPN — диагностика\n"
            "Время: " + at + "\n"
            "Версия: 2.0.11, ОС: linux/amd64\n"
            "Хранилище секретов: secret-service+file\n"
            "Туннель: tun\n"
            "Вход выполнен: false\n"
            "Устройство зарегистрировано: true\n"
            "Control Plane: https://api.ruvo.test — доступен\n"
            "Состояние: idle (Отключено)\n"
            "Чужие интерфейсы (не изменяются): eth0\n"
            "Журнал: '/var/log/ruvo/ruvo-desktop.log'\n"
            "\n"
            "—— журнал ——\n"
            "10:00:00 INFO состояние state=idle\n"
            "10:00:01 INFO token=Bearer [redacted]\n");

  Json j = ToJson(r);
  std::vector<std::string> keys;
  // Keys are compared in order. Optional members appear only when set, and they must not move the
  // others.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "appVersion", "os", "arch", "secureBackend", "tunnelBackend",
                                            "helperInstalled", "dnsInTunnel", "loggedIn", "deviceRegistered",
                                            "controlPlane", "controlPlaneOk", "state", "foreignInterfaces",
                                            "logPath"}));
  // Each foreign interface becomes an object with name, tunnelLike and up.
  EXPECT_EQ(DumpJson(j["foreignInterfaces"]), R"([{"name":"eth0","tunnelLike":false,"up":true}])");
  EXPECT_EQ(j["state"]["state"], "idle");

  // The optional members, all present, keep their places.
  src.email = "i***@example.com";
  src.dns = DNSInTunnelState{false, "туннель не поднят"};
  src.apiErr = Error::New("нет связи");
  src.snap = engine::Snapshot{.State = engine::StateConnected, .InterfaceName = "ruvo0", .InterfaceIndex = 3};
  // Setting email, DNS state, API error and an own interface adds dnsNote, emailMasked,
  // controlPlaneError, ownInterface and warnings, each right after the member it belongs to.
  j = ToJson(Collect(Background(), src, clock));
  keys.clear();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "appVersion", "os", "arch", "secureBackend", "tunnelBackend",
                                            "helperInstalled", "dnsInTunnel", "dnsNote", "loggedIn", "emailMasked",
                                            "deviceRegistered", "controlPlane", "controlPlaneOk", "controlPlaneError",
                                            "state", "foreignInterfaces", "ownInterface", "logPath", "warnings"}));
  EXPECT_EQ(j["ownInterface"], "ruvo0 (индекс 3)");
}

}  // namespace
}  // namespace ruvo::diagnostics
