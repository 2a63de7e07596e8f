// Runs reconnect-like rounds against the process allocator and prints how much freed
// memory the allocator still holds. Built without sanitizers (they bring their own
// allocator), so that glibc's malloc is the one measured.
//
//   allocator_probe tuned     # with the executable's allocator policy
//   allocator_probe default   # glibc as it starts
//
// Each round stands for one tunnel session: two worker threads start, each allocates a
// session buffer of the data plane's size, writes it, frees it and ends. Prints
// "held=<free bytes inside the heaps> mapped=<bytes in separate mappings>".
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "shell_linux/allocator.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tuned") {
    if (!ruvo::shell::TuneAllocator()) {
      std::puts("policy refused");
      return 1;
    }
  } else if (mode != "default") {
    std::puts("usage: allocator_probe tuned|default");
    return 2;
  }
  constexpr std::size_t kReceiveRing = 64 * 65536;  // the AmneziaWG receive buffers
  constexpr std::size_t kSendBatch = 128 * 1484;    // the send batch at MTU 1420
  auto worker = [](std::size_t size) {
    auto* p = static_cast<unsigned char*>(std::malloc(size));
    if (p == nullptr) std::abort();
    std::memset(p, 0x5a, size);
    std::free(p);
  };
  for (int round = 0; round < 12; ++round) {
    std::thread rx(worker, kReceiveRing), tx(worker, kSendBatch);
    rx.join();
    tx.join();
  }
  const struct mallinfo2 m = mallinfo2();
  std::printf("held=%zu mapped=%zu\n", m.fordblks, m.hblkhd);
  return 0;
}
