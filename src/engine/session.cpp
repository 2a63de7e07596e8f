// A cycle once its session is up: routes, the data probe, "connected" with its reports,
// the session watch, letting go of the privileged service's tunnel, and the dispatch of
// the watch's outcome (return to VLESS, slow or silent method, rises, route refresh,
// rebuild, reconnect).
#include <algorithm>

#include "engine/cycle.h"
#include "engine/errors.h"

namespace ruvo::engine {

namespace {
std::int64_t msSince(Time from, Time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
}  // namespace

Cycle::Next Cycle::afterSession(const manifest::RouteEndpoint& ep, SessionPtr sess, Time dialStart) {
  // a. Routes.
  if (auto* ra = tunnel::Query<tunnel::RouteApplier>(dev_)) {
    auto st = ra->ApplyRoutes();
    p_.devices.LogBypass(dev_);
    if (!st) {
      p_.log.Error("маршруты не поставились", {Attr::Err(st.error())});
      (void)sess->Close();
      if (cancelled()) return Next::Stop;
      attempt_++;
      stats_.markFailed(classify(st.error()).str());
      return handleFailure(st.error()) ? Next::Continue : Next::Stop;
    }
  }

  // b. Data probe (local mode, first pass).
  if (!serviceMode_ && !probesOff_ && p_.ports.DataProbe) {
    auto [answered, perr] = probeData(ep);
    if (cancelled()) {
      (void)sess->Close();
      return Next::Stop;
    }
    if (perr) {
      p_.log.Warn("данные через туннель не идут — следующий способ",
                  {Attr::Err(*perr), {"entry", endpointHost(ep)}, {"protocol", ep.protocol}, {"endpointIndex", index_}});
      (void)sess->Close();
      closeDevice();
      stats_.markFailed("data_probe_failed");
      stats_.addAttempt(Attempt{endpointHost(ep), ep.protocol, "cut", msSince(dialStart, now())});
      if (firstProbeFail_ < 0) firstProbeFail_ = index_;
      int next = index_ + 1;
      if (next >= count()) {
        p_.log.Info("проба данных не прошла нигде — второй проход без пробы", {{"endpointIndex", firstProbeFail_}});
        next = firstProbeFail_;
        probesOff_ = true;
      }
      failoverTo(next, ReasonHandshakeFailed, "данных через туннель нет");
      return sleep(policy_.Backoff()) ? Next::Continue : Next::Stop;
    }
    if (answered) p_.pub.set(StateConnecting, [](Snapshot& s) { s.AddStep(StepData); });
  }

  // c. Connected.
  const Time up = now();
  const std::string assignment = env_->manifest.assignmentId;
  stats_.assignment = assignment;
  if (!stats_.upAt) stats_.upAt = up;
  p_.devices.RememberLeftover(assignment, dev_);
  const auto id = dev_ ? dev_->Identity() : netguard::TunnelIdentity{};
  attempt_ = 0;
  p_.pub.set(StateConnected, [&](Snapshot& s) {
    s.InterfaceName = id.InterfaceName;
    s.InterfaceIndex = id.InterfaceIndex;
    s.Reason = Reason();
    s.Message.clear();
    s.Attempt = 0;
    s.ConnectedAt = up;
  });
  onPath("tunnel-up");
  stats_.addAttempt(Attempt{endpointHost(ep), ep.protocol, "ok", msSince(dialStart, now())});

  // d. Time-to-connect, once per connect start.
  std::optional<ConnectTime> ct;
  if (!start_.sent) {
    start_.sent = true;
    ct = ConnectTime{msSince(start_.at, up), round_, index_ + 1, start_.trigger};
  }
  tunnelUpReport(ep, up, ct);

  // e. A cached route that came up only after VLESS had been refused.
  if (env_->fromCache && p_.ports.OnRefusedVless && refusedVlessAtUp()) p_.ports.OnRefusedVless(prefPtr(), assignment);

  // f. Watch.
  WatchRequest req;
  req.pref = prefPtr();
  req.session = sess;
  req.device = dev_;
  req.env = env_;
  if (!serviceMode_) {
    req.probeAddr = nodeProbeAddr(ep);
    req.fingerprint = p_.devices.PhysicalFingerprint();
  }
  if (!serviceMode_ && p_.ports.DataProbe) {
    const Supports supports = supportsFn();
    req.quality = QualityInputs{.dataProbeURL = dataProbeURL(ep),
                                .slowTargets = slowTargets(eps_, index_, tried_, supports),
                                .host = endpointHost(ep),
                                .protocol = ep.protocol,
                                .hasSlowTarget = [this, supports] {
                                  return nextSlowTarget(eps_, index_, tried_, supports) >= 0;
                                }};
  }
  if (vless_)
    req.vlessReturnDue = vless_->prepare(ctx_, VlessReturnInput{.endpoints = &eps_,
                                                                .index = index_,
                                                                .device = dev_,
                                                                .serviceMode = serviceMode_,
                                                                .session = sess});
  req.onStats = [this](const tunnel::Stats& st) {
    p_.pub.publishStats(st.BytesUp, st.BytesDown);
    stats_.observe(st);
  };
  WatchOutcome out = watch_->watch(ctx_, req);

  // g.
  if (auto st = sess->Stats()) stats_.observe(*st);

  // h, i. The privileged service's tunnel.
  auto* detacher = tunnel::Query<Detacher>(sess);
  bool detached = false;
  const bool live = !cancelled() && current();
  if (serviceMode_ && !live && (p_.devices.KeepLive() || (p_.guard.Handoff() && p_.guard.On())) && detacher) {
    detacher->Detach();
    forgetDevice();
    return Next::Stop;
  }
  if (serviceMode_ && live) {
    const bool ended = out.kind == WatchKind::Ended;
    if (out.kind == WatchKind::RefreshRoute && detacher) {
      detacher->Detach();
      detached = true;
    } else if (ended && out.err && Is(*out.err, ErrAllSilent) && detacher && holdNative(*out.err)) {
      detacher->Detach();
      return Next::Stop;
    } else if (ended && out.err && Is(*out.err, ErrAllSilentRetry) && detacher) {
      detacher->Detach();
      forgetDevice();
      fail(StateError, ReasonAttemptsExhausted, ErrAllSilentRetry.Message());
      return Next::Stop;
    } else if (ended && ((out.err && Is(*out.err, ErrProtectionLost)) || p_.guard.CycleKillSwitch())) {
      (void)sess->Close();
      closeDevice();
      fail(StateError, ReasonProtectionLost, ErrProtectionLost.Message());
      return Next::Stop;
    }
  }

  // j.
  if (!detached) (void)sess->Close();
  if (cancelled()) return Next::Stop;
  return dispatch(ep, std::move(out), up, detached);
}

std::pair<bool, std::optional<Error>> Cycle::probeData(const manifest::RouteEndpoint& ep) {
  if (!p_.ports.DataProbe) return {false, std::nullopt};
  const std::string url = dataProbeURL(ep);
  if (url.empty()) return {false, std::nullopt};
  auto [pctx, cancel] = WithTimeout(ctx_, 5s, p_.clock);
  const Time t0 = now();
  Status st = p_.ports.DataProbe(pctx, url);
  cancel();
  if (!st) {
    if (Is(st.error(), ErrNoProbe)) {
      p_.log.Info("проба данных: ответ не по контракту или пробы нет — подключаемся как раньше");
      return {false, std::nullopt};
    }
    return {false, st.error()};
  }
  p_.log.Info("проба данных прошла", {Attr::Dur("took", now() - t0)});
  return {true, std::nullopt};
}

bool Cycle::refusedVlessAtUp() const {
  for (int i = 0; i < index_ && i < count(); i++) {
    const auto& e = eps_[i];
    if (e.protocol != kProtoVLESS) continue;
    if (serviceMode_ ? supports(e.protocol) : tried_.contains(endpointKey(e))) return true;
  }
  return false;
}

// ----- after the watch

Cycle::Next Cycle::dispatch(const manifest::RouteEndpoint& ep, WatchOutcome out, Time upAt, bool detached) {
  const Supports supports = supportsFn();
  const std::string key = endpointKey(ep);
  fallbackIndex_ = -1;
  WatchKind kind = out.kind;
  if (kind == WatchKind::Stopped) return Next::Stop;

  if (kind == WatchKind::ReturnToVless) {
    int target = -1;
    for (int i = 0; i < index_; i++)
      if (eps_[i].protocol == kProtoVLESS && supports(eps_[i].protocol)) {
        target = i;
        break;
      }
    if (target >= 0) {
      p_.log.Info("VLESS снова проходит — возврат с запасного способа",
                  {{"с", methodName(ep)}, {"на", methodName(eps_[target])}});
      tried_.erase(endpointKey(eps_[target]));
      if (vless_) vless_->noteReturned(now());
      fallbackIndex_ = index_;
      closeDevice();
      failoverTo(target, Reason(), "возврат на VLESS");
      return Next::Continue;
    }
    kind = WatchKind::Ended;
  }

  if (kind == WatchKind::MethodSlow) {
    if (int target = nextSlowTarget(eps_, index_, tried_, supports); target >= 0) {
      p_.log.Info("способ медленный: другой способ", {{"причина", out.err ? shortError(*out.err) : ""},
                                                      {"с", methodName(ep)},
                                                      {"на", methodName(eps_[target])}});
      stats_.reconnects++;
      closeDevice();
      methodSwitch(target, Reason(), "медленно — другой способ");
      onPath("method-slow");
      return Next::Continue;
    }
    kind = WatchKind::Ended;
  }

  if (kind == WatchKind::Ended || kind == WatchKind::Rebuild || kind == WatchKind::MethodSilent) {
    // Rises: a method that comes up but carries almost nothing is not tried again.
    if (out.reset) {
      rises_.clear();
      watch_->resetQuality();
    } else {
      if (stats_.lastDown >= 16384 || now() - upAt >= 180s) {
        rises_.erase(key);
      } else if (++rises_[key] >= 2) {
        p_.log.Warn("способ поднимается, но данных нет — следующий", {{"подъёмов", rises_[key]},
                                                                      {"вниз", stats_.lastDown},
                                                                      {"protocol", ep.protocol},
                                                                      {"endpointIndex", index_}});
        rises_.erase(key);
        addTried(tried_, key);
        stats_.reconnects++;
        closeDevice();
        if (int m = nextMethodSameNode(eps_, index_, tried_, supports); m >= 0) {
          methodSwitch(m, ReasonHandshakeFailed, "данных через туннель нет");
          return Next::Continue;
        }
        if (takeNextOrFresh("данных через туннель нет")) return Next::Continue;
        if (p_.pub.state() != StateError) fail(StateError, ReasonHandshakeFailed, "данные через туннель не идут");
        return Next::Stop;
      }
    }
  }

  if (kind == WatchKind::MethodSilent) {
    if (int m = nextMethodSameNode(eps_, index_, tried_, supports); m >= 0) {
      const std::string why = out.err ? shortError(*out.err) : "";
      p_.log.Info("способ замолчал: другой способ того же узла",
                  {{"причина", why}, {"с", methodName(ep)}, {"на", methodName(eps_[m])}});
      addTried(tried_, key);
      stats_.reconnects++;
      closeDevice();
      methodSwitch(m, ReasonHandshakeFailed, why);
      onPath("method-failed");
      return Next::Continue;
    }
    kind = out.fallback;
  }

  if (kind == WatchKind::RefreshRoute) {
    EnvelopePtr env = out.env;
    if (!env) {
      auto r = p_.routes.Fetch(ctx_, prefPtr());
      if (!r) return Next::Stop;
      env = *r;
    }
    adoptEnvelope(env);
    index_ = 0;
    attempt_ = 0;
    watch_->resetQuality();
    if (detached)
      forgetDevice();
    else
      closeDevice();
    return Next::Continue;
  }

  if (kind == WatchKind::Rebuild) {
    p_.log.Info("пересобираем туннель", {{"причина", out.err ? shortError(*out.err) : ""}, {"endpointIndex", index_}});
    p_.devices.LogOSTunnel("network_changed", dev_);
    if (out.reset) tried_.clear();
    p_.pub.set(StateReconnecting, [](Snapshot& s) {
      s.Reason = ReasonNetworkChanged;
      s.Message = "Пересобираем туннель";
      s.Attempt = 0;
    });
    closeDevice();
    onPath("network-change");
    attempt_ = 0;
    return sleep(700ms) ? Next::Continue : Next::Stop;
  }

  // Ended, or a fallback that is none of the above: retry, fail over, or give up.
  stats_.reconnects++;
  p_.pub.edit([&](Snapshot& s) { s.Reconnects = stats_.reconnects; });
  attempt_++;
  return handleFailure(out.err) ? Next::Continue : Next::Stop;
}

}  // namespace ruvo::engine
