#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task.h"
#include "support/command.h"
#include "support/tempdir.h"
#include "servicepipe_linux/socket.h"
#include "servicepipe/records.h"

namespace ruvo::servicepipe {
namespace {

using namespace std::chrono_literals;

// A small service: answers the verbs with fixed records, "boom" throws, "nothing"
// answers nothing. The status feed hands out what the test pushes into `feedQueue`.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "run/service.sock";
    slowRelease() = Signal();
  }
  void TearDown() override {
    slowRelease().Close();
    stopServer();
  }

  void startServer(bool withFeed = true, std::chrono::nanoseconds keepAlive = kKeepAliveInterval) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    ServerOptions opts;
    opts.path = path_;
    opts.keepAlive = keepAlive;
    opts.log = Logger();
    opts.group = "ruvo-test-absent-group";  // root only, whatever groups this machine has
    StatusFeed feed;
    if (withFeed) {
      feed = [this](const Context& c) {
        auto q = std::make_shared<BoundedQueue<std::string>>(16);
        Feed f{q, Signal()};
        // The feed ends with its context, as the service's own feed does.
        c.Done().Subscribe([f] {
          f.queue->Close();
          f.stopped.Close();
        });
        {
          std::lock_guard lk(feedMu_);
          feeds_.push_back(f);
        }
        feedCv_.notify_all();
        return q;
      };
    }
    server_ = Go([this, ctx, feed, opts] { serveResult_ = Serve(ctx, handle, feed, opts); });
    const int first = WaitAny({opts.listening, server_.Done()}, 10s);
    if (first == 1) {
      server_.Join();
      FAIL() << "Serve: " << (serveResult_ ? "returned" : serveResult_.error().Message());
    }
    ASSERT_EQ(first, 0) << "Serve did not start listening";
  }

  void stopServer() {
    if (!server_.Valid()) return;
    cancel_();
    server_.Join();
    server_ = Task();
  }

  ClientOptions clientOpts() const { return {.path = path_, .testPeerCheck = {}}; }

  static std::optional<std::string> handle(std::string_view req) {
    if (req.starts_with("connect:")) {
      auto r = DecodeConnectRequest(req.substr(8));
      if (!r) return EncodeReply({false, 0, r.error().Message()});
      return EncodeReply({true, 1, ""});
    }
    if (req == "status") {
      ServiceStatus s;
      s.seq = 1;
      s.account = "acc";
      return EncodeServiceStatus(s);
    }
    if (req == "boom") throw std::runtime_error("boom");
    if (req == "nothing") return std::nullopt;
    if (req == "slow") {
      slowRelease().Wait();
      return EncodeReply({true, 0, ""});
    }
    return EncodeReply({false, 0, "неизвестная команда"});
  }

  static Signal& slowRelease() {
    static Signal s;
    return s;
  }

  testing::TempDir dir_;
  std::string path_;
  Task server_;
  CancelFunc cancel_;
  ruvo::Status serveResult_ = Ok();
  // The status feeds the service started, in order: what the test pushes into a queue
  // goes out on that stream; `stopped` closes when the service ends the feed.
  struct Feed {
    std::shared_ptr<BoundedQueue<std::string>> queue;
    Signal stopped;
  };
  // Waits for the n-th feed (from 0).
  Feed feed(size_t n) {
    std::unique_lock lk(feedMu_);
    if (!feedCv_.wait_for(lk, 10s, [&] { return feeds_.size() > n; })) return {};
    return feeds_[n];
  }
  std::mutex feedMu_;
  std::condition_variable feedCv_;
  std::vector<Feed> feeds_;
};

