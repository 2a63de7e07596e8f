// The crash handlers on Linux: fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL)
// and std::terminate write a trace to a file opened in advance (logging/crash.h).
//
//   CrashSetup s = logging::Setup(JoinPath(config::LogDir(), "crash.log"));
//   if (!s.summary.empty()) log.Warn("прошлый процесс приложения упал: " + s.summary);
#pragma once

#include <string>

#include "logging/crash.h"

namespace ruvo::logging {

// Reads the previous trace at path, then truncates the file (0600) and makes it the
// target of the crash handlers for the rest of the process. Calling it again moves the
// target to the new path.
CrashSetup Setup(const std::string& path);

}  // namespace ruvo::logging
