// The configuration protocol's text form: IpcSet applies key=value lines, IpcGet writes
// the device's state.
#include <fmt/format.h>

#include <charconv>

#include "awg/device.h"
#include "awg/peer.h"

namespace ruvo::awg {
namespace {

template <class T>
bool ParseUint(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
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

// What one IpcSet call carries from line to line; used under mu_.
struct Device::IpcSetState {
  // The obfuscation block is checked as a whole and applied at the end.
  Obfuscation obf;
  bool obfChanged = false;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> mark;
  bool inPeers = false;  // after the first public_key line: only peer lines follow
  // The peer the lines apply to; null while lines are skipped: our own key, update_only
  // of a peer that did not exist, a removed peer.
  std::shared_ptr<Peer> peer;
  bool created = false;      // the section's public_key line made the peer
  bool keepaliveOn = false;  // the section switched persistent keepalive on
  // Peers to send a keepalive to once the text is applied (device up).
  std::vector<std::shared_ptr<Peer>> keepaliveNow;
};

namespace {

Status Bad(std::string_view key, std::string_view value) {
  return Fail(Errorf("недопустимое значение {}={}", key, value));
}

Status BadWhy(std::string_view key, std::string_view why) {
  return Fail(Errorf("недопустимое значение {}: {}", key, why));
}

// The keys whose values are secrets or free text: kept out of error messages.
std::string_view Shown(std::string_view key, std::string_view value) {
  if (key == "private_key" || key == "preshared_key" || (key.size() == 2 && key[0] == 'i')) return "…";
  return value;
}

}  // namespace

Status Device::IpcSet(std::string_view text) {
  std::unique_lock lk(mu_);
  if (closed_) return Fail(Errorf("устройство закрыто"));
  IpcSetState st;
  st.obf = obf_;
  Status result = Ok();

  size_t pos = 0;
  while (result && pos < text.size()) {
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
    if (key == "public_key") {
      result = beginPeerLocked(st, value);
    } else if (!st.inPeers) {
      result = setDeviceLineLocked(st, key, value);
    } else {
      result = setPeerLineLocked(st, key, value);
    }
  }
  if (result) endPeerLocked(st);

  if (result && st.obfChanged) {
    if (auto v = st.obf.Validate(); !v) {
      result = Fail(Wrap(v.error(), "параметры AmneziaWG"));
    } else {
      obf_ = std::move(st.obf);
    }
  }
  if (st.port) listenPort_ = *st.port;
  if (st.mark) fwmark_ = *st.mark;
  publishLocked();
  const bool rebind = (st.port || st.mark) && up_.load();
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
    for (auto& p : st.keepaliveNow) p->wantKeepalive = true;
    if (!st.keepaliveNow.empty()) {
      peerWork_ = true;
      wake(Clock::now());
    }
  }
  return result;
}

Status Device::setDeviceLineLocked(IpcSetState& st, std::string_view key, std::string_view value) {
  if (key == "private_key") {
    Key priv{};
    if (!HexDecode(value, priv)) return Bad(key, Shown(key, value));
    setIdentityLocked(priv);
    Wipe(priv);
    ++idGen_;
    return Ok();
  }
  if (key == "listen_port") {
    std::uint16_t v = 0;
    if (!ParseUint(value, v)) return Bad(key, value);
    st.port = v;
    return Ok();
  }
  if (key == "fwmark") {
    std::uint32_t v = 0;
    if (!value.empty() && !ParseUint(value, v)) return Bad(key, value);
    st.mark = v;
    return Ok();
  }
  if (key == "replace_peers") {
    if (value != "true") return Bad(key, value);
    while (!peers_.empty()) removePeerLocked(peers_.begin()->second);
    return Ok();
  }
  if (key == "jc" || key == "jmin" || key == "jmax" || key == "s1" || key == "s2") {
    std::uint32_t v = 0;
    if (!ParseUint(value, v)) return Bad(key, value);
    Obfuscation& o = st.obf;
    (key == "jc" ? o.jc : key == "jmin" ? o.jmin : key == "jmax" ? o.jmax : key == "s1" ? o.s1 : o.s2) = v;
    st.obfChanged = true;
    return Ok();
  }
  if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
    std::uint64_t v = 0;
    if (!ParseUint(value, v) || v > 0xFFFFFFFFull) return BadWhy(key, "нужно число 0..4294967295");
    st.obf.h[key[1] - '1'] = static_cast<std::uint32_t>(v);
    st.obfChanged = true;
    return Ok();
  }
  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    const int n = key[1] - '1';
    if (value.empty()) {
      st.obf.i[n].clear();
      st.obf.iparsed[n].reset();
    } else {
      auto t = IPacketTemplate::Parse(value);
      if (!t) return Fail(Wrapf(t.error(), "недопустимое значение {}: {}", key, t.error().Message()));
      st.obf.i[n] = std::string(value);
      st.obf.iparsed[n] = std::move(*t);
    }
    st.obfChanged = true;
    return Ok();
  }
  return Fail(Errorf("неизвестный ключ настройки устройства {}", key));
}

