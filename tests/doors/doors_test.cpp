#include "doors/doors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "apiclient/client.h"
#include "apiclient/progress.h"
#include "apiclient/test_server.h"
#include "core/task.h"
#include "support/command.h"
#include "support/loopback.h"
#include "support/tempdir.h"

namespace ruvo::doors {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Test fixture: names resolve from a table; a missing name fails like a blocked DNS.
class TableResolver : public Resolver {
 public:
  std::map<std::string, Strings, std::less<>> table;
  std::atomic<int> calls{0};
  Result<Strings> LookupIPv4(const Context&, std::string_view name) override {
    ++calls;
    auto it = table.find(name);
    if (it == table.end()) return Fail(Error::New("no such host"));
    return it->second;
  }
};

// Test fixture: each door answers with a fixed status or a break; the rest stay silent.
class TableProber : public Prober {
 public:
  std::mutex mu;
  std::map<std::string, int, std::less<>> status;  // 0 = connection break
  std::atomic<int> calls{0};
  Result<int> ProbeHTTP(const Context&, std::string_view door) override {
    ++calls;
    std::lock_guard lk(mu);
    auto it = status.find(door);
    if (it == status.end()) return Fail(ErrDeadlineExceeded);
    if (it->second == 0) return Fail(ErrConnBreak);
    return it->second;
  }
};

// The addresses of the targets, in order.
Result<Strings> Addrs(const Result<std::vector<apiclient::DialTarget>>& targets) {
  if (!targets) return Fail(targets.error());
  Strings out;
  for (const auto& t : *targets) out.push_back(t.address);
  return out;
}

DoorConfig testConfig() {
  DoorConfig c;
  c.apiBase = "https://api.ruvo.test";
  c.productDomain = "api.ruvo.test";
  c.alternates = {"alt1.example", "alt2.example"};
  c.edgeName = "edge.run.example";
  c.edgeSuffix = "run.example";
  c.ipDoors = {"203.0.113.1", "203.0.113.2", "198.51.100.1", "198.51.100.2"};
  c.tunnelDoor = "192.0.2.9";
  return c;
}

struct Fixture {
  ManualClock clock;
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  std::shared_ptr<TableProber> prober = std::make_shared<TableProber>();
  std::shared_ptr<DoorState> doors;
  std::atomic<int> switches{0}, noDoor{0};
  explicit Fixture(DoorConfig c = testConfig()) {
    doors = std::make_shared<DoorState>(std::move(c), clock, resolver, prober);
    doors->SetHooks([this] { ++switches; }, [this] { ++noDoor; });
  }
};

TEST(DoorRotation, OrderAndListUpdates) {
  Fixture f;
  EXPECT_EQ(f.doors->Rotation(), (Strings{"alt1.example", "alt2.example", "203.0.113.1", "203.0.113.2", "198.51.100.1",
                                          "198.51.100.2", "edge.run.example", "192.0.2.9"}));
  EXPECT_TRUE(f.doors->IsDomainDoor("edge.run.example"));
  EXPECT_FALSE(f.doors->IsDomainDoor("203.0.113.1"));

  // A list change keeps the current door where it still exists.
  ASSERT_TRUE(f.doors->NoteSilence("alt1.example"));
  ASSERT_TRUE(f.doors->NoteSilence("alt2.example"));
  ASSERT_EQ(f.doors->CurrentDoor(), "203.0.113.1");
  EXPECT_EQ(f.doors->SetAlternates({" 8.8.8.8 ", "10.0.0.1", "8.8.8.8", "192.0.2.9"}), Strings{"8.8.8.8"});
  EXPECT_EQ(f.doors->Doors(), (Strings{"8.8.8.8", "203.0.113.1", "203.0.113.2"}));
  EXPECT_EQ(f.doors->CurrentDoor(), "203.0.113.1");

  // Signed doors: private addresses only change nothing; one public address is filled up.
  EXPECT_TRUE(f.doors->SetSignedDoors({"10.1.1.1", "192.168.0.1"}, {"1.1.1.1"}).empty());
  EXPECT_EQ(f.doors->TunnelDoors(), Strings{"192.0.2.9"});
  EXPECT_EQ(f.doors->SetSignedDoors({"9.9.9.9", "1.1.1.1"}, {"1.1.1.1"}), Strings{"9.9.9.9"});
  EXPECT_EQ(f.doors->Doors(), (Strings{"9.9.9.9", "203.0.113.1", "203.0.113.2"}));
  EXPECT_EQ(f.doors->TunnelDoors(), Strings{"1.1.1.1"});
  EXPECT_EQ(f.doors->Rotation().back(), "1.1.1.1");

  // Tunnel doors leave the IP door list; an emptied list is rebuilt from the built-in one.
  f.doors->SetDoors({"4.4.4.4"});
  f.doors->SetTunnelDoors({"4.4.4.4"});
  EXPECT_EQ(f.doors->Doors(), (Strings{"203.0.113.1", "203.0.113.2", "198.51.100.1", "198.51.100.2"}));

  // Signed domains come first; the API host and names below it never become doors;
  // the list lapses at its expiry.
  f.doors->SetSignedDomains({"new.example", "x.api.ruvo.test", "ALT1.example"}, f.clock.Now() + 1h);
  EXPECT_EQ(f.doors->Domains(), (Strings{"new.example", "ALT1.example", "alt2.example"}));
  f.clock.Advance(1h);
  f.doors->CurrentDoor();
  EXPECT_EQ(f.doors->Domains(), (Strings{"alt1.example", "alt2.example"}));
}

TEST(DoorRotation, NotesTable) {
  struct Case {
    std::string name;
    std::function<bool(DoorState&)> note;
    bool changed;
    std::string current;
    bool quarantined;  // alt1.example afterwards
  };
  std::vector<Case> cases = {
      {"break on current", [](DoorState& d) { return d.NoteBreak("alt1.example"); }, true, "alt2.example", true},
      {"silence on current", [](DoorState& d) { return d.NoteSilence("alt1.example"); }, true, "alt2.example", false},
      {"foreign reply", [](DoorState& d) { return d.NoteForeignFailure("alt1.example"); }, true, "alt2.example", true},
      {"failure that is a break", [](DoorState& d) { return d.NoteFailure("alt1.example", Error::WithValue("x", SysErrno{ECONNREFUSED})); },
       true, "alt2.example", true},
      {"failure that is a timeout", [](DoorState& d) { return d.NoteFailure("alt1.example", ErrDeadlineExceeded); }, true,
       "alt2.example", false},
      {"note about another door", [](DoorState& d) { return d.NoteSilence("alt2.example"); }, false, "alt1.example", false},
      {"break of another door", [](DoorState& d) { return d.NoteBreak("203.0.113.1"); }, false, "alt1.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(c.note(*f.doors), c.changed);
    EXPECT_EQ(f.doors->CurrentDoor(), c.current);
    EXPECT_EQ(f.doors->InQuarantine("alt1.example"), c.quarantined);
    f.doors->WaitIdle();
    EXPECT_EQ(f.switches.load(), c.changed ? 1 : 0);
  }

  // A burst of failures from concurrent requests moves the rotation by one step.
  Fixture f;
  EXPECT_TRUE(f.doors->NoteBreak("alt1.example"));
  EXPECT_FALSE(f.doors->NoteBreak("alt1.example"));
  EXPECT_EQ(f.doors->CurrentDoor(), "alt2.example");
  EXPECT_FALSE(f.doors->InQuarantine("203.0.113.1"));
  // Quarantine lasts 5 minutes.
  f.clock.Advance(5min - 1s);
  EXPECT_TRUE(f.doors->InQuarantine("alt1.example"));
  f.clock.Advance(1s);
  EXPECT_FALSE(f.doors->InQuarantine("alt1.example"));
}

TEST(DoorRotation, SingleDoorAndAllQuarantined) {
  DoorConfig one;
  one.apiBase = "https://api.ruvo.test";
  one.alternates = {"only.example"};
  Fixture f(one);
  EXPECT_FALSE(f.doors->NoteBreak("only.example"));
  EXPECT_EQ(f.doors->CurrentDoor(), "only.example");

  // Every door broken: the rotation still advances instead of emptying.
  DoorConfig two = one;
  two.alternates = {"a.example", "b.example"};
  Fixture g(two);
  EXPECT_TRUE(g.doors->NoteBreak("a.example"));
  EXPECT_TRUE(g.doors->NoteBreak("b.example"));
  EXPECT_EQ(g.doors->CurrentDoor(), "a.example");
}

TEST(DoorRotation, FirstDoorCheckBringsRotationBack) {
  Fixture f;
  ASSERT_TRUE(f.doors->NoteSilence("alt1.example"));
  f.doors->WaitIdle();
  ASSERT_EQ(f.doors->CurrentDoor(), "alt2.example");
  f.doors->NoteAnswer("alt2.example");  // keeps the working door for another 10 minutes
  f.clock.Advance(9min);
  EXPECT_EQ(f.doors->CurrentDoor(), "alt2.example");
  EXPECT_EQ(f.prober->calls.load(), 0);

  // 10 minutes after the answer the first door is checked; it is still silent.
  f.clock.Advance(1min);
  EXPECT_EQ(f.doors->CurrentDoor(), "alt2.example");
  f.doors->WaitIdle();
  EXPECT_EQ(f.prober->calls.load(), 1);
  EXPECT_EQ(f.doors->CurrentDoor(), "alt2.example");

  // Ten minutes later it answers 200 and the rotation returns to it.
  {
    std::lock_guard lk(f.prober->mu);
    f.prober->status["alt1.example"] = 200;
  }
  f.clock.Advance(10min);
  f.doors->CurrentDoor();
  f.doors->WaitIdle();
  EXPECT_EQ(f.doors->CurrentDoor(), "alt1.example");
  EXPECT_EQ(f.switches.load(), 2);
}

TEST(DoorRotation, FirstDoorCheckBreakQuarantines) {
  Fixture f;
  {
    std::lock_guard lk(f.prober->mu);
    f.prober->status["alt1.example"] = 0;
  }
  ASSERT_TRUE(f.doors->NoteSilence("alt1.example"));
  f.clock.Advance(10min);
  f.doors->CurrentDoor();
  f.doors->WaitIdle();
  EXPECT_TRUE(f.doors->InQuarantine("alt1.example"));
  EXPECT_EQ(f.doors->CurrentDoor(), "alt2.example");
}

TEST(DoorDialing, BlockedDNSPutsIPDoorsFirstFor30Minutes) {
  Fixture f;
  // alt1.example is not in the resolver's table: its resolution fails.
  auto addrs = Addrs(f.doors->DialTargets(Background(), "alt1.example", 443));
  ASSERT_TRUE(addrs) << addrs.error().Message();
  EXPECT_EQ(*addrs, (Strings{"203.0.113.1", "203.0.113.2", "198.51.100.1", "198.51.100.2", "192.0.2.9"}));
  EXPECT_TRUE(f.doors->DNSDead());
  EXPECT_EQ(f.doors->CurrentDoor(), "203.0.113.1");
  EXPECT_EQ(f.doors->Rotation().front(), "203.0.113.1");

  // An answer from a domain door ends it early; the current door keeps its place.
  ASSERT_TRUE(f.doors->NoteSilence("203.0.113.1"));
  ASSERT_TRUE(f.doors->NoteSilence("203.0.113.2"));
  ASSERT_TRUE(f.doors->NoteSilence("198.51.100.1"));
  ASSERT_TRUE(f.doors->NoteSilence("198.51.100.2"));
  ASSERT_EQ(f.doors->CurrentDoor(), "alt1.example");
  f.doors->NoteAnswer("alt1.example");
  EXPECT_FALSE(f.doors->DNSDead());
  EXPECT_EQ(f.doors->CurrentDoor(), "alt1.example");
  EXPECT_EQ(f.doors->Rotation().front(), "alt1.example");

  // Left alone, blocked DNS lapses after 30 minutes.
  Fixture g;
  ASSERT_TRUE(Addrs(g.doors->DialTargets(Background(), "alt1.example", 443)));
  g.clock.Advance(30min - 1s);
  EXPECT_TRUE(g.doors->DNSDead());
  g.clock.Advance(1s);
  EXPECT_FALSE(g.doors->DNSDead());
}

TEST(DoorDialing, AddressesByDoorKind) {
  Fixture f;
  f.resolver->table["alt1.example"] = {"93.184.216.34", "10.0.0.5", "93.184.216.34"};
  f.resolver->table["other.example"] = {"198.51.100.77"};

  // A domain door resolves; its public addresses are recorded for the bypass list.
  auto a = f.doors->DialTargets(Background(), "alt1.example", 443);
  ASSERT_TRUE(a);
  EXPECT_EQ(*Addrs(a), (Strings{"93.184.216.34", "10.0.0.5", "93.184.216.34"}));
  EXPECT_EQ(a->front(), (apiclient::DialTarget{.door = "alt1.example", .address = "93.184.216.34", .limit = kDialLimit}));
  EXPECT_EQ(f.doors->DomainAddrs(), Strings{"93.184.216.34"});
  EXPECT_EQ(f.doors->ExcludePrefixes(), (Strings{"203.0.113.1/32", "203.0.113.2/32", "198.51.100.1/32",
                                                 "198.51.100.2/32", "93.184.216.34/32"}));
  f.doors->SetExcludeOverride(Strings{});
  EXPECT_TRUE(f.doors->ExcludePrefixes().empty());

  // A host that is none of ours goes where it says.
  EXPECT_EQ(*Addrs(f.doors->DialTargets(Background(), "other.example", 443)), Strings{"198.51.100.77"});
  EXPECT_EQ(*Addrs(f.doors->DialTargets(Background(), "127.0.0.1", 8443)), Strings{"127.0.0.1"});
  // ... as no door: dialling it is neither announced nor noted.
  EXPECT_EQ(f.doors->DialTargets(Background(), "other.example", 443)->front().door, "");

  // The API host under an IP door: the IP doors from the current one, quarantined last.
  f.doors->NoteSilence("alt1.example");
  f.doors->NoteSilence("alt2.example");
  f.doors->NoteBreak("203.0.113.1");
  auto ip = f.doors->DialTargets(Background(), "alt1.example", 443);
  EXPECT_EQ(*Addrs(ip), (Strings{"203.0.113.2", "198.51.100.1", "198.51.100.2", "192.0.2.9", "203.0.113.1"}));
  EXPECT_EQ(ip->front(), (apiclient::DialTarget{.door = "203.0.113.2", .address = "203.0.113.2", .limit = kDialLimit}));

  // A name that is not a built-in alternate fails without marking DNS blocked.
  Fixture g;
  g.doors->SetSignedDomains({"signed.example"}, Time{});
  auto e = Addrs(g.doors->DialTargets(Background(), "signed.example", 443));
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrResolve));
  EXPECT_EQ(e.error().Message(), "имя API не разрешилось: signed.example: no such host");
  EXPECT_FALSE(g.doors->DNSDead());
}

