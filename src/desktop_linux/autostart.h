// Launch at login on a freedesktop.org desktop: an XDG autostart entry
// (<config>/autostart/<id>.desktop) that starts the program hidden ("--background")
// when the user's session begins.
//
//   AutostartOptions o;                       // the user's config dir, this executable
//   Status st = ApplyLaunchAtLogin(o, true);  // "автозапуск не включён: …" on failure
//
// The entry is written whole to a temporary name and renamed over the old one, so a
// session that starts meanwhile reads either the old or the new entry. It is written
// only into a folder the running user owns: with a config folder of another user (a
// process started as root with someone else's HOME) nothing is written. Both directions
// first remove the entry of older builds (`LegacyID`), ignoring errors.
#pragma once

#include <string>

#include "core/error.h"

namespace ruvo::desktop {

struct AutostartOptions {
  // The user's config folder; empty: $XDG_CONFIG_HOME, else ~/.config.
  std::string ConfigDir;
  // The entry's file name without ".desktop".
  std::string ID = "ruvo-vpn";
  // The entry name an older build used; empty: none.
  std::string LegacyID = "RuvoVPN";
  // The program to start; empty: this process's executable.
  std::string Executable;
};

// The path of the entry (<config>/autostart/<id>.desktop).
std::string AutostartPath(const AutostartOptions& o);
// The entry's text for that executable; an error for a path it cannot carry safely.
Result<std::string> AutostartEntry(const std::string& executable);
// Makes the entry match `on`.
Status ApplyLaunchAtLogin(const AutostartOptions& o, bool on);

}  // namespace ruvo::desktop
