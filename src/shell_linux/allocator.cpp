#include "shell_linux/allocator.h"

#include <malloc.h>

namespace ruvo::shell {

bool TuneAllocator() {
  const bool mmap = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
  const bool arenas = mallopt(M_ARENA_MAX, kArenaMax) == 1;
  return mmap && arenas;
}

}  // namespace ruvo::shell
