// awg::Device: construction and destruction, the data paths' configuration snapshot and
// the lifecycle (Up, Down, Close).
#include "awg/device.h"

#include <algorithm>

#include "awg/peer.h"

namespace ruvo::awg {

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

void Device::handshakeDone() const {
  if (opts_.onHandshake) opts_.onHandshake();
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

}  // namespace ruvo::awg
