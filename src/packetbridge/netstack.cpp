#include "packetbridge/netstack.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/signal.h"
#include "packetbridge/udp_packet.h"

// lwIP after the system headers: its own headers leave the byte-order functions to them.
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/raw.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

namespace ruvo::packetbridge {

const Error ErrSwapped = Error::New("сетевой стек: ядро заменено");
const Error ErrStackClosed = Error::New("сетевой стек: закрыт");
const Error ErrEvicted = Error::New("сетевой стек: поток UDP вытеснен");
const Error ErrAppReset = Error::New("сетевой стек: приложение сбросило соединение");

int EffectiveMTU(int mtu) { return mtu > 0 ? mtu : kDefaultMTU; }

bool IsStalled(std::int64_t upAt, std::int64_t downAt, std::int64_t nowMs, std::int64_t thresholdMs) {
  const std::int64_t limit = nowMs - thresholdMs;
  return upAt >= limit && downAt < limit;
}

namespace {

using proxycore::Bytes;
using proxycore::Link;

// lwIP keeps every pcb, timer and interface in globals: one lock for all stacks of the
// process, taken by a stack's thread around everything it does with lwIP.
std::mutex& lwipLock() {
  static std::mutex m;
  return m;
}

// Called with lwipLock held.
void lwipInitOnce() {
  static bool done = false;
  if (done) return;
  lwip_init();
  done = true;
}

// What an accepted connection may hold unacknowledged towards the application.
constexpr tcpwnd_size_t kSendBuffer = 256 * 1024;

// The longest the thread sleeps: the device's end is noticed within it.
constexpr auto kMaxSleep = std::chrono::milliseconds(200);

Addr toAddr(const ip_addr_t* a) {
  if (IP_IS_V6(a)) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), ip_2_ip6(a)->addr, 16);
    return Addr::V6(b);
  }
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &ip_2_ip4(a)->addr, 4);
  return Addr::V4(b);
}

proxycore::FlowSource sourceOf(const Endpoint& e) {
  sockaddr_storage ss{};
  if (e.addr.Is4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(e.port);
    std::memcpy(&v4->sin_addr, e.addr.Bytes(), 4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(e.port);
    std::memcpy(&v6->sin6_addr, e.addr.Bytes(), 16);
  }
  return proxycore::FlowSource{ss};
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Addresses a packet from the tunnel may not carry: answers to them would loop back into
// the stack itself.
bool unusable(const std::uint8_t* a, bool v6) {
  if (!v6) return a[0] == 127 || a[0] == 0 || a[0] >= 224;
  static const std::uint8_t zero[16] = {};
  static const std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a, zero, 16) == 0 || std::memcmp(a, one, 16) == 0 || a[0] == 0xff;
}

// The command queue of one stack: any thread posts, the stack's thread takes. Wake-ups
// from the links hold it after the stack is gone; a closed queue refuses.
struct Mailbox {
  using Command = std::function<void(NetStack::State&)>;
  std::mutex mu;
  std::vector<Command> cmds;
  bool closed = false;
  std::shared_ptr<PacketPort> port;

  bool Post(Command c) {
    std::shared_ptr<PacketPort> p;
    {
      std::lock_guard lk(mu);
      if (closed) return false;
      cmds.push_back(std::move(c));
      if (cmds.size() > 1) return true;  // the first one already woke the thread
      p = port;
    }
    p->Wake();
    return true;
  }
  std::vector<Command> Take() {
    std::lock_guard lk(mu);
    return std::exchange(cmds, {});
  }
  std::vector<Command> Close() {
    std::lock_guard lk(mu);
    closed = true;
    port.reset();
    return std::exchange(cmds, {});
  }
};

struct TcpFlow {
  std::uint64_t id = 0;
  std::uint64_t gen = 0;
  tcp_pcb* pcb = nullptr;  // null once lwIP dropped it (a reset, a fatal error)
  NetStack::State* st = nullptr;
  Link link;
  std::optional<Error> lost;    // why lwIP dropped it
  std::int64_t upAt = 0;        // last data from the application
  std::int64_t downAt = 0;      // last data handed to it
  Bytes up;                     // received from the application, not yet given to the core
  std::size_t unacked = 0;      // given, not yet opened in the window: the core is full
  bool appFin = false;          // the application's FIN arrived
  bool finPassed = false;       // and link.up was closed for it
  Bytes down;                   // a chunk from the core lwIP has not taken whole
  std::size_t downOff = 0;
  bool dirty = false;
  std::shared_ptr<std::atomic<bool>> woken = std::make_shared<std::atomic<bool>>(false);
};

struct UdpFlow {
  std::uint64_t id = 0;
  std::uint64_t gen = 0;
  Endpoint src, dst;
  Link link;
  std::int64_t lastActive = 0;  // a datagram either way
  bool dirty = false;
  std::shared_ptr<std::atomic<bool>> woken = std::make_shared<std::atomic<bool>>(false);
};

struct SourceKey {
  Addr addr;
  std::uint16_t port;
  auto operator<=>(const SourceKey&) const = default;
};

}  // namespace

