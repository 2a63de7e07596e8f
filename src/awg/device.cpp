#include "awg/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ruvo::awg {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------------------------------
// Peer and keypair state.

struct Keypair {
  SessionKeys keys;
  Clock::time_point created;
  // Set once before the keypair is published. The peer holds its keypairs and a keypair
  // its peer: the peer's dropping its keypairs (removal, Down, destruction) breaks the
  // cycle.
  std::shared_ptr<Peer> peer;
  std::atomic<std::uint64_t> sendCounter{0};
  ReplayFilter replay;  // the receive path's; one receiving thread per device
  std::atomic<bool> dead{false};
  ~Keypair() { keys.Clear(); }
};

struct Peer {
  explicit Peer(const Key& k) : pub(k) {}
  const Key pub;

  std::mutex mu;  // everything below but the atomics
  PeerKeys keys;
  CookieGenerator cookies;
  HandshakeState hs;
  Tai64n lastTimestamp{};
  std::optional<Clock::time_point> lastInitiationConsumed, lastSentHandshake;
  std::shared_ptr<Keypair> prev, cur, next;
  std::optional<Endpoint> endpoint;
  std::uint16_t keepaliveInterval = 0;
  std::vector<Prefix> allowed;
  std::optional<Clock::time_point> tRetransmit, tSendKeepalive, tNewHandshake, tZeroKeys, tPersistent;
  int attempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
  std::deque<std::vector<std::uint8_t>> staged;
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
  std::uint32_t ipacketCounter = 0;
  bool removed = false;

  std::atomic<std::uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<bool> wantHandshake{false}, wantFlush{false}, wantKeepalive{false};
};

namespace {

constexpr size_t kMaxStaged = 128;
constexpr auto kInitiationFloodInterval = std::chrono::milliseconds(20);

nanoseconds Jitter(nanoseconds rekeyTimeout) {
  const auto maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(rekeyTimeout).count() / 15;
  return std::chrono::milliseconds(RandomRange(0, static_cast<std::uint32_t>(std::max<long long>(maxMs, 0))));
}

// The addresses of a bare IP packet; false when it is not one.
bool PacketAddrs(const std::uint8_t* p, size_t n, Addr* src, Addr* dst, size_t* total) {
  if (n < 1) return false;
  const int v = p[0] >> 4;
  if (v == 4) {
    if (n < 20) return false;
    if (src) *src = Addr::V4({p[12], p[13], p[14], p[15]});
    if (dst) *dst = Addr::V4({p[16], p[17], p[18], p[19]});
    if (total) *total = size_t(p[2]) << 8 | p[3];
    return true;
  }
  if (v == 6) {
    if (n < 40) return false;
    std::array<std::uint8_t, 16> a{};
    if (src) {
      std::memcpy(a.data(), p + 8, 16);
      *src = Addr::V6(a);
    }
    if (dst) {
      std::memcpy(a.data(), p + 24, 16);
      *dst = Addr::V6(a);
    }
    if (total) *total = 40 + (size_t(p[4]) << 8 | p[5]);
    return true;
  }
  return false;
}

std::vector<std::uint8_t> SourceBytes(const Endpoint& e) {
  std::vector<std::uint8_t> b(e.ip.Bytes(), e.ip.Bytes() + e.ip.BitLen() / 8);
  b.push_back(static_cast<std::uint8_t>(e.port));
  b.push_back(static_cast<std::uint8_t>(e.port >> 8));
  return b;
}

template <class T>
bool ParseUint(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

void Min(Clock::time_point& next, const std::optional<Clock::time_point>& t) {
  if (t && *t < next) next = *t;
}

}  // namespace

std::string Endpoint::String() const {
  if (ip.Is6()) return fmt::format("[{}]:{}", ip.String(), port);
  return fmt::format("{}:{}", ip.String(), port);
}

Result<Endpoint> ParseEndpoint(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return Fail(Errorf("адрес узла {} не вида [ip]:порт", s));
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("адрес узла {} без порта", s));
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Fail(Errorf("адрес IPv6 {} нужно взять в скобки", s));
  }
  Endpoint e;
  auto a = ParseAddr(host);
  if (!a) return Fail(Errorf("адрес узла {}: {}", s, a.error().Message()));
  e.ip = *a;
  if (!ParseUint(port, e.port) || e.port == 0) return Fail(Errorf("адрес узла {}: недопустимый порт", s));
  return e;
}

// ---------------------------------------------------------------------------------------

const Peer* Device::Snapshot::Lookup(const Addr& a) const {
  for (const Route& r : routes)
    if (r.prefix.Contains(a)) return r.peer.get();
  return nullptr;
}

std::shared_ptr<Peer> Device::Snapshot::LookupShared(const Addr& a) const {
  for (const Route& r : routes)
    if (r.prefix.Contains(a)) return r.peer;
  return nullptr;
}

Device::Device(Io& io, DeviceOptions opts) : io_(io), opts_(std::move(opts)) {
  std::lock_guard lk(mu_);
  publishLocked();
}

Device::~Device() {
  Close();
  std::lock_guard lk(mu_);
  for (auto& [k, p] : peers_) {
    std::lock_guard pl(p->mu);
    zeroKeypairsLocked(*p);
    p->keys.Clear();
  }
  peers_.clear();
  std::lock_guard il(idxMu_);
  index_.clear();
  id_.Clear();
}

void Device::log(LogLevel l, std::string_view msg) const {
  if (opts_.log) opts_.log(l, msg);
}

