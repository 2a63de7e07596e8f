// The stack over an in-memory port: packets the test writes as bytes go in, the packets
// the stack writes come out, and a dispatcher that only records shows which flows the
// stack handed over and with what. The real TUN device, real servers and the proxy core
// are in tests/packetbridge_linux.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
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
  std::size_t WrittenCount() {
    std::lock_guard lk(mu_);
    return out_.size();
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


// A bare IPv4 TCP segment (no options) with its checksums.
std::vector<std::uint8_t> Tcp4(const Endpoint& from, const Endpoint& to, std::uint32_t seq, std::uint32_t ack,
                               std::uint8_t flags) {
  std::vector<std::uint8_t> p(40);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = 6;
  std::memcpy(&p[12], from.addr.Bytes(), 4);
  std::memcpy(&p[16], to.addr.Bytes(), 4);
  const std::uint16_t ipck = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, {p.data(), 20})));
  p[10] = static_cast<std::uint8_t>(ipck >> 8);
  p[11] = static_cast<std::uint8_t>(ipck);
  std::uint8_t* t = &p[20];
  t[0] = static_cast<std::uint8_t>(from.port >> 8);
  t[1] = static_cast<std::uint8_t>(from.port);
  t[2] = static_cast<std::uint8_t>(to.port >> 8);
  t[3] = static_cast<std::uint8_t>(to.port);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xff;
  t[15] = 0xff;
  std::uint32_t sum = ChecksumAdd(0, {&p[12], 8}) + 6 + 20;
  sum = ChecksumAdd(sum, {t, 20});
  const std::uint16_t ck = static_cast<std::uint16_t>(~ChecksumFold(sum));
  t[16] = static_cast<std::uint8_t>(ck >> 8);
  t[17] = static_cast<std::uint8_t>(ck);
  return p;
}

struct Segment {
  Endpoint from, to;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
};
Segment ParseTcp4(const std::vector<std::uint8_t>& p) {
  const auto u32 = [&](std::size_t o) {
    return static_cast<std::uint32_t>(p[o] << 24 | p[o + 1] << 16 | p[o + 2] << 8 | p[o + 3]);
  };
  const std::size_t hl = (p[0] & 0xf) * 4u;
  Segment s;
  s.from = {Addr::V4({p[12], p[13], p[14], p[15]}), static_cast<std::uint16_t>(p[hl] << 8 | p[hl + 1])};
  s.to = {Addr::V4({p[16], p[17], p[18], p[19]}), static_cast<std::uint16_t>(p[hl + 2] << 8 | p[hl + 3])};
  s.seq = u32(hl + 4);
  s.ack = u32(hl + 8);
  s.flags = p[hl + 13];
  return s;
}

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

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

// With the table full, a new source ends the flow idle longest.
TEST(NetStackUdp, FullTableEvictsTheLongestIdle) {
  auto port = std::make_shared<MemoryPort>();
  auto disp = std::make_shared<RecordingDispatcher>();
  auto stack = NewNetStack(port, 1420, disp, {.maxUdpFlows = 2});
  ASSERT_TRUE(stack);
  const Endpoint server{A("10.77.0.5"), 53};
  const auto from = [](std::uint16_t p) { return Endpoint{A("10.78.0.2"), p}; };
  const auto flowsSeen = [&](std::size_t n) {
    return eventually([&] {
      std::lock_guard lk(disp->mu);
      return disp->flows.size() == n;
    });
  };
  port->Push(BuildUdpPacket(from(1), server, B("a")));
  ASSERT_TRUE(flowsSeen(1));
  port->Push(BuildUdpPacket(from(2), server, B("b")));
  ASSERT_TRUE(flowsSeen(2));
  std::this_thread::sleep_for(20ms);  // the two flows' last datagrams apart in time
  port->Push(BuildUdpPacket(from(1), server, B("a again")));  // 2 is now the idle one
  port->Push(BuildUdpPacket(from(3), server, B("c")));
  ASSERT_TRUE(flowsSeen(3));
  std::vector<proxycore::Link> links;
  {
    std::lock_guard lk(disp->mu);
    for (auto& f : disp->flows) links.push_back(f.second);
  }
  EXPECT_EQ((*stack)->Counts().udp, 2);
  EXPECT_TRUE(Is(links[1].up->Err(), ErrEvicted));
  EXPECT_FALSE(links[0].up->Err());
  EXPECT_EQ(links[0].up->Chunks(), 2u);
  EXPECT_FALSE(links[2].up->Err());
  (*stack)->Close();
}

