#include "proxycore/instance.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "proxycore/kcp.h"
#include "proxycore/loop.h"
#include "proxycore/mux.h"
#include "proxycore/proc_owner.h"
#include "proxycore/routing.h"
#include "proxycore/secure_stream.h"
#include "proxycore/vision.h"
#include "proxycore/vision_stream.h"
#include "proxycore/vless.h"
#include "proxycore/ws.h"

namespace ruvo::proxycore {

const Error ErrInstanceClosed = Error::New("ядро остановлено");
const Error ErrHandshakeTimeout = Error::New("время ожидания сервера истекло");
const Error ErrBlocked = Error::New("соединение заблокировано");
const Error ErrIdle = Error::New("соединение простаивало");

namespace {

using Counter64 = std::atomic<std::int64_t>;

// Name lookups off the loops: one thread, a queue, results handed to a callback.
class Resolver {
 public:
  using Done = std::function<void(Result<std::pair<sockaddr_storage, socklen_t>>)>;
  Resolver() : thread_([this] { run(); }) {}
  ~Resolver() { Stop(); }
  void Lookup(std::string host, std::uint16_t port, Done done) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      jobs_.push_back(Job{std::move(host), port, std::move(done)});
    }
    cv_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      jobs_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Job {
    std::string host;
    std::uint16_t port;
    Done done;
  };
  void run() {
    for (;;) {
      Job j;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        j = std::move(jobs_.front());
        jobs_.pop_front();
      }
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = ::getaddrinfo(j.host.c_str(), nullptr, &hints, &res);
      if (rc != 0 || !res) {
        j.done(Fail(Errorf("адрес {} не найден: {}", j.host, ::gai_strerror(rc))));
        if (res) ::freeaddrinfo(res);
        continue;
      }
      sockaddr_storage ss{};
      std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
      const socklen_t len = res->ai_addrlen;
      ::freeaddrinfo(res);
      if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(j.port);
      else reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(j.port);
      j.done(std::make_pair(ss, len));
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// A stream whose socket comes later, after a name lookup: holds what is written until
// the socket is installed.
class DeferredStream final : public Stream, public StreamHandler {
 public:
  void Start(StreamHandler* h) override { h_ = h; }
  void Write(std::span<const std::uint8_t> d) override {
    if (lower_) return lower_->Write(d);
    held_.insert(held_.end(), d.begin(), d.end());
  }
  void ShutdownWrite() override {
    if (lower_) return lower_->ShutdownWrite();
    shut_ = true;
  }
  void SetReading(bool on) override {
    reading_ = on;
    if (lower_) lower_->SetReading(on);
  }
  std::size_t Buffered() const override { return lower_ ? lower_->Buffered() : held_.size(); }

  void Install(std::unique_ptr<Stream> s) {
    lower_ = std::move(s);
    lower_->Start(this);
    if (!held_.empty()) lower_->Write(held_);
    held_.clear();
    if (shut_) lower_->ShutdownWrite();
    if (!reading_) lower_->SetReading(false);
  }
  void Failed(const Error& e) {
    if (h_) h_->OnStreamEnd(e);
  }
  std::weak_ptr<bool> Alive() const { return alive_; }

  void OnStreamData(std::span<const std::uint8_t> d) override { h_->OnStreamData(d); }
  void OnStreamEnd(const std::optional<Error>& err) override { h_->OnStreamEnd(err); }
  void OnStreamWritable() override { h_->OnStreamWritable(); }
  void OnStreamOpen() override { h_->OnStreamOpen(); }

 private:
  StreamHandler* h_ = nullptr;
  std::unique_ptr<Stream> lower_;
  std::vector<std::uint8_t> held_;
  bool shut_ = false, reading_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct Flow;

namespace {

// Whether an outbound's secure channel comes from the engine factory rather than OpenSSL.
bool usesFactory(const StreamSettings& s, const InstanceOptions& options) {
  return options.secureEngines && (s.security == StreamSettings::Security::Reality ||
                                   (s.security == StreamSettings::Security::Tls && !s.tls.fingerprint.empty()));
}

SecureRequest secureRequest(const Outbound& o, const InstanceOptions& options) {
  const StreamSettings& s = o.stream;
  SecureRequest req{s.security, &s.tls, &s.reality, {}, options.caFile};
  req.serverName = s.security == StreamSettings::Security::Reality ? s.reality.serverName
                   : s.tls.serverName.empty()                      ? o.address
                                                                   : s.tls.serverName;
  return req;
}

}  // namespace

struct Instance::State {
  Config config;
  InstanceOptions options;
  std::unique_ptr<LoopPool> pool;
  Resolver resolver;
  SocketOwners owners;
  std::vector<std::unordered_set<std::shared_ptr<Flow>>> flows;  // per loop, touched on that loop only
  std::map<std::string, std::shared_ptr<Counter64>, std::less<>> counters;
  struct PerOutbound {
    std::shared_ptr<Counter64> up, down;
    // One TLS context per loop: a context's certificate store then never crosses threads
    // (OpenSSL caches lazily inside shared certificates), and loops do not contend on it.
    std::vector<std::shared_ptr<SSL_CTX>> tls;
  };
  std::vector<PerOutbound> outbounds;
  std::mutex mu;
  bool closed = false;
  // Per loop, per outbound; touched on that loop only. Declared last: dropped first.
  std::vector<std::vector<std::unique_ptr<mux::Pool>>> muxPools;

  // A socket to host:port, at once for a literal address, else after the lookup.
  std::unique_ptr<Stream> dial(const std::shared_ptr<Loop>& loop, const std::string& host, std::uint16_t port,
                               Network net, TcpOptions tcp) {
    return dial(loop, host, port, net, tcp, options.socketControl);
  }
  std::unique_ptr<Stream> dial(const std::shared_ptr<Loop>& loop, const std::string& host, std::uint16_t port,
                               Network net, TcpOptions tcp, const SocketControl& control) {
    if (auto lit = LiteralAddress(host, port)) {
      return net == Network::Tcp ? NewTcpStream(*loop, lit->first, lit->second, control, tcp)
                                 : NewUdpStream(*loop, lit->first, lit->second, control);
    }
    auto d = std::make_unique<DeferredStream>();
    DeferredStream* raw = d.get();
    resolver.Lookup(host, port, [raw, alive = d->Alive(), loop, net, tcp, control](
                                    Result<std::pair<sockaddr_storage, socklen_t>> r) {
      loop->Post([raw, alive, loop, net, tcp, control, r = std::move(r)] {
        if (!alive.lock()) return;
        if (!r) return raw->Failed(r.error());
        raw->Install(net == Network::Tcp ? NewTcpStream(*loop, r->first, r->second, control, tcp)
                                         : NewUdpStream(*loop, r->first, r->second, control));
      });
    });
    return d;
  }

  std::size_t loopIndex(const std::shared_ptr<Loop>& l) const {
    for (std::size_t i = 0; i < pool->Size(); ++i) {
      if (&pool->At(i) == l.get()) return i;
    }
    return 0;
  }

  // The VLESS stream to outbound `ob`'s server, for one command.
  Result<std::unique_ptr<Stream>> dialVless(const std::shared_ptr<Loop>& loop, std::size_t ob, vless::Command cmd,
                                            const Destination& dest);
};

struct Flow final : StreamHandler, std::enable_shared_from_this<Flow> {
  static constexpr std::size_t kPiece = 64 * 1024;
  Instance::State* st;
  std::size_t loopIdx;
  std::shared_ptr<Loop> loop;
  Destination dest;
  Link link;
  std::size_t ob;
  std::unique_ptr<Stream> out;
  bool ended = false, upEnded = false, gotData = false, paused = false, opened = false, sentData = false;
  Loop::TimerId timer = 0;
  std::shared_ptr<std::atomic<bool>> pumpQueued = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> resumeQueued = std::make_shared<std::atomic<bool>>(false);
  Loop::TimerId idleTimer = 0;
  std::chrono::steady_clock::time_point lastActive = std::chrono::steady_clock::now();

  // Ends the flow once nothing moved either way for the idle limit (time spent paused for a
  // slow caller does not count); re-armed lazily.
  void armIdle() {
    const Duration limit = st->options.idleTimeout;
    if (limit <= Duration::zero()) return;
    const auto due = lastActive + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    const auto wait = due - std::chrono::steady_clock::now();
    std::weak_ptr<Flow> w = weak_from_this();
    idleTimer = loop->AddTimer(std::max<Duration>(wait, Duration::zero()), [w, limit] {
      auto f = w.lock();
      if (!f || f->ended) return;
      f->idleTimer = 0;
      // A flow paused because its caller reads slowly is waiting on the caller, not idle.
      if (f->paused) f->lastActive = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - f->lastActive >= limit) {
        return f->abort(WrapMsg(ErrIdle, fmt::format("{}: {} с без данных", ErrIdle.Message(),
                                                     std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
      }
      f->armIdle();
    });
  }

  const Outbound& outbound() const { return st->config.outbounds[ob]; }

  void start() {
    st->flows[loopIdx].insert(shared_from_this());
    const Outbound& o = outbound();
    if (o.kind == Outbound::Kind::Blackhole) return abort(ErrBlocked);
    std::weak_ptr<Flow> w = weak_from_this();
    // These run on the caller's threads: they touch only the shared flags and post to the
    // loop, so that the flow itself (and its last reference) stays on its loop.
    link.up->SetOnReadable([w, q = pumpQueued, l = loop] {
      if (q->exchange(true)) return;
      l->Post([w, q] {
        q->store(false);
        if (auto g = w.lock()) g->pump();
      });
    });
    link.down->SetOnWritable([w, q = resumeQueued, l = loop] {
      if (q->exchange(true)) return;
      l->Post([w, q] {
        q->store(false);
        if (auto g = w.lock()) g->resume();
      });
    });
    armIdle();
    if (o.kind == Outbound::Kind::Vless) {
      armTimer(st->options.handshakeTimeout, "не принял соединение");
    }
    auto built = open();
    if (!built) return abort(built.error());
    out = std::move(*built);
    out->Start(this);
    pump();
  }

  Result<std::unique_ptr<Stream>> open() {
    const Outbound& o = outbound();
    if (o.kind == Outbound::Kind::Freedom) return st->dial(loop, dest.host, dest.port, dest.network, {});
    const bool udp443 = dest.network == Network::Udp && dest.port == 443;
    if (o.mux.enabled && !(udp443 && !o.mux.rejectUdp443 && skipUdp443())) {
      if (udp443 && o.mux.rejectUdp443) return Fail(ErrBlocked);
      auto& pool = st->muxPools[loopIdx][ob];
      if (!pool) {
        pool = std::make_unique<mux::Pool>(*loop, o.mux.concurrency, [s = st, l = loop, ob = ob] {
          return s->dialVless(l, ob, vless::Command::Mux, {});
        });
      }
      return pool->Open(dest.network, dest.host, dest.port);
    }
    return st->dialVless(loop, ob, dest.network == Network::Tcp ? vless::Command::Tcp : vless::Command::Udp, dest);
  }
  bool skipUdp443() const { return outbound().mux.skipUdp443; }

  void armTimer(Duration d, const char* what) {
    if (timer) loop->CancelTimer(std::exchange(timer, 0));
    std::weak_ptr<Flow> w = weak_from_this();
    timer = loop->AddTimer(d, [w, d, what] {
      auto f = w.lock();
      if (!f) return;
      f->timer = 0;
      f->abort(WrapMsg(ErrHandshakeTimeout,
                       fmt::format("{}: сервер {}:{} {} за {} с", ErrHandshakeTimeout.Message(), f->outbound().address,
                                   f->outbound().port, what,
                                   std::chrono::duration_cast<std::chrono::seconds>(d).count())));
    });
  }

  void OnStreamOpen() override {
    if (ended || gotData) return;
    opened = true;
    if (timer) loop->CancelTimer(std::exchange(timer, 0));
    if (sentData) armTimer(st->options.responseTimeout, "не ответил");
  }

  void pump() {
    if (ended || !out) return;
    while (out->WantsMore()) {
      auto c = link.up->TryRead();
      if (!c) {
        if (link.up->Ended() && !upEnded) {
          if (auto e = link.up->Err()) return abort(*e);
          upEnded = true;
          out->ShutdownWrite();
        }
        return;
      }
      lastActive = std::chrono::steady_clock::now();
      if (auto& up = st->outbounds[ob].up) up->fetch_add(static_cast<std::int64_t>(c->size()));
      if (!sentData) {
        sentData = true;
        if (opened && !gotData && outbound().kind == Outbound::Kind::Vless)
          armTimer(st->options.responseTimeout, "не ответил");
      }
      out->Write(*c);
      if (ended) return;
    }
  }

  void resume() {
    if (ended || !out) return;
    if (link.down->ReadClosed()) return abort(link.down->Err().value_or(ErrPipeClosed));
    if (paused && !link.down->Full()) {
      paused = false;
      out->SetReading(true);
    }
  }

  void OnStreamData(std::span<const std::uint8_t> d) override {
    if (ended) return;
    if (!gotData) {
      gotData = true;
      if (timer) loop->CancelTimer(std::exchange(timer, 0));
    }
    lastActive = std::chrono::steady_clock::now();
    if (auto& down = st->outbounds[ob].down) down->fetch_add(static_cast<std::int64_t>(d.size()));
    // In pieces of at most 64 KiB, as Pipe::WriteWait does (no datagram is longer).
    // Every piece is queued (a pipe takes writes past its capacity); the last answer says
    // whether to pause.
    Result<bool> r = true;
    for (std::size_t off = 0; off < d.size() && r; off += kPiece) {
      auto piece = d.subspan(off, std::min(kPiece, d.size() - off));
      r = link.down->Write(Bytes(piece.begin(), piece.end()));
    }
    if (!r) return abort(r.error());
    if (!*r && !paused) {
      paused = true;
      out->SetReading(false);
    }
  }
  void OnStreamEnd(const std::optional<Error>& err) override {
    if (ended) return;
    ended = true;
    link.down->Close(err);
    link.up->CloseRead(err);
    finishLater();
  }
  void OnStreamWritable() override { pump(); }

  void abort(const Error& e) {
    if (ended) return;
    ended = true;
    link.down->Close(e);
    link.up->CloseRead(e);
    finishLater();
  }

  void finishLater() {
    if (timer) loop->CancelTimer(std::exchange(timer, 0));
    if (idleTimer) loop->CancelTimer(std::exchange(idleTimer, 0));
    link.up->SetOnReadable(nullptr);
    link.down->SetOnWritable(nullptr);
    // Streams are destroyed on the loop after the callback that ended the flow returns.
    loop->Post([self = shared_from_this()] { self->st->flows[self->loopIdx].erase(self); });
  }
};

Result<std::unique_ptr<Stream>> Instance::State::dialVless(const std::shared_ptr<Loop>& loop, std::size_t ob,
                                                           vless::Command cmd, const Destination& dest) {
  const Outbound& o = config.outbounds[ob];
  const StreamSettings& s = o.stream;
  std::unique_ptr<Stream> s0;
  if (s.network == StreamSettings::Net::Kcp) {
    s0 = kcp::NewKcpStream(*loop, dial(loop, o.address, o.port, Network::Udp, {}, kcp::WithBuffers(options.socketControl)),
                           {.settings = s.kcp, .masks = s.udpMasks, .openTimeout = options.handshakeTimeout});
  } else {
    s0 = dial(loop, o.address, o.port, Network::Tcp, {s.keepAliveIdle, s.keepAliveInterval});
  }
  // The vision flow carries TCP; UDP goes as a plain VLESS flow without it, which
  // servers accept from a vision user.
  const bool vision = o.user.flow == vision::kFlow && cmd == vless::Command::Tcp;
  DirectSwitch* direct = nullptr;
  if (s.security != StreamSettings::Security::None) {
    const SecureRequest req = secureRequest(o, options);
    std::unique_ptr<SecureEngine> engine;
    if (usesFactory(s, options)) {
      auto e = options.secureEngines(req);
      if (!e) return Fail(WrapAs(ErrTls, e.error()));
      engine = std::move(*e);
    } else if (s.security == StreamSettings::Security::Reality) {
      return Fail(WrapMsg(ErrTls, "TLS: клиент REALITY не подключён к ядру"));
    } else {
      auto e = NewOpenSslEngine(outbounds[ob].tls[loopIndex(loop)], req.serverName, s.tls.alpn);
      if (!e) return Fail(e.error());
      engine = std::move(*e);
    }
    s0 = NewSecureStream(std::move(s0), std::move(engine), vision ? &direct : nullptr);
  }
  if (s.network == StreamSettings::Net::Ws) {
    const std::string& host = !s.ws.host.empty()         ? s.ws.host
                              : !s.tls.serverName.empty() ? s.tls.serverName
                                                          : o.address;
    s0 = ws::NewStream(*loop, std::move(s0), s.ws.path, host, std::chrono::seconds(s.ws.heartbeatPeriod));
  }
  auto header = vless::EncodeRequest(o.user.uuid, vision ? o.user.flow : std::string(), cmd, dest.host, dest.port);
  if (!header) return Fail(header.error());
  if (vision) return vision::NewStream(std::move(s0), std::move(*header), o.user.uuid, direct);
  return vless::NewStream(std::move(s0), std::move(*header),
                          cmd == vless::Command::Udp ? Network::Udp : Network::Tcp);
}

Result<std::shared_ptr<Instance>> Instance::Start(std::string_view json, InstanceOptions options) {
  auto cfg = ParseConfig(json);
  if (!cfg) return Fail(cfg.error());
  auto st = std::make_shared<State>();
  st->config = std::move(*cfg);
  unsigned threads = options.loopThreads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (std::size_t i = 0; i < st->config.outbounds.size(); ++i) {
    const Outbound& o = st->config.outbounds[i];
    State::PerOutbound per;
    if (o.kind == Outbound::Kind::Vless && o.stream.security == StreamSettings::Security::Reality &&
        !options.secureEngines)
      return Fail(WrapMsg(ErrBadConfig, fmt::format("конфигурация ядра: outbounds[{}].streamSettings.security: "
                                                    "REALITY требует клиента TLS, а он не подключён к ядру",
                                                    i)));
    if (o.kind == Outbound::Kind::Vless && usesFactory(o.stream, options)) {
      // A trial engine: the factory checks the settings as it would for a connection.
      if (auto e = options.secureEngines(secureRequest(o, options)); !e) {
        const bool reality = o.stream.security == StreamSettings::Security::Reality;
        return Fail(WrapMsg(WrapAs(ErrBadConfig, e.error()),
                            fmt::format("конфигурация ядра: outbounds[{}].streamSettings.{}: {}", i,
                                        reality ? "realitySettings" : "tlsSettings", e.error().Message())));
      }
    }
    if (o.kind == Outbound::Kind::Vless && o.stream.security == StreamSettings::Security::Tls) {
      for (unsigned t = 0; t < threads; ++t) {
        auto ctx = NewClientContext(options.caFile);
        if (!ctx) return Fail(Wrap(ctx.error(), "конфигурация ядра"));
        per.tls.push_back(*ctx);
      }
    }
    if (st->config.stats && !o.tag.empty()) {
      if (st->config.statsUplink) {
        per.up = std::make_shared<Counter64>(0);
        st->counters[fmt::format("outbound>>>{}>>>traffic>>>uplink", o.tag)] = per.up;
      }
      if (st->config.statsDownlink) {
        per.down = std::make_shared<Counter64>(0);
        st->counters[fmt::format("outbound>>>{}>>>traffic>>>downlink", o.tag)] = per.down;
      }
    }
    st->outbounds.push_back(std::move(per));
  }
  st->options = std::move(options);
  st->flows.resize(threads);
  st->muxPools.resize(threads);
  for (auto& per : st->muxPools) per.resize(st->config.outbounds.size());
  st->pool = std::make_unique<LoopPool>(threads);
  return std::shared_ptr<Instance>(new Instance(std::move(st)));
}

Instance::~Instance() { Close(); }

Status Instance::Dispatch(const Destination& dest, Link link, const FlowSource& source) {
  if (dest.port == 0 || dest.host.empty()) {
    const Error e = Errorf("неверное назначение \"{}:{}\"", dest.host, dest.port);
    link.down->Close(e);
    return Fail(e);
  }
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) {
      link.down->Close(ErrInstanceClosed);
      return Fail(ErrInstanceClosed);
    }
  }
  const Network net = dest.network;
  const std::size_t ob = Route(st_->config, net, dest.port, [&]() -> std::optional<std::string> {
    if (!source.local) return std::nullopt;
    return st_->owners.Executable(net, *source.local);
  });
  auto f = std::make_shared<Flow>();
  f->st = st_.get();
  f->loopIdx = st_->pool->NextIndex();
  f->loop = st_->pool->Share(f->loopIdx);
  f->dest = dest;
  f->link = link;
  f->ob = ob;
  if (!f->loop->Post([f] { f->start(); })) {
    link.down->Close(ErrInstanceClosed);
    return Fail(ErrInstanceClosed);
  }
  return Ok();
}

Result<std::unique_ptr<Conn>> Instance::DialTcp(const std::string& host, std::uint16_t port) {
  Link link;
  if (auto st = Dispatch({host, port, Network::Tcp}, link); !st) return Fail(st.error());
  return std::make_unique<Conn>(std::move(link));
}

std::shared_ptr<const std::atomic<std::int64_t>> Instance::Counter(std::string_view name) const {
  auto it = st_->counters.find(name);
  return it == st_->counters.end() ? nullptr : it->second;
}

std::int64_t Instance::CounterValue(std::string_view name) const {
  auto c = Counter(name);
  return c ? c->load() : 0;
}

void Instance::Close() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
  }
  st_->resolver.Stop();
  for (std::size_t i = 0; i < st_->pool->Size(); ++i) {
    st_->pool->At(i).Post([st = st_.get(), i] {
      auto copy = st->flows[i];
      for (auto& f : copy) f->abort(ErrInstanceClosed);
    });
  }
  st_->pool->Stop();
  // The loops have exited: flows a racing Dispatch queued behind the aborts end here.
  for (auto& set : st_->flows) {
    auto copy = set;
    for (auto& f : copy) f->abort(ErrInstanceClosed);
    set.clear();
  }
  for (auto& per : st_->muxPools) per.clear();
}

const Config& Instance::Configuration() const { return st_->config; }

}  // namespace ruvo::proxycore
