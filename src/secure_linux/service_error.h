// The errors of the Secret Service calls as the store reports them.
//
// A refusal — a locked collection whose unlock prompt was dismissed or could not be
// shown, access denied by the service, or a call that failed without an error (how
// libsecret reports a dismissed prompt) — is ErrKeychainDenied, matched by identity
// wherever it travels (the connect cycle turns it into a request to allow access). A
// call that ran out of time says so; anything else keeps the service's text.
//
//   return Fail(ServiceError("чтение", err));   // takes over `err`
#pragma once

#include <chrono>
#include <string_view>

#include <gio/gio.h>

#include "core/error.h"

namespace ruvo::secure {

// The time limit of every call (an unlock prompt that nobody answers ends with it).
inline constexpr std::chrono::seconds kCallLimit{20};

// The error of the failed call `op`; frees `err`, which may be null.
Error ServiceError(std::string_view op, GError* err);

}  // namespace ruvo::secure
