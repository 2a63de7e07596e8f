#include "engine/reports.h"

namespace ruvo::engine {

Reports::Reports(std::shared_ptr<TelemetrySink> sink, Spawn spawn, Clock& clock, Logger log)
    : sink_(std::move(sink)), spawn_(std::move(spawn)), clock_(clock), log_(std::move(log)) {}

void Reports::send(Duration limit, bool counted, std::function<Status(TelemetrySink&, const Context&)> call,
                   const char* failed) {
  if (!sink_) return;
  if (counted) inFlight_.Add(1);
  const bool started = spawn_([this, limit, counted, call = std::move(call), failed] {
    auto [ctx, cancel] = WithTimeout(Background(), limit, clock_);
    if (Status st = call(*sink_, ctx); !st) log_.Warn(failed, {Attr::Err(st.error())});
    cancel();
    if (counted) inFlight_.Done();
  });
  if (!started && counted) inFlight_.Done();
}

void Reports::TunnelUp(TunnelUpReport report) {
  send(
      15s, false,
      [report = std::move(report)](TelemetrySink& s, const Context& ctx) { return s.TunnelUp(ctx, report); },
      "телеметрия подъёма не отправлена");
}

void Reports::SessionEnded(const TelemetrySample& sample, const std::string& cause) {
  send(
      5s, true, [sample](TelemetrySink& s, const Context& ctx) { return s.Report(ctx, sample); },
      "телеметрия не отправлена");
  send(
      5s, true,
      [report = DisconnectReport{.AssignmentID = sample.AssignmentID, .Cause = cause}](TelemetrySink& s,
                                                                                      const Context& ctx) {
        return s.Disconnected(ctx, report);
      },
      "уведомление об отключении не отправлено");
}

void Reports::Failed(const std::string& assignment, FailCause fail, std::vector<Attempt> tried) {
  send(
      5s, true,
      [report = DisconnectReport{.AssignmentID = assignment,
                                 .Cause = "error",
                                 .Fail = std::move(fail),
                                 .Tried = std::move(tried)}](TelemetrySink& s, const Context& ctx) {
        return s.Disconnected(ctx, report);
      },
      "отказ подключения не отправлен");
}

}  // namespace ruvo::engine
