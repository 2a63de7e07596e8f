// The record of the tunnel interface of the current connection, kept so that a later
// run can recognise and clean up what a crashed run left behind.
//
//   RememberLeftover("asg-1", "ruvo0", "10.8.1.18/32");   // after the device opened
//   Leftover l = LoadLeftover();                           // at the next start
//   netguard::TunnelIdentity id = l.Identity();            // matches via OwnsLeftover
//   ClearLeftover();                                       // once it is cleaned up
//
// The file is "leftover-tunnel.json" in DataDir(); the ...In variants take the directory
// explicitly. One process-wide lock serialises all of these operations, and none of
// them reports an error: a record that cannot be kept only weakens the later clean-up.
#pragma once

#include <string>
#include <string_view>

#include "netguard/netguard.h"

namespace ruvo::config {

inline constexpr std::string_view kLeftoverFile = "leftover-tunnel.json";

struct Leftover {
  std::string AssignmentID;  // "assignmentId", left out when empty
  std::string IfName;        // "ifName", left out when empty
  std::string Address;       // "address" with or without a prefix length, left out when empty

  bool operator==(const Leftover&) const = default;

  // Index 0, the interface name, the address as a prefix when it parses (a bare address
  // becomes a single-address prefix), no handle: it can only match through OwnsLeftover.
  netguard::TunnelIdentity Identity() const;
};

// The stored record; a missing, unreadable or damaged file gives an empty record.
Leftover LoadLeftover();
Leftover LoadLeftoverIn(const std::string& dir);

// Reads the current record, replaces each field given non-empty, and writes it back as
// compact JSON (0600). Errors are ignored.
void RememberLeftover(std::string_view assignmentID, std::string_view ifName, std::string_view address);
void RememberLeftoverIn(const std::string& dir, std::string_view assignmentID, std::string_view ifName,
                        std::string_view address);

// Deletes the record; errors are ignored.
void ClearLeftover();
void ClearLeftoverIn(const std::string& dir);

}  // namespace ruvo::config
