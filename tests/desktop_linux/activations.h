// Test helper: collects what a handler was called with, from any thread, and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ruvo::desktop::testing {

class Collected {
 public:
  void Add(std::string v) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // The n-th item (from 0) once it is there; nullopt after `limit` (a bound for a broken
  // peer, not a timing check).
  std::optional<std::string> Wait(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return items_.size() > n; })) return std::nullopt;
    return items_[n];
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

}  // namespace ruvo::desktop::testing
