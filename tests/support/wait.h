// Test fixtures for waiting on what other threads and processes do, instead of sleeping:
// lines a component logs, kept with a condition to wait on, and a file that another
// process creates (inotify on its folder).
//
//   testing::Lines log;
//   opts.log = [&](auto, std::string_view m) { log.Add(m); };
//   ASSERT_TRUE(log.WaitFor("handshake complete"));           // the first such line
//   ASSERT_TRUE(log.WaitChecked([&] { return dev.IsUp(); }));  // re-checked on each line
//   ASSERT_TRUE(testing::WaitForFile("/run/peer/ctl.sock", 10s));
//
// The limits bound a broken peer; they are not timing checks.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::testing {

// Lines recorded from any thread; waits wake on every new line.
class Lines {
 public:
  void Add(std::string_view line) {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  }
  std::vector<std::string> All() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The number of lines that contain `part`.
  size_t Count(std::string_view part) const {
    std::lock_guard lk(mu_);
    return countLocked(part);
  }
  // Waits until `n` lines contain `part`; false when `limit` passes first.
  bool WaitFor(std::string_view part, size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return countLocked(part) >= n; });
  }
  // Waits until `pred` holds. It is checked at once and again after every new line,
  // outside this object's lock, so that it may call into the component that logs (which
  // may log under its own locks). False when `limit` passes first.
  template <class Pred>
  bool WaitChecked(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t seen;
      {
        std::lock_guard lk(mu_);
        seen = lines_.size();
      }
      if (pred()) return true;
      std::unique_lock lk(mu_);
      if (!cv_.wait_until(lk, until, [&] { return lines_.size() != seen; })) {
        lk.unlock();
        return pred();
      }
    }
  }

 private:
  size_t countLocked(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Waits for `path` to exist, woken by inotify on its folder (which must exist); false when
// `limit` passes first. The check follows the watch, so a file made in between is seen.
inline bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const std::filesystem::path p(path);
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const bool watching = ::inotify_add_watch(fd, p.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool found = false;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) {
      found = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!watching || left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace ruvo::testing