struct NetStack::State {
  std::shared_ptr<PacketPort> port;
  int mtu = kDefaultMTU;
  std::shared_ptr<BoundedQueue<Error>> failed = std::make_shared<BoundedQueue<Error>>(1);
  std::shared_ptr<Mailbox> mail = std::make_shared<Mailbox>();
  Signal readEnded;
  std::thread thread;
  std::mutex joinMu;
  bool joined = false;

  // Everything below belongs to the stack's thread (and is touched with lwipLock held).
  netif nif{};
  bool nifAdded = false;
  tcp_pcb* listener = nullptr;
  raw_pcb* udpRaw = nullptr;
  std::shared_ptr<proxycore::Dispatcher> dispatcher;
  std::uint64_t gen = 0;
  std::uint64_t nextId = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<TcpFlow>> tcp;
  std::unordered_map<std::uint64_t, std::unique_ptr<UdpFlow>> udp;
  std::map<SourceKey, std::uint64_t> udpBySource;
  std::vector<std::uint64_t> dirtyTcp, dirtyUdp;
  int pending = 0;
  int maxPending = kMaxPendingTcp;
  int maxUdp = kMaxUdpFlows;
  int maxTimeWait = kMaxTimeWait;
  std::int64_t lastTrim = 0;
  bool reading = true;
  bool stop = false;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> rbuf = std::vector<std::uint8_t>(kMaxPacket);
  std::vector<std::uint8_t> wbuf;

  std::int64_t nowMs() const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return std::max<std::int64_t>(ms, 1);
  }

  Status setUp();
  void run();
  bool readBatch();
  void input(const std::uint8_t* data, std::size_t n);
  void teardown();

  // lwIP callbacks (static trampolines below).
  err_t output(pbuf* p);
  err_t accept(tcp_pcb* pcb);
  void udpInput(pbuf* p);

  // Flows.
  template <class Flow>
  void wire(Flow& f, bool tcpFlow);
  void markTcp(TcpFlow& f) {
    if (!f.dirty) {
      f.dirty = true;
      dirtyTcp.push_back(f.id);
    }
  }
  void markUdp(UdpFlow& f) {
    if (!f.dirty) {
      f.dirty = true;
      dirtyUdp.push_back(f.id);
    }
  }
  void serviceDirty();
  void serviceTcp(TcpFlow& f);
  void pumpDown(TcpFlow& f);
  void recved(TcpFlow& f, std::size_t n);
  void detach(tcp_pcb* pcb);
  void closeTcp(TcpFlow& f);
  void abortTcp(TcpFlow& f, const Error& why);
  void eraseTcp(TcpFlow& f);
  void serviceUdp(UdpFlow& f);
  void removeUdp(UdpFlow& f, std::optional<Error> why);
  void swap(std::shared_ptr<proxycore::Dispatcher> d);
  void abortPcbsOfNetif();
  void trimTimeWait();
};

