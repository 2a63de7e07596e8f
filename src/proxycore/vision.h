// The XTLS vision flow ("xtls-rprx-vision"), its wire pieces as pure functions:
//
//   - padding frames: [user id, first frame only] command(1) content length(2)
//     padding length(2) content padding, both lengths big-endian. Command 0 continues
//     the padding, 1 ends it (plain bytes follow inside the secure channel), 2 ends it and
//     switches to direct copy (raw bytes follow on the connection itself, after the
//     secure channel's record that carried the end of this frame);
//   - the sniffing of the inner stream: a TLS ClientHello going out, a TLS ServerHello
//     coming back with its version and cipher suite (direct copy needs TLS 1.3 with a
//     cipher other than TLS_AES_128_CCM_8_SHA256), and whether a chunk is made only of
//     whole TLS application-data records;
//   - the sender's rule that picks each chunk's command (Sender) and the receiver's
//     streaming reader of frames (Unpadder).
//
// Nothing here does I/O; randomness comes in as an argument so that every output is
// reproducible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ruvo::proxycore::vision {

inline constexpr std::string_view kFlow = "xtls-rprx-vision";

enum class Command : std::uint8_t { Continue = 0, End = 1, Direct = 2 };

// The sender's buffer size: a frame with its user id never exceeds it.
inline constexpr std::size_t kBufferSize = 8192;
inline constexpr std::size_t kUserIdSize = 16;
inline constexpr std::size_t kFrameHeader = 5;
// Chunks of this size or more are cut in two before padding.
inline constexpr std::size_t kReshapeAt = kBufferSize - kUserIdSize - kFrameHeader;
// How many chunks (both directions together) are looked at for the inner TLS handshake.
inline constexpr int kPacketsToFilter = 8;
// The longest frame accepted from a server (content and padding). Senders keep frames to
// their buffer (8192 bytes with Xray's, larger with others'); the reader streams, so the
// bound only refuses headers no sender writes.
inline constexpr std::size_t kMaxFrame = 0xffff;

// "vision: ..." — a padded stream the flow does not allow.
extern const Error ErrBadPadding;

// The padding length for `contentLen` bytes: for a long padding of less than 900 bytes of
// content, 900 - contentLen plus `random` mod 500; otherwise `random` mod 256; never more
// than a buffer leaves after the content.
std::uint16_t PaddingLength(std::size_t contentLen, bool longPadding, std::uint32_t random);

// Appends one frame. `userId` is written in front when not null. Content is at most
// 65535 bytes (the sender keeps it below kReshapeAt).
void AppendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> content, Command cmd,
                 const std::uint8_t* userId, std::uint16_t paddingLen);

// The run is nothing but whole TLS application-data records (17 03 03 len ...).
bool IsCompleteRecord(std::span<const std::uint8_t> b);
// A chunk of kReshapeAt bytes or more cut in two: at the last application-data record
// header when it sits between kFrameHeader+kUserIdSize and kReshapeAt, else in the middle.
// Smaller chunks come back whole.
std::vector<std::span<const std::uint8_t>> Reshape(std::span<const std::uint8_t> b);

// What the first chunks of the inner stream show. Shared by both directions of a flow.
struct TlsFilter {
  int packetsLeft = kPacketsToFilter;
  bool isTls = false;           // a ClientHello or ServerHello was seen
  bool isTls12OrAbove = false;  // a ServerHello was seen
  bool enableDirect = false;    // the ServerHello chose TLS 1.3 with a cipher direct copy allows
  std::uint16_t cipher = 0;

  bool Active() const { return packetsLeft > 0; }
  // Looks at one chunk (a write going out, or the content of what came back).
  void Look(std::span<const std::uint8_t> chunk);

 private:
  void lookServerHello(std::span<const std::uint8_t> msg);
  std::vector<std::uint8_t> hello_;  // a ServerHello record still arriving
  std::size_t helloWant_ = 0;
};

// The sending side: pads chunks until the inner stream shows where padding ends.
class Sender {
 public:
  // `random` gives a uniform 32-bit value per frame. Without `canDirect` (a secure channel
  // that cannot be left) the padding ends with End where it would switch to direct copy.
  Sender(const std::uint8_t userId[16], bool canDirect, std::function<std::uint32_t()> random);

  // The bytes to send for one outgoing chunk, which the filter has already seen: frames
  // while padding, the chunk as it is after. DirectNow() turns true with the frame that
  // ends in Direct: what follows goes on the raw connection.
  void Write(std::span<const std::uint8_t> chunk, const TlsFilter& filter, std::vector<std::uint8_t>& out);
  // An empty long-padded frame, for a request that goes out before any data.
  void WriteEmpty(std::vector<std::uint8_t>& out);
  bool Padding() const { return padding_; }
  bool DirectNow() const { return direct_; }

 private:
  void frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> c, Command cmd, bool longPadding);
  std::uint8_t userId_[16];
  bool idSent_ = false;
  bool canDirect_;
  std::function<std::uint32_t()> random_;
  bool padding_ = true;
  bool direct_ = false;
};

// The receiving side: reads frames from a padded stream in any fragmentation.
class Unpadder {
 public:
  explicit Unpadder(const std::uint8_t userId[16]);

  // Takes the next bytes; content goes to `out`. Once the frame with the final command
  // has been read, the rest of `in` (and of later calls) is plain and goes to `out` as it
  // is. Fails on a stream that does not begin with the user id, an unknown command, or a
  // frame longer than kMaxFrame; every later call fails the same way.
  Status Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  // The final frame (End or Direct) is read.
  bool Ended() const { return state_ == State::Plain; }
  Command Final() const { return cmd_; }
  // Bytes of a frame are still owed (a stream ending now is truncated).
  bool MidFrame() const;

 private:
  enum class State { UserId, Header, Content, Padding, Plain, Failed } state_ = State::UserId;
  std::uint8_t userId_[16];
  std::uint8_t hdr_[kUserIdSize];
  std::size_t got_ = 0;
  Command cmd_ = Command::Continue;
  std::size_t content_ = 0, padding_ = 0;
  std::optional<Error> err_;
};

}  // namespace ruvo::proxycore::vision
