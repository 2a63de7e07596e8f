// The cycle's start, its endpoint loop up to a dialled session, the failures of a dial,
// the choice of the next endpoint, and the clean-up with its reports. What happens once
// a session is up is in session.cpp.
#include "engine/cycle.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "engine/errors.h"

namespace ruvo::engine {

namespace {
std::int64_t msSince(Time from, Time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::vector<manifest::RouteEndpoint> endpointsFor(const Envelope& env, const RoutePreference* pref) {
  std::vector<manifest::RouteEndpoint> all = env.manifest.EndpointsByPriority();
  if (!pref || pref->Protocol.empty() || pref->Protocol == "auto") return all;
  std::vector<manifest::RouteEndpoint> kept;
  for (const auto& ep : all)
    if (ep.protocol == pref->Protocol) kept.push_back(ep);
  return kept.empty() ? all : kept;
}

Duration backoffFor(Duration base, int attempt) {
  Duration d = base;
  for (int k = 1; k < attempt && d < 30s; k++) d *= 2;
  return std::min<Duration>(d, 30s);
}
}  // namespace

Cycle::Cycle(CycleParts parts, Context ctx, std::uint64_t gen, std::optional<RoutePreference> pref,
             ConnectStart& start, int round)
    : p_(parts), ctx_(std::move(ctx)), gen_(gen), pref_(std::move(pref)), start_(start), round_(round) {}

// ----- start and clean-up

EnvelopePtr Cycle::Run(EnvelopePtr reuse) {
  if (!current()) return nullptr;
  p_.pub.edit([](Snapshot& s) { s.Steps.clear(); });
  EnvelopePtr env;
  if (reuse) {
    // A round on the previous route starts where every round starts, in "preparing":
    // the last round's failure (its reason, message and steps) does not carry over
    // into this one's "connecting", and "error" is never followed by "connecting".
    p_.routes.Begin(prefPtr());
    p_.log.Info("повтор по прежнему маршруту — /route не раньше срока");
    env = reuse;
  } else {
    auto r = p_.routes.Fetch(ctx_, prefPtr());
    if (!r) return nullptr;
    env = *r;
  }
  if (cancelled() || !current()) return env;

  env_ = env;
  eps_ = endpointsFor(*env, prefPtr());
  if (eps_.empty()) {
    fail(StateError, ReasonNoCapacity, "узлы не выданы");
    return env;
  }
  policy_ = env->manifest.policy;
  maxAttempts_ = policy_.MaxAttempts();
  fresh_ = reuse ? 2 : 0;  // a reused route gets no fresh one
  watch_ = p_.stages.Watch->forCycle();
  if (p_.stages.Vless) vless_ = p_.stages.Vless->forCycle();
  const bool cached = env->fromCache;
  p_.pub.edit([&](Snapshot& s) {
    s.AddStep(cached ? StepRouteCached : StepRoute);
    s.AddStep(StepKeys);
    s.APITry.reset();
    s.EndpointCount = count();
    s.MaxAttempts = maxAttempts_;
    s.ManifestExpiresAt = env->manifest.expiresAt;
    if (policy_.speedLimitMbps)
      s.SpeedLimitMbps = static_cast<int>(*policy_.speedLimitMbps);
    else
      s.SpeedLimitMbps.reset();
  });

  endpointLoop();
  cleanup();
  return env;
}

void Cycle::failoverTo(int target, const std::optional<Reason>& reason, const std::string& message,
                       const Mutation& also) {
  index_ = target;
  attempt_ = 0;
  p_.pub.set(StateFailover, [&](Snapshot& s) {
    s.EndpointIndex = index_;
    s.Attempt = 0;
    if (reason) s.Reason = *reason;
    s.Message = message;
    if (also) also(s);
  });
}

void Cycle::methodSwitch(int target, const Reason& reason, const std::string& message) {
  failoverTo(target, reason, message, [&](Snapshot& s) { s.Reconnects = stats_.reconnects; });
}

void Cycle::closeDevice() {
  DevicePtr d = std::move(dev_);
  dev_.reset();
  p_.devices.Close(d);
}

void Cycle::forgetDevice() {
  p_.devices.Forget(dev_);
  dev_.reset();
}

void Cycle::cleanup() {
  const State st = p_.pub.state();
  const bool final = st == StateIdle || st == StateBlocked || st == StateError;
  if (dev_) {
    if (!final) p_.pub.set(StateDisconnecting);
    if (p_.devices.KeepLive() && tunnel::Query<tunnel::SystemOwned>(dev_))
      forgetDevice();
    else
      closeDevice();
    onPath("tunnel-down");
  }
  const std::string assignment = env_ ? env_->manifest.assignmentId : "";
  if (env_ && p_.reports.Enabled() && !assignment.empty() && !stats_.upAt) {
    if (st == StateError) {
      const Reason reason = p_.pub.read([](const Snapshot& s) { return s.Reason; });
      p_.reports.Failed(assignment, FailCause{reason.str(), stats_.failReason}, stats_.takeAttempts());
    } else if (stats_.failed) {
      p_.log.Info("попытка прервана после отказа способа — сообщаем серверу");
      p_.reports.Failed(assignment, FailCause{"ABORTED_AFTER_FAIL", stats_.failReason}, stats_.takeAttempts());
    }
  }
  if (stats_.upAt && p_.reports.Enabled()) {
    const std::string cause = st == StateError ? "error" : st == StateBlocked ? "network" : "user";
    p_.reports.SessionEnded(TelemetrySample{.AssignmentID = stats_.assignment,
                                            .StartedAt = *stats_.upAt,
                                            .EndedAt = now(),
                                            .BytesUp = stats_.maxUp,
                                            .BytesDown = stats_.maxDown,
                                            .Reconnects = stats_.reconnects,
                                            .ErrorClass = "none"},
                            cause);
  }
  if (!final)
    p_.pub.set(StateIdle, [](Snapshot& s) {
      s.Reason = ReasonUserRequested;
      s.ClearSession();
      s.BytesUp = 0;
      s.BytesDown = 0;
    });
}

void Cycle::tunnelUpReport(const manifest::RouteEndpoint& ep, Time up, std::optional<ConnectTime> ct) {
  const std::string assignment = env_->manifest.assignmentId;
  std::vector<Attempt> tried = stats_.takeAttempts();
  if (!p_.reports.Enabled() || assignment.empty()) return;
  p_.reports.TunnelUp(TunnelUpReport{
      .Sample = TelemetrySample{.AssignmentID = assignment, .StartedAt = up - 1s, .EndedAt = up, .ErrorClass = "none"},
      .Host = endpointHost(ep),
      .Protocol = ep.protocol,
      .Tried = std::move(tried),
      .Connect = ct});
}

// ----- the endpoint loop

void Cycle::endpointLoop() {
  while (!cancelled() && current()) {
    const manifest::RouteEndpoint ep = eps_[index_];
    const int n = count();

    // 1. A protocol this build cannot dial.
    if (!supports(ep.protocol)) {
      p_.log.Info("узел пропущен: протокол не поддержан", {{"nodeId", ep.nodeId}, {"protocol", ep.protocol}});
      if (index_ + 1 < n) {
        failoverTo(index_ + 1, std::nullopt, "узел использует протокол " + ep.protocol + ", переходим к следующему");
        continue;
      }
      fail(StateError, ReasonAttemptsExhausted, "ни один из выданных узлов не использует поддерживаемый протокол");
      return;
    }

    // 2. Already tried, or no live address.
    const std::string key = endpointKey(ep);
    if (tried_.contains(key) || !endpointUsable(ep)) {
      addTried(tried_, key);
      p_.log.Info("узел пропущен: нет живого адреса", {{"country", ep.countryCode}, {"endpointIndex", index_}});
      if (takeNextOrFresh("узел не ответил")) continue;
      if (p_.pub.state() != StateError) fail(StateError, ReasonHandshakeFailed, "узел не ответил");
      return;
    }

    // 3. Conflicts with the machine's networks.
    std::optional<netguard::TunnelIdentity> own;
    if (dev_) own = dev_->Identity();
    const Devices::ConflictCheck cc = p_.devices.CheckConflicts(own, ours_, ep, policy_);
    if (cc.blocking) {
      const std::string desc = p_.stages.Network->Describe(*cc.blocking);
      const auto blocked = [&](const Reason& reason) {
        p_.pub.set(StateBlocked, [&](Snapshot& s) {
          s.Reason = reason;
          s.Message = desc;
          s.Conflicts = cc.report.Conflicts;
        });
      };
      if (cc.blocking->Kind == netguard::KindExistingVPN) {
        blocked(ReasonExistingVPNConflict);
        return;
      }
      if (index_ + 1 < n) {
        failoverTo(index_ + 1, ReasonOwnAddressInLocalNet, desc, [&](Snapshot& s) { s.Conflicts = cc.report.Conflicts; });
        closeDevice();
        continue;
      }
      blocked(ReasonOwnAddressInLocalNet);
      return;
    }

    // 4.
    p_.pub.set(StateConnecting, [&](Snapshot& s) {
      s.NodeID = ep.nodeId;
      s.Country = ep.countryCode;
      s.City = ep.city;
      s.Protocol = ep.protocol;
      s.EndpointIndex = index_;
      s.Attempt = attempt_;
      s.Conflicts = cc.report.Conflicts;
    });

    // 5. The tunnel device.
    if (Next next; !ensureDevice(ep, cc.report, next)) {
      if (next == Next::Continue) continue;
      return;
    }
    serviceMode_ = tunnel::Query<ListDialer>(p_.ports.Dialer) && tunnel::Query<tunnel::SystemOwned>(dev_);

    // 6.
    const Time dialStart = now();
    const auto indexesBefore = p_.devices.InterfaceIndexes();

    // 7. Dial.
    auto up = dial(ep);
    if (!up) {
      const Next next = serviceMode_ ? serviceDialFailure(up.error(), indexesBefore)
                                     : dialFailure(ep, up.error(), dialStart, indexesBefore);
      if (next == Next::Continue) continue;
      return;
    }
    if (cancelled() || !current()) {
      (void)up->session->Close();
      return;
    }
    if (afterSession(up->ep, up->session, dialStart) == Next::Stop) return;
  }
}

bool Cycle::ensureDevice(const manifest::RouteEndpoint& ep, const DetectResult& report, Next& next) {
  if (dev_) return true;
  next = Next::Stop;
  auto dev = p_.devices.Open(ctx_, ep, env_, policy_, report);
  if (!dev) {
    const Error err = dev.error();
    p_.log.Error("туннель не открылся", {Attr::Err(err), {"attempt", attempt_}, {"endpointIndex", index_}});
    if (Is(err, tunnel::ErrNeedPrivileges) || Is(err, tunnel::ErrHelperUnavailable)) {
      fail(StateError, ReasonNeedPrivileges, shortError(err));
      return false;
    }
    if (Is(err, ErrAdapterTimeout)) {
      fail(StateError, ReasonTunnelSetup,
           "Система не даёт создать сетевой адаптер VPN. Проверьте, не спрашивает ли антивирус разрешение, или "
           "перезагрузите компьютер и нажмите Подключить");
      return false;
    }
    if (cancelled()) return false;
    const Error setup = AdapterSetupError(err);
    attempt_++;
    stats_.markFailed(classify(setup).str());
    if (handleFailure(setup)) next = Next::Continue;
    return false;
  }
  if (cancelled()) {
    p_.devices.Close(*dev);
    return false;
  }
  dev_ = *dev;
  p_.devices.Attach(dev_);
  p_.devices.RememberLeftover(env_->manifest.assignmentId, dev_);
  const auto id = dev_->Identity();
  p_.pub.set(StateConnecting, [&](Snapshot& s) {
    s.InterfaceName = id.InterfaceName;
    s.InterfaceIndex = id.InterfaceIndex;
    s.AddStep(StepDevice);
  });
  return true;
}

Result<Cycle::Dialled> Cycle::dial(const manifest::RouteEndpoint& ep) {
  const Error none = Error::New("протокол не вернул сессии");
  if (!serviceMode_) {
    auto [dctx, dcancel] = dialDeadlineFor(ctx_, index_, count(), p_.clock);
    const Context qctx = WithValue(dctx, manifest::quicBlockedKey, policy_.QuicBlocked());
    Result<SessionPtr> sess = p_.ports.Dialer->Dial(qctx, ep, dev_);
    dcancel();
    if (!sess) return ruvo::Fail(sess.error());
    if (!*sess) return ruvo::Fail(none);
    return Dialled{*sess, ep};
  }
  auto up = serviceDial();
  if (!up) return ruvo::Fail(up.error());
  if (!up->session) return ruvo::Fail(none);
  index_ = up->index;
  const manifest::RouteEndpoint upEp = eps_[index_];
  p_.pub.edit([&](Snapshot& s) {
    s.EndpointIndex = index_;
    s.NodeID = upEp.nodeId;
    s.Country = upEp.countryCode;
    s.City = upEp.city;
    s.Protocol = upEp.protocol;
  });
  return Dialled{up->session, upEp};
}

Result<ListDialer::Up> Cycle::serviceDial() {
  std::vector<manifest::RouteEndpoint> cands;
  std::vector<int> indexes;
  std::vector<std::string> keys;
  for (int i = index_; i < count(); i++) {
    const auto& e = eps_[i];
    const std::string key = endpointKey(e);
    if (!supports(e.protocol) || tried_.contains(key)) continue;
    cands.push_back(e);
    indexes.push_back(i);
    keys.push_back(key);
  }
  if (cands.empty()) return ruvo::Fail(ErrNoServiceMethods);
  const Duration limit = std::min<Duration>(Duration(25s) * static_cast<int>(cands.size()) + 15s, 180s);
  auto [dctx, cancel] = WithTimeout(ctx_, limit, p_.clock);
  const Context qctx = WithValue(dctx, manifest::quicBlockedKey, policy_.QuicBlocked());
  auto r = tunnel::Query<ListDialer>(p_.ports.Dialer)->DialList(qctx, cands, keys, dev_, p_.guard.CycleKillSwitch());
  cancel();
  if (!r) return r;
  ListDialer::Up up = *r;
  up.index = (up.index >= 0 && up.index < static_cast<int>(indexes.size())) ? indexes[up.index] : indexes[0];
  return up;
}

Cycle::Next Cycle::dialFailure(const manifest::RouteEndpoint& ep, const Error& err, Time dialStart,
                               const std::optional<std::set<int>>& indexesBefore) {
  if (cancelled()) return Next::Stop;
  p_.log.Error("узел не ответил",
               {Attr::Err(err), {"country", ep.countryCode}, {"attempt", attempt_}, {"endpointIndex", index_}});
  ours_ = p_.devices.NoteAppearedOurs(std::move(ours_), indexesBefore, ep);
  if (secretAccess(err)) {
    fail(StateError, ReasonNeedPrivileges, "Разрешите доступ к связке ключей и нажмите Подключить");
    return Next::Stop;
  }
  if (cancelled()) return Next::Stop;
  if (blockIfForeignVPN(err, ep)) return Next::Stop;

  const std::string key = endpointKey(ep);
  attempt_++;
  const Reason reason = classify(err);
  stats_.markFailed(reason.str());
  stats_.addAttempt(Attempt{endpointHost(ep), ep.protocol, triedOutcome(err), msSince(dialStart, now())});
  closeDevice();
  onPath("handshake-fail");

  if (fallbackIndex_ >= 0) {  // a return to VLESS did not come up: back where we came from
    const int back = fallbackIndex_;
    p_.log.Info("возврат на VLESS не поднялся — назад на прежний способ",
                {{"на", methodName(eps_[back])}, Attr::Err(err)});
    fallbackIndex_ = -1;
    failoverTo(back, Reason(), "возврат на VLESS не поднялся");
    return Next::Continue;
  }
  if (reason == ReasonHandshakeFailed || reason == ReasonTimeout) {
    if (int other = otherProtocolSameNode(eps_, index_, tried_, supportsFn()); other >= 0) {
      addTried(tried_, key);
      failoverTo(other, reason, shortError(err));
      return Next::Continue;
    }
  }
  if (reason != ReasonHandshakeFailed || stats_.reconnects > 0) return handleFailure(err) ? Next::Continue : Next::Stop;
  // A first handshake failure: this method is silent, try elsewhere.
  addTried(tried_, key);
  if (takeNextOrFresh(shortError(err))) return Next::Continue;
  if (p_.pub.state() != StateError) fail(StateError, ReasonHandshakeFailed, shortError(err));
  return Next::Stop;
}

Cycle::Next Cycle::serviceDialFailure(const Error& err, const std::optional<std::set<int>>& indexesBefore) {
  if (cancelled()) return Next::Stop;
  p_.log.Error("способы маршрута не поднялись (расширение)", {Attr::Err(err)});
  ours_ = p_.devices.NoteAppearedOurs(std::move(ours_), indexesBefore, eps_[index_]);
  if (holdNative(err)) return Next::Stop;
  stats_.markFailed(classify(err).str());
  closeDevice();
  if (cancelled() || p_.pub.state() == StateError) return Next::Stop;
  fail(StateError, ReasonAttemptsExhausted, shortError(err));
  return Next::Stop;
}

bool Cycle::holdNative(const Error& err) {
  if (!Is(err, ErrAllSilent) || !p_.guard.CycleKillSwitch() || !p_.guard.On()) return false;
  forgetDevice();  // the privileged service keeps the tunnel and the closed network
  fail(StateError, ReasonAttemptsExhausted, ErrAllSilent.Message());
  return true;
}

bool Cycle::blockIfForeignVPN(const Error& err, const manifest::RouteEndpoint& ep) {
  const std::optional<Devices::ForeignVPN> f = p_.devices.ForeignVPNs(dev_, ep);
  if (!f) return false;
  p_.log.Warn("подключение не удалось при включённом другом VPN",
              {Attr::Err(err), {"foreign", f->name}, {"count", f->conflicts.size()}});
  closeDevice();
  p_.pub.set(StateBlocked, [&](Snapshot& s) {
    s.Reason = ReasonExistingVPNConflict;
    s.Message = f->name.empty() ? "Включён другой VPN. Отключите его, чтобы Ruvo подключился"
                                : "Включён другой VPN — «" + f->name + "». Отключите его, чтобы Ruvo подключился";
    s.ForeignVPN = f->name;
    s.Conflicts = f->conflicts;
  });
  return true;
}

// ----- choosing the next endpoint

bool Cycle::moveTo(int target, const std::string& message) {
  failoverTo(target, ReasonHandshakeFailed, message);
  return static_cast<bool>(sleep(policy_.Backoff()));
}

bool Cycle::takeNextOrFresh(const std::string& message) {
  const manifest::RouteEndpoint cur = eps_[index_];
  if (int t = nextUsableWhere(eps_, index_, tried_,
                              [&](const manifest::RouteEndpoint& e) { return e.nodeId == cur.nodeId; });
      t >= 0)
    return moveTo(t, message);
  if (fresh_ > 1) {
    int t = nextUsableWhere(eps_, index_, tried_, [&](const manifest::RouteEndpoint& e) {
      return e.protocol != cur.protocol && supports(e.protocol);
    });
    return t >= 0 && moveTo(t, message);
  }

  fresh_++;
  RoutePreference np = pref_ ? *pref_ : RoutePreference{.Mode = "auto"};
  np.Retry = fresh_;
  np.ExcludeNodeIDs.clear();
  for (const auto& k : tried_) {
    const std::string node = keyNode(k);
    if (!node.empty() && std::find(np.ExcludeNodeIDs.begin(), np.ExcludeNodeIDs.end(), node) == np.ExcludeNodeIDs.end())
      np.ExcludeNodeIDs.push_back(node);
  }
  if (np.AvoidNodeID.empty() && !np.ExcludeNodeIDs.empty()) np.AvoidNodeID = np.ExcludeNodeIDs.front();
  const std::vector<std::string> excluded = np.ExcludeNodeIDs;
  onPath("route-retry");
  p_.log.Info("узел молчит, берём новый маршрут", {{"retry", np.Retry}, {"avoid", np.AvoidNodeID}});
  // "failover" to a route not yet known: no position to show, unlike failoverTo.
  p_.pub.set(StateFailover, [&](Snapshot& s) {
    s.Reason = ReasonHandshakeFailed;
    s.Message = message;
  });
  const std::string fp = p_.routes.Begin(&np);
  auto r = p_.routes.Request(ctx_, &np);
  bool withoutExclusions = false;
  if (!r && !cancelled() && !Is(r.error(), ErrCanceled) && exclusionsLeftNothing(&np, r.error())) {
    p_.log.Info("исключения не оставили узлов — маршрут без исключений", {{"excluded", excluded.size()}});
    np.AvoidNodeID.clear();
    np.ExcludeNodeIDs.clear();
    withoutExclusions = true;
    r = p_.routes.Request(ctx_, &np);
  }
  if (!r) {
    if (!cancelled() && !Is(r.error(), ErrCanceled)) p_.routes.Failed(r.error(), fp);
    return false;
  }
  adoptEnvelope(*r);
  watch_->resetQuality();
  int f = nextUsableWhere(eps_, -1, tried_);
  if (f < 0 && !tried_.contains(std::string(kRevivedMarker))) {
    const bool excludedBack = std::any_of(eps_.begin(), eps_.end(), [&](const manifest::RouteEndpoint& e) {
      return std::find(excluded.begin(), excluded.end(), e.nodeId) != excluded.end();
    });
    if (withoutExclusions || excludedBack) {
      p_.log.Info("сервер вернул исключённый узел — пробуем его способы ещё раз");
      for (const auto& e : eps_) tried_.erase(endpointKey(e));
      tried_.insert(std::string(kRevivedMarker));
      f = nextUsableWhere(eps_, -1, tried_);
    }
  }
  if (f < 0) return false;
  index_ = f;
  attempt_ = 0;
  return true;
}

void Cycle::adoptEnvelope(EnvelopePtr env) {
  env_ = std::move(env);
  eps_ = endpointsFor(*env_, prefPtr());
  policy_ = env_->manifest.policy;
  maxAttempts_ = policy_.MaxAttempts();
  const int n = count();
  const int maxAttempts = maxAttempts_;
  const Time expires = env_->manifest.expiresAt;
  p_.pub.edit([&](Snapshot& s) {
    s.ManifestExpiresAt = expires;
    s.EndpointCount = n;
    s.MaxAttempts = maxAttempts;
  });
}

bool Cycle::handleFailure(const std::optional<Error>& err) {
  if (cancelled()) return false;
  const Reason reason = classify(err);
  const std::string msg = err ? shortError(*err) : "";
  if (attempt_ < maxAttempts_) {
    const int attempt = attempt_;
    p_.pub.set(StateReconnecting, [&](Snapshot& s) {
      s.Attempt = attempt;
      s.Reason = reason;
      s.Message = msg;
    });
    return static_cast<bool>(sleep(backoffFor(policy_.Backoff(), attempt_)));
  }
  if (index_ + 1 < count()) {
    closeDevice();
    failoverTo(index_ + 1, reason, msg);
    return static_cast<bool>(sleep(policy_.Backoff()));
  }
  fail(StateError, ReasonAttemptsExhausted,
       fmt::format("все узлы ({}) и попытки ({}) исчерпаны: {}", count(), maxAttempts_, msg));
  return false;
}

}  // namespace ruvo::engine
