// The structured logger: a message plus ordered key/value attributes at four levels,
// written as one JSON object per line ({"time","level","msg",attrs...}).
//
//   Logger log = DefaultLogger();
//   log.Info("состояние", {{"state", "idle"}, {"attempt", 0}});
//   log.Warn("маршрут не получен", {Attr::Err(e), {"try", 2}});
//   Logger svc = log.With({{"component", "engine"}});
//
// A Handler decides where records go; redaction, files and the journal wrap handlers.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace ruvo {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"
// "debug", "warn", "error" (any case); anything else is info.
Level ParseLevel(std::string_view s);
// The window process's level from RUVO_LOG_LEVEL.
Level LevelFromEnv();

struct Attr {
  std::string key;
  Json value;
  Attr(std::string k, Json v) : key(std::move(k)), value(std::move(v)) {}
  static Attr Err(const Error& e) { return Attr("err", e.Message()); }
  static Attr Dur(std::string k, Duration d);
};

struct Record {
  Time time;
  Level level = Level::Info;
  std::string msg;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual void Handle(const Record& r) = 0;
};

// Formats a record as its JSON line (without the line end): "time", "level", "msg", then
// the attributes in order; an attribute named "time", "level" or "msg" is written as
// "time_", "level_" or "msg_", so the line's own members always stand.
std::string FormatRecordJson(const Record& r);

// Writes JSON lines to a sink function at or above a minimum level.
class JsonLineHandler : public Handler {
 public:
  using Sink = std::function<void(std::string_view line)>;
  JsonLineHandler(Sink sink, Level min);
  static std::shared_ptr<JsonLineHandler> ToFile(std::FILE* f, Level min);
  bool Enabled(Level l) const override { return static_cast<int>(l) >= static_cast<int>(min_); }
  void Handle(const Record& r) override;

 private:
  std::mutex mu_;
  Sink sink_;
  Level min_;
};

// Keeps records in memory (tests, and the interface's log tail).
class MemoryHandler : public Handler {
 public:
  explicit MemoryHandler(Level min = Level::Debug) : min_(min) {}
  bool Enabled(Level l) const override { return static_cast<int>(l) >= static_cast<int>(min_); }
  void Handle(const Record& r) override;
  std::vector<Record> Records() const;
  // True when a record with this message was logged (optionally at this level).
  bool Has(std::string_view msg) const;
  bool Has(std::string_view msg, Level l) const;

 private:
  mutable std::mutex mu_;
  Level min_;
  std::vector<Record> records_;
};

class Logger {
 public:
  Logger();  // discards everything
  explicit Logger(std::shared_ptr<Handler> h, Clock* clock = nullptr);

  void Log(Level l, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Debug, msg, std::move(attrs)); }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Info, msg, std::move(attrs)); }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Warn, msg, std::move(attrs)); }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Error, msg, std::move(attrs)); }

  // A logger that puts `attrs` before every record's own attributes.
  Logger With(std::vector<Attr> attrs) const;
  bool Enabled(Level l) const { return handler_ && handler_->Enabled(l); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  Clock* clock_;
  std::vector<Attr> with_;
};

// The process-wide default logger (JSON lines on standard error at info until set).
Logger DefaultLogger();
void SetDefaultLogger(Logger l);

}  // namespace ruvo
