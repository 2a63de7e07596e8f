// One connect cycle: walk the route's endpoints until a session is up and verified, watch
// it, and decide what to do when the watch ends; then clean up and report.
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

// ----- start and clean-up

EnvelopePtr Engine::runCycle(const Context& ctx, std::uint64_t gen, const std::optional<RoutePreference>& pref,
                             EnvelopePtr reuse, ConnectStart& start, int round) {
  if (!genCurrent(gen)) return nullptr;
  pub_.edit([](engine::Snapshot& s) { s.Steps.clear(); });
  const RoutePreference* prefPtr = pref ? &*pref : nullptr;
  EnvelopePtr env;
  if (reuse) {
    log_.Info("повтор по прежнему маршруту — /route не раньше срока");
    env = reuse;
  } else {
    auto r = fetchRoute(ctx, prefPtr);
    if (!r) return nullptr;
    env = *r;
  }
  if (ctx.IsDone() || !genCurrent(gen)) return env;

  Cycle c;
  c.ctx = ctx;
  c.gen = gen;
  c.pref = pref;
  c.env = env;
  c.eps = endpointsFor(*env, prefPtr);
  if (c.eps.empty()) {
    fail(StateError, ReasonNoCapacity, "узлы не выданы");
    return env;
  }
  c.policy = env->manifest.policy;
  c.maxAttempts = c.policy.MaxAttempts();
  c.fresh = reuse ? 2 : 0;
  c.start = &start;
  c.round = round;
  c.watch = stages_.Watch->forCycle();
  if (stages_.Vless) c.vless = stages_.Vless->forCycle();
  const bool cached = env->fromCache;
  pub_.edit([&](engine::Snapshot& s) {
    s.AddStep(cached ? StepRouteCached : StepRoute);
    s.AddStep(StepKeys);
    s.APITry.reset();
    s.EndpointCount = c.count();
    s.MaxAttempts = c.maxAttempts;
    s.ManifestExpiresAt = env->manifest.expiresAt;
    if (c.policy.speedLimitMbps)
      s.SpeedLimitMbps = static_cast<int>(*c.policy.speedLimitMbps);
    else
      s.SpeedLimitMbps.reset();
  });

  endpointLoop(c);
  cycleCleanup(c);
  return env;
}

// "failover" to the method or endpoint now at c.index, with the cycle's counters.
void Engine::publishMethodSwitch(const Cycle& c, const engine::Reason& reason, const std::string& message) {
  pub_.set(StateFailover, [&](engine::Snapshot& s) {
    s.EndpointIndex = c.index;
    s.Attempt = 0;
    s.Reconnects = c.stats.reconnects;
    s.Reason = reason;
    s.Message = message;
  });
}

void Engine::cycleCleanup(Cycle& c) {
  const State st = pub_.state();
  const bool final = st == StateIdle || st == StateBlocked || st == StateError;
  if (c.dev) {
    if (!final) pub_.set(StateDisconnecting);
    if (keepLive_.load() && tunnel::Query<tunnel::SystemOwned>(c.dev))
      forgetCycleDevice(c);
    else
      closeCycleDevice(c);
    onPath("tunnel-down");
  }
  const std::string assignment = c.env ? c.env->manifest.assignmentId : "";
  if (c.env && ports_.Telemetry && !assignment.empty() && !c.stats.upAt) {
    if (st == StateError) {
      const Reason reason = pub_.read([](const engine::Snapshot& s) { return s.Reason; });
      sendDisconnectedTried(assignment, FailCause{reason.str(), c.stats.failReason}, c.stats.takeAttempts());
    } else if (c.stats.failed) {
      log_.Info("попытка прервана после отказа способа — сообщаем серверу");
      sendDisconnectedTried(assignment, FailCause{"ABORTED_AFTER_FAIL", c.stats.failReason}, c.stats.takeAttempts());
    }
  }
  if (c.stats.upAt && ports_.Telemetry) {
    const std::string cause = st == StateError ? "error" : st == StateBlocked ? "network" : "user";
    TelemetrySample sample{.AssignmentID = c.stats.assignment,
                           .StartedAt = *c.stats.upAt,
                           .EndedAt = now(),
                           .BytesUp = c.stats.maxUp,
                           .BytesDown = c.stats.maxDown,
                           .Reconnects = c.stats.reconnects,
                           .ErrorClass = "none"};
    // The sample and the disconnect notice go out side by side, each under its own
    // 5 s limit, so a slow one does not eat the other's time.
    auto self = shared_from_this();
    auto send = [&](std::function<Status(const Context&)> call, const char* failed) {
      reports_.Add(1);
      const bool started = bg_.Go([self, call = std::move(call), failed] {
        auto [ctx, cancel] = WithTimeout(Background(), 5s, *self->clock_);
        if (auto r = call(ctx); !r) self->log_.Warn(failed, {Attr::Err(r.error())});
        cancel();
        self->reports_.Done();
      });
      if (!started) reports_.Done();
    };
    send([self, sample](const Context& ctx) { return self->ports_.Telemetry->Report(ctx, sample); },
         "телеметрия не отправлена");
    send(
        [self, report = DisconnectReport{.AssignmentID = sample.AssignmentID, .Cause = cause}](const Context& ctx) {
          return self->ports_.Telemetry->Disconnected(ctx, report);
        },
        "уведомление об отключении не отправлено");
  }
  if (!final)
    pub_.set(StateIdle, [](engine::Snapshot& s) {
      s.Reason = ReasonUserRequested;
      s.ConnectedAt.reset();
      s.NodeID.clear();
      s.Country.clear();
      s.City.clear();
      s.Protocol.clear();
      s.BytesUp = 0;
      s.BytesDown = 0;
    });
}

