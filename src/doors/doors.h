// The API entry points ("doors"): alternate domains, the edge host, bare IP doors and
// tunnel doors, kept in one rotation with a current door, quarantine of broken doors,
// an IP-first order while DNS looks blocked, background probes and the dialing that
// tells the HTTP transport where a request for a door goes.
//
//   auto doors = std::make_shared<DoorState>(DoorConfig::Builtin());
//   apiclient::Client api(base, {apiclient::WithDoors(doors)});
//   doors->SetAlternates({"203.0.113.7"});
//
// DoorState is the process-wide door state (Global()); tests build their own with a
// manual clock, a scripted resolver and a scripted prober so that nothing waits.
// Signed door and domain lists reach it through SetSignedDoors and SetSignedDomains;
// their verification lives elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/door_port.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace ruvo::doors {

inline const Error ErrResolve = Error::New("имя API не разрешилось");
inline const Error ErrNoIPv4 = Error::New("у домена нет IPv4");
inline const Error ErrNameNotFound = Error::New("такого имени нет");
inline const Error ErrNoDoors = Error::New("нет входов к API");
inline const Error ErrProbeRecent = Error::New("проверка дверей недавно была");
// A connection that was cut: reset, refused, a TLS failure or an early end of file.
inline const Error ErrConnBreak = Error::New("соединение со входом к API оборвалось");

// The operating system's error number, kept inside an error (Error::WithValue).
using apiclient::SysErrno;

inline constexpr Duration kQuarantine = std::chrono::minutes(5);
inline constexpr Duration kPrimaryCheckEvery = std::chrono::minutes(10);
inline constexpr Duration kDNSDeadFor = std::chrono::minutes(30);
inline constexpr Duration kProbeLimit = std::chrono::seconds(6);
inline constexpr Duration kResolveLimit = std::chrono::seconds(2);
inline constexpr Duration kDialLimit = std::chrono::seconds(5);
inline constexpr Duration kProbeSpacing = std::chrono::seconds(15);

// Turns a name into IPv4 addresses (dotted text). Implementations honour the
// context's deadline.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<std::string>> LookupIPv4(const Context& ctx, std::string_view name) = 0;
};

// Name lookups through c-ares, on the caller's thread: the system's resolver
// configuration (resolv.conf and the hosts file) unless servers are named, A records
// only. A lookup ends at the context's deadline or cancellation, which wakes its wait at
// once, and in any case after `limit`; nothing runs on after it returns.
class SystemResolver : public Resolver {
 public:
  struct Options {
    std::string servers;          // "127.0.0.1:5353,..."; empty: the system's
    Duration limit = kDialLimit;  // longest lookup whatever the context says
  };
  SystemResolver() = default;
  explicit SystemResolver(Options opts) : opts_(std::move(opts)) {}
  // Fails with the context's error, ErrNameNotFound (no such name), ErrNoIPv4 (the name
  // has no A record) or ErrDeadlineExceeded (no answer within the limit).
  Result<std::vector<std::string>> LookupIPv4(const Context& ctx, std::string_view name) override;

 private:
  Options opts_;
};

// One health probe of a door: the HTTP status of GET /health through that door.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual Result<int> ProbeHTTP(const Context& ctx, std::string_view door) = 0;
};

// The deployment's doors and API base.
struct DoorConfig {
  std::string apiBase;                      // default API origin, never resolved
  std::vector<std::string> alternates;      // built-in alternate domains
  std::string edgeName;                     // built-in edge host
  std::string edgeSuffix;                   // app-domain suffix that marks edge names
  std::vector<std::string> ipDoors;         // built-in IP doors
  std::string tunnelDoor;                   // built-in tunnel door
  std::string productDomain;                // never a domain door, nor any name below it
  std::string caFile;                       // for probes: trust these certificates (tests)

  static DoorConfig Builtin();
};

// True for a public IPv4 address: global unicast, not RFC 1918, outside 100.64.0.0/10
// and 198.18.0.0/15.
bool IsPublicIPv4(std::string_view s);
// Trimmed entries that are canonical public IPv4 texts, without duplicates, at most max.
std::vector<std::string> CleanPublicIPv4(const std::vector<std::string>& list, size_t max);
// The product's own domain and every name below it (case-insensitive).
bool IsRetiredDomain(std::string_view host, std::string_view productDomain);
// Connection reset or refused, broken pipe, TLS alerts and record errors, end of file.
bool IsConnBreak(const Error& err);

class DoorState : public apiclient::Doors, public apiclient::DoorDialer {
 public:
  explicit DoorState(DoorConfig cfg, Clock& clock = SystemClockRef(), std::shared_ptr<Resolver> resolver = nullptr,
                     std::shared_ptr<Prober> prober = nullptr);
  ~DoorState() override;
  DoorState(const DoorState&) = delete;
  DoorState& operator=(const DoorState&) = delete;

  // apiclient::Doors
  std::string CurrentDoor() override;
  std::string DoorURL(std::string_view base, std::string_view door, std::string_view path) override;
  bool IsDomainDoor(std::string_view host) override;
  std::vector<std::string> IPDoors() override { return Doors(); }
  std::vector<std::string> TunnelDoors() override;
  void NoteAnswer(std::string_view door) override;
  bool NoteSilence(std::string_view door) override { return noteFailure(door, false); }
  bool NoteBreak(std::string_view door) override { return noteFailure(door, true); }
  bool NoteForeignFailure(std::string_view door) override { return noteFailure(door, true); }
  void ProbeAsync() override { (void)ProbeAsync(false); }