TEST(DoorURLs, ByBaseAndKind) {
  Fixture f;
  EXPECT_EQ(f.doors->DoorURL("https://api.ruvo.test/", "alt2.example", "/v1/me"), "https://alt2.example/v1/me");
  EXPECT_EQ(f.doors->DoorURL("https://api.ruvo.test", "edge.run.example", "/x"), "https://edge.run.example/x");
  EXPECT_EQ(f.doors->DoorURL("https://api.ruvo.test", "203.0.113.1", "/x"), "https://alt1.example/x");
  EXPECT_EQ(f.doors->DoorURL("https://other.test//", "alt2.example", "/x"), "https://other.test/x");

  // Under an IP door the URL carries the alternate that last answered.
  f.doors->NoteSilence("alt1.example");
  f.doors->NoteAnswer("alt2.example");
  EXPECT_EQ(f.doors->IPDoorName(), "alt2.example");

  DoorConfig bare;
  bare.apiBase = "https://api.ruvo.test";
  bare.ipDoors = {"203.0.113.1"};
  Fixture g(bare);
  EXPECT_EQ(g.doors->DoorURL("https://api.ruvo.test", "203.0.113.1", "/x"), "https://api.ruvo.test/x");
}

// Verdicts at the edges of each excluded range, and texts that are not a canonical
// dotted quad.
TEST(DoorHelpers, PublicIPv4Ranges) {
  struct Case {
    const char* ip;
    bool isPublic;
  };
  for (const Case& c : std::vector<Case>{
           {"8.8.8.8", true},
           {"0.0.0.0", false},
           {"0.255.255.255", false},
           {"1.0.0.0", true},
           {"9.255.255.255", true},
           {"10.0.0.0", false},
           {"10.255.255.255", false},
           {"11.0.0.0", true},
           {"100.63.255.255", true},
           {"100.64.0.0", false},
           {"100.127.255.255", false},
           {"100.128.0.0", true},
           {"126.255.255.255", true},
           {"127.0.0.1", false},
           {"128.0.0.0", true},
           {"169.253.255.255", true},
           {"169.254.0.1", false},
           {"169.255.0.0", true},
           {"172.15.255.255", true},
           {"172.16.0.0", false},
           {"172.31.255.255", false},
           {"172.32.0.0", true},
           {"192.167.255.255", true},
           {"192.168.0.0", false},
           {"192.168.255.255", false},
           {"192.169.0.0", true},
           {"198.17.255.255", true},
           {"198.18.0.0", false},
           {"198.19.255.255", false},
           {"198.20.0.0", true},
           {"223.255.255.255", true},
           {"224.0.0.1", false},
           {"239.255.255.255", false},
           {"240.0.0.1", true},
           {"255.255.255.254", true},
           {"255.255.255.255", false},
           // Not the canonical dotted quad of a public address.
           {"010.1.1.1", false},
           {"8.8.8", false},
           {"8.8.8.8.8", false},
           {"8.8.8.256", false},
           {"0x8.8.8.8", false},
           {" 8.8.8.8", false},
           {"::ffff:8.8.8.8", false},
           {"2001:4860:4860::8888", false},
           {"dns.example", false},
           {"", false},
       })
    EXPECT_EQ(IsPublicIPv4(c.ip), c.isPublic) << c.ip;
}