namespace {

err_t netifOutput4(netif* n, pbuf* p, const ip4_addr_t*) { return static_cast<NetStack::State*>(n->state)->output(p); }
err_t netifOutput6(netif* n, pbuf* p, const ip6_addr_t*) { return static_cast<NetStack::State*>(n->state)->output(p); }

err_t netifInit(netif* n) {
  auto* st = static_cast<NetStack::State*>(n->state);
  n->name[0] = 'r';
  n->name[1] = 'b';
  n->mtu = static_cast<u16_t>(st->mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = static_cast<u16_t>(st->mtu);
#endif
  n->output = netifOutput4;
  n->output_ip6 = netifOutput6;
  // A point-to-point interface: no link layer, no broadcast, no ARP or neighbour discovery.
  n->flags = 0;
  n->hwaddr_len = 0;
  return ERR_OK;
}

// A connection in its handshake: the listener's argument (the stack) is still its own.
void onPendingErr(void* arg, err_t) { static_cast<NetStack::State*>(arg)->pending--; }

err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* st = static_cast<NetStack::State*>(arg);
  if (pcb == nullptr) return ERR_VAL;
  if (pcb->errf == onPendingErr) {
    st->pending--;
    tcp_err(pcb, nullptr);
  }
  if (err != ERR_OK) return ERR_VAL;
  return st->accept(pcb);
}

err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* f = static_cast<TcpFlow*>(arg);
  if (f == nullptr) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  NetStack::State& st = *f->st;
  if (p == nullptr) {
    // The application's FIN: passed on after the data before it.
    f->appFin = true;
    st.markTcp(*f);
    return ERR_OK;
  }
  // Collected until the flow is serviced after this batch of packets, so that the core
  // gets one chunk (and writes once) for many segments.
  const std::size_t len = p->tot_len;
  const std::size_t at = f->up.size();
  f->up.resize(at + len);
  pbuf_copy_partial(p, f->up.data() + at, static_cast<u16_t>(len), 0);
  pbuf_free(p);
  f->upAt = st.nowMs();
  st.markTcp(*f);
  return ERR_OK;
}

err_t onSent(void* arg, tcp_pcb*, u16_t) {
  auto* f = static_cast<TcpFlow*>(arg);
  if (f) f->st->markTcp(*f);
  return ERR_OK;
}

void onErr(void* arg, err_t err) {
  auto* f = static_cast<TcpFlow*>(arg);
  if (f == nullptr) return;
  f->pcb = nullptr;  // already freed by lwIP
  f->lost = err == ERR_RST ? ErrAppReset
                           : WrapMsg(ErrAppReset, fmt::format("сетевой стек: соединение прервано (ошибка lwIP {})", static_cast<int>(err)));
  f->st->markTcp(*f);
}

u8_t onUdp(void* arg, raw_pcb*, pbuf* p, const ip_addr_t*) {
  static_cast<NetStack::State*>(arg)->udpInput(p);
  pbuf_free(p);
  return 1;  // eaten: lwIP's own UDP never sees it
}

}  // namespace

Status NetStack::State::setUp() {
  std::lock_guard lk(lwipLock());
  lwipInitOnce();
  if (netif_add_noaddr(&nif, this, netifInit, ip_input) == nullptr)
    return Fail(Error::New("интерфейс не создан"));
  nifAdded = true;
  netif_set_up(&nif);
  netif_set_link_up(&nif);
#if LWIP_IPV6_SEND_ROUTER_SOLICIT
  nif.rs_count = 0;  // no router on a tunnel
#endif

  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return Fail(Error::New("нет памяти для приёма TCP"));
  tcp_bind_netif(pcb, &nif);
  if (tcp_bind(pcb, IP_ANY_TYPE, 0) != ERR_OK) {
    tcp_abort(pcb);
    return Fail(Error::New("приём TCP не привязан"));
  }
  listener = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
  if (listener == nullptr) {
    tcp_abort(pcb);
    return Fail(Error::New("приём TCP не открыт"));
  }
  tcp_arg(listener, this);
  tcp_accept(listener, onAccept);

  udpRaw = raw_new_ip_type(IPADDR_TYPE_ANY, IP_PROTO_UDP);
  if (udpRaw == nullptr) return Fail(Error::New("нет памяти для приёма UDP"));
  raw_bind_netif(udpRaw, &nif);
  raw_recv(udpRaw, onUdp, this);
  return Ok();
}