void Engine::sendDisconnectedTried(const std::string& assignment, const FailCause& fail,
                                   std::vector<Attempt> attempts) {
  auto self = shared_from_this();
  reports_.Add(1);
  DisconnectReport report{.AssignmentID = assignment, .Cause = "error", .Fail = fail, .Tried = std::move(attempts)};
  const bool started = bg_.Go([self, report = std::move(report)] {
    auto [ctx, cancel] = WithTimeout(Background(), 5s, *self->clock_);
    if (Status st = self->ports_.Telemetry->Disconnected(ctx, report); !st)
      self->log_.Warn("отказ подключения не отправлен", {Attr::Err(st.error())});
    cancel();
    self->reports_.Done();
  });
  if (!started) reports_.Done();
}

void Engine::tunnelUpReport(const std::string& assignment, Time up, const manifest::RouteEndpoint& ep,
                            std::vector<Attempt> attempts, std::optional<ConnectTime> ct) {
  if (!ports_.Telemetry || assignment.empty()) return;
  TunnelUpReport report{
      .Sample = TelemetrySample{.AssignmentID = assignment, .StartedAt = up - 1s, .EndedAt = up, .ErrorClass = "none"},
      .Host = endpointHost(ep),
      .Protocol = ep.protocol,
      .Tried = std::move(attempts),
      .Connect = ct};
  auto self = shared_from_this();
  bg_.Go([self, report = std::move(report)] {
    auto [ctx, cancel] = WithTimeout(Background(), 15s, *self->clock_);
    if (Status st = self->ports_.Telemetry->TunnelUp(ctx, report); !st)
      self->log_.Warn("телеметрия подъёма не отправлена", {Attr::Err(st.error())});
    cancel();
  });
}

// ----- the endpoint loop

