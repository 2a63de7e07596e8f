// Starting a desktop program (a browser, the desktop's URL opener) as the desktop's
// user, detached from this process: never through a shell, the arguments as given.
//
//   auto who = DesktopUser(std::nullopt);           // this user; as root: SUDO_UID/PKEXEC_UID
//   Status st = SpawnDetached(*who, {"/usr/bin/firefox", url});
//
// The program is started in a grandchild that the system reaps (double fork), in a new
// session, with standard input from /dev/null, the inherited environment (HOME, USER and
// LOGNAME replaced by the target user's when it differs) and the user's groups. The call
// returns once exec succeeded or failed; an exec failure comes back as the error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/error.h"

namespace ruvo::desktop {

// Who runs desktop programs: `given` when set; else this process's user unless that is
// root; as root the user named by SUDO_UID or PKEXEC_UID; else an error.
Result<uid_t> DesktopUser(std::optional<uid_t> given);

// Starts argv[0] (an absolute path) with `argv` as `uid` (with that user's primary and
// supplementary groups when it is not this process's user).
Status SpawnDetached(uid_t uid, const std::vector<std::string>& argv);

}  // namespace ruvo::desktop
