// The guard state file: a small JSON record of what the kill switch holds, so that the
// service can put the persistent form back (or clear its remains) after a restart.
//
//   {"killSwitch":true,"allowLan":false,"exclude":["203.0.113.7/32","10.8.0.0/16"],
//    "permits":[{"prefix":"203.0.113.7/32","proto":"udp","port":51820},{"prefix":"10.8.0.0/16"}]}
//
//   auto st = NewGuardState(true, false, permits);
//   SaveGuardState(path, st);                      // path + ".tmp", then rename; 0600
//   auto loaded = LoadGuardState(path);            // Result<std::optional<GuardState>>
//   if (loaded && *loaded) use((*loaded)->Permits());
//
// "exclude" lists the permits' addresses, which is all a file of an earlier release
// holds; "permits" narrows them to protocol and port. A file without "permits" permits
// every protocol to each "exclude" entry. Unknown members are ignored, at the top level
// and in a permit; a permit whose values do not parse is skipped (it lets nothing
// through), as is an "exclude" text that does not parse.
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
#include "tunnel/permit.h"

namespace ruvo::killswitch {

inline constexpr std::string_view kGuardStateFile = "guard.json";

// The guard state file of the service: kGuardStateFile in config::kServiceDataDir
// ("/var/lib/ruvo-vpn/guard.json"). The service's guard and "--remove-filters" both use it.
std::string ServiceGuardStatePath();

struct GuardState {
  bool KillSwitch = false;           // "killSwitch": the persistent form was requested
  bool AllowLan = false;             // "allowLan": the local networks were allowed
  std::vector<std::string> Exclude;  // "exclude", left out when empty: prefixes as given
  // "permits", left out when empty: the permits with their protocol and port; nullopt
  // when the file had no such member.
  std::optional<std::vector<tunnel::Permit>> Narrowed;

  // The "exclude" texts parsed back; texts that do not parse are skipped.
  std::vector<Prefix> Prefixes() const;
  // "permits" when the file had it, else every protocol to each of Prefixes().
  std::vector<tunnel::Permit> Permits() const;
  Json ToJson() const;

  bool operator==(const GuardState&) const = default;
};

// The record for these settings; invalid permits are skipped, valid prefixes kept as
// given (not masked), each address once in "exclude".
GuardState NewGuardState(bool killSwitch, bool allowLan, const std::vector<tunnel::Permit>& excludes);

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
