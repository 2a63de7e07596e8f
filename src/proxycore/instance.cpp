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

#include "proxycore/loop.h"
#include "proxycore/routing.h"
#include "proxycore/secure_stream.h"
#include "proxycore/vless.h"
#include "proxycore/ws.h"

namespace ruvo::proxycore {

const Error ErrInstanceClosed = Error::New("ядро остановлено");
const Error ErrHandshakeTimeout = Error::New("время ожидания сервера истекло");
const Error ErrBlocked = Error::New("соединение заблокировано");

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

struct Flow;

struct Instance::State {
  Config config;
  InstanceOptions options;
  std::unique_ptr<LoopPool> pool;
  Resolver resolver;
  std::vector<std::unordered_set<std::shared_ptr<Flow>>> flows;  // per loop, touched on that loop only
  std::map<std::string, std::shared_ptr<Counter64>, std::less<>> counters;
  struct PerOutbound {
    std::shared_ptr<Counter64> up, down;
    std::shared_ptr<SSL_CTX> tls;
  };
  std::vector<PerOutbound> outbounds;
  std::mutex mu;
  bool closed = false;
};

struct Flow final : StreamHandler, std::enable_shared_from_this<Flow> {
  Instance::State* st;
  std::size_t loopIdx;
  std::shared_ptr<Loop> loop;
  Destination dest;
  Link link;
  std::size_t ob;
  std::unique_ptr<Stream> out;
  bool ended = false, upEnded = false, gotData = false, paused = false, opened = false, sentData = false;
  Loop::TimerId timer = 0;
  std::atomic<bool> pumpQueued{false}, resumeQueued{false};

  const Outbound& outbound() const { return st->config.outbounds[ob]; }

  void start() {
    st->flows[loopIdx].insert(shared_from_this());
    const Outbound& o = outbound();
    if (o.kind == Outbound::Kind::Blackhole) return abort(ErrBlocked);
    std::weak_ptr<Flow> w = weak_from_this();
    link.up->SetOnReadable([w, l = loop] {
      auto f = w.lock();
      if (!f || f->pumpQueued.exchange(true)) return;
      l->Post([w] {
        if (auto g = w.lock()) {
          g->pumpQueued = false;
          g->pump();
        }
      });
    });
    link.down->SetOnWritable([w, l = loop] {
      auto f = w.lock();
      if (!f || f->resumeQueued.exchange(true)) return;
      l->Post([w] {
        if (auto g = w.lock()) {
          g->resumeQueued = false;
          g->resume();
        }
      });
    });
    if (o.kind == Outbound::Kind::Vless) {
      armTimer(st->options.handshakeTimeout, "не принял соединение");
    }
    const std::string& host = o.kind == Outbound::Kind::Vless ? o.address : dest.host;
    const std::uint16_t port = o.kind == Outbound::Kind::Vless ? o.port : dest.port;
    if (auto lit = LiteralAddress(host, port)) return connect(lit->first, lit->second);
    st->resolver.Lookup(host, port, [w, l = loop](Result<std::pair<sockaddr_storage, socklen_t>> r) {
      l->Post([w, r = std::move(r)] {
        auto f = w.lock();
        if (!f || f->ended) return;
        if (!r) return f->abort(r.error());
        f->connect(r->first, r->second);
      });
    });
  }

  void connect(const sockaddr_storage& addr, socklen_t len) {
    if (ended) return;
    const Outbound& o = outbound();
    if (o.kind == Outbound::Kind::Freedom) {
      out = dest.network == Network::Tcp ? NewTcpStream(*loop, addr, len, st->options.socketControl, {})
                                         : NewUdpStream(*loop, addr, len, st->options.socketControl);
    } else {
      auto built = buildVless(addr, len);
      if (!built) return abort(built.error());
      out = std::move(*built);
    }
    out->Start(this);
    pump();
  }

