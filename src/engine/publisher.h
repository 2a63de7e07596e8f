// The engine's state part: the one current Snapshot, the registry of watchers and the
// bookkeeping of state changes. Every state change goes through set, so the transition
// check, the Since stamp, the change counter, the fan-out to watchers and the log line
// are uniform.
//
//   Publisher pub(clock, log);
//   auto [queue, cancel] = pub.Watch();          // first item: the current snapshot
//   pub.set(StatePreparing, [](Snapshot& s) { s.Message.clear(); });
//   auto s = queue->Pop();                        // idle, then preparing
//   cancel();                                     // closes the queue; twice is harmless
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "core/queue.h"
#include "engine/state.h"

namespace ruvo::engine {

// An edit of the snapshot, applied in place under the snapshot lock.
using Mutation = std::function<void(Snapshot&)>;

// Told of every state change after it was applied, outside the snapshot lock, so it may
// take its own locks and call back into the engine. The kill-switch hold accounting
// listens here.
class TransitionListener {
 public:
  virtual ~TransitionListener() = default;
  virtual void trackTransition(const State& from, const State& to, std::uint64_t seq) = 0;
};

class Publisher {
 public:
  using WatchQueue = BoundedQueue<engine::Snapshot>;
  static constexpr size_t kWatchCapacity = 8;

  Publisher(Clock& clock, Logger log);
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // A copy of the current record.
  engine::Snapshot Snapshot() const;

  // Registers a queue of up to 8 snapshots that receives the current snapshot at once
  // and every later publish it has room for. The cancel operation unregisters and closes
  // the queue; calling it again does nothing. The publisher must outlive the cancel.
  std::pair<std::shared_ptr<WatchQueue>, std::function<void()>> Watch();

  // The only way the state changes. A non-idle state is dropped while a stop is pending
  // (stopGen differs from activeGen); the same state publishes the mutation only.
  void set(const State& state, const Mutation& mutate = {});
  // Applies the mutation and publishes, only while the current cycle is live and the
  // state is "preparing" (route request progress).
  void note(const Mutation& mutate);
  // Applies the mutation without publishing; the next publish carries it.
  void edit(const Mutation& mutate);
  // Reads under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(mu_);
    return f(snap_);
  }

  void publishStats(std::int64_t up, std::int64_t down);
  void publishGuardFailed(bool v);
  void publishInternetClosed(bool v);
  // Only in "error", and only when the value changes.
  void publishTunnelUp(bool v);

  // Set once while wiring the engine, before any publish.
  void setTransitionListener(TransitionListener* l) { listener_ = l; }

  std::uint64_t transSeq() const;
  State state() const;

  // ----- generations: whose publishes count
  // The stop token; every stop request moves it.
  std::uint64_t StopToken() const { return stopGen_.load(); }
  // A stop was requested: from now on the running cycle's publishes, other than "idle",
  // are dropped.
  void AdvanceStop() { stopGen_.fetch_add(1); }
  // A cycle starts with `token` (read from StopToken): its publishes count until the
  // next stop.
  void BeginCycle(std::uint64_t token) { activeGen_.store(token); }
  // No stop was requested since `token` was read.
  bool Current(std::uint64_t token) const { return stopGen_.load() == token; }
  // Lets publishes through again after a stop, for a failure shown once the cycle ended.
  void AcceptAfterStop() { activeGen_.store(stopGen_.load()); }

  // ----- the connection
  // True exactly while the state is "connected".
  bool Connected() const { return connectedNow_.load(); }
  // How many times the engine entered "connected".
  std::uint64_t UpCount() const { return upCount_.load(); }

 private:
  // Offers a copy of the record to every watcher; the caller holds the write lock.
  void fanOutLocked();
  void logState(const engine::Snapshot& s) const;

  Clock& clock_;
  Logger log_;
  TransitionListener* listener_ = nullptr;

  mutable std::shared_mutex mu_;
  engine::Snapshot snap_;
  std::uint64_t transSeq_ = 0;
  std::uint64_t nextWatch_ = 0;
  std::map<std::uint64_t, std::shared_ptr<WatchQueue>> watchers_;

  // Read without the lock (atomics), written under it where a publish decides on them.
  std::atomic<std::uint64_t> stopGen_{0};
  std::atomic<std::uint64_t> activeGen_{0};
  std::atomic<bool> connectedNow_{false};
  std::atomic<std::uint64_t> upCount_{0};
};

}  // namespace ruvo::engine
