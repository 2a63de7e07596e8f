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
// The processor architecture in Go's naming, as the diagnostics report it.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArch = "386";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

// The build number as a signed 64-bit integer; 0 when it does not parse or is negative.
std::int64_t BuildNumber(std::string_view text = kBuildNumber);

}  // namespace ruvo::build