void Engine::endpointLoop(Cycle& c) {
  const Supports supports = [this](const std::string& p) { return ports_.Dialer->Supports(p); };
  while (!c.cancelled() && genCurrent(c.gen)) {
    const manifest::RouteEndpoint ep = c.eps[c.index];
    const int n = c.count();

    // 1. A protocol this build cannot dial.
    if (!supports(ep.protocol)) {
      log_.Info("узел пропущен: протокол не поддержан", {{"nodeId", ep.nodeId}, {"protocol", ep.protocol}});
      if (c.index + 1 < n) {
        c.index++;
        c.attempt = 0;
        pub_.set(StateFailover, [&](engine::Snapshot& s) {
          s.EndpointIndex = c.index;
          s.Attempt = 0;
          s.Message = "узел использует протокол " + ep.protocol + ", переходим к следующему";
        });
        continue;
      }
      fail(StateError, ReasonAttemptsExhausted, "ни один из выданных узлов не использует поддерживаемый протокол");
      return;
    }

    // 2. Already tried, or no live address.
    const std::string key = endpointKey(ep);
    if (c.tried.contains(key) || !endpointUsable(ep)) {
      addTried(c.tried, key);
      log_.Info("узел пропущен: нет живого адреса", {{"country", ep.countryCode}, {"endpointIndex", c.index}});
      if (takeNextOrFresh(c, "узел не ответил")) continue;
      if (pub_.state() != StateError) fail(StateError, ReasonHandshakeFailed, "узел не ответил");
      return;
    }

    // 3. Conflicts with the machine's networks.
    std::optional<netguard::TunnelIdentity> own;
    if (c.dev) own = c.dev->Identity();
    const ConflictCheck cc = checkConflicts(own, c.ours, ep, c.policy);
    if (cc.blocking) {
      const std::string desc = stages_.Network->Describe(*cc.blocking);
      if (cc.blocking->Kind == netguard::KindExistingVPN) {
        pub_.set(StateBlocked, [&](engine::Snapshot& s) {
          s.Reason = ReasonExistingVPNConflict;
          s.Message = desc;
          s.Conflicts = cc.report.Conflicts;
        });
        return;
      }
      if (c.index + 1 < n) {
        c.index++;
        c.attempt = 0;
        pub_.set(StateFailover, [&](engine::Snapshot& s) {
          s.EndpointIndex = c.index;
          s.Attempt = 0;
          s.Reason = ReasonOwnAddressInLocalNet;
          s.Message = desc;
          s.Conflicts = cc.report.Conflicts;
        });
        closeCycleDevice(c);
        continue;
      }
      pub_.set(StateBlocked, [&](engine::Snapshot& s) {
        s.Reason = ReasonOwnAddressInLocalNet;
        s.Message = desc;
        s.Conflicts = cc.report.Conflicts;
      });
      return;
    }

    // 4.
    pub_.set(StateConnecting, [&](engine::Snapshot& s) {
      s.NodeID = ep.nodeId;
      s.Country = ep.countryCode;
      s.City = ep.city;
      s.Protocol = ep.protocol;
      s.EndpointIndex = c.index;
      s.Attempt = c.attempt;
      s.Conflicts = cc.report.Conflicts;
    });

    // 5. The tunnel device.
    if (!c.dev) {
      auto dev = openDevice(c.ctx, c, ep, cc.report);
      if (!dev) {
        const Error err = dev.error();
        log_.Error("туннель не открылся", {Attr::Err(err), {"attempt", c.attempt}, {"endpointIndex", c.index}});
        if (Is(err, tunnel::ErrNeedPrivileges) || Is(err, tunnel::ErrHelperUnavailable)) {
          fail(StateError, ReasonNeedPrivileges, shortError(err));
          return;
        }
        if (Is(err, ErrAdapterTimeout)) {
          fail(StateError, ReasonTunnelSetup,
               "Система не даёт создать сетевой адаптер VPN. Проверьте, не спрашивает ли антивирус разрешение, или "
               "перезагрузите компьютер и нажмите Подключить");
          return;
        }
        if (c.cancelled()) return;
        const Error wrapped = AdapterSetupError(err);
        c.attempt++;
        c.stats.markFailed(classify(wrapped).str());
        if (handleFailure(c, wrapped)) continue;
        return;
      }
      if (c.cancelled()) {
        closeDevice(*dev);
        return;
      }
      c.dev = *dev;
      attachLive(c.dev);
      rememberLeftover(c.env->manifest.assignmentId, c.dev);
      const auto id = c.dev->Identity();
      pub_.set(StateConnecting, [&](engine::Snapshot& s) {
        s.InterfaceName = id.InterfaceName;
        s.InterfaceIndex = id.InterfaceIndex;
        s.AddStep(StepDevice);
      });
    }
    c.serviceMode = tunnel::Query<ListDialer>(ports_.Dialer) && tunnel::Query<tunnel::SystemOwned>(c.dev);

    // 6.
    const Time dialStart = now();
    const auto indexesBefore = interfaceIndexes();

    // 7. Dial.
    Result<SessionPtr> sess = ruvo::Fail(Error::New(""));
    manifest::RouteEndpoint upEp = ep;
    if (!c.serviceMode) {
      auto [dctx, dcancel] = dialDeadlineFor(c.ctx, c.index, n, *clock_);
      const Context qctx = WithValue(dctx, manifest::quicBlockedKey, c.policy.QuicBlocked());
      sess = ports_.Dialer->Dial(qctx, ep, c.dev);
      dcancel();
      if (sess && !*sess) sess = ruvo::Fail(Error::New("протокол не вернул сессии"));
      if (!sess) {
        if (dialFailure(c, ep, sess.error(), dialStart, indexesBefore) == Next::Continue) continue;
        return;
      }
    } else {
      auto up = serviceDial(c);
      if (up && !up->session) up = ruvo::Fail(Error::New("протокол не вернул сессии"));
      if (!up) {
        if (serviceDialFailure(c, up.error(), indexesBefore) == Next::Continue) continue;
        return;
      }
      c.index = up->index;
      upEp = c.eps[c.index];
      pub_.edit([&](engine::Snapshot& s) {
        s.EndpointIndex = c.index;
        s.NodeID = upEp.nodeId;
        s.Country = upEp.countryCode;
        s.City = upEp.city;
        s.Protocol = upEp.protocol;
      });
      sess = up->session;
    }
    if (c.cancelled() || !genCurrent(c.gen)) {
      (void)(*sess)->Close();
      return;
    }
    if (afterSession(c, upEp, *sess, dialStart) == Next::Stop) return;
  }
}

