// The firewall backend behind the kill switch. ServiceGuard decides what must be in
// force and when; a backend only knows how to put one FilterSet in force in the
// system's firewall, in one of two forms:
//
// - persistent: rules of our own that outlive the process (and, with the service
//   restoring them at start, a restart); removed only explicitly;
// - dynamic: rules that live exactly as long as a session object of the process, and
//   vanish by themselves when the process ends or crashes.
//
// Every change takes effect in one atomic transaction of the firewall: a set is never
// half installed, replacing a set never leaves a moment without rules, and a packet that
// both the old and the new set permit is never dropped while it happens. The nftables
// backend is NftFirewall (nft_firewall.h); a Windows Filtering Platform backend would
// implement the same two classes.
#pragma once

#include <memory>

#include "core/error.h"
#include "killswitch/permits.h"

namespace ruvo::killswitch {

// The dynamic form: the rules of one session. Destroying the session lifts its rules.
class DynamicSession {
 public:
  virtual ~DynamicSession() = default;
  // Puts the set in force, replacing the session's previous set in one transaction. On
  // failure the previous set stays in force.
  virtual Status Apply(const FilterSet& set) = 0;
  // Lifts the session's rules; a session without rules has nothing to do.
  virtual Status Close() = 0;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Whether our persistent rules are in the firewall.
  virtual Result<bool> PersistentPresent() = 0;
  // Installs the persistent form with this set, replacing any earlier persistent set in
  // the same transaction. On failure whatever was in force stays.
  virtual Status InstallPersistent(const FilterSet& set) = 0;
  // Removes every persistent rule of ours; nothing to remove is success.
  virtual Status RemovePersistent() = 0;
  // A new dynamic session with no rules yet.
  virtual std::unique_ptr<DynamicSession> NewSession() = 0;
};

}  // namespace ruvo::killswitch
