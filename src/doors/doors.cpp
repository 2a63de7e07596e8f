/*
 * Keeps the rotation of API doors (domain names, IP doors, edge names and tunnel doors), picks the
 * current door from it, and moves away from doors that break or whose names stop resolving. All
 * rotation state (position, quarantine, DNS-dead time, signed lists, hooks) sits under mu_;
 * resolved domain addresses sit under addrMu_, probe settings under probeMu_ and the exclude
 * override under excludeMu_, and code holds only one of these at a time. Names are resolved
 * through a c-ares event loop or an injected resolver. Doors are checked by HTTPS GET /health with
 * curl or an injected prober, and every background task is recorded so the destructor can join it.
 * Hooks run on background tasks, never while mu_ is held.
 */
#include "doors/doors.h"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <set>

#include "apiclient/no_proxy.h"
#include "apiclient/progress.h"
#include "apiclient/url.h"
#include "core/netip.h"
#include "core/socket_mark.h"
#include "core/unique_fd.h"
#include "deploy/deploy.h"

namespace ruvo::doors {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A door's text may carry an explicit port ("host:port", local deployments); its host
// part is what a URL's host is compared with.
std::string_view doorHost(std::string_view door) {
  // Only a text with exactly one colon is split, so "h.test:8443" gives "h.test", while an IPv6
  // literal with several colons comes back whole.
  size_t c = door.find(':');
  if (c != std::string_view::npos && door.find(':', c + 1) == std::string_view::npos) return door.substr(0, c);
  return door;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// ---- helpers ----

bool IsPublicIPv4(std::string_view s) {
  // The round trip through String() rejects any other spelling of the address, including one with
  // surrounding spaces, so callers trim first.
  auto a = ParseAddr(s);
  // Only the canonical dotted quad: no IPv6 form of an IPv4 address, no other spelling.
  if (!a || !a->Is4() || a->String() != s) return false;
  static const Prefix kNotPublic[] = {
      // Not global unicast: "this network" (with the unspecified address), loopback,
      // link-local, multicast, broadcast.
      Prefix(Addr::V4(0, 0, 0, 0), 8),
      Prefix(Addr::V4(127, 0, 0, 0), 8),
      Prefix(Addr::V4(169, 254, 0, 0), 16),
      Prefix(Addr::V4(224, 0, 0, 0), 4),
      Prefix(Addr::V4(255, 255, 255, 255), 32),
      // Private networks, shared address space (carrier NAT), benchmarking.
      Prefix(Addr::V4(10, 0, 0, 0), 8),
      Prefix(Addr::V4(172, 16, 0, 0), 12),
      Prefix(Addr::V4(192, 168, 0, 0), 16),
      Prefix(Addr::V4(100, 64, 0, 0), 10),
      Prefix(Addr::V4(198, 18, 0, 0), 15),
  };
  return std::none_of(std::begin(kNotPublic), std::end(kNotPublic), [&](const Prefix& p) { return p.Contains(*a); });
}

// Keeps first-seen order, trims each entry and drops non-public and repeated addresses. The cap is
// checked before each input, so inputs after the max-th kept address are never looked at, and max
// 0 gives an empty list.
std::vector<std::string> CleanPublicIPv4(const std::vector<std::string>& list, size_t max) {
  std::vector<std::string> out;
  for (const std::string& raw : list) {
    if (out.size() >= max) break;
    std::string s = trim(raw);
    if (!IsPublicIPv4(s) || contains(out, s)) continue;
    out.push_back(s);
  }
  return out;
}

static std::string apiHostOf(std::string_view base) { return lower(apiclient::URLHost(base)); }

// An empty product domain retires nothing. Otherwise the host, lower-cased and without trailing
// dots, is retired when it equals the product or ends in "." plus the product: with product
// "api.example.test", "x.api.example.test" is retired and "myapi.example.test" is not.
bool IsRetiredDomain(std::string_view host, std::string_view productDomain) {
  std::string product = lower(trim(productDomain));
  if (product.empty()) return false;
  std::string h = lower(trim(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h == product || (h.size() > product.size() && h.ends_with("." + product));
}

// Breaks are the explicit ErrConnBreak or a reset, refused or broken-pipe errno, plus two further
// numeric codes. Callers use this verdict to decide whether to quarantine a door.
bool IsConnBreak(const Error& err) {
  if (Is(err, ErrConnBreak)) return true;
  const int code = ErrnoOf(err);
  return code == ECONNRESET || code == ECONNREFUSED || code == EPIPE || code == 10054 || code == 10061;
}

// ---- name resolution ----

namespace {

// What the c-ares callback hands back to the waiting lookup.
struct LookupOutcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// c-ares calls this once per query, also on failure or cancel, when res may be null. Only AF_INET
// nodes are kept, as text, without repeats and in answer order; setting done is what ends the
// lookup loop.
void onAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* out = static_cast<LookupOutcome*>(arg);
  out->done = true;
  out->status = status;
  for (ares_addrinfo_node* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
    if (n->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    auto* sin = reinterpret_cast<sockaddr_in*>(n->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) && !contains(out->addrs, buf)) out->addrs.emplace_back(buf);
  }
  if (res) ares_freeaddrinfo(res);
}

Error aresError(int status) { return Error::New(fmt::format("dns: {}", ares_strerror(status))); }

// One c-ares channel and the event descriptor that the context's end writes to, both
// released on every way out of a lookup.
class Channel {
 public:
  Channel() = default;
  ~Channel() {
    if (ch_) ares_destroy(ch_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // ares_library_init runs once per process through the static local, so a failed init fails every
  // later Open as well. An empty servers text keeps the system's resolver configuration.
  Status Open(const std::string& servers) {
    static const int libStatus = ares_library_init(ARES_LIB_INIT_ALL);
    if (libStatus != ARES_SUCCESS) return Fail(aresError(libStatus));
    ares_options o{};
    // The lookup's own deadline ends the wait; these only pace the retries inside it.
    o.timeout = 1000;
    o.tries = 3;
    int rc = ares_init_options(&ch_, &o, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) {
      // Cleared so the destructor does not destroy a channel that was never created.
      ch_ = nullptr;
      return Fail(aresError(rc));
    }
    if (!servers.empty() && (rc = ares_set_servers_ports_csv(ch_, servers.c_str())) != ARES_SUCCESS)
      return Fail(aresError(rc));
    // Non-blocking and close-on-exec. The descriptor is only polled for readability and never
    // read, so a single write keeps it readable.
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return Fail(Error::New(fmt::format("dns: eventfd: {}", std::strerror(errno))));
    return Ok();
  }
  ares_channel get() const { return ch_; }
  int wakeFd() const { return wake_.get(); }

 private:
  ares_channel ch_ = nullptr;
  UniqueFd wake_;
};

}  // namespace

// The wait ends at the earlier of opts_.limit and the context deadline: with a 5 s limit and a
// deadline 2 s away it stops after 2 s. Each loop turn polls the wake descriptor together with the
// sockets c-ares wants, then hands ready sockets to c-ares. The loop stops on the deadline, on the
// context ending or on a poll error; otherwise the callback's status is mapped to this package's
// errors below.
Result<std::vector<std::string>> SystemResolver::LookupIPv4(const Context& ctx, std::string_view name) {
  // A caller that already gave up gets its context's error, however fast the lookup.
  if (auto e = ctx.Err()) return Fail(*e);
  const auto started = std::chrono::steady_clock::now();
  auto until = started + opts_.limit;
  if (auto d = ctx.Deadline()) {
    // The wall-clock deadline becomes an offset on the steady clock. A deadline already past makes
    // `until` earlier than `started`, so the first loop turn stops with a deadline error.
    const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*d - SystemClockRef().Now());
    if (started + left < until) until = started + left;
  }

  // Declared before the channel: destroying the channel may still report to it.
  LookupOutcome out;
  Channel ch;
  if (auto st = ch.Open(opts_.servers); !st) return Fail(st.error());
  // The context's end makes the wait below return at once. Unsubscribe waits for a
  // callback in progress, so the descriptor outlives every write to it.
  const int wake = ch.wakeFd();
  auto sub = ctx.Done().Subscribe([wake] {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });

  const std::string host(name);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;  // sorting would open a socket towards each address
  ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, onAddrInfo, &out);

  std::optional<Error> stopped;
  while (!out.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch.get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds{{wake, POLLIN, 0}};
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      // When the context ended at the same moment, its own error is reported instead of the plain
      // deadline.
      stopped = ctx.IsDone() ? ctx.Err().value_or(ErrDeadlineExceeded) : ErrDeadlineExceeded;
      break;
    }
    // Rounded up so poll does not wake just short of `until` and spin. ares_timeout can shorten
    // the wait to its next retry, again rounded up: 1500 microseconds become 2 ms.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    timeval maxTv{}, tv{};
    maxTv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    maxTv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    if (timeval* t = ares_timeout(ch.get(), &maxTv, &tv))
      wait = std::chrono::milliseconds(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    // An interrupted poll falls through: every revents stays zero, so only the time-out processing
    // below runs.
    if (n < 0 && errno != EINTR) {
      stopped = Error::New(fmt::format("dns: poll: {}", std::strerror(errno)));
      break;
    }
    // Checked before the sockets, so a context that ends never has an answer taken after it.
    if (fds[0].revents != 0 || ctx.IsDone()) {
      stopped = ctx.Err().value_or(ErrCanceled);
      break;
    }
    bool any = false;
    for (size_t i = 1; n > 0 && i < fds.size(); ++i) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      any = true;
      // Errors and hang-ups are passed as readable, so c-ares reads the socket and sees the
      // failure itself.
      const bool readable = (re & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (re & POLLOUT) != 0;
      ares_process_fd(ch.get(), readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Nothing to read or write: let c-ares handle its own time-outs and retries.
    if (!any) ares_process_fd(ch.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  ctx.Done().Unsubscribe(sub);
  if (stopped) {
    // The pending query's callback runs now, with ARES_ECANCELLED, while `out` lives.
    ares_cancel(ch.get());
    return Fail(*stopped);
  }
  // A success with no IPv4 address counts as ErrNoIPv4, the same as ENODATA. ENOTFOUND becomes
  // ErrNameNotFound and a server time-out is wrapped as ErrDeadlineExceeded.
  switch (out.status) {
    case ARES_SUCCESS:
      if (out.addrs.empty()) return Fail(ErrNoIPv4);
      return out.addrs;
    case ARES_ENODATA:
      return Fail(ErrNoIPv4);
    case ARES_ENOTFOUND:
      return Fail(ErrNameNotFound);
    case ARES_ETIMEOUT:
      return Fail(Wrap(ErrDeadlineExceeded, "dns: сервер не ответил"));
    default:
      return Fail(aresError(out.status));
  }
}

// ---- config ----

DoorConfig DoorConfig::Builtin() {
  // Copies the running deployment's definition into an owned config; the string views of the
  // definition are not kept.
  const deploy::Definition& d = deploy::Current();
  DoorConfig c;
  c.apiBase = std::string(d.apiBase);
  for (auto a : d.alternateDomains) c.alternates.emplace_back(a);
  c.edgeName = std::string(d.edgeName);
  c.edgeSuffix = std::string(d.edgeSuffix);
  for (auto a : d.ipDoors) c.ipDoors.emplace_back(a);
  c.tunnelDoor = std::string(d.tunnelDoor);
  // The deployment's alternates share the parent domain of the API host, so only the
  // API host itself and the names below it are retired.
  c.productDomain = apiclient::URLHost(d.apiBase);
  return c;
}

std::shared_ptr<DoorState> Global() {
  // Built on first call with a thread-safe static, and shared by every later caller for the life
  // of the process.
  static std::shared_ptr<DoorState> g = std::make_shared<DoorState>(DoorConfig::Builtin());
  return g;
}

// ---- state ----

DoorState::DoorState(DoorConfig cfg, Clock& clock, std::shared_ptr<Resolver> resolver, std::shared_ptr<Prober> prober)
    : cfg_(std::move(cfg)), clock_(clock), resolver_(std::move(resolver)), prober_(std::move(prober)) {
  // Only the resolver gets a default. A null prober stays null, and probeDoorHTTP then probes with
  // curl.
  if (!resolver_) resolver_ = std::make_shared<SystemResolver>();
  if (!cfg_.edgeName.empty()) edges_.push_back(cfg_.edgeName);
  ipDoors_ = cfg_.ipDoors;
  // signedDomains_ is still empty here, so domains_ starts as the built-in alternates minus
  // retired names.
  rebuildDomainsLocked();
}

// Background tasks capture `this`, so they must all finish before the members go.
DoorState::~DoorState() { WaitIdle(); }

// The list is swapped out under bgMu_ and joined outside it, so a running task can still call
// background without blocking. The loop repeats until no task is left, because a joined task may
// have queued new ones.
void DoorState::WaitIdle() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lk(bgMu_);
      tasks.swap(bg_);
    }
    if (tasks.empty()) return;
    for (const Task& t : tasks) t.Join();
  }
}

void DoorState::background(std::function<void()> fn) {
  std::lock_guard lk(bgMu_);
  // Finished tasks are dropped on each call, so bg_ holds only tasks that may still be running.
  std::erase_if(bg_, [](const Task& t) { return t.Done().IsClosed(); });
  bg_.push_back(Go(std::move(fn)));
}

// Hooks always run on a background task, so a hook may call back into this DoorState and take mu_.
void DoorState::runHook(const std::function<void()>& fn) {
  if (fn) background(fn);
}

void DoorState::SetHooks(std::function<void()> onSwitch, std::function<void()> onNoDoor) {
  std::lock_guard lk(mu_);
  onSwitch_ = std::move(onSwitch);
  onNoDoor_ = std::move(onNoDoor);
}

// Signed hosts come first, then built-in alternates. Empty and retired names are dropped, and
// duplicates are compared without case, keeping the first spelling: signed ["A.test"] with
// alternates ["a.test","b.test"] gives ["A.test","b.test"].
void DoorState::rebuildDomainsLocked() {
  domains_.clear();
  auto add = [&](const std::string& raw) {
    std::string h = trim(raw);
    if (h.empty() || IsRetiredDomain(h, cfg_.productDomain)) return;
    for (const auto& d : domains_)
      if (lower(d) == lower(h)) return;
    domains_.push_back(h);
  };
  for (const auto& h : signedDomains_) add(h);
  for (const auto& h : cfg_.alternates) add(h);
}

bool DoorState::isEdgeName(std::string_view host) const {
  std::string h = lower(doorHost(host));
  if (!cfg_.edgeName.empty() && h == lower(doorHost(cfg_.edgeName))) return true;
  if (cfg_.edgeSuffix.empty()) return false;
  const std::string suffix = lower(cfg_.edgeSuffix);
  // The suffix must follow a dot with at least one character before it: with suffix "edge.test",
  // "x.edge.test" matches while "xedge.test" and "edge.test" do not.
  return h.size() > suffix.size() && h.ends_with(suffix) && h[h.size() - suffix.size() - 1] == '.';
}

bool DoorState::isBuiltinAlternate(std::string_view host) const {
  for (const auto& a : cfg_.alternates)
    if (a == host || doorHost(a) == host) return true;
  return false;
}

bool DoorState::isDomainLocked(std::string_view host) const {
  for (const auto* list : {&domains_, &edges_})
    for (const auto& d : *list)
      if (d == host || doorHost(d) == host) return true;
  return false;
}

// A signed tunnel list, when present, replaces the configured tunnel door entirely. SetSignedDoors
// and SetTunnelDoors store it only when it is non-empty.
bool DoorState::isTunnelDoorLocked(const std::string& ip) const {
  if (tunnelDoors_) return contains(*tunnelDoors_, ip);
  return !cfg_.tunnelDoor.empty() && ip == cfg_.tunnelDoor;
}

// Normally domains come before IP doors, and while DNS is held dead the IP doors lead. Edges and
// then tunnel doors follow without repeats: domains [d1], IPs [i1,i2], edge e and tunnel t give
// [d1,i1,i2,e,t], or [i1,i2,d1,e,t] while dead. index_ points into this list, so any change of its
// order has to re-map index_.
std::vector<std::string> DoorState::rotationLocked() const {
  std::vector<std::string> r;
  const bool dead = dnsDeadUntil_ != Time{};
  const auto& first = dead ? ipDoors_ : domains_;
  const auto& second = dead ? domains_ : ipDoors_;
  r.insert(r.end(), first.begin(), first.end());
  r.insert(r.end(), second.begin(), second.end());
  for (const auto& e : edges_)
    if (!contains(r, e)) r.push_back(e);
  std::vector<std::string> tunnels = tunnelDoors_ ? *tunnelDoors_ : std::vector<std::string>{};
  if (!tunnelDoors_ && !cfg_.tunnelDoor.empty()) tunnels.push_back(cfg_.tunnelDoor);
  for (const auto& t : tunnels)
    if (!contains(r, t)) r.push_back(t);
  return r;
}

// A quarantine that has run out is erased when it is checked, which is why this method changes
// state.
bool DoorState::inQuarantineLocked(const std::string& door, Time now) {
  auto it = quarantine_.find(door);
  if (it == quarantine_.end()) return false;
  if (now < it->second) return true;
  quarantine_.erase(it);
  return false;
}

// Clearing the DNS-dead time reorders the rotation, so the same door is looked up again
// afterwards; a door that is gone leaves the first one current.
void DoorState::setDNSAliveLocked() {
  if (dnsDeadUntil_ == Time{}) return;
  auto before = rotationLocked();
  std::string cur = index_ < before.size() ? before[index_] : std::string();
  dnsDeadUntil_ = Time{};
  auto after = rotationLocked();
  auto it = std::find(after.begin(), after.end(), cur);
  index_ = it == after.end() ? 0 : static_cast<size_t>(it - after.begin());
}

// Every read of the current door first applies what time has changed. An expired signed domain
// list is swapped for the next stored one, a DNS-dead time that has run out is cleared, a fallback
// position either returns to the first door or starts a due primary check, and a quarantined
// current door is passed over while some other door is free.
std::string DoorState::currentLocked(Time now) {
  if (!signedDomains_.empty() && signedDomainsUntil_ != Time{} && now >= signedDomainsUntil_) {
    // The active list expired: the next one among the stored lists, if any, takes over.
    signedDomains_.clear();
    signedDomainsUntil_ = Time{};
    if (nextSignedDomains_) {
      if (auto next = nextSignedDomains_(now)) {
        signedDomains_ = std::move(next->hosts);
        signedDomainsUntil_ = next->expiresAt;
      }
    }
    rebuildDomainsLocked();
    index_ = 0;
    primaryCheckAt_ = Time{};
  }
  if (dnsDeadUntil_ != Time{} && now >= dnsDeadUntil_) setDNSAliveLocked();
  auto r = rotationLocked();
  if (r.empty()) return {};
  // The rotation may have shrunk since index_ was set.
  if (index_ >= r.size()) index_ = 0;
  if (index_ != 0) {
    // A position away from the first door with no check scheduled goes back to the first door at
    // once.
    if (primaryCheckAt_ == Time{}) {
      index_ = 0;
    } else if (now >= primaryCheckAt_) {
      primaryCheckAt_ = now + kPrimaryCheckEvery;
      checkPrimaryLocked(now);
    }
  }
  if (inQuarantineLocked(r[index_], now)) {
    bool someFree = false;
    for (const auto& d : r)
      if (!inQuarantineLocked(d, now)) someFree = true;
    // When every door is quarantined the current one stays, so callers still get a door to try.
    if (someFree) advanceLocked(now);
  }
  return r[index_];
}

// Moves to the next door after the current one that is not quarantined, wrapping around. When all
// other doors are held it takes the plain next one: with [a,b,c] at index 0 and b held, c becomes
// current. A check of the first door is then scheduled.
void DoorState::advanceLocked(Time now) {
  auto r = rotationLocked();
  const size_t n = r.size();
  if (n == 0) return;
  size_t next = (index_ + 1) % n;
  for (size_t k = 1; k < n; ++k) {
    size_t i = (index_ + k) % n;
    if (!inQuarantineLocked(r[i], now)) {
      next = i;
      break;
    }
  }
  index_ = next;
  primaryCheckAt_ = now + kPrimaryCheckEvery;
}

// Not a pure read: currentLocked can expire lists, move off a quarantined door or start a primary
// check.
std::string DoorState::CurrentDoor() {
  std::lock_guard lk(mu_);
  return currentLocked(clock_.Now());
}

std::vector<std::string> DoorState::Rotation() {
  std::lock_guard lk(mu_);
  return rotationLocked();
}

std::vector<std::string> DoorState::Doors() {
  std::lock_guard lk(mu_);
  return ipDoors_;
}

std::vector<std::string> DoorState::Domains() {
  std::lock_guard lk(mu_);
  return domains_;
}

std::vector<std::string> DoorState::TunnelDoors() {
  std::lock_guard lk(mu_);
  if (tunnelDoors_) return *tunnelDoors_;
  if (cfg_.tunnelDoor.empty()) return {};
  return {cfg_.tunnelDoor};
}

bool DoorState::IsDomainDoor(std::string_view host) {
  std::lock_guard lk(mu_);
  return isDomainLocked(host);
}

bool DoorState::InQuarantine(std::string_view door) {
  std::lock_guard lk(mu_);
  return inQuarantineLocked(std::string(door), clock_.Now());
}

bool DoorState::DNSDead() {
  std::lock_guard lk(mu_);
  // Run first so that a DNS-dead time that has already run out is cleared before the answer.
  currentLocked(clock_.Now());
  return dnsDeadUntil_ != Time{};
}

// ---- notes ----

bool DoorState::noteFailure(std::string_view doorView, bool isBreak) {
  std::string door(doorView);
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    const Time now = clock_.Now();
    // The current door is taken before the quarantine so that a break of it counts
    // as a switch.
    const std::string cur = currentLocked(now);
    auto r = rotationLocked();
    if (r.size() <= 1) return false;
    if (isBreak && contains(r, door)) quarantine_[door] = now + kQuarantine;
    if (cur != door) return false;
    advanceLocked(now);
    hook = onSwitch_;
  }
  runHook(hook);
  return true;
}

// Only domain doors are remembered as answering. A non-edge domain that answers shows that names
// resolve, so the IP-first order ends.
void DoorState::markAnsweredLocked(const std::string& door) {
  if (!isDomainLocked(door)) return;
  lastAnsweringDomain_ = door;
  if (!isEdgeName(door)) setDNSAliveLocked();
}

void DoorState::NoteAnswer(std::string_view doorView) {
  std::string door(doorView);
  std::lock_guard lk(mu_);
  const Time now = clock_.Now();
  // Answers from a door other than the current one are ignored.
  if (currentLocked(now) != door) return;
  markAnsweredLocked(door);
  // A fallback door that answers pushes the next check of the first door further out.
  if (index_ != 0) primaryCheckAt_ = now + kPrimaryCheckEvery;
}

// Each call extends the DNS-dead time. index_ 0 now names the first IP door of the reordered
// rotation, and onSwitch fires only on the change from alive to dead.
void DoorState::noteDNSDead() {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    const bool wasAlive = dnsDeadUntil_ == Time{};
    dnsDeadUntil_ = clock_.Now() + kDNSDeadFor;
    index_ = 0;
    primaryCheckAt_ = Time{};
    if (wasAlive) hook = onSwitch_;
  }
  runHook(hook);
}

void DoorState::ResetQuarantine() {
  std::lock_guard lk(mu_);
  quarantine_.clear();
  setDNSAliveLocked();
}

// ---- list updates ----

void DoorState::keepCurrentLocked(const std::string& door) {
  index_ = 0;
  auto r = rotationLocked();
  auto it = std::find(r.begin(), r.end(), door);
  if (it != r.end()) index_ = static_cast<size_t>(it - r.begin());
}

// Tops the list up to three doors with built-in doors that are neither present nor tunnel doors; a
// list of three or more comes back unchanged. [x] with built-ins [a,b,c] gives [x,a,b].
std::vector<std::string> DoorState::fillFromBuiltinLocked(std::vector<std::string> ips) const {
  for (const auto& b : cfg_.ipDoors) {
    if (ips.size() >= 3) break;
    if (!contains(ips, b) && !isTunnelDoorLocked(b)) ips.push_back(b);
  }
  return ips;
}

// Accepts any parsable IPv4 text and drops repeats and tunnel doors, with no cap and no top-up. A
// result with no doors leaves the IP doors unchanged.
void DoorState::SetDoors(const std::vector<std::string>& list) {
  std::lock_guard lk(mu_);
  std::vector<std::string> keep;
  for (const auto& raw : list) {
    std::string s = trim(raw);
    auto a = ParseAddr(s);
    if (a && a->Is4() && !contains(keep, s) && !isTunnelDoorLocked(s)) keep.push_back(s);
  }
  if (keep.empty()) return;
  std::string cur = currentLocked(clock_.Now());
  ipDoors_ = std::move(keep);
  keepCurrentLocked(cur);
}

// Keeps up to eight public addresses that are not tunnel doors, then tops up from the built-ins.
// It returns the accepted addresses without the top-up, or an empty list when nothing was applied.
std::vector<std::string> DoorState::SetAlternates(const std::vector<std::string>& hosts) {
  std::lock_guard lk(mu_);
  std::vector<std::string> keep;
  for (const auto& raw : hosts) {
    if (keep.size() >= 8) break;
    std::string s = trim(raw);
    if (IsPublicIPv4(s) && !contains(keep, s) && !isTunnelDoorLocked(s)) keep.push_back(s);
  }
  if (keep.empty()) return {};
  std::string cur = currentLocked(clock_.Now());
  ipDoors_ = fillFromBuiltinLocked(keep);
  keepCurrentLocked(cur);
  return keep;
}

// The signed tunnel list decides which IPs are tunnel doors, and the configured tunnel door
// decides when that list is empty. When no ordinary door remains nothing changes, the tunnel list
// included. It returns the accepted doors without the top-up.
std::vector<std::string> DoorState::SetSignedDoors(const std::vector<std::string>& ips,
                                                   const std::vector<std::string>& tunnelIPs) {
  std::lock_guard lk(mu_);
  std::vector<std::string> tunnels = CleanPublicIPv4(tunnelIPs, 8);
  std::vector<std::string> keep;
  for (const auto& ip : CleanPublicIPv4(ips, 8)) {
    bool isTunnel = tunnels.empty() ? ip == cfg_.tunnelDoor : contains(tunnels, ip);
    if (!isTunnel) keep.push_back(ip);
  }
  if (keep.empty()) return {};
  std::string cur = currentLocked(clock_.Now());
  tunnelDoors_ = tunnels.empty() ? std::nullopt : std::optional(tunnels);
  ipDoors_ = fillFromBuiltinLocked(keep);
  keepCurrentLocked(cur);
  return keep;
}

// An empty or fully rejected list brings back the configured tunnel door. IP doors that are now
// tunnel doors are removed, and when none remain the built-in doors that are not tunnel doors are
// restored.
void DoorState::SetTunnelDoors(const std::vector<std::string>& ips) {
  std::lock_guard lk(mu_);
  std::string cur = currentLocked(clock_.Now());
  std::vector<std::string> tunnels = CleanPublicIPv4(ips, 8);
  tunnelDoors_ = tunnels.empty() ? std::nullopt : std::optional(tunnels);
  std::erase_if(ipDoors_, [&](const std::string& d) { return isTunnelDoorLocked(d); });
  if (ipDoors_.empty())
    for (const auto& b : cfg_.ipDoors)
      if (!isTunnelDoorLocked(b)) ipDoors_.push_back(b);
  keepCurrentLocked(cur);
}

void DoorState::ResetToBuiltin() {
  std::lock_guard lk(mu_);
  std::string cur = currentLocked(clock_.Now());
  tunnelDoors_ = std::nullopt;
  ipDoors_ = cfg_.ipDoors;
  keepCurrentLocked(cur);
}

// Hosts are filtered only by rebuildDomainsLocked. A zero expiresAt never expires, because
// currentLocked tests it only when it is set.
void DoorState::SetSignedDomains(const std::vector<std::string>& hosts, Time expiresAt) {
  std::lock_guard lk(mu_);
  std::string cur = currentLocked(clock_.Now());
  signedDomains_ = hosts;
  signedDomainsUntil_ = expiresAt;
  rebuildDomainsLocked();
  keepCurrentLocked(cur);
}

// The source is called from currentLocked with mu_ held, so it must not call back into this
// DoorState's locking methods; mu_ is not recursive.
void DoorState::SetSignedDomainsSource(std::function<std::optional<SignedDomains>(Time now)> next) {
  std::lock_guard lk(mu_);
  nextSignedDomains_ = std::move(next);
}

void DoorState::SetExcludeOverride(std::optional<std::vector<std::string>> prefixes) {
  std::lock_guard lk(excludeMu_);
  exclude_ = std::move(prefixes);
}

// ---- names and URLs ----

std::string DoorState::IPDoorName() {
  std::lock_guard lk(mu_);
  if (!lastAnsweringDomain_.empty() && contains(domains_, lastAnsweringDomain_) &&
      isBuiltinAlternate(lastAnsweringDomain_))
    return lastAnsweringDomain_;
  for (const auto& d : domains_)
    if (isBuiltinAlternate(d)) return d;
  return domains_.empty() ? std::string() : domains_.front();
}

std::string DoorState::DoorURL(std::string_view base, std::string_view door, std::string_view path) {
  std::string b = apiclient::TrimBase(base);
  if (b != apiclient::TrimBase(cfg_.apiBase)) return b + std::string(path);
  if (IsDomainDoor(door)) return "https://" + std::string(door) + std::string(path);
  std::string name = IPDoorName();
  if (name.empty()) return b + std::string(path);
  return "https://" + name + std::string(path);
}

// ---- domain addresses and bypass prefixes ----

void DoorState::noteDomainAddrs(const std::string& name, const std::vector<std::string>& addrs) {
  std::vector<std::string> keep;
  for (const auto& a : addrs)
    if (IsPublicIPv4(a) && !contains(keep, a)) keep.push_back(a);
  std::lock_guard lk(addrMu_);
  domainAddrs_[name] = std::move(keep);
}

// The domain names are copied under mu_, which is released before addrMu_ is taken, so the two
// locks are never held together. Edge names are left out, and the result follows the domain order
// with at most 16 addresses.
std::vector<std::string> DoorState::DomainAddrs() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    for (const auto& d : domains_)
      if (!isEdgeName(d)) names.push_back(d);
  }
  std::vector<std::string> out;
  std::lock_guard lk(addrMu_);
  for (const auto& n : names) {
    auto it = domainAddrs_.find(n);
    if (it == domainAddrs_.end()) continue;
    for (const auto& a : it->second) {
      if (out.size() >= 16) return out;
      if (!contains(out, a)) out.push_back(a);
    }
  }
  return out;
}

