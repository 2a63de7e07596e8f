// Mux.Cool: many flows as sessions of one VLESS connection (command 3). A frame is a
// 2-byte metadata length, the metadata (session id, status New/Keep/End/KeepAlive, option
// bits "data follows" and "error", and for New — and for Keep on UDP sessions when the
// server names the datagram's source — network, port and address), then when the data
// bit is set a 2-byte length and that many bytes. On UDP sessions each frame's data is one
// datagram.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxycore/config.h"
#include "proxycore/loop.h"
#include "proxycore/stream.h"

namespace ruvo::proxycore::mux {

// "Mux.Cool: ..." — a frame the protocol does not allow.
extern const Error ErrMux;

enum class SessionStatus : std::uint8_t { New = 1, Keep = 2, End = 3, KeepAlive = 4 };
constexpr std::uint8_t kOptionData = 0x01, kOptionError = 0x02;
constexpr std::size_t kMaxMetadata = 512;

struct Frame {
  std::uint16_t session = 0;
  SessionStatus status = SessionStatus::Keep;
  std::uint8_t option = 0;
  std::optional<Network> network;  // New, and Keep with a source address
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> data;
  // A frame whose lengths hold but whose metadata is refused (longer than kMaxMetadata,
  // an address cut short or of an unknown kind): it fails its own session only.
  std::optional<Error> refused;
};

Result<std::vector<std::uint8_t>> EncodeFrame(const Frame& f);

// Reads frames from the server's byte stream, in any split. A failure means the stream
// cannot be framed any further (it fails every session of the connection).
class FrameReader {
 public:
  Status Feed(std::span<const std::uint8_t> in, std::vector<Frame>& out);
  // Bytes of a frame not yet complete (a stream ending here was cut inside a frame).
  std::size_t Pending() const { return buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
};

// The sessions of one outbound on one loop: each Open picks a connection with room
// (fewer than `concurrency` sessions) or starts a new one with `dial`, which returns the
// VLESS stream (command Mux) to the server. Connections left without sessions close after
// an idle while.
class Pool {
 public:
  using Dial = std::function<Result<std::unique_ptr<Stream>>()>;
  Pool(Loop& loop, int concurrency, Dial dial);
  ~Pool();
  // A session stream to `host:port` over `net`; its first Write goes out with New.
  Result<std::unique_ptr<Stream>> Open(Network net, const std::string& host, std::uint16_t port);
  // Open connections (for tests).
  std::size_t Connections() const;

  struct Conn;

 private:
  Loop& loop_;
  int concurrency_;
  Dial dial_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace ruvo::proxycore::mux
