// What the request machinery needs from the API entry points ("doors"): which door to
// use now, how to build a URL for it, and the notes that tell the door rotation how a
// request went. The rotating door state is its own component; until it is wired in,
// SingleDoor serves one fixed base address and ignores the notes.
//
//   auto doors = std::make_shared<SingleDoor>("https://api.example");
//   doors->DoorURL("https://api.example", doors->CurrentDoor(), "/v1/me");
//
// A door set may also decide where connections go (DoorDialer, discovered by asking):
// then the HTTP transport never resolves the URL's host itself. It connects to the
// targets the door set names one at a time, each within its own limit, tells the door
// set before it dials one and after one fails, and moves on to the next only when no
// connection could be made.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace ruvo::apiclient {

// Implementations are called from every request thread at once and guard their own
// state.
class Doors {
 public:
  virtual ~Doors() = default;
  // The door to use now: a host name or a dotted IPv4 address.
  virtual std::string CurrentDoor() = 0;
  // The full URL of `path` through `door` for the API base `base`.
  virtual std::string DoorURL(std::string_view base, std::string_view door, std::string_view path) = 0;
  // True for domain and edge doors.
  virtual bool IsDomainDoor(std::string_view host) = 0;
  // The IP doors and the tunnel doors.
  virtual std::vector<std::string> IPDoors() = 0;
  virtual std::vector<std::string> TunnelDoors() = 0;
  // Notes about how a request through `door` went. The three failure notes return
  // whether the current door changed.
  virtual void NoteAnswer(std::string_view door) = 0;
  virtual bool NoteSilence(std::string_view door) = 0;
  virtual bool NoteBreak(std::string_view door) = 0;
  virtual bool NoteForeignFailure(std::string_view door) = 0;
  // Starts a background probe of all doors (without forcing it).
  virtual void ProbeAsync() = 0;
};

// A failed connection carries the operating system's error number as core's SysErrno.
using ruvo::SysErrno;

// One connection the transport makes for a door set: TCP to `address` (dotted IPv4 or
// IPv6 text) on the URL's port, within `limit` (zero: the request's own TCP limit).
// `door` names the door the address belongs to; it is empty for an address that is no
// door of the set.
struct DialTarget {
  std::string door;
  std::string address;
  Duration limit{};

  bool operator==(const DialTarget&) const = default;
};

// Optional capability of a Doors object: where the connections for host:port go. The
// transport tries the targets in order: before it opens a connection to one it calls
// Dialing; when the connection cannot be made (refused, unreachable, not made within the
// target's limit) it calls DialFailed and goes on with the next target, while time is
// left. A failure after the connection stood ends the request as it is. A pooled
// connection is used without dialling and without either call.
class DoorDialer {
 public:
  virtual ~DoorDialer() = default;
  // The targets in the order to try them. An error fails the request as a dial failure
  // that keeps the error.
  virtual Result<std::vector<DialTarget>> DialTargets(const Context& ctx, std::string_view host, int port) = 0;
  // A new connection to `target` is about to be made, under the request's context.
  virtual void Dialing(const Context& ctx, const DialTarget& target) = 0;
  // The connection to `target` could not be made; `err` carries a SysErrno when the
  // system gave an error number.
  virtual void DialFailed(const DialTarget& target, const Error& err) = 0;
};

// One fixed base address: every URL is the base followed by the path, and no note
// changes anything.
class SingleDoor : public Doors {
 public:
  explicit SingleDoor(std::string base);
  std::string CurrentDoor() override;
  std::string DoorURL(std::string_view base, std::string_view door, std::string_view path) override;
  bool IsDomainDoor(std::string_view) override { return false; }
  std::vector<std::string> IPDoors() override { return {}; }
  std::vector<std::string> TunnelDoors() override { return {}; }
  void NoteAnswer(std::string_view) override {}
  bool NoteSilence(std::string_view) override { return false; }
  bool NoteBreak(std::string_view) override { return false; }
  bool NoteForeignFailure(std::string_view) override { return false; }
  void ProbeAsync() override {}

 private:
  std::string host_;
};

// The host of a URL ("https://[::1]:8443/x" → "::1"), or empty.
std::string URLHost(std::string_view url);
// The base without trailing slashes.
std::string TrimBase(std::string_view base);

}  // namespace ruvo::apiclient
