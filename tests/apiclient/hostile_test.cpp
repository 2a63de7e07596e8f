// The real API client against a hostile HTTPS server (hostile_server.py on 127.0.0.1):
// JSON nested up to a million levels in every position, error bodies that echo the
// request, huge and endless bodies, redirects, HTML where JSON belongs, absurd retry
// hints; and the connection's own limits against peers that never finish a handshake.
// The client must return the right error, stay within bounded memory, and never repeat
// a secret of the request in an error text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "apiclient/client.h"
#include "apiclient/hostile_fixture.h"

namespace ruvo::apiclient {
namespace {

using testing::HostileServer;

HostileServer& H() {
  static HostileServer s;
  return s;
}

// Secrets as a signed-in client carries them. The token and refresh token are long
// mixed words the log redaction would catch anyway; the installation secret, challenge
// and code are shapes only the request-aware scrubbing catches.
constexpr const char* kToken = "tok_A1b2C3d4E5f6G7h8J9k0L1m2N3p4Q5r6";
constexpr const char* kRefresh = "rt_Z9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4";
constexpr const char* kInstSecret = "instsecret-horse-battery";
constexpr const char* kEmail = "Pavel.Secretov@example.org";
constexpr const char* kCode = "493817";
constexpr const char* kChallenge = "challenge-quiet-river";
constexpr const char* kPollSecret = "poll-secret-amber-gate";

class FixedToken : public TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string(kToken); }
  Status Refresh(const Context&) override { return Ok(); }
};

// Every message down the error's chain.
std::string AllText(const Error& e) {
  std::string out;
  std::vector<Error> todo{e};
  while (!todo.empty()) {
    Error x = todo.back();
    todo.pop_back();
    out += x.Message() + "\n";
    for (const Error& c : x.Causes()) todo.push_back(c);
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One API operation as the application calls it, with the secrets it carries.
struct Op {
  const char* name;
  std::function<std::optional<Error>(Client&, const Context&)> call;
};

template <class R>
std::optional<Error> errOf(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

const std::vector<Op>& Ops() {
  static const std::vector<Op> ops = {
      {"GetMe", [](Client& c, const Context& ctx) { return errOf(c.GetMe(ctx)); }},
      {"GetRouteRaw", [](Client& c, const Context& ctx) { return errOf(c.GetRouteRaw(ctx, "dev1", nullptr, nullptr)); }},
      {"AuthEmailStart", [](Client& c, const Context& ctx) { return errOf(c.AuthEmailStart(ctx, kEmail)); }},
      {"AuthEmailVerify",
       [](Client& c, const Context& ctx) {
         return errOf(c.AuthEmailVerify(ctx, kChallenge, kEmail, kCode, "linux", "inst-1"));
       }},
      {"AuthRefresh",
       [](Client& c, const Context& ctx) {
         RefreshProof proof{.InstallationSecret = kInstSecret, .OperationID = "op-1"};
         return errOf(c.AuthRefresh(ctx, kRefresh, &proof));
       }},
      {"AuthTelegramPoll",
       [](Client& c, const Context& ctx) { return errOf(c.AuthTelegramPoll(ctx, "login-1", kPollSecret)); }},
  };
  return ops;
}

const Op& OpNamed(std::string_view name) {
  for (const Op& op : Ops())
    if (name == op.name) return op;
  std::abort();
}

// A door set that serves the hostile server as a domain door and records the notes.
class RecordingDoors : public SingleDoor {
 public:
  using SingleDoor::SingleDoor;
  bool IsDomainDoor(std::string_view) override { return true; }
  bool NoteForeignFailure(std::string_view) override {
    std::lock_guard lk(mu);
    ++foreign;
    return false;
  }
  bool NoteSilence(std::string_view) override {
    std::lock_guard lk(mu);
    ++silent;
    return false;
  }
  bool NoteBreak(std::string_view) override {
    std::lock_guard lk(mu);
    ++broken;
    return false;
  }
  void ProbeAsync() override {}
  int Foreign() {
    std::lock_guard lk(mu);
    return foreign;
  }
  int Silent() {
    std::lock_guard lk(mu);
    return silent + broken;
  }

 private:
  std::mutex mu;
  int foreign = 0, silent = 0, broken = 0;
};

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(H().Problem(), ""); }

  std::unique_ptr<Client> client(const std::string& mode, std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithCAFile(H().CAFile()), WithTokens(&tokens_), WithUserAgent("hostile/" + mode),
                                WithRequestTimeouts(std::chrono::seconds(20), std::chrono::seconds(20)),
                                WithSleep([](const Context&, Duration) { return Ok(); })};
    for (auto& o : extra) opts.push_back(std::move(o));
    return std::make_unique<Client>(H().Base(), std::move(opts));
  }

  FixedToken tokens_;
};

