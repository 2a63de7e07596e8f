// The backend and the lazy sender over the real service pipe: a Unix socket in a
// temporary directory served by a small handler.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/task.h"
#include "servicepipe/records.h"
#include "servicepipe_linux/socket.h"
#include "support/tempdir.h"
#include "svcbackend/backend.h"
#include "svcbackend/lazy_sender.h"

namespace ruvo::svcbackend {
namespace {

using namespace std::chrono_literals;
using servicepipe::ServiceStatus;

class PipeTest : public ::testing::Test {
 protected:
  void TearDown() override { stopServer(); }

  // A service that accepts any route, reports it up on interface 5 with the second
  // candidate active, and records the verbs it was sent.
  void startServer() {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    servicepipe::ServerOptions opts;
    opts.path = path_;
    opts.testPeerCheck = [](const servicepipe::Peer&) { return true; };
    auto handler = [this](std::string_view req) -> std::optional<std::string> {
      {
        std::lock_guard lk(mu_);
        verbs_.emplace_back(req.starts_with("connect:") ? "connect:" : std::string(req));
      }
      if (req.starts_with("connect:")) {
        auto r = servicepipe::DecodeConnectRequest(req.substr(8));
        if (!r) return servicepipe::EncodeReply({false, 0, r.error().Message()});
        return servicepipe::EncodeReply({true, 3, ""});
      }
      if (req == "status") {
        ServiceStatus s;
        s.seq = 3;
        s.live = true;
        s.activeId = "k2";
        s.snapshot.State = engine::StateConnected;
        s.snapshot.InterfaceIndex = 5;
        s.snapshot.InterfaceName = "ruvo0";
        return servicepipe::EncodeServiceStatus(s);
      }
      if (req == "stop") return servicepipe::EncodeReply({true, 0, ""});
      return servicepipe::EncodeReply({false, 0, "неизвестная команда"});
    };
    server_ = Go([ctx, handler, opts] { (void)servicepipe::Serve(ctx, handler, nullptr, opts); });
    ASSERT_EQ(WaitAny({opts.listening, server_.Done()}, 10s), 0) << "the service did not start listening";
  }
  void stopServer() {
    if (!server_.Valid()) return;
    cancel_();
    server_.Join();
    server_ = Task();
  }

  Result<std::unique_ptr<servicepipe::Client>> dial(const Context& ctx) {
    return servicepipe::Dial(ctx, {.path = path_, .testPeerCheck = [](const servicepipe::Peer&) { return true; }});
  }

  std::vector<std::string> verbs() {
    std::lock_guard lk(mu_);
    return verbs_;
  }

  testing::TempDir dir_;
  std::string path_ = dir_ / "service.sock";
  Task server_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::string> verbs_;
};

TEST_F(PipeTest, BackendDrivesTheServiceOverTheSocket) {
  startServer();
  auto client = dial(Background());
  ASSERT_TRUE(client) << client.error().Message();
  ManualClock clock;
  auto b = Backend::Make(std::shared_ptr<servicepipe::Client>(std::move(*client)), clock);
  auto env = std::make_shared<const manifest::Envelope>(manifest::Envelope{.raw = R"({"assignmentId":"a"})"});
  b->Envelope = [env] { return env; };
  b->PrivateKey = []() -> Result<std::string> { return std::string(32, '\x07'); };

  auto dev = b->Open(Background(), tunnel::Config{});
  ASSERT_TRUE(dev);
  auto up = b->DialList(Background(), std::vector<manifest::RouteEndpoint>(2), {"k1", "k2"}, *dev, false);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->index, 1);
  EXPECT_EQ((*dev)->Identity().InterfaceIndex, 5);
  EXPECT_TRUE(b->LiveTunnel());
  ASSERT_TRUE(up->session->Close());
  ASSERT_TRUE((*dev)->Close());
  EXPECT_EQ(verbs(), (std::vector<std::string>{"connect:", "status", "status", "stop"}));
}

TEST_F(PipeTest, LazySenderDialsOnFirstUseAndAgainAfterAFailedSend) {
  std::atomic<int> dials = 0;
  LazySender sender([&](const Context& ctx) -> Result<std::unique_ptr<servicepipe::Client>> {
    dials++;
    return dial(ctx);
  });
  auto [ctx, cancel] = WithTimeout(Background(), 10s);

  // No service yet: the dial's error, and the next send dials again.
  EXPECT_FALSE(sender.Send(ctx, "status"));
  EXPECT_EQ(dials, 1);
  startServer();
  ASSERT_TRUE(sender.Send(ctx, "status"));
  ASSERT_TRUE(sender.Send(ctx, "status"));
  EXPECT_EQ(dials, 2);  // the client is kept

  // The service goes away: the send fails and the client is forgotten; once the service
  // is back, the next send dials afresh.
  stopServer();
  EXPECT_FALSE(sender.Send(ctx, "status"));
  EXPECT_EQ(dials, 2);
  startServer();
  auto r = sender.Send(ctx, "status");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(dials, 3);
}

}  // namespace
}  // namespace ruvo::svcbackend
