#include "svcbackend/backend.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/base64.h"
#include "engine/choose.h"
#include "engine/errors.h"
#include "servicepipe/records.h"
#include "tunnel/fake.h"

namespace ruvo::svcbackend {
namespace {

using namespace std::chrono_literals;
using servicepipe::Reply;
using servicepipe::ServiceStatus;

// TEST FIXTURE: a stand-in for the service pipe. "status" answers from a script whose
// last entry repeats; "connect:" and "stop" get the replies set here; every request is
// recorded.
class ScriptedSender : public servicepipe::Sender {
 public:
  void script(std::vector<Result<std::string>> statuses) {
    std::lock_guard lk(mu_);
    statuses_.assign(statuses.begin(), statuses.end());
  }
  void setConnectReply(Result<std::string> r) {
    std::lock_guard lk(mu_);
    connect_ = std::move(r);
  }
  void setStopReply(Result<std::string> r) {
    std::lock_guard lk(mu_);
    stop_ = std::move(r);
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int count(std::string_view verb) {
    int n = 0;
    for (const auto& r : requests()) n += r == verb || (verb.ends_with(':') && r.starts_with(verb));
    return n;
  }

  // From now on "status" hangs until its context ends; `hung` closes when one does.
  void hangStatus() {
    std::lock_guard lk(mu_);
    hang_ = true;
  }
  Signal hung;
  std::optional<Error> hangEnd() {
    std::lock_guard lk(mu_);
    return hangEnd_;
  }

  Result<std::string> Send(const Context& ctx, std::string_view request) override {
    std::unique_lock lk(mu_);
    requests_.emplace_back(request);
    if (request == "status" && hang_) {
      lk.unlock();
      hung.Close();
      ctx.Done().Wait();
      lk.lock();
      hangEnd_ = ctx.Err();
      return Fail(*ctx.Err());
    }
    if (request.starts_with("connect:")) return connect_;
    if (request == "stop") return stop_;
    if (request == "status") {
      if (statuses_.empty()) return Fail(Error::New("no script"));
      Result<std::string> r = statuses_.front();
      if (statuses_.size() > 1) statuses_.pop_front();
      return r;
    }
    return servicepipe::EncodeReply({false, 0, "неизвестная команда"});
  }

 private:
  std::mutex mu_;
  std::deque<Result<std::string>> statuses_;
  Result<std::string> connect_ = servicepipe::EncodeReply({true, 7, ""});
  Result<std::string> stop_ = servicepipe::EncodeReply({true, 0, ""});
  std::vector<std::string> requests_;
  bool hang_ = false;
  std::optional<Error> hangEnd_;
};

Result<std::string> status(std::uint64_t seq, const engine::State& state,
                           const std::function<void(ServiceStatus&)>& edit = {}) {
  ServiceStatus s;
  s.seq = seq;
  s.snapshot.State = state;
  if (edit) edit(s);
  return servicepipe::EncodeServiceStatus(s);
}

Result<std::string> pipeDown() { return Fail(Error::New("broken pipe")); }

manifest::RouteEndpoint endpoint(std::string node) {
  manifest::RouteEndpoint ep;
  ep.nodeId = std::move(node);
  ep.protocol = "amneziawg";
  ep.rawCreds = R"({"endpoint":"198.51.100.1:51820"})";
  return ep;
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetAutoAdvance(true);
    b_ = Backend::Make(sender_, clock_);
    auto env = std::make_shared<manifest::Envelope>();
    env->raw = R"({"assignmentId":"a-1","deviceId":"dev-1"})";
    env->signature = {.alg = "Ed25519", .keyId = "k-2026", .value = "c2ln"};
    b_->Envelope = [env] { return env; };
  }

  std::shared_ptr<tunnel::Device> open(tunnel::Config cfg = {}) {
    auto dev = b_->Open(Background(), cfg);
    EXPECT_TRUE(dev);
    return *dev;
  }

