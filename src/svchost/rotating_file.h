// A log file with one generation of history: once a write would take the file past its
// limit, the file becomes path + ".1" (replacing an older one) and a new file is started.
// A single write larger than the limit still goes whole into an empty file.
//
//   auto f = OpenRotatingFile(LogPath(), kServiceLogMax);   // Result<unique_ptr<RotatingFile>>
//   (*f)->Write(line);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

namespace ruvo::svchost {

// The service log's limit: 4 MiB.
inline constexpr std::int64_t kServiceLogMax = 4 * 1024 * 1024;

class RotatingFile {
 public:
  RotatingFile(std::string path, std::int64_t max) : path_(std::move(path)), max_(max) {}
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends the bytes whole (reopening the file first when it is closed); writes are
  // serialised.
  Status Write(std::string_view data);
  Status Close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::string& path, std::int64_t max);
  Status openLocked();

  const std::string path_;
  const std::int64_t max_;
  std::mutex mu_;
  UniqueFd f_;
  std::int64_t size_ = 0;
};

// Opens (creates 0600, appends) the file and takes its size.
Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::string& path, std::int64_t max);

}  // namespace ruvo::svchost
