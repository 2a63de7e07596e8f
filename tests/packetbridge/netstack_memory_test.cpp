// The stack over an in-memory port: packets the test writes as bytes go in, the packets
// the stack writes come out, and a dispatcher that only records shows which flows the
// stack handed over and with what. The real TUN device, real servers and the proxy core
// are in tests/packetbridge_linux.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "packetbridge/netstack.h"
#include "packetbridge/udp_packet.h"

namespace ruvo::packetbridge {
namespace {

using namespace std::chrono_literals;
using proxycore::Bytes;

class MemoryPort : public PacketPort {
 public:
  void Push(std::vector<std::uint8_t> p) {
    {
      std::lock_guard lk(mu_);
      in_.push_back(std::move(p));
      woken_ = true;
    }
    cv_.notify_all();
  }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (in_.empty()) return std::size_t{0};
    auto p = std::move(in_.front());
    in_.pop_front();
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  Status Write(std::span<const std::uint8_t> packet) override {
    {
      std::lock_guard lk(mu_);
      out_.emplace_back(packet.begin(), packet.end());
    }
    cv_.notify_all();
    return Ok();
  }
  void Wait(Duration limit) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return woken_ || !in_.empty(); });
    woken_ = false;
  }
  void Wake() override {
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // The first packet the stack wrote, waiting up to 10 s for it.
  std::optional<std::vector<std::uint8_t>> Written() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return !out_.empty(); })) return std::nullopt;
    auto p = std::move(out_.front());
    out_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> in_, out_;
  bool woken_ = false;
};

// Keeps every flow it is given and never reads: the core behind it is "busy".
class RecordingDispatcher : public proxycore::Dispatcher {
 public:
  Status Dispatch(const proxycore::Destination& d, proxycore::Link link, const proxycore::FlowSource&) override {
    std::lock_guard lk(mu);
    flows.push_back({d, link});
    return Ok();
  }
  std::mutex mu;
  std::vector<std::pair<proxycore::Destination, proxycore::Link>> flows;
};

