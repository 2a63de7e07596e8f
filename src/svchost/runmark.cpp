#include "svchost/runmark.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace ruvo::svchost {

Result<std::string> TakeRunMark(const std::string& path, int pid, Time now) {
  std::string prev;
  // A mark is one short line; a file far longer than that is not a mark of ours.
  auto got = ReadFile(path, 4096);
  if (got) {
    prev = TrimSpace(*got);
    if (prev.empty()) return Fail(Error::New("метка без данных"));
  } else if (!Is(got.error(), ErrNotExist)) {
    return Fail(Error::New("метка не читается: " + got.error().Message()));
  }
  const std::string mark =
      fmt::format("pid={} started={}\n", pid, FormatRFC3339Seconds(now, LocalOffsetSeconds(now)));
  if (auto st = WriteFileAtomic(path, mark, 0600); !st) return Fail(st.error());
  return prev;
}

Status ClearRunMark(const std::string& path) {
  if (auto st = RemoveFile(path); !st && !Is(st.error(), ErrNotExist)) return st;
  return Ok();
}

}  // namespace ruvo::svchost
