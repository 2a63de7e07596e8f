// The AmneziaWG disguise between two of our devices in two namespaces, read back from the
// wire with a raw capture: signature packets, junk packets, padded handshake messages,
// the H1..H4 type values — and the cookie reply of a responder under load.
#include <gtest/gtest.h>

#include <map>

#include "awg/wire.h"
#include "pair.h"

namespace ruvo::awg::linuxdev {
namespace {

using namespace testbed;

class AwgObfuscation : public NetnsSuite {};

constexpr std::uint32_t kH1 = 1585937234, kH2 = 2014389541, kH3 = 3303005893, kH4 = 420171777;
constexpr const char* kObfuscation =
    "jc=3\njmin=40\njmax=70\ns1=15\ns2=25\nh1=1585937234\nh2=2014389541\nh3=3303005893\nh4=420171777\n"
    "i1=<b 0xc0ffee><r 10><t>\ni2=<rc 8><t>\n";

TEST_F(AwgObfuscation, EveryParameterOnTheWire) {
  KeyPair a, b;
  LinuxDeviceOptions initOpts;
  initOpts.timing.rekeyTimeout = std::chrono::seconds(1);  // the retry after the cookie comes soon
  LinuxDeviceOptions respOpts;
  respOpts.forceUnderLoad = true;  // the first initiation gets a cookie reply
  OurPeer responder(pair_->b, "awgr", "10.99.0.2/24", respOpts, /*vnet=*/true);
  ASSERT_TRUE(responder.Start("private_key=" + b.PrivHex() + "\nlisten_port=51830\n" + kObfuscation +
                              "public_key=" + a.PubHex() + "\nallowed_ip=10.99.0.1/32\n"));
  OurPeer initiator(pair_->a, "awgi", "10.99.0.1/24", initOpts);
  Capture wire(pair_->a, "veth-a");
  ASSERT_TRUE(initiator.Start("private_key=" + a.PrivHex() + "\nlisten_port=51831\n" + kObfuscation +
                              "public_key=" + b.PubHex() + "\nendpoint=10.77.0.2:51830\nallowed_ip=10.99.0.2/32\n"));
  // Traffic makes the initiator start the handshake. Once the pings have their replies,
  // the capture holds the whole exchange.
  EXPECT_GE(Ping(pair_->a, "10.99.0.2", 8), 5);
  auto seen = wire.Collect(std::chrono::milliseconds(0), [](const Capture::Udp& u) {
    return (u.sport == 51831 && u.dport == 51830) || (u.sport == 51830 && u.dport == 51831);
  });
  ASSERT_TRUE(initiator.WaitHandshake(std::chrono::seconds(1)));

  // Classify every datagram by what it must be.
  int sig1 = 0, sig2 = 0, junk = 0, init = 0, resp = 0, cookie = 0, data = 0, other = 0;
  bool sawCookieBeforeResponse = false;
  std::vector<std::string> order;
  for (const auto& u : seen) {
    const auto& p = u.payload;
    const bool out = u.sport == 51831;
    const size_t n = p.size();
    if (out && n == 17 && p[0] == 0xc0 && p[1] == 0xff && p[2] == 0xee) {
      ++sig1;
      order.push_back("i1");
    } else if (out && n == 12 && std::all_of(p.begin(), p.begin() + 8, [](std::uint8_t c) { return std::isalpha(c); })) {
      ++sig2;
      order.push_back("i2");
    } else if (out && n == 15 + kInitiationSize && LoadLE32(p.data() + 15) == kH1) {
      ++init;
      order.push_back("init");
    } else if (!out && n == 25 + kResponseSize && LoadLE32(p.data() + 25) == kH2) {
      ++resp;
      order.push_back("resp");
    } else if (!out && n == kCookieReplySize && LoadLE32(p.data()) == kH3) {
      ++cookie;
      sawCookieBeforeResponse |= resp == 0;
      order.push_back("cookie");
    } else if (n >= kMinTransportSize && LoadLE32(p.data()) == kH4 && (n - kMinTransportSize) % 16 == 0) {
      ++data;
    } else if (out && n >= 40 && n <= 70) {
      ++junk;
      order.push_back("junk");
    } else {
      ++other;
      order.push_back("other:" + std::to_string(u.sport) + ">" + std::to_string(u.dport) + ":" + std::to_string(n));
    }
  }
  const std::string trace = ::testing::PrintToString(order);
  // Two initiations (the first answered with a cookie), each preceded by I1, I2 and three
  // junk packets, in that order.
  EXPECT_EQ(init, 2) << trace;
  EXPECT_EQ(sig1, 2) << trace;
  EXPECT_EQ(sig2, 2) << trace;
  EXPECT_EQ(junk, 6) << trace;
  EXPECT_EQ(cookie, 1) << trace;
  EXPECT_TRUE(sawCookieBeforeResponse) << trace;
  EXPECT_EQ(resp, 1) << trace;
  EXPECT_GT(data, 4);
  EXPECT_EQ(other, 0) << trace;
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"i1", "i2", "junk", "junk", "junk", "init"}));

  // Data flows both ways through the disguise.
  EXPECT_TRUE(TcpTransfer(pair_->a, pair_->b, "10.99.0.2", 5011, 2 << 20));
  EXPECT_TRUE(TcpTransfer(pair_->b, pair_->a, "10.99.0.1", 5012, 2 << 20));
}

