// A byte buffer per loop thread for what one call hands up or down, kept with its
// capacity from call to call, so that busy flows do not allocate per read and no
// connection holds a large buffer while it is idle.
//
//   Scratch s;                       // the thread's buffer, emptied
//   engine.Feed(in, s.get(), wire);  // filled ...
//   handler.OnStreamData(s.get());   // ... and consumed before the call returns
//
// Layers nest (TLS hands its plaintext to WebSocket, which takes a Scratch for its
// payload): each depth has its own buffer, up to kDepth; deeper ones allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruvo::proxycore {

class Scratch {
 public:
  Scratch() : shared_(depth() < kDepth), buf_(shared_ ? pool(depth()++) : local_) { buf_.clear(); }
  ~Scratch() {
    if (!shared_) return;
    --depth();
    if (buf_.capacity() > kKeep) std::vector<std::uint8_t>().swap(buf_);  // an outsized burst
    else buf_.clear();
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::vector<std::uint8_t>& get() { return buf_; }

 private:
  static constexpr int kDepth = 4;
  static constexpr std::size_t kKeep = 4 << 20;
  static int& depth() {
    static thread_local int d = 0;
    return d;
  }
  static std::vector<std::uint8_t>& pool(int i) {
    static thread_local std::vector<std::uint8_t> v[kDepth];
    return v[i];
  }
  bool shared_;
  std::vector<std::uint8_t> local_;
  std::vector<std::uint8_t>& buf_;
};

}  // namespace ruvo::proxycore