// The override, when set, is returned as is. Otherwise each IP door and then each recorded domain
// address becomes a /32 prefix, without repeats.
std::vector<std::string> DoorState::ExcludePrefixes() {
  {
    std::lock_guard lk(excludeMu_);
    if (exclude_) return *exclude_;
  }
  std::vector<std::string> out;
  for (const auto& d : Doors())
    if (!contains(out, d + "/32")) out.push_back(d + "/32");
  for (const auto& a : DomainAddrs())
    if (!contains(out, a + "/32")) out.push_back(a + "/32");
  return out;
}

// An IPv4 literal, port stripped, needs no lookup. Lookups get the dial limit while DNS is held
// dead and the resolve limit otherwise, and an empty answer counts as a failure. The error joins
// ErrResolve with the cause, so Is(err, ErrResolve) holds for DialTargets. Addresses are recorded
// under the door text as given, port included.
Result<std::vector<std::string>> DoorState::resolveDomain(const Context& ctx, const std::string& name, bool dnsDead) {
  std::string host(doorHost(name));
  Result<std::vector<std::string>> r;
  if (auto a = ParseAddr(host); a && a->Is4()) {
    r = std::vector<std::string>{host};
  } else {
    // While DNS looks blocked a slow answer is still worth waiting for, up to the
    // dial limit.
    auto [rctx, cancel] = WithTimeout(ctx, dnsDead ? kDialLimit : kResolveLimit);
    r = resolver_->LookupIPv4(rctx, host);
    cancel();
  }
  if (r && r->empty()) r = Fail(ErrNoIPv4);
  if (!r) {
    const Error& cause = r.error();
    return Fail(WrapMsg(Join({ErrResolve, cause}), fmt::format("{}: {}: {}", ErrResolve.Message(), name, cause.Message())));
  }
  noteDomainAddrs(name, *r);
  return r;
}

