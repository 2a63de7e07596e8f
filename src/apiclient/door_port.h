// What the request machinery needs from the API entry points ("doors"): which door to
// use now, how to build a URL for it, and the notes that tell the door rotation how a
// request went. The rotating door state is its own component; until it is wired in,
// SingleDoor serves one fixed base address and ignores the notes.
//
//   auto doors = std::make_shared<SingleDoor>("https://api.example");
//   doors->DoorURL("https://api.example", doors->CurrentDoor(), "/v1/me");
//
// A door set may also decide where connections go (DoorDialer, discovered by asking):
// then the HTTP transport never resolves the URL's host itself and connects to the
// addresses the door set names, in order, moving on when one refuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Optional capability of a Doors object: the IP addresses (dotted IPv4 or IPv6 text)
// to connect to for host:port, in the order to try them. An error fails the request
// as a dial failure that keeps the error.
class DoorDialer {
 public:
  virtual ~DoorDialer() = default;
  virtual Result<std::vector<std::string>> DialAddresses(const Context& ctx, std::string_view host, int port) = 0;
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
