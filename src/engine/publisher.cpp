#include "engine/publisher.h"

#include <mutex>

namespace ruvo::engine {

Publisher::Publisher(Clock& clock, Logger log) : clock_(clock), log_(std::move(log)) {
  snap_.State = StateIdle;
  snap_.Since = clock_.Now();
}

Snapshot Publisher::Snapshot() const {
  std::shared_lock lk(mu_);
  return snap_;
}

std::uint64_t Publisher::transSeq() const {
  std::shared_lock lk(mu_);
  return transSeq_;
}

State Publisher::state() const {
  std::shared_lock lk(mu_);
  return snap_.State;
}

std::pair<std::shared_ptr<Publisher::WatchQueue>, std::function<void()>> Publisher::Watch() {
  auto q = std::make_shared<WatchQueue>(kWatchCapacity);
  std::uint64_t id;
  {
    std::unique_lock lk(mu_);
    id = ++nextWatch_;
    watchers_.emplace(id, q);
    q->TryPush(snap_);
  }
  auto once = std::make_shared<std::once_flag>();
  auto cancel = [this, id, q, once] {
    std::call_once(*once, [&] {
      {
        std::unique_lock lk(mu_);
        watchers_.erase(id);
      }
      q->Close();
    });
  };
  return {q, cancel};
}

void Publisher::fanOutLocked() {
  for (auto& [id, q] : watchers_) q->TryPush(snap_);
}

void Publisher::set(const State& state, const Mutation& mutate) {
  State from;
  bool changed = false;
  std::uint64_t seq = 0;
  engine::Snapshot published;
  {
    std::unique_lock lk(mu_);
    if (state != StateIdle && stopGen_.load() != activeGen_.load()) return;
    from = snap_.State;
    if (state != from && !TransitionAllowed(from, state))
      log_.Error("недопустимый переход состояния", {{"from", from.str()}, {"to", state.str()}});
    if (state != from) {
      snap_.State = state;
      snap_.Since = clock_.Now();
      connectedNow_.store(state == StateConnected);
      seq = ++transSeq_;
      changed = true;
    }
    if (mutate) mutate(snap_);
    fanOutLocked();
    published = snap_;
  }
  if (changed) {
    if (state == StateConnected) upCount_.fetch_add(1);
    if (listener_) listener_->trackTransition(from, state, seq);
  }
  logState(published);
}

void Publisher::logState(const engine::Snapshot& s) const {
  log_.Info("состояние", {{"state", s.State.str()},
                          {"reason", s.Reason.str()},
                          {"message", s.Message},
                          {"nodeId", s.NodeID},
                          {"attempt", s.Attempt},
                          {"endpointIndex", s.EndpointIndex},
                          {"iface", s.InterfaceName}});
}

void Publisher::note(const Mutation& mutate) {
  std::unique_lock lk(mu_);
  if (stopGen_.load() != activeGen_.load() || snap_.State != StatePreparing) return;
  if (mutate) mutate(snap_);
  fanOutLocked();
}

void Publisher::edit(const Mutation& mutate) {
  std::unique_lock lk(mu_);
  if (mutate) mutate(snap_);
}

void Publisher::publishStats(std::int64_t up, std::int64_t down) {
  std::unique_lock lk(mu_);
  if (snap_.BytesUp == up && snap_.BytesDown == down) return;
  snap_.BytesUp = up;
  snap_.BytesDown = down;
  fanOutLocked();
}

void Publisher::publishGuardFailed(bool v) {
  std::unique_lock lk(mu_);
  if (snap_.GuardFailed == v) return;
  snap_.GuardFailed = v;
  fanOutLocked();
}

void Publisher::publishInternetClosed(bool v) {
  std::unique_lock lk(mu_);
  if (snap_.InternetClosed == v) return;
  snap_.InternetClosed = v;
  fanOutLocked();
}

void Publisher::publishTunnelUp(bool v) {
  std::unique_lock lk(mu_);
  if (snap_.TunnelUp == v || snap_.State != StateError) return;
  snap_.TunnelUp = v;
  fanOutLocked();
}

}  // namespace ruvo::engine
