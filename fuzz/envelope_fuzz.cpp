// libFuzzer target: route envelopes from the network, through parsing, verification
// and every accessor a consumer would call.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/timefmt.h"
#include "manifest/manifest.h"

using namespace ruvo;
using namespace ruvo::manifest;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const Time now = *ParseRFC3339("2026-06-01T12:00:00Z");

  auto env = Parse(in);
  if (!env) {
    check(Is(env.error(), ErrMalformedManifest));
    return 0;
  }
  // The raw manifest is a span of the input, and the cached form reads back the same.
  check(in.find(env->raw) != std::string_view::npos);
  auto again = Parse(Marshal(*env));
  check(again.has_value() && again->raw == env->raw);

  Status st = VerifyEnvelopeWith(*env, "dev-1", now, TrustSources{});
  (void)st;
  (void)CheckClaims(env->manifest, "", now);

  RouteManifest m = env->manifest;
  (void)m.NeedsRefresh(now);
  (void)m.TimeLeft(now);
  m.ToLocalClock(std::chrono::seconds(30));
  std::vector<Addr> guarded;
  for (const RouteEndpoint& ep : m.EndpointsByPriority()) {
    (void)ep.TunnelPrefix();
    if (auto awg = ep.Awg()) {
      Prefix p = awg->AddressPrefix();
      if (p.IsValid()) guarded.push_back(p.addr());
    }
    (void)ep.Vless();
  }
  const ConnectionPolicy& p = m.policy;
  (void)p.QuicBlocked();
  (void)p.LanAccessAllowed();
  check(p.MaxAttempts() > 0);
  check(p.Backoff() > Duration::zero());
  SplitTunnelResult r = SplitTunnelPrefixes(guarded, {}, p.splitTunnel);
  check(r.prefixes.size() <= 1000);
  check(ParseSplitTunnelPolicy(MarshalSplitTunnelPolicy(p.splitTunnel)) == p.splitTunnel);
  return 0;
}