void Device::publishLocked() {
  auto s = std::make_shared<Snapshot>();
  s->obf = obf_;
  for (auto& [k, p] : peers_)
    for (const Prefix& pr : p->allowed) s->routes.push_back({pr, p});
  std::stable_sort(s->routes.begin(), s->routes.end(),
                   [](const Route& a, const Route& b) { return a.prefix.Bits() > b.prefix.Bits(); });
  snap_.store(std::move(s), std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// Configuration protocol.

void Device::setIdentityLocked(const Key& priv) {
  if (IsZero(priv)) {
    id_.Clear();
  } else {
    id_ = Identity::FromPrivate(priv);
  }
  // A peer with our own public key cannot be talked to.
  if (id_.set) {
    if (auto it = peers_.find(id_.pub); it != peers_.end()) removePeerLocked(it->second);
  }
  for (auto& [k, p] : peers_) {
    std::lock_guard pl(p->mu);
    const Key psk = p->keys.psk;
    p->keys = PeerKeys::Make(id_, p->pub, psk);
    p->cookies.Init(p->keys);
    p->hs.Clear();
    zeroKeypairsLocked(*p);
  }
}

void Device::removePeerLocked(const std::shared_ptr<Peer>& p) {
  {
    std::lock_guard pl(p->mu);
    p->removed = true;
    zeroKeypairsLocked(*p);
    if (p->hs.localIndex) dropIndex(p->hs.localIndex);
    p->hs.Clear();
    p->staged.clear();
    p->keys.Clear();
  }
  peers_.erase(p->pub);
}

Status Device::IpcSet(std::string_view text) {
  std::unique_lock lk(mu_);
  if (closed_) return Fail(Errorf("устройство закрыто"));
  std::shared_ptr<Peer> peer;     // the peer the lines apply to
  bool peerSection = false;       // after the first public_key
  bool skipPeer = false;          // update_only of a missing peer, or our own key
  Obfuscation obf = obf_;
  bool obfChanged = false;
  std::optional<std::uint16_t> newPort;
  std::optional<std::uint32_t> newMark;
  std::vector<std::shared_ptr<Peer>> keepaliveNow;
  Status result = Ok();

  auto bad = [&](std::string_view key, std::string_view value, std::string_view why = {}) {
    return Fail(why.empty() ? Errorf("недопустимое значение {}={}", key, value)
                            : Errorf("недопустимое значение {}: {}", key, why));
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      result = Fail(Errorf("строка настройки без '=': {}", line.substr(0, 40)));
      break;
    }
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // The signature packets are free text; keep them out of error messages.
    const std::string_view shown = key.size() == 2 && key[0] == 'i' ? std::string_view("…") : value;

    if (key == "public_key") {
      Key pub{};
      if (!HexDecode(value, pub)) {
        result = bad(key, shown);
        break;
      }
      peerSection = true;
      skipPeer = false;
      peer.reset();
      if (id_.set && pub == id_.pub) {
        skipPeer = true;  // our own key: ignored
        continue;
      }
      if (auto it = peers_.find(pub); it != peers_.end()) {
        peer = it->second;
      } else {
        peer = std::make_shared<Peer>(pub);
        std::lock_guard pl(peer->mu);
        peer->keys = PeerKeys::Make(id_, pub, Key{});
        peer->cookies.Init(peer->keys);
        peers_.emplace(pub, peer);
      }
      continue;
    }

    if (!peerSection) {
      if (key == "private_key") {
        Key priv{};
        if (!HexDecode(value, priv)) {
          result = bad(key, "…");
          break;
        }
        setIdentityLocked(priv);
        Wipe(priv);
        ++idGen_;
      } else if (key == "listen_port") {
        std::uint16_t v = 0;
        if (!ParseUint(value, v)) {
          result = bad(key, value);
          break;
        }
        newPort = v;
      } else if (key == "fwmark") {
        std::uint32_t v = 0;
        if (!value.empty() && !ParseUint(value, v)) {
          result = bad(key, value);
          break;
        }
        newMark = v;
      } else if (key == "replace_peers") {
        if (value != "true") {
          result = bad(key, value);
          break;
        }
        while (!peers_.empty()) removePeerLocked(peers_.begin()->second);
      } else if (key == "jc" || key == "jmin" || key == "jmax" || key == "s1" || key == "s2") {
        std::uint32_t v = 0;
        if (!ParseUint(value, v)) {
          result = bad(key, value);
          break;
        }
        std::uint32_t& dst = key == "jc" ? obf.jc : key == "jmin" ? obf.jmin : key == "jmax" ? obf.jmax : key == "s1" ? obf.s1 : obf.s2;
        dst = v;
        obfChanged = true;
      } else if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
        std::uint64_t v = 0;
        if (!ParseUint(value, v) || v > 0xFFFFFFFFull) {
          result = bad(key, value, "нужно число 0..4294967295");
          break;
        }
        obf.h[key[1] - '1'] = static_cast<std::uint32_t>(v);
        obfChanged = true;
      } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
        const int n = key[1] - '1';
        if (value.empty()) {
          obf.i[n].clear();
          obf.iparsed[n].reset();
        } else {
          auto t = IPacketTemplate::Parse(value);
          if (!t) {
            result = Fail(Wrapf(t.error(), "недопустимое значение {}: {}", key, t.error().Message()));
            break;
          }
          obf.i[n] = std::string(value);
          obf.iparsed[n] = std::move(*t);
        }
        obfChanged = true;
      } else {
        result = Fail(Errorf("неизвестный ключ настройки устройства {}", key));
        break;
      }
      continue;
    }

    // Peer lines.
    if (key == "update_only") {
      if (value != "true") {
        result = bad(key, value);
        break;
      }
      // Only a peer that existed before this text may be changed: a peer made by the
      // public_key line just above is taken back.
      if (peer) {
        std::unique_lock pl(peer->mu);
        const bool fresh = !peer->lastHandshake && peer->allowed.empty() && !peer->endpoint && IsZero(peer->keys.psk) &&
                           !peer->cur && peer->hs.stage == HandshakeStage::Zeroed && peer->keepaliveInterval == 0;
        pl.unlock();
        if (fresh) {
          removePeerLocked(peer);
          peer.reset();
          skipPeer = true;
        }
      }
      continue;
    }
    if (skipPeer || !peer) continue;
    if (key == "remove") {
      if (value != "true") {
        result = bad(key, value);
        break;
      }
      removePeerLocked(peer);
      peer.reset();
      skipPeer = true;
    } else if (key == "preshared_key") {
      Key psk{};
      if (!HexDecode(value, psk)) {
        result = bad(key, "…");
        break;
      }
      std::lock_guard pl(peer->mu);
      peer->keys.psk = psk;
      Wipe(psk);
    } else if (key == "endpoint") {
      auto e = ParseEndpoint(value);
      if (!e) {
        result = Fail(Wrapf(e.error(), "недопустимое значение endpoint: {}", e.error().Message()));
        break;
      }
      std::lock_guard pl(peer->mu);
      peer->endpoint = *e;
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t v = 0;
      if (!ParseUint(value, v)) {
        result = bad(key, value);
        break;
      }
      std::lock_guard pl(peer->mu);
      const bool was = peer->keepaliveInterval != 0;
      peer->keepaliveInterval = v;
      if (v == 0) peer->tPersistent.reset();
      if (v != 0 && !was) keepaliveNow.push_back(peer);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") {
        result = bad(key, value);
        break;
      }
      std::lock_guard pl(peer->mu);
      peer->allowed.clear();
    } else if (key == "allowed_ip") {
      auto p = ParsePrefix(value);
      if (!p) {
        result = bad(key, value);
        break;
      }
      const Prefix m = p->Masked();
      for (auto& [k, other] : peers_) {
        std::lock_guard pl(other->mu);
        std::erase(other->allowed, m);
      }
      std::lock_guard pl(peer->mu);
      peer->allowed.push_back(m);
    } else if (key == "protocol_version") {
      if (value != "1") {
        result = bad(key, value);
        break;
      }
    } else {
      result = Fail(Errorf("неизвестный ключ настройки узла {}", key));
      break;
    }
  }

  if (result && obfChanged) {
    if (auto st = obf.Validate(); !st) {
      result = Fail(Wrap(st.error(), "параметры AmneziaWG"));
    } else {
      obf_ = std::move(obf);
    }
  }
  if (newPort) listenPort_ = *newPort;
  if (newMark) fwmark_ = *newMark;
  publishLocked();
  const bool rebind = (newPort || newMark) && up_.load();
  const std::uint16_t port = listenPort_;
  const std::uint32_t mark = fwmark_;
  lk.unlock();

  if (rebind) {
    auto bound = io_.Bind(port, mark);
    if (!bound) {
      if (result) result = Fail(Wrap(bound.error(), "привязка сокета"));
    } else {
      std::lock_guard l2(mu_);
      listenPort_ = *bound;
    }
  }
  if (up_.load()) {
    for (auto& p : keepaliveNow) p->wantKeepalive = true;
    if (!keepaliveNow.empty()) {
      peerWork_ = true;
      wake(Clock::now());
    }
  }
  return result;
}

