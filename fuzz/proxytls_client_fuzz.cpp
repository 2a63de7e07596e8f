// The TLS client's record layer and handshake from its first ClientHello on: whatever
// bytes arrive, in pieces whose size the first byte picks, must end in an error or a
// state, never a crash or a read out of bounds.
#include <cstddef>
#include <cstdint>

#include "proxytls/client.h"

using namespace ruvo::proxytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ClientOptions o;
  o.serverName = "fuzz.example";
  static const char* kFingerprints[] = {"ios", "chrome", "firefox"};
  o.fingerprint = kFingerprints[data[0] % 3];
  auto c = Client::Start(o);
  if (!c) return 0;
  (void)(*c)->TakeOutput();
  const size_t chunk = 1 + (data[0] >> 2);
  for (size_t off = 1; off < size; off += chunk) {
    const size_t n = off + chunk <= size ? chunk : size - off;
    if (!(*c)->Feed(ByteView(data + off, n))) break;
    (void)(*c)->TakeOutput();
  }
  (void)(*c)->Send(ByteView(data, size));
  return 0;
}
