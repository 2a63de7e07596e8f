// Build constants: one source for everything that prints or sends them.
#pragma once

#include <cstdint>
#include <string_view>

namespace ruvo::build {

inline constexpr std::string_view kAppVersion = "2.0.11";
inline constexpr std::string_view kBuildNumber = "2612082023";
// The platform name the client reports to the interface and the service API.
#if defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif

// The build number as a signed 64-bit integer; 0 when it does not parse or is negative.
std::int64_t BuildNumber(std::string_view text = kBuildNumber);

}  // namespace ruvo::build
