// The service's data directory on Linux (config::kServiceDataDir, "/var/lib/ruvo-vpn") and
// the paths of the files in it.
//
// The directory holds the guard state, the signing keyset, the service log, the stored
// route with its machine key and the installation id; the service trusts what it finds
// there, so it must be a real directory that only root can change. EnsureDataDir makes
// it so before the service reads anything from it:
//
// - a directory at the path that someone other than root owns (made beforehand by a user
//   who could write to the parent) is moved aside to path + ".foreign-YYYYMMDD-HHMMSS.mmm"
//   and a new one is made; a valid installation id in it is carried over, and a note for
//   the service log is kept for TakeForeignNote;
// - a symbolic link (or any non-directory) at the path itself is removed and the directory
//   made (twice at most);
// - inside, symbolic links, files with more than one hard link and anything that is
//   neither a regular file nor a directory are removed, never followed;
// - every remaining entry gets owner root:root and mode 0700 (directories) or 0600
//   (files).
// Every step goes through descriptors opened without following links (openat with
// O_NOFOLLOW, fstatat with AT_SYMLINK_NOFOLLOW, fchown/fchmod on the opened descriptor),
// so a rename or a planted link between a check and a change cannot redirect it.
//
//   auto dir = EnsureDataDir();                  // Result<std::string>
//   if (auto note = TakeForeignNote(); !note.empty()) log.Warn(note);
#pragma once

#include <string>
#include <string_view>

#include "config/settings.h"
#include "core/error.h"

namespace ruvo::svchost {

Result<std::string> EnsureDataDir(const std::string& path = std::string(config::kServiceDataDir));

// The note left by the last replacement of a foreign directory ("" when none); cleared
// by reading it.
std::string TakeForeignNote();

// The files of the data directory.
std::string DataDir();
std::string GuardStatePath(std::string_view dir = config::kServiceDataDir);    // "guard.json"
std::string KeysetPath(std::string_view dir = config::kServiceDataDir);        // "signing-keyset.json"
std::string LogPath(std::string_view dir = config::kServiceDataDir);           // "service.log"
std::string RouteStorePath(std::string_view dir = config::kServiceDataDir);    // "route.bin"
std::string MachineKeyPath(std::string_view dir = config::kServiceDataDir);    // "machine.key"
std::string CrashLogPath(std::string_view dir = config::kServiceDataDir);      // "crash.log"
std::string RunMarkPath(std::string_view dir = config::kServiceDataDir);       // "service.running"
std::string InstallationIDPath(std::string_view dir = config::kServiceDataDir);  // "installation-id"

}  // namespace ruvo::svchost