void DoorState::ResolveDomains(const Context& ctx) {
  // Errors are ignored. DNSDead is read again for each name, since a lookup can change it.
  for (const auto& d : Domains()) {
    if (ctx.IsDone()) return;
    (void)resolveDomain(ctx, d, DNSDead());
  }
}

// ---- dialing ----

namespace {

// One target per address, each within the door dial limit.
std::vector<apiclient::DialTarget> targetsOf(const std::string& door, const std::vector<std::string>& addrs) {
  std::vector<apiclient::DialTarget> out;
  for (const auto& a : addrs) out.push_back({.door = door, .address = a, .limit = kDialLimit});
  return out;
}

}  // namespace

// Three cases. A domain URL host while the current door is a domain dials that domain's addresses.
// A host that is not ours dials where the URL points. Everything else, including a domain host
// whose resolution failed, dials the IP and tunnel doors. The snapshot under mu_ is taken once,
// and the lookups run without the lock.
Result<std::vector<apiclient::DialTarget>> DoorState::DialTargets(const Context& ctx, std::string_view hostView,
                                                                  int) {
  const std::string host(hostView);
  std::vector<std::string> rot;
  std::string cur;
  bool hostIsDomain = false, curIsDomain = false, dnsDead = false;
  {
    std::lock_guard lk(mu_);
    cur = currentLocked(clock_.Now());
    rot = rotationLocked();
    hostIsDomain = isDomainLocked(host);
    curIsDomain = isDomainLocked(cur);
    dnsDead = dnsDeadUntil_ != Time{};
  }
  const int total = static_cast<int>(rot.size());
  if (hostIsDomain && curIsDomain) {
    if (isEdgeName(host)) {
      // An edge door is dialled directly: ordinary resolution, never recorded, no
      // progress note.
      auto [rctx, cancel] = WithTimeout(ctx, kDialLimit);
      auto r = resolver_->LookupIPv4(rctx, host);
      cancel();
      if (!r) return Fail(r.error());
      std::vector<apiclient::DialTarget> out;
      for (const auto& a : *r) out.push_back({.door = "", .address = a, .limit = kDialLimit});
      return out;
    }
    // The door named by the URL's host (the current door when it carries a port). It is
    // announced before its name is looked up: resolving is part of dialling it.
    const std::string name = doorHost(cur) == host ? cur : host;
    apiclient::NoteDoor(ctx, name, total);
    auto r = resolveDomain(ctx, name, dnsDead);
    if (r) return targetsOf(name, *r);
    // Only a resolution failure of a built-in alternate, with the context still alive, falls back
    // to the IP doors; every other error goes to the caller.
    if (ctx.IsDone() || !Is(r.error(), ErrResolve) || !isBuiltinAlternate(host)) return Fail(r.error());
    // Marks DNS dead, which moves the IP doors to the front, then falls through to the IP door
    // list below.
    noteDNSDead();
  } else if (host != apiHostOf(cfg_.apiBase) && !hostIsDomain && !contains(rot, host)) {
    // Not one of ours: connect where the URL says, under the request's own limits.
    // An address of either family, not a name.
    if (ParseAddr(host) || host.find(':') != std::string::npos)
      return std::vector<apiclient::DialTarget>{{.door = "", .address = host, .limit = {}}};
    auto [rctx, cancel] = WithTimeout(ctx, kResolveLimit);
    auto r = resolver_->LookupIPv4(rctx, host);
    cancel();
    if (!r) return Fail(r.error());
    std::vector<apiclient::DialTarget> out;
    for (const auto& a : *r) out.push_back({.door = "", .address = a, .limit = {}});
    return out;
  }

  // IP and tunnel doors from the current position: free ones first, then quarantined.
  std::vector<std::string> free, held;
  {
    // Taken again because noteDNSDead or other callers may have changed the rotation since the
    // first snapshot.
    std::lock_guard lk(mu_);
    const Time now = clock_.Now();
    cur = currentLocked(now);
    rot = rotationLocked();
    auto it = std::find(rot.begin(), rot.end(), cur);
    size_t start = it == rot.end() ? 0 : static_cast<size_t>(it - rot.begin());
    for (size_t k = 0; k < rot.size(); ++k) {
      const std::string& d = rot[(start + k) % rot.size()];
      // Domain doors, edge names included, are skipped: this list holds addresses only. With
      // [i1,i2,d1,t], current i2 and i1 held, the result is [i2,t,i1].
      if (isDomainLocked(d)) continue;
      (inQuarantineLocked(d, now) ? held : free).push_back(d);
    }
  }
  free.insert(free.end(), held.begin(), held.end());
  // Reached when the rotation holds only domain doors.
  if (free.empty()) return Fail(ErrNoDoors);
  std::vector<apiclient::DialTarget> out;
  for (const auto& d : free) out.push_back({.door = d, .address = d, .limit = kDialLimit});
  return out;
}

