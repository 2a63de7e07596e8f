// A VLESS TCP flow with the vision flow over a secure stream: the request header goes out
// with the first padded frame, the response header is stripped, the server's frames are
// unpadded, and once the inner TLS 1.3 handshake is over each direction leaves the secure
// channel and copies bytes directly over the connection (the DirectSwitch of the stream
// below). A secure channel that cannot be left keeps carrying the flow after the padding.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "proxycore/stream.h"

namespace ruvo::proxycore::vision {

// `header` is the VLESS request header (with the flow in its addons); `direct` is the
// switch of the secure stream inside `lower` (null: none).
std::unique_ptr<Stream> NewStream(std::unique_ptr<Stream> lower, std::vector<std::uint8_t> header,
                                  const std::uint8_t userId[16], DirectSwitch* direct);

}  // namespace ruvo::proxycore::vision