std::string Device::IpcGet() {
  std::lock_guard lk(mu_);
  std::string out;
  auto line = [&](std::string_view k, const auto& v) { fmt::format_to(std::back_inserter(out), "{}={}\n", k, v); };
  if (id_.set) line("private_key", HexEncode(id_.priv));
  line("listen_port", listenPort_);
  if (fwmark_) line("fwmark", fwmark_);
  if (obf_.jc) line("jc", obf_.jc);
  if (obf_.jmin) line("jmin", obf_.jmin);
  if (obf_.jmax) line("jmax", obf_.jmax);
  if (obf_.s1) line("s1", obf_.s1);
  if (obf_.s2) line("s2", obf_.s2);
  for (int i = 0; i < 4; ++i)
    if (obf_.h[i]) line(fmt::format("h{}", i + 1), obf_.h[i]);
  for (int i = 0; i < 5; ++i)
    if (!obf_.i[i].empty()) line(fmt::format("i{}", i + 1), obf_.i[i]);
  for (auto& [k, p] : peers_) {
    std::lock_guard pl(p->mu);
    line("public_key", HexEncode(p->pub));
    line("preshared_key", HexEncode(p->keys.psk));
    line("protocol_version", 1);
    if (p->endpoint) line("endpoint", p->endpoint->String());
    std::int64_t sec = 0, nsec = 0;
    if (p->lastHandshake) {
      const auto d = p->lastHandshake->time_since_epoch();
      sec = std::chrono::duration_cast<std::chrono::seconds>(d).count();
      nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() - sec * 1000000000;
    }
    line("last_handshake_time_sec", sec);
    line("last_handshake_time_nsec", nsec);
    line("tx_bytes", p->txBytes.load());
    line("rx_bytes", p->rxBytes.load());
    line("persistent_keepalive_interval", p->keepaliveInterval);
    for (const Prefix& a : p->allowed) line("allowed_ip", a.String());
  }
  return out;
}

std::array<std::uint32_t, 3> Device::KeypairIndices(const Key& pub) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(pub);
  if (it == peers_.end()) return {};
  std::lock_guard pl(it->second->mu);
  auto idx = [](const std::shared_ptr<Keypair>& k) { return k ? k->keys.localIndex : 0u; };
  return {idx(it->second->prev), idx(it->second->cur), idx(it->second->next)};
}

// ---------------------------------------------------------------------------------------
// Lifecycle.

