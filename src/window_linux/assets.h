// The app's own address space: which embedded resource a ruvo://app/ address names, the
// type it is served with and the content-security policy every answer carries.
//
//   AssetPath("ruvo://app/js/core.js?v=1", "/gg/ruvo/vpn/web")  // "/gg/ruvo/vpn/web/js/core.js"
//   AssetPath("ruvo://app/../etc/passwd", root)                  // nullopt: served as 404
//
// Only the host "app" of the scheme "ruvo" exists; "." and ".." segments, empty
// segments, backslashes, NUL bytes and malformed escapes name nothing, so no address
// reaches outside the resource folder. The query and fragment are ignored; "/" is the
// index page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ruvo::window {

inline constexpr std::string_view kScheme = "ruvo";
inline constexpr std::string_view kAppOrigin = "ruvo://app";
inline constexpr std::string_view kIndexURL = "ruvo://app/index.html";

// Sent with every answer of the scheme: nothing from the network, no inline scripts.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src ruvo:; style-src ruvo:; img-src ruvo: data:; font-src ruvo:; "
    "connect-src 'none'";

// True for an address of the app itself (ruvo://app/...).
bool IsAppURL(std::string_view url);

// The resource path under `root` that `url` names, or nullopt.
std::optional<std::string> AssetPath(std::string_view url, std::string_view root);

// The content type for a resource path, by its extension; unknown types are served as
// application/octet-stream. Bare types without parameters: the engine compares the whole
// text with the type a style sheet or script must have. Texts are UTF-8, the engine's
// default for scripts and style sheets; pages say so in their meta charset.
std::string_view ContentType(std::string_view path);

}  // namespace ruvo::window
