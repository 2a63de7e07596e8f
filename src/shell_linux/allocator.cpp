#include "shell_linux/allocator.h"

#include <malloc.h>

namespace ruvo::shell {

bool TuneAllocator() { return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1; }

}  // namespace ruvo::shell
