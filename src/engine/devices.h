// The tunnel device and the machine's network around each dial: conflicts with local
// networks and other VPNs, the tunnel configuration with its exclusions, opening under a
// time-out (and engaging the guard for the new device), closing only devices that are
// ours, the live device a stop can reach, our own leftover adapters, the physical
// network fingerprint, and the logs of bypass routes and of the system's tunnel state.
//
//   Devices d(ports, analysis, pub, guard, log, spawn, allowLan);
//   d.SetBaseline(netguard::SnapshotBaselineExcept(ifaces, ours, clock));
//   auto check = d.CheckConflicts(std::nullopt, {}, ep, policy);
//   auto dev = d.Open(ctx, ep, env, policy, check.report);   // then d.Attach(*dev)
//   d.Close(*dev);
//
// Everything here runs on the cycle's task except DropLive's close job, the late-open
// clean-up job and the control operations that reach the live device; the live device
// is guarded by its own lock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "engine/guard.h"
#include "engine/ports.h"
#include "engine/publisher.h"
#include "engine/stages.h"

namespace ruvo::engine {

// Whether names are resolved through the tunnel's server, and a remark when not.
struct DNSState {
  bool InTunnel = false;
  std::string Note;
  bool operator==(const DNSState&) const = default;
};

class Devices {
 public:
  struct ConflictCheck {
    std::optional<netguard::Conflict> blocking;  // the first fatal conflict
    DetectResult report;
  };
  // Other VPNs found after a failed dial.
  struct ForeignVPN {
    std::string name;  // display name; empty when none says anything
    std::vector<netguard::Conflict> conflicts;
  };
  // `allowLan` reads the user's wish to reach the local network under the kill switch.
  Devices(const Ports& ports, NetworkAnalysis& analysis, Publisher& pub, GuardControl& guard, Logger log, Spawn spawn,
          std::function<bool()> allowLan);
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  // The baseline of interfaces that are not ours, taken once at construction.
  void SetBaseline(netguard::Baseline b) { baseline_ = std::move(b); }
  const netguard::Baseline& Baseline() const { return baseline_; }

  // ----- the machine's network
  // Up, non-loopback interfaces that are not foreign tunnels, their IPv4 prefixes that
  // are not link-local ("name=prefix", sorted, joined with ","); empty when the
  // interfaces cannot be read.
  std::string PhysicalFingerprint();
  std::optional<std::set<int>> InterfaceIndexes();
  // The tunnel the previous run recorded, when it has a name.
  std::vector<netguard::TunnelIdentity> LeftoverIdentities();
  // Conflicts of the endpoint's tunnel with the machine's networks (before every dial).
  ConflictCheck CheckConflicts(const std::optional<netguard::TunnelIdentity>& own,
                               const std::vector<netguard::TunnelIdentity>& ours, const manifest::RouteEndpoint& ep,
                               const manifest::ConnectionPolicy& policy);
  // After a failed dial: new interfaces carrying exactly the endpoint's own address are
  // our own leftovers, not foreign VPNs.
  std::vector<netguard::TunnelIdentity> NoteAppearedOurs(std::vector<netguard::TunnelIdentity> ours,
                                                         const std::optional<std::set<int>>& before,
                                                         const manifest::RouteEndpoint& ep);
  // After a failed dial: other VPNs among the interfaces that do not carry the
  // endpoint's own address (`dev` and the recorded leftover are ours).
  std::optional<ForeignVPN> ForeignVPNs(const DevicePtr& dev, const manifest::RouteEndpoint& ep);

  // ----- the device
  // Builds the configuration (address, MTU, DNS, exclusions with the split tunnel) and
  // opens it within 45 s; then the guard is engaged for it and its setup warnings are
  // logged. ErrAdapterTimeout when the opener takes longer. A device still closing (a
  // stop's DropLive closes in the background) is waited for first, up to 10 s: its
  // close takes down routes, bypass routes and DNS that the new device may share.
  Result<DevicePtr> Open(const Context& ctx, const manifest::RouteEndpoint& ep, const EnvelopePtr& env,
                         const manifest::ConnectionPolicy& policy, const DetectResult& report);
  // Closes a device unless it is provably not ours; forgets it as the live one. Counted
  // as a close in progress until it returns.
  void Close(const DevicePtr& dev);
  // The device a stop can reach (attached when opened).
  void Attach(const DevicePtr& dev);
  // Forgets the device without closing it (it stays with the privileged service).
  void Forget(const DevicePtr& dev);
  // Takes the live device out and closes it in the background.
  void DropLive();
  // The owner wants a service-owned tunnel kept on exit.
  void SetKeepLive(bool v) { keepLive_.store(v); }
  bool KeepLive() const { return keepLive_.load(); }
  // Without a live device (false, "туннель не поднят"); a device whose DNS step failed
  // (false, that error's text); else (true, "").
  DNSState DNSInTunnel();
  // Records the device's identity as the leftover of this run.
  void RememberLeftover(const std::string& assignment, const DevicePtr& dev);

  // ----- clean-up and logs
  // Removes bypass routes left by earlier runs (not with a kill-switch-only guard).
  void SweepLeftoverBypass();
  void LogBypass(const DevicePtr& dev);
  // "состояние туннеля ОС": the opener, our interface, foreign tunnels, the networks.
  void LogOSTunnel(const std::string& event, const DevicePtr& dev);

 private:
  std::vector<netguard::Iface> interfacesOrEmpty();
  std::vector<Prefix> endpointExcludes(const Context& ctx, const manifest::RouteEndpoint& ep);
  Result<DevicePtr> openWithTimeout(const Context& ctx, Duration timeout, const tunnel::Config& cfg);
  void waitForCloses(const Context& ctx);

  const Ports& ports_;
  NetworkAnalysis& analysis_;
  Publisher& pub_;
  GuardControl& guard_;
  Logger log_;
  Spawn spawn_;
  std::function<bool()> allowLan_;
  netguard::Baseline baseline_;

  std::mutex liveMu_;
  DevicePtr live_;
  std::atomic<bool> keepLive_{false};
  WaitGroup closing_;  // closes in progress, on any task
};

}  // namespace ruvo::engine