long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Each reply's cost shows in how far it raises the process's high-water mark. A client
// that built the nested document would need well over 100 MiB for a million levels; the
// bounded reader refuses it after one pass over at most 1 MiB of body. (Under ASan the
// freed bodies of earlier cases stay in quarantine, so the growth is counted per case.)
TEST_F(HostileTest, MillionLevelRepliesInEveryPositionKeepMemoryBounded) {
  struct Case {
    const char* mode;
    const char* op;
    int foreignStatus;  // 0: a decoding error that is ErrJsonTooDeep
  };
  const Case cases[] = {
      {"deep-details/1000000", "GetMe", 400},     // in an API error's details
      {"deep-message/1000000", "GetMe", 400},     // as an API error's message
      {"deep-error/1000000", "GetMe", 500},       // the whole error body
      {"deep-data/1000000", "GetMe", 0},          // inside a record's member
      {"deep-data/1000000", "AuthEmailVerify", 0},
      {"deep-array/1000000", "GetRouteRaw", 0},   // the whole body of a raw JSON reply
      {"deep-details/70000", "AuthRefresh", 400}, // small enough to arrive whole
  };
  {
    // Warm up: TLS, the CA file and curl's own buffers are not the replies' cost.
    auto api = client("ok");
    ASSERT_TRUE(api->Health(Background()));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.op);
    auto api = client(c.mode);
    const long before = MaxRssKiB();
    auto err = OpNamed(c.op).call(*api, Background());
    const long grownMiB = (MaxRssKiB() - before) / 1024;
    std::printf("peak memory growth, %s %s: %ld MiB\n", c.mode, c.op, grownMiB);
    EXPECT_LT(grownMiB, 32);
    ASSERT_TRUE(err);
    if (c.foreignStatus) {
      const ForeignReplyError* f = AsForeignReply(*err);
      ASSERT_NE(f, nullptr) << err->Message();
      EXPECT_EQ(f->Status, c.foreignStatus);
    } else {
      EXPECT_TRUE(Is(*err, ErrJsonTooDeep)) << err->Message();
      EXPECT_TRUE(err->Message().starts_with("разбор ответа ")) << err->Message();
    }
  }
}

TEST_F(HostileTest, NestingWithinTheBoundIsStillRead) {
  auto api = client("deep-details/200");
  auto err = OpNamed("GetMe").call(*api, Background());
  ASSERT_TRUE(err);
  const APIError* a = AsAPIError(*err);
  ASSERT_NE(a, nullptr) << err->Message();
  EXPECT_EQ(a->Code, "BAD_INPUT");
  ASSERT_TRUE(a->Details.contains("x"));
  const Json* inner = &a->Details.at("x");
  int depth = 0;
  while (inner->is_array() && !inner->empty()) {
    inner = &(*inner)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 199);
}

