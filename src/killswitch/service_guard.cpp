#include "killswitch/service_guard.h"

namespace ruvo::killswitch {

namespace {

const char* const kStateContext = "режим закрытой сети";

// The errors that occurred, joined; Ok when there were none.
Status joined(std::vector<Error> errs) {
  if (errs.empty()) return Ok();
  return Fail(Join(std::move(errs)));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The dynamic form.

void ServiceGuard::Dynamic::SetNoLan(bool noLan) {
  std::lock_guard lock(mu_);
  noLan_ = noLan;
}

Status ServiceGuard::Dynamic::Engage(int tunnelIfIndex, const std::vector<Permit>& excludes, std::vector<int> ports) {
  std::shared_ptr<DynamicSession> session;
  bool noLan = false;
  {
    std::lock_guard lock(mu_);
    noLan = noLan_;
    if (!session_) session_ = fw_->NewSession();
    session = session_;
  }
  // The session replaces its previous set in one transaction, so the new set is
  // complete before the old one goes; on failure the old one stays.
  return session->Apply(GuardFilterSet(tunnelIfIndex, excludes, !noLan, std::move(ports)));
}

Status ServiceGuard::Dynamic::Release() {
  std::shared_ptr<DynamicSession> session;
  {
    std::lock_guard lock(mu_);
    session.swap(session_);
  }
  if (!session) return Ok();
  return session->Close();
}

// ---------------------------------------------------------------------------------------
// ServiceGuard.

ServiceGuard::ServiceGuard(std::shared_ptr<Firewall> firewall, std::string statePath, bool allowLan, bool persistent,
                           PortsSource inboundPorts)
    : fw_(std::move(firewall)),
      statePath_(std::move(statePath)),
      inboundPorts_(std::move(inboundPorts)),
      allowLan_(allowLan),
      persistent_(persistent),
      dyn_(fw_) {}

ServiceGuard::~ServiceGuard() = default;

void ServiceGuard::SetMode(bool killSwitch, bool allowLan) {
  std::lock_guard lock(mu_);
  killSwitch_ = killSwitch;
  allowLan_ = allowLan;
}

bool ServiceGuard::Persistent() {
  std::lock_guard lock(mu_);
  return persistent_;
}

FilterSet ServiceGuard::filterSetLocked(int tunnelIfIndex, const std::vector<Permit>& excludes) const {
  return GuardFilterSet(tunnelIfIndex, excludes, allowLan_, inboundPorts_ ? inboundPorts_() : std::vector<int>{});
}

Status ServiceGuard::Engage(int tunnelIfIndex, const std::vector<Permit>& excludes) {
  std::lock_guard lock(mu_);
  const GuardState state = NewGuardState(killSwitch_, allowLan_, excludes);
  if (killSwitch_) {
    // The state file first: if the service dies after the install, the next start
    // still knows to put the persistent form back.
    if (auto st = SaveGuardState(statePath_, state); !st) return Fail(Wrap(st.error(), kStateContext));
    if (auto st = fw_->InstallPersistent(filterSetLocked(tunnelIfIndex, excludes)); !st) return st;
    persistent_ = true;
    (void)dyn_.Release();
    return Ok();
  }
  dyn_.SetNoLan(!allowLan_);
  if (auto st = dyn_.Engage(tunnelIfIndex, excludes, inboundPorts_ ? inboundPorts_() : std::vector<int>{}); !st)
    return st;
  if (auto st = SaveGuardState(statePath_, state); !st) return Fail(Wrap(st.error(), kStateContext));
  if (persistent_) {
    if (auto st = fw_->RemovePersistent(); !st) return st;
    persistent_ = false;
  }
  return Ok();
}

Status ServiceGuard::Release() {
  std::lock_guard lock(mu_);
  std::vector<Error> errs;
  if (auto st = dyn_.Release(); !st) errs.push_back(st.error());
  if (auto st = fw_->RemovePersistent(); !st)
    errs.push_back(st.error());
  else
    persistent_ = false;
  if (auto st = RemoveGuardState(statePath_); !st) errs.push_back(st.error());
  return joined(std::move(errs));
}

Restored ServiceGuard::RestoreOnStart() {
  auto loaded = LoadGuardState(statePath_);
  std::lock_guard lock(mu_);
  if (loaded && *loaded && (*loaded)->KillSwitch) {
    const GuardState& st = **loaded;
    killSwitch_ = true;
    allowLan_ = st.AllowLan;
    // Index 0: the tunnel of the previous run is gone, so no interface permit.
    if (auto inst = fw_->InstallPersistent(filterSetLocked(0, st.Permits())); !inst)
      return Restored{.Held = persistent_, .Err = inst.error()};
    persistent_ = true;
    return Restored{.Held = true, .Err = std::nullopt};
  }
  if (auto rm = fw_->RemovePersistent(); !rm) return Restored{.Held = false, .Err = rm.error()};
  persistent_ = false;
  if (!loaded) return Restored{.Held = false, .Err = loaded.error()};
  return Restored{};
}

Status RemoveGuardFilters(Firewall& firewall, const std::string& statePath) {
  std::vector<Error> errs;
  if (auto st = firewall.RemovePersistent(); !st) errs.push_back(st.error());
  if (auto st = RemoveGuardState(statePath); !st) errs.push_back(st.error());
  return joined(std::move(errs));
}

}  // namespace ruvo::killswitch