  Result<std::unique_ptr<Stream>> buildVless(const sockaddr_storage& addr, socklen_t len) {
    const Outbound& o = outbound();
    const StreamSettings& s = o.stream;
    std::unique_ptr<Stream> s0 = NewTcpStream(*loop, addr, len, st->options.socketControl,
                                              {s.keepAliveIdle, s.keepAliveInterval});
    if (s.security != StreamSettings::Security::None) {
      SecureRequest req{s.security, &s.tls, &s.reality, {}};
      req.serverName = s.security == StreamSettings::Security::Reality ? s.reality.serverName
                       : s.tls.serverName.empty()                      ? o.address
                                                                       : s.tls.serverName;
      std::unique_ptr<SecureEngine> engine;
      const bool needsFactory = s.security == StreamSettings::Security::Reality;
      if (st->options.secureEngines && (needsFactory || !s.tls.fingerprint.empty())) {
        auto e = st->options.secureEngines(req);
        if (!e) return Fail(e.error());
        engine = std::move(*e);
      } else if (needsFactory) {
        return Fail(WrapMsg(ErrTls, "TLS: клиент REALITY не подключён к ядру"));
      } else {
        auto e = NewOpenSslEngine(st->outbounds[ob].tls, req.serverName, s.tls.alpn);
        if (!e) return Fail(e.error());
        engine = std::move(*e);
      }
      s0 = NewSecureStream(std::move(s0), std::move(engine));
    }
    if (s.network == StreamSettings::Net::Ws) {
      const std::string& host = !s.ws.host.empty()         ? s.ws.host
                                : !s.tls.serverName.empty() ? s.tls.serverName
                                                            : o.address;
      s0 = ws::NewStream(*loop, std::move(s0), s.ws.path, host, std::chrono::seconds(s.ws.heartbeatPeriod));
    }
    auto header = vless::EncodeRequest(o.user.uuid, o.user.flow,
                                       dest.network == Network::Tcp ? vless::Command::Tcp : vless::Command::Udp,
                                       dest.host, dest.port);
    if (!header) return Fail(header.error());
    return vless::NewStream(std::move(s0), std::move(*header), dest.network);
  }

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
    if (auto& down = st->outbounds[ob].down) down->fetch_add(static_cast<std::int64_t>(d.size()));
    auto r = link.down->Write(Bytes(d.begin(), d.end()));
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
    link.up->SetOnReadable(nullptr);
    link.down->SetOnWritable(nullptr);
    // Streams are destroyed on the loop after the callback that ended the flow returns.
    loop->Post([self = shared_from_this()] { self->st->flows[self->loopIdx].erase(self); });
  }
};

Result<std::shared_ptr<Instance>> Instance::Start(std::string_view json, InstanceOptions options) {
  auto cfg = ParseConfig(json);
  if (!cfg) return Fail(cfg.error());
  auto st = std::make_shared<State>();
  st->config = std::move(*cfg);
  for (std::size_t i = 0; i < st->config.outbounds.size(); ++i) {
    const Outbound& o = st->config.outbounds[i];
    State::PerOutbound per;
    if (o.stream.network == StreamSettings::Net::Kcp)
      return Fail(WrapMsg(ErrBadConfig, fmt::format("конфигурация ядра: outbounds[{}].streamSettings.network: "
                                                    "этот транспорт ядро пока не несёт",
                                                    i)));
    if (o.kind == Outbound::Kind::Vless && o.stream.security == StreamSettings::Security::Tls) {
      auto ctx = NewClientContext(options.caFile);
      if (!ctx) return Fail(Wrap(ctx.error(), "конфигурация ядра"));
      per.tls = *ctx;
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
  unsigned threads = options.loopThreads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  st->options = std::move(options);
  st->flows.resize(threads);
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
    return SocketOwnerExecutable(net, *source.local);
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
}

const Config& Instance::Configuration() const { return st_->config; }

}  // namespace ruvo::proxycore