Result<ListDialer::Up> Engine::serviceDial(Cycle& c) {
  std::vector<manifest::RouteEndpoint> cands;
  std::vector<int> indexes;
  std::vector<std::string> keys;
  for (int i = c.index; i < c.count(); i++) {
    const auto& e = c.eps[i];
    const std::string key = endpointKey(e);
    if (!ports_.Dialer->Supports(e.protocol) || c.tried.contains(key)) continue;
    cands.push_back(e);
    indexes.push_back(i);
    keys.push_back(key);
  }
  if (cands.empty()) return ruvo::Fail(ErrNoServiceMethods);
  const Duration limit = std::min<Duration>(Duration(25s) * static_cast<int>(cands.size()) + 15s, 180s);
  auto [dctx, cancel] = WithTimeout(c.ctx, limit, *clock_);
  const Context qctx = WithValue(dctx, manifest::quicBlockedKey, c.policy.QuicBlocked());
  auto r = tunnel::Query<ListDialer>(ports_.Dialer)->DialList(qctx, cands, keys, c.dev, cycleKillSwitch_.load());
  cancel();
  if (!r) return r;
  ListDialer::Up up = *r;
  up.index = (up.index >= 0 && up.index < static_cast<int>(indexes.size())) ? indexes[up.index] : indexes[0];
  return up;
}

Engine::Next Engine::dialFailure(Cycle& c, const manifest::RouteEndpoint& ep, const Error& err, Time dialStart,
                                 const std::optional<std::set<int>>& indexesBefore) {
  if (c.cancelled()) return Next::Stop;
  log_.Error("узел не ответил",
             {Attr::Err(err), {"country", ep.countryCode}, {"attempt", c.attempt}, {"endpointIndex", c.index}});
  c.ours = noteAppearedOurs(std::move(c.ours), indexesBefore, ep);
  if (secretAccess(err)) {
    fail(StateError, ReasonNeedPrivileges, "Разрешите доступ к связке ключей и нажмите Подключить");
    return Next::Stop;
  }
  if (c.cancelled()) return Next::Stop;
  if (blockIfForeignVPN(c, err, ep)) return Next::Stop;

  const Supports supports = [this](const std::string& p) { return ports_.Dialer->Supports(p); };
  const std::string key = endpointKey(ep);
  c.attempt++;
  const Reason reason = classify(err);
  c.stats.markFailed(reason.str());
  c.stats.addAttempt(Attempt{endpointHost(ep), ep.protocol, triedOutcome(err), msSince(dialStart, now())});
  closeCycleDevice(c);
  onPath("handshake-fail");

  if (c.fallbackIndex >= 0) {  // a return to VLESS did not come up: back where we came from
    const int back = c.fallbackIndex;
    log_.Info("возврат на VLESS не поднялся — назад на прежний способ",
              {{"на", methodName(c.eps[back])}, Attr::Err(err)});
    c.index = back;
    c.attempt = 0;
    c.fallbackIndex = -1;
    pub_.set(StateFailover, [&](engine::Snapshot& s) {
      s.EndpointIndex = c.index;
      s.Attempt = 0;
      s.Reason = Reason();
      s.Message = "возврат на VLESS не поднялся";
    });
    return Next::Continue;
  }
  if (reason == ReasonHandshakeFailed || reason == ReasonTimeout) {
    if (int other = otherProtocolSameNode(c.eps, c.index, c.tried, supports); other >= 0) {
      addTried(c.tried, key);
      c.index = other;
      c.attempt = 0;
      const std::string msg = shortError(err);
      pub_.set(StateFailover, [&](engine::Snapshot& s) {
        s.EndpointIndex = c.index;
        s.Attempt = 0;
        s.Reason = reason;
        s.Message = msg;
      });
      return Next::Continue;
    }
  }
  if (reason != ReasonHandshakeFailed || c.stats.reconnects > 0)
    return handleFailure(c, err) ? Next::Continue : Next::Stop;
  // A first handshake failure: this method is silent, try elsewhere.
  addTried(c.tried, key);
  if (takeNextOrFresh(c, shortError(err))) return Next::Continue;
  if (pub_.state() != StateError) fail(StateError, ReasonHandshakeFailed, shortError(err));
  return Next::Stop;
}

Engine::Next Engine::serviceDialFailure(Cycle& c, const Error& err, const std::optional<std::set<int>>& indexesBefore) {
  if (c.cancelled()) return Next::Stop;
  log_.Error("способы маршрута не поднялись (расширение)", {Attr::Err(err)});
  c.ours = noteAppearedOurs(std::move(c.ours), indexesBefore, c.eps[c.index]);
  if (holdNative(c, err)) return Next::Stop;
  c.stats.markFailed(classify(err).str());
  closeCycleDevice(c);
  if (c.cancelled() || pub_.state() == StateError) return Next::Stop;
  fail(StateError, ReasonAttemptsExhausted, shortError(err));
  return Next::Stop;
}

bool Engine::holdNative(Cycle& c, const Error& err) {
  if (!Is(err, ErrAllSilent) || !cycleKillSwitch_.load() || !guardOn_.load()) return false;
  forgetCycleDevice(c);  // the privileged service keeps the tunnel and the closed network
  fail(StateError, ReasonAttemptsExhausted, ErrAllSilent.Message());
  return true;
}

