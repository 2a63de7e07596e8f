#include "svchost/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/files.h"

namespace ruvo::svchost {

Status RotatingFile::openLocked() {
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return Fail(SysError("open " + path_, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat " + path_, errno));
  f_ = std::move(fd);
  size_ = st.st_size;
  return Ok();
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (!f_) {
    if (auto st = openLocked(); !st) return st;
  }
  if (size_ > 0 && size_ + static_cast<std::int64_t>(data.size()) > max_) {
    f_.Close();
    const std::string old = path_ + ".1";
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) return Fail(SysError("unlink " + old, errno));
    if (::rename(path_.c_str(), old.c_str()) != 0) return Fail(SysError("rename " + path_, errno));
    if (auto st = openLocked(); !st) return st;
  }
  if (WriteAll(f_.get(), data)) {
    size_ += static_cast<std::int64_t>(data.size());
    return Ok();
  }
  const int err = errno;
  // A write that stopped part-way still counts what reached the file.
  struct stat st {};
  if (::fstat(f_.get(), &st) == 0) size_ = st.st_size;
  return Fail(SysError("write " + path_, err));
}

Status RotatingFile::Close() {
  std::lock_guard lk(mu_);
  if (int err = f_.Close(); err != 0) return Fail(SysError("close " + path_, err));
  return Ok();
}

Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::string& path, std::int64_t max) {
  auto f = std::make_unique<RotatingFile>(path, max);
  std::lock_guard lk(f->mu_);
  if (auto st = f->openLocked(); !st) return Fail(st.error());
  return f;
}

}  // namespace ruvo::svchost
