// libFuzzer target: an endpoint's VLESS credentials. Whatever the text, reading gives
// credentials or a refusal; accepted credentials give, for every transport, a
// configuration that is JSON the core's reader takes or refuses without failing itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "proxycore/config.h"
#include "vless/config.h"
#include "vless/credentials.h"

using namespace ruvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = vless::ParseCredentials(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  const auto list = c->TransportList();
  if (list.empty() || c->Host.empty() || c->UUID.empty()) std::abort();
  for (const auto& t : list) {
    for (bool quic : {false, true}) {
      auto cfg = vless::BuildConfig(*c, "", quic, {"/opt/MAX/", " self/ "}, t);
      if (!cfg) continue;
      if (!ParseJson(*cfg)) std::abort();
      (void)proxycore::ParseConfig(*cfg);
    }
  }
  return 0;
}