// ----- a session is up

Engine::Next Engine::afterSession(Cycle& c, const manifest::RouteEndpoint& ep, SessionPtr sess, Time dialStart) {
  // a. Routes.
  if (auto* ra = tunnel::Query<tunnel::RouteApplier>(c.dev)) {
    auto st = ra->ApplyRoutes();
    logBypass(c.dev);
    if (!st) {
      log_.Error("маршруты не поставились", {Attr::Err(st.error())});
      (void)sess->Close();
      if (c.cancelled()) return Next::Stop;
      c.attempt++;
      c.stats.markFailed(classify(st.error()).str());
      return handleFailure(c, st.error()) ? Next::Continue : Next::Stop;
    }
  }

  // b. Data probe (local mode, first pass).
  if (!c.serviceMode && !c.probesOff && ports_.DataProbe) {
    auto [answered, perr] = probeData(c.ctx, ep);
    if (c.cancelled()) {
      (void)sess->Close();
      return Next::Stop;
    }
    if (perr) {
      log_.Warn("данные через туннель не идут — следующий способ",
                {Attr::Err(*perr), {"entry", endpointHost(ep)}, {"protocol", ep.protocol}, {"endpointIndex", c.index}});
      (void)sess->Close();
      closeCycleDevice(c);
      c.stats.markFailed("data_probe_failed");
      c.stats.addAttempt(Attempt{endpointHost(ep), ep.protocol, "cut", msSince(dialStart, now())});
      if (c.firstProbeFail < 0) c.firstProbeFail = c.index;
      if (c.index + 1 < c.count()) {
        c.index++;
      } else {
        log_.Info("проба данных не прошла нигде — второй проход без пробы", {{"endpointIndex", c.firstProbeFail}});
        c.index = c.firstProbeFail;
        c.probesOff = true;
      }
      c.attempt = 0;
      pub_.set(StateFailover, [&](engine::Snapshot& s) {
        s.EndpointIndex = c.index;
        s.Attempt = 0;
        s.Reason = ReasonHandshakeFailed;
        s.Message = "данных через туннель нет";
      });
      return sleep(c.ctx, c.policy.Backoff()) ? Next::Continue : Next::Stop;
    }
    if (answered) pub_.set(StateConnecting, [](engine::Snapshot& s) { s.AddStep(StepData); });
  }

  // c. Connected.
  const Time up = now();
  const std::string assignment = c.env->manifest.assignmentId;
  c.stats.assignment = assignment;
  if (!c.stats.upAt) c.stats.upAt = up;
  rememberLeftover(assignment, c.dev);
  const auto id = c.dev ? c.dev->Identity() : netguard::TunnelIdentity{};
  c.attempt = 0;
  pub_.set(StateConnected, [&](engine::Snapshot& s) {
    s.InterfaceName = id.InterfaceName;
    s.InterfaceIndex = id.InterfaceIndex;
    s.Reason = Reason();
    s.Message.clear();
    s.Attempt = 0;
    s.ConnectedAt = up;
  });
  onPath("tunnel-up");
  c.stats.addAttempt(Attempt{endpointHost(ep), ep.protocol, "ok", msSince(dialStart, now())});

  // d. Time-to-connect, once per connect start.
  std::optional<ConnectTime> ct;
  if (!c.start->sent) {
    c.start->sent = true;
    ct = ConnectTime{msSince(c.start->at, up), c.round, c.index + 1, c.start->trigger};
  }
  tunnelUpReport(assignment, up, ep, c.stats.takeAttempts(), ct);

  // e. A cached route that came up only after VLESS had been refused.
  if (c.env->fromCache && ports_.OnRefusedVless && refusedVlessAtUp(c)) ports_.OnRefusedVless(c.prefPtr(), assignment);

  // f. Watch.
  const Supports supports = [this](const std::string& p) { return ports_.Dialer->Supports(p); };
  WatchRequest req;
  req.pref = c.prefPtr();
  req.session = sess;
  req.device = c.dev;
  req.env = c.env;
  if (!c.serviceMode) {
    req.probeAddr = nodeProbeAddr(ep);
    req.fingerprint = physicalFingerprint();
  }
  if (!c.serviceMode && ports_.DataProbe) {
    Cycle* cp = &c;
    req.quality = QualityInputs{.dataProbeURL = dataProbeURL(ep),
                                .slowTargets = slowTargets(c.eps, c.index, c.tried, supports),
                                .host = endpointHost(ep),
                                .protocol = ep.protocol,
                                .hasSlowTarget = [cp, supports] {
                                  return nextSlowTarget(cp->eps, cp->index, cp->tried, supports) >= 0;
                                }};
  }
  if (c.vless)
    req.vlessReturnDue = c.vless->prepare(
        c.ctx, VlessReturnInput{.endpoints = &c.eps, .index = c.index, .device = c.dev, .serviceMode = c.serviceMode,
                                .session = sess});
  req.onStats = [this, &c](const tunnel::Stats& st) {
    pub_.publishStats(st.BytesUp, st.BytesDown);
    c.stats.observe(st);
  };
  WatchOutcome out = c.watch->watch(c.ctx, req);

  // g.
  if (auto st = sess->Stats()) c.stats.observe(*st);

  // h, i. The privileged service's tunnel.
  auto* detacher = tunnel::Query<Detacher>(sess);
  bool detached = false;
  const bool current = !c.cancelled() && genCurrent(c.gen);
  if (c.serviceMode && !current && (keepLive_.load() || (guardHandoff_.load() && guardOn_.load())) && detacher) {
    detacher->Detach();
    forgetCycleDevice(c);
    return Next::Stop;
  }
  if (c.serviceMode && current) {
    const bool ended = out.kind == WatchKind::Ended;
    if (out.kind == WatchKind::RefreshRoute && detacher) {
      detacher->Detach();
      detached = true;
    } else if (ended && out.err && Is(*out.err, ErrAllSilent) && detacher && holdNative(c, *out.err)) {
      detacher->Detach();
      return Next::Stop;
    } else if (ended && out.err && Is(*out.err, ErrAllSilentRetry) && detacher) {
      detacher->Detach();
      forgetCycleDevice(c);
      fail(StateError, ReasonAttemptsExhausted, ErrAllSilentRetry.Message());
      return Next::Stop;
    } else if (ended && ((out.err && Is(*out.err, ErrProtectionLost)) || cycleKillSwitch_.load())) {
      (void)sess->Close();
      closeCycleDevice(c);
      fail(StateError, ReasonProtectionLost, ErrProtectionLost.Message());
      return Next::Stop;
    }
  }

  // j.
  if (!detached) (void)sess->Close();
  if (c.cancelled()) return Next::Stop;
  return dispatch(c, ep, std::move(out), up, detached);
}