TEST(DoorHelpers, PublicIPv4AndBreaks) {
  EXPECT_EQ(CleanPublicIPv4({"010.1.1.1", "10.1.1.1", "100.64.1.1", "198.18.0.1", "127.0.0.1", " 8.8.8.8", "8.8.8.8",
                             "1.1.1.1", "9.9.9.9"},
                            2),
            (Strings{"8.8.8.8", "1.1.1.1"}));
  EXPECT_TRUE(IsRetiredDomain("API.ruvo.test.", "api.ruvo.test"));
  EXPECT_TRUE(IsRetiredDomain("x.api.ruvo.test", "api.ruvo.test"));
  EXPECT_FALSE(IsRetiredDomain("xapi.ruvo.test", "api.ruvo.test"));
  EXPECT_TRUE(IsConnBreak(Wrap(ErrConnBreak, "tls")));
  EXPECT_TRUE(IsConnBreak(Error::WithValue("reset", SysErrno{ECONNRESET})));
  EXPECT_FALSE(IsConnBreak(Error::WithValue("timeout", SysErrno{ETIMEDOUT})));
  EXPECT_FALSE(IsConnBreak(ErrDeadlineExceeded));
}

TEST(DoorProbes, WinnerAndSpacing) {
  Fixture f;
  {
    std::lock_guard lk(f.prober->mu);
    f.prober->status = {{"alt1.example", 0}, {"203.0.113.2", 200}};
  }
  EXPECT_EQ(f.doors->ProbeDoors(Background()), "203.0.113.2");
  EXPECT_EQ(f.doors->CurrentDoor(), "203.0.113.2");
  f.doors->WaitIdle();
  EXPECT_EQ(f.switches.load(), 1);

  // No winner: every probe ends, and a break quarantines its door.
  {
    std::lock_guard lk(f.prober->mu);
    f.prober->status = {{"alt1.example", 0}};
  }
  EXPECT_EQ(f.doors->ProbeDoors(Background()), "");
  EXPECT_TRUE(f.doors->InQuarantine("alt1.example"));

  // Only quarantined doors answer: the first of them wins and leaves quarantine.
  {
    std::lock_guard lk(f.prober->mu);
    f.prober->status = {{"alt1.example", 200}};
  }
  EXPECT_EQ(f.doors->ProbeDoors(Background()), "alt1.example");
  EXPECT_FALSE(f.doors->InQuarantine("alt1.example"));

  // Without force a second probe within 15 s is refused; force starts one once the
  // first has finished. A probe that finds nothing calls the no-door hook.
  {
    std::lock_guard lk(f.prober->mu);
    f.prober->status.clear();
  }
  EXPECT_TRUE(f.doors->ProbeAsync(false));
  EXPECT_TRUE(Is(f.doors->ProbeAsync(false).error(), ErrProbeRecent));
  f.doors->WaitIdle();
  EXPECT_TRUE(Is(f.doors->ProbeAsync(false).error(), ErrProbeRecent));
  EXPECT_TRUE(f.doors->ProbeAsync(true));
  f.doors->WaitIdle();
  EXPECT_EQ(f.noDoor.load(), 2);
  f.clock.Advance(15s);
  EXPECT_TRUE(f.doors->ProbeAsync(false));
  f.doors->WaitIdle();
}