Status Device::beginPeerLocked(IpcSetState& st, std::string_view value) {
  Key pub{};
  if (!HexDecode(value, pub)) return Bad("public_key", value);
  endPeerLocked(st);
  st.inPeers = true;
  if (id_.set && pub == id_.pub) return Ok();  // our own key: its lines are ignored
  if (auto it = peers_.find(pub); it != peers_.end()) {
    st.peer = it->second;
    return Ok();
  }
  st.peer = std::make_shared<Peer>(pub);
  st.created = true;
  std::lock_guard pl(st.peer->mu);
  st.peer->keys = PeerKeys::Make(id_, pub, Key{});
  st.peer->cookies.Init(st.peer->keys);
  peers_.emplace(pub, st.peer);
  return Ok();
}

void Device::endPeerLocked(IpcSetState& st) {
  if (st.peer && st.keepaliveOn) st.keepaliveNow.push_back(st.peer);
  st.peer.reset();
  st.created = false;
  st.keepaliveOn = false;
}

Status Device::setPeerLineLocked(IpcSetState& st, std::string_view key, std::string_view value) {
  if (key == "update_only") {
    if (value != "true") return Bad(key, value);
    // Only a peer that existed before this section may be changed: one that its
    // public_key line made is taken back.
    if (st.peer && st.created) {
      removePeerLocked(st.peer);
      st.peer.reset();
    }
    return Ok();
  }
  if (!st.peer) return Ok();
  Peer& p = *st.peer;
  if (key == "remove") {
    if (value != "true") return Bad(key, value);
    removePeerLocked(st.peer);
    st.peer.reset();
    return Ok();
  }
  if (key == "preshared_key") {
    Key psk{};
    if (!HexDecode(value, psk)) return Bad(key, Shown(key, value));
    std::lock_guard pl(p.mu);
    p.keys.psk = psk;
    Wipe(psk);
    return Ok();
  }
  if (key == "endpoint") {
    auto e = ParseEndpoint(value);
    if (!e) return Fail(Wrapf(e.error(), "недопустимое значение endpoint: {}", e.error().Message()));
    std::lock_guard pl(p.mu);
    p.endpoint = *e;
    return Ok();
  }
  if (key == "persistent_keepalive_interval") {
    std::uint16_t v = 0;
    if (!ParseUint(value, v)) return Bad(key, value);
    std::lock_guard pl(p.mu);
    const bool was = p.keepaliveInterval != 0;
    p.keepaliveInterval = v;
    if (v == 0) p.tPersistent.reset();
    st.keepaliveOn = v != 0 && (!was || st.keepaliveOn);
    return Ok();
  }
  if (key == "replace_allowed_ips") {
    if (value != "true") return Bad(key, value);
    std::lock_guard pl(p.mu);
    p.allowed.clear();
    return Ok();
  }
  if (key == "allowed_ip") {
    auto pr = ParsePrefix(value);
    if (!pr) return Bad(key, value);
    const Prefix m = pr->Masked();
    for (auto& [k, other] : peers_) {
      std::lock_guard pl(other->mu);
      std::erase(other->allowed, m);
    }
    std::lock_guard pl(p.mu);
    p.allowed.push_back(m);
    return Ok();
  }
  if (key == "protocol_version") {
    if (value != "1") return Bad(key, value);
    return Ok();
  }
  return Fail(Errorf("неизвестный ключ настройки узла {}", key));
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

}  // namespace ruvo::awg