  // apiclient::DoorDialer: where a request for host:port connects, in order. A domain
  // door gives its resolved addresses, each within kDialLimit; under an IP door, the IP
  // and tunnel doors from the current one (those in quarantine last), one address
  // each within kDialLimit. Dialing tells the context's progress reporter which door is
  // being tried (NoteDoor); DialFailed notes the failure of an IP or tunnel door
  // (NoteFailure), which may move the rotation on.
  Result<std::vector<apiclient::DialTarget>> DialTargets(const Context& ctx, std::string_view host, int port) override;
  void Dialing(const Context& ctx, const apiclient::DialTarget& target) override;
  void DialFailed(const apiclient::DialTarget& target, const Error& err) override;

  // Queries.
  std::vector<std::string> Doors();
  std::vector<std::string> Domains();
  std::vector<std::string> Rotation();
  bool InQuarantine(std::string_view door);
  bool DNSDead();
  std::vector<std::string> DomainAddrs();
  std::vector<std::string> ExcludePrefixes();  // "a.b.c.d/32"
  std::string IPDoorName();
  bool NoteFailure(std::string_view door, const Error& err) { return noteFailure(door, IsConnBreak(err)); }

  // Updates.
  void SetDoors(const std::vector<std::string>& list);
  std::vector<std::string> SetAlternates(const std::vector<std::string>& hosts);
  std::vector<std::string> SetSignedDoors(const std::vector<std::string>& ips, const std::vector<std::string>& tunnelIPs);
  void SetTunnelDoors(const std::vector<std::string>& ips);
  // Back to the deployment's IP doors and tunnel door.
  void ResetToBuiltin();
  // The hosts of the active signed domain list, valid until expiresAt (zero: no expiry);
  // an empty list removes it.
  void SetSignedDomains(const std::vector<std::string>& hosts, Time expiresAt);
  // Where the next signed domains come from once the current ones expire (the stored
  // signed lists). It is called under the door lock, so it must not call back into this
  // state.
  struct SignedDomains {
    std::vector<std::string> hosts;
    Time expiresAt{};
  };
  void SetSignedDomainsSource(std::function<std::optional<SignedDomains>(Time now)> next);
  void SetExcludeOverride(std::optional<std::vector<std::string>> prefixes);
  void ResetQuarantine();
  void ResolveDomains(const Context& ctx);

  // Probing.
  std::string ProbeDoors(const Context& ctx);
  Status ProbeAsync(bool force);
  void WaitIdle();  // waits for background checks, probes and hooks (tests, shutdown)

  // The probes' trust and sockets: the CA file their TLS peers are checked against
  // (empty: the configuration's) and the mark their sockets carry (0: none), so that a
  // probe passes the kill switch like the API client's own requests.
  void SetProbeTrust(std::string caFile, std::uint32_t socketMark);

  // Hooks, run on their own threads.
  void SetHooks(std::function<void()> onSwitch, std::function<void()> onNoDoor);

 private:
  std::vector<std::string> rotationLocked() const;
  std::string currentLocked(Time now);
  void advanceLocked(Time now);
  bool inQuarantineLocked(const std::string& door, Time now);
  bool noteFailure(std::string_view door, bool isBreak);
  void setDNSAliveLocked();
  void noteDNSDead();
  void checkPrimaryLocked(Time now);
  void keepCurrentLocked(const std::string& door);
  bool isDomainLocked(std::string_view host) const;
  bool isEdgeName(std::string_view host) const;
  bool isBuiltinAlternate(std::string_view host) const;
  bool isTunnelDoorLocked(const std::string& ip) const;
  void rebuildDomainsLocked();
  std::vector<std::string> fillFromBuiltinLocked(std::vector<std::string> ips) const;
  Result<std::vector<std::string>> resolveDomain(const Context& ctx, const std::string& name, bool dnsDead);
  void noteDomainAddrs(const std::string& name, const std::vector<std::string>& addrs);
  void markAnsweredLocked(const std::string& door);
  void runHook(const std::function<void()>& fn);
  Result<int> probeDoorHTTP(const Context& ctx, const std::string& door);
  void background(std::function<void()> fn);

  const DoorConfig cfg_;
  Clock& clock_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<Prober> prober_;

  std::mutex mu_;
  std::vector<std::string> signedDomains_;
  Time signedDomainsUntil_{};
  std::function<std::optional<SignedDomains>(Time now)> nextSignedDomains_;
  std::vector<std::string> domains_, edges_, ipDoors_;
  std::optional<std::vector<std::string>> tunnelDoors_;
  size_t index_ = 0;
  Time primaryCheckAt_{};
  Time dnsDeadUntil_{};
  std::map<std::string, Time, std::less<>> quarantine_;
  std::string lastAnsweringDomain_;
  bool checkRunning_ = false;
  std::function<void()> onSwitch_, onNoDoor_;

  std::mutex addrMu_;
  std::map<std::string, std::vector<std::string>, std::less<>> domainAddrs_;
  std::mutex excludeMu_;
  std::optional<std::vector<std::string>> exclude_;

  std::mutex probeMu_;
  std::string probeCA_;
  std::uint32_t probeMark_ = 0;
  bool probeRunning_ = false;
  Time lastProbeStart_{};

  // Background checks, probes and hooks; joined by WaitIdle and the destructor.
  std::mutex bgMu_;
  std::vector<Task> bg_;
};

// The process-wide door state over the built-in doors.
std::shared_ptr<DoorState> Global();

}  // namespace ruvo::doors