// Any address and port is accepted; at most the configured number of handshakes wait at
// once, counted out again when one completes or is reset.
TEST(NetStackTcp, AnyDestinationAndPendingHandshakeLimit) {
  auto port = std::make_shared<MemoryPort>();
  auto disp = std::make_shared<RecordingDispatcher>();
  auto stack = NewNetStack(port, 1420, disp, {.maxPendingTcp = 2});
  ASSERT_TRUE(stack);
  const Endpoint server{A("203.0.113.9"), 8443};
  const Endpoint a{A("10.78.0.2"), 1000}, b{A("10.78.0.2"), 1001}, c{A("10.78.0.2"), 1002};

  std::map<std::uint16_t, Segment> synAck;  // by the application's port
  const auto expectSynAck = [&](const Endpoint& app) {
    auto out = port->Written();
    ASSERT_TRUE(out);
    const Segment s = ParseTcp4(*out);
    EXPECT_EQ(s.flags, kSyn | kAck);
    EXPECT_EQ(s.from, server);  // answered from the address the application asked for
    EXPECT_EQ(s.to, app);
    EXPECT_EQ(s.ack, 101u);
    synAck[app.port] = s;
  };
  port->Push(Tcp4(a, server, 100, 0, kSyn));
  expectSynAck(a);
  port->Push(Tcp4(b, server, 100, 0, kSyn));
  expectSynAck(b);
  port->Push(Tcp4(c, server, 100, 0, kSyn));  // over the limit: dropped
  // A datagram behind it shows when the SYN was read: by then nothing answered it.
  port->Push(BuildUdpPacket(a, server, B("marker")));
  ASSERT_TRUE(eventually([&] { return (*stack)->Counts().udp == 1; }));
  EXPECT_EQ(port->WrittenCount(), 0u);
  EXPECT_EQ((*stack)->Counts().tcpPending, 2);

  // A reset in the handshake frees a place; the retried SYN gets its answer.
  port->Push(Tcp4(a, server, 101, 0, kRst));
  ASSERT_TRUE(eventually([&] { return (*stack)->Counts().tcpPending == 1; }));
  port->Push(Tcp4(c, server, 100, 0, kSyn));
  expectSynAck(c);

  // The handshake completes: the connection goes to the dispatcher, to where it was sent.
  port->Push(Tcp4(b, server, 101, synAck[b.port].seq + 1, kAck));
  ASSERT_TRUE(eventually([&] { return (*stack)->Counts().tcp == 1; }));
  EXPECT_EQ((*stack)->Counts().tcpPending, 1);
  proxycore::Link link;
  {
    std::lock_guard lk(disp->mu);
    ASSERT_EQ(disp->flows.size(), 2u);  // the marker's, then the connection's
    EXPECT_EQ(disp->flows[1].first.host, "203.0.113.9");
    EXPECT_EQ(disp->flows[1].first.port, 8443);
    EXPECT_EQ(disp->flows[1].first.network, proxycore::Network::Tcp);
    link = disp->flows[1].second;
  }
  // The core's end with an error resets the connection.
  link.down->Close(Error::New("отказ"));
  for (;;) {
    auto out = port->Written();
    ASSERT_TRUE(out);
    const Segment s = ParseTcp4(*out);
    if (s.to != b) continue;
    EXPECT_TRUE(s.flags & kRst);
    break;
  }
  EXPECT_TRUE(eventually([&] { return (*stack)->Counts().tcp == 0; }));
  (*stack)->Close();
}

