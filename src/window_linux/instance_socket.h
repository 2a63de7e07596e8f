// The single instance of the window process when there is no session bus: a Unix socket
// in the user's runtime folder ($XDG_RUNTIME_DIR, private to the user). The first
// process listens; a later one connects, which asks the first to show its window, and
// ends.
#pragma once

#include <string>

#include "core/error.h"

namespace ruvo::window {

struct InstanceSocket {
  int fd = -1;          // the listening socket of the first process, or -1
  bool knocked = false; // another process listens: it was asked to show its window
  std::string path;
};

// Listens on `path`, or knocks at the process that listens there. A socket left by a
// process that has gone is replaced.
Result<InstanceSocket> ClaimInstanceSocket(const std::string& path);

// Takes one knock off the listening socket (non-blocking); true when there was one.
bool TakeKnock(int fd);

}  // namespace ruvo::window
