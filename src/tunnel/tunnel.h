// The contract between the connection engine and whatever provides the system tunnel:
// an Opener that turns a Config into an open Device, the Device, and a firewall Guard
// (kill switch). Also the sentinel errors that cross the contract, the rule that forbids
// acting on an interface that existed before the program started (GuardForeign), and a
// guard that does nothing. Nothing here calls the operating system.
//
//   Config cfg{.NameHint = "ruvo0", .Addresses = {*ParsePrefix("10.64.3.7/32")}};
//   if (auto st = cfg.Validate(); !st) return Fail(st.error());
//   auto dev = opener->Open(ctx, cfg);                     // Result<std::shared_ptr<Device>>
//   if (auto* ra = Query<RouteApplier>(*dev)) ra->ApplyRoutes();   // *dev: shared_ptr
//   if (!Query<SystemOwned>(*dev)) GuardForeign((*dev)->Identity(), baseline, ifaces);
//
// Optional capabilities. Beyond the three contracts an opener or device may offer extra
// operations (LeftoverSweeper, RouteApplier, BypassReporter, SetupWarner, DNSReporter,
// SystemOwned, OSStater). Each is a small abstract class that the implementation also derives from
// (publicly, directly or not); callers discover it at run time with Query<Cap>(obj),
// which is a dynamic_cast and yields nullptr when the object does not offer it. An
// object that wraps another Device must derive from the capabilities it forwards:
// Query sees only the object it is given.
//
// The interface records (Iface, TunnelIdentity, Baseline) live in netguard; they are
// also visible here under the same names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/netip.h"
#include "netguard/netguard.h"
#include "tunnel/permit.h"

namespace ruvo::tunnel {

using netguard::Baseline;
using netguard::Iface;
using netguard::TunnelIdentity;

// ---------------------------------------------------------------------------------------
// Sentinel errors, matched by identity (Is) through any wrapping.

// "tunnel: нужны привилегии для создания туннеля": the system refused to create the
// adapter for lack of rights.
extern const Error ErrNeedPrivileges;
// "tunnel: привилегированный helper недоступен": an opener that depends on a privileged
// helper cannot reach it.
extern const Error ErrHelperUnavailable;
// "tunnel: устройство закрыто": the device (or session) is already closed.
extern const Error ErrClosed;
// "tunnel: интерфейс не наш, операция запрещена": refusal to act on an interface the
// program does not own.
extern const Error ErrNotOurs;

// ---------------------------------------------------------------------------------------
// Records.

// Default MTU when a Config asks for none.
inline constexpr int DefaultMTU = 1420;

// What the engine asks for when it opens a tunnel; passed by value and kept by the device.
struct Config {
  std::string NameHint;                // wished interface name
  std::vector<Prefix> Addresses;       // the tunnel's own address(es) with prefix length
  int MTU = 0;                         // 0 or below: the default
  std::vector<Addr> DNS;               // DNS servers for the interface
  std::vector<Prefix> IncludeRoutes;   // routed into the tunnel; empty: DefaultSplit
  std::vector<Prefix> ExcludeRoutes;   // must bypass the tunnel

  // The first problem, in this order: no address; an invalid address; an MTU other than
  // 0 outside 576..9000; an invalid exclude. DNS and includes are not checked.
  Status Validate() const;
  // MTU when above 0, else DefaultMTU.
  int MTUOrDefault() const;
  // DefaultSplit when IncludeRoutes is empty; otherwise the includes in order with every
  // prefix of length 0 replaced in place by the two halves of DefaultSplit.
  std::vector<Prefix> EffectiveIncludes() const;

  bool operator==(const Config&) const = default;
};

// 0.0.0.0/1 and 128.0.0.0/1: all of IPv4, yet more specific than any default route.
std::vector<Prefix> DefaultSplit();

// Counters of a device or a session.
struct Stats {
  std::int64_t BytesUp = 0;    // bytes sent into the tunnel
  std::int64_t BytesDown = 0;  // bytes received from the tunnel
  Time Since{};                // when the device (or session) came up
  Time LastHandshake{};        // last protocol handshake; Time{} when unknown

