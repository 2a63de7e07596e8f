#include "logging/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace ruvo::logging {

namespace {

Status writeAll(int fd, std::string_view data) {
  if (!WriteAll(fd, data)) return Fail(Errorf("запись журнала: {}", std::strerror(errno)));
  return Ok();
}

// The text of an attribute value in the ring's short form.
std::string valueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_object()) {
    std::string s = "[";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) s += ' ';
      first = false;
      s += it.key() + "=" + valueText(it.value());
    }
    return s + "]";
  }
  if (v.is_array()) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ' ';
      s += valueText(v[i]);
    }
    return s + "]";
  }
  return DumpJson(v);
}

Json redactValue(const Json& v) {
  if (v.is_string()) return RedactString(v.get<std::string>());
  if (v.is_object()) {
    // A group: each member is judged by its own key.
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      out[it.key()] = IsSecretKey(it.key()) ? Json(std::string(kRedacted)) : redactValue(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    // Lists carry strings too; they are scrubbed like single values.
    Json out = Json::array();
    for (const auto& e : v) out.push_back(redactValue(e));
    return out;
  }
  return v;
}

// Writes a line to each sink in order; an error stops it there.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  Status Write(std::string_view line) override {
    for (auto& w : ws_) {
      if (auto st = w->Write(line); !st) return st;
    }
    return Ok();
  }

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};

struct Process {
  std::mutex mu;
  bool built = false;
  Built b;
  std::shared_ptr<Ring> ring = std::make_shared<Ring>();
};

Process& process() {
  static Process* p = new Process();
  return *p;
}

}  // namespace

Status FdWriter::Write(std::string_view line) { return writeAll(fd_, line); }

Result<std::shared_ptr<FileWriter>> FileWriter::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return Fail(Errorf("открытие {}: {}", path, std::strerror(errno)));
  return std::shared_ptr<FileWriter>(new FileWriter(std::move(fd)));
}

Status FileWriter::Write(std::string_view line) { return writeAll(fd_.get(), line); }

void SwitchableWriter::Set(std::shared_ptr<Writer> w) {
  std::lock_guard lk(mu_);
  w_ = std::move(w);
}

Status SwitchableWriter::Write(std::string_view line) {
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lk(mu_);
    w = w_;
  }
  if (w) (void)w->Write(line);
  return Ok();
}

HourlyWriter::HourlyWriter(std::string dir, Clock& clock, Duration keep)
    : dir_(std::move(dir)), now_(clock), keep_(keep) {}

std::string HourlyWriter::FileNameFor(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}.jsonl", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour);
}

