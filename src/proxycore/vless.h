// VLESS, protocol version 0: the request header (version, user id, addons carrying the
// flow, command, destination), the response header (version, addons), and UDP payloads
// framed by a 2-byte big-endian length in both directions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxycore/config.h"
#include "proxycore/stream.h"

namespace ruvo::proxycore::vless {

enum class Command : std::uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

// "ответ VLESS: ..." — a server reply the protocol does not allow.
extern const Error ErrBadResponse;

// The request header for `host` (a literal address or a name of at most 255 bytes).
Result<std::vector<std::uint8_t>> EncodeRequest(const std::uint8_t uuid[16], const std::string& flow,
                                                Command cmd, const std::string& host, std::uint16_t port);

// Reads the response header from the first bytes of the reply.
class ResponseParser {
 public:
  // Takes the next bytes; once the header is complete, the bytes that follow it are
  // payload and go to `payload`. Fails on a version other than 0.
  Status Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& payload);
  bool Done() const { return state_ == State::Done; }

 private:
  enum class State { Version, AddonsLen, Addons, Done } state_ = State::Version;
  std::size_t addons_left_ = 0;
};

// Splits a stream of length-prefixed UDP payloads into datagrams.
class UdpDeframer {
 public:
  // Appends every whole datagram in `in` (with bytes held from earlier calls) to `out`.
  void Feed(std::span<const std::uint8_t> in, std::vector<std::vector<std::uint8_t>>& out);
  std::size_t Held() const { return buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
};

// A VLESS flow over `lower`: writes the request header first, strips the response
// header, and frames datagrams for UDP.
std::unique_ptr<Stream> NewStream(std::unique_ptr<Stream> lower, std::vector<std::uint8_t> header, Network net);

}  // namespace ruvo::proxycore::vless
