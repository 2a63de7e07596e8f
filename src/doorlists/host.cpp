/*
 * Checks that a text can serve as a domain-list host: 4 to 253 characters and a match of one RE2
 * pattern compiled once.
 */
#include <re2/re2.h>

#include "doorlists/doorlists.h"

namespace ruvo::doorlists {

bool ValidDomainHost(std::string_view host) {
  static const RE2 re(R"(^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z](?:[a-z0-9-]{0,61}[a-z0-9])?$)");
  return host.size() >= 4 && host.size() <= 253 && RE2::FullMatch(host, re);
}

}  // namespace ruvo::doorlists