Status Device::Up() {
  std::lock_guard ul(upMu_);
  std::unique_lock lk(mu_);
  if (closed_) return Fail(Errorf("устройство закрыто"));
  if (up_.load()) return Ok();
  const std::uint16_t port = listenPort_;
  const std::uint32_t mark = fwmark_;
  lk.unlock();
  auto bound = io_.Bind(port, mark);
  if (!bound) return Fail(bound.error());
  lk.lock();
  listenPort_ = *bound;
  {
    std::lock_guard cl(ctlMu_);
    stop_ = false;
    ctlWake_ = Clock::now();
    ctlWakeNs_.store(ctlWake_.time_since_epoch().count());
  }
  up_.store(true, std::memory_order_release);
  for (auto& [k, p] : peers_) {
    std::lock_guard pl(p->mu);
    if (p->keepaliveInterval) p->wantKeepalive = true;
  }
  lk.unlock();
  peerWork_ = true;
  ctl_ = std::thread([this] { controlLoop(); });
  return Ok();
}

void Device::Down() {
  std::lock_guard ul(upMu_);
  if (!up_.exchange(false)) return;
  {
    std::lock_guard cl(ctlMu_);
    stop_ = true;
  }
  ctlCv_.notify_all();
  if (ctl_.joinable()) ctl_.join();
  {
    std::lock_guard cl(ctlMu_);
    queue_.clear();
  }
  std::lock_guard lk(mu_);
  for (auto& [k, p] : peers_) {
    std::lock_guard pl(p->mu);
    zeroKeypairsLocked(*p);
    if (p->hs.localIndex) dropIndex(p->hs.localIndex);
    p->hs.Clear();
    p->staged.clear();
    p->tRetransmit.reset();
    p->tSendKeepalive.reset();
    p->tNewHandshake.reset();
    p->tZeroKeys.reset();
    p->tPersistent.reset();
    p->attempts = 0;
    p->lastSentHandshake.reset();
  }
}

void Device::Close() {
  Down();
  std::lock_guard lk(mu_);
  closed_ = true;
}

// ---------------------------------------------------------------------------------------
// Index table and keypairs.

std::uint32_t Device::newIndexLocked(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp) {
  std::lock_guard il(idxMu_);
  for (;;) {
    const std::uint32_t i = RandomU32();
    if (i == 0 || index_.contains(i)) continue;
    index_.emplace(i, IndexEntry{p, kp});
    return i;
  }
}

void Device::dropIndex(std::uint32_t index) {
  std::lock_guard il(idxMu_);
  index_.erase(index);
}

void Device::zeroKeypairsLocked(Peer& p) {
  for (auto* k : {&p.prev, &p.cur, &p.next}) {
    if (!*k) continue;
    (*k)->dead = true;
    dropIndex((*k)->keys.localIndex);
    k->reset();
  }
}

void Device::installKeypairLocked(const std::shared_ptr<Peer>& p, SessionKeys& keys, Clock::time_point now) {
  auto kp = std::make_shared<Keypair>();
  kp->keys = keys;
  keys.Clear();
  kp->created = now;
  kp->peer = p;
  {
    std::lock_guard il(idxMu_);
    index_[kp->keys.localIndex] = IndexEntry{p, kp};
  }
  auto retire = [&](std::shared_ptr<Keypair>& k) {
    if (!k) return;
    k->dead = true;
    dropIndex(k->keys.localIndex);
    k.reset();
  };
  if (kp->keys.initiator) {
    if (p->next) {
      retire(p->prev);
      p->prev = std::move(p->next);
      retire(p->cur);
    } else {
      retire(p->prev);
      p->prev = std::move(p->cur);
    }
    p->cur = kp;
  } else {
    retire(p->next);
    p->next = kp;
    retire(p->prev);
  }
  p->sentLastMinuteHandshake = false;
  // Session derived: everything is wiped if nothing renews it in three reject periods.
  p->tZeroKeys = now + 3 * opts_.timing.rejectAfterTime;
  wake(*p->tZeroKeys);
}

std::shared_ptr<Keypair> Device::lookupIndex(RxContext& ctx, std::uint32_t index) {
  for (auto& c : ctx.cache)
    if (c.kp && c.index == index) {
      if (!c.kp->dead.load(std::memory_order_relaxed)) return c.kp;
      c.kp.reset();
    }
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard il(idxMu_);
    auto it = index_.find(index);
    if (it == index_.end() || !it->second.kp) return nullptr;
    kp = it->second.kp;
  }
  auto& slot = ctx.cache[ctx.next++ % ctx.cache.size()];
  slot.index = index;
  slot.kp = kp;
  return kp;
}

// ---------------------------------------------------------------------------------------
// Data paths.

