// The index table (receiver index → peer and keypair) and the keypairs of a peer:
// previous, current and next session.
#include "awg/device.h"
#include "awg/peer.h"

namespace ruvo::awg {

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

}  // namespace ruvo::awg