std::optional<Time> HourlyWriter::ParseFileName(std::string_view name) {
  constexpr std::string_view suffix = ".jsonl";
  if (name.size() != 11 + suffix.size() || !name.ends_with(suffix) || name[8] != '-') return std::nullopt;
  auto num = [&](size_t from, size_t len) -> int {
    int v = 0;
    for (size_t i = from; i < from + len; ++i) {
      if (name[i] < '0' || name[i] > '9') return -1;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return Time(sys_days(ymd)) + hours(h);
}

Status HourlyWriter::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  Time now = now_.Now();
  std::string name = FileNameFor(now);
  if (name != hour_ || !f_) {
    f_.reset(::open(JoinPath(dir_, name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    hour_ = name;
    if (!f_) return Ok();  // the line is dropped; the journal never stops the logger
  }
  if (!lastPrune_ || now - *lastPrune_ >= std::chrono::hours(1)) {
    lastPrune_ = now;
    pruneLocked(now);
  }
  (void)writeAll(f_.get(), line);
  return Ok();
}

void HourlyWriter::pruneLocked(Time now) {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    auto start = ParseFileName(e->d_name);
    if (!start) continue;
    Time end = *start + std::chrono::hours(1);
    if (now - end >= keep_) doomed.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& n : doomed) ::unlink(JoinPath(dir_, n).c_str());
}

void Ring::Add(std::string line) {
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > cap_) lines_.pop_front();
}

std::vector<std::string> Ring::Lines() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

std::string Ring::Tail(int n) const {
  std::lock_guard lk(mu_);
  size_t count = lines_.size();
  size_t from = (n < 1 || static_cast<size_t>(n) > count) ? 0 : count - static_cast<size_t>(n);
  std::string out;
  for (size_t i = from; i < count; ++i) {
    if (i > from) out += '\n';
    out += lines_[i];
  }
  return out;
}

std::string ShortLine(const Record& r) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(r.time));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string s = fmt::format("{:02}:{:02}:{:02} {} {}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                              LevelName(r.level), r.msg);
  for (const auto& a : r.attrs) {
    if (a.key.empty()) continue;
    s += ' ';
    s += a.key;
    s += '=';
    s += valueText(a.value);
  }
  return s;
}

RedactHandler::RedactHandler(std::shared_ptr<Handler> inner, std::shared_ptr<Ring> ring)
    : inner_(std::move(inner)), ring_(std::move(ring)) {}

Attr RedactHandler::RedactAttr(const Attr& a) {
  if (IsSecretKey(a.key)) return Attr(a.key, std::string(kRedacted));
  return Attr(a.key, redactValue(a.value));
}

void RedactHandler::Handle(const Record& r) {
  Record out;
  out.time = r.time;
  out.level = r.level;
  out.msg = RedactString(r.msg);
  out.attrs.reserve(r.attrs.size());
  for (const auto& a : r.attrs) out.attrs.push_back(RedactAttr(a));
  if (ring_) ring_->Add(RedactString(ShortLine(out)));
  inner_->Handle(out);
}

Built Build(const Options& opts) {
  Built b;
  b.ring = opts.ring ? opts.ring : std::make_shared<Ring>();
  b.out = std::make_shared<SwitchableWriter>(opts.out ? opts.out : std::make_shared<FdWriter>(STDERR_FILENO));
  std::vector<std::shared_ptr<Writer>> sinks{b.out};
  if (!opts.dir.empty() && MakeDirs(opts.dir, 0700)) {
    std::string logPath = JoinPath(opts.dir, kLogFileName);
    if (auto f = FileWriter::Open(logPath)) {
      sinks.push_back(*f);
      b.logPath = logPath;
    }
    std::string jdir = JoinPath(opts.dir, kJournalDirName);
    if (MakeDirs(jdir, 0700)) {
      sinks.push_back(std::make_shared<HourlyWriter>(jdir, opts.clock ? *opts.clock : SystemClockRef()));
      b.journalDir = jdir;
    }
  }
  b.logger = NewRedactingLogger(std::make_shared<MultiWriter>(std::move(sinks)), opts.level, b.ring);
  return b;
}

Logger NewRedactingLogger(std::shared_ptr<Writer> w, Level min, std::shared_ptr<Ring> ring) {
  auto json = std::make_shared<JsonLineHandler>(
      [w = std::move(w)](std::string_view line) {
        std::string l(line);
        l += '\n';
        (void)w->Write(l);
      },
      min);
  return Logger(std::make_shared<RedactHandler>(json, std::move(ring)));
}

Logger Init(const std::string& dir) {
  Process& p = process();
  std::lock_guard lk(p.mu);
  if (!p.built) {
    Options o;
    o.dir = dir;
    o.level = LevelFromEnv();
    o.ring = p.ring;
    p.b = Build(o);
    p.built = true;
    SetDefaultLogger(p.b.logger);
  }
  return p.b.logger;
}

std::vector<std::string> Lines() { return process().ring->Lines(); }
std::string Tail(int n) { return process().ring->Tail(n); }

std::string JournalDir() {
  Process& p = process();
  std::lock_guard lk(p.mu);
  return p.built ? p.b.journalDir : std::string();
}

std::string LogPath() {
  Process& p = process();
  std::lock_guard lk(p.mu);
  return p.built ? p.b.logPath : std::string();
}

void SetConsole(std::shared_ptr<Writer> w) {
  Process& p = process();
  std::lock_guard lk(p.mu);
  if (p.built) p.b.out->Set(std::move(w));
}

Result<std::vector<std::string>> ReadWindow(const std::string& dir, Time from, Time to) {
  std::vector<std::string> out;
  if (dir.empty() || !(to > from)) return out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Errorf("чтение {}: {}", dir, std::strerror(errno)));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    auto start = HourlyWriter::ParseFileName(e->d_name);
    if (!start) continue;
    Time end = *start + std::chrono::hours(1);
    if (end >= from && *start <= to) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  constexpr size_t kMaxLine = 1 << 20;
  for (const auto& n : names) {
    std::ifstream in(JoinPath(dir, n), std::ios::binary);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kMaxLine) continue;
      auto j = ParseJson(line);
      if (!j || !j->is_object()) continue;
      auto it = j->find("time");
      if (it == j->end() || !it->is_string()) continue;
      auto t = ParseRFC3339(it->get<std::string>());
      if (!t || *t < from || *t > to) continue;
      out.push_back(std::move(line));
    }
  }
  return out;
}

void CaptureCrashes() {}

}  // namespace ruvo::logging
