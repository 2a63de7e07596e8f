// The process's allocator policy (glibc malloc), set once at the top of main, before any
// thread starts, in every role of the executable (window, service, command-line modes).
//
// glibc raises its mmap threshold to the size of any mmapped block that is freed (up to
// 32 MiB) and its trim threshold to twice that. After the first tunnel session has freed
// its batch buffers (the AmneziaWG receive ring is 4 MiB), every later session's
// buffers of that size come from the heap arena of the thread that allocates them, and
// an arena keeps freed memory resident unless more than the trim threshold lies free at
// its top. Each session's worker threads are new threads, often given another of the up
// to 8 × cores arenas, so every reconnect left a few megabytes resident in one more
// arena until all of them held some (about 40 MB over a hundred reconnects).
//
// Fixing the mmap threshold at glibc's initial 128 KiB turns that adjustment off: blocks
// of 128 KiB and more are always mapped on their own and unmapped when freed, and the
// trim threshold stays at its 128 KiB default.
//
// Smaller blocks still come from the arena of the thread that asks: the API client's
// TLS connections, the telemetry jobs and the engine's tasks each run on threads of
// their own, and the free fragments they leave in many arenas added up to about 8 MB
// over 200 reconnects of the program alone. Two arenas hold them to about 1 MB; the data
// plane allocates its buffers once per session, not per packet, so sharing two arenas
// costs it nothing measurable.
#pragma once

#include <cstddef>

namespace ruvo::shell {

// Blocks of at least this many bytes get their own mapping.
inline constexpr std::size_t kMmapThreshold = 128 * 1024;

// At most this many malloc arenas for the whole process.
inline constexpr int kArenaMax = 2;

// Applies the policy; false when the allocator refused it (another allocator, such as
// a sanitizer's, may ignore it).
bool TuneAllocator();

}  // namespace ruvo::shell