std::pair<bool, std::optional<Error>> Engine::probeData(const Context& ctx, const manifest::RouteEndpoint& ep) {
  if (!ports_.DataProbe) return {false, std::nullopt};
  const std::string url = dataProbeURL(ep);
  if (url.empty()) return {false, std::nullopt};
  auto [pctx, cancel] = WithTimeout(ctx, 5s, *clock_);
  const Time t0 = now();
  Status st = ports_.DataProbe(pctx, url);
  cancel();
  if (!st) {
    if (Is(st.error(), ErrNoProbe)) {
      log_.Info("проба данных: ответ не по контракту или пробы нет — подключаемся как раньше");
      return {false, std::nullopt};
    }
    return {false, st.error()};
  }
  log_.Info("проба данных прошла", {Attr::Dur("took", now() - t0)});
  return {true, std::nullopt};
}

bool Engine::refusedVlessAtUp(const Cycle& c) {
  for (int i = 0; i < c.index && i < c.count(); i++) {
    const auto& e = c.eps[i];
    if (e.protocol != kProtoVLESS) continue;
    if (c.serviceMode ? ports_.Dialer->Supports(e.protocol) : c.tried.contains(endpointKey(e))) return true;
  }
  return false;
}

// ----- after the watch

Engine::Next Engine::dispatch(Cycle& c, const manifest::RouteEndpoint& ep, WatchOutcome out, Time upAt,
                              bool detached) {
  const Supports supports = [this](const std::string& p) { return ports_.Dialer->Supports(p); };
  const std::string key = endpointKey(ep);
  c.fallbackIndex = -1;
  WatchKind kind = out.kind;
  if (kind == WatchKind::Stopped) return Next::Stop;

  if (kind == WatchKind::ReturnToVless) {
    int target = -1;
    for (int i = 0; i < c.index; i++)
      if (c.eps[i].protocol == kProtoVLESS && supports(c.eps[i].protocol)) {
        target = i;
        break;
      }
    if (target >= 0) {
      log_.Info("VLESS снова проходит — возврат с запасного способа",
                {{"с", methodName(ep)}, {"на", methodName(c.eps[target])}});
      c.tried.erase(endpointKey(c.eps[target]));
      if (c.vless) c.vless->noteReturned(now());
      c.fallbackIndex = c.index;
      c.index = target;
      c.attempt = 0;
      closeCycleDevice(c);
      pub_.set(StateFailover, [&](engine::Snapshot& s) {
        s.EndpointIndex = c.index;
        s.Attempt = 0;
        s.Reason = Reason();
        s.Message = "возврат на VLESS";
      });
      return Next::Continue;
    }
    kind = WatchKind::Ended;
  }

  if (kind == WatchKind::MethodSlow) {
    if (int target = nextSlowTarget(c.eps, c.index, c.tried, supports); target >= 0) {
      log_.Info("способ медленный: другой способ",
                {{"причина", out.err ? shortError(*out.err) : ""}, {"с", methodName(ep)}, {"на", methodName(c.eps[target])}});
      c.stats.reconnects++;
      c.index = target;
      c.attempt = 0;
      closeCycleDevice(c);
      publishMethodSwitch(c, Reason(), "медленно — другой способ");
      onPath("method-slow");
      return Next::Continue;
    }
    kind = WatchKind::Ended;
  }

  if (kind == WatchKind::Ended || kind == WatchKind::Rebuild || kind == WatchKind::MethodSilent) {
    // Rises: a method that comes up but carries almost nothing is not tried again.
    if (out.reset) {
      c.rises.clear();
      c.watch->resetQuality();
    } else {
      if (c.stats.lastDown >= 16384 || now() - upAt >= 180s) {
        c.rises.erase(key);
      } else if (++c.rises[key] >= 2) {
        log_.Warn("способ поднимается, но данных нет — следующий", {{"подъёмов", c.rises[key]},
                                                                    {"вниз", c.stats.lastDown},
                                                                    {"protocol", ep.protocol},
                                                                    {"endpointIndex", c.index}});
        c.rises.erase(key);
        addTried(c.tried, key);
        c.stats.reconnects++;
        closeCycleDevice(c);
        if (int m = nextMethodSameNode(c.eps, c.index, c.tried, supports); m >= 0) {
          c.index = m;
          c.attempt = 0;
          publishMethodSwitch(c, ReasonHandshakeFailed, "данных через туннель нет");
          return Next::Continue;
        }
        if (takeNextOrFresh(c, "данных через туннель нет")) return Next::Continue;
        if (pub_.state() != StateError) fail(StateError, ReasonHandshakeFailed, "данные через туннель не идут");
        return Next::Stop;
      }
    }
  }

  if (kind == WatchKind::MethodSilent) {
    if (int m = nextMethodSameNode(c.eps, c.index, c.tried, supports); m >= 0) {
      const std::string why = out.err ? shortError(*out.err) : "";
      log_.Info("способ замолчал: другой способ того же узла",
                {{"причина", why}, {"с", methodName(ep)}, {"на", methodName(c.eps[m])}});
      addTried(c.tried, key);
      c.stats.reconnects++;
      c.index = m;
      c.attempt = 0;
      closeCycleDevice(c);
      publishMethodSwitch(c, ReasonHandshakeFailed, why);
      onPath("method-failed");
      return Next::Continue;
    }
    kind = out.fallback;
  }

  if (kind == WatchKind::RefreshRoute) {
    EnvelopePtr env = out.env;
    if (!env) {
      auto r = fetchRoute(c.ctx, c.prefPtr());
      if (!r) return Next::Stop;
      env = *r;
    }
    adoptEnvelope(c, env);
    c.index = 0;
    c.attempt = 0;
    c.watch->resetQuality();
    if (detached)
      forgetCycleDevice(c);
    else
      closeCycleDevice(c);
    return Next::Continue;
  }

  if (kind == WatchKind::Rebuild) {
    log_.Info("пересобираем туннель", {{"причина", out.err ? shortError(*out.err) : ""}, {"endpointIndex", c.index}});
    logOSTunnel("network_changed", c.dev);
    if (out.reset) c.tried.clear();
    pub_.set(StateReconnecting, [](engine::Snapshot& s) {
      s.Reason = ReasonNetworkChanged;
      s.Message = "Пересобираем туннель";
      s.Attempt = 0;
    });
    closeCycleDevice(c);
    onPath("network-change");
    c.attempt = 0;
    return sleep(c.ctx, 700ms) ? Next::Continue : Next::Stop;
  }

  // Ended, or a fallback that is none of the above: retry, fail over, or give up.
  c.stats.reconnects++;
  pub_.edit([&](engine::Snapshot& s) { s.Reconnects = c.stats.reconnects; });
  c.attempt++;
  return handleFailure(c, out.err) ? Next::Continue : Next::Stop;
}

