// Values shared by the parts of the window process for its whole life.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace ruvo::shell {

// The connect request generation. Every connect and every stop request increments it
// (atomically); a queued connect runs only while the counter still holds the value its
// own increment produced, so a stop pressed before it begins drops it.
extern std::atomic<std::uint64_t> connectGen;

// Set by the tray's quit item before it asks the window to close; the close-request
// hook then lets the window close instead of hiding it to the tray.
extern std::atomic<bool> quitting;

// How long the self-test holds each connection before checking it (-selftest-hold).
extern std::atomic<Duration> selftestHold;

}  // namespace ruvo::shell