  Result<engine::ListDialer::Up> dial(std::shared_ptr<tunnel::Device> dev, bool killSwitch = false,
                                      std::vector<std::string> ids = {"n1|198.51.100.1", "n2|198.51.100.2"}) {
    return b_->DialList(Background(), {endpoint("n1"), endpoint("n2")}, ids,
                        std::move(dev), killSwitch);
  }

  ManualClock clock_;
  std::shared_ptr<ScriptedSender> sender_ = std::make_shared<ScriptedSender>();
  std::shared_ptr<Backend> b_;
};

TEST_F(BackendTest, OpenSendsNothingWhateverTheConfig) {
  tunnel::Config invalid;  // no address
  invalid.MTU = 5;
  ASSERT_FALSE(invalid.Validate());
  auto dev = b_->Open(Background(), invalid);
  ASSERT_TRUE(dev);
  EXPECT_EQ(b_->Kind(), "svc");
  EXPECT_NE(tunnel::Query<tunnel::SystemOwned>(*dev), nullptr);
  EXPECT_FALSE((*dev)->Identity().Valid());
  EXPECT_TRUE(sender_->requests().empty());
}

TEST_F(BackendTest, DialListRefusalsBeforeAnythingIsSent) {
  tunnel::FakeOpener other;
  auto foreign = other.Open(Background(), tunnel::Config{.Addresses = {*ParsePrefix("10.64.0.2/32")}});
  ASSERT_TRUE(foreign);
  auto r = dial(*foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "winsvc: устройство создано не этим путём (ruvo::tunnel::FakeDevice)");

  b_->Envelope = [] { return engine::EnvelopePtr(); };
  r = dial(open());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "winsvc: нет маршрута для службы");

  b_->Envelope = nullptr;
  EXPECT_FALSE(dial(open()));

  auto locked = Error::New("связка ключей заперта");
  b_->Envelope = [] { return std::make_shared<manifest::Envelope>(manifest::Envelope{.raw = "{}"}); };
  b_->PrivateKey = [locked]() -> Result<std::string> { return Fail(locked); };
  r = dial(open());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), locked));
  EXPECT_EQ(r.error().Message(), "winsvc: ключ устройства недоступен: связка ключей заперта");

  EXPECT_TRUE(sender_->requests().empty());
}

TEST_F(BackendTest, DialListSendsTheRouteAndWaitsForItsOwnConnect) {
  b_->PrivateKey = []() -> Result<std::string> { return std::string("\x01\x02\x03key", 6); };
  b_->DeviceID = [] { return "dev-1"; };
  b_->Account = [] { return "acc-1"; };
  b_->AllowLan = [] { return true; };
  b_->HoldCap = [] { return Duration(90900ms); };
  b_->Doors = [] { return std::vector<Prefix>{*ParsePrefix("203.0.113.9/32")}; };
  b_->KeysetBlob = [] { return std::string(R"({"payload":"ks"})"); };
  // An earlier connect is still up; the awaited one (7) goes idle → connecting → up.
  sender_->script({
      status(6, engine::StateConnected, [](ServiceStatus& s) { s.activeId = "n1|198.51.100.1"; }),
      status(7, engine::StateIdle),
      status(7, engine::StateConnecting),
      status(7, engine::StateConnected,
             [](ServiceStatus& s) {
               s.activeId = "n2|198.51.100.2";
               s.snapshot.InterfaceIndex = 12;
               s.snapshot.InterfaceName = "ruvo0";
             }),
  });

  auto dev = open(tunnel::Config{.Addresses = {*ParsePrefix("10.202.0.10/32")}});
  auto up = dial(dev, true);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->index, 1);
  EXPECT_EQ(dev->Identity().InterfaceIndex, 12);
  EXPECT_EQ(dev->Identity().InterfaceName, "ruvo0");
  // The address stays with the identity, so a later run recognises the service's
  // interface from the leftover record (name and address) as ours.
  ASSERT_EQ(dev->Identity().Addresses.size(), 1u);
  EXPECT_EQ(dev->Identity().Addresses[0].String(), "10.202.0.10/32");

  auto reqs = sender_->requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(sender_->count("connect:"), 1);
  auto req = servicepipe::DecodeConnectRequest(std::string_view(reqs[0]).substr(8));
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->envelope,
            R"({"manifest":{"assignmentId":"a-1","deviceId":"dev-1"},"signature":{"alg":"Ed25519","keyId":"k-2026","value":"c2ln"}})");
  EXPECT_EQ(req->ids, (std::vector<std::string>{"n1|198.51.100.1", "n2|198.51.100.2"}));
  EXPECT_TRUE(req->killSwitch);
  EXPECT_EQ(req->keyset, R"({"payload":"ks"})");
  EXPECT_EQ(req->privateKey, std::string("\x01\x02\x03key", 6));
  EXPECT_EQ(req->deviceId, "dev-1");
  EXPECT_EQ(req->account, "acc-1");
  EXPECT_TRUE(req->allowLan);
  EXPECT_EQ(req->killSwitchHoldCapSec, 90);
  EXPECT_EQ(req->doors, (std::vector<std::string>{"203.0.113.9/32"}));
  EXPECT_FALSE(req->countryPinned);

  // Closing the session lets go of it; closing the device stops the service's tunnel,
  // once.
  ASSERT_TRUE(up->session->Close());
  EXPECT_TRUE(up->session->Done().IsClosed());
  EXPECT_FALSE(up->session->Err());
  EXPECT_EQ(sender_->count("stop"), 0);
  ASSERT_TRUE(dev->Close());
  ASSERT_TRUE(dev->Close());
  EXPECT_EQ(sender_->count("stop"), 1);
}

