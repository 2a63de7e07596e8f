// The crash trace: fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) and uncaught
// exceptions write a short trace to a file opened in advance; the next start reads it and
// logs a one-line summary. This header holds the trace's result and its summary; the
// handlers that write it are the platform backend's (logging_linux/crash.h).
//
//   auto [summary, err] = logging::Setup(dir + "/crash.log");   // the platform's (logging_linux)
//   if (err) log.Warn("трасса фатальной ошибки не настроена", {Attr::Err(*err)});
//   if (!summary.empty()) log.Warn("прошлый процесс приложения упал: " + summary, ...);
//
// The trace looks like
//   fatal error: unexpected signal SIGSEGV (segmentation violation)
//
//   thread 4242 [running]:
//   ruvo-vpn+0x1234(/usr/bin/ruvo-vpn) [0x55d0c0a01234]
//   ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ruvo::logging {

struct CrashSetup {
  std::string summary;        // the previous crash in one line, or ""
  std::optional<Error> err;   // the trace could not be set up
};

// The one-line summary of a crash trace: its first "panic:" or "fatal error:" line with
// identifiers, addresses, host names and keys replaced, then " — " and the innermost
// frame of the crashing thread; at most 300 characters plus "…". "" without such a line.
std::string Summary(std::string_view text);

}  // namespace ruvo::logging