void Device::SealBatch(TxContext& ctx, std::span<TxPacket> pkts) {
  for (auto& t : pkts) t.size = 0;
  if (!up_.load(std::memory_order_acquire)) return;
  const auto snap = snapshot();
  const Timing& tm = opts_.timing;
  const auto now = Clock::now();

  Peer* peer = nullptr;
  std::shared_ptr<Keypair> kp;
  Endpoint ep;
  bool usable = false;
  std::uint64_t bytes = 0;
  bool anySent = false, anyData = false, wantStage = false;
  std::vector<std::vector<std::uint8_t>> stage;

  auto finish = [&] {
    if (!peer) return;
    Clock::time_point wakeAt = Clock::time_point::max();
    {
      std::lock_guard pl(peer->mu);
      if (anySent) {
        peer->txBytes.fetch_add(bytes, std::memory_order_relaxed);
        peer->tSendKeepalive.reset();
        if (peer->keepaliveInterval) peer->tPersistent = now + std::chrono::seconds(peer->keepaliveInterval);
        if (anyData && !peer->tNewHandshake) {
          peer->tNewHandshake = now + tm.keepaliveTimeout + tm.rekeyTimeout + Jitter(tm.rekeyTimeout);
          wakeAt = *peer->tNewHandshake;
        }
        if (kp && kp->keys.initiator &&
            (kp->sendCounter.load(std::memory_order_relaxed) > tm.rekeyAfterMessages ||
             now - kp->created > tm.rekeyAfterTime)) {
          peer->wantHandshake = true;
          wakeAt = now;
        }
      }
      if (wantStage && !peer->removed) {
        for (auto& s : stage) {
          if (peer->staged.size() >= kMaxStaged) peer->staged.pop_front();
          peer->staged.push_back(std::move(s));
        }
        peer->wantFlush = true;
        wakeAt = now;
      }
    }
    if (wakeAt != Clock::time_point::max()) {
      if (wakeAt == now) peerWork_ = true;
      wake(wakeAt);
    }
    peer = nullptr;
    kp.reset();
    bytes = 0;
    anySent = anyData = wantStage = false;
    stage.clear();
  };

  for (auto& t : pkts) {
    std::uint8_t* pkt = t.buf + kTransportHeaderSize;
    Addr dst;
    if (!PacketAddrs(pkt, t.len, nullptr, &dst, nullptr)) continue;
    Peer* p = const_cast<Peer*>(snap->Lookup(dst));
    if (!p) continue;
    if (p != peer) {
      finish();
      peer = p;
      std::lock_guard pl(p->mu);
      kp = p->cur;
      usable = kp && !kp->dead.load(std::memory_order_relaxed) && now - kp->created < tm.rejectAfterTime &&
               p->endpoint.has_value();
      if (usable) ep = *p->endpoint;
    }
    std::uint64_t counter = 0;
    if (usable) {
      counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
      if (counter >= tm.rejectAfterMessages) usable = false;
    }
    if (!usable) {
      stage.emplace_back(pkt, pkt + t.len);
      wantStage = true;
      continue;
    }
    const size_t padded = PaddedSize(t.len, opts_.mtu);
    std::memset(pkt + t.len, 0, padded - t.len);
    WriteTransportHeader(snap->obf, kp->keys.remoteIndex, counter, t.buf);
    if (!ctx.aead.Seal(kp->keys.send, counter, std::span(pkt, padded), {}, pkt)) continue;
    t.size = kTransportHeaderSize + padded + kTagSize;
    t.to = ep;
    bytes += t.size;
    anySent = true;
    anyData |= t.len > 0;
  }
  finish();
}

void Device::OpenBatch(RxContext& ctx, std::span<RxPacket> pkts) {
  for (auto& r : pkts) r.plainLen = 0;
  if (!up_.load(std::memory_order_acquire)) return;
  const auto snap = snapshot();
  const Timing& tm = opts_.timing;
  const auto now = Clock::now();

  std::shared_ptr<Keypair> gkp;  // the keypair of the current group
  std::uint64_t bytes = 0;
  bool anyData = false;
  Endpoint from;
  bool queued = false;

  auto finish = [&] {
    if (!gkp) return;
    Clock::time_point wakeAt = Clock::time_point::max();
    Peer* peer = gkp->peer.get();
    if (peer) {
      std::lock_guard pl(peer->mu);
      peer->rxBytes.fetch_add(bytes, std::memory_order_relaxed);
      if (peer->next == gkp) {
        // The initiator used the new session: it becomes current.
        if (peer->prev) {
          peer->prev->dead = true;
          dropIndex(peer->prev->keys.localIndex);
        }
        peer->prev = std::move(peer->cur);
        peer->cur = std::move(peer->next);
        peer->next.reset();
        peer->tRetransmit.reset();
        peer->attempts = 0;
        peer->lastHandshake = std::chrono::system_clock::now();
        if (!peer->staged.empty()) {
          peer->wantFlush = true;
          wakeAt = now;
        }
      }
      if (!peer->endpoint || !(*peer->endpoint == from)) peer->endpoint = from;
      peer->tNewHandshake.reset();
      if (peer->keepaliveInterval) peer->tPersistent = now + std::chrono::seconds(peer->keepaliveInterval);
      if (anyData) {
        if (!peer->tSendKeepalive) {
          peer->tSendKeepalive = now + tm.keepaliveTimeout;
          wakeAt = std::min(wakeAt, *peer->tSendKeepalive);
        } else {
          peer->needAnotherKeepalive = true;
        }
      }
      if (peer->cur == gkp && gkp->keys.initiator && !peer->sentLastMinuteHandshake &&
          now - gkp->created > tm.rejectAfterTime - tm.keepaliveTimeout - tm.rekeyTimeout) {
        peer->sentLastMinuteHandshake = true;
        peer->wantHandshake = true;
        wakeAt = now;
      }
    }
    if (wakeAt != Clock::time_point::max()) {
      if (wakeAt == now) peerWork_ = true;
      wake(wakeAt);
    }
    gkp.reset();
    bytes = 0;
    anyData = false;
  };

  for (auto& r : pkts) {
    auto c = Classify(snap->obf, std::span<const std::uint8_t>(r.buf, r.len));
    if (!c) continue;
    if (c->type != MsgType::Transport) {
      std::lock_guard cl(ctlMu_);
      if (queue_.size() < opts_.handshakeQueue) {
        queue_.push_back(HandshakeMsg{r.from, c->type, std::vector<std::uint8_t>(c->msg.begin(), c->msg.end())});
        queued = true;
      }
      continue;
    }
    const auto hdr = ParseTransportHeader(c->msg);
    auto kp = lookupIndex(ctx, hdr->receiver);
    if (!kp || now - kp->created >= tm.rejectAfterTime || hdr->counter >= tm.rejectAfterMessages) continue;
    std::uint8_t* body = r.buf + kTransportHeaderSize;
    const std::span<const std::uint8_t> sealed(body, r.len - kTransportHeaderSize);
    if (!ctx.aead.Open(kp->keys.recv, hdr->counter, sealed, {}, body)) continue;
    if (!kp->replay.Validate(hdr->counter, tm.rejectAfterMessages)) continue;
    if (kp != gkp) {
      finish();
      gkp = kp;
    }
    bytes += r.len;
    from = r.from;
    const size_t n = r.len - kTransportHeaderSize - kTagSize;
    if (n == 0) continue;  // keepalive
    Addr src;
    size_t total = 0;
    if (!PacketAddrs(body, n, &src, nullptr, &total) || total > n || total < 20) continue;
    if (snap->Lookup(src) != kp->peer.get()) continue;  // not an address this peer may use
    r.plain = body;
    r.plainLen = total;
    anyData = true;
  }
  finish();
  if (queued) ctlCv_.notify_one();
}