  bool operator==(const Stats&) const = default;
};

// What became of a device's bypass routes.
struct BypassStats {
  int Added = 0;     // bypass routes installed and still held
  int Covered = 0;   // excluded prefixes that needed no route of their own
  int Failed = 0;    // excluded prefixes whose route could not be installed
  int Swept = 0;     // leftover bypass routes of an earlier run removed before planning
  bool NoUplink = false;  // no physical uplink with a default gateway: nothing planned
  std::optional<Error> Err;  // the first error met
};

// ---------------------------------------------------------------------------------------
// Contracts. All operations may be called from several threads.

class Device {
 public:
  virtual ~Device() = default;
  // Closes the device; a second call returns Ok and does nothing.
  virtual Status Close() = 0;
  // The device's identity; it does not change during the device's life.
  virtual TunnelIdentity Identity() const = 0;
  // The counters, or ErrClosed once the device is closed.
  virtual Result<tunnel::Stats> Stats() = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Short name of the implementation: "wintun", "winsvc", "fake".
  virtual std::string Kind() const = 0;
  // Opens a device; the context bounds the whole opening. Openers that check the
  // configuration themselves return Validate's error unchanged.
  virtual Result<std::shared_ptr<Device>> Open(const Context& ctx, const Config& cfg) = 0;
};

class Guard {
 public:
  virtual ~Guard() = default;
  // Puts the kill switch in force for the tunnel interface with this index, letting the
  // given destinations bypass it (each narrowed to its protocol and port where it names
  // them). A further call replaces the rules in force.
  virtual Status Engage(int tunnelIfIndex, const std::vector<Permit>& allowed) = 0;
  // Lifts the kill switch.
  virtual Status Release() = 0;
};

// The guard of a setup without a firewall: both operations do nothing. The engine
// recognises it (Query<NopGuard>) and then never reports the kill switch as engaged.
class NopGuard : public Guard {
 public:
  Status Engage(int, const std::vector<Permit>&) override { return Ok(); }
  Status Release() override { return Ok(); }
};

// ---------------------------------------------------------------------------------------
// Optional capabilities (see the top of this file for how they are found).

// Opener: removes what earlier runs left in the routing table. Called once with two
// empty strings, then once per remembered leftover tunnel (its name and address).
class LeftoverSweeper {
 public:
  virtual ~LeftoverSweeper() = default;
  virtual Status ReapOurs(const Context& ctx, const std::string& ifaceName, const std::string& address) = 0;
};

// Device: opening only brings the interface up with its address; DNS, bypass and tunnel
// routes are installed by ApplyRoutes once the protocol session is up. Repeated calls
// after a success do nothing.
class RouteApplier {
 public:
  virtual ~RouteApplier() = default;
  virtual Status ApplyRoutes() = 0;
};

// Device: what became of its bypass routes.
class BypassReporter {
 public:
  virtual ~BypassReporter() = default;
  virtual tunnel::BypassStats BypassStats() = 0;
};

// Device: non-fatal setup problems, logged by the engine as warnings.
class SetupWarner {
 public:
  virtual ~SetupWarner() = default;
  virtual std::vector<std::string> SetupWarnings() = 0;
};

// Device: whether the tunnel's DNS servers are in force: the error of the DNS step, or
// nullopt when it succeeded or had nothing to do.
class DNSReporter {
 public:
  virtual ~DNSReporter() = default;
  virtual std::optional<Error> DNSApplied() = 0;
};

// Device marker: the device lives in the privileged service, so the engine skips the
// foreign-interface check before closing it. It has no operation; offering it is all.
class SystemOwned {
 public:
  virtual ~SystemOwned() = default;
};

// Opener: the operating system's tunnel state in one line, for the log.
class OSStater {
 public:
  virtual ~OSStater() = default;
  virtual std::string OSState() = 0;
};

// The capability Cap of obj, or nullptr when obj does not offer it.
template <class Cap, class T>
  requires std::is_polymorphic_v<T>
Cap* Query(T* obj) {
  return dynamic_cast<Cap*>(obj);
}
template <class Cap, class T>
  requires std::is_polymorphic_v<T>
Cap* Query(T& obj) {
  return dynamic_cast<Cap*>(&obj);
}
template <class Cap, class T>
Cap* Query(const std::shared_ptr<T>& obj) {
  return dynamic_cast<Cap*>(obj.get());
}

// ---------------------------------------------------------------------------------------
// The foreign-interface rule.

// Ok, or an error wrapping ErrNotOurs: when the identity has no interface index; or when
// the first interface of `current` that the identity owns already existed in the
// baseline (the message names it). Ok when no interface of `current` is owned.
Status GuardForeign(const TunnelIdentity& id, const Baseline& baseline, const std::vector<Iface>& current);

}  // namespace ruvo::tunnel