TEST_F(PipeTest, RequestsOnOneConnection) {
  startServer();
  auto dirMode = std::filesystem::status(dir_ / "run").permissions();
  EXPECT_EQ(dirMode, std::filesystem::perms(0755));
  // Without the service group: root only (admission_test.cpp has the group).
  EXPECT_EQ(std::filesystem::status(path_).permissions(), std::filesystem::perms(0600));

  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  auto client = Dial(ctx, clientOpts());
  ASSERT_TRUE(client) << client.error().Message();

  ConnectRequest cr;
  cr.envelope = R"({"payload":"x"})";
  cr.deviceId = "d";
  cr.privateKey = "secret";
  auto body = EncodeConnectRequest(cr);
  ASSERT_TRUE(body);
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"connect:" + *body, R"({"accepted":true,"seq":1})"},
      {"status", EncodeServiceStatus({.seq = 1, .snapshot = {}, .live = false, .killSwitch = false, .account = "acc", .activeId = ""})},
      {"boom", R"({"error":"internal"})"},
      {"nothing", "null"},
      {"stop-all-the-things", R"({"accepted":false,"error":"неизвестная команда"})"},
      {"status", EncodeServiceStatus({.seq = 1, .snapshot = {}, .live = false, .killSwitch = false, .account = "acc", .activeId = ""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 20));
    auto reply = (*client)->Send(ctx, c.request);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, c.reply);
  }

  // A second server on the same name is refused while the first one serves.
  auto [ctx2, cancel2] = WithTimeout(Background(), 5s);
  auto second = Serve(ctx2, handle, nullptr, {.path = path_, .keepAlive = kKeepAliveInterval, .testPeerCheck = {}});
  EXPECT_FALSE(second);
  EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(PipeTest, SendRedialsAfterServerRestart) {
  startServer();
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  auto client = Dial(ctx, clientOpts());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Send(ctx, "status"));
  stopServer();
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the server removes its socket";
  startServer();
  // The kept connection is stale: the write fails, so the request was not delivered
  // and goes out once more on a fresh connection.
  auto reply = (*client)->Send(ctx, "status");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(DecodeServiceStatus(*reply));
}

TEST_F(PipeTest, SendHonoursTheContextDeadline) {
  startServer();
  auto [dialCtx, dialCancel] = WithTimeout(Background(), 5s);
  auto client = Dial(dialCtx, clientOpts());
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto reply = (*client)->Send(ctx, "slow");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), ErrDeadlineExceeded)) << reply.error().Message();
  slowRelease().Close();
  // The next request goes out on a fresh connection.
  EXPECT_TRUE((*client)->Send(dialCtx, "status"));
}

// A request that reached the service is never sent twice: the peer here reads each
// request and hangs up without a reply. The peer is admitted through the test hook.
TEST_F(PipeTest, DeliveredRequestIsNotResent) {
  const std::string sock = dir_ / "hangup.sock";
  const char* server = R"(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(4)
def full(c, n):
    b = b""
    while len(b) < n:
        k = c.recv(n - len(b))
        if not k: raise EOFError
        b += k
    return b
print("ready", flush=True)
for _ in range(2):
    c, _ = s.accept()
    n = struct.unpack(">I", full(c, 4))[0]
    print(full(c, n).decode(), flush=True)
    c.close()
)";
  testing::Process peer({"python3", "-c", server, sock});
  ASSERT_EQ(peer.ReadLine(), "ready") << peer.Error();
  ClientOptions opts{.path = sock, .testPeerCheck = [](const Peer&) { return true; }};
  Client client([opts](const Context& c) { return DialConn(c, opts); });
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  auto first = client.Send(ctx, "stop");
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), ErrEndOfStream)) << first.error().Message();
  EXPECT_FALSE(client.Send(ctx, "marker"));
  EXPECT_EQ(peer.Wait().text, "stop\nmarker\n");
}

TEST_F(PipeTest, ServeStopsPromptlyAndDialFailsWithoutServer) {
  startServer();
  stopServer();  // joins: Serve returned although no client came
  EXPECT_TRUE(serveResult_);
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  auto client = Dial(ctx, clientOpts());
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Message().starts_with("winsvc: служба не отвечает: ")) << client.error().Message();
}

TEST_F(PipeTest, StatusStreamWithKeepAlive) {
  startServer(true, 5ms);
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  // On a raw connection the keep-alive frames are visible.
  auto conn = DialConn(ctx, clientOpts());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(WriteFrame(**conn, "subscribe:status"));
  auto first = ReadFrame(**conn);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "") << "keep-alive frame";
  const Feed fd = feed(0);
  ASSERT_TRUE(fd.queue);
  fd.queue->TryPush(R"({"seq":5})");
  for (;;) {
    auto f = ReadFrame(**conn);
    ASSERT_TRUE(f);
    if (f->empty()) continue;
    EXPECT_EQ(*f, R"({"seq":5})");
    break;
  }
  // The feed ending ends the stream.
  fd.queue->Close();
  for (;;) {
    auto f = ReadFrame(**conn);
    if (!f) {
      EXPECT_TRUE(Is(f.error(), ErrEndOfStream));
      break;
    }
  }
}