TEST(DoorDialing, RealClientMovesPastAClosedDoor) {
  auto& server = apiclient::testing::TestServer::Shared();
  ASSERT_EQ(server.Problem(), "");
  server.Script(R"([{"status":200,"body":{"ok":true}}])");

  const std::string dead = "127.0.0.1:" + std::to_string(ruvo::testing::ClosedLoopbackPort());
  const std::string live = "127.0.0.1:" + std::to_string(server.Port());
  DoorConfig c;
  c.apiBase = "https://api.ruvo.test";
  c.alternates = {dead, live};
  c.caFile = server.CAFile();
  auto doors = std::make_shared<DoorState>(c, SystemClockRef(), std::make_shared<TableResolver>(),
                                           std::make_shared<TableProber>());
  apiclient::Client api(c.apiBase, {apiclient::WithDoors(doors), apiclient::WithCAFile(server.CAFile()),
                                    apiclient::WithSleep([](const Context&, Duration) -> Status { return Ok(); })});
  auto r = api.Do(Background(), apiclient::Request{.method = "GET", .path = "/v1/me", .retry = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(doors->InQuarantine(dead));  // refused: a break
  EXPECT_EQ(doors->CurrentDoor(), live);
  auto log = server.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].value("path", ""), "/v1/me");
  doors->WaitIdle();
}

