// Sliding anti-replay window over transport counters (a ring of 64-bit blocks, after
// RFC 6479): accepts each counter once, anything older than the window is refused, and
// counters at or above `limit` are refused outright. Not thread-safe: the receive path
// that validates a keypair's counters owns its filter.
#pragma once

#include <array>
#include <cstdint>

namespace ruvo::awg {

class ReplayFilter {
 public:
  static constexpr std::uint64_t kBlockBits = 64;
  static constexpr std::uint64_t kRingBlocks = 128;  // 8192 bits
  static constexpr std::uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  void Reset() {
    last_ = 0;
    ring_.fill(0);
  }

  // True when `counter` is new and inside the window (and records it).
  bool Validate(std::uint64_t counter, std::uint64_t limit) {
    if (counter >= limit) return false;
    std::uint64_t block = counter / kBlockBits;
    if (counter > last_) {
      const std::uint64_t current = last_ / kBlockBits;
      std::uint64_t diff = block - current;
      if (diff > kRingBlocks) diff = kRingBlocks;
      for (std::uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindowSize) {
      return false;
    }
    block %= kRingBlocks;
    const std::uint64_t bit = std::uint64_t(1) << (counter % kBlockBits);
    const std::uint64_t old = ring_[block];
    ring_[block] = old | bit;
    return (old & bit) == 0;
  }

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kRingBlocks> ring_{};
};

}  // namespace ruvo::awg
