// Frames of the service pipe: a 4-byte big-endian payload length followed by the payload,
// at most 1 MiB. Frames run over any byte stream (a socket here, a named pipe on Windows).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ruvo::servicepipe {

inline constexpr std::size_t kMaxFramePayload = 1048576;

inline const Error ErrFrameTooLarge = Error::New("winsvc: кадр больше 1 МБ");
inline const Error ErrForeignPipe = Error::New("winsvc: канал RuvoVPN открыт чужим процессом");
// The other end closed the stream.
inline const Error ErrEndOfStream = Error::New("EOF");

// A byte stream. Read returns 0 only at the end of the stream; Write may write fewer
// bytes than asked and is then called again with the rest.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

// Writes one frame from a single buffer (header and payload), which is zeroed afterwards
// since payloads may carry the device's private key.
ruvo::Status WriteFrame(Stream& w, std::string_view payload);
// Reads exactly one frame; a short read (end of stream included) is an error, and so is
// an announced length over the limit.
Result<std::string> ReadFrame(Stream& r);

}  // namespace ruvo::servicepipe