TEST_F(BackendTest, DialListIndexAndMissingFunctions) {
  // ids [k, k2, k] with "k" active: the last position; an unknown id: 0.
  struct Case {
    std::vector<std::string> ids;
    std::string active;
    int index;
  } cases[] = {{{"k", "k2", "k"}, "k", 2}, {{"k1", "k2"}, "other", 0}, {{"k1", "k2"}, "", 0}};
  for (const auto& c : cases) {
    sender_->script({status(7, engine::StateConnected, [&](ServiceStatus& s) { s.activeId = c.active; })});
    auto dev = open();
    auto up = dial(dev, false, c.ids);
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ(up->index, c.index) << c.active;
    EXPECT_FALSE(dev->Identity().Valid());  // the status named no interface
  }
  // No function fields: their members stay empty.
  auto req = servicepipe::DecodeConnectRequest(std::string_view(sender_->requests()[0]).substr(8));
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->privateKey.empty() && req->deviceId.empty() && req->account.empty() && req->doors.empty() &&
              req->keyset.empty());
  EXPECT_EQ(req->killSwitchHoldCapSec, 0);
}

TEST_F(BackendTest, DialIsAListOfOneWithoutTheKillSwitch) {
  sender_->script({status(7, engine::StateConnected)});
  const auto ep = endpoint("n1");
  auto sess = b_->Dial(Background(), ep, open());
  ASSERT_TRUE(sess) << sess.error().Message();
  auto req = servicepipe::DecodeConnectRequest(std::string_view(sender_->requests()[0]).substr(8));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->ids, std::vector<std::string>{engine::endpointKey(ep)});
  EXPECT_FALSE(req->killSwitch);
  EXPECT_TRUE(b_->Supports("amneziawg") && b_->Supports("vless-reality"));
  EXPECT_FALSE(b_->Supports("wireguard"));
}