TEST_F(HostileTest, RepliesThatAreNotTheAPIsAreForeign) {
  struct Case {
    const char* mode;
    const char* op;
    int status;
  };
  const Case cases[] = {
      {"redirect/302", "AuthEmailStart", 302},  // a captive portal's redirect, empty body
      {"redirect/307", "GetMe", 307},
      {"redirect-http", "GetMe", 301},
      {"html/200", "GetMe", 200},               // a portal's page where a record belongs
      {"html/200", "GetRouteRaw", 200},         // ... or where the route envelope belongs
      {"html/200", "AuthEmailVerify", 200},
      {"huge/40", "GetMe", 200},                // cut at 1 MiB: no JSON is left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.op);
    auto doors = std::make_shared<RecordingDoors>(H().Base());
    auto api = client(c.mode, {WithDoors(doors)});
    auto err = OpNamed(c.op).call(*api, Background());
    ASSERT_TRUE(err);
    const ForeignReplyError* f = AsForeignReply(*err);
    ASSERT_NE(f, nullptr) << err->Message();
    EXPECT_EQ(f->Status, c.status);
    EXPECT_GE(doors->Foreign(), 1) << "the door rotation must hear of it";
    EXPECT_EQ(doors->Silent(), 0);
  }
}

TEST_F(HostileTest, EndlessBodyIsCutAtTheLimit) {
  // The chunked body never ends; the client stops at 1 MiB and refuses what it has (a
  // run of brackets), long before the request's own time limit.
  auto api = client("endless");
  auto err = OpNamed("GetMe").call(*api, Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrJsonTooDeep)) << err->Message();
  EXPECT_FALSE(Is(*err, ErrNetTimeout)) << err->Message();
}

TEST_F(HostileTest, AbsurdRetryHintsSaturate) {
  auto api = client("retry-after");
  auto err = OpNamed("GetMe").call(*api, Background());
  ASSERT_TRUE(err);
  const APIError* a = AsAPIError(*err);
  ASSERT_NE(a, nullptr) << err->Message();
  EXPECT_EQ(a->RetryAfter, kMaxRetryAfter);

  // The same through each source of the hint, including values no 64-bit count holds.
  const struct {
    const char* body;
    const char* header;
    Duration want;
  } cases[] = {
      {R"({"error":{"code":"X","retryAfter":9223372036854775807}})", "", kMaxRetryAfter},
      {R"({"error":{"code":"X","retryAfter":1e300}})", "", Duration::zero()},  // not an integer
      {R"({"error":{"code":"X","retryAfter":18446744073709551615}})", "", Duration::zero()},
      {R"({"error":{"code":"X"}})", "9223372036854775807", kMaxRetryAfter},
      {R"({"error":{"code":"X"}})", "99999999999999999999999", kMaxRetryAfter},
      {R"({"error":{"code":"X"}})", "-99999999999999999999999", Duration::zero()},
      {R"({"error":{"code":"X","retryAfter":3}})", "99999999999999999999999", std::chrono::seconds(3)},
  };
  for (const auto& c : cases) {
    APIError got = parseAPIError(503, c.body, c.header, RedactSecrets);
    EXPECT_EQ(got.RetryAfter, c.want) << c.body << " / " << c.header;
  }
}

TEST_F(HostileTest, NoSecretReachesAnErrorText) {
  // Each mode echoes the request (line, headers, body) into the error reply: as plain
  // text (read as the message when the status is 429), and as every text member of an
  // API error body. Every operation that carries a secret meets every mode.
  const char* modes[] = {"echo-text/429", "echo-api/400", "echo-api/401", "echo-api/429", "echo-api/503"};
  const std::vector<std::string> secrets = {kToken, kRefresh, kInstSecret, kEmail, kCode, kChallenge, kPollSecret};
  for (const char* mode : modes) {
    for (const Op& op : Ops()) {
      SCOPED_TRACE(std::string(mode) + " " + op.name);
      auto api = client(mode);
      auto err = op.call(*api, Background());
      ASSERT_TRUE(err);
      ASSERT_NE(AsAPIError(*err), nullptr) << err->Message();
      const std::string text = Lower(AllText(*err));
      EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;  // the echo did arrive
      for (const std::string& s : secrets) EXPECT_EQ(text.find(Lower(s)), std::string::npos) << s << " in " << text;
    }
  }
}

