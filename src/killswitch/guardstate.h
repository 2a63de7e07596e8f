// The guard state file: a small JSON record of what the kill switch holds, so that the
// service can put the persistent form back (or clear its remains) after a restart.
//
//   {"killSwitch":true,"allowLan":false,"exclude":["203.0.113.7/32","10.8.0.0/16"]}
//
//   auto st = NewGuardState(true, false, excludes);
//   SaveGuardState(path, st);                      // path + ".tmp", then rename; 0600
//   auto loaded = LoadGuardState(path);            // Result<std::optional<GuardState>>
//   if (loaded && *loaded) use((*loaded)->Prefixes());
//
// The file lives in the service's data directory under kGuardStateFile
// (ServiceGuardStatePath).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/netip.h"

namespace ruvo::killswitch {

inline constexpr std::string_view kGuardStateFile = "guard.json";

// The guard state file of the service: kGuardStateFile in config::kServiceDataDir
// ("/var/lib/ruvo-vpn/guard.json"). The service's guard and "--remove-filters" both use it.
std::string ServiceGuardStatePath();

struct GuardState {
  bool KillSwitch = false;           // "killSwitch": the persistent form was requested
  bool AllowLan = false;             // "allowLan": the local networks were allowed
  std::vector<std::string> Exclude;  // "exclude", left out when empty: prefixes as given

  // The "exclude" texts parsed back; texts that do not parse are skipped.
  std::vector<Prefix> Prefixes() const;
  Json ToJson() const;

  bool operator==(const GuardState&) const = default;
};

// The record for these settings; invalid prefixes are skipped, valid ones kept as
// given (not masked).
GuardState NewGuardState(bool killSwitch, bool allowLan, const std::vector<Prefix>& excludes);

// The state in the file; nullopt when there is no file. Other read errors come back as
// they are; text that is not a JSON object of this shape gives
// "режим закрытой сети: <JSON error>".
Result<std::optional<GuardState>> LoadGuardState(const std::string& path);

// Writes the record compactly: the parent directory is made when missing (0700), the
// bytes go to path + ".tmp" (0600), which is then renamed over the path.
Status SaveGuardState(const std::string& path, const GuardState& state);

// Deletes the file; a missing file is no error.
Status RemoveGuardState(const std::string& path);

}  // namespace ruvo::killswitch