// ---------------------------------------------------------------------------------------
// Control thread.

void Device::wake(Clock::time_point when) {
  // Most calls re-arm a timer later than the control thread's next wake-up anyway.
  if (when.time_since_epoch().count() >= ctlWakeNs_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard cl(ctlMu_);
    if (when >= ctlWake_) return;
    ctlWake_ = when;
    ctlWakeNs_.store(when.time_since_epoch().count(), std::memory_order_relaxed);
  }
  ctlCv_.notify_one();
}

bool Device::underLoad() const {
  return opts_.forceUnderLoad || underLoadNow_;
}

void Device::controlLoop() {
  for (;;) {
    std::deque<HandshakeMsg> batch;
    {
      std::unique_lock cl(ctlMu_);
      // The wake-up time may move earlier while waiting: re-read it on every wake-up.
      while (!stop_ && queue_.empty() && !peerWork_.load() && Clock::now() < ctlWake_)
        ctlCv_.wait_until(cl, std::min(ctlWake_, Clock::now() + std::chrono::hours(1)));
      if (stop_) return;
      underLoadNow_ = queue_.size() >= std::max<size_t>(1, opts_.handshakeQueue / 8);
      batch.swap(queue_);
      ctlWake_ = Clock::time_point::max();
      ctlWakeNs_.store(INT64_MAX, std::memory_order_relaxed);
    }
    if (const auto g = idGen_.load(); g != checkerGen_) {
      std::lock_guard lk(mu_);
      checker_.Init(id_);
      checkerGen_ = g;
    }
    for (auto& m : batch) handleMessage(m);
    peerWork_ = false;

    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard lk(mu_);
      peers.reserve(peers_.size());
      for (auto& [k, p] : peers_) peers.push_back(p);
    }
    auto next = Clock::time_point::max();
    for (auto& p : peers) {
      if (p->wantHandshake.exchange(false)) sendInitiation(p, false);
      if (p->wantKeepalive.exchange(false)) sendKeepalive(p);
      if (p->wantFlush.exchange(false)) flushStaged(p);
      runTimers(p, Clock::now(), next);
    }
    {
      std::lock_guard cl(ctlMu_);
      if (next < ctlWake_) {
        ctlWake_ = next;
        ctlWakeNs_.store(next.time_since_epoch().count(), std::memory_order_relaxed);
      }
    }
  }
}

void Device::runTimers(const std::shared_ptr<Peer>& p, Clock::time_point now, Clock::time_point& next) {
  const Timing& tm = opts_.timing;
  bool retransmit = false, keepalive = false, newHandshake = false, persistent = false;
  {
    std::lock_guard pl(p->mu);
    if (p->removed) return;
    auto due = [&](std::optional<Clock::time_point>& t) {
      if (t && *t <= now) {
        t.reset();
        return true;
      }
      return false;
    };
    if (due(p->tRetransmit)) {
      const long long maxAttempts = tm.rekeyAttemptTime / tm.rekeyTimeout;
      if (p->attempts > maxAttempts) {
        log(LogLevel::Verbose, fmt::format("узел {}: рукопожатие не удалось за {} попыток, бросаем",
                                           HexEncode(std::span(p->pub).first(4)), p->attempts + 1));
        p->tSendKeepalive.reset();
        p->staged.clear();
        if (!p->tZeroKeys) p->tZeroKeys = now + 3 * tm.rejectAfterTime;
      } else {
        ++p->attempts;
        retransmit = true;
      }
    }
    if (due(p->tSendKeepalive)) {
      keepalive = true;
      if (p->needAnotherKeepalive) {
        p->needAnotherKeepalive = false;
        p->tSendKeepalive = now + tm.keepaliveTimeout;
      }
    }
    if (due(p->tNewHandshake)) newHandshake = true;
    if (due(p->tZeroKeys)) {
      zeroKeypairsLocked(*p);
      if (p->hs.localIndex) dropIndex(p->hs.localIndex);
      p->hs.Clear();
    }
    if (due(p->tPersistent)) persistent = p->keepaliveInterval != 0;
  }
  if (retransmit) sendInitiation(p, true);
  if (newHandshake) sendInitiation(p, false);
  if (keepalive || persistent) sendKeepalive(p);
  std::lock_guard pl(p->mu);
  Min(next, p->tRetransmit);
  Min(next, p->tSendKeepalive);
  Min(next, p->tNewHandshake);
  Min(next, p->tZeroKeys);
  Min(next, p->tPersistent);
}

void Device::sendOut(Outbox& out, std::string_view what) {
  if (out.datagrams.empty() || !out.to.IsValid()) return;
  std::vector<std::span<const std::uint8_t>> v;
  v.reserve(out.datagrams.size());
  for (auto& d : out.datagrams) v.emplace_back(d);
  if (auto st = io_.Send(out.to, v); !st)
    log(LogLevel::Error, fmt::format("{} узлу {}: {}", what, out.to.String(), st.error().Message()));
}

