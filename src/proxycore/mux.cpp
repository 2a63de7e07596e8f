#include "proxycore/mux.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>

namespace ruvo::proxycore::mux {

const Error ErrMux = Error::New("Mux.Cool");

namespace {

Error muxError(std::string_view what) { return WrapMsg(ErrMux, fmt::format("Mux.Cool: {}", what)); }

constexpr auto kIdleClose = std::chrono::seconds(16);
constexpr std::size_t kMaxFrameData = 0xffff;
constexpr int kMaxSessionsPerConnection = 128;  // ids are not reused within a connection

void putAddress(std::vector<std::uint8_t>& m, const std::string& host, std::uint16_t port, bool& ok) {
  m.push_back(static_cast<std::uint8_t>(port >> 8));
  m.push_back(static_cast<std::uint8_t>(port));
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::uint8_t a[16];
  if (::inet_pton(AF_INET, bare.c_str(), a) == 1) {
    m.push_back(1);
    m.insert(m.end(), a, a + 4);
  } else if (::inet_pton(AF_INET6, bare.c_str(), a) == 1) {
    m.push_back(3);
    m.insert(m.end(), a, a + 16);
  } else {
    ok = !bare.empty() && bare.size() <= 255;
    m.push_back(2);
    m.push_back(static_cast<std::uint8_t>(bare.size()));
    m.insert(m.end(), bare.begin(), bare.end());
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> EncodeFrame(const Frame& f) {
  std::vector<std::uint8_t> m;
  m.push_back(static_cast<std::uint8_t>(f.session >> 8));
  m.push_back(static_cast<std::uint8_t>(f.session));
  m.push_back(static_cast<std::uint8_t>(f.status));
  m.push_back(static_cast<std::uint8_t>(f.option | (f.data.empty() ? 0 : kOptionData)));
  if (f.status == SessionStatus::New) {
    m.push_back(f.network == Network::Udp ? 2 : 1);
    bool ok = true;
    putAddress(m, f.host, f.port, ok);
    if (!ok) return Fail(muxError(fmt::format("неверное имя назначения \"{}\"", f.host)));
  }
  if (f.data.size() > kMaxFrameData) return Fail(muxError("данные кадра длиннее 65535 байт"));
  std::vector<std::uint8_t> out;
  out.reserve(m.size() + f.data.size() + 4);
  out.push_back(static_cast<std::uint8_t>(m.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(m.size()));
  out.insert(out.end(), m.begin(), m.end());
  if (!f.data.empty()) {
    out.push_back(static_cast<std::uint8_t>(f.data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(f.data.size()));
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  return out;
}

namespace {

// Network, port and address of New and Keep metadata, from byte 4 on.
Status parseAddress(const std::uint8_t* m, std::size_t mlen, Frame& f) {
  std::size_t i = 4;
  auto need = [&](std::size_t n) { return i + n <= mlen; };
  if (!need(4)) return Fail(muxError("усечённый адрес в метаданных"));
  const std::uint8_t net = m[i++];
  if (net != 1 && net != 2) return Fail(muxError(fmt::format("неизвестная сеть {}", net)));
  f.network = net == 1 ? Network::Tcp : Network::Udp;
  f.port = static_cast<std::uint16_t>((m[i] << 8) | m[i + 1]);
  i += 2;
  const std::uint8_t at = m[i++];
  char text[64] = {};
  if (at == 1) {
    if (!need(4)) return Fail(muxError("усечённый адрес в метаданных"));
    ::inet_ntop(AF_INET, m + i, text, sizeof text);
    f.host = text;
  } else if (at == 3) {
    if (!need(16)) return Fail(muxError("усечённый адрес в метаданных"));
    ::inet_ntop(AF_INET6, m + i, text, sizeof text);
    f.host = text;
  } else if (at == 2) {
    if (!need(1) || !need(1 + std::size_t{m[i]})) return Fail(muxError("усечённый адрес в метаданных"));
    f.host.assign(reinterpret_cast<const char*>(m + i + 1), m[i]);
  } else {
    return Fail(muxError(fmt::format("неизвестный тип адреса {}", at)));
  }
  return Ok();
}

}  // namespace

Status FrameReader::Feed(std::span<const std::uint8_t> in, std::vector<Frame>& out) {
  buf_.insert(buf_.end(), in.begin(), in.end());
  std::size_t off = 0;
  Status result = Ok();
  for (;;) {
    const std::size_t avail = buf_.size() - off;
    if (avail < 2) break;
    const std::uint8_t* p = buf_.data() + off;
    const std::size_t mlen = (std::size_t{p[0]} << 8) | p[1];
    // Without session, status and option the frame's end cannot be found.
    if (mlen < 4) {
      result = Fail(muxError(fmt::format("метаданные кадра короче 4 байт ({})", mlen)));
      break;
    }
    if (avail < 2 + mlen) break;
    const std::uint8_t* m = p + 2;
    const std::uint8_t st = m[2];
    if (st < 1 || st > 4) {
      result = Fail(muxError(fmt::format("неизвестное состояние сессии {}", st)));
      break;
    }
    Frame f;
    f.session = static_cast<std::uint16_t>((m[0] << 8) | m[1]);
    f.status = static_cast<SessionStatus>(st);
    f.option = m[3];
    std::size_t used = 2 + mlen;
    if (f.option & kOptionData) {
      if (avail < used + 2) break;
      const std::size_t dlen = (std::size_t{p[used]} << 8) | p[used + 1];
      if (avail < used + 2 + dlen) break;
      f.data.assign(p + used + 2, p + used + 2 + dlen);
      used += 2 + dlen;
    }
    if (mlen > kMaxMetadata) {
      f.refused = muxError(fmt::format("метаданные кадра длиннее {} байт", kMaxMetadata));
    } else if (mlen > 4 && (f.status == SessionStatus::New || f.status == SessionStatus::Keep)) {
      if (auto a = parseAddress(m, mlen, f); !a) f.refused = a.error();
    }
    if (f.refused) f.data.clear();
    off += used;
    out.push_back(std::move(f));
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off));
  return result;
}

class SessionStream;

// One multiplexed connection: its lower stream, its sessions by id.
struct Pool::Conn final : StreamHandler, std::enable_shared_from_this<Conn> {
  Loop& loop;
  std::unique_ptr<Stream> lower;
  std::map<std::uint16_t, SessionStream*> sessions;
  FrameReader reader;
  std::uint16_t nextId = 1;
  int opened = 0;  // sessions ever opened here
  int pausedBy = 0;
  bool open = false, ended = false;
  std::optional<Error> why;
  Loop::TimerId idle = 0;
  std::vector<std::shared_ptr<Conn>>* owner;

  Conn(Loop& l, std::unique_ptr<Stream> s, std::vector<std::shared_ptr<Conn>>* o)
      : loop(l), lower(std::move(s)), owner(o) {}
  ~Conn() override {
    if (idle) loop.CancelTimer(idle);
  }

  void start() { lower->Start(this); }
  void send(const Frame& f) {
    if (ended) return;
    auto bytes = EncodeFrame(f);
    if (bytes) lower->Write(*bytes);
  }
  void pause(bool on) {
    pausedBy += on ? 1 : -1;
    if (!ended) lower->SetReading(pausedBy == 0);
  }
  void detach(std::uint16_t id);
  void endAll(const std::optional<Error>& e);
  void retire();

  void OnStreamOpen() override;
  void OnStreamData(std::span<const std::uint8_t> d) override;
  void OnStreamEnd(const std::optional<Error>& err) override {
    if (ended) return;
    if (err) return endAll(*err);
    endAll(muxError(reader.Pending() ? "соединение оборвалось посреди кадра" : "сервер закрыл соединение"));
  }
  void OnStreamWritable() override;
};

// One session as a Stream for its flow.
class SessionStream final : public Stream {
 public:
  SessionStream(std::shared_ptr<Pool::Conn> c, std::uint16_t id, Network net, std::string host, std::uint16_t port)
      : c_(std::move(c)), id_(id), net_(net), host_(std::move(host)), port_(port) {}
  ~SessionStream() override {
    if (!ended_) {
      Frame f;
      f.session = id_;
      f.status = SessionStatus::End;
      c_->send(f);
    }
    if (paused_) c_->pause(false);
    c_->detach(id_);
  }

  void Start(StreamHandler* h) override {
    h_ = h;
    Frame f;
    f.session = id_;
    f.status = SessionStatus::New;
    f.network = net_;
    f.host = host_;
    f.port = port_;
    c_->send(f);
    if (c_->open) {
      std::weak_ptr<bool> alive = alive_;
      c_->loop.Post([alive, this] {
        if (alive.lock() && !ended_) h_->OnStreamOpen();
      });
    }
  }
  void Write(std::span<const std::uint8_t> d) override {
    if (ended_) return;
    while (!d.empty()) {
      const std::size_t n = std::min(d.size(), kMaxFrameData);
      Frame f;
      f.session = id_;
      f.data.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
      c_->send(f);
      d = d.subspan(n);
      if (net_ == Network::Udp) break;  // one datagram, one frame (longer ones are cut)
    }
  }
  void ShutdownWrite() override {
    // An End frame would end both directions at the server; the session's End goes out
    // when the flow is over.
  }
  void SetReading(bool on) override {
    if (on == !paused_) return;
    paused_ = !on;
    c_->pause(paused_);
  }
  std::size_t Buffered() const override { return c_->ended ? 0 : c_->lower->Buffered(); }

  // From the connection.
  void frame(Frame& f) {
    if (ended_) return;
    if (f.refused) {
      // The stream's framing holds: the server hears that this session is over, and the
      // connection's other sessions go on.
      ended_ = true;
      Frame e;
      e.session = id_;
      e.status = SessionStatus::End;
      e.option = kOptionError;
      c_->send(e);
      return h_->OnStreamEnd(*f.refused);
    }
    if (!f.data.empty()) h_->OnStreamData(f.data);
    if (ended_) return;
    if (f.status == SessionStatus::End) {
      ended_ = true;
      if (f.option & kOptionError) return h_->OnStreamEnd(muxError("сервер закрыл сессию с ошибкой"));
      h_->OnStreamEnd(std::nullopt);
    }
  }
  void connEnded(const Error& e) {
    if (ended_) return;
    ended_ = true;
    h_->OnStreamEnd(e);
  }
  void opened() {
    if (!ended_ && h_) h_->OnStreamOpen();
  }
  void writable() {
    if (!ended_ && h_) h_->OnStreamWritable();
  }

 private:
  std::shared_ptr<Pool::Conn> c_;
  std::uint16_t id_;
  Network net_;
  std::string host_;
  std::uint16_t port_;
  StreamHandler* h_ = nullptr;
  bool ended_ = false, paused_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void Pool::Conn::detach(std::uint16_t id) {
  sessions.erase(id);
  if (!sessions.empty() || ended) return;
  if (opened >= kMaxSessionsPerConnection) return retire();
  std::weak_ptr<Conn> w = weak_from_this();
  if (idle) loop.CancelTimer(idle);
  idle = loop.AddTimer(kIdleClose, [w] {
    if (auto c = w.lock()) {
      c->idle = 0;
      if (c->sessions.empty()) c->retire();
    }
  });
}

void Pool::Conn::retire() {
  ended = true;
  // Destroyed from the loop, outside whatever callback got here.
  auto self = shared_from_this();
  auto* list = owner;
  loop.Post([self, list] {
    if (list) std::erase(*list, self);
  });
}

void Pool::Conn::endAll(const std::optional<Error>& e) {
  ended = true;
  why = e;
  auto copy = sessions;
  for (auto& [id, s] : copy) s->connEnded(e.value_or(muxError("соединение закрыто")));
  retire();
}

void Pool::Conn::OnStreamOpen() {
  open = true;
  auto copy = sessions;
  for (auto& [id, s] : copy) {
    if (sessions.contains(id)) s->opened();
  }
}

void Pool::Conn::OnStreamWritable() {
  auto copy = sessions;
  for (auto& [id, s] : copy) {
    if (sessions.contains(id)) s->writable();
  }
}

void Pool::Conn::OnStreamData(std::span<const std::uint8_t> d) {
  if (ended) return;
  std::vector<Frame> frames;
  auto st = reader.Feed(d, frames);
  auto self = shared_from_this();  // a session's callback may drop the last other reference
  for (auto& f : frames) {
    if (ended) return;
    if (f.status == SessionStatus::KeepAlive || f.status == SessionStatus::New) continue;
    auto it = sessions.find(f.session);
    if (it == sessions.end()) continue;  // a session this side has already closed
    it->second->frame(f);
  }
  if (!st && !ended) endAll(st.error());
}

Pool::Pool(Loop& loop, int concurrency, Dial dial) : loop_(loop), concurrency_(std::max(1, concurrency)), dial_(std::move(dial)) {}

Pool::~Pool() {
  for (auto& c : conns_) c->owner = nullptr;
}

std::size_t Pool::Connections() const { return conns_.size(); }

Result<std::unique_ptr<Stream>> Pool::Open(Network net, const std::string& host, std::uint16_t port) {
  std::shared_ptr<Conn> conn;
  for (auto& c : conns_) {
    if (!c->ended && static_cast<int>(c->sessions.size()) < concurrency_ && c->opened < kMaxSessionsPerConnection) {
      conn = c;
      break;
    }
  }
  if (!conn) {
    auto lower = dial_();
    if (!lower) return Fail(lower.error());
    conn = std::make_shared<Conn>(loop_, std::move(*lower), &conns_);
    conns_.push_back(conn);
    conn->start();
  }
  if (conn->idle) loop_.CancelTimer(std::exchange(conn->idle, 0));
  const std::uint16_t id = conn->nextId++;
  ++conn->opened;
  auto s = std::make_unique<SessionStream>(conn, id, net, host, port);
  conn->sessions[id] = s.get();
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace ruvo::proxycore::mux