Addr A(const char* s) { return *ParseAddr(s); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(NetStackRules, MtuAndStallRule) {
  EXPECT_EQ(EffectiveMTU(0), 1280);
  EXPECT_EQ(EffectiveMTU(-1), 1280);
  EXPECT_EQ(EffectiveMTU(1420), 1420);

  struct Case {
    const char* what;
    std::int64_t upAgo, downAgo;  // ms before now; -1: never
    bool stalled;
  };
  const std::int64_t now = 100'000, d = 15'000;
  for (const Case& c : {Case{"sent 12 s ago, nothing back for 20 s", 12'000, 20'000, true},
                        Case{"sent 12 s ago, never anything back", 12'000, -1, true},
                        Case{"sent 16 s ago: the application is quiet", 16'000, 20'000, false},
                        Case{"an answer 10 s ago", 12'000, 10'000, false},
                        Case{"never sent", -1, -1, false},
                        Case{"sent exactly at the limit", 15'000, 20'000, true},
                        Case{"answer exactly at the limit", 12'000, 15'000, false}}) {
    const auto at = [&](std::int64_t ago) { return ago < 0 ? 0 : now - ago; };
    EXPECT_EQ(IsStalled(at(c.upAgo), at(c.downAgo), now, d), c.stalled) << c.what;
  }
}

TEST(NetStackRules, UdpPacketOfOneFamilyOnly) {
  EXPECT_TRUE(BuildUdpPacket({A("10.0.0.1"), 53}, {A("fd00::1"), 4000}, B("x")).empty());
  EXPECT_TRUE(BuildUdpPacket({A("10.0.0.1"), 53}, {A("10.0.0.2"), 4000}, Bytes(70'000)).empty());
  const auto p = BuildUdpPacket({A("fd00::5"), 53}, {A("fd00::2"), 4000}, B("abc"));
  ASSERT_EQ(p.size(), 40u + 8 + 3);
  EXPECT_EQ(p[0] >> 4, 6);
  EXPECT_EQ(p[6], 17);
  EXPECT_EQ(p[7], 64);
}

// The UDP flow table: grouping by source, the queue of 16, the reply packet, the end.
TEST(NetStackUdp, FlowsBySourceWithBoundedQueue) {
  auto port = std::make_shared<MemoryPort>();
  auto disp = std::make_shared<RecordingDispatcher>();
  const Endpoint app{A("10.78.0.2"), 40000}, server{A("10.77.0.5"), 53}, other{A("10.77.0.9"), 5353};
  // Queued before the stack starts, so that one batch reads them all.
  port->Push({0x50, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 78, 0, 2, 10, 77, 0, 5});  // version 5
  port->Push({0x45, 0, 0});                                                           // truncated
  port->Push(BuildUdpPacket(app, server, B("q0")));
  port->Push(BuildUdpPacket(app, other, B("to another")));
  for (int i = 2; i < 20; ++i) port->Push(BuildUdpPacket(app, server, B(fmt::format("q{}", i))));
  port->Push(BuildUdpPacket(app, server, {}));  // empty: carried nowhere

  auto stack = NewNetStack(port, 0, disp);
  ASSERT_TRUE(stack) << stack.error().Message();
  EXPECT_EQ((*stack)->MTU(), 1280);
  ASSERT_TRUE(eventually([&] { return (*stack)->Counts().udp == 1; }));

  proxycore::Link link;
  {
    std::lock_guard lk(disp->mu);
    ASSERT_EQ(disp->flows.size(), 1u);
    EXPECT_EQ(disp->flows[0].first.host, "10.77.0.5");
    EXPECT_EQ(disp->flows[0].first.port, 53);
    EXPECT_EQ(disp->flows[0].first.network, proxycore::Network::Udp);
    link = disp->flows[0].second;
  }
  ASSERT_EQ(link.up->Chunks(), kUdpQueue);
  EXPECT_EQ(link.up->TryRead(), B("q0"));
  EXPECT_EQ(link.up->TryRead(), B("to another"));  // the first flow carries it, to the first destination
  EXPECT_EQ(link.up->TryRead(), B("q2"));

  // A reply comes back as one packet from the flow's destination to the application.
  ASSERT_TRUE(*link.down->Write(B("answer")));
  auto out = port->Written();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, BuildUdpPacket(server, app, B("answer")));

  link.down->Close();
  EXPECT_TRUE(eventually([&] { return (*stack)->Counts().udp == 0; }));
  while (link.up->TryRead()) {
  }
  EXPECT_TRUE(link.up->Ended());
  EXPECT_FALSE(link.up->Err());

  // The source is free again: its next datagram opens a new flow.
  port->Push(BuildUdpPacket(app, other, B("again")));
  ASSERT_TRUE(eventually([&] { return (*stack)->Counts().udp == 1; }));
  {
    std::lock_guard lk(disp->mu);
    ASSERT_EQ(disp->flows.size(), 2u);
    EXPECT_EQ(disp->flows[1].first.host, "10.77.0.9");
    link = disp->flows[1].second;
  }
  (*stack)->Close();
  EXPECT_TRUE((*stack)->Wait(0s));
  EXPECT_EQ(link.up->TryRead(), B("again"));
  EXPECT_TRUE(link.up->Ended());
  EXPECT_TRUE(Is(link.up->Err(), ErrStackClosed));
  EXPECT_EQ((*stack)->Counts().udp, 0);
  EXPECT_EQ((*stack)->StalledTCP(1s), 0);
}

// A device that fails ends the reading with its error, offered once.
TEST(NetStackPort, ReadFailureIsReported) {
  class Broken : public MemoryPort {
    Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(Error::New("устройство закрыто")); }
  };
  auto stack = NewNetStack(std::make_shared<Broken>(), 1420, std::make_shared<RecordingDispatcher>());
  ASSERT_TRUE(stack);
  ASSERT_TRUE((*stack)->Wait(10s));
  auto err = (*stack)->Failed()->TryPop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "устройство закрыто");
  EXPECT_FALSE((*stack)->Failed()->TryPop());
}

}  // namespace
}  // namespace ruvo::packetbridge
