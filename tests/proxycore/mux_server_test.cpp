// Mux.Cool through an Instance against a server of our own (tests/proxycore/mux_server.py,
// written apart from the client from the protocol's public description), which counts
// what it sees:
//
//   Instance ──VLESS cmd 3 + Mux.Cool (tcp)──► mux_server.py 127.0.0.1 ──► HTTP peer / UDP echoes
//
// Many TCP sessions at once within the concurrency, UDP datagrams kept whole with replies
// on the flow they answer, the UDP/443 policy, and hostile frames failing only what they
// touch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "proxycore/instance.h"
#include "proxycore/mux.h"
#include "proxycore/peers.h"
#include "support/command.h"

namespace ruvo::proxycore {
namespace {

using namespace testpeers;

constexpr const char* kUuid = "0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

Context deadline(Duration d = 30s) { return testpeers::TestDeadline(d); }

bool patternOk(const std::vector<std::uint8_t>& b, std::uint64_t n) { return testpeers::PatternOk(b, n); }

struct MuxServer {
  std::unique_ptr<testing::Process> process;
  std::uint16_t port = 0;
  explicit MuxServer(std::optional<std::uint16_t> udp443To = std::nullopt) {
    std::vector<std::string> args = {"/usr/bin/python3", RUVO_MUX_SERVER, kUuid};
    if (udp443To) {
      args.emplace_back("--udp443-to");
      args.push_back(std::to_string(*udp443To));
    }
    process = std::make_unique<testing::Process>(args);
    const auto line = process->ReadLine();
    EXPECT_TRUE(line && line->rfind("ready ", 0) == 0) << (line ? *line : "no line");
    if (line && line->size() > 6) port = static_cast<std::uint16_t>(std::stoi(line->substr(6)));
  }
};

std::string config(std::uint16_t port, int concurrency, const char* udp443 = "allow") {
  return fmt::format(R"({{"stats": {{}},
    "policy": {{"system": {{"statsOutboundUplink": true, "statsOutboundDownlink": true}}}},
    "outbounds": [{{"tag": "proxy", "protocol": "vless",
       "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
       "streamSettings": {{"network": "tcp"}},
       "mux": {{"enabled": true, "concurrency": {}, "xudpProxyUDP443": "{}"}}}},
      {{"tag": "direct", "protocol": "freedom"}}],
    "routing": {{"domainStrategy": "AsIs", "rules": []}}}})",
                     port, kUuid, concurrency, udp443);
}

std::shared_ptr<Instance> start(const std::string& cfg, unsigned loops = 1) {
  auto inst = Instance::Start(cfg, {.loopThreads = loops});
  EXPECT_TRUE(inst) << inst.error().Message();
  return inst ? *inst : nullptr;
}

// The server's counters, asked for through the instance itself.
nlohmann::json serverStats(Instance& inst) {
  auto c = inst.DialTcp("stats.test", 1);
  if (!c) return {};
  std::string text;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, deadline());
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

// The failure a flow ends with, after it sent `what`.
std::optional<Error> failureOf(Instance& inst, const Destination& d) {
  Link link;
  if (auto st = inst.Dispatch(d, link); !st) return st.error();
  (void)link.up->Write(Bytes{'h', 'i'});
  for (;;) {
    auto c = link.down->ReadChunk(deadline(15s));
    if (!c) return c.error();
  }
}

