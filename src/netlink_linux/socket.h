// The project's one rtnetlink client, on libmnl: single requests that the kernel
// acknowledges (links, addresses and routes the tunnel device changes) and dumps of whole
// tables (the interface enumeration). Every exchange waits under a time limit.
//
//   auto sock = Socket::Open();                      // in the calling thread's namespace
//   Message m(RTM_NEWLINK, 0);
//   m.Body(ifinfomsg{.ifi_index = idx});
//   m.AttrU32(IFLA_MTU, 1420);
//   auto replies = sock->Request(m, 5s);            // Result<std::vector<Reply>>
//
//   Message d(RTM_GETLINK, 0);
//   d.Body(ifinfomsg{.ifi_family = AF_UNSPEC});
//   auto links = sock->Dump(d, 5s);                 // every RTM_NEWLINK of the table
//
// A refusal comes back as an error that carries the kernel's error number (ErrnoOf) and,
// where the kernel gives one, its extended message. A dump the kernel reports as
// interrupted (the table changed while it ran) is read again a few times and fails with
// ErrDumpInterrupted only when it keeps changing; a failed or interrupted dump hands out
// nothing.
//
// A socket belongs to the network namespace of the thread that opened it. One socket is
// used by one thread at a time. It is opened close-on-exec, so children never inherit it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

struct mnl_socket;

namespace ruvo::netlink {

// How long one exchange may wait unless the caller says otherwise.
inline constexpr Duration kTimeout = std::chrono::seconds(5);

// The table kept changing while it was read, on every try.
extern const Error ErrDumpInterrupted;

using Bytes = std::span<const std::uint8_t>;

// One request under construction: the netlink header's type and flags, a fixed body,
// then attributes, each padded to four bytes. Body comes before any attribute.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags);

  template <class T>
  void Body(const T& body) {
    this->body(&body, sizeof body);
  }
  void Attr(std::uint16_t type, const void* data, size_t len);
  void AttrU32(std::uint16_t type, std::uint32_t v) { Attr(type, &v, sizeof v); }
  // The string with its terminating NUL, as the kernel expects for names.
  void AttrString(std::uint16_t type, std::string_view s);

 private:
  friend class Socket;
  void body(const void* data, size_t len);

  std::vector<std::uint8_t> buf_;
  bool overflow_ = false;  // an attribute did not fit; the request is refused when sent
};

// One answer other than the acknowledgement or the end of a dump: its type and payload
// (what follows the netlink header).
struct Reply {
  std::uint16_t Type = 0;
  std::vector<std::uint8_t> Payload;
};

class Socket {
 public:
  static Result<Socket> Open();

  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  ~Socket();

  // Sends the message with NLM_F_REQUEST | NLM_F_ACK added to its flags and waits up to
  // `limit` for the acknowledgement. Returns the answers that came before it (the route
  // of an RTM_GETROUTE, for instance).
  Result<std::vector<Reply>> Request(const Message& m, Duration limit = kTimeout);

  // Sends the message with NLM_F_REQUEST | NLM_F_DUMP added and collects every answer
  // until the dump ends, all within `limit` per try.
  Result<std::vector<Reply>> Dump(const Message& m, Duration limit = kTimeout);

 private:
  struct Closer {
    void operator()(mnl_socket* s) const;
  };
  explicit Socket(mnl_socket* s);
  Result<std::vector<Reply>> exchange(const Message& m, std::uint16_t flags, Duration limit);

  std::unique_ptr<mnl_socket, Closer> sock_;
  std::uint32_t port_ = 0;
  std::uint32_t seq_ = 0;
};

// Calls fn(type, payload) for each well-formed attribute of a netlink attribute stream;
// a malformed attribute ends the walk. The type has the nested and byte-order flags
// masked off.
void ForEachAttr(Bytes data, const std::function<void(int, Bytes)>& fn);

// The attributes that follow a fixed header of `headerSize` bytes at the start of a
// payload (aligned as the kernel aligns it); empty when the payload is shorter.
Bytes AttrsAfter(Bytes payload, size_t headerSize);

}  // namespace ruvo::netlink