// A listener whose accept queue is full: the kernel drops further connection requests
// to it, so a dial there hears nothing until its limit runs out.
class SilentListener {
 public:
  SilentListener(const char* addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 0) != 0) return;
    // With a backlog of 0 one connection fills the queue; it is never accepted.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = filler_ >= 0 && connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentListener() {
    if (filler_ >= 0) close(filler_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1, filler_ = -1;
  bool ok_ = false;
};

// The API client under the real door set, with three IP doors on loopback addresses and
// the port of the test server: 127.0.0.2 refuses (nothing listens there), 127.0.0.3 is
// silent, 127.0.0.1 is the server. One request dials them one by one; the progress
// reporter hears of each door before it is dialled, and by then the door before it has
// been noted as failed.
TEST(DoorDialing, RealDoorsAreDialledOneByOneWithProgress) {
  auto& server = apiclient::testing::TestServer::Shared();
  ASSERT_EQ(server.Problem(), "");
  server.Script(R"([{"status":200,"body":{"ok":true}}])");
  SilentListener silent("127.0.0.3", server.Port());
  ASSERT_TRUE(silent.ok());

  DoorConfig c;
  c.apiBase = "https://api.ruvo.test:" + std::to_string(server.Port());
  c.ipDoors = {"127.0.0.2", "127.0.0.3", "127.0.0.1"};
  c.caFile = server.CAFile();
  auto doors = std::make_shared<DoorState>(c, SystemClockRef(), std::make_shared<TableResolver>(),
                                           std::make_shared<TableProber>());
  ASSERT_EQ(doors->CurrentDoor(), "127.0.0.2");

  struct Note {
    int n = 0, of = 0;
    std::string current;      // the current door when the note arrived
    bool refusedQuarantined;  // 127.0.0.2 in quarantine by then
    bool operator==(const Note&) const = default;
  };
  std::vector<Note> notes;
  auto reporter = std::make_shared<apiclient::Reporter>();
  reporter->Door = [&](int n, int of) {
    notes.push_back({n, of, doors->CurrentDoor(), doors->InQuarantine("127.0.0.2")});
  };
  apiclient::Client api(c.apiBase, {apiclient::WithDoors(doors), apiclient::WithCAFile(server.CAFile())});
  auto r = api.Do(apiclient::WithReporter(Background(), reporter),
                  apiclient::Request{.method = "GET", .path = "/v1/me", .retry = false});
  ASSERT_TRUE(r) << r.error().Message();

  // The first door is not announced (one door tried is no progress); the refusal of
  // 127.0.0.2 quarantined it and moved the rotation before 127.0.0.3 was announced, and
  // the silence of 127.0.0.3 moved it on (without quarantine) before 127.0.0.1 was.
  EXPECT_EQ(notes, (std::vector<Note>{{2, 3, "127.0.0.3", true}, {3, 3, "127.0.0.1", true}}));
  EXPECT_EQ(doors->CurrentDoor(), "127.0.0.1");
  EXPECT_FALSE(doors->InQuarantine("127.0.0.3"));
  auto log = server.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].value("path", ""), "/v1/me");
  doors->WaitIdle();
}

