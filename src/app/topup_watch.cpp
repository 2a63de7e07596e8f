#include "app/topup_watch.h"

#include "apiclient/errors.h"
#include "core/json.h"
#include "core/text.h"

namespace ruvo::app {

std::set<std::string> YooKassaEntries(std::string_view raw) {
  std::set<std::string> out;
  auto j = ParseJson(raw);
  if (!j || !j->is_object()) return out;
  auto h = j->find("history");
  if (h == j->end() || !h->is_array()) return out;
  size_t seen = 0;
  for (const Json& e : *h) {
    if (++seen > 200) break;
    if (!e.is_object()) continue;
    auto id = e.find("id");
    auto prov = e.find("provider");
    if (id == e.end() || !id->is_string() || prov == e.end() || !prov->is_string()) continue;
    if (ToLowerASCII(prov->get<std::string>()) == "yookassa") out.insert(id->get<std::string>());
  }
  return out;
}

PaymentOutcome WatchPayment(const Context& ctx, const PaymentWatchDeps& d, const std::string& topUpID,
                            const std::set<std::string>& historyBefore) {
  Clock& clock = d.Clock ? *d.Clock : SystemClockRef();
  const Time start = clock.Now();
  PaymentOutcome out;
  while (!ctx.IsDone()) {
    ++out.Checks;
    bool known = false;
    if (auto st = d.Status(ctx, topUpID)) {
      known = true;
      if (st->Status == "succeeded") {
        out.Kind = "succeeded";
        return out;
      }
      if (st->Status == "canceled") {
        out.Kind = "canceled";
        out.Reason = st->CancellationReason;
        return out;
      }
    } else if (const apiclient::APIError* ae = apiclient::AsAPIError(st.error()); ae && ae->Status == 404) {
      known = false;
    }
    if (auto raw = d.Balance(ctx); raw && !known) {
      for (const std::string& id : YooKassaEntries(*raw))
        if (!historyBefore.contains(id)) {
          out.Kind = "history";
          return out;
        }
    }
    const Duration spent = clock.Now() - start;
    if (spent >= kWatchLimit) {
      out.Kind = "waiting";
      return out;
    }
    if (!clock.Sleep(ctx, spent < kWatchFastFor ? kWatchFast : kWatchSlow)) break;
  }
  out.Kind = "stopped";
  return out;
}

}  // namespace ruvo::app
