// awg_bench_peer: a test and benchmark tool, not part of the product. Runs one of our
// WireGuard/AmneziaWG devices as a standalone peer in the current network namespace, the
// way scripts/bench-awg and manual interop checks need it:
//
//   awg_bench_peer --tun awg0 --config peer.conf [--mtu 1420] [--plain-tun] [--update more.conf]
//
// Creates the TUN interface (with offloads unless --plain-tun), applies the
// configuration protocol text of peer.conf, brings the device up and prints
// "ready <pid>"; the caller then gives the interface its address. With --update, each
// SIGHUP applies the configuration text that more.conf holds at that moment (for
// example one more peer: public_key=…, allowed_ip=…) and prints "updated" or the error.
// Runs until SIGINT or SIGTERM, then closes the device and prints its counters.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "awg_linux/device.h"

using namespace ruvo::awg;
using namespace ruvo::awg::linuxdev;

int main(int argc, char** argv) {
  std::string tun, config, update;
  int mtu = 1420;
  bool vnet = true, verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tun" && i + 1 < argc) {
      tun = argv[++i];
    } else if (a == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (a == "--mtu" && i + 1 < argc) {
      mtu = std::atoi(argv[++i]);
    } else if (a == "--update" && i + 1 < argc) {
      update = argv[++i];
    } else if (a == "--plain-tun") {
      vnet = false;
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: %s --tun NAME --config FILE [--mtu N] [--plain-tun] [--update FILE] [--verbose]\n", argv[0]);
      return 2;
    }
  }
  if (tun.empty() || config.empty()) {
    std::fprintf(stderr, "awg_bench_peer: --tun and --config are required\n");
    return 2;
  }
  std::ifstream in(config);
  std::stringstream text;
  text << in.rdbuf();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the device's threads inherit the mask

  auto fd = CreateTun(tun, vnet);
  if (!fd) {
    std::fprintf(stderr, "awg_bench_peer: %s\n", fd.error().Message().c_str());
    return 1;
  }
  LinuxDeviceOptions opts;
  opts.log = [verbose](LogLevel l, std::string_view m) {
    if (l == LogLevel::Error || verbose) std::fprintf(stderr, "awg: %.*s\n", int(m.size()), m.data());
  };
  auto dev = LinuxDevice::Create(*fd, vnet, static_cast<size_t>(mtu), opts);
  if (auto st = dev->IpcSet(text.str()); !st) {
    std::fprintf(stderr, "awg_bench_peer: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto st = dev->Up(); !st) {
    std::fprintf(stderr, "awg_bench_peer: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("ready %d offload=%d gso=%d gro=%d\n", getpid(), dev->Offload() ? 1 : 0, dev->Socket().GsoEnabled() ? 1 : 0,
              dev->Socket().GroEnabled() ? 1 : 0);
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig == SIGHUP) {
    if (update.empty()) continue;
    std::ifstream more(update);
    std::stringstream moreText;
    moreText << more.rdbuf();
    if (auto st = dev->IpcSet(moreText.str()); !st)
      std::printf("update failed: %s\n", st.error().Message().c_str());
    else
      std::printf("updated\n");
    std::fflush(stdout);
  }
  auto get = dev->IpcGet();
  dev->Close();
  ::close(*fd);
  if (get) {
    std::istringstream lines(*get);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("rx_bytes", 0) == 0 || l.rfind("tx_bytes", 0) == 0) std::printf("%s\n", l.c_str());
  }
  return 0;
}
