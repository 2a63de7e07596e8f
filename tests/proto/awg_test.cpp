// The AmneziaWG dialer's pure parts: the configuration text, host resolution, the
// path-broken note, and the registry's routing by protocol.
#include <gtest/gtest.h>

#include "awg/crypto.h"
#include "core/base64.h"
#include "proto/awg.h"
#include "proto/registry.h"

namespace ruvo::proto {
namespace {

std::string B64(std::uint8_t fill) {
  std::string raw(32, static_cast<char>(fill));
  return Base64Encode(raw);
}

manifest::AwgCredentials Creds() {
  manifest::AwgCredentials c;
  c.host = "203.0.113.7";
  c.port = 51820;
  c.serverPublicKey = B64(0x11);
  return c;
}

const std::string kPriv(32, '\x22');
std::span<const std::uint8_t> Priv() { return {reinterpret_cast<const std::uint8_t*>(kPriv.data()), 32}; }

TEST(AwgIpcText, LinesInOrder) {
  auto c = Creds();
  c.presharedKey = B64(0x33);
  c.persistentKeepalive = 15;
  c.obfuscation = {4, 40, 70, 15, 25, 1, 2, 3, 4294967295, "<b 0x01>", "", "<r 2>", "", "<t>"};
  auto text = BuildIPC(Priv(), c, Addr::V4(203, 0, 113, 7));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "private_key=" + std::string(64, '2') +
                       "\nreplace_peers=true\njc=4\njmin=40\njmax=70\ns1=15\ns2=25\nh1=1\nh2=2\nh3=3\nh4=4294967295\n"
                       "i1=<b 0x01>\ni3=<r 2>\ni5=<t>\npublic_key=" + std::string(64, '1') + "\npreshared_key=" +
                       std::string(64, '3') +
                       "\nendpoint=203.0.113.7:51820\npersistent_keepalive_interval=15\nreplace_allowed_ips=true\n"
                       "allowed_ip=0.0.0.0/0\n");
}

TEST(AwgIpcText, ZeroObfuscationAndDefaultKeepalive) {
  auto text = BuildIPC(Priv(), Creds(), Addr::V4(203, 0, 113, 7));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\njc=0\njmin=0\njmax=0\ns1=0\ns2=0\nh1=0\nh2=0\nh3=0\nh4=0\npublic_key="), std::string::npos)
      << *text;
  EXPECT_EQ(text->find("\ni1="), std::string::npos);
  EXPECT_EQ(text->find("preshared_key="), std::string::npos);
  EXPECT_NE(text->find("\npersistent_keepalive_interval=25\n"), std::string::npos);
}

TEST(AwgIpcText, BadValues) {
  struct Case {
    std::function<void(manifest::AwgCredentials&)> edit;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {[](auto& c) { c.serverPublicKey = "not base64!"; }, &ErrBadPublicKey},
      {[](auto& c) { c.serverPublicKey = Base64Encode(std::string(31, 'x')); }, &ErrBadPublicKey},
      {[](auto& c) { c.presharedKey = Base64Encode(std::string(33, 'x')); }, &ErrBadPresharedKey},
      {[](auto& c) { c.port = 0; }, &ErrBadPort},
      {[](auto& c) { c.port = 65536; }, &ErrBadPort},
  };
  for (const auto& k : cases) {
    auto c = Creds();
    k.edit(c);
    auto text = BuildIPC(Priv(), c, Addr::V4(1, 2, 3, 4));
    ASSERT_FALSE(text);
    EXPECT_TRUE(Is(text.error(), *k.want)) << text.error().Message();
  }
}

TEST(AwgResolve, LiteralsAndNames) {
  TaskGroup tasks;
  EXPECT_EQ(ResolveHost4(Background(), " 198.51.100.4 ", tasks)->String(), "198.51.100.4");
  EXPECT_EQ(ResolveHost4(Background(), "::ffff:198.51.100.5", tasks)->String(), "198.51.100.5");
  auto v6 = ResolveHost4(Background(), "2001:db8::1", tasks);
  ASSERT_FALSE(v6);
  EXPECT_TRUE(Is(v6.error(), ErrIPv6Only));
  EXPECT_EQ(ResolveHost4(Background(), "localhost", tasks)->String(), "127.0.0.1");
  auto bad = ResolveHost4(Background(), "no-such-host.invalid", tasks);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("узел не разрешается: ", 0), 0u) << bad.error().Message();
  tasks.Close();
}

TEST(AwgBrokenPath, SetOnceByPhraseAndCleared) {
  BrokenPath b;
  EXPECT_FALSE(b.Offer("отправка пакетов узлу 1.2.3.4:5: sendmsg: message too long"));
  EXPECT_FALSE(b.Get());
  EXPECT_TRUE(b.Offer("отправка пакетов узлу 1.2.3.4:5: sendmsg: Network is unreachable  "));
  ASSERT_TRUE(b.Get());
  EXPECT_EQ(b.Get()->Message(), "путь к узлу потерян: network is unreachable");
  EXPECT_TRUE(b.Offer("sendmsg: no route to host"));  // matches, but the first note stays
  EXPECT_EQ(b.Get()->Message(), "путь к узлу потерян: network is unreachable");
  b.Clear();
  EXPECT_FALSE(b.Get());
  EXPECT_TRUE(b.Offer("bind: can't assign requested address"));
  EXPECT_EQ(b.Get()->Message(), "путь к узлу потерян: can't assign requested address");
}

class FakeVless : public VlessDialer {
 public:
  Result<engine::SessionPtr> Dial(const Context&, const manifest::RouteEndpoint&, engine::DevicePtr) override {
    ++dials;
    return Fail(Error::New("vless dialled"));
  }
  Status ProbeReturn(const Context&, const manifest::RouteEndpoint&, engine::DevicePtr) override {
    ++probes;
    return Ok();
  }
  int dials = 0, probes = 0;
};

TEST(AwgRegistry, RoutesByProtocol) {
  auto vless = std::make_shared<FakeVless>();
  auto awgd = std::make_shared<AwgDialer>();
  Registry r(awgd, vless);
  EXPECT_TRUE(r.Supports("amneziawg"));
  EXPECT_TRUE(r.Supports("vless-reality"));
  EXPECT_FALSE(r.Supports("wireguard"));
  EXPECT_TRUE(awgd->Supports("amneziawg"));
  EXPECT_FALSE(awgd->Supports("vless-reality"));

  manifest::RouteEndpoint ep;
  ep.protocol = "vless-reality";
  EXPECT_EQ(r.Dial(Background(), ep, nullptr).error().Message(), "vless dialled");
  EXPECT_TRUE(r.ProbeReturn(Background(), ep, nullptr));
  EXPECT_EQ(vless->dials, 1);
  EXPECT_EQ(vless->probes, 1);
  ep.protocol = "amneziawg";
  auto noDev = r.Dial(Background(), ep, nullptr);  // no TUN behind the device
  ASSERT_FALSE(noDev);
  EXPECT_TRUE(Is(noDev.error(), ErrNoWireGuard));
  ep.protocol = "ssh\"";
  EXPECT_EQ(r.Dial(Background(), ep, nullptr).error().Message(), "протокол \"ssh\\\"\" неизвестен клиенту");
}

}  // namespace
}  // namespace ruvo::proto