err_t NetStack::State::output(pbuf* p) {
  std::span<const std::uint8_t> pkt;
  if (p->len == p->tot_len) {
    pkt = {static_cast<const std::uint8_t*>(p->payload), p->len};
  } else {
    wbuf.resize(p->tot_len);
    pbuf_copy_partial(p, wbuf.data(), p->tot_len, 0);
    pkt = wbuf;
  }
  if (!port->Write(pkt)) return ERR_IF;
  return ERR_OK;
}

void NetStack::State::input(const std::uint8_t* data, std::size_t n) {
  const int version = data[0] >> 4;
  const bool v6 = version == 6;
  if (version != 4 && !v6) return;
  std::size_t hl = 0;
  int proto = 0;
  bool fragment = false;
  if (v6) {
    if (n < 40) return;
    if (unusable(data + 8, true) || unusable(data + 24, true) || std::memcmp(data + 8, data + 24, 16) == 0) return;
    hl = 40;
    proto = data[6];
    // Past the extension headers to the transport: hop-by-hop, routing, destination
    // options, fragment.
    while ((proto == 0 || proto == 43 || proto == 60 || proto == 44) && hl + 8 <= n) {
      if (proto == 44) {
        fragment = true;
        proto = data[hl];
        hl += 8;
        break;
      }
      proto = data[hl];
      hl += (static_cast<std::size_t>(data[hl + 1]) + 1) * 8;
    }
  } else {
    if (n < 20) return;
    hl = static_cast<std::size_t>(data[0] & 0x0f) * 4;
    if (hl < 20 || hl > n) return;
    if (unusable(data + 12, false) || unusable(data + 16, false) || std::memcmp(data + 12, data + 16, 4) == 0) return;
    proto = data[9];
    fragment = (get16(data + 6) & 0x3fff) != 0;  // more fragments, or an offset
  }
  // The listener's port is set from each segment's header below: a segment that lwIP
  // would only see after reassembly could reach it under another packet's port.
  if (proto == IP_PROTO_TCP && fragment) return;

  // lwIP accepts a packet only for one of its interface's addresses, and a connection only
  // on a listening port: the packet's own destination becomes both, for this one packet.
  if (v6) {
    ip6_addr_t a{};
    std::memcpy(a.addr, data + 24, 16);
    ip6_addr_clear_zone(&a);
    ip6_addr_assign_zone(&a, IP6_UNICAST, &nif);
    ip6_addr_copy(*ip_2_ip6(&nif.ip6_addr[0]), a);
    IP_SET_TYPE_VAL(nif.ip6_addr[0], IPADDR_TYPE_V6);
    nif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
  } else {
    ip4_addr_t a;
    std::memcpy(&a.addr, data + 16, 4);
    ip4_addr_copy(*ip_2_ip4(&nif.ip_addr), a);
  }
  bool syn = false;
  if (proto == IP_PROTO_TCP && n >= hl + 20) {
    listener->local_port = get16(data + hl + 2);
    const std::uint8_t flags = data[hl + 13];
    syn = (flags & TCP_SYN) && !(flags & TCP_ACK);
  }
  if (!(syn && pending >= maxPending)) {
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(n), PBUF_RAM);
    if (p != nullptr) {
      pbuf_take(p, data, static_cast<u16_t>(n));
      tcp_pcb* head = tcp_active_pcbs;
      ip_input(p, &nif);  // consumes p
      // A SYN the listener took: lwIP put its new pcb first in the active list.
      tcp_pcb* np = tcp_active_pcbs;
      if (syn && np != head && np != nullptr && np->state == SYN_RCVD && np->callback_arg == this &&
          np->errf == nullptr) {
        pending++;
        tcp_err(np, onPendingErr);
      }
    }
  }
  // At rest the interface has no address, so nothing lwIP sends later loops back into it.
  ip4_addr_set_zero(ip_2_ip4(&nif.ip_addr));
  nif.ip6_addr_state[0] = IP6_ADDR_INVALID;
}