void DoorState::Dialing(const Context& ctx, const apiclient::DialTarget& target) {
  // Targets with no door (edges and foreign hosts) get no progress note.
  if (target.door.empty()) return;
  size_t total = 0;
  {
    std::lock_guard lk(mu_);
    total = rotationLocked().size();
  }
  apiclient::NoteDoor(ctx, target.door, static_cast<int>(total));
}

void DoorState::DialFailed(const apiclient::DialTarget& target, const Error& err) {
  // A domain door's addresses fail together as one request; the request's own note
  // covers them.
  if (target.door.empty() || IsDomainDoor(target.door)) return;
  (void)NoteFailure(target.door, err);
}

// ---- probing ----

namespace {

// Accepts and drops the response body.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

int markProbeSocket(void* userdata, curl_socket_t fd, curlsocktype) {
  const std::uint32_t mark = *static_cast<const std::uint32_t*>(userdata);
  // A mark of 0 leaves the socket alone. A failure to mark aborts the connection attempt.
  if (mark != 0 && !MarkSocket(fd, mark)) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

}  // namespace

Result<int> DoorState::probeDoorHTTP(const Context& ctx, const std::string& door) {
  if (prober_) return prober_->ProbeHTTP(ctx, door);
  const std::string url = DoorURL(cfg_.apiBase, door, "/health");
  // The port curl will connect to, explicit or the scheme's, so that the resolve entry
  // below is the one it uses.
  auto parts = apiclient::ParseURL(url);
  const std::string host = parts ? parts->host : "";
  // 443 is used when the URL cannot be parsed.
  const int port = parts ? parts->port : 443;
  std::vector<std::string> addrs;
  {
    bool domain = IsDomainDoor(door);
    if (domain) {
      // An edge name is resolved without recording its addresses, the same as when it is dialled.
      auto r = isEdgeName(door) ? resolver_->LookupIPv4(ctx, host) : resolveDomain(ctx, door, DNSDead());
      if (!r) return Fail(r.error());
      addrs = *r;
    } else {
      addrs = {door};
    }
  }
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (size_t i = 0; i < addrs.size(); ++i) entry += (i ? "," : "") + addrs[i];
  // curl's global init runs once per process, and its result is kept for every later probe.
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady) return Fail(Error::New("curl: не удалось создать обработчик"));
  CURL* e = curl_easy_init();
  if (!e) return Fail(Error::New("curl: не удалось создать обработчик"));
  curl_slist* resolve = curl_slist_append(nullptr, entry.c_str());
  apiclient::NoProxy(e);  // the door itself, never a proxy that would learn the doors
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // The connect step gets the dial limit. The whole transfer gets the probe limit, cut to the time
  // left before the context deadline but never below 1 ms, since 0 would mean no limit to curl.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kDialLimit).count()));
  long limit = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit).count());
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - SystemClockRef().Now()).count();
    limit = std::max<long>(1, std::min<long>(limit, static_cast<long>(left)));
  }
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  std::string ca;
  std::uint32_t mark = 0;
  {
    std::lock_guard lk(probeMu_);
    // A CA set through SetProbeTrust takes priority over the configured one.
    ca = probeCA_.empty() ? cfg_.caFile : probeCA_;
    mark = probeMark_;
  }
  if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  if (mark != 0) {
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, markProbeSocket);
    // `mark` is a local that lives until curl_easy_perform returns, so the pointer stays valid for
    // every socket curl opens.
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &mark);
  }
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  long osErr = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
  curl_easy_cleanup(e);
  curl_slist_free_all(resolve);
  // Any HTTP status is returned on a completed transfer. Callers accept only 200.
  if (rc == CURLE_OK) return static_cast<int>(status);
  std::string text = curl_easy_strerror(rc);
  // The OS errno is kept on the error, so IsConnBreak can see a reset or a refusal.
  if (osErr != 0) return Fail(Error::WithValue(text, SysErrno{static_cast<int>(osErr)}));
  // Handshake and transfer failures that carry no errno are still classed as connection breaks.
  if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR)
    return Fail(Wrapf(ErrConnBreak, "{}: {}", ErrConnBreak.Message(), text));
  return Fail(Error::New(text));
}

