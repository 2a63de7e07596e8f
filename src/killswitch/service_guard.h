// ServiceGuard: the firewall kill switch ("закрытая сеть") of the service process. It
// implements tunnel::Guard over a firewall backend and keeps the guard state file.
//
// Two forms (see firewall.h): with the user's kill switch setting on, Engage installs
// the persistent form and records it in the state file, so that RestoreOnStart of the
// next service start puts it back; with the setting off it installs the dynamic form,
// which dies with the process. In both cases the new form is in force before the other
// one is removed.
//
//   auto guard = NewServiceGuard(statePath);        // nft_firewall.h: the Linux wiring
//   auto restored = guard->RestoreOnStart();        // at service start, at once
//   guard->SetMode(killSwitch, allowLan);           // before each connect
//   guard->Engage(tunIfIndex, excludes);            // tunnel::Guard
//   guard->Release();
//
// States: off (nothing, no state file), dynamic (one session's rules, state file with
// "killSwitch" false), persistent (our persistent rules, state file with "killSwitch"
// true).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "killswitch/firewall.h"
#include "killswitch/guardstate.h"
#include "tunnel/tunnel.h"

namespace ruvo::killswitch {

// What RestoreOnStart found and did.
struct Restored {
  bool Held = false;         // the kill switch is held now (persistent form in force)
  std::optional<Error> Err;  // the failure, if any (Held may still be true, see below)
};

class ServiceGuard : public tunnel::Guard {
 public:
  // Where the inbound development ports come from; GuardDevInboundPorts by default.
  using PortsSource = std::function<std::vector<int>()>;

  // At service start: allowLan true, persistent from PersistentGuardPresent (the
  // kill switch setting starts off).
  ServiceGuard(std::shared_ptr<Firewall> firewall, std::string statePath, bool allowLan, bool persistent,
               PortsSource inboundPorts = GuardDevInboundPorts);
  // Drops the dynamic form (if any) with its session; the persistent form stays.
  ~ServiceGuard() override;

  ServiceGuard(const ServiceGuard&) = delete;
  ServiceGuard& operator=(const ServiceGuard&) = delete;

  // Stores the two settings; the firewall changes at the next Engage.
  void SetMode(bool killSwitch, bool allowLan);
  // Whether the persistent form is believed to be installed.
  bool Persistent();

  // With the kill switch setting: saves the state file ("режим закрытой сети: <err>"
  // when that fails, nothing else changes), installs the persistent form, then drops
  // the dynamic one. Without: installs the dynamic form, saves the state file, then
  // removes the persistent form if it was there.
  Status Engage(int tunnelIfIndex, const std::vector<Permit>& excludes) override;
  // Drops the dynamic form, removes the persistent form and deletes the state file;
  // every step runs whatever the others returned, and their errors come back joined.
  Status Release() override;
  // Reads the state file: when it asks for the kill switch, puts the persistent form
  // back without the tunnel interface permit (that tunnel is gone) and returns Held
  // true; otherwise removes what a persistent form left and returns Held false with
  // the file's read error, if any. A failed install returns the previous persistent
  // flag as Held together with the error.
  Restored RestoreOnStart();

 private:
  // The dynamic form: at most one session at a time.
  class Dynamic {
   public:
    explicit Dynamic(std::shared_ptr<Firewall> fw) : fw_(std::move(fw)) {}
    void SetNoLan(bool noLan);
    Status Engage(int tunnelIfIndex, const std::vector<Permit>& excludes, std::vector<int> ports);
    Status Release();

   private:
    std::shared_ptr<Firewall> fw_;
    std::mutex mu_;  // guards the two fields; firewall calls run outside it
    std::shared_ptr<DynamicSession> session_;
    bool noLan_ = false;
  };

  FilterSet filterSetLocked(int tunnelIfIndex, const std::vector<Permit>& excludes) const;

  std::shared_ptr<Firewall> fw_;
  const std::string statePath_;
  PortsSource inboundPorts_;
  std::mutex mu_;  // held for the whole of every operation
  bool killSwitch_ = false;
  bool allowLan_ = true;
  bool persistent_ = false;
  Dynamic dyn_;
};

// What the "--remove-filters" command does: removes the persistent form and deletes
// the state file, and returns both errors joined (none: Ok).
Status RemoveGuardFilters(Firewall& firewall, const std::string& statePath);

}  // namespace ruvo::killswitch