void Engine::adoptEnvelope(Cycle& c, EnvelopePtr env) {
  c.env = std::move(env);
  c.eps = endpointsFor(*c.env, c.prefPtr());
  c.policy = c.env->manifest.policy;
  c.maxAttempts = c.policy.MaxAttempts();
  const int count = c.count();
  const int maxAttempts = c.maxAttempts;
  const Time expires = c.env->manifest.expiresAt;
  pub_.edit([&](engine::Snapshot& s) {
    s.ManifestExpiresAt = expires;
    s.EndpointCount = count;
    s.MaxAttempts = maxAttempts;
  });
}

// ----- choosing the next endpoint

bool Engine::moveTo(Cycle& c, int target, const std::string& message) {
  c.index = target;
  c.attempt = 0;
  pub_.set(StateFailover, [&](engine::Snapshot& s) {
    s.EndpointIndex = c.index;
    s.Attempt = 0;
    s.Reason = ReasonHandshakeFailed;
    s.Message = message;
  });
  return static_cast<bool>(sleep(c.ctx, c.policy.Backoff()));
}

bool Engine::takeNextOrFresh(Cycle& c, const std::string& message) {
  const Supports supports = [this](const std::string& p) { return ports_.Dialer->Supports(p); };
  const manifest::RouteEndpoint cur = c.eps[c.index];
  if (int t = nextUsableWhere(c.eps, c.index, c.tried,
                              [&](const manifest::RouteEndpoint& e) { return e.nodeId == cur.nodeId; });
      t >= 0)
    return moveTo(c, t, message);
  if (c.fresh > 1) {
    int t = nextUsableWhere(c.eps, c.index, c.tried, [&](const manifest::RouteEndpoint& e) {
      return e.protocol != cur.protocol && supports(e.protocol);
    });
    return t >= 0 && moveTo(c, t, message);
  }

  c.fresh++;
  RoutePreference np = c.pref ? *c.pref : RoutePreference{.Mode = "auto"};
  np.Retry = c.fresh;
  np.ExcludeNodeIDs.clear();
  for (const auto& k : c.tried) {
    const std::string node = keyNode(k);
    if (!node.empty() && std::find(np.ExcludeNodeIDs.begin(), np.ExcludeNodeIDs.end(), node) == np.ExcludeNodeIDs.end())
      np.ExcludeNodeIDs.push_back(node);
  }
  if (np.AvoidNodeID.empty() && !np.ExcludeNodeIDs.empty()) np.AvoidNodeID = np.ExcludeNodeIDs.front();
  const std::vector<std::string> excluded = np.ExcludeNodeIDs;
  onPath("route-retry");
  log_.Info("узел молчит, берём новый маршрут", {{"retry", np.Retry}, {"avoid", np.AvoidNodeID}});
  pub_.set(StateFailover, [&](engine::Snapshot& s) {
    s.Reason = ReasonHandshakeFailed;
    s.Message = message;
  });
  const std::string fp = beginRoute(&np);
  auto r = requestRoute(c.ctx, &np);
  bool withoutExclusions = false;
  if (!r && !c.cancelled() && !Is(r.error(), ErrCanceled) && exclusionsLeftNothing(&np, r.error())) {
    log_.Info("исключения не оставили узлов — маршрут без исключений", {{"excluded", excluded.size()}});
    np.AvoidNodeID.clear();
    np.ExcludeNodeIDs.clear();
    withoutExclusions = true;
    r = requestRoute(c.ctx, &np);
  }
  if (!r) {
    if (!c.cancelled() && !Is(r.error(), ErrCanceled)) routeFailed(r.error(), fp);
    return false;
  }
  adoptEnvelope(c, *r);
  c.watch->resetQuality();
  int f = nextUsableWhere(c.eps, -1, c.tried);
  if (f < 0 && !c.tried.contains(std::string(kRevivedMarker))) {
    const bool excludedBack = std::any_of(c.eps.begin(), c.eps.end(), [&](const manifest::RouteEndpoint& e) {
      return std::find(excluded.begin(), excluded.end(), e.nodeId) != excluded.end();
    });
    if (withoutExclusions || excludedBack) {
      log_.Info("сервер вернул исключённый узел — пробуем его способы ещё раз");
      for (const auto& e : c.eps) c.tried.erase(endpointKey(e));
      c.tried.insert(std::string(kRevivedMarker));
      f = nextUsableWhere(c.eps, -1, c.tried);
    }
  }
  if (f < 0) return false;
  c.index = f;
  c.attempt = 0;
  return true;
}

bool Engine::handleFailure(Cycle& c, const std::optional<Error>& err) {
  if (c.cancelled()) return false;
  const Reason reason = classify(err);
  const std::string msg = err ? shortError(*err) : "";
  if (c.attempt < c.maxAttempts) {
    const int attempt = c.attempt;
    pub_.set(StateReconnecting, [&](engine::Snapshot& s) {
      s.Attempt = attempt;
      s.Reason = reason;
      s.Message = msg;
    });
    return static_cast<bool>(sleep(c.ctx, backoffFor(c.policy.Backoff(), c.attempt)));
  }
  if (c.index + 1 < c.count()) {
    c.index++;
    c.attempt = 0;
    closeCycleDevice(c);
    pub_.set(StateFailover, [&](engine::Snapshot& s) {
      s.EndpointIndex = c.index;
      s.Attempt = 0;
      s.Reason = reason;
      s.Message = msg;
    });
    return static_cast<bool>(sleep(c.ctx, c.policy.Backoff()));
  }
  fail(StateError, ReasonAttemptsExhausted,
       fmt::format("все узлы ({}) и попытки ({}) исчерпаны: {}", c.count(), c.maxAttempts, msg));
  return false;
}

}  // namespace ruvo::engine
