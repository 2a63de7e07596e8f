// The Linux system tunnel: an Opener that creates a TUN interface through /dev/net/tun,
// and its Device, which installs the tunnel's DNS servers, bypass routes and routes on
// request and takes back exactly what it added when it closes.
//
//   auto opener = NewSystemOpener();                   // kind "tun"
//   auto dev = opener->Open(ctx, cfg);                 // interface up with address and MTU
//   tunnel::Query<RouteApplier>(*dev)->ApplyRoutes();  // DNS, bypass routes, tunnel routes
//   tunnel::Query<WireGuardBacked>(*dev)->TunDevice()->ReadPacket(buf, 250ms);
//   (*dev)->Close();                                   // routes, DNS and interface gone
//
// Open: finds the physical IPv4 uplink (the interface the system would use for
// kUplinkProbe), creates the TUN interface (IFF_TUN | IFF_NO_PI, exclusively: an
// interface of the same name makes Open fail), sets its MTU and every configured address
// (IPv4 and IPv6) and brings it up. The interface is not persistent: it disappears when
// its descriptor closes, also when the process dies.
//
// ApplyRoutes: the IPv4 DNS servers (systemd-resolved or resolv.conf, see dns.h), the
// bypass routes of the IPv4 excludes through the uplink's gateway (routes.h), then an
// on-link route into the tunnel for every IPv4 prefix of EffectiveIncludes that is not
// excluded. Once it succeeded, further calls do nothing; after a partial failure the next
// call adds only what is missing.
//
// Every system change happens in the network namespace of the thread that calls the
// operation; the program runs in one namespace, and tests call from a thread that has
// entered theirs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "netlink_linux/socket.h"
#include "tunnel/tunnel.h"
#include "tunnel_linux/dns.h"
#include "tunnel_linux/packet.h"
#include "tunnel_linux/routes.h"

namespace ruvo::tunnel::linuxdev {

// The interface name when the configuration wishes none.
inline constexpr std::string_view kDefaultName = "ruvo0";
// How the names of our tunnel interfaces begin (kDefaultName and its numbered siblings).
inline constexpr std::string_view kNamePrefix = "ruvo";
static_assert(kDefaultName.starts_with(kNamePrefix));
// The identity handle of every tunnel interface of the program: one constant, the same
// in every run, recorded in the device's identity.
inline constexpr std::string_view kPlatformHandle = "{6F1C2A9E-4B7D-4E3A-9A51-3C8E2D7B0F64}";

struct OpenerOptions {
  std::string DevicePath = "/dev/net/tun";
  // Which DNS backend to use; ChooseDNS picks one at every Open.
  DNSOptions DNS;
  // When set, used instead of the choice above.
  std::shared_ptr<DNSConfigurator> DNSBackendOverride;
  // Where the uplink is asked for.
  Addr UplinkProbe = kUplinkProbe;
  // Time limit of one netlink request.
  Duration RequestLimit = netlink::kTimeout;
  // Stamps devices' Since; must outlive the opener and its devices. nullptr: system clock.
  Clock* TimeSource = nullptr;
};

class LinuxDevice;

class LinuxOpener : public Opener, public LeftoverSweeper {
 public:
  explicit LinuxOpener(OpenerOptions opts = {});

  // "tun".
  std::string Kind() const override;
  // See the top of this file. Errors: Validate's unchanged; a name that is not a valid
  // interface name; lack of rights as ErrNeedPrivileges ("%w: %v"); "создание адаптера
  // TUN: %w"; "индекс адаптера %s: %w"; the configuration steps' messages; the
  // context's error when it ends first. Whatever was done is undone on failure.
  Result<std::shared_ptr<Device>> Open(const Context& ctx, const Config& cfg) override;

  // Removes bypass routes that earlier runs left (not those of devices this opener still
  // holds open) and puts back DNS settings that a run that died left behind. The name
  // and address are not needed: the program's routes carry its own marks, and a TUN
  // interface of a run that died is already gone with its descriptor.
  Status ReapOurs(const Context& ctx, const std::string& ifaceName, const std::string& address) override;

