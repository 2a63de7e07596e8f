// The parts of an absolute URL that the client needs, read by libcurl's own URL
// parser, so they are what libcurl itself will connect to.
//
//   auto u = ParseURL("https://[::1]:8443/v1/me");   // u->host "::1", u->port 8443
//   ParseURL("https://api.example.com")->port         // 443, the scheme's port
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ruvo::apiclient {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address without its brackets
  int port = 0;        // the explicit port, else the scheme's; 0 for a scheme libcurl does not know
};

// Fails for text that is not an absolute URL with a host.
Result<URLParts> ParseURL(std::string_view url);

}  // namespace ruvo::apiclient