bool NetStack::State::readBatch() {
  const int batch = std::max(1, port->BatchSize());
  for (int i = 0; i < batch; ++i) {
    auto n = port->Read(rbuf);
    if (!n) {
      failed->TryPush(n.error());
      reading = false;
      readEnded.Close();
      return false;
    }
    if (*n == 0) return false;
    input(rbuf.data(), *n);
  }
  return true;
}

template <class Flow>
void NetStack::State::wire(Flow& f, bool tcpFlow) {
  // Wake-ups come from the core's threads: they only post, once until served.
  auto wake = [m = mail, id = f.id, woken = f.woken, tcpFlow] {
    if (woken->exchange(true)) return;
    m->Post([id, woken, tcpFlow](State& s) {
      woken->store(false);
      if (tcpFlow) {
        if (auto it = s.tcp.find(id); it != s.tcp.end()) s.markTcp(*it->second);
      } else if (auto it = s.udp.find(id); it != s.udp.end()) {
        s.markUdp(*it->second);
      }
    });
  };
  f.link.down->SetOnReadable(wake);
  f.link.up->SetOnWritable(wake);
}

err_t NetStack::State::accept(tcp_pcb* pcb) {
  if (stop || !dispatcher) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto owned = std::make_unique<TcpFlow>();
  TcpFlow& f = *owned;
  f.id = nextId++;
  f.gen = gen;
  f.pcb = pcb;
  f.st = this;
  tcp_arg(pcb, &f);
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
  tcp_nagle_disable(pcb);
  // Debian builds lwIP with a 64 KiB send buffer, which caps one connection at 64 KiB in
  // flight; lwIP's send queue length (TCP_SND_QUEUELEN segments) stays the bound.
  pcb->snd_buf = kSendBuffer;
  pcb->ssthresh = kSendBuffer;
  const Endpoint local{toAddr(&pcb->local_ip), pcb->local_port};
  const Endpoint remote{toAddr(&pcb->remote_ip), pcb->remote_port};
  tcp.emplace(f.id, std::move(owned));
  wire(f, true);
  // A refusal closes link.down, which wakes this flow to reset the connection.
  (void)dispatcher->Dispatch({local.addr.String(), local.port, proxycore::Network::Tcp}, f.link, sourceOf(remote));
  return ERR_OK;
}

void NetStack::State::udpInput(pbuf* p) {
  const std::size_t hl = ip_current_header_tot_len();
  if (p->tot_len < hl + 8) return;
  std::uint8_t uh[8];
  pbuf_copy_partial(p, uh, 8, static_cast<u16_t>(hl));
  const std::size_t ulen = get16(uh + 4);
  if (ulen < 8 || hl + ulen > p->tot_len) return;
  if (ulen == 8) return;  // nothing to carry
  const Endpoint src{toAddr(ip_current_src_addr()), get16(uh)};
  const Endpoint dst{toAddr(ip_current_dest_addr()), get16(uh + 2)};
  if (src.port == 0 || dst.port == 0) return;

  UdpFlow* f = nullptr;
  const SourceKey key{src.addr, src.port};
  if (auto it = udpBySource.find(key); it != udpBySource.end()) {
    f = udp.at(it->second).get();
  } else {
    if (stop || !dispatcher) return;
    if (static_cast<int>(udp.size()) >= maxUdp) {
      auto oldest = std::min_element(udp.begin(), udp.end(), [](const auto& a, const auto& b) {
        return a.second->lastActive < b.second->lastActive;
      });
      removeUdp(*oldest->second, ErrEvicted);
    }
    auto owned = std::make_unique<UdpFlow>();
    f = owned.get();
    f->id = nextId++;
    f->gen = gen;
    f->src = src;
    f->dst = dst;
    udp.emplace(f->id, std::move(owned));
    udpBySource.emplace(key, f->id);
    wire(*f, false);
    (void)dispatcher->Dispatch({dst.addr.String(), dst.port, proxycore::Network::Udp}, f->link, sourceOf(src));
  }
  f->lastActive = nowMs();
  if (f->link.up->Chunks() >= kUdpQueue) return;  // the core is behind: dropped, as the network would
  Bytes b(ulen - 8);
  pbuf_copy_partial(p, b.data(), static_cast<u16_t>(b.size()), static_cast<u16_t>(hl + 8));
  (void)f->link.up->Write(std::move(b));
}

