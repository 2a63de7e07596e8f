// URL parts as libcurl reads them: hosts without IPv6 brackets or user info, explicit
// ports and the scheme's default.
#include <gtest/gtest.h>

#include "apiclient/door_port.h"
#include "apiclient/url.h"

namespace ruvo::apiclient {
namespace {

TEST(URLParts, HostAndPort) {
  struct Case {
    const char* url;
    const char* host;
    int port;
  };
  for (const Case& c : std::vector<Case>{
           {"https://api.example.com", "api.example.com", 443},
           {"https://api.example.com/v1/me?x=1#f", "api.example.com", 443},
           {"http://127.0.0.1/health", "127.0.0.1", 80},
           {"https://[::1]:8443/x", "::1", 8443},
           {"https://user:pw@host.test:9/", "host.test", 9},
       }) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
  for (const char* bad : {"", "api.example.com/v1", "/v1/me", "https://", "https://host:99999/"})
    EXPECT_FALSE(ParseURL(bad)) << bad;
}

// The host callers compare doors and product domains with: brackets and user info gone,
// empty for text that is not an absolute URL.
TEST(URLParts, URLHost) {
  struct Case {
    const char* url;
    const char* host;
  };
  for (const Case& c : std::vector<Case>{
           {"https://api.ruvo.test", "api.ruvo.test"},
           {"https://api.ruvo.test/", "api.ruvo.test"},
           {"https://api.ruvo.test:8443/v1/me?x=1#f", "api.ruvo.test"},
           {"https://203.0.113.1/health", "203.0.113.1"},
           {"https://[2001:db8::1]:443/x", "2001:db8::1"},
           {"https://user:pw@host.test:9/", "host.test"},
           {"https://host.test?q=a@b", "host.test"},
           {"api.ruvo.test", ""},
           {"/v1/me", ""},
           {"https://", ""},
           {"", ""},
       })
    EXPECT_EQ(URLHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace ruvo::apiclient
