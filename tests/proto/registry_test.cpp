// The dialer registry: which protocols it claims, where it sends each endpoint, and the
// engine over a registry that has no VLESS dialer (the engine tests' scripted dialer
// plays the AmneziaWG one).
#include "proto/registry.h"

#include <gtest/gtest.h>

#include "engine/harness.h"

namespace ruvo::proto {
namespace {

using namespace engine::testing;

const std::string kV = "198.51.100.7", kB1 = "203.0.113.3";

class FakeVless : public VlessDialer {
 public:
  Result<engine::SessionPtr> Dial(const Context&, const manifest::RouteEndpoint&, engine::DevicePtr) override {
    dials++;
    return engine::SessionPtr(std::make_shared<TestSession>());
  }
  Status ProbeReturn(const Context&, const manifest::RouteEndpoint&, engine::DevicePtr) override {
    probes++;
    return Ok();
  }
  int dials = 0, probes = 0;
};

TEST(Registry, ClaimsOnlyTheProtocolsItHasDialersFor) {
  auto awg = std::make_shared<ScriptedDialer>();
  auto vless = std::make_shared<FakeVless>();
  struct Case {
    std::string name;
    bool withAwg, withVless;
  };
  for (const Case& c : std::vector<Case>{{"both", true, true}, {"AmneziaWG only", true, false},
                                         {"VLESS only", false, true}, {"none", false, false}}) {
    SCOPED_TRACE(c.name);
    Registry r(c.withAwg ? awg : nullptr, c.withVless ? vless : nullptr);
    EXPECT_EQ(r.Supports("amneziawg"), c.withAwg);
    EXPECT_EQ(r.Supports("vless-reality"), c.withVless);
    EXPECT_FALSE(r.Supports("wireguard"));
    EXPECT_FALSE(r.Supports(""));

    const int before = vless->dials;
    auto d = r.Dial(Background(), VlessEp("A", kV), nullptr);
    EXPECT_EQ(static_cast<bool>(d), c.withVless);
    EXPECT_EQ(vless->dials - before, c.withVless ? 1 : 0);
    if (!c.withVless) {
      EXPECT_EQ(d.error().Message(), "протокол \"vless-reality\" неизвестен клиенту");
    }
    EXPECT_EQ(static_cast<bool>(r.ProbeReturn(Background(), VlessEp("A", kV), nullptr)), c.withVless);
    EXPECT_EQ(static_cast<bool>(r.Dial(Background(), AwgEp("B", kB1), nullptr)), c.withAwg);
    auto other = r.Dial(Background(), OtherEp("C", "wire\"guard"), nullptr);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().Message(), "протокол \"wire\\\"guard\" неизвестен клиенту");
  }
  EXPECT_EQ(awg->Dials(), (std::vector<std::string>{kB1, kB1}));
}

// The route lists a VLESS endpoint first; without a VLESS dialer the engine skips it,
// connects through the AmneziaWG endpoint of another node on the same route, and neither
// asks for a fresh route, plans a return to VLESS nor reports a VLESS attempt.
TEST(Registry, EngineSkipsVlessWithoutAVlessDialer) {
  Harness h;
  h.ports.Dialer = std::make_shared<Registry>(h.dialer, nullptr);
  h.route->Push({MakeEnv({VlessEp("A", kV), AwgEp("B", kB1, 66)}, h.clock.Now())});
  engine::Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitUntil([](const engine::Snapshot& s) { return s.State == engine::StateConnected; }));

  const engine::Snapshot s = e.Snapshot();
  EXPECT_EQ(s.EndpointIndex, 1);
  EXPECT_EQ(s.Protocol, "amneziawg");
  EXPECT_EQ(h.route->Requests(), 1u) << "no fresh route for an endpoint nobody here can dial";
  EXPECT_EQ(h.dialer->Dials(), (std::vector<std::string>{kB1}));
  EXPECT_EQ(h.Logged("узел пропущен: протокол не поддержан").size(), 1u);
  EXPECT_EQ(h.Count("failover", "узел использует протокол vless-reality, переходим к следующему"), 1);
  EXPECT_TRUE(h.Logged("узел не ответил").empty());

  ASSERT_TRUE(h.watch->WaitWatches(1));
  EXPECT_FALSE(h.watch->Requests()[0].vlessReturnDue) << "no return to a VLESS that cannot be dialled";
  ASSERT_TRUE(h.telemetry->WaitFor([](const RecordingTelemetry& t) { return !t.ups.empty(); }));
  std::lock_guard lk(h.telemetry->mu);
  ASSERT_EQ(h.telemetry->ups[0].Tried.size(), 1u);
  EXPECT_EQ(h.telemetry->ups[0].Tried[0].Protocol, "amneziawg");
  EXPECT_EQ(h.telemetry->ups[0].Tried[0].Outcome, "ok");
}

}  // namespace
}  // namespace ruvo::proto