void Device::sendInitiation(const std::shared_ptr<Peer>& p, bool retry) {
  const Timing& tm = opts_.timing;
  const auto snap = snapshot();
  Identity id;
  {
    std::lock_guard lk(mu_);
    id = id_;
  }
  Outbox out;
  {
    std::lock_guard pl(p->mu);
    if (p->removed || !id.set) return;
    if (!retry) p->attempts = 0;
    const auto now = Clock::now();
    if (p->lastSentHandshake && now - *p->lastSentHandshake < tm.rekeyTimeout) return;
    if (!p->endpoint) return;
    p->lastSentHandshake = now;
    if (p->hs.localIndex) dropIndex(p->hs.localIndex);
    const std::uint32_t idx = newIndexLocked(p, nullptr);
    Key eph = GeneratePrivateKey();
    auto msg = CreateInitiation(id, p->keys, p->hs, eph, Tai64nNow(), idx);
    Wipe(eph);
    if (!msg) {
      dropIndex(idx);
      p->hs.Clear();
      log(LogLevel::Error, fmt::format("узел {}: не удалось составить рукопожатие", HexEncode(std::span(p->pub).first(4))));
      return;
    }
    const Obfuscation& o = snap->obf;
    // Signature packets, then junk, then the (padded) initiation.
    const auto unixNow = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    for (const auto& t : o.iparsed)
      if (t) out.datagrams.push_back(t->Generate(p->ipacketCounter++, unixNow));
    for (std::uint32_t j = 0; j < o.jc; ++j) {
      std::vector<std::uint8_t> junk(RandomRange(o.jmin, o.jmax));
      RandomBytes(junk);
      if (!junk.empty()) out.datagrams.push_back(std::move(junk));
    }
    std::vector<std::uint8_t> d(o.s1 + kInitiationSize);
    RandomBytes(std::span(d.data(), o.s1));
    WriteInitiation(o, *msg, d.data() + o.s1);
    p->cookies.AddMacs(std::span(d.data() + o.s1, kInitiationSize), kInitiationMac1, now);
    out.datagrams.push_back(std::move(d));
    out.to = *p->endpoint;
    // Timers: an authenticated packet is on its way; retransmit unless answered.
    p->tSendKeepalive.reset();
    if (p->keepaliveInterval) p->tPersistent = now + std::chrono::seconds(p->keepaliveInterval);
    p->tRetransmit = now + tm.rekeyTimeout + Jitter(tm.rekeyTimeout);
    log(LogLevel::Verbose, fmt::format("узел {}: отправляем рукопожатие", HexEncode(std::span(p->pub).first(4))));
  }
  id.Clear();
  sendOut(out, "отправка рукопожатия");
}

void Device::sendKeepalive(const std::shared_ptr<Peer>& p) {
  {
    std::lock_guard pl(p->mu);
    if (p->removed) return;
    if (p->staged.empty()) p->staged.emplace_back();
  }
  flushStaged(p);
}

bool Device::sealLocked(Peer& p, Keypair& kp, std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  const auto snap = snapshot();
  const std::uint64_t counter = kp.sendCounter.fetch_add(1, std::memory_order_relaxed);
  if (counter >= opts_.timing.rejectAfterMessages) return false;
  const size_t padded = PaddedSize(packet.size(), opts_.mtu);
  out.assign(kTransportHeaderSize + padded + kTagSize, 0);
  if (!packet.empty()) std::memcpy(out.data() + kTransportHeaderSize, packet.data(), packet.size());
  WriteTransportHeader(snap->obf, kp.keys.remoteIndex, counter, out.data());
  (void)p;
  return ctlTx_.aead.Seal(kp.keys.send, counter, std::span(out.data() + kTransportHeaderSize, padded), {},
                          out.data() + kTransportHeaderSize);
}

void Device::flushStaged(const std::shared_ptr<Peer>& p) {
  const Timing& tm = opts_.timing;
  Outbox out;
  bool needHandshake = false;
  {
    std::lock_guard pl(p->mu);
    if (p->removed || p->staged.empty()) return;
    const auto now = Clock::now();
    auto kp = p->cur;
    if (!kp || kp->dead || now - kp->created >= tm.rejectAfterTime || !p->endpoint ||
        kp->sendCounter.load() >= tm.rejectAfterMessages) {
      needHandshake = true;
    } else {
      bool anyData = false;
      std::uint64_t bytes = 0;
      while (!p->staged.empty()) {
        std::vector<std::uint8_t> d;
        if (!sealLocked(*p, *kp, p->staged.front(), d)) {
          needHandshake = true;
          break;
        }
        anyData |= !p->staged.front().empty();
        p->staged.pop_front();
        bytes += d.size();
        out.datagrams.push_back(std::move(d));
      }
      out.to = *p->endpoint;
      if (!out.datagrams.empty()) {
        p->txBytes += bytes;
        p->tSendKeepalive.reset();
        if (p->keepaliveInterval) p->tPersistent = now + std::chrono::seconds(p->keepaliveInterval);
        if (anyData && !p->tNewHandshake) p->tNewHandshake = now + tm.keepaliveTimeout + tm.rekeyTimeout + Jitter(tm.rekeyTimeout);
        if (kp->keys.initiator &&
            (kp->sendCounter.load() > tm.rekeyAfterMessages || now - kp->created > tm.rekeyAfterTime))
          needHandshake = true;
      }
    }
  }
  sendOut(out, "отправка пакетов");
  if (needHandshake) sendInitiation(p, false);
}

void Device::sendCookieReply(const HandshakeMsg& m, std::uint32_t receiver, size_t mac1Offset) {
  const auto snap = snapshot();
  const auto src = SourceBytes(m.from);
  const CookieReply r = checker_.MakeReply(m.bytes, mac1Offset, receiver, src, Clock::now());
  Outbox out;
  out.to = m.from;
  out.datagrams.emplace_back(kCookieReplySize);
  WriteCookieReply(snap->obf, r, out.datagrams.back().data());
  sendOut(out, "отправка cookie");
}

