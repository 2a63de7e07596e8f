// The TLS client's parsers of server messages and the spider's HTTP/2 frame reader: the
// first byte picks the parser, the rest is its input.
#include <cstddef>
#include <cstdint>

#include "proxytls/spider.h"
#include "proxytls/wire.h"

using namespace ruvo::proxytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: (void)ParseServerHello(in); break;
    case 1: (void)ParseEncryptedExtensions(in); break;
    case 2: (void)ParseCertificate(in); break;
    case 3: (void)ParseCertificateVerify(in); break;
    case 4: (void)ParseCertificateRequest(in); break;
    case 5: (void)ParseKeyUpdate(in); break;
    case 6: (void)ParseExtensions(in); break;
    case 7: {
      Spider s(data[0] & 8 ? "h2" : "http/1.1", "example.com", "/");
      (void)s.Feed(in);
      break;
    }
  }
  return 0;
}
