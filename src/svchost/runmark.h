// The run mark: a file that exists while a service process runs ("service.running" in
// the data directory). It names the process and its start, so the next start can tell
// that the previous process did not stop cleanly.
//
//   auto prev = TakeRunMark(path, getpid(), now);   // Result: the previous mark or ""
//   ...
//   ClearRunMark(path);                              // at a clean stop
#pragma once

#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace ruvo::svchost {

// Reads the mark a previous process left ("" when there is none; "метка без данных" as the
// error for an empty one, "метка не читается: …" when it cannot be read), then writes
// "pid=<pid> started=<RFC 3339 to the second>\n" (0600, via ".tmp"). Returns the previous
// mark, or the failure to write it.
Result<std::string> TakeRunMark(const std::string& path, int pid, Time now);
// Deletes the mark; a missing mark is no error.
Status ClearRunMark(const std::string& path);

}  // namespace ruvo::svchost