void DoorState::SetProbeTrust(std::string caFile, std::uint32_t socketMark) {
  std::lock_guard lk(probeMu_);
  probeCA_ = std::move(caFile);
  probeMark_ = socketMark;
}

// Probes every door of the rotation at once. The first door to answer 200 that was not quarantined
// at the start wins at once. Failing that, once all probes are done, a door that was quarantined
// can win. Breaks quarantine their door unless the probe was cut short. The winner becomes
// current, leaves quarantine, and fires onSwitch when it differs from the door that was current
// before; an empty result means no door answered.
std::string DoorState::ProbeDoors(const Context& parent) {
  std::vector<std::string> rot;
  std::vector<bool> wasHeld;
  std::string before;
  {
    std::lock_guard lk(mu_);
    const Time now = clock_.Now();
    before = currentLocked(now);
    rot = rotationLocked();
    for (const auto& d : rot) wasHeld.push_back(inQuarantineLocked(d, now));
  }
  if (rot.empty()) return {};
  auto [ctx, cancel] = WithTimeout(parent, kProbeLimit);

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t finished = 0;
    std::string winner, heldWinner;
  };
  auto sh = std::make_shared<Shared>();
  std::vector<Task> probes;
  for (size_t i = 0; i < rot.size(); ++i) {
    // Captures rot, wasHeld and `this` by reference. That holds because every probe is joined
    // before this method returns.
    probes.push_back(Go([&, i, c = ctx] {
      auto r = probeDoorHTTP(c, rot[i]);
      if (!r && !c.IsDone() && IsConnBreak(r.error())) {
        std::lock_guard lk(mu_);
        quarantine_[rot[i]] = clock_.Now() + kQuarantine;
      }
      {
        std::lock_guard lk(sh->mu);
        if (r && *r == 200) {
          // "First" means first to finish, not first in rotation order.
          if (!wasHeld[i] && sh->winner.empty()) sh->winner = rot[i];
          if (wasHeld[i] && sh->heldWinner.empty()) sh->heldWinner = rot[i];
        }
        ++sh->finished;
        sh->cv.notify_all();
      }
    }));
  }
  std::string winner;
  {
    std::unique_lock lk(sh->mu);
    sh->cv.wait(lk, [&] { return !sh->winner.empty() || sh->finished == rot.size(); });
    winner = sh->winner.empty() ? sh->heldWinner : sh->winner;
  }
  // Cancelling ends the probes still running once a winner is known.
  cancel();
  for (const Task& t : probes) t.Join();
  if (winner.empty()) return {};

  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    const Time now = clock_.Now();
    quarantine_.erase(winner);
    markAnsweredLocked(winner);
    auto r = rotationLocked();
    auto it = std::find(r.begin(), r.end(), winner);
    // The winner may have left the rotation meanwhile, and then the position stays where it was.
    if (it != r.end()) index_ = static_cast<size_t>(it - r.begin());
    primaryCheckAt_ = now + kPrimaryCheckEvery;
    if (winner != before) hook = onSwitch_;
  }
  runHook(hook);
  return winner;
}

