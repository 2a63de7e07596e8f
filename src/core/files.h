// Whole-file reads and writes for the program's state files.
//
//   auto text = ReadFile(path);                       // Result<std::string>
//   if (!text && Is(text.error(), ErrNotExist)) ...   // the file is not there
//   auto st = WriteFileAtomic(path, bytes, 0600);     // via path + ".tmp", then rename
//
// A state file is never left half-written: the new content goes to the ".tmp" name
// first, is flushed to disk, and only then replaces the old file in one rename.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/error.h"

namespace ruvo {

// The cause of every failure to read or remove a file that does not exist.
extern const Error ErrNotExist;

// The file's whole content. A missing file gives an error that wraps ErrNotExist; a
// file longer than `maxBytes` is not read to its end but refused.
Result<std::string> ReadFile(const std::string& path, size_t maxBytes = SIZE_MAX);

// Writes `data` to path + ".tmp" (created with `mode`, which is also applied when the
// temporary file existed already), flushes it and renames it over `path`. On failure
// the temporary file is removed and `path` keeps its previous content.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Removes the file. A missing file gives an error that wraps ErrNotExist.
Status RemoveFile(const std::string& path);

// Creates the directory and any missing parents with `mode`. Existing directories
// are left as they are.
Status MakeDirs(const std::string& path, mode_t mode = 0700);

// Writes all of `data` to `fd`, through short writes and interruptions; false, with
// errno set, when a write fails.
bool WriteAll(int fd, std::string_view data);

// dir + "/" + name, without doubling a separator.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace ruvo
