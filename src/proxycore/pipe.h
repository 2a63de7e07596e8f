// One direction of a flow between a caller and the core: a thread-safe queue of chunks
// with a soft capacity, an end (clean or with an error), and wake-ups for either side.
// A chunk is a datagram on UDP flows and any run of bytes on TCP flows.
//
//   auto p = std::make_shared<Pipe>(1 << 20);
//   p->Write(bytes);                 // accepted even past the capacity; true while below it
//   p->Close();                      // end of stream; Close(err) ends it with an error
//   auto c = p->TryRead();           // a chunk, or nothing yet (see Ended/Error)
//   p->ReadFor(buf, deadline);       // blocking read for callers on their own threads
//
// The wake-ups run outside the pipe's lock on whichever thread caused them: OnReadable
// after a write or the end, OnWritable when a read takes the pipe below its capacity.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace ruvo::proxycore {

using Bytes = std::vector<std::uint8_t>;

// "поток закрыт": a write to or read from a pipe whose other side has gone.
extern const Error ErrPipeClosed;

class Pipe {
 public:
  explicit Pipe(std::size_t capacity = 512 * 1024) : capacity_(capacity) {}

  // Queues a chunk (empty chunks are dropped); false once the pipe holds its capacity
  // or more, so a producer that can wait should wait for OnWritable. Fails after Close
  // or after the reader gave up (CloseRead).
  Result<bool> Write(Bytes chunk);
  // The end of the stream: readers see the queued chunks, then the end (or `err`).
  void Close(std::optional<Error> err = std::nullopt);
  // The reader gives up: queued chunks are dropped and later writes fail.
  void CloseRead(std::optional<Error> err = std::nullopt);

  // Non-blocking: the next chunk, if one is queued.
  std::optional<Bytes> TryRead();
  bool Ended() const;                 // closed and drained
  std::optional<ruvo::Error> Err() const;  // the error the pipe was closed with
  bool Full() const;
  std::size_t Chunks() const;  // chunks queued (datagrams on UDP flows)
  bool ReadClosed() const;

  // Blocking read of up to buf.size() bytes (as many queued chunks as fit); 0 at a clean end.
  // Fails with the pipe's error, or with ErrDeadlineExceeded / the context's error.
  Result<std::size_t> Read(std::span<std::uint8_t> buf, const Context& ctx);
  // Blocking read of one whole chunk (datagram flows).
  Result<Bytes> ReadChunk(const Context& ctx);
  // Blocking write that waits while the pipe is full.
  Status WriteWait(std::span<const std::uint8_t> data, const Context& ctx);

  void SetOnReadable(std::function<void()> fn);
  void SetOnWritable(std::function<void()> fn);

 private:
  bool waitLocked(std::unique_lock<std::mutex>& lk, const Context& ctx, const std::function<bool()>& ready,
                  ruvo::Error& why);
  void notifyReadable();
  void notifyWritable();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> chunks_;
  std::size_t front_off_ = 0;  // bytes of the front chunk already read by Read
  std::size_t size_ = 0;
  int waiters_ = 0;  // blocked readers and writers: only they need the condition's wake-up
  bool closed_ = false;
  bool read_closed_ = false;
  std::optional<ruvo::Error> err_;
  std::function<void()> on_readable_;
  std::function<void()> on_writable_;
};

// A flow's two directions. The caller writes `up` and reads `down`; the core reads `up`
// and writes `down`. The flow is over when `down` ends; a caller that abandons a flow
// closes `up` with an error (or calls Cancel).
struct Link {
  std::shared_ptr<Pipe> up = std::make_shared<Pipe>();
  std::shared_ptr<Pipe> down = std::make_shared<Pipe>();
  void Cancel(const ruvo::Error& why) {
    up->Close(why);
    down->CloseRead(why);
  }
};

// The caller's end of a TCP flow as a blocking connection, for callers on their own
// threads (probes, tests). Closing it cancels the flow.
class Conn {
 public:
  explicit Conn(Link link) : link_(std::move(link)) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf, const Context& ctx) { return link_.down->Read(buf, ctx); }
  Status Write(std::span<const std::uint8_t> data, const Context& ctx) { return link_.up->WriteWait(data, ctx); }
  // Half-close: no more data from this side.
  void CloseWrite() { link_.up->Close(); }
  void Close();

 private:
  Link link_;
};

}  // namespace ruvo::proxycore
