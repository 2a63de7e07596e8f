// One owned file descriptor: closed when its owner goes, moved but never copied.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return Fail(...);                 // open failed: nothing to close
//   ::read(fd.get(), buf, n);
//   int raw = fd.release();                    // hand it on; the owner no longer closes it
//   fd.reset(::socket(...));                   // closes the old one, owns the new one
//   if (int err = fd.Close(); err != 0) ...    // close now and see its error (after fsync)
//
// A negative value means "no descriptor"; -1 is what a default or moved-from owner holds.
// Not thread-safe: one owner at a time, like the descriptor number it holds.
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace ruvo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the owner holds -1 afterwards.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes `fd` instead. The close's result is
  // not looked at: use Close where it matters.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }

  // Closes the held descriptor now; 0, or the errno of a failed close. The owner holds
  // -1 afterwards either way (Linux frees the number even when close reports an error).
  // Closing an empty owner is 0.
  int Close() noexcept {
    int old = std::exchange(fd_, -1);
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace ruvo