void Device::handleMessage(HandshakeMsg& m) {
  switch (m.type) {
    case MsgType::Initiation:
      handleInitiation(m);
      break;
    case MsgType::Response:
      handleResponse(m);
      break;
    case MsgType::CookieReply:
      handleCookieReply(m);
      break;
    case MsgType::Transport:
      break;
  }
}

void Device::handleInitiation(HandshakeMsg& m) {
  if (!checker_.CheckMac1(m.bytes, kInitiationMac1)) return;
  const auto now = Clock::now();
  if (underLoad() && !checker_.CheckMac2(m.bytes, kInitiationMac1, SourceBytes(m.from), now)) {
    sendCookieReply(m, LoadLE32(m.bytes.data() + 4), kInitiationMac1);
    return;
  }
  const auto msg = ParseInitiation(m.bytes);
  if (!msg) return;
  Identity id;
  std::shared_ptr<Peer> peer;
  PeerKeys keys;
  std::optional<ConsumedInitiation> consumed;
  {
    std::lock_guard lk(mu_);
    id = id_;
    consumed = ConsumeInitiation(id, *msg, [&](const Key& pub) -> const PeerKeys* {
      auto it = peers_.find(pub);
      if (it == peers_.end()) return nullptr;
      peer = it->second;
      std::lock_guard pl(peer->mu);
      keys = peer->keys;
      return &keys;
    });
  }
  id.Clear();
  keys.Clear();
  if (!consumed || !peer) return;

  const auto snap = snapshot();
  const Obfuscation& o = snap->obf;
  Outbox out;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    if (!Tai64nAfter(consumed->timestamp, peer->lastTimestamp)) {
      log(LogLevel::Verbose, "повтор старого рукопожатия отброшен");
      return;
    }
    if (peer->lastInitiationConsumed && now - *peer->lastInitiationConsumed < kInitiationFloodInterval) return;
    peer->lastTimestamp = consumed->timestamp;
    peer->lastInitiationConsumed = now;
    if (peer->hs.localIndex) dropIndex(peer->hs.localIndex);
    peer->hs = consumed->hs;
    consumed->hs.Clear();
    peer->endpoint = m.from;

    const std::uint32_t idx = newIndexLocked(peer, nullptr);
    Key eph = GeneratePrivateKey();
    auto resp = CreateResponse(peer->keys, peer->hs, eph, idx);
    Wipe(eph);
    if (!resp) {
      dropIndex(idx);
      peer->hs.Clear();
      return;
    }
    std::vector<std::uint8_t> d(o.s2 + kResponseSize);
    RandomBytes(std::span(d.data(), o.s2));
    WriteResponse(o, *resp, d.data() + o.s2);
    peer->cookies.AddMacs(std::span(d.data() + o.s2, kResponseSize), kResponseMac1, now);
    auto keysOut = DeriveSession(peer->hs);
    if (!keysOut) {
      dropIndex(idx);
      return;
    }
    installKeypairLocked(peer, *keysOut, now);  // replaces the handshake's index entry
    out.to = m.from;
    out.datagrams.push_back(std::move(d));
    peer->tSendKeepalive.reset();
    if (peer->keepaliveInterval) peer->tPersistent = now + std::chrono::seconds(peer->keepaliveInterval);
    log(LogLevel::Verbose, fmt::format("узел {}: отвечаем на рукопожатие", HexEncode(std::span(peer->pub).first(4))));
  }
  sendOut(out, "отправка ответа на рукопожатие");
}

void Device::handleResponse(HandshakeMsg& m) {
  if (!checker_.CheckMac1(m.bytes, kResponseMac1)) return;
  const auto now = Clock::now();
  if (underLoad() && !checker_.CheckMac2(m.bytes, kResponseMac1, SourceBytes(m.from), now)) {
    sendCookieReply(m, LoadLE32(m.bytes.data() + 4), kResponseMac1);
    return;
  }
  const auto msg = ParseResponse(m.bytes);
  if (!msg) return;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard il(idxMu_);
    auto it = index_.find(msg->receiver);
    if (it == index_.end() || it->second.kp) return;
    peer = it->second.peer;
  }
  Identity id;
  {
    std::lock_guard lk(mu_);
    id = id_;
  }
  bool flush = false;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    if (!ConsumeResponse(id, peer->keys, peer->hs, *msg)) {
      id.Clear();
      return;
    }
    auto keys = DeriveSession(peer->hs);
    if (!keys) return;
    installKeypairLocked(peer, *keys, now);
    peer->tRetransmit.reset();
    peer->attempts = 0;
    peer->lastHandshake = std::chrono::system_clock::now();
    peer->endpoint = m.from;
    // The responder confirms the session on our first message: send what waited, or a
    // keepalive.
    if (peer->staged.empty()) peer->staged.emplace_back();
    flush = true;
    log(LogLevel::Verbose, fmt::format("узел {}: рукопожатие завершено", HexEncode(std::span(peer->pub).first(4))));
  }
  id.Clear();
  if (flush) flushStaged(peer);
}

void Device::handleCookieReply(HandshakeMsg& m) {
  const auto msg = ParseCookieReply(m.bytes);
  if (!msg) return;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard il(idxMu_);
    auto it = index_.find(msg->receiver);
    if (it == index_.end()) return;
    peer = it->second.peer;
  }
  std::lock_guard pl(peer->mu);
  if (peer->cookies.ConsumeReply(*msg, Clock::now()))
    log(LogLevel::Verbose, fmt::format("узел {}: получен cookie", HexEncode(std::span(peer->pub).first(4))));
}

}  // namespace ruvo::awg
