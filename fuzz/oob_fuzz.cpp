// Out-of-band blobs arrive from DNS answers and remote-config services that a censor
// may control: DNS messages, TXT chunks, compact blobs, JSON answers and configuration
// payloads must be refused without harm, whatever their bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oob/config.h"
#include "oob/txt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto wire = ruvo::oob::WireTXTStrings(in);
  (void)ruvo::oob::AssembleTXTBlobs(wire);
  (void)ruvo::oob::TXTRecords(in);
  (void)ruvo::oob::AssembleTXTBlobs({std::string(in)});
  (void)ruvo::oob::ParseCompactBlob(in);
  (void)ruvo::oob::UnquoteTXT(in);
  (void)ruvo::oob::ParseOOBPayload(in);
  (void)ruvo::oob::BlobKind(in);
  return 0;
}
