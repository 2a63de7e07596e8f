// Our device against Debian's wireguard-go in two network namespaces, both directions:
// handshake, ping, a TCP transfer checked end to end, rekeying after a shortened
// interval, a replayed packet refused; and the plain WireGuard bytes on the wire.
#include <gtest/gtest.h>

#include "pair.h"
#include "tunnel_linux/device.h"

namespace ruvo::awg::linuxdev {
namespace {

using namespace testbed;

class AwgInterop : public NetnsSuite {
 protected:
  std::string OurConfig(const KeyPair& me, const KeyPair& peer, const std::string& extra) {
    return "private_key=" + me.PrivHex() + "\nlisten_port=51821\nreplace_peers=true\npublic_key=" + peer.PubHex() +
           "\n" + extra + "replace_allowed_ips=true\nallowed_ip=10.99.0.2/32\n";
  }
};

TEST_F(AwgInterop, OurInitiatorAgainstWireguardGo) {
  KeyPair ours, theirs;
  auto go = ListeningWgGo(theirs, ours);

  LinuxDeviceOptions opts;
  opts.timing.rekeyAfterTime = std::chrono::seconds(3);  // rekey during the test
  OurPeer me(pair_->a, "awg0", "10.99.0.1/24", opts, /*vnet=*/true);  // TUN offloads on
  ASSERT_TRUE(me.dev->Offload());
  Capture wire(pair_->a, "veth-a");
  ASSERT_TRUE(me.Start(OurConfig(ours, theirs, "endpoint=10.77.0.2:51820\npersistent_keepalive_interval=25\n")));

  ASSERT_TRUE(me.WaitHandshake()) << ::testing::PrintToString(me.Log());
  EXPECT_EQ(Ping(pair_->a, "10.99.0.2", 5), 5);

  // Plain WireGuard on the wire: 148-byte initiation of type 1, 92-byte response of type
  // 2, transport messages of type 4, each type followed by three zero bytes. The pings
  // have their replies, so the capture holds all of it already.
  auto seen = wire.Collect(std::chrono::milliseconds(0),
                           [](const Capture::Udp& u) { return u.sport == 51821 || u.dport == 51821; });
  bool init = false, resp = false, data = false;
  for (const auto& u : seen) {
    ASSERT_GE(u.payload.size(), 4u);
    EXPECT_EQ(u.payload[1] | u.payload[2] | u.payload[3], 0);
    init |= u.payload[0] == 1 && u.payload.size() == 148;
    resp |= u.payload[0] == 2 && u.payload.size() == 92;
    data |= u.payload[0] == 4 && u.payload.size() >= 32 && (u.payload.size() - 32) % 16 == 0;
  }
  EXPECT_TRUE(init);
  EXPECT_TRUE(resp);
  EXPECT_TRUE(data);

  EXPECT_TRUE(TcpTransfer(pair_->a, pair_->b, "10.99.0.2", 5001, 3 << 20));

  // Rekey: after 3 s the next packet we send starts a new handshake; the session's index
  // changes and traffic goes on.
  const auto before = me.dev->Protocol().KeypairIndices(theirs.pub)[1];
  const std::string hsBefore = me.Get("last_handshake_time_sec");
  EXPECT_GE(Ping(pair_->a, "10.99.0.2", 30), 28);
  const auto after = me.dev->Protocol().KeypairIndices(theirs.pub)[1];
  EXPECT_NE(before, after);
  EXPECT_NE(after, 0u);
  EXPECT_NE(me.Get("last_handshake_time_sec"), "0");
  EXPECT_GE(std::stoll(me.Get("last_handshake_time_sec")), std::stoll(hsBefore));
  EXPECT_NE(std::stoull(me.Get("tx_bytes")), 0u);
  EXPECT_NE(std::stoull(me.Get("rx_bytes")), 0u);
}

TEST_F(AwgInterop, ReplayedPacketIsRefused) {
  KeyPair ours, theirs;
  auto go = ListeningWgGo(theirs, ours);
  OurPeer me(pair_->a, "awg0", "10.99.0.1/24");
  ASSERT_TRUE(me.Start(OurConfig(ours, theirs, "endpoint=10.77.0.2:51820\n")));
  ASSERT_EQ(Ping(pair_->a, "10.99.0.2", 2), 2);

  // Capture one data message from wireguard-go to us (an echo reply). Once the ping has
  // its reply, our device has opened that message and counted it.
  Capture wire(pair_->a, "veth-a");
  int replies = 0;
  std::thread pinger([&] { replies = Ping(pair_->a, "10.99.0.2", 1); });
  auto got = wire.Collect(
      std::chrono::seconds(5),
      [](const Capture::Udp& u) { return u.sport == 51820 && u.payload.size() > 32 && u.payload[0] == 4; }, 1);
  pinger.join();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(replies, 1);

  const auto rx = std::stoull(me.Get("rx_bytes"));
  // The same bytes again, from wireguard-go's address and port and from elsewhere:
  // neither is counted (nor written to the tunnel).
  ASSERT_TRUE(SendUdp(pair_->b, "10.77.0.1", 51821, got[0].payload));
  ASSERT_TRUE(SendUdp(pair_->a, "10.77.0.1", 51821, got[0].payload));
  // A fresh message still passes. Its reply reaches our socket after the two copies, so
  // once the ping has it the copies have been read too: the count grows by that one
  // reply alone (the same size as the captured one), not by the copies.
  EXPECT_EQ(Ping(pair_->a, "10.99.0.2", 1), 1);
  EXPECT_EQ(std::stoull(me.Get("rx_bytes")), rx + got[0].payload.size());
}

TEST_F(AwgInterop, WireguardGoInitiatorAgainstOurResponder) {
  KeyPair ours, theirs;
  OurPeer me(pair_->a, "awg0", "10.99.0.1/24");  // plain TUN, as over the system tunnel
  // No endpoint: we learn it from the initiation.
  ASSERT_TRUE(me.Start(OurConfig(ours, theirs, "")));
  WgGoPeer go(pair_->b, WgName());
  go.Set(theirs, {"peer", ours.PubB64(), "allowed-ips", "10.99.0.1/32", "endpoint", "10.77.0.1:51821"});
  go.Address("10.99.0.2/24");

  EXPECT_EQ(Ping(pair_->b, "10.99.0.1", 5), 5);
  EXPECT_NE(me.Get("last_handshake_time_sec"), "0");
  EXPECT_EQ(me.Get("endpoint").rfind("10.77.0.2:", 0), 0u);
  EXPECT_TRUE(TcpTransfer(pair_->b, pair_->a, "10.99.0.1", 5002, 3 << 20));
  EXPECT_TRUE(TcpTransfer(pair_->a, pair_->b, "10.99.0.2", 5003, 1 << 20));
  const std::string hs = go.Show("latest-handshakes");
  EXPECT_NE(hs.find(ours.PubB64()), std::string::npos) << hs;
}

TEST_F(AwgInterop, SmallMtuWithOffloads) {
  // With MTU 576 a 64 KiB TCP super-packet from the TUN holds more segments than one
  // batch takes: the rest goes out with the next batch, and the checksums of every cut
  // segment hold (the TCP transfer's hash proves it).
  KeyPair ours, theirs;
  auto go = ListeningWgGo(theirs, ours);
  ASSERT_EQ(RunCmd({"ip", "-n", pair_->b, "link", "set", go->Name(), "mtu", "576"}).code, 0);
  OurPeer me(pair_->a, "awg0", "10.99.0.1/24", {}, /*vnet=*/true, /*mtu=*/576);
  ASSERT_TRUE(me.dev->Offload());
  ASSERT_TRUE(me.Start(OurConfig(ours, theirs, "endpoint=10.77.0.2:51820\n")));
  EXPECT_TRUE(TcpTransfer(pair_->a, pair_->b, "10.99.0.2", 5006, 8 << 20));
  EXPECT_TRUE(TcpTransfer(pair_->b, pair_->a, "10.99.0.1", 5007, 4 << 20));
}

TEST_F(AwgInterop, OverTheSystemTunnelDevice) {
  // The product's path: the tunnel device opened by the Linux opener (a TUN with a
  // virtio-net header), our device over its descriptor with offloads on, wireguard-go on
  // the other side. Closing our device hands the TUN back with offloads off.
  KeyPair ours, theirs;
  auto go = ListeningWgGo(theirs, ours);

  auto opener = std::make_shared<tunnel::linuxdev::LinuxOpener>();
  tunnel::Config cfg;
  cfg.NameHint = "ruvo0";
  cfg.Addresses = {*ParsePrefix("10.99.0.1/24")};
  cfg.MTU = 1420;
  auto opened = InNetnsOrAbort(pair_->a, [&] { return opener->Open(Background(), cfg); });
  ASSERT_TRUE(opened) << opened.error().Message();
  auto* wgb = tunnel::Query<tunnel::linuxdev::WireGuardBacked>(**opened);
  ASSERT_NE(wgb, nullptr);
  tunnel::linuxdev::PacketDevice* tun = wgb->TunDevice();
  ASSERT_TRUE(tun->VnetHdr());

  auto dev = LinuxDevice::Create(*tun, {});
  EXPECT_TRUE(dev->Offload());
  ASSERT_TRUE(dev->IpcSet("private_key=" + ours.PrivHex() + "\npublic_key=" + theirs.PubHex() +
                          "\nendpoint=10.77.0.2:51820\nallowed_ip=10.99.0.0/24\n"));
  ASSERT_TRUE(InNetnsOrAbort(pair_->a, [&] { return dev->Up(); }));
  EXPECT_EQ(Ping(pair_->a, "10.99.0.2", 3), 3);
  EXPECT_TRUE(TcpTransfer(pair_->a, pair_->b, "10.99.0.2", 5004, 4 << 20));
  EXPECT_TRUE(TcpTransfer(pair_->b, pair_->a, "10.99.0.1", 5005, 4 << 20));
  dev->Close();
  EXPECT_TRUE(dev->Closed().IsClosed());

  // The tunnel device's own packet I/O works again, with plain packets: an echo request
  // written to the TUN comes back as the namespace's reply.
  std::vector<std::uint8_t> echo = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 10, 99, 0, 9, 10, 99, 0, 1,
                                    8, 0, 0xf7, 0xfe, 0, 1, 0, 0};
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(echo[i]) << 8 | echo[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  echo[10] = static_cast<std::uint8_t>(~sum >> 8);
  echo[11] = static_cast<std::uint8_t>(~sum);
  ASSERT_TRUE(tun->WritePacket(echo));
  std::vector<std::uint8_t> buf(2048);
  bool replied = false;
  for (int i = 0; i < 20 && !replied; ++i) {
    auto n = tun->ReadPacket(buf, std::chrono::milliseconds(250));
    ASSERT_TRUE(n);
    replied = *n == 28 && buf[9] == 1 && buf[20] == 0 && buf[16] == 10 && buf[19] == 9;
  }
  EXPECT_TRUE(replied);
  EXPECT_TRUE((*opened)->Close());
}

}  // namespace
}  // namespace ruvo::awg::linuxdev