// Twenty-four flows open at once over two loops with a concurrency of four: each loop's
// twelve sessions take exactly three connections, never more than four sessions on one,
// and every download and upload arrives intact.
TEST(MuxServer, ManyTcpSessionsWithinTheConcurrency) {
  MuxServer server;
  ASSERT_NE(server.port, 0);
  HttpPeer http;
  auto inst = start(config(server.port, 4), 2);
  ASSERT_TRUE(inst);
  constexpr int kFlows = 24;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kFlows; ++i) {
    auto c = inst->DialTcp("127.0.0.1", http.Port());
    ASSERT_TRUE(c) << c.error().Message();
    conns.push_back(std::move(*c));
  }
  std::vector<std::string> failures(kFlows);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFlows; ++i) {
    threads.emplace_back([&, i] {
      const std::uint64_t n = 150000 + 7919 * static_cast<std::uint64_t>(i);
      if (i % 3 == 2) {
        std::vector<std::uint8_t> body(n);
        for (std::uint64_t k = 0; k < n; ++k) body[k] = PatternByte(k + 11);
        auto r = HttpExchange(*conns[i], PostRequest(n), body, deadline());
        if (!r) failures[i] = r.error().Message();
        else if (std::string(r->body.begin(), r->body.end()) != Sha256Hex(body.data(), body.size()))
          failures[i] = "upload checksum differs";
      } else {
        auto r = HttpExchange(*conns[i], GetRequest(n), {}, deadline());
        if (!r) failures[i] = r.error().Message();
        else if (!patternOk(r->body, n)) failures[i] = "download differs";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kFlows; ++i) EXPECT_EQ(failures[i], "") << "flow " << i;
  conns.clear();
  auto s = serverStats(*inst);
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_EQ(s["connections"], 6) << s.dump();
  EXPECT_EQ(s["maxConcurrent"], 4) << s.dump();
}

// UDP flows to two destinations share one connection; each datagram comes back whole
// (1 byte to 60000 bytes) and on the flow it answers, though the server names each
// reply's source in its Keep frames.
TEST(MuxServer, UdpDatagramsKeepTheirBoundariesAndFlows) {
  MuxServer server;
  ASSERT_NE(server.port, 0);
  UdpEcho a, b;
  auto inst = start(config(server.port, 8));
  ASSERT_TRUE(inst);
  const std::size_t sizes[] = {1, 100, 1400, 9000, 60000};
  constexpr int kFlows = 6;
  std::vector<Link> links(kFlows);
  for (int f = 0; f < kFlows; ++f) {
    const std::uint16_t port = f % 2 ? b.Port() : a.Port();
    ASSERT_TRUE(inst->Dispatch({"127.0.0.1", port, Network::Udp}, links[f]));
  }
  auto datagram = [](int f, std::size_t n) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(f * 31 + i * 7);
    return d;
  };
  // One datagram in flight per flow at a time: the echo and the relay are UDP, and the
  // check is about boundaries and addressing, not loss.
  for (std::size_t n : sizes) {
    for (int f = 0; f < kFlows; ++f) ASSERT_TRUE(links[f].up->Write(datagram(f, n)));
    for (int f = 0; f < kFlows; ++f) {
      auto got = links[f].down->ReadChunk(deadline(10s));
      ASSERT_TRUE(got) << "flow " << f << " size " << n << ": " << got.error().Message();
      EXPECT_EQ(*got, datagram(f, n)) << "flow " << f << " size " << n;
    }
  }
  auto s = serverStats(*inst);
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_EQ(s["connections"], 1) << s.dump();
  const auto dests = s["udpDestinations"];
  EXPECT_EQ(dests.size(), 2u) << s.dump();
  for (auto& l : links) l.Cancel(Error::New("done"));
}

// "xudpProxyUDP443": a UDP flow to port 443 is refused ("reject"), carried as a Mux.Cool
// session ("allow"), or carried by a VLESS UDP request of its own ("skip"). The server
// hands port 443 to a local echo.
TEST(MuxServer, Udp443PolicyRejectsMultiplexesOrSkips) {
  UdpEcho echo;
  struct Case {
    const char* policy;
    bool carried;
    int inMux, plain;
  } cases[] = {{"reject", false, 0, 0}, {"allow", true, 1, 0}, {"skip", true, 0, 1}};
  for (const auto& c : cases) {
    MuxServer server(echo.Port());
    ASSERT_NE(server.port, 0);
    auto inst = start(config(server.port, 8, c.policy));
    ASSERT_TRUE(inst);
    Link link;
    ASSERT_TRUE(inst->Dispatch({"127.0.0.1", 443, Network::Udp}, link)) << c.policy;
    (void)link.up->Write(Bytes{'q', 'u', 'i', 'c'});
    auto got = link.down->ReadChunk(deadline(10s));
    if (c.carried) {
      ASSERT_TRUE(got) << c.policy << ": " << got.error().Message();
      EXPECT_EQ(*got, (Bytes{'q', 'u', 'i', 'c'})) << c.policy;
    } else {
      ASSERT_FALSE(got) << c.policy;
      EXPECT_TRUE(Is(got.error(), ErrBlocked)) << c.policy << ": " << got.error().Message();
    }
    auto s = serverStats(*inst);
    ASSERT_TRUE(s.is_object()) << s.dump();
    EXPECT_EQ(s["udp443Mux"], c.inMux) << c.policy << " " << s.dump();
    EXPECT_EQ(s["udp443Plain"], c.plain) << c.policy << " " << s.dump();
    link.Cancel(Error::New("done"));
  }
}

// A refused frame (metadata over 512 bytes, an address cut short) fails its own session
// while the connection's other sessions go on; a frame cut off by the end of the
// connection fails that connection's sessions and nothing on other connections.
TEST(MuxServer, HostileFramesFailOnlyWhatTheyTouch) {
  HttpPeer http;
  {
    MuxServer server;
    ASSERT_NE(server.port, 0);
    auto inst = start(config(server.port, 8));
    ASSERT_TRUE(inst);
    auto healthy = inst->DialTcp("127.0.0.1", http.Port());
    ASSERT_TRUE(healthy);
    const std::pair<Destination, const char*> bad[] = {
        {{"oversize.test", 80, Network::Tcp}, "длиннее 512 байт"},
        {{"badaddr.test", 53, Network::Udp}, "усечённый адрес"},
    };
    for (const auto& [dest, says] : bad) {
      auto e = failureOf(*inst, dest);
      ASSERT_TRUE(e) << says;
      EXPECT_TRUE(Is(*e, mux::ErrMux)) << e->Message();
      EXPECT_NE(e->Message().find(says), std::string::npos) << e->Message();
    }
    auto r = HttpExchange(**healthy, GetRequest(300000), {}, deadline());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(patternOk(r->body, 300000));
    auto s = serverStats(*inst);
    EXPECT_EQ(s["connections"], 1) << s.dump();
  }
  {
    MuxServer server;
    ASSERT_NE(server.port, 0);
    auto inst = start(config(server.port, 1));
    ASSERT_TRUE(inst);
    auto other = inst->DialTcp("127.0.0.1", http.Port());  // a connection of its own
    ASSERT_TRUE(other);
    auto e = failureOf(*inst, {"truncate.test", 80, Network::Tcp});
    ASSERT_TRUE(e);
    EXPECT_TRUE(Is(*e, mux::ErrMux)) << e->Message();
    EXPECT_NE(e->Message().find("посреди кадра"), std::string::npos) << e->Message();
    auto r = HttpExchange(**other, GetRequest(300000), {}, deadline());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(patternOk(r->body, 300000));
  }
}

}  // namespace
}  // namespace ruvo::proxycore
