// Split-tunnel policy JSON and the exclusion prefixes computed from it.
#include <algorithm>
#include <cmath>
#include <set>

#include "core/json.h"
#include "core/rawjson.h"
#include "manifest/manifest.h"

namespace ruvo::manifest {
namespace {

inline constexpr size_t kMaxSplitPrefixes = 1000;
inline constexpr int kMinSplitBits = 16;

// A number member read as floating point and truncated; 0 when absent or not a number.
std::int64_t truncatedNumber(const rawjson::Value& obj, std::string_view key) {
  const rawjson::Value* v = obj.Find(key);
  if (!v || !v->IsNumber()) return 0;
  auto f = rawjson::ParseFloat(v->text);
  if (!f || std::isnan(*f)) return 0;
  // Keep the conversion defined for values beyond the 64-bit range.
  constexpr double kLimit = 9.2e18;
  double t = std::trunc(std::clamp(*f, -kLimit, kLimit));
  return static_cast<std::int64_t>(t);
}

}  // namespace

SplitTunnelPolicy ParseSplitTunnelPolicy(std::string_view raw) {
  SplitTunnelPolicy p;
  auto doc = rawjson::ReadAll(raw);
  if (!doc || !doc->IsObject()) return p;

  if (const rawjson::Value* m = doc->Find("mode"); m && m->IsString()) p.mode = m->text;
  if (const rawjson::Value* g = doc->Find("domainGroups"); g && g->IsArray()) {
    std::vector<std::string> groups;
    bool ok = true;
    for (const rawjson::Value& item : g->items) {
      if (item.IsNull()) {
        groups.emplace_back();
      } else if (item.IsString()) {
        groups.push_back(item.text);
      } else {
        ok = false;
        break;
      }
    }
    if (ok) p.domainGroups = std::move(groups);
  }
  p.version = truncatedNumber(*doc, "version");
  p.count = truncatedNumber(*doc, "count");

  // "prefixes" wins whenever the key is present, even as null.
  const rawjson::Value* list = doc->Find("prefixes");
  if (!list) list = doc->Find("excludeV4");
  if (list && list->IsArray())
    for (const rawjson::Value& item : list->items)
      if (item.IsString()) p.excludeV4.push_back(item.text);
  return p;
}

std::string MarshalSplitTunnelPolicy(const SplitTunnelPolicy& p) {
  Json j = Json::object();
  if (!p.mode.empty()) j["mode"] = p.mode;
  if (!p.domainGroups.empty()) j["domainGroups"] = p.domainGroups;
  j["version"] = p.version;
  j["prefixes"] = Json::array();
  for (const std::string& s : p.excludeV4) j["prefixes"].push_back(s);
  j["count"] = p.count;
  return DumpJson(j);
}

SplitTunnelResult SplitTunnelPrefixes(const std::vector<Addr>& protectedAddrs, const std::vector<Prefix>& present,
                                      const SplitTunnelPolicy& policy) {
  std::vector<Addr> guarded;
  for (const Addr& a : protectedAddrs) {
    if (a.Is4()) {
      guarded.push_back(a);
      continue;
    }
    if (!a.Is6()) continue;
    const auto& b = a.As16();
    bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
                  b[11] == 0xFF;
    if (mapped) guarded.push_back(Addr::V4(b[12], b[13], b[14], b[15]));
  }
  std::vector<Prefix> wider;
  for (const Prefix& q : present)
    if (q.IsValid() && q.addr().Is4()) wider.push_back(q.Masked());

  SplitTunnelResult out;
  out.version = policy.version;
  std::set<Prefix> taken;
  for (const std::string& s : policy.excludeV4) {
    auto parsed = ParsePrefix(s);
    if (!parsed || !parsed->addr().Is4() || parsed->Bits() < kMinSplitBits) {
      ++out.skipped;
      continue;
    }
    Prefix p = parsed->Masked();
    if (std::any_of(guarded.begin(), guarded.end(), [&](const Addr& a) { return p.Contains(a); })) {
      ++out.skipped;
      continue;
    }
    if (taken.contains(p) || std::any_of(wider.begin(), wider.end(), [&](const Prefix& q) {
          return q.Bits() <= p.Bits() && q.Contains(p.addr());
        }))
      continue;
    if (taken.size() >= kMaxSplitPrefixes) {
      ++out.skipped;
      continue;
    }
    taken.insert(p);
  }
  out.prefixes.assign(taken.begin(), taken.end());
  std::sort(out.prefixes.begin(), out.prefixes.end(), [](const Prefix& a, const Prefix& b) {
    if (a.addr() != b.addr()) return a.addr() < b.addr();
    return a.Bits() < b.Bits();
  });
  return out;
}

}  // namespace ruvo::manifest