TEST_F(HostileTest, DefaultRedactionCoversLogSecretsAndSignInCodes) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"code 493817 expired", "code [redacted] expired"},
      {"493817", "[redacted]"},
      {"order 1234567 and 12345", "order 1234567 and 12345"},  // not six digits
      {"id a493817", "id a493817"},                            // part of a word
      {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
      {"mail ivan@example.com", "mail i***@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
}

// A token source that also names the secrets it holds, as the sign-in manager does.
class HoldingTokens : public FixedToken, public SecretHolder {
 public:
  std::vector<std::string> HeldSecrets() const override { return {kToken, kRefresh, kInstSecret}; }
};

TEST_F(HostileTest, EveryPartOfAnErrorTextIsScrubbed) {
  // The server knows what it issued: it repeats a secret in the error's code, requestId
  // and message, and in its X-Request-Id, for a request that did not carry it (here: a
  // header it echoes). Held secrets and whatever the log redaction catches are gone from
  // each part and from the logged request id.
  const std::string unheld = "Zx81Qw72Er63Ty54Ui45Op36As27Df18Gh09";  // a long mixed token nobody named
  const std::string leaks[] = {kRefresh, kInstSecret, kEmail, unheld};
  HoldingTokens holding;
  for (const std::string& leak : leaks) {
    SCOPED_TRACE(leak);
    auto mem = std::make_shared<MemoryHandler>();
    auto api = client("leak/400", {WithTokens(&holding), WithLogger(Logger(mem))});
    auto r = api->Do(Background(),
                     Request{.method = "GET", .path = "/v1/me", .auth = true, .header = {{"X-Leak", leak}}});
    ASSERT_FALSE(r);
    const APIError* a = AsAPIError(r.error());
    ASSERT_NE(a, nullptr) << r.error().Message();
    EXPECT_TRUE(a->Code.starts_with("LEAK ")) << a->Code;  // the echo did arrive
    std::vector<std::string> parts = {a->Code, a->RequestID, a->Message, AllText(r.error())};
    EXPECT_TRUE(mem->Has("api", Level::Debug));
    for (const Record& rec : mem->Records())  // the reply's request id in the debug line
      for (const Attr& at : rec.attrs) parts.push_back(DumpJson(at.value));
    for (const std::string& part : parts) EXPECT_EQ(Lower(part).find(Lower(leak)), std::string::npos) << part;
  }
}

TEST_F(HostileTest, TokensThatCannotBeBearerTokensAreForeign) {
  // A token with a line break would put a header of the server's choosing into every
  // later request; any character outside the bearer-token set marks the reply as not
  // the API's. Every sign-in answer that carries tokens is checked, either token.
  const char* bad[] = {"access-crlf", "refresh-crlf", "access-space",       "access-quote",
                       "access-nul",  "refresh-nul",  "access-inner-equals", "refresh-unicode"};
  for (const char* op : {"AuthRefresh", "AuthEmailVerify", "AuthTelegramPoll"}) {
    for (const char* how : bad) {
      SCOPED_TRACE(std::string(op) + " " + how);
      auto doors = std::make_shared<RecordingDoors>(H().Base());
      auto api = client(std::string("tokens/") + how, {WithDoors(doors)});
      auto err = OpNamed(op).call(*api, Background());
      ASSERT_TRUE(err);
      const ForeignReplyError* f = AsForeignReply(*err);
      ASSERT_NE(f, nullptr) << err->Message();
      EXPECT_EQ(f->Status, 200);
      EXPECT_TRUE(Is(*err, ErrNotAPIContent)) << err->Message();
      EXPECT_GE(doors->Foreign(), 1);
    }
  }
  // The set itself, by RFC 6750's b64token.
  const struct {
    const char* token;
    bool ok;
  } cases[] = {
      {"a", true},        {"Az09-._~+/", true}, {"abc==", true}, {"", false},      {"==", false},
      {"a=b", false},     {"a b", false},       {"a\r\n", false}, {"a\tb", false},  {"a,b", false},
      {"\xd1\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidToken(c.token), c.ok) << c.token;
}

// A TCP listener that accepts and then says nothing: the TLS handshake never finishes.
class SilentListener {
 public:
  explicit SilentListener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, backlog);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    for (int fd : fillers_) close(fd);
    close(fd_);
  }
  // Fills the accept queue, so that further connection attempts get no answer.
  void Fill() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    for (int i = 0; i < 4; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(HostileTest, TcpAndTlsHandshakesHaveLimitsOfTheirOwn) {
  {
    // Connected, but the peer never answers the TLS greeting: the handshake limit ends it
    // as a time-out of a connection that was made.
    SilentListener silent(16);
    Client api("https://127.0.0.1:" + std::to_string(silent.port()),
               {WithConnectLimits(std::chrono::seconds(5), std::chrono::milliseconds(300))});
    auto r = api.Health(Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNetTimeout)) << r.error().Message();
    EXPECT_FALSE(Is(r.error(), ErrDialFailed)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("TLS-рукопожатие не завершено за 300ms"), std::string::npos)
        << r.error().Message();
  }
  {
    // The accept queue is full: the TCP handshake gets no answer and its own limit ends
    // it as a connection that could not be made.
    SilentListener full(0);
    full.Fill();
    Client api("https://127.0.0.1:" + std::to_string(full.port()),
               {WithConnectLimits(std::chrono::milliseconds(300), std::chrono::seconds(10))});
    auto r = api.Health(Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNetTimeout)) << r.error().Message();
    EXPECT_TRUE(Is(r.error(), ErrDialFailed)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("TCP-соединение не установлено за 300ms"), std::string::npos)
        << r.error().Message();
  }
}

TEST_F(HostileTest, OnlyHttpsAndEverySocketPrepared) {
  // A plain-http base is refused before anything is sent.
  Client plain("http://127.0.0.1:" + std::to_string(H().Port()));
  auto r = plain.Health(Background());
  ASSERT_FALSE(r);

  // Each new socket goes through the preparation; when it fails, the request fails with
  // that error and the door is not blamed.
  std::mutex mu;
  std::vector<int> prepared;
  auto doors = std::make_shared<RecordingDoors>(H().Base());
  auto ok = client("ok", {WithDoors(doors), WithSocketPrep([&](int fd) -> Status {
                            std::lock_guard lk(mu);
                            prepared.push_back(fd);
                            return Ok();
                          })});
  ASSERT_TRUE(ok->Health(Background()));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(prepared.size(), 1u);
  }

  const Error refused = Error::New("метка сокета: Operation not permitted");
  auto failing = client("ok", {WithDoors(doors), WithSocketPrep([&](int) -> Status { return Fail(refused); })});
  auto st = failing->Health(Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), refused)) << st.error().Message();
  EXPECT_EQ(doors->Silent(), 0);
  EXPECT_EQ(doors->Foreign(), 0);
}