// A connection the core ended cleanly: FIN after the data, TIME-WAIT once the application
// closed too, and TIME-WAIT trimmed to the cap.
TEST(NetStackTcp, CleanCloseAndTimeWaitCap) {
  for (int cap : {kMaxTimeWait, 0}) {
    SCOPED_TRACE(cap);
    auto port = std::make_shared<MemoryPort>();
    auto disp = std::make_shared<RecordingDispatcher>();
    auto stack = NewNetStack(port, 1420, disp, {.maxTimeWait = cap});
    ASSERT_TRUE(stack);
    const Endpoint server{A("192.0.2.80"), 80}, app{A("10.78.0.2"), 3000};
    port->Push(Tcp4(app, server, 100, 0, kSyn));
    auto sa = port->Written();
    ASSERT_TRUE(sa);
    const std::uint32_t iss = ParseTcp4(*sa).seq;
    port->Push(Tcp4(app, server, 101, iss + 1, kAck));
    ASSERT_TRUE(eventually([&] { return (*stack)->Counts().tcp == 1; }));
    proxycore::Link link;
    {
      std::lock_guard lk(disp->mu);
      link = disp->flows[0].second;
    }
    ASSERT_TRUE(*link.down->Write(B("hello")));
    link.down->Close();
    // The data, then the FIN (together or apart).
    std::uint32_t finSeq = 0;
    std::size_t got = 0;
    while (finSeq == 0) {
      auto out = port->Written();
      ASSERT_TRUE(out);
      const Segment s = ParseTcp4(*out);
      ASSERT_FALSE(s.flags & kRst);
      got += out->size() - 40;
      if (s.flags & kFin) finSeq = s.seq + static_cast<std::uint32_t>(out->size() - 40);
    }
    EXPECT_EQ(got, 5u);
    // The application acknowledges and closes its side.
    port->Push(Tcp4(app, server, 101, finSeq + 1, kAck | kFin));
    ASSERT_TRUE(eventually([&] { return (*stack)->Counts().tcp == 0; }));
    if (cap > 0) {
      ASSERT_TRUE(eventually([&] { return (*stack)->Counts().timeWait == 1; }));
    } else {
      EXPECT_TRUE(eventually([&] { return (*stack)->Counts().timeWait == 0; }));
    }
    (*stack)->Close();
  }
}

// Two stacks in one process share lwIP but not connections: each answers on its own port
// and keeps working when the other closes.
TEST(NetStackTcp, TwoStacksSideBySide) {
  auto portA = std::make_shared<MemoryPort>(), portB = std::make_shared<MemoryPort>();
  auto dispA = std::make_shared<RecordingDispatcher>(), dispB = std::make_shared<RecordingDispatcher>();
  auto a = NewNetStack(portA, 1420, dispA);
  auto b = NewNetStack(portB, 1420, dispB);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  const Endpoint server{A("198.51.100.7"), 443}, app{A("10.78.0.2"), 2000};
  portA->Push(Tcp4(app, server, 100, 0, kSyn));
  auto outA = portA->Written();
  ASSERT_TRUE(outA);
  // The same four-tuple on the other stack is a connection of its own.
  portB->Push(Tcp4(app, server, 500, 0, kSyn));
  auto outB = portB->Written();
  ASSERT_TRUE(outB);
  EXPECT_EQ(ParseTcp4(*outB).ack, 501u);
  EXPECT_EQ((*a)->Counts().tcpPending, 1);
  EXPECT_EQ((*b)->Counts().tcpPending, 1);

  // Closing one resets its own handshake only.
  (*a)->Close();
  auto rst = portA->Written();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(ParseTcp4(*rst).flags & kRst);
  portB->Push(Tcp4(app, server, 501, ParseTcp4(*outB).seq + 1, kAck));
  ASSERT_TRUE(eventually([&] { return (*b)->Counts().tcp == 1; }));
  EXPECT_EQ(portA->WrittenCount(), 0u);
  EXPECT_EQ(portB->WrittenCount(), 0u);
  {
    std::lock_guard lk(dispA->mu);
    EXPECT_TRUE(dispA->flows.empty());
  }
  std::lock_guard lk(dispB->mu);
  ASSERT_EQ(dispB->flows.size(), 1u);
  EXPECT_EQ(dispB->flows[0].first.host, "198.51.100.7");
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