TEST(DoorProbes, RealHealthProbeOverLoopback) {
  auto& server = apiclient::testing::TestServer::Shared();
  ASSERT_EQ(server.Problem(), "");
  server.Script(R"([{"status":200,"body":{"ok":true},"times":-1}])");
  const std::string dead = "127.0.0.1:" + std::to_string(ruvo::testing::ClosedLoopbackPort());
  const std::string live = "127.0.0.1:" + std::to_string(server.Port());
  DoorConfig c;
  c.apiBase = "https://api.ruvo.test";
  c.caFile = server.CAFile();

  c.alternates = {dead, live};
  DoorState both(c);
  EXPECT_EQ(both.ProbeDoors(Background()), live);
  EXPECT_EQ(both.CurrentDoor(), live);
  bool sawHealth = false;
  for (const Json& r : server.Log()) sawHealth |= r.value("path", "") == "/health";
  EXPECT_TRUE(sawHealth);

  c.alternates = {dead};
  DoorState closed(c);
  EXPECT_EQ(closed.ProbeDoors(Background()), "");
  EXPECT_TRUE(closed.InQuarantine(dead));  // refused: a break
}

// The process-wide state is built before anyone knows the platform's CA file or socket
// mark; they are handed to it later, and only then does a probe trust the test CA.
TEST(DoorProbes, TrustHandedInLaterIsUsed) {
  auto& server = apiclient::testing::TestServer::Shared();
  ASSERT_EQ(server.Problem(), "");
  server.Script(R"([{"status":200,"body":{"ok":true},"times":-1}])");
  const std::string live = "127.0.0.1:" + std::to_string(server.Port());
  DoorConfig c;
  c.apiBase = "https://api.ruvo.test";
  c.alternates = {live};
  DoorState doors(c);
  EXPECT_EQ(doors.ProbeDoors(Background()), "") << "the test CA is not trusted yet";
  doors.SetProbeTrust(server.CAFile(), 0x1234);
  EXPECT_EQ(doors.ProbeDoors(Background()), live);
  doors.WaitIdle();
}