TEST_F(BackendTest, DialListFailures) {
  struct Case {
    const char* name;
    Result<std::string> connectReply;
    Result<std::string> status;
    bool killSwitch;
    std::optional<Error> sentinel;
    std::string text;  // the error's text when no sentinel
  } cases[] = {
      {"refused", servicepipe::EncodeReply({false, 0, "маршрут просрочен"}), status(7, engine::StateConnected), false,
       std::nullopt, "служба не приняла маршрут: маршрут просрочен"},
      {"no answer", pipeDown(), status(7, engine::StateConnected), false, std::nullopt,
       "служба не отвечает: broken pipe"},
      {"service failed", servicepipe::EncodeReply({true, 7, ""}),
       status(7, engine::StateError, [](ServiceStatus& s) { s.snapshot.Message = "узлы не ответили"; }), false,
       std::nullopt, "узлы не ответили"},
      {"blocked, kill switch", servicepipe::EncodeReply({true, 7, ""}),
       status(7, engine::StateBlocked, [](ServiceStatus& s) { s.snapshot.InternetClosed = true; }), true,
       engine::ErrAllSilent, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender_->setConnectReply(c.connectReply);
    sender_->script({c.status});
    auto r = dial(open(), c.killSwitch);
    ASSERT_FALSE(r);
    if (c.sentinel)
      EXPECT_TRUE(Is(r.error(), *c.sentinel)) << r.error().Message();
    else
      EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST_F(BackendTest, WaitOutOfTimeReportsAClosedInternetUnderTheKillSwitch) {
  struct Case {
    bool killSwitch, live, closed;
    const Error& want;
  } cases[] = {
      {true, true, true, engine::ErrAllSilent},
      {false, true, true, ErrDeadlineExceeded},
      {true, true, false, ErrDeadlineExceeded},
      {true, false, true, ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    sender_->script({status(7, engine::StateConnecting, [&](ServiceStatus& s) {
      s.live = c.live;
      s.snapshot.InternetClosed = c.closed;
    })});
    auto [ctx, cancel] = WithTimeout(Background(), 2s, clock_);
    auto r = b_->DialList(ctx, {endpoint("n1")}, {"n1|198.51.100.1"}, open(), c.killSwitch);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.want)) << c.killSwitch << c.live << c.closed << ": " << r.error().Message();
  }
}

TEST(FailureTest, FinalStatesBecomeTheEnginesErrors) {
  struct Case {
    bool killSwitch;
    engine::State state;
    engine::Reason reason;
    std::string fail, message;
    bool closed;
    const Error* sentinel;
    std::string text;
  } cases[] = {
      {false, engine::StateError, engine::ReasonProtectionLost, "", "m", false, &engine::ErrProtectionLost, ""},
      {true, engine::StateError, engine::ReasonProtectionLost, "", "m", true, &engine::ErrProtectionLost, ""},
      {true, engine::StateBlocked, engine::ReasonHandshakeFailed, "", "m", true, &engine::ErrAllSilent, ""},
      {true, engine::StateError, engine::ReasonHandshakeFailed, "", "m", false, &engine::ErrAllSilentRetry, ""},
      {true, engine::StateError, engine::ReasonAttemptsExhausted, "", "m", false, &engine::ErrAllSilentRetry, ""},
      {true, engine::StateError, engine::ReasonAPIError, "NO_CAPACITY", "m", false, &engine::ErrAllSilentRetry, ""},
      {true, engine::StateError, engine::ReasonAPIError, "", "Нет мест", false, nullptr, "Нет мест"},
      {true, engine::StateError, engine::ReasonAPIError, "", "", false, nullptr, "способы маршрута не отвечают"},
      {false, engine::StateError, engine::ReasonHandshakeFailed, "", "узел молчит", true, nullptr, "узел молчит"},
      {true, engine::StateBlocked, engine::ReasonExistingVPNConflict, "", "Включён другой VPN", false, nullptr,
       "Включён другой VPN"},
  };
  for (const auto& c : cases) {
    ServiceStatus st;
    st.snapshot.State = c.state;
    st.snapshot.Reason = c.reason;
    st.snapshot.Fail = c.fail;
    st.snapshot.Message = c.message;
    st.snapshot.InternetClosed = c.closed;
    const Error err = Failure(c.killSwitch, st);
    SCOPED_TRACE(c.reason.str() + " ks=" + std::to_string(c.killSwitch));
    if (c.sentinel) {
      EXPECT_TRUE(Is(err, *c.sentinel)) << err.Message();
      EXPECT_EQ(err.Message(), c.sentinel->Message());  // the value itself, not a wrapper
    } else {
      EXPECT_FALSE(Is(err, engine::ErrAllSilent) || Is(err, engine::ErrAllSilentRetry) ||
                   Is(err, engine::ErrProtectionLost));
      EXPECT_EQ(err.Message(), c.text);
    }
  }
}

TEST_F(BackendTest, WatchToleratesNineFailedPollsAndEndsOnTheTenth) {
  auto gone = status(7, engine::StateError, [](ServiceStatus& s) { s.snapshot.Message = "узел пропал"; });
  auto up = status(7, engine::StateConnected);
  auto closed = status(7, engine::StateError, [](ServiceStatus& s) {
    s.snapshot.Reason = engine::ReasonHandshakeFailed;
    s.snapshot.InternetClosed = true;
  });
  struct Case {
    const char* name;
    std::vector<Result<std::string>> polls;  // after the status that ends DialList's wait
    bool killSwitch;
    std::string text;
    const Error* sentinel = nullptr;
  } cases[] = {
      {"nine failures", {pipeDown(), pipeDown(), pipeDown(), pipeDown(), pipeDown(), pipeDown(), pipeDown(),
                         pipeDown(), pipeDown(), gone}, false, "узел пропал"},
      {"ten failures", {pipeDown()}, false, "служба не отвечает: broken pipe"},
      {"a success resets the count",
       {pipeDown(), pipeDown(), pipeDown(), pipeDown(), pipeDown(), up, pipeDown(), pipeDown(), pipeDown(),
        pipeDown(), pipeDown(), pipeDown(), pipeDown(), pipeDown(), pipeDown(), gone},
       false, "узел пропал"},
      {"undecodable", {Result<std::string>("not json")}, false, ""},
      {"the session's kill switch", {up, closed}, true, "", &engine::ErrAllSilent},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Result<std::string>> script{up};
    script.insert(script.end(), c.polls.begin(), c.polls.end());
    sender_->script(script);
    auto r = dial(open(), c.killSwitch);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->session->Done().WaitFor(30s));
    auto err = r->session->Err();
    ASSERT_TRUE(err);
    if (c.sentinel) {
      EXPECT_TRUE(Is(*err, *c.sentinel)) << err->Message();
    } else if (c.text.empty()) {
      EXPECT_TRUE(err->Message().starts_with("служба не отвечает: ")) << err->Message();
    } else {
      EXPECT_EQ(err->Message(), c.text);
    }
  }
}

TEST_F(BackendTest, CloseAndDetachEndTheWatchQuietly) {
  for (bool detach : {false, true}) {
    sender_->script({status(7, engine::StateConnected)});
    clock_.SetAutoAdvance(false);  // the watch waits for its first poll
    auto r = dial(open());
    ASSERT_TRUE(r);
    auto* d = tunnel::Query<engine::Detacher>(r->session);
    ASSERT_NE(d, nullptr);
    if (detach)
      d->Detach();
    else
      ASSERT_TRUE(r->session->Close());
    EXPECT_TRUE(r->session->Done().WaitFor(10s));
    EXPECT_FALSE(r->session->Err());
    r->session.reset();  // joins the watch
    EXPECT_EQ(sender_->count("stop"), 0);
    clock_.SetAutoAdvance(true);
  }
}

TEST_F(BackendTest, CloseCutsAHungPollShort) {
  sender_->script({status(7, engine::StateConnected)});
  auto r = dial(open());
  ASSERT_TRUE(r);
  sender_->hangStatus();
  ASSERT_TRUE(sender_->hung.WaitFor(10s));
  ASSERT_TRUE(r->session->Close());  // returns once the watch has
  ASSERT_TRUE(sender_->hangEnd());
  EXPECT_TRUE(Is(*sender_->hangEnd(), ErrCanceled)) << sender_->hangEnd()->Message();
}

TEST_F(BackendTest, GuardMirrorsTheServiceAndStopsOnlyAfterEngage) {
  auto g = b_->Guard();
  EXPECT_EQ(g, b_->Guard());
  EXPECT_NE(tunnel::Query<engine::KillSwitchOnly>(g), nullptr);
  EXPECT_NE(tunnel::Query<engine::LiveTunnelGuard>(g), nullptr);

  sender_->script({status(7, engine::StateConnected)});
  ASSERT_TRUE(g->Release());
  EXPECT_FALSE(g->TunnelUp());
  EXPECT_TRUE(sender_->requests().empty());

  ASSERT_TRUE(g->Engage(12, {*ParsePrefix("203.0.113.9/32")}));
  EXPECT_TRUE(sender_->requests().empty());
  EXPECT_TRUE(g->TunnelUp());
  sender_->script({status(7, engine::StateReconnecting)});
  EXPECT_FALSE(g->TunnelUp());

  sender_->setStopReply(servicepipe::EncodeReply({false, 0, "занято"}));
  auto rel = g->Release();
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "служба не остановила туннель: занято");
  ASSERT_TRUE(g->Release());  // no longer engaged: nothing sent
  EXPECT_EQ(sender_->count("stop"), 1);

  // The guard keeps the backend alive.
  std::weak_ptr<Backend> weak = b_;
  b_.reset();
  EXPECT_FALSE(weak.expired());
  g.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(BackendTest, LiveTunnelIsThisAccountsOnly) {
  struct Case {
    bool live;
    std::string serviceAccount;
    bool haveAccount;
    bool wantLive, wantAny;
  } cases[] = {
      {true, "acc-2", true, false, true},
      {true, "acc-1", true, true, true},
      {true, "acc-2", false, true, true},
      {true, "", true, true, true},
      {false, "acc-1", true, false, false},
  };
  for (const auto& c : cases) {
    b_->Account = c.haveAccount ? std::function<std::string()>([] { return "acc-1"; }) : nullptr;
    sender_->script({status(7, engine::StateConnected, [&](ServiceStatus& s) {
      s.live = c.live;
      s.account = c.serviceAccount;
    })});
    EXPECT_EQ(b_->LiveTunnel(), c.wantLive) << c.serviceAccount << c.haveAccount;
    EXPECT_EQ(b_->AnyLiveTunnel(), c.wantAny);
  }
  sender_->script({pipeDown()});
  EXPECT_FALSE(b_->LiveTunnel());
  EXPECT_FALSE(b_->AnyLiveTunnel());
}

TEST_F(BackendTest, StopOrphan) {
  auto logs = std::make_shared<MemoryHandler>();
  b_->Log = Logger(logs);

  sender_->script({status(7, engine::StateIdle)});
  EXPECT_FALSE(b_->StopOrphan(Background()));
  sender_->script({pipeDown()});
  EXPECT_FALSE(b_->StopOrphan(Background()));
  EXPECT_EQ(sender_->count("stop"), 0);

  sender_->script({status(7, engine::StateError, [](ServiceStatus& s) { s.live = true; })});
  EXPECT_TRUE(b_->StopOrphan(Background()));
  EXPECT_EQ(sender_->count("stop"), 1);

  sender_->setStopReply(pipeDown());
  EXPECT_FALSE(b_->StopOrphan(Background()));
  EXPECT_TRUE(logs->Has("туннель службы не снят", Level::Warn));
}

TEST_F(BackendTest, StatsComeFromTheServiceSnapshot) {
  sender_->script({status(7, engine::StateConnected, [](ServiceStatus& s) {
    s.snapshot.BytesUp = 1200;
    s.snapshot.BytesDown = 34000;
  })});
  auto dev = open();
  auto st = dev->Stats();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (tunnel::Stats{.BytesUp = 1200, .BytesDown = 34000}));
  sender_->script({pipeDown()});
  auto bad = dev->Stats();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "служба не отвечает: broken pipe");
}

}  // namespace
}  // namespace ruvo::svcbackend
