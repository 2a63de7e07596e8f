// The diagnostics report: what support needs to know about an installation in one
// record — version, platform, secret store and tunnel in use, sign-in and device, the
// API's reachability, the connection state with its conflicts, the interfaces of other
// programs and plain-language warnings — as a short Russian text or as JSON.
//
//   Report r = Collect(ctx, source);          // the API check runs under ctx
//   std::cout << Text(r) << "\n";             // the "-diagnostics" output
//   Json j = ToJson(r);                       // for uploads
//
// Everything that leaves the report (the text, every string of the JSON) has passed
// through the log scrubber (logging::RedactString).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engine/state.h"
#include "netguard/netguard.h"

namespace ruvo::diagnostics {

// Whether names are resolved through the tunnel's server, with a remark.
struct DNSInTunnelState {
  bool InTunnel = false;
  std::string Note;
};

// What the application hands the report. Every call is made once per Collect, on the
// caller's thread.
class Source {
 public:
  virtual ~Source() = default;

  virtual std::string AppVersion() = 0;
  // The secret store's backend name.
  virtual std::string SecureBackend() = 0;
  // The tunnel opener's kind.
  virtual std::string TunnelBackend() = 0;
  // The privileged helper (the service) is installed.
  virtual bool HelperInstalled() = 0;
  virtual bool LoggedIn() = 0;
  // The user's e-mail in masked form, or empty.
  virtual std::string EmailMasked() = 0;
  virtual bool DeviceRegistered() = 0;
  // The API base in use.
  virtual std::string ControlPlaneURL() = 0;
  // Success when the API answers; runs under ctx.
  virtual ruvo::Status CheckControlPlane(const Context& ctx) = 0;
  // The engine's snapshot.
  virtual engine::Snapshot Status() = 0;
  // The interfaces that existed when the engine started.
  virtual netguard::Baseline Baseline() = 0;
  // The machine's interfaces now. A failure counts as none present.
  virtual Result<std::vector<netguard::Iface>> Interfaces() = 0;
  // Whether names go through the tunnel; nullopt when the source cannot tell (the
  // report then says false without a note).
  virtual std::optional<DNSInTunnelState> DNSInTunnel() { return std::nullopt; }
  // The log file the process logger writes, or "" (by default the process logger's).
  virtual std::string LogPath();
  // The last n lines of the in-memory log ring joined with "\n", or "" when it is
  // empty (by default the process ring's).
  virtual std::string LogTail(int n);
};

// One interface that existed when the engine started, as it is now.
struct ForeignIface {
  std::string Name;
  bool TunnelLike = false;  // point-to-point or a tunnel-like name; false when gone
  bool Up = false;          // false when gone
  bool operator==(const ForeignIface&) const = default;
};

struct Report {
  Time GeneratedAt{};
  std::string AppVersion;
  std::string OS;
  std::string Arch;
  std::string SecureBackend;
  std::string TunnelBackend;
  bool HelperInstalled = false;
  bool DNSInTunnel = false;
  std::string DNSNote;
  bool LoggedIn = false;
  std::string EmailMasked;
  bool DeviceRegistered = false;
  std::string ControlPlane;
  bool ControlPlaneOK = false;
  std::string ControlPlaneError;  // scrubbed
  engine::Snapshot State;
  std::vector<ForeignIface> ForeignInterfaces;  // sorted by name
  std::string OwnInterface;                     // "<name> (индекс <n>)" or ""
  std::string LogPath;
  std::vector<std::string> Warnings;
  // Not part of the JSON: the last lines of the log ring for the text form.
  std::string LogTail;
};

// The number of ring lines the text form ends with.
inline constexpr int kTextLogLines = 80;

// A name that other tunnels typically carry (lower-cased prefix match).
bool TunnelLikeName(std::string_view name);

// Gathers the report from the source; GeneratedAt is clock.Now().
Report Collect(const Context& ctx, Source& src, Clock& clock = SystemClockRef());

// The short Russian text, line by line, each line ending in "\n", scrubbed as a whole.
std::string Text(const Report& r);

// The JSON object with the keys in field order, empty optional members left out and
// every string scrubbed.
Json ToJson(const Report& r);

}  // namespace ruvo::diagnostics
