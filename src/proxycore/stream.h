// Layered byte streams on one event loop: a socket at the bottom, then TLS (or any other
// secure channel), WebSocket, VLESS, each a Stream over the one below. All calls and all
// callbacks happen on the owning loop's thread.
//
// A Stream accepts writes at once (it buffers until it is connected, its handshake is
// done, or the socket can take more) and reports arrivals and its end to its handler.
// On packet flows (UDP) each Write is one datagram and each OnStreamData is one datagram.
//
// Plugging in a sans-IO secure channel (the hand-written TLS 1.3 client with REALITY, a
// fingerprinted ClientHello): implement SecureEngine — bytes from the network in,
// plaintext and bytes for the network out — and hand a factory for it in
// InstanceOptions::secureEngines; SecureStream (secure_stream.h) runs any SecureEngine
// over the stream below it, so the engine never sees a socket or the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace ruvo::proxycore {

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void OnStreamData(std::span<const std::uint8_t> data) = 0;
  // The stream is over: nullopt for a clean end of the peer's data, else why it failed.
  // No callback follows.
  virtual void OnStreamEnd(const std::optional<Error>& err) = 0;
  // The stream's buffered output fell to its low mark after it had passed the high mark.
  virtual void OnStreamWritable() = 0;
  // The stream is usable end to end: connected, and its handshake (if any) is done.
  virtual void OnStreamOpen() {}
};

class Stream {
 public:
  // Output buffered past this makes WantsMore false; OnStreamWritable follows once the
  // buffer has drained to a quarter of it.
  static constexpr std::size_t kHighMark = 1 << 20;

  virtual ~Stream() = default;
  // Begins connecting / the handshake; callbacks go to `h` from now on.
  virtual void Start(StreamHandler* h) = 0;
  virtual void Write(std::span<const std::uint8_t> data) = 0;
  // No more data from this side (TCP half-close where the layer has one).
  virtual void ShutdownWrite() = 0;
  // Pauses or resumes delivery of arriving data (back-pressure from the reader).
  virtual void SetReading(bool on) = 0;
  // Bytes accepted but not yet handed to the layer below or the socket.
  virtual std::size_t Buffered() const = 0;
  bool WantsMore() const { return Buffered() < kHighMark; }
};

// A sans-IO secure channel. Every call may produce bytes for the network in `wire` and
// decrypted bytes in `plain`; a failure is final (the stream fails with it).
class SecureEngine {
 public:
  virtual ~SecureEngine() = default;
  // The first flight of the handshake.
  virtual Status Start(std::vector<std::uint8_t>& wire) = 0;
  // Bytes received from the network.
  virtual Status Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& plain,
                      std::vector<std::uint8_t>& wire) = 0;
  // Plaintext to send; SecureStream calls it only once Established() holds.
  virtual Status Send(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& wire) = 0;
  // No more plaintext from this side (TLS: close_notify), after what was sent before;
  // the engine keeps decrypting what the peer still sends.
  virtual Status CloseWrite(std::vector<std::uint8_t>& wire) = 0;
  virtual bool Established() const = 0;
  // The peer ended the channel cleanly (close_notify).
  virtual bool PeerClosed() const = 0;
  // The application protocol agreed in the handshake ("" when none).
  virtual std::string Alpn() const = 0;
  // A failure already decided while the channel still runs for the peer's sake (a REALITY
  // client that reached the real site finishes its visit like a browser first); it is
  // what the stream reports should the stream below end before the engine fails.
  virtual std::optional<Error> PendingFailure() const { return std::nullopt; }

  // Leaving the channel mid-stream (the vision flow's direct copy). An engine that can
  // says so in CanDetach and implements the three calls below.
  virtual bool CanDetach() const { return false; }
  // With the pause on, Feed opens at most one application-data record per call and keeps
  // the rest of its input; Feed with no input goes on.
  virtual void PauseAfterData(bool /*on*/) {}
  // The bytes received but not yet read as records, handed back; the engine reads no
  // more.
  virtual std::vector<std::uint8_t> DetachRead() { return {}; }
  // Later Sends are refused and nothing more is written: the caller writes to the
  // connection itself.
  virtual void DetachWrite() {}
};

// A secure stream that a flow can leave mid-stream (the vision flow's direct copy): the
// flow above asks it to deliver one record at a time, and then to pass bytes through
// without the channel, each direction on its own.
class DirectSwitch {
 public:
  virtual ~DirectSwitch() = default;
  // The engine below can be left.
  virtual bool CanDetach() const = 0;
  // Deliver what arrives one record per OnStreamData, so that the reader can stop at a
  // record boundary.
  virtual void PauseAfterData(bool on) = 0;
  // From the end of the record being delivered, bytes from the connection go up as they
  // are. Called from within OnStreamData.
  virtual void DetachRead() = 0;
  // From now on writes go to the connection as they are.
  virtual void DetachWrite() = 0;
};

}  // namespace ruvo::proxycore
