#include "apiclient/progress.h"

#include <algorithm>

namespace ruvo::apiclient {
namespace {
const ContextKey kReporterKey{"connprogress-reporter"};
}

Context WithReporter(const Context& parent, std::shared_ptr<Reporter> r) {
  return WithValue(parent, kReporterKey, std::move(r));
}

std::shared_ptr<Reporter> ReporterFrom(const Context& ctx) {
  const auto* r = ctx.Value<std::shared_ptr<Reporter>>(kReporterKey);
  return r ? *r : nullptr;
}

Context Carry(const Context& from, const Context& to) {
  auto r = ReporterFrom(from);
  return r ? WithReporter(to, std::move(r)) : to;
}

void NoteAccount(const Context& ctx) {
  auto r = ReporterFrom(ctx);
  if (r && r->Account) r->Account();
}

void NoteAnswer(const Context& ctx) {
  auto r = ReporterFrom(ctx);
  if (!r) return;
  {
    std::lock_guard lk(r->mu_);
    if (r->answered_) return;
    r->answered_ = true;
  }
  if (r->Answer) r->Answer();
}

void NoteDoor(const Context& ctx, std::string_view door, int total) {
  auto r = ReporterFrom(ctx);
  if (!r) return;
  int n = 0;
  {
    std::lock_guard lk(r->mu_);
    bool added = r->seen_.emplace(door).second;
    if (!added || r->seen_.size() < 2) return;
    n = static_cast<int>(r->seen_.size());
  }
  if (r->Door) r->Door(n, std::max(total, n));
}

}  // namespace ruvo::apiclient
