/*
 * Picks a transport by probing each through a throwaway core and then runs the chosen one. Renew
 * replaces the core while the bases keep the traffic totals growing. Reads of the instance copy
 * its pointer under the lock and work outside it.
 */
#include "vless/engine.h"

#include "vless/config.h"

namespace ruvo::vless {

namespace {

// A null counter reads as 0, so Stats stays defined when Counter returned none.
std::int64_t value(const std::shared_ptr<const std::atomic<std::int64_t>>& c) { return c ? c->load() : 0; }

}  // namespace

SelectResult SelectTransport(const Context& ctx, const Credentials& c, const std::string& addrOverride,
                             bool quicBlocked, const std::vector<std::string>& directApps, Duration perAttempt,
                             const CoreOptions& o, Clock& clock) {
  SelectResult out;
  for (const Transport& t : c.TransportList()) {
    if (ctx.IsDone()) break;
    Duration limit = perAttempt;
    // The limit is the smaller of perAttempt and the time left: 10 s with 4 s left gives 4 s, as
    // does 0; with no deadline and a non-positive perAttempt it is 10 s.
    if (auto rem = ctx.Remaining(clock)) {
      if (*rem <= Duration::zero()) break;
      if (limit <= Duration::zero() || *rem < limit) limit = *rem;
    }
    if (limit <= Duration::zero()) limit = std::chrono::seconds(10);
    Attempt a{.Type = t.Type};
    auto rtt = ProbeTransport(ctx, c, addrOverride, quicBlocked, directApps, t, limit, o);
    if (rtt) {
      a.OK = true;
      a.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count();
    } else {
      a.Error = rtt.error().Message();
    }
    out.attempts.push_back(a);
    if (a.OK) {
      out.chosen = t;
      return out;
    }
  }
  out.err = ErrNoTransportPassed;
  return out;
}

Result<std::shared_ptr<Engine>> Engine::Start(const Credentials& c, const std::string& addrOverride,
                                              bool quicBlocked, const std::vector<std::string>& directApps,
                                              std::shared_ptr<packetbridge::PacketPort> port, const Transport& t,
                                              int mtu, const CoreOptions& o) {
  auto cfg = BuildConfig(c, addrOverride, quicBlocked, directApps, t);
  if (!cfg) return Fail(cfg.error());
  auto inst = proxycore::Instance::Start(*cfg, InstanceOptionsFor(o));
  if (!inst) return Fail(Wrap(inst.error(), "ядро не запустилось"));
  std::shared_ptr<proxycore::Dispatcher> dispatcher = *inst;
  // Nothing else owns the started core on this path, so it is closed before failing.
  if (!dispatcher) {
    (*inst)->Close();
    return Fail(ErrNoDispatcher);
  }
  auto stack = packetbridge::NewNetStack(std::move(port), mtu, dispatcher);
  if (!stack) {
    (*inst)->Close();
    return Fail(Wrap(stack.error(), "сетевой стек"));
  }
  std::shared_ptr<Engine> e(new Engine);
  e->opts_ = o;
  e->transport_ = t;
  e->config_ = std::move(*cfg);
  e->stack_ = std::move(*stack);
  e->inst_ = *inst;
  e->up_ = (*inst)->Counter(kUplinkCounter);
  e->down_ = (*inst)->Counter(kDownlinkCounter);
  return e;
}

Engine::~Engine() { Close(); }

std::shared_ptr<proxycore::Instance> Engine::current() const {
  std::lock_guard lk(mu_);
  return inst_;
}

Status Engine::Renew() {
  // mu_ is held only for the pointer swap, so Stats and probes keep working while the fresh core
  // starts.
  std::lock_guard one(renewMu_);
  auto fresh = proxycore::Instance::Start(config_, InstanceOptionsFor(opts_));
  if (!fresh) return Fail(Wrap(fresh.error(), "ядро не запустилось"));
  std::shared_ptr<proxycore::Instance> old;
  {
    std::lock_guard lk(mu_);
    // A null instance means Close ran; the fresh core is closed so a renewal cannot revive a
    // closed engine.
    if (!inst_) {
      (*fresh)->Close();
      return Fail(ErrCoreStopped);
    }
    // The old counts fold into the bases: base 200 with the old counter at 500 becomes 700, and
    // Stats adds the new counter to it.
    upBase_ += value(up_);
    downBase_ += value(down_);
    old = std::exchange(inst_, *fresh);
    up_ = (*fresh)->Counter(kUplinkCounter);
    down_ = (*fresh)->Counter(kDownlinkCounter);
  }
  // The bridge moves to the fresh core before the old one closes, so it never holds a closed
  // instance.
  stack_->Swap(*fresh);
  old->Close();
  return Ok();
}

Result<Duration> Engine::Probe(Duration timeout) {
  // The shared copy keeps the instance object alive even if Renew or Close replaces it meanwhile.
  auto inst = current();
  if (!inst) return Fail(ErrCoreStopped);
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  auto r = vless::Probe(ctx, *inst, opts_.check);
  cancel();
  return r;
}

Status Engine::ProbeLarge(Duration timeout) {
  auto inst = current();
  if (!inst) return Fail(ErrCoreStopped);
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  auto r = vless::ProbeLarge(ctx, *inst, opts_.check);
  cancel();
  return r;
}

Engine::Counts Engine::Stats() const {
  std::lock_guard lk(mu_);
  return {upBase_ + value(up_), downBase_ + value(down_)};
}

void Engine::Close() {
  std::shared_ptr<proxycore::Instance> inst;
  {
    std::lock_guard lk(mu_);
    inst = std::exchange(inst_, nullptr);
  }
  if (!inst) return;
  stack_->Close();
  inst->Close();
}

}  // namespace ruvo::vless
