// Runs a system tool with a fixed argument vector: no shell, a fixed minimal environment,
// standard input from /dev/null, standard output and error collected together, and a
// time limit after which the tool is killed.
//
//   CommandResult r = RunCommand(ctx, {"/usr/bin/resolvectl", "revert", "ruvo0"}, 20s);
//   if (!r.Status) log(r.Status.error(), r.Output);   // "exit status 1", trimmed output
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace ruvo::tunnel::linuxdev {

struct CommandResult {
  std::string Output;  // stdout and stderr together, surrounding white space trimmed
  // Ok, "exit status N", "signal: N", a start failure, the caller's cancellation, or
  // "<tool> не ответил за <limit>: <deadline error>" when the limit ended the run.
  ruvo::Status Status;
};

// argv[0] is the program's path; it is run as given, never looked up through PATH.
CommandResult RunCommand(const Context& ctx, const std::vector<std::string>& argv, Duration limit);

}  // namespace ruvo::tunnel::linuxdev
