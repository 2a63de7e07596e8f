// The packet bridge between a tunnel device and the proxy core: the tunnel's IP packets
// end in a userspace TCP/IP stack (lwIP), and every TCP connection and UDP flow an
// application opens through the tunnel becomes one flow of the core's dispatcher, to the
// address and port the application asked for. Replies go back to the tunnel as packets.
//
//   auto stack = NewNetStack(port, device->MTU(), instance);   // Result<std::shared_ptr<NetStack>>
//   stack->StalledTCP(15s);            // connections that sent within 15 s and got nothing back
//   stack->Swap(renewed);              // flows of the old core are reset; new ones use `renewed`
//   if (auto err = stack->Failed()->TryPop()) ...   // the device broke: reading ended
//   stack->Close();                    // every connection reset, the thread joined
//
// TCP: the stack accepts a connection to any address and port and hands it to the
// dispatcher once the handshake is done; data moves between the connection and the
// flow's link with back-pressure both ways (the receive window stays closed while the
// core does not take the application's data; the core's data waits while the
// application's window is full). A clean end of the core's side closes the connection
// with FIN once everything was delivered; an end with an error, a Swap or Close reset it;
// a reset from the application cancels the flow. At most kMaxPendingTcp connections may
// wait in their handshake; further SYNs are dropped until some complete or time out.
// Fragmented TCP segments are dropped (an application's own stack never needs them).
//
// UDP: datagrams are grouped by their source address and port: the first one from a
// source opens a flow to its destination, later ones from that source join it whatever
// their destination. Each flow queues at most kUdpQueue datagrams for the core and drops
// the rest. Replies are written to the tunnel as packets from the flow's destination.
// A flow ends when the core ends it (its idle time-out, the core's close), or when
// kMaxUdpFlows flows are open and a new source arrives while it is the one idle longest.
//
// Threads: each NetStack owns one thread, started by NewNetStack and joined by Close (or
// the destructor). It alone reads the device, runs the stack, its timers and every flow;
// other threads (the core's loops through the links' wake-ups, callers of Swap,
// StalledTCP, Close) reach it through its command queue and the port's Wake. lwIP keeps
// its state in globals, so the stacks of one process share one lock around it, held by a
// stack's thread while it works.
#pragma once

#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "core/queue.h"
#include "packetbridge/port.h"
#include "proxycore/instance.h"

namespace ruvo::packetbridge {

// The MTU when the device reports none.
inline constexpr int kDefaultMTU = 1280;
// Datagrams a UDP flow holds for the core before it drops.
inline constexpr std::size_t kUdpQueue = 16;
// UDP flows at once; a new source beyond it ends the flow that has been idle longest.
inline constexpr int kMaxUdpFlows = 4096;
// Closed connections kept in TIME-WAIT (lwIP holds each for two minutes); older ones beyond
// it are dropped once a second, so a stream of short connections holds neither memory nor
// lwIP's lookups without bound. On the tunnel's link nothing stays in flight for long.
inline constexpr int kMaxTimeWait = 4096;
// TCP connections that may be in their handshake at once.
inline constexpr int kMaxPendingTcp = 65535;

// "сетевой стек: ядро заменено": flows of a core instance that Swap replaced.
extern const Error ErrSwapped;
// "сетевой стек: закрыт": flows still open when the stack closed.
extern const Error ErrStackClosed;
// "сетевой стек: поток UDP вытеснен": a UDP flow ended to make room for a new source.
extern const Error ErrEvicted;
// "сетевой стек: приложение сбросило соединение": the application reset its connection.
extern const Error ErrAppReset;

// MTU when positive, else kDefaultMTU.
int EffectiveMTU(int mtu);

// Whether a TCP flow counts as stalled: the application sent within `thresholdMs` of
// `nowMs` (upAt at or after the limit) and nothing came back within it (downAt before
// the limit). Times are milliseconds since the stack started; 0 means never.
bool IsStalled(std::int64_t upAt, std::int64_t downAt, std::int64_t nowMs, std::int64_t thresholdMs);

struct NetStackOptions {
  int maxPendingTcp = kMaxPendingTcp;
  int maxUdpFlows = kMaxUdpFlows;
  int maxTimeWait = kMaxTimeWait;
};

struct FlowCounts {
  int tcp = 0;         // connections handed to the core
  int tcpPending = 0;  // connections in their handshake
  int udp = 0;         // UDP flows
  int timeWait = 0;    // closed connections in TIME-WAIT
};

class NetStack {
 public:
  struct State;
  explicit NetStack(std::shared_ptr<State> st);
  ~NetStack();
  NetStack(const NetStack&) = delete;
  NetStack& operator=(const NetStack&) = delete;

  // The device's fatal read error, offered once; the stack reads no more after it.
  std::shared_ptr<BoundedQueue<Error>> Failed() const;
  // TCP flows whose application sent data within `threshold` and that delivered nothing
  // to it within `threshold`. 0 once closed.
  int StalledTCP(Duration threshold);
  // New flows go to `dispatcher`; the flows of the one before are torn down (TCP reset).
  void Swap(std::shared_ptr<proxycore::Dispatcher> dispatcher);
  // Resets every connection, ends every flow and joins the thread. Idempotent.
  void Close();
  // Waits up to `limit` for the reading to end (a device failure or Close): true when it did.
  bool Wait(Duration limit);

  int MTU() const;
  FlowCounts Counts();

 private:
  std::shared_ptr<State> st_;
};

// Creates the stack on `port` (MTU: EffectiveMTU(mtu)) and starts its thread. Fails when
// the stack cannot set up its interface, with the bare reason ("интерфейс не создан"):
// the caller names the stack ("сетевой стек: %w").
Result<std::shared_ptr<NetStack>> NewNetStack(std::shared_ptr<PacketPort> port, int mtu,
                                              std::shared_ptr<proxycore::Dispatcher> dispatcher,
                                              NetStackOptions options = {});

}  // namespace ruvo::packetbridge