// A reply framed by a Content-Length that does not hold it fails, and the connection
// it came on carries no further request: what follows a reply's end on that connection
// would otherwise be read as the reply to the next one.
TEST_F(HostileTest, MisframedRepliesFailAndTheirConnectionIsNotReused) {
  const struct {
    const char* how;
    bool firstFails;  // a reply whose own length is right succeeds; the stray reply after it must not
  } cases[] = {
      {"huge", true}, {"short", true}, {"twice", true}, {"signed", true}, {"chunked", true},
      {"long", false}, {"late", false},
  };
  auto as = [](const char* mode) {
    return Request{.method = "GET", .path = "/v1/me", .header = {{"User-Agent", mode}}, .jsonReply = true};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto doors = std::make_shared<RecordingDoors>(H().Base());
    auto api = client("ok", {WithDoors(doors)});
    auto first = api->Do(Background(), as(("hostile/length/" + std::string(c.how)).c_str()));
    if (c.firstFails) {
      ASSERT_FALSE(first) << *first;
      EXPECT_EQ(AsAPIError(first.error()), nullptr) << first.error().Message();
      EXPECT_EQ(doors->Silent(), 1) << "the door rotation must hear of it";
    } else {
      ASSERT_TRUE(first) << first.error().Message();
      EXPECT_EQ(*first, R"({"ok":true})");
    }
    if (std::string_view(c.how) == "late") {
      ASSERT_TRUE(client("release")->Health(Background()));
    }
    auto next = api->Do(Background(), as("hostile/smuggled"));
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(*next, R"({"smuggled":false})");
  }
}

}  // namespace
}  // namespace ruvo::apiclient
