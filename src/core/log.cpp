#include "core/log.h"

#include <cstdlib>

#include "core/text.h"
#include "core/timefmt.h"

namespace ruvo {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Level ParseLevel(std::string_view s) {
  std::string v = ToLowerASCII(s);
  if (v == "debug") return Level::Debug;
  if (v == "warn") return Level::Warn;
  if (v == "error") return Level::Error;
  return Level::Info;
}

Level LevelFromEnv() {
  const char* v = std::getenv("RUVO_LOG_LEVEL");
  return ParseLevel(v ? v : "");
}

Attr Attr::Dur(std::string k, Duration d) { return Attr(std::move(k), FormatDuration(d)); }

std::string FormatRecordJson(const Record& r) {
  Json j = Json::object();
  j["time"] = FormatRFC3339Millis(r.time);
  j["level"] = std::string(LevelName(r.level));
  j["msg"] = r.msg;
  for (const auto& a : r.attrs) {
    // An attribute never replaces the line's own time, level or message: it is written
    // beside them with a trailing underscore.
    const bool own = a.key == "time" || a.key == "level" || a.key == "msg";
    j[own ? a.key + "_" : a.key] = a.value;
  }
  return DumpJson(j);
}

JsonLineHandler::JsonLineHandler(Sink sink, Level min) : sink_(std::move(sink)), min_(min) {}

std::shared_ptr<JsonLineHandler> JsonLineHandler::ToFile(std::FILE* f, Level min) {
  return std::make_shared<JsonLineHandler>(
      [f](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fflush(f);
      },
      min);
}

void JsonLineHandler::Handle(const Record& r) {
  std::string line = FormatRecordJson(r);
  std::lock_guard lk(mu_);
  sink_(line);
}

void MemoryHandler::Handle(const Record& r) {
  std::lock_guard lk(mu_);
  records_.push_back(r);
}

std::vector<Record> MemoryHandler::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

bool MemoryHandler::Has(std::string_view msg) const {
  std::lock_guard lk(mu_);
  for (const auto& r : records_)
    if (r.msg == msg) return true;
  return false;
}

bool MemoryHandler::Has(std::string_view msg, Level l) const {
  std::lock_guard lk(mu_);
  for (const auto& r : records_)
    if (r.msg == msg && r.level == l) return true;
  return false;
}

Logger::Logger() : clock_(nullptr) {}
Logger::Logger(std::shared_ptr<Handler> h, Clock* clock) : handler_(std::move(h)), clock_(clock) {}

void Logger::Log(Level l, std::string_view msg, std::vector<Attr> attrs) const {
  if (!handler_ || !handler_->Enabled(l)) return;
  Record r;
  r.time = (clock_ ? *clock_ : SystemClockRef()).Now();
  r.level = l;
  r.msg = std::string(msg);
  if (with_.empty()) {
    r.attrs = std::move(attrs);
  } else {
    r.attrs = with_;
    for (auto& a : attrs) r.attrs.push_back(std::move(a));
  }
  handler_->Handle(r);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger l = *this;
  for (auto& a : attrs) l.with_.push_back(std::move(a));
  return l;
}

namespace {
std::mutex& defaultMu() {
  static std::mutex m;
  return m;
}
Logger& defaultSlot() {
  static Logger* l = new Logger(JsonLineHandler::ToFile(stderr, Level::Info));
  return *l;
}
}  // namespace

Logger DefaultLogger() {
  std::lock_guard lk(defaultMu());
  return defaultSlot();
}

void SetDefaultLogger(Logger l) {
  std::lock_guard lk(defaultMu());
  defaultSlot() = std::move(l);
}

}  // namespace ruvo
