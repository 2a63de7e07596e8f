// A small rtnetlink request client for the changes the tunnel device makes: links,
// addresses and routes. Every request asks for an acknowledgement and waits for it under
// a time limit; a refusal comes back as an error that carries the kernel's error code
// (ErrnoOf) and, where the kernel gives one, its extended message.
//
//   auto sock = Socket::Open();                      // in the calling thread's namespace
//   Message m(RTM_NEWLINK, 0);
//   m.Body(ifinfomsg{.ifi_index = idx});
//   m.AttrU32(IFLA_MTU, 1420);
//   auto replies = sock->Request(m, 5s);            // Result<std::vector<Reply>>
//
// Reading whole tables (dumps) is netguard's job (netguard_linux/enumerate.h); this client is
// for single requests and for the occasional single-answer query (RTM_GETROUTE).
//
// A socket belongs to the network namespace of the thread that opened it. One socket is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace ruvo::tunnel::linuxdev {

// How long one request may wait for its acknowledgement unless the caller says otherwise.
inline constexpr Duration kNetlinkTimeout = std::chrono::seconds(5);

// The system error code behind an error, carried as its payload.
struct SysErrno {
  int Code = 0;
};

// The system error code carried somewhere in the chain, 0 when none.
int ErrnoOf(const Error& e);

// An error "<what>: <strerror>" that carries the code.
Error SysError(std::string_view what, int code);

// One request under construction: the netlink header's type and flags, a fixed body and
// attributes, each padded to four bytes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags) : type_(type), flags_(flags) {}

  template <class T>
  void Body(const T& body) {
    append(&body, sizeof body);
  }
  void Attr(std::uint16_t type, const void* data, size_t len);
  void AttrU32(std::uint16_t type, std::uint32_t v) { Attr(type, &v, sizeof v); }
  // The string with its terminating NUL, as the kernel expects for names.
  void AttrString(std::uint16_t type, std::string_view s);

  std::uint16_t Type() const { return type_; }
  std::uint16_t Flags() const { return flags_; }
  const std::vector<std::uint8_t>& Payload() const { return payload_; }

 private:
  void append(const void* data, size_t len);
  std::uint16_t type_;
  std::uint16_t flags_;
  std::vector<std::uint8_t> payload_;
};

// One answer other than the acknowledgement: its type and payload (after the header).
struct Reply {
  std::uint16_t Type = 0;
  std::vector<std::uint8_t> Payload;
};

class Socket {
 public:
  static Result<Socket> Open();

  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  ~Socket();

  // Sends the message with NLM_F_REQUEST | NLM_F_ACK added to its flags and waits up to
  // `limit` for the acknowledgement. Returns the answers that came before it (the route
  // of an RTM_GETROUTE, for instance); a refusal fails with the kernel's code.
  Result<std::vector<Reply>> Request(const Message& m, Duration limit = kNetlinkTimeout);

 private:
  Socket() = default;
  int fd_ = -1;
  std::uint32_t port_ = 0;
  std::uint32_t seq_ = 0;
};

// Calls fn(type, payload) for each well-formed attribute of a netlink attribute stream.
void ForEachAttr(const std::uint8_t* data, size_t len, const std::function<void(int, const std::uint8_t*, size_t)>& fn);

}  // namespace ruvo::tunnel::linuxdev