TEST_F(PipeTest, ClientSubscribeSkipsKeepAliveAndEndsWithContext) {
  startServer(true, 5ms);
  auto [dialCtx, dialCancel] = WithTimeout(Background(), 10s);
  auto client = Dial(dialCtx, clientOpts());
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithCancel(Background());
  auto q = (*client)->Subscribe(ctx);
  ASSERT_TRUE(q) << q.error().Message();
  const Feed fd = feed(0);
  ASSERT_TRUE(fd.queue);
  fd.queue->TryPush("one");
  fd.queue->TryPush("two");
  EXPECT_EQ((*q)->PopFor(5s), "one");
  EXPECT_EQ((*q)->PopFor(5s), "two");
  // The Send connection is independent of the stream.
  EXPECT_TRUE((*client)->Send(dialCtx, "status"));
  cancel();
  while ((*q)->PopFor(5s)) {
  }
  EXPECT_TRUE((*q)->Closed());
  // The service's feed is stopped once the subscriber is gone.
  EXPECT_TRUE(fd.stopped.WaitFor(5s));
}

// The end of the client ends its streams although their context goes on: a reader that
// waits on the socket, or on a full queue nobody drains, is woken and waited for, and the
// subscriber sees its queue closed after what arrived in order.
TEST_F(PipeTest, ClientEndEndsItsStreams) {
  startServer(true, 5ms);  // the service notices a gone subscriber when it next writes
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  auto client = Dial(ctx, clientOpts());
  ASSERT_TRUE(client);
  auto idle = (*client)->Subscribe(Background());
  ASSERT_TRUE(idle) << idle.error().Message();
  const Feed idleFeed = feed(0);
  auto busy = (*client)->Subscribe(Background());
  ASSERT_TRUE(busy) << busy.error().Message();
  const Feed busyFeed = feed(1);
  ASSERT_TRUE(busyFeed.queue);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(busyFeed.queue->TryPush(std::to_string(i)));
  EXPECT_EQ((*busy)->PopFor(5s), "0");

  client->reset();  // returns only once both readers have
  EXPECT_TRUE((*idle)->Closed());
  EXPECT_TRUE((*busy)->Closed());
  int next = 1;
  while (auto item = (*busy)->TryPop()) EXPECT_EQ(*item, std::to_string(next++));
  EXPECT_LE(next, 1 + static_cast<int>(kSubscribeBuffer));
  // The service sees both streams end.
  EXPECT_TRUE(idleFeed.stopped.WaitFor(5s));
  EXPECT_TRUE(busyFeed.stopped.WaitFor(5s));
}

TEST_F(PipeTest, NoStatusFeed) {
  startServer(false);
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  auto conn = DialConn(ctx, clientOpts());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WriteFrame(**conn, "subscribe:status"));
  EXPECT_EQ(ReadFrame(**conn).value_or("?"), R"({"error":"no_status_feed"})");
  EXPECT_FALSE(ReadFrame(**conn));
}

// Another program (python3, even as root) is a foreign peer on either end.
TEST_F(PipeTest, ForeignExecutableIsRefused) {
  startServer();
  const char* client = R"(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
try:
    s.sendall(struct.pack(">I", 6) + b"status")
    data = s.recv(64)
except (ConnectionResetError, BrokenPipeError):
    data = b""
print("REPLY" if data else "REFUSED")
)";
  auto out = testing::RunCmd({"python3", "-c", client, path_});
  EXPECT_EQ(out.code, 0) << out.text;
  EXPECT_EQ(out.text, "REFUSED\n");

  stopServer();
  const std::string foreign = dir_ / "foreign.sock";
  const char* server = R"(
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(1)
os.write(1, b"ready\n")
c, _ = s.accept()
c.recv(64)
)";
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  testing::Process peer({"python3", "-c", server, foreign});
  ASSERT_EQ(peer.ReadLine(), "ready") << peer.Error();
  auto conn = DialConn(ctx, {.path = foreign, .testPeerCheck = {}});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrForeignPipe));
  EXPECT_EQ(conn.error().Message(), "winsvc: канал RuvoVPN открыт чужим процессом");
  // The refused connection was closed at once: the peer's read ends and so does it.
  EXPECT_EQ(peer.Wait().code, 0);
}

TEST_F(PipeTest, ConcurrentClients) {
  startServer();
  constexpr int kClients = 6, kRequests = 25;
  std::atomic<int> ok{0};
  std::vector<Task> tasks;
  for (int i = 0; i < kClients; ++i) {
    tasks.push_back(Go([&] {
      auto [ctx, cancel] = WithTimeout(Background(), 20s);
      auto client = Dial(ctx, clientOpts());
      if (!client) return;
      for (int k = 0; k < kRequests; ++k) {
        auto reply = (*client)->Send(ctx, k % 2 ? "status" : "retry?");
        if (reply && !reply->empty()) ++ok;
      }
    }));
  }
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
}

}  // namespace
}  // namespace ruvo::servicepipe