void NetStack::State::recved(TcpFlow& f, std::size_t n) {
  while (n > 0 && f.pcb) {
    const auto k = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
    tcp_recved(f.pcb, k);
    n -= k;
  }
}

void NetStack::State::pumpDown(TcpFlow& f) {
  bool wrote = false;
  for (;;) {
    if (f.downOff == f.down.size()) {
      auto c = f.link.down->TryRead();
      if (!c) break;
      f.down = std::move(*c);
      f.downOff = 0;
      continue;
    }
    const std::size_t room = std::min<std::size_t>(tcp_sndbuf(f.pcb), 0xffff);
    if (room == 0) break;
    const std::size_t left = f.down.size() - f.downOff;
    const std::size_t n = std::min(room, left);
    const err_t e = tcp_write(f.pcb, f.down.data() + f.downOff, static_cast<u16_t>(n),
                              TCP_WRITE_FLAG_COPY | (n < left ? TCP_WRITE_FLAG_MORE : 0));
    if (e == ERR_MEM) break;  // the send queue is full: tcp_sent brings us back
    if (e != ERR_OK) return abortTcp(f, Errorf("сетевой стек: запись в соединение: ошибка lwIP {}", static_cast<int>(e)));
    f.downOff += n;
    f.downAt = nowMs();
    wrote = true;
  }
  if (f.downOff == f.down.size() && !f.down.empty()) {
    f.down = {};
    f.downOff = 0;
  }
  if (wrote) tcp_output(f.pcb);
}

void NetStack::State::detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

void NetStack::State::eraseTcp(TcpFlow& f) {
  f.link.down->SetOnReadable(nullptr);
  f.link.up->SetOnWritable(nullptr);
  tcp.erase(f.id);
}

void NetStack::State::closeTcp(TcpFlow& f) {
  // Opening the window for what the core never took keeps lwIP from answering the close
  // with a reset.
  recved(f, std::exchange(f.unacked, 0) + std::exchange(f.up, {}).size());
  tcp_pcb* pcb = std::exchange(f.pcb, nullptr);
  detach(pcb);
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  f.link.up->Close();
  eraseTcp(f);
}

void NetStack::State::abortTcp(TcpFlow& f, const Error& why) {
  if (tcp_pcb* pcb = std::exchange(f.pcb, nullptr)) {
    detach(pcb);
    tcp_abort(pcb);
  }
  f.link.Cancel(why);
  eraseTcp(f);
}

void NetStack::State::serviceTcp(TcpFlow& f) {
  if (f.pcb == nullptr) {
    f.link.Cancel(f.lost.value_or(ErrAppReset));
    return eraseTcp(f);
  }
  if (f.unacked > 0 && !f.link.up->Full()) recved(f, std::exchange(f.unacked, 0));
  if (!f.up.empty()) {
    const std::size_t len = f.up.size();
    auto below = f.link.up->Write(std::exchange(f.up, {}));
    // Data the core no longer takes is dropped; the flow's end is on its way.
    if (!below || *below) recved(f, len);
    else f.unacked += len;
  }
  if (f.appFin && !f.finPassed) {
    f.finPassed = true;
    f.link.up->Close();
  }
  pumpDown(f);
  if (!tcp.contains(f.id)) return;  // reset while writing
  if (f.downOff == f.down.size() && f.link.down->Ended()) {
    if (auto err = f.link.down->Err()) return abortTcp(f, *err);
    closeTcp(f);
  }
}

