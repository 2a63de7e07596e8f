// The proxy core's benchmark tool, driven by scripts/bench-proxycore (not a test):
//
//   proxycore_bench peer                         HTTP peer on 127.0.0.1; prints its port, runs until stdin closes
//   proxycore_bench core CONFIG CA PORT BYTES    download BYTES from the peer through our core; prints
//                                                "<seconds> <cpu seconds> <busiest thread's cpu seconds>"
//   proxycore_bench coreup CONFIG CA PORT BYTES  the same, uploading
//   proxycore_bench socket PORT PEERPORT BYTES [up]  the same over a plain socket to PORT (a v2ray
//                                                client's dokodemo-door in front of the peer)
//   proxycore_bench idle CONFIG CA PORT N        opens N idle flows through our core; prints
//                                                "<resident KiB before> <after>"
//   proxycore_bench idlesock PORT N              opens N idle sockets to PORT for 4 s
//   proxycore_bench owner N                      the process rule's owner lookup for N new sockets of
//                                                this process: "<µs each, scanning /proc> <µs each, remembered>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "proxycore/instance.h"
#include "proxycore/peers.h"
#include "proxycore/proc_owner.h"
#include "proxyengine/engine.h"

using namespace ruvo;
using namespace ruvo::proxycore;

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each thread of this process, by thread id.
std::map<std::string, double> threadSeconds() {
  std::map<std::string, double> out;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    std::getline(f, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(line.substr(close + 2));
    std::string field;
    double ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) ut = std::stod(field);
      if (i == 15) st = std::stod(field);
    }
    out[e.path().filename().string()] = (ut + st) / hz;
  }
  return out;
}

// The busiest thread's CPU seconds between two readings.
double busiest(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
  double m = 0;
  for (const auto& [tid, s] : b) {
    auto it = a.find(tid);
    m = std::max(m, s - (it == a.end() ? 0 : it->second));
  }
  return m;
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int fail(const std::string& why) {
  std::cerr << "proxycore_bench: " << why << "\n";
  return 1;
}

Context longCtx() {
  static auto pair = WithTimeout(Background(), std::chrono::minutes(10));
  return pair.first;
}

int viaCore(const char* cfg, const char* ca, int port, std::uint64_t bytes, bool up) {
  InstanceOptions o;
  o.caFile = ca;
  o.secureEngines = proxyengine::Factory();  // for REALITY and "fingerprint" configurations
  auto inst = Instance::Start(slurp(cfg), o);
  if (!inst) return fail(inst.error().Message());
  // A warm-up flow, so that the figures leave out the first handshake's costs.
  if (auto c = (*inst)->DialTcp("127.0.0.1", static_cast<std::uint16_t>(port)); c) {
    (void)testpeers::HttpExchange(**c, testpeers::GetRequest(1000), {}, longCtx());
  }
  std::vector<std::uint8_t> body;
  if (up) body.assign(bytes, 0x5a);
  const double cpu0 = cpuSeconds();
  const auto threads0 = threadSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto c = (*inst)->DialTcp("127.0.0.1", static_cast<std::uint16_t>(port));
  if (!c) return fail(c.error().Message());
  if (up) {
    auto r = testpeers::HttpExchange(**c, testpeers::PostRequest(bytes), body, longCtx());
    if (!r) return fail(r.error().Message());
  } else {
    // Read and drop, as the socket client does: the figure is the core's, not a buffer's.
    const std::string req = testpeers::GetRequest(bytes);
    if (auto st = (*c)->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()}, longCtx()); !st)
      return fail(st.error().Message());
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t got = 0;
    while (got < bytes) {
      auto n = (*c)->Read(buf, longCtx());
      if (!n) return fail(n.error().Message());
      if (*n == 0) return fail("short download");
      got += *n;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f %.3f %.3f\n", secs, cpuSeconds() - cpu0, busiest(threads0, threadSeconds()));
  return 0;
}

int viaSocket(int port, std::uint64_t bytes, bool up) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("connect");
  const std::string req = up ? testpeers::PostRequest(bytes) : testpeers::GetRequest(bytes);
  const auto t0 = std::chrono::steady_clock::now();
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(256 * 1024, 0x5a);
  for (std::uint64_t sent = 0; up && sent < bytes;) {
    const ssize_t n = ::send(fd, buf.data(), std::min<std::uint64_t>(buf.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) return fail("send");
    sent += static_cast<std::uint64_t>(n);
  }
  std::uint64_t got = 0;
  const std::uint64_t want = up ? 64 : bytes;
  while (got < want) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  std::printf("%.3f 0\n", secs);
  return 0;
}

int idle(const char* cfg, const char* ca, int port, int n) {
  InstanceOptions o;
  o.caFile = ca;
  o.secureEngines = proxyengine::Factory();
  auto inst = Instance::Start(slurp(cfg), o);
  if (!inst) return fail(inst.error().Message());
  const long before = rssKiB();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < n; ++i) {
    auto c = (*inst)->DialTcp("127.0.0.1", static_cast<std::uint16_t>(port));
    if (!c) return fail(c.error().Message());
    // One byte each, so that every flow is really open at the server.
    (void)(*c)->Write({reinterpret_cast<const std::uint8_t*>("G"), 1}, longCtx());
    conns.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("%ld %ld\n", before, rssKiB());
  return 0;
}

int idleSockets(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("connect");
    ::send(fd, "G", 1, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  for (int fd : fds) ::close(fd);
  return 0;
}

// The owner of a new socket per lookup, as the packet bridge asks for each new flow:
// with nothing remembered (every lookup reads every process's descriptors), and with one
// long-lived SocketOwners (the recent owner is searched first).
int ownerLookups(int n) {
  auto once = [](SocketOwners& owners) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const bool ok = owners.Executable(Network::Udp, local).has_value();
    ::close(fd);
    return ok;
  };
  auto timeEach = [&](bool remembered) {
    SocketOwners shared;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      SocketOwners fresh;
      if (!once(remembered ? shared : fresh)) return -1.0;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  };
  const double scan = timeEach(false), kept = timeEach(true);
  if (scan < 0 || kept < 0) return fail("owner not found");
  std::printf("%.1f %.1f\n", scan, kept);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "peer") {
    testpeers::HttpPeer peer;
    std::printf("%d\n", peer.Port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if ((mode == "core" || mode == "coreup") && argc == 6)
    return viaCore(argv[2], argv[3], std::stoi(argv[4]), std::stoull(argv[5]), mode == "coreup");
  if (mode == "socket" && argc >= 5) return viaSocket(std::stoi(argv[2]), std::stoull(argv[4]), argc > 5);
  if (mode == "idlesock" && argc == 4) return idleSockets(std::stoi(argv[2]), std::stoi(argv[3]));
  if (mode == "owner" && argc == 3) return ownerLookups(std::stoi(argv[2]));
  if (mode == "idle" && argc == 6) return idle(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
  return fail("usage: see the head of tests/proxycore/bench_tool.cpp");
}