// Proxies named in the environment are never used: a proxy would learn every door name
// and could make each door look dead. The door probe and the API client both go
// straight to the door while the environment points every scheme at a listener.
TEST(DoorProbes, ProxiesInTheEnvironmentAreNotUsed) {
  auto& server = apiclient::testing::TestServer::Shared();
  ASSERT_EQ(server.Problem(), "");
  server.Script(R"([{"status":200,"body":{"ok":true},"times":-1}])");
  ruvo::testing::CountingListener proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.Port());
  std::vector<std::unique_ptr<ruvo::testing::EnvVar>> env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
    env.push_back(std::make_unique<ruvo::testing::EnvVar>(name, proxyURL.c_str()));
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.push_back(std::make_unique<ruvo::testing::EnvVar>(name, nullptr));

  const std::string live = "127.0.0.1:" + std::to_string(server.Port());
  DoorConfig c;
  c.apiBase = "https://api.ruvo.test";
  c.caFile = server.CAFile();
  c.alternates = {live};
  DoorState doors(c);
  EXPECT_EQ(doors.ProbeDoors(Background()), live);

  apiclient::Client api("https://" + live, {apiclient::WithCAFile(server.CAFile())});
  EXPECT_TRUE(api.Health(Background()));
  EXPECT_EQ(proxy.Connections(), 0);
  EXPECT_EQ(server.Log().size(), 2u);
}

