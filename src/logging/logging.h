// The process logger: JSON lines to standard error, to "ruvo-desktop.log" and to an hourly
// journal, with secrets scrubbed before anything is written, and a ring of the last 400
// records in a short form for the diagnostics screen.
//
//   ruvo::Logger log = logging::Init(config::LogDir());   // once, early in main
//   log.Info("состояние", {{"state", "idle"}});            // also ruvo::DefaultLogger()
//   std::string tail = logging::Tail(120);                  // "15:04:05 INFO состояние state=idle"
//   auto lines = logging::ReadWindow(logging::JournalDir(), from, to);
//
// Build makes the same logger on any directory, clock and ring without touching the
// process-wide state (tests, and processes that need their own).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "logging/redact.h"

namespace ruvo::logging {

inline constexpr std::string_view kLogFileName = "ruvo-desktop.log";
inline constexpr std::string_view kJournalDirName = "journal";
inline constexpr std::string_view kCrashFileName = "crash.log";
inline constexpr std::size_t kRingSize = 400;
inline constexpr Duration kJournalKeep = std::chrono::hours(72);

// A byte sink for whole lines. An error stops the line from reaching later sinks.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view line) = 0;
};

// Writes to a file descriptor it does not own (standard error by default).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override;

 private:
  int fd_;
};

// Appends to a file it opened (write-only, create, append, 0600) and owns.
class FileWriter : public Writer {
 public:
  static Result<std::shared_ptr<FileWriter>> Open(const std::string& path);
  Status Write(std::string_view line) override;

 private:
  explicit FileWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A writer whose target can be replaced while the program runs; it always reports
// success, so a broken standard error never keeps a line out of the files.
class SwitchableWriter : public Writer {
 public:
  explicit SwitchableWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  void Set(std::shared_ptr<Writer> w);
  Status Write(std::string_view line) override;

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> w_;
};

// One file per UTC hour ("YYYYMMDD-HH.jsonl") in dir; files whose hour ended `keep` or
// more ago are deleted at most once an hour. Always reports success.
class HourlyWriter : public Writer {
 public:
  HourlyWriter(std::string dir, Clock& clock, Duration keep = kJournalKeep);
  Status Write(std::string_view line) override;

  // The file name for the hour that contains t.
  static std::string FileNameFor(Time t);
  // The start of the hour a file name stands for; nothing for other names.
  static std::optional<Time> ParseFileName(std::string_view name);

 private:
  void pruneLocked(Time now);

  std::mutex mu_;
  std::string dir_;
  Clock& now_;
  Duration keep_;
  std::string hour_;
  UniqueFd f_;
  std::optional<Time> lastPrune_;
};

// The last records in their short form, newest last.
class Ring {
 public:
  explicit Ring(std::size_t cap = kRingSize) : cap_(cap) {}
  void Add(std::string line);
  std::vector<std::string> Lines() const;
  // The last n lines joined with "\n"; all of them when n < 1 or n exceeds the ring.
  std::string Tail(int n) const;

 private:
  mutable std::mutex mu_;
  std::size_t cap_;
  std::deque<std::string> lines_;
};

// The short form of a record: local "HH:MM:SS LEVEL msg key=value ..." (not yet scrubbed).
std::string ShortLine(const Record& r);

// Scrubs records before the inner handler sees them: secret keys get "[redacted]",
// the message and string values go through RedactString, groups member by member.
// Every record it handles is also remembered in the ring (when one is given).
class RedactHandler : public Handler {
 public:
  RedactHandler(std::shared_ptr<Handler> inner, std::shared_ptr<Ring> ring);
  bool Enabled(Level l) const override { return inner_->Enabled(l); }
  void Handle(const Record& r) override;

  // The attribute as it may be written.
  static Attr RedactAttr(const Attr& a);

 private:
  std::shared_ptr<Handler> inner_;
  std::shared_ptr<Ring> ring_;
};

// A logger that writes redacted JSON lines ("...\n") to w at or above min, remembering
// each record in ring when one is given. The service process uses it on its rotating file.
Logger NewRedactingLogger(std::shared_ptr<Writer> w, Level min, std::shared_ptr<Ring> ring = nullptr);

struct Options {
  std::string dir;                       // log directory; empty: standard error only
  Level level = Level::Info;
  Clock* clock = nullptr;                // journal file names and pruning; system clock if null
  std::shared_ptr<Ring> ring;            // a fresh ring if null
  std::shared_ptr<Writer> out;           // first target of the switchable writer; stderr if null
};

struct Built {
  Logger logger;
  std::string logPath;                   // "" when the log file did not open
  std::string journalDir;                // "" without a usable directory
  std::shared_ptr<Ring> ring;
  std::shared_ptr<SwitchableWriter> out;
};

// Makes a logger as Init does, without touching process-wide state.
Built Build(const Options& opts);

// Builds the process logger once on dir (later calls return it whatever the directory),
// at the level from RUVO_LOG_LEVEL, and makes it the process default.
Logger Init(const std::string& dir);

// The process ring (filled by the logger Init made).
std::vector<std::string> Lines();
std::string Tail(int n);
// The journal directory chosen by Init, or "".
std::string JournalDir();
// The log file opened by Init, or "".
std::string LogPath();
// Replaces the target of the process logger's first sink (standard error at start).
void SetConsole(std::shared_ptr<Writer> w);

// The journal lines whose "time" lies within [from, to], oldest file first.
Result<std::vector<std::string>> ReadWindow(const std::string& dir, Time from, Time to);

// Crash capture beyond the crash trace: nothing to do here, the trace (crash.h) catches
// fatal signals and uncaught exceptions itself.
void CaptureCrashes();

}  // namespace ruvo::logging
