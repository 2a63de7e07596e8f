// The packet bridge's side of scripts/bench-bridge (not a test): opens the TUN device in
// the client namespace, starts a proxy core with a freedom outbound whose loops live in
// the server namespace, puts the bridge between them, says "ready", and runs until its
// standard input ends; then prints the CPU seconds this process used while carrying.
//
//   packetbridge_bench CLIENT_NS SERVER_NS TUN_NAME ADDRESS/32
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "packetbridge/netstack.h"
#include "packetbridge_linux/tun_port.h"
#include "proxycore/instance.h"
#include "support/command.h"
#include "tunnel_linux/device.h"

using namespace ruvo;

namespace {

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int fail(const std::string& why) {
  std::cerr << "packetbridge_bench: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: packetbridge_bench CLIENT_NS SERVER_NS TUN_NAME ADDRESS/32");
  const std::string clientNs = argv[1], serverNs = argv[2], tun = argv[3];
  auto prefix = ParsePrefix(argv[4]);
  if (!prefix) return fail("bad address");

  std::string err;
  Result<std::shared_ptr<tunnel::Device>> dev = Fail(Error::New("not opened"));
  std::thread([&] {
    if (!ruvo::testing::EnterNetns(clientNs, &err)) return;
    tunnel::linuxdev::LinuxOpener opener;
    dev = opener.Open(Background(), tunnel::Config{.NameHint = tun, .Addresses = {*prefix}, .MTU = 1420});
  }).join();
  if (!err.empty()) return fail(err);
  if (!dev) return fail(dev.error().Message());

  Result<std::shared_ptr<proxycore::Instance>> core = Fail(Error::New("not started"));
  std::thread([&] {
    if (!ruvo::testing::EnterNetns(serverNs, &err)) return;
    core = proxycore::Instance::Start(
        R"({"outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}}]})");
  }).join();
  if (!err.empty()) return fail(err);
  if (!core) return fail(core.error().Message());

  auto* wg = tunnel::Query<tunnel::linuxdev::WireGuardBacked>(*dev);
  auto port = packetbridge::NewTunPort(*dev, wg->TunDevice());
  if (!port) return fail(port.error().Message());
  auto stack = packetbridge::NewNetStack(*port, wg->TunDevice()->MTU(), *core);
  if (!stack) return fail(stack.error().Message());

  std::cout << "ready" << std::endl;
  const double before = cpuSeconds();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "mark") std::cout << cpuSeconds() - before << std::endl;
  }
  (*stack)->Close();
  (*core)->Close();
  (void)(*dev)->Close();
  return 0;
}