// A DNS server on 127.0.0.1 for the system resolver: "two.test" has two A records,
// "v6.test" exists without one, "slow.test" is never answered and every other name does
// not exist. It prints its port, then one line per question it receives.
constexpr const char* kDNSResponder = R"(
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
table = {"two.test": ["192.0.2.1", "192.0.2.2"], "v6.test": []}
while True:
    q, peer = s.recvfrom(512)
    i, labels = 12, []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode()); i += 1 + q[i]
    name, question = ".".join(labels).lower(), q[12:i + 5]
    print("query", name, flush=True)
    if name == "slow.test":
        continue
    addrs = table.get(name)
    flags = 0x8180 if addrs is not None else 0x8183
    answers = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(a) for a in addrs or [])
    s.sendto(q[:2] + struct.pack(">HHHHH", flags, 1, len(addrs or []), 0, 0) + question + answers, peer)
)";

class SystemResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = server_.ReadLine();
    ASSERT_TRUE(port) << server_.Wait().text;
    servers_ = "127.0.0.1:" + *port;
  }
  // Reads the server's lines up to the question for `name`.
  bool askedFor(const std::string& name) {
    while (auto line = server_.ReadLine())
      if (*line == "query " + name) return true;
    return false;
  }
  ruvo::testing::Process server_{{"python3", "-c", kDNSResponder}};
  std::string servers_;
};

TEST_F(SystemResolverTest, AnswersAndFailures) {
  struct Case {
    std::string name;
    Result<Strings> want;
  } cases[] = {
      {"two.test", Strings{"192.0.2.1", "192.0.2.2"}},
      {"127.0.0.1", Strings{"127.0.0.1"}},  // a literal never reaches the server
      {"missing.test", Fail(ErrNameNotFound)},
      {"v6.test", Fail(ErrNoIPv4)},
  };
  SystemResolver r({.servers = servers_, .limit = 10s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto got = r.LookupIPv4(ctx, c.name);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), c.want.error())) << got.error().Message();
    }
  }
}

// A server that never answers: the lookup ends at the context's deadline, or at the
// resolver's own limit when the context has none.
TEST_F(SystemResolverTest, NoAnswerWithinTheLimit) {
  {
    SystemResolver r({.servers = servers_, .limit = 30s});
    auto [ctx, cancel] = WithTimeout(Background(), 300ms);
    auto got = r.LookupIPv4(ctx, "slow.test");
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Message();
  }
  {
    SystemResolver r({.servers = servers_, .limit = 300ms});
    auto got = r.LookupIPv4(Background(), "slow.test");
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Message();
  }
}

// Cancelling wakes a lookup that waits for the server; the resolver's limit is long, so
// only the cancellation can end it with this error.
TEST_F(SystemResolverTest, CancelWhileWaiting) {
  SystemResolver r({.servers = servers_, .limit = 60s});
  auto [ctx, cancel] = WithCancel(Background());
  Result<Strings> got = Strings{};
  Task lookup = Go([&] { got = r.LookupIPv4(ctx, "slow.test"); });
  ASSERT_TRUE(askedFor("slow.test"));
  cancel();
  lookup.Join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Message();

  // A context that is already done fails at once, before any question is sent.
  auto again = r.LookupIPv4(ctx, "two.test");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
}

// The system configuration (hosts file) serves names without a server of ours.
TEST(DoorDialing, SystemResolverUsesTheSystemConfiguration) {
  SystemResolver r;
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  auto a = r.LookupIPv4(ctx, "localhost");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, Strings{"127.0.0.1"});
}

}  // namespace
}  // namespace ruvo::doors
