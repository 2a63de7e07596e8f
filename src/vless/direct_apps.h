// The install folders of the desktop messenger "MAX", whose traffic goes around the VPN
// (the core's process rule sends flows of processes running from them "direct").
//
//   auto folders = DirectApps();          // e.g. {"/opt/MAX/"}; empty when not installed
//
// Candidates, in this order: for every user of the machine (root and the accounts from
// 1000 up in /etc/passwd) the user application folders ~/.local/share/MAX,
// ~/Applications/MAX, ~/.local/opt/MAX and the user's Flatpak installs of the app; then the
// system folders /opt/MAX, /opt/max, /usr/lib/max, /usr/lib/MAX, /usr/share/max,
// /usr/local/lib/max, the system Flatpak installs and /snap/max. A Flatpak app counts as
// the messenger when the last part of its id is "max" in any case (e.g. "ru.oneme.MAX").
#pragma once

#include <string>
#include <vector>

namespace ruvo::vless {

inline constexpr const char* kDirectAppName = "MAX";

// Normalised: white space trimmed, an absolute path, cleaned, with exactly one trailing
// "/"; empty when it is not absolute or names the root or a top-level folder (fewer
// than three "/").
std::string NormalizeAppFolder(const std::string& path);

// The candidates that exist as directories, normalised, without repeats, in discovery
// order. `root` prefixes every path looked at (tests give a temporary tree); the
// folders returned carry it too.
std::vector<std::string> DirectApps(const std::string& root = "");

}  // namespace ruvo::vless