// Only one probe runs at a time. Without force, a new probe must also wait kProbeSpacing after the
// last start, and ErrProbeRecent is returned otherwise.
Status DoorState::ProbeAsync(bool force) {
  {
    std::lock_guard lk(probeMu_);
    const Time now = clock_.Now();
    if (probeRunning_ || (!force && lastProbeStart_ != Time{} && now - lastProbeStart_ < kProbeSpacing))
      return Fail(ErrProbeRecent);
    probeRunning_ = true;
    lastProbeStart_ = now;
  }
  background([this] {
    std::string w = ProbeDoors(Background());
    std::function<void()> hook;
    if (w.empty()) {
      std::lock_guard lk(mu_);
      hook = onNoDoor_;
    }
    {
      std::lock_guard lk(probeMu_);
      // Cleared before onNoDoor runs, so the hook can start another probe.
      probeRunning_ = false;
    }
    if (hook) hook();
  });
  return Ok();
}

// Starts at most one background check of the first door, and none while that door is quarantined.
// The check moves back to the first door on a 200 only when the position is still elsewhere and
// the same door still leads. A break quarantines it instead. Either way checkRunning_ is cleared
// under mu_.
void DoorState::checkPrimaryLocked(Time now) {
  auto r = rotationLocked();
  if (r.empty() || checkRunning_ || inQuarantineLocked(r[0], now)) return;
  checkRunning_ = true;
  std::string first = r[0];
  background([this, first] {
    auto [ctx, cancel] = WithTimeout(Background(), kProbeLimit);
    auto res = probeDoorHTTP(ctx, first);
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      auto rot = rotationLocked();
      if (res && *res == 200) {
        if (index_ != 0 && !rot.empty() && rot[0] == first) {
          index_ = 0;
          primaryCheckAt_ = Time{};
          hook = onSwitch_;
        }
      } else if (!res && !ctx.IsDone() && IsConnBreak(res.error())) {
        quarantine_[first] = clock_.Now() + kQuarantine;
      }
      checkRunning_ = false;
    }
    cancel();
    if (hook) hook();
  });
}

}  // namespace ruvo::doors
