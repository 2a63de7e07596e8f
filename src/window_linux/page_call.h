// What the page sends over the "ui" message handler and the script that gives the page
// its side of it.
//
// The page posts one JSON text per call, {"method": "Connect", "args": [...]}; the host
// answers with a JSON text {"value": ...} or {"error": "text"}, which the injected
// script turns into a resolved or a rejected promise (rejected with the text itself).
// Methods named "host.<name>" are the window's own (openURL, clipboard); every other
// name must be one of the bridge's methods.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ruvo::window {

inline constexpr size_t kMaxCallBytes = size_t{1} << 20;
inline constexpr std::string_view kHostPrefix = "host.";

struct PageCall {
  std::string method;
  Json args;  // always an array
};

// Reads one posted message. The error is the text the page's promise is rejected with:
// over 1 MiB, not JSON, not an object with a text "method" and an array "args" (absent
// "args" means none), or a method that `known` does not accept.
std::expected<PageCall, std::string> ReadCall(std::string_view text,
                                              const std::function<bool(std::string_view)>& known);

// The answer texts the injected script reads.
std::string ValueAnswer(const Json& value);
std::string ErrorAnswer(std::string_view text);

// The script evaluation that delivers one event to the page.
std::string EmitScript(std::string_view event, const Json& payload);

// The script injected at document start into the app's main frame: window.ruvo with
// UI.<method> for each of `methods`, on/off for events, host.openURL, host.clipboard
// and host.os.
std::string BridgeScript(const std::vector<std::string>& methods);

}  // namespace ruvo::window