void NetStack::State::serviceUdp(UdpFlow& f) {
  while (auto c = f.link.down->TryRead()) {
    f.lastActive = nowMs();
    auto pkt = BuildUdpPacket(f.dst, f.src, *c);
    if (!pkt.empty()) (void)port->Write(pkt);
  }
  if (f.link.down->Ended()) removeUdp(f, std::nullopt);
}

void NetStack::State::removeUdp(UdpFlow& f, std::optional<Error> why) {
  if (why) f.link.Cancel(*why);
  else f.link.up->Close();
  f.link.down->SetOnReadable(nullptr);
  f.link.up->SetOnWritable(nullptr);
  udpBySource.erase(SourceKey{f.src.addr, f.src.port});
  udp.erase(f.id);
}

void NetStack::State::serviceDirty() {
  // Servicing may mark flows again (lwIP calls back while we write): loop until quiet.
  while (!dirtyTcp.empty() || !dirtyUdp.empty()) {
    auto t = std::exchange(dirtyTcp, {});
    for (auto id : t) {
      auto it = tcp.find(id);
      if (it == tcp.end()) continue;
      it->second->dirty = false;
      serviceTcp(*it->second);
    }
    auto u = std::exchange(dirtyUdp, {});
    for (auto id : u) {
      auto it = udp.find(id);
      if (it == udp.end()) continue;
      it->second->dirty = false;
      serviceUdp(*it->second);
    }
  }
}

void NetStack::State::swap(std::shared_ptr<proxycore::Dispatcher> d) {
  dispatcher = std::move(d);
  const std::uint64_t old = gen++;
  std::vector<std::uint64_t> ids;
  for (auto& [id, f] : tcp)
    if (f->gen <= old) ids.push_back(id);
  for (auto id : ids)
    if (auto it = tcp.find(id); it != tcp.end()) abortTcp(*it->second, ErrSwapped);
  ids.clear();
  for (auto& [id, f] : udp)
    if (f->gen <= old) ids.push_back(id);
  for (auto id : ids)
    if (auto it = udp.find(id); it != udp.end()) removeUdp(*it->second, ErrSwapped);
}

void NetStack::State::abortPcbsOfNetif() {
  const u8_t idx = netif_get_index(&nif);
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    for (;;) {
      tcp_pcb* pcb = *list;
      while (pcb != nullptr && pcb->netif_idx != idx) pcb = pcb->next;
      if (pcb == nullptr) break;
      detach(pcb);
      tcp_abort(pcb);
    }
  }
}

void NetStack::State::trimTimeWait() {
  const std::int64_t now = nowMs();
  if (now - lastTrim < 1000) return;
  lastTrim = now;
  // lwIP puts new TIME-WAIT pcbs first: everything of ours past the cap is older.
  const u8_t idx = netif_get_index(&nif);
  int seen = 0;
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr;) {
    tcp_pcb* next = pcb->next;
    if (pcb->netif_idx == idx && ++seen > maxTimeWait) tcp_abort(pcb);  // freed, no reset sent
    pcb = next;
  }
}

void NetStack::State::teardown() {
  reading = false;
  while (!tcp.empty()) abortTcp(*tcp.begin()->second, ErrStackClosed);
  while (!udp.empty()) removeUdp(*udp.begin()->second, ErrStackClosed);
  dispatcher.reset();
  if (nifAdded) abortPcbsOfNetif();
  if (listener) {
    tcp_arg(listener, nullptr);
    tcp_accept(listener, nullptr);
    (void)tcp_close(listener);
    listener = nullptr;
  }
  if (udpRaw) {
    raw_remove(udpRaw);
    udpRaw = nullptr;
  }
  if (nifAdded) {
    netif_remove(&nif);
    nifAdded = false;
  }
}

