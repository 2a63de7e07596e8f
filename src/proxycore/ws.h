// WebSocket client transport (RFC 6455): the HTTP/1.1 upgrade with path and host, binary
// frames masked by the client, ping/pong heartbeats, and a strict reader for the
// server's frames (no mask, no reserved bits, control frames whole and short).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxycore/loop.h"
#include "proxycore/stream.h"

namespace ruvo::proxycore::ws {

// "WebSocket: ..." — a refused upgrade or a frame the protocol does not allow.
extern const Error ErrWebSocket;

// The path without early-data parameters: the query's empty items, "ed" and "ed=..."
// are dropped; the bare path when nothing remains.
std::string StripEarlyData(const std::string& path);

// The upgrade request for `key` (the base64 of 16 random bytes).
std::string UpgradeRequest(const std::string& path, const std::string& host, const std::string& key);
// The Sec-WebSocket-Accept value the server must answer `key` with.
std::string AcceptFor(const std::string& key);

// Reads the server's upgrade reply: nothing until the header is complete (at most 8 KiB),
// then ok with the bytes that follow it in `rest`.
class UpgradeReader {
 public:
  explicit UpgradeReader(std::string key) : key_(std::move(key)) {}
  Status Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& rest);
  bool Done() const { return done_; }

 private:
  std::string key_;
  std::string head_;
  bool done_ = false;
};

// Reads server frames. Data payloads go to `data` as they arrive (a frame need not be
// complete); control frames are collected whole.
class FrameReader {
 public:
  struct Events {
    std::vector<std::uint8_t> data;
    std::vector<std::vector<std::uint8_t>> pings;  // payloads to answer with a pong
    bool closed = false;                           // a close frame arrived
  };
  Status Feed(std::span<const std::uint8_t> in, Events& ev);

 private:
  enum class State { Header, Payload } state_ = State::Header;
  std::vector<std::uint8_t> head_;
  std::uint8_t opcode_ = 0;
  std::uint64_t left_ = 0;
  bool in_message_ = false;  // a fragmented data message is open
  std::vector<std::uint8_t> control_;
};

// One client frame with the given mask key.
std::vector<std::uint8_t> EncodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                      const std::uint8_t mask[4]);

// WebSocket over `lower`: writes the upgrade, then carries every Write as a binary
// frame; a ping every `heartbeat` (zero: none).
std::unique_ptr<Stream> NewStream(Loop& loop, std::unique_ptr<Stream> lower, const std::string& path,
                                  const std::string& host, Duration heartbeat);

}  // namespace ruvo::proxycore::ws
