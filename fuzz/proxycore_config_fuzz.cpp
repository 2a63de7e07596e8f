// libFuzzer target: the proxy core's JSON configuration. Whatever the text, the reader
// returns a configuration or a refusal; an accepted one routes within its outbounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxycore/config.h"
#include "proxycore/routing.h"

using namespace ruvo::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  if (c->outbounds.empty()) std::abort();
  for (auto net : {Network::Tcp, Network::Udp}) {
    for (std::uint16_t port : {0, 53, 443, 65535}) {
      const std::size_t ob = Route(*c, net, port, [] { return std::optional<std::string>("/usr/bin/app"); });
      if (ob >= c->outbounds.size()) std::abort();
    }
  }
  return 0;
}