void NetStack::State::run() {
  for (;;) {
    auto cmds = mail->Take();
    bool more = false;
    u32_t sleep = 0;
    {
      std::lock_guard lk(lwipLock());
      for (auto& c : cmds) c(*this);
      if (stop) break;
      if (reading) more = readBatch();
      sys_check_timeouts();
      trimTimeWait();
      serviceDirty();
      (void)port->Flush();
      sleep = sys_timeouts_sleeptime();
    }
    if (more) continue;
    auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(sleep, kMaxSleep.count()));
    port->Wait(wait);
  }
  {
    std::lock_guard lk(lwipLock());
    teardown();
    (void)port->Flush();
    // Commands that raced the stop still run (against empty tables), so none is lost.
    for (auto& c : mail->Close()) c(*this);
  }
  readEnded.Close();
}

NetStack::NetStack(std::shared_ptr<State> st) : st_(std::move(st)) {}

NetStack::~NetStack() { Close(); }

std::shared_ptr<BoundedQueue<Error>> NetStack::Failed() const { return st_->failed; }

int NetStack::StalledTCP(Duration threshold) {
  auto done = std::make_shared<std::promise<int>>();
  auto fut = done->get_future();
  const auto thresholdMs = std::chrono::duration_cast<std::chrono::milliseconds>(threshold).count();
  const bool posted = st_->mail->Post([done, thresholdMs](State& s) {
    const std::int64_t now = s.nowMs();
    int n = 0;
    for (auto& [id, f] : s.tcp)
      if (IsStalled(f->upAt, f->downAt, now, thresholdMs)) ++n;
    done->set_value(n);
  });
  if (!posted) return 0;
  return fut.get();
}

void NetStack::Swap(std::shared_ptr<proxycore::Dispatcher> dispatcher) {
  (void)st_->mail->Post([d = std::move(dispatcher)](State& s) mutable { s.swap(std::move(d)); });
}

FlowCounts NetStack::Counts() {
  auto done = std::make_shared<std::promise<FlowCounts>>();
  auto fut = done->get_future();
  if (!st_->mail->Post([done](State& s) {
        FlowCounts c{static_cast<int>(s.tcp.size()), s.pending, static_cast<int>(s.udp.size()), 0};
        if (s.nifAdded) {
          const u8_t idx = netif_get_index(&s.nif);
          for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next)
            if (pcb->netif_idx == idx) c.timeWait++;
        }
        done->set_value(c);
      }))
    return {};
  return fut.get();
}

void NetStack::Close() {
  std::lock_guard lk(st_->joinMu);
  if (st_->joined) return;
  st_->joined = true;
  (void)st_->mail->Post([](State& s) { s.stop = true; });
  if (st_->thread.joinable()) st_->thread.join();
}

bool NetStack::Wait(Duration limit) { return st_->readEnded.WaitFor(limit); }

int NetStack::MTU() const { return st_->mtu; }

Result<std::shared_ptr<NetStack>> NewNetStack(std::shared_ptr<PacketPort> port, int mtu,
                                              std::shared_ptr<proxycore::Dispatcher> dispatcher,
                                              NetStackOptions options) {
  if (!port) return Fail(Error::New("нет устройства"));
  if (!dispatcher) return Fail(Error::New("нет диспетчера"));
  auto st = std::make_shared<NetStack::State>();
  st->port = port;
  st->mail->port = port;
  st->mtu = EffectiveMTU(mtu);
  st->maxPending = std::max(1, options.maxPendingTcp);
  st->maxUdp = std::max(1, options.maxUdpFlows);
  st->maxTimeWait = std::max(0, options.maxTimeWait);
  st->dispatcher = std::move(dispatcher);
  if (auto s = st->setUp(); !s) {
    std::lock_guard lk(lwipLock());
    st->teardown();
    return Fail(s.error());
  }
  st->thread = std::thread([raw = st.get()] { raw->run(); });
  return std::make_shared<NetStack>(std::move(st));
}

}  // namespace ruvo::packetbridge
