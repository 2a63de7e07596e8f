// diagqueue_bench: the diagnostic queue under a burst of incidents, then drained when
// the API answers again (scripts/bench-diagqueue runs it against the scripted HTTPS
// server). A benchmark tool, not a test.
//
//   diagqueue_bench BASE_URL CA_FILE [EVENTS]
//
// Prints the queue's largest size during the burst (items, bytes on disk), the burst's
// time, and the time and number of flushes until the queue is empty.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/diag_upload.h"
#include "core/files.h"
#include "core/timefmt.h"
#include "logging/logging.h"

using namespace ruvo;
using namespace std::chrono_literals;

namespace {

class FixedTokens : public apiclient::TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("tok"); }
  Status Refresh(const Context&) override { return Fail(Error::New("no refresh")); }
};

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BASE_URL CA_FILE [EVENTS]\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  const int events = argc > 3 ? std::atoi(argv[3]) : 10000;
  char tmpl[] = "/tmp/diagqueue-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  (void)MakeDirs(dir + "/journal");

  config::Settings settings = config::Load(dir);
  FixedTokens tokens;
  apiclient::Client api(base, {apiclient::WithCAFile(argv[2]), apiclient::WithTokens(&tokens)});
  const Time t0 = SystemClockRef().Now() - 1h;
  ManualClock clock(t0);
  app::DiagUploads diag(app::DiagDeps{
      .Settings = &settings,
      .API = &api,
      .DeviceID = [] { return std::string("6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6"); },
      .Log = Logger(std::make_shared<MemoryHandler>(Level::Warn)),
      .Clock = &clock,
      .QueueDir = dir + "/diag-queue",
      .JournalDir = dir + "/journal",
      .OSVersion = "bench",
  });

  // The burst: each event also leaves a journal line, as the logger would.
  std::ofstream journal;
  std::string journalName;
  std::size_t peakItems = 0, peakBytes = 0;
  const auto b0 = std::chrono::steady_clock::now();
  for (int i = 0; i < events; ++i) {
    const Time t = t0 + std::chrono::milliseconds(50) * i;
    const std::string name = logging::HourlyWriter::FileNameFor(t);
    if (name != journalName) {
      journal = std::ofstream(dir + "/journal/" + name, std::ios::app);
      journalName = name;
    }
    const std::string code = fmt::format("burst_{}", i % 1000);
    journal << DumpJson(Json{{"time", FormatRFC3339Millis(t)}, {"level", "ERROR"}, {"msg", "сбой " + code}}) << "\n";
    diag.NoteIncident(code, fmt::format("Отказ: timeout (событие {} из {})", i, events), t);
    if (i % 500 == 499) {
      journal.flush();
      peakItems = std::max(peakItems, diag.Queue().LoadItems().size());
      peakBytes = std::max(peakBytes, diag.Queue().Bytes());
    }
  }
  journal.close();
  const auto burst = std::chrono::steady_clock::now() - b0;
  const std::size_t items = diag.Queue().LoadItems().size();
  fmt::print("burst: {} events in {:.0f} ms ({:.1f} µs/event)\n", events, ms(burst), ms(burst) * 1000 / events);
  fmt::print("queue: {} items, {} bytes on disk at the end; largest {} items, {} bytes (bounds {} items, {} bytes)\n",
             items, diag.Queue().Bytes(), peakItems, peakBytes, app::kDiagMaxItems, app::kDiagMaxBytes);

  // The API answers again: flush until the queue is empty.
  clock.Advance(std::chrono::milliseconds(50) * events + 10min);
  int flushes = 0;
  const auto f0 = std::chrono::steady_clock::now();
  while (!diag.Queue().LoadItems().empty() && flushes < 10 * static_cast<int>(app::kDiagMaxItems)) {
    diag.Flush(Background());
    ++flushes;
  }
  const auto flush = std::chrono::steady_clock::now() - f0;
  const std::size_t left = diag.Queue().LoadItems().size();
  fmt::print("flush: {} flushes in {:.0f} ms ({:.1f} ms per item), {} items left\n", flushes, ms(flush),
             flushes ? ms(flush) / flushes : 0.0, left);
  std::system(fmt::format("rm -rf '{}'", dir).c_str());
  return left == 0 && peakItems <= app::kDiagMaxItems ? 0 : 1;
}