  // The route part of ReapOurs: how many leftover bypass routes were removed, or the
  // first failure.
  Result<int> SweepLeftoverBypass();

 private:
  friend class LinuxDevice;
  struct Registry;
  std::shared_ptr<DNSConfigurator> dnsFor() const;

  OpenerOptions opts_;
  Clock& clock_;
  std::shared_ptr<Registry> reg_;
};

// The Opener of the machine's own tunnel.
std::shared_ptr<Opener> NewSystemOpener(OpenerOptions opts = {});

class LinuxDevice final : public Device,
                          public RouteApplier,
                          public BypassReporter,
                          public SetupWarner,
                          public WireGuardBacked,
                          public UplinkReporter,
                          public DNSReporter,
                          public PacketDevice {
 public:
  // A device dropped without Close is closed here, so nothing it added outlives it.
  ~LinuxDevice() override;

  // Closes once: removes the tunnel routes still on the interface, puts back the DNS
  // settings, removes the bypass routes and closes the TUN interface. Every step is
  // tried; the first failure is returned. Later calls: Ok.
  Status Close() override;
  TunnelIdentity Identity() const override { return id_; }
  // ErrClosed once closed; else Since = creation and zero counters (the protocol
  // sessions count bytes).
  Result<tunnel::Stats> Stats() override;

  Status ApplyRoutes() override;
  tunnel::BypassStats BypassStats() override;
  std::vector<std::string> SetupWarnings() override;
  PacketDevice* TunDevice() override { return this; }
  std::uint32_t Uplink4() override { return uplink4_; }
  std::optional<Error> DNSApplied() override;

  int Fd() const override;
  Result<size_t> ReadPacket(std::span<std::uint8_t> buf, Duration limit) override;
  Status WritePacket(std::span<const std::uint8_t> packet) override;
  int MTU() const override { return mtu_; }
  std::string Name() const override { return id_.InterfaceName; }
  bool VnetHdr() const override { return true; }

  // The tunnel routes added so far, as masked prefixes in text form.
  std::vector<std::string> Routes() const;

 private:
  friend class LinuxOpener;
  LinuxDevice(std::shared_ptr<LinuxOpener::Registry> reg, UniqueFd fd, UniqueFd wake, TunnelIdentity id, Time since,
              std::uint32_t uplink4, int mtu, std::shared_ptr<DNSConfigurator> dns, Duration limit);

  Status configure(const Context& ctx, const Config& cfg);
  std::vector<RouteRow> heldRows();
  bool holdsDNS();
  bool enterIO();
  void leaveIO();
  void closeIO();
  // An I/O turn taken by enterIO, given back when it goes.
  struct IOTurn {
    LinuxDevice* d;
    ~IOTurn() { d->leaveIO(); }
  };

  const std::shared_ptr<LinuxOpener::Registry> reg_;
  const TunnelIdentity id_;
  const Time since_;
  const std::uint32_t uplink4_;
  const int mtu_;
  const std::shared_ptr<DNSConfigurator> dns_;
  const Duration limit_;
  NetlinkRouteTable table_;

  // Routing state.
  mutable std::mutex mu_;
  std::vector<std::string> warnings_;
  std::vector<std::string> routes_;
  std::optional<BypassSet> bypass_;
  bool dnsTouched_ = false;  // the backend was asked: Close reverts
  bool dnsDone_ = false;     // and it succeeded
  std::optional<Error> dnsErr_;
  bool closed_ = false;
  Config cfg_;
  bool routed_ = false;

  // Packet I/O: readers and writers register, Close wakes them and waits for them to
  // leave before the descriptors close.
  mutable std::mutex ioMu_;
  std::condition_variable ioCv_;
  UniqueFd fd_;
  UniqueFd wake_;
  int ioActive_ = 0;
  bool ioClosed_ = false;
};

}  // namespace ruvo::tunnel::linuxdev
