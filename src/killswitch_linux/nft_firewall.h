// The Linux firewall backend of the kill switch: nftables, driven through libnftables
// with rule text built by NftGuardTable from checked values only.
//
// - The persistent form is the table "inet ruvo_guard". Installing it fills the permit
//   sets of the bank the rules do not use, then switches the rules to it in one
//   nftables transaction that creates the table and its base chains if needed
//   (NftGuardReplace): the chains stay hooked, so a replacement never leaves a moment
//   without rules, and no packet that both the old and the new rules permit is dropped.
//   Removing it deletes that table and nothing else. nftables rules do not outlive a
//   reboot by themselves: the service puts them back from the guard state file at start
//   (ServiceGuard::RestoreOnStart), so the service must start before the network comes
//   up (systemd: Before=network-pre.target, Wants=network-pre.target).
// - The dynamic form is the table "inet ruvo_guard_session" with the owner flag: the
//   kernel ties it to the netlink socket of the session's libnftables context and
//   deletes it when that socket closes, including when the process ends or crashes.
//   Only its owner can change it; the session replaces its rules as above. The socket
//   is close-on-exec, so child processes do not keep the table.
//
// Both tables filter in the network namespace of the thread that first talks to
// nftables through them (a session keeps the namespace of its first Apply).
//
//   auto guard = NewServiceGuard("/var/lib/ruvo-vpn/guard.json");
//   Restored r = guard->RestoreOnStart();
//   ...
//   Status st = RemoveFilters(statePath);   // "--remove-filters"
//
// The program's own sockets pass the guard with the mark kSocketMark, set by MarkSocket
// (core/socket_mark.h); setting a socket mark needs CAP_NET_ADMIN, which the service has.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "killswitch/firewall.h"
#include "killswitch/service_guard.h"

namespace ruvo::killswitch {

inline constexpr std::string_view kPersistentTable = "ruvo_guard";
inline constexpr std::string_view kSessionTable = "ruvo_guard_session";

class NftFirewall : public Firewall {
 public:
  Result<bool> PersistentPresent() override;
  Status InstallPersistent(const FilterSet& set) override;
  Status RemovePersistent() override;
  std::unique_ptr<DynamicSession> NewSession() override;
};

// The name of the interface with this index, checked for use in rules; errors name
// if_indextoname with the system's reason.
Result<std::string> TunnelInterfaceName(int ifIndex);

// The guard of the service process as the service start makes it: nftables backend,
// local networks allowed, the kill switch setting off, and the persistent flag from
// whether our persistent table is present (a failed check counts as absent: the
// RestoreOnStart that follows installs or removes it either way).
std::shared_ptr<ServiceGuard> NewServiceGuard(std::string statePath);

// The "--remove-filters" command: deletes the persistent table and the state file,
// both errors joined.
Status RemoveFilters(const std::string& statePath);

}  // namespace ruvo::killswitch