TEST_F(AwgObfuscation, DatagramsLargerThanTheLinkStillGetThrough) {
  // Junk packets of one size above the veth MTU, and handshake messages padded past it:
  // each leaves as a datagram of its own, fragmented on the way, and the handshake
  // completes. The padded initiation and response have one size (2148 bytes).
  KeyPair a, b;
  const std::string obf = "jc=4\njmin=3000\njmax=3000\ns1=2000\ns2=2056\nh1=11\nh2=12\nh3=13\nh4=14\n"
                          "i1=<r 1800>\ni2=<r 1800>\n";
  OurPeer responder(pair_->b, "awgr", "10.99.0.2/24");
  ASSERT_TRUE(responder.Start("private_key=" + b.PrivHex() + "\nlisten_port=51830\n" + obf + "public_key=" +
                              a.PubHex() + "\nallowed_ip=10.99.0.1/32\n"));
  OurPeer initiator(pair_->a, "awgi", "10.99.0.1/24");
  ASSERT_TRUE(initiator.Start("private_key=" + a.PrivHex() + "\nlisten_port=51831\n" + obf + "public_key=" +
                              b.PubHex() + "\nendpoint=10.77.0.2:51830\nallowed_ip=10.99.0.2/32\n"));
  EXPECT_GE(Ping(pair_->a, "10.99.0.2", 4), 3);
  EXPECT_NE(initiator.Get("last_handshake_time_sec"), "0");
}

TEST_F(AwgObfuscation, MismatchedParametersNeverHandshake) {
  // A peer with other H values drops everything: the handshake cannot complete.
  KeyPair a, b;
  OurPeer responder(pair_->b, "awgr", "10.99.0.2/24");
  ASSERT_TRUE(responder.Start("private_key=" + b.PrivHex() + "\nlisten_port=51830\nh1=7\nh2=8\nh3=9\nh4=10\n" +
                              "public_key=" + a.PubHex() + "\nallowed_ip=10.99.0.1/32\n"));
  OurPeer initiator(pair_->a, "awgi", "10.99.0.1/24");
  ASSERT_TRUE(initiator.Start("private_key=" + a.PrivHex() + "\nlisten_port=51831\n" + kObfuscation +
                              "public_key=" + b.PubHex() + "\nendpoint=10.77.0.2:51830\nallowed_ip=10.99.0.2/32\n"));
  EXPECT_EQ(Ping(pair_->a, "10.99.0.2", 2, std::chrono::milliseconds(100)), 0);
  EXPECT_EQ(responder.Get("last_handshake_time_sec"), "0");
  EXPECT_EQ(initiator.Get("last_handshake_time_sec"), "0");
}

}  // namespace
}  // namespace ruvo::awg::linuxdev
