// The sign-in and session manager with the real API client against the scripted local
// HTTPS server, and a file-backed secret store in a temporary directory.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "apiclient/test_server.h"
#include "auth/manager.h"
#include "core/base64.h"
#include "core/timefmt.h"
#include "support/tempdir.h"

namespace ruvo::auth {
namespace {

using apiclient::testing::TestServer;

TestServer& S() { return TestServer::Shared(); }

const Time kNow = *ParseRFC3339("2026-12-15T07:00:30Z");

Json body(const Json& logged) {
  auto j = ParseJson(logged["body"].get<std::string>());
  return j ? *j : Json();
}

std::vector<Json> requestsTo(const std::string& path) {
  std::vector<Json> out;
  for (const Json& r : S().Log()) {
    if (r["path"].get<std::string>() == path) out.push_back(r);
  }
  return out;
}

class MemoryCopy : public MachineCopy {
 public:
  Result<std::string> Load() override {
    std::lock_guard lk(mu);
    if (loadErr) return Fail(*loadErr);
    if (id.empty()) return Fail(secure::ErrSecretNotFound);
    return id;
  }
  Status Save(const std::string& v) override {
    std::lock_guard lk(mu);
    ++saves;
    if (saveErr) return Fail(*saveErr);
    id = v;
    return Ok();
  }
  std::mutex mu;
  std::string id;
  std::optional<Error> loadErr, saveErr;
  int saves = 0;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S().Problem(), "");
    dir = tmp.path();
    auto s = secure::OpenFile(dir);
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
    clk.SetAutoAdvance(true);
  }
  void TearDown() override {
    api.reset();
    mgr.reset();
  }

  // A manager (and its client) over the store as it is now.
  Manager& open() {
    api.reset();
    mgr = std::make_unique<Manager>(store, Logger(logs), clk);
    api = std::make_unique<apiclient::Client>(
        S().Base(), std::vector<apiclient::Option>{apiclient::WithCAFile(S().CAFile()), apiclient::WithTokens(mgr.get()),
                                                   apiclient::WithSleep([](const Context&, Duration) { return Ok(); })});
    mgr->Attach(api.get());
    return *mgr;
  }

  // Stores a session and opens a manager over it.
  Manager& seeded(const SessionState& st) {
    EXPECT_TRUE(store->Set(kSessionKey, DumpJson(ToJson(st))));
    return open();
  }

  SessionState stored() {
    SessionState st;
    auto raw = store->Get(kSessionKey);
    EXPECT_TRUE(raw);
    if (raw) {
      EXPECT_TRUE(FromJson(*ParseJson(*raw), st));
    }
    return st;
  }

  ruvo::testing::TempDir tmp;
  std::string dir;
  std::shared_ptr<secure::Store> store;
  ManualClock clk{kNow};
  std::shared_ptr<MemoryHandler> logs = std::make_shared<MemoryHandler>();
  std::unique_ptr<Manager> mgr;
  std::unique_ptr<apiclient::Client> api;
  const Context bg = Background();
};

// Lower-case 8-4-4-4-12 hexadecimal groups with version 4 and variant bits 10.
bool isUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

SessionState nearExpiry(Time now) {
  SessionState st;
  st.AccessToken = "a1";
  st.RefreshToken = "r1";
  st.AccessExpiry = now + std::chrono::seconds(60);  // inside the 90 s margin
  st.UserID = "u1";
  st.DeviceID = "dev1";
  st.InstallationSecret = "isec";
  return st;
}

TEST_F(ManagerTest, EmailCodeSignInStoresTheSessionAndSurvivesARestart) {
  S().Script(R"([
    {"when":{":path":"/v1/auth/email/start"},"status":200,"body":{"challengeId":"c1","expiresIn":600,"resendAfter":60}},
    {"when":{":path":"/v1/auth/email/verify"},"status":200,"body":{"accessToken":"a1","refreshToken":"r1",
      "expiresIn":3600,"isNewUser":true,"user":{"id":"u1","email":"user@example.com"},"installationSecret":"isec"}}])");
  Manager& m = open();
  EXPECT_FALSE(m.LoggedIn());

  auto ch = m.StartEmail(bg, "  User@Example.COM ");
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(ch->EmailMasked, "u**r@example.com");
  EXPECT_EQ(ch->ExpiresIn, 600);
  EXPECT_EQ(ch->ResendAfter, 60);
  EXPECT_FALSE(ch->SameAsBefore);

  // Asked again within the resend interval: nothing is sent.
  clk.Advance(std::chrono::seconds(20));
  auto again = m.StartEmail(bg, "user@example.com");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->SameAsBefore);
  EXPECT_EQ(again->ResendAfter, 40);
  EXPECT_EQ(again->ExpiresIn, 580);
  ASSERT_EQ(requestsTo("/v1/auth/email/start").size(), 1u);
  EXPECT_EQ(body(requestsTo("/v1/auth/email/start")[0])["email"], "user@example.com");

  auto s = m.VerifyEmail(bg, " 12 34 56 ");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->InstallationSecret, "");  // never leaves the manager
  EXPECT_EQ(s->AccessToken, "a1");
  auto verify = requestsTo("/v1/auth/email/verify");
  ASSERT_EQ(verify.size(), 1u);
  Json vb = body(verify[0]);
  EXPECT_EQ(vb["code"], "123456");
  EXPECT_EQ(vb["challengeId"], "c1");
  auto inst = m.InstallationID();
  ASSERT_TRUE(inst);
  EXPECT_EQ(vb["device"]["installationId"], *inst);

  EXPECT_TRUE(m.LoggedIn());
  EXPECT_EQ(m.EmailMasked(), "u**r@example.com");  // the server sent none
  EXPECT_TRUE(logs->Has("вход выполнен"));
  for (const auto& r : logs->Records()) {
    EXPECT_EQ(DumpJson(Json(r.msg)).find("isec"), std::string::npos);
    for (const auto& a : r.attrs) EXPECT_EQ(DumpJson(a.value).find("a1"), std::string::npos) << r.msg;
  }

  SessionState st = stored();
  EXPECT_EQ(st.AccessToken, "a1");
  EXPECT_EQ(st.RefreshToken, "r1");
  EXPECT_EQ(st.InstallationSecret, "isec");
  EXPECT_EQ(st.AccessExpiry, clk.Now() + std::chrono::seconds(3600));

  Manager& reopened = open();
  EXPECT_TRUE(reopened.LoggedIn());
  EXPECT_EQ(reopened.Email(), "user@example.com");
  EXPECT_EQ(reopened.UserID(), "u1");
  EXPECT_EQ(*reopened.AccessToken(bg), "a1");
}

TEST_F(ManagerTest, EmailSignInRefusals) {
  S().Script(R"([{"when":{":path":"/v1/auth/email/start"},"status":200,"times":-1,
                  "body":{"challengeId":"c1","expiresIn":600,"resendAfter":60}}])");
  Manager& m = open();
  EXPECT_EQ(m.VerifyEmail(bg, "123456").error().Message(), "сначала запросите код");
  for (const char* bad : {"userexample.com", "@example.com", "user@", "user@example", "user@.example.com",
                          "user@example.com.", "a@b@example.com"}) {
    auto r = m.StartEmail(bg, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "похоже, в адресе почты опечатка") << bad;
  }
  EXPECT_TRUE(S().Log().empty());
  ASSERT_TRUE(m.StartEmail(bg, "user@example.com"));
  EXPECT_EQ(m.VerifyEmail(bg, "12345").error().Message(), "код состоит из шести цифр");
  EXPECT_EQ(m.VerifyEmail(bg, "1234567").error().Message(), "код состоит из шести цифр");
  // Past the resend interval a new request goes out; the server kept its challenge.
  clk.Advance(std::chrono::seconds(60));
  auto resent = m.StartEmail(bg, "user@example.com");
  ASSERT_TRUE(resent);
  EXPECT_TRUE(resent->SameAsBefore);
  EXPECT_EQ(resent->ResendAfter, 60);
  EXPECT_EQ(requestsTo("/v1/auth/email/start").size(), 2u);
  clk.Advance(std::chrono::seconds(600));
  EXPECT_EQ(m.VerifyEmail(bg, "123456").error().Message(), "срок действия кода истёк, запросите новый");
  EXPECT_TRUE(requestsTo("/v1/auth/email/verify").empty());

  Manager detached(store, Logger(), clk);
  EXPECT_TRUE(Is(detached.StartEmail(bg, "user@example.com").error(), ErrNoClient));
  EXPECT_TRUE(Is(detached.StartTelegram(bg).error(), ErrNoClient));
}

// A verify reply that holds no session is a failed sign-in, not a signed-in empty
// session: an empty object, or only one of the two tokens.
TEST_F(ManagerTest, EmailVerifyReplyWithoutTokensIsNoSignIn) {
  for (const char* reply : {R"({})", R"({"accessToken":"a1","expiresIn":3600})", R"({"refreshToken":"r1"})"}) {
    SCOPED_TRACE(reply);
    S().Script(std::string(R"([{"when":{":path":"/v1/auth/email/start"},"status":200,
                    "body":{"challengeId":"c1","expiresIn":600,"resendAfter":60}},
                   {"when":{":path":"/v1/auth/email/verify"},"status":200,"body":)") +
               reply + "}]");
    Manager& m = open();
    ASSERT_TRUE(m.StartEmail(bg, "user@example.com"));
    auto s = m.VerifyEmail(bg, "123456");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "сервер не прислал сессию");
    EXPECT_FALSE(m.LoggedIn());
    EXPECT_FALSE(logs->Has("вход выполнен"));
    EXPECT_FALSE(store->Get(kSessionKey));
  }
}

// Several callers find the token near expiry at once: one refresh goes out, with the
// installation proof, and every caller gets the new token.
TEST_F(ManagerTest, RefreshOnExpiryIsSingleFlight) {
  S().Script(R"([{"when":{":path":"/v1/auth/refresh"},"delay":0.3,"status":200,
                  "body":{"accessToken":"a2","refreshToken":"r2","expiresIn":3600}}])");
  Manager& m = seeded(nearExpiry(clk.Now()));
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto t = m.AccessToken(bg);
      got[i] = t ? *t : t.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "a2");
  auto refreshes = requestsTo("/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  Json rb = body(refreshes[0]);
  EXPECT_EQ(rb["refreshToken"], "r1");
  EXPECT_EQ(rb["installationSecret"], "isec");
  EXPECT_TRUE(isUUIDv4(rb["operationId"].get<std::string>())) << rb["operationId"];
  SessionState st = stored();
  EXPECT_EQ(st.AccessToken, "a2");
  EXPECT_EQ(st.RefreshToken, "r2");
  EXPECT_EQ(st.RefreshOp, "");
  EXPECT_TRUE(logs->Has("сессия обновлена"));
}

// A refresh cut off in transport keeps its operation id and repeats it; a definite
// refusal that is not an authentication failure clears it and keeps the session.
TEST_F(ManagerTest, PendingRefreshOperationIsRepeatedUntilDefinitelyAnswered) {
  S().Script(R"([{"when":{":path":"/v1/auth/refresh"},"drop":true},
                 {"when":{":path":"/v1/auth/refresh"},"status":400,
                  "body":{"error":{"code":"VALIDATION_FAILED","message":"bad"}}},
                 {"when":{":path":"/v1/auth/refresh"},"status":200,"body":{"accessToken":"a2","expiresIn":3600}}])");
  Manager& m = seeded(nearExpiry(clk.Now()));
  ASSERT_FALSE(m.Refresh(bg));
  EXPECT_TRUE(logs->Has("обновление токена: новая операция"));
  const std::string op = stored().RefreshOp;
  ASSERT_FALSE(op.empty());

  // After a restart the same operation goes out again.
  Manager& m2 = open();
  auto second = m2.Refresh(bg);
  ASSERT_FALSE(second);
  EXPECT_TRUE(apiclient::IsAPICode(second.error(), "VALIDATION_FAILED"));
  EXPECT_TRUE(logs->Has("обновление токена: повтор прежней операции"));
  auto refreshes = requestsTo("/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(body(refreshes[0])["operationId"], op);
  EXPECT_EQ(body(refreshes[1])["operationId"], op);
  EXPECT_EQ(stored().RefreshOp, "");
  EXPECT_TRUE(m2.LoggedIn());

  // A reply without a refresh token keeps the old one; no expiry stays unknown... here 3600 s.
  ASSERT_TRUE(m2.Refresh(bg));
  EXPECT_NE(body(requestsTo("/v1/auth/refresh")[2])["operationId"], op);
  EXPECT_EQ(stored().RefreshToken, "r1");
  EXPECT_EQ(*m2.AccessToken(bg), "a2");
}

// A refresh answered with success but without a usable access token is no refresh: it
// fails, the stored session stays as it was (its pending operation included, so the
// next refresh repeats it) and the user stays signed in.
TEST_F(ManagerTest, RefreshWithoutAUsableAccessTokenChangesNothing) {
  const struct {
    const char* body;
    bool foreign;  // refused as not the API's, else as a refresh without an access token
  } cases[] = {
      {R"("")", false},
      {R"({})", false},
      {R"({"refreshToken":"r2","expiresIn":3600})", false},
      {R"({"accessToken":"a2\r\nX-Injected: 1","refreshToken":"r2","expiresIn":3600})", true},
      {R"({"accessToken":"a2","refreshToken":"r2\r\nX-Injected: 1","expiresIn":3600})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    S().Script(fmt::format(R"([{{"when":{{":path":"/v1/auth/refresh"}},"status":200,"body":{}}}])", c.body));
    const SessionState before = nearExpiry(clk.Now());
    Manager& m = seeded(before);
    bool lost = false;
    m.SetOnLost([&] { lost = true; });
    auto r = m.Refresh(bg);
    ASSERT_FALSE(r);
    if (c.foreign) {
      EXPECT_NE(apiclient::AsForeignReply(r.error()), nullptr) << r.error().Message();
    } else {
      EXPECT_TRUE(Is(r.error(), ErrNoAccessToken)) << r.error().Message();
    }
    const SessionState st = stored();
    EXPECT_EQ(st.AccessToken, before.AccessToken);
    EXPECT_EQ(st.RefreshToken, before.RefreshToken);
    EXPECT_EQ(st.AccessExpiry, before.AccessExpiry);
    EXPECT_EQ(st.InstallationSecret, before.InstallationSecret);
    auto sent = requestsTo("/v1/auth/refresh");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(st.RefreshOp, body(sent[0])["operationId"]);
    EXPECT_TRUE(m.LoggedIn());
    EXPECT_FALSE(lost);
  }
}

// The server issued the session's secrets and may repeat them in any error reply: the
// client keeps every one the manager holds out of the error text.
TEST_F(ManagerTest, ErrorRepliesNeverRepeatTheSessionSecrets) {
  SessionState st;
  st.AccessToken = "acc-token-1";
  st.RefreshToken = "ref-token-1";
  st.InstallationSecret = "inst-secret-1";
  seeded(st);
  S().Script(R"([{"when":{":path":"/v1/me"},"status":403,"body":{"error":{"code":"X ref-token-1 inst-secret-1",
                  "requestId":"inst-secret-1","message":"acc-token-1 ref-token-1"}}}])");
  auto me = api->GetMe(bg);
  ASSERT_FALSE(me);
  const apiclient::APIError* a = apiclient::AsAPIError(me.error());
  ASSERT_NE(a, nullptr) << me.error().Message();
  for (const std::string& part : {a->Code, a->RequestID, a->Message, me.error().Message()})
    for (const char* secret : {"acc-token-1", "ref-token-1", "inst-secret-1"})
      EXPECT_EQ(part.find(secret), std::string::npos) << part;
}

TEST_F(ManagerTest, RejectedRefreshLosesTheSession) {
  struct Case {
    const char* reply;
    const char* reason;
  } cases[] = {
      {R"({"error":{"code":"TOKEN_INVALID","message":"x"}})", "обмен токена отвергнут сервером"},
      {R"({"error":{"code":"TOKEN_REUSE_DETECTED","message":"x"}})", "сессия отозвана сервером как скомпрометированная"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    logs = std::make_shared<MemoryHandler>();
    S().Script(std::string(R"([{"when":{":path":"/v1/auth/refresh"},"status":401,"body":)") + c.reply + "}]");
    Manager& m = seeded(nearExpiry(clk.Now()));
    std::atomic<int> lost{0};
    bool loggedInInside = true;
    std::optional<Status> refreshInside;
    // The callback may call back into the manager: it runs outside its locks.
    m.SetOnLost([&] {
      loggedInInside = m.LoggedIn();
      refreshInside = m.Refresh(bg);
      ++lost;
    });
    auto tok = m.AccessToken(bg);
    ASSERT_FALSE(tok);
    EXPECT_TRUE(Is(tok.error(), ErrNoSession));
    EXPECT_EQ(lost.load(), 1);
    EXPECT_FALSE(loggedInInside);
    ASSERT_TRUE(refreshInside.has_value());
    EXPECT_TRUE(Is(refreshInside->error(), ErrNoSession));
    bool logged = false;
    for (const auto& r : logs->Records()) {
      if (r.msg == "сессия потеряна, нужен вход" && r.level == Level::Warn) {
        logged = r.attrs.at(0).value == c.reason;
      }
    }
    EXPECT_TRUE(logged);
    SessionState st = stored();
    EXPECT_FALSE(st.HasTokens());
    EXPECT_EQ(st.InstallationSecret, "");
    EXPECT_EQ(st.DeviceID, "dev1");  // survives sign-out
    EXPECT_TRUE(Is(m.AccessToken(bg).error(), ErrNoSession));
  }
}

// Through the client: a 401 on a request renews with the rejected token; when the
// renewal is refused too the caller sees the not-signed-in error.
TEST_F(ManagerTest, ClientRenewsARejectedTokenOnce) {
  SessionState st = nearExpiry(clk.Now());
  st.AccessExpiry = Time{};  // unknown: handed out as it is
  S().Script(R"([
    {"when":{":path":"/v1/me","authorization":"Bearer a1"},"status":401,"body":{"error":{"code":"TOKEN_EXPIRED","message":"x"}}},
    {"when":{":path":"/v1/auth/refresh"},"status":200,"body":{"accessToken":"a2","refreshToken":"r2","expiresIn":3600}},
    {"when":{":path":"/v1/me","authorization":"Bearer a2"},"status":200,"body":{"user":{"id":"u1"}}}])");
  Manager& m = seeded(st);
  auto me = api->GetMe(bg);
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->User.ID, "u1");

  // A stale rejection (the token was already replaced) does nothing.
  ASSERT_TRUE(m.RefreshRejected(bg, "a1"));
  EXPECT_EQ(requestsTo("/v1/auth/refresh").size(), 1u);

  S().Script(R"([
    {"when":{":path":"/v1/me"},"status":401,"body":{"error":{"code":"TOKEN_EXPIRED","message":"x"}}},
    {"when":{":path":"/v1/auth/refresh"},"status":401,"body":{"error":{"code":"UNAUTHORIZED","message":"x"}}}])");
  int lost = 0;
  m.SetOnLost([&] { ++lost; });
  auto again = api->GetMe(bg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNoSession));
  EXPECT_EQ(lost, 1);
  EXPECT_FALSE(m.LoggedIn());
}

// An unreadable store at start does not sign the user out for good: the manager reads
// again (every 10 s at most) and takes the session back once the store answers.
TEST_F(ManagerTest, UnreadableStoreIsRetriedAndUndecodableSessionSignsOut) {
  {
    std::ofstream f(dir + "/secrets.bin");
    f << "session_v1\tAAAA\n";  // shorter than a nonce: a corrupt entry
  }
  Manager& m = open();
  int retries = 0;
  for (const auto& r : logs->Records()) retries += r.msg == "хранилище сессии не прочиталось — повтор";
  EXPECT_EQ(retries, 2);
  EXPECT_TRUE(logs->Has("хранилище сессии недоступно — вход не сбрасываем, прочитаем позже"));
  EXPECT_FALSE(m.LoggedIn());
  EXPECT_TRUE(Is(m.AccessToken(bg).error(), ErrNoSession));

  ASSERT_TRUE(store->Set(kSessionKey, DumpJson(ToJson(nearExpiry(clk.Now())))));
  EXPECT_FALSE(m.LoggedIn());  // the last attempt was less than 10 s ago
  clk.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(m.LoggedIn());
  EXPECT_TRUE(logs->Has("хранилище ожило — прежняя сессия возвращена"));

  ASSERT_TRUE(store->Set(kSessionKey, "{not json"));
  Manager& broken = open();
  EXPECT_TRUE(logs->Has("сессия не читается, требуется повторный вход"));
  EXPECT_FALSE(broken.LoggedIn());
}

TEST_F(ManagerTest, TelegramSignInPollsUntilApproved) {
  S().Script(R"([
    {"when":{":path":"/v1/auth/telegram/start"},"status":200,"body":{"loginId":"L1","pollSecret":"ps",
      "url":"https://t.me/ruvo_bot?start=login_abc-1","botUsername":"ruvo_bot","matchCode":"42",
      "expiresAt":"2026-12-15T07:05:30Z","pollIntervalMs":2000}},
    {"when":{":path":"/v1/auth/telegram/poll"},"status":200,"times":2,"body":{"status":"pending"}},
    {"when":{":path":"/v1/auth/telegram/poll"},"status":200,"body":{"status":"approved","accessToken":"a1",
      "refreshToken":"r1","expiresIn":3600,"user":{"id":"u7","emailMasked":""}}}])");
  Manager& m = open();
  EXPECT_EQ(m.PollTelegram(bg).error().Message(), "вход через Telegram не начат");
  auto start = m.StartTelegram(bg);
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(start->ExpiresInSec, 300);
  EXPECT_EQ(start->PollIntervalMs, 2000);
  EXPECT_EQ(start->BotUsername, "ruvo_bot");
  Json sb = body(requestsTo("/v1/auth/telegram/start")[0]);
  EXPECT_EQ(sb["device"]["installationId"], *m.InstallationID());

  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto st = m.PollTelegram(bg);
    ASSERT_TRUE(st) << st.error().Message();
    seen.push_back(*st);
    if (*st != "pending") break;
    clk.Advance(std::chrono::milliseconds(start->PollIntervalMs));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"pending", "pending", "approved"}));
  EXPECT_EQ(body(requestsTo("/v1/auth/telegram/poll")[0])["pollSecret"], "ps");
  EXPECT_TRUE(m.LoggedIn());
  EXPECT_EQ(m.UserID(), "u7");
  EXPECT_EQ(m.Email(), "");
  EXPECT_EQ(m.PollTelegram(bg).error().Message(), "вход через Telegram не начат");
}

TEST_F(ManagerTest, TelegramLoginEndsExpiredOrDenied) {
  const std::string start = R"({"when":{":path":"/v1/auth/telegram/start"},"status":200,"body":{"loginId":"L1",
      "pollSecret":"ps","url":"https://t.me/ruvo_bot?start=login_x","expiresAt":"not a time","pollIntervalMs":1000}})";
  struct Case {
    std::string poll;  // the poll step; empty: the login runs out before polling
    std::string want;
  } cases[] = {
      {"", "expired"},
      {R"({"when":{":path":"/v1/auth/telegram/poll"},"status":404,"body":{"error":{"code":"NOT_FOUND","message":"x"}}})",
       "expired"},
      {R"({"when":{":path":"/v1/auth/telegram/poll"},"status":200,"body":{"status":"denied"}})", "denied"},
      {R"({"when":{":path":"/v1/auth/telegram/poll"},"status":200,"body":{"status":"weird"}})", "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll);
    S().Script("[" + start + (c.poll.empty() ? "" : "," + c.poll) + "]");
    Manager& m = open();
    auto st = m.StartTelegram(bg);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->ExpiresInSec, 300);  // an unparsable expiry gives five minutes
    if (c.poll.empty()) clk.Advance(std::chrono::minutes(5));
    auto r = m.PollTelegram(bg);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(requestsTo("/v1/auth/telegram/poll").size(), c.poll.empty() ? 0u : 1u);
    EXPECT_EQ(m.PollTelegram(bg).error().Message(), "вход через Telegram не начат");
    EXPECT_FALSE(m.LoggedIn());
  }

  // Approval without tokens.
  S().Script("[" + start + R"(,{"when":{":path":"/v1/auth/telegram/poll"},"status":200,"body":{"status":"approved"}}])");
  Manager& m = open();
  ASSERT_TRUE(m.StartTelegram(bg));
  EXPECT_EQ(m.PollTelegram(bg).error().Message(), "сервер не прислал сессию");
}

TEST_F(ManagerTest, TelegramLinkChecks) {
  for (const char* ok : {"https://t.me/ruvo_bot?start=login_abc", "https://t.me/abc?start=login_A-b_9"}) {
    EXPECT_TRUE(validTelegramLink(ok)) << ok;
  }
  for (const char* bad : {"http://t.me/ruvo_bot?start=login_abc", "https://evil.me/ruvo_bot?start=login_abc",
                          "https://t.me.evil.com/ruvo_bot?start=login_abc", "https://t.me/ab?start=login_abc",
                          "https://t.me/ruvo_bot?start=login_", "https://t.me/ruvo_bot?start=login_a&x=1",
                          "https://t.me/ruvo-bot?start=login_abc", "https://t.me/ruvo_bot?start=other",
                          "https://t.me/ruvo_bot"}) {
    EXPECT_FALSE(validTelegramLink(bad)) << bad;
  }
  S().Script(R"([{"when":{":path":"/v1/auth/telegram/start"},"status":200,"body":{"loginId":"L1","pollSecret":"",
      "url":"https://t.me/ruvo_bot?start=login_abc"}}])");
  Manager& m = open();
  EXPECT_EQ(m.StartTelegram(bg).error().Message(), "сервер прислал неверную ссылку входа");
}

TEST_F(ManagerTest, LogoutTellsTheServerAndClearsSecrets) {
  // The logout budget is a deadline on the manager's clock, and the transport compares
  // deadlines with the system clock: start the manual clock at the real time, or the
  // budget would already have passed.
  clk.Set(SystemClockRef().Now());
  S().Script(R"([{"when":{":path":"/v1/auth/logout"},"status":204,"body":""}])");
  SessionState st = nearExpiry(clk.Now());
  st.AccessExpiry = Time{};
  Manager& m = seeded(st);
  ASSERT_TRUE(m.Logout(bg));
  auto out = requestsTo("/v1/auth/logout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["headers"]["authorization"], "Bearer a1");
  EXPECT_FALSE(m.LoggedIn());
  SessionState after = stored();
  EXPECT_FALSE(after.HasTokens());
  EXPECT_EQ(after.InstallationSecret, "");
  EXPECT_EQ(after.UserID, "");
  EXPECT_EQ(after.DeviceID, "dev1");
  EXPECT_TRUE(logs->Has("локальная сессия очищена"));

  // Signed out already: nothing is sent, and it still succeeds.
  ASSERT_TRUE(m.Logout(bg));
  EXPECT_EQ(requestsTo("/v1/auth/logout").size(), 1u);
  // A failing server does not keep the user signed in.
  S().Script(R"([{"when":{":path":"/v1/auth/logout"},"status":500,"body":{"error":{"code":"INTERNAL_ERROR","message":"x"}}}])");
  Manager& m2 = seeded(st);
  ASSERT_TRUE(m2.Logout(bg));
  EXPECT_FALSE(m2.LoggedIn());
}

TEST_F(ManagerTest, DeviceKeyIsMadeOnceAndReused) {
  Manager& m = open();
  auto k1 = m.DevicePrivateKey();
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->size(), 32u);
  auto pub = m.DevicePublicKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), 44u);
  EXPECT_EQ(*store->Get(kDevicePrivateKeyKey), *k1);
  int made = 0;
  for (const auto& r : logs->Records()) made += r.msg == "сгенерирована пара ключей устройства";
  EXPECT_EQ(made, 1);

  Manager& again = open();
  EXPECT_EQ(*again.DevicePrivateKey(), *k1);
  EXPECT_EQ(*again.DevicePublicKey(), *pub);

  ASSERT_TRUE(again.RotateDeviceKey());
  EXPECT_NE(*again.DevicePrivateKey(), *k1);
  EXPECT_EQ(*store->Get(kDevicePrivateKeyKey), *again.DevicePrivateKey());
  EXPECT_TRUE(logs->Has("ключ устройства отозван сервером — выпущена новая пара"));

  // A stored value of the wrong length is replaced.
  ASSERT_TRUE(store->Set(kDevicePrivateKeyKey, "short"));
  Manager& fresh = open();
  EXPECT_EQ(fresh.DevicePrivateKey()->size(), 32u);
}

// The public key agrees with the X25519 vector of RFC 7748 (section 6.1).
TEST_F(ManagerTest, DevicePublicKeyMatchesTheKnownVector) {
  auto hex = [](std::string_view h) {
    std::string out;
    for (size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
  };
  ASSERT_TRUE(store->Set(kDevicePrivateKeyKey, hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
  Manager& m = open();
  EXPECT_EQ(*m.DevicePublicKey(), Base64Encode(hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
}

TEST_F(ManagerTest, InstallationIDWithMachineCopy) {
  auto copy = std::make_shared<MemoryCopy>();
  std::vector<std::pair<std::string, std::string>> events;
  Manager& m = open();
  m.SetMachineCopy(copy, [&](const std::string& e, const std::string& r) { events.emplace_back(e, r); });

  // First run: a new id, kept in both places, without an event.
  auto id = m.InstallationID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(ValidInstallationID(*id));
  EXPECT_EQ(copy->id, *id);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(*m.InstallationID(), *id);
  EXPECT_EQ(copy->saves, 1);

  // A corrupt profile copy is restored from the machine.
  ASSERT_TRUE(store->Set(kInstallationIDKey, "inst_ bad"));
  Manager& m2 = open();
  m2.SetMachineCopy(copy, [&](const std::string& e, const std::string& r) { events.emplace_back(e, r); });
  EXPECT_EQ(*m2.InstallationID(), *id);
  EXPECT_EQ(*store->Get(kInstallationIDKey), *id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(std::string("installation_id_restored"), std::string("profile=corrupt")));

  // Neither readable: a new id, reported with both reasons.
  ASSERT_TRUE(store->Delete(kInstallationIDKey));
  copy->loadErr = secure::ErrKeychainDenied;
  Manager& m3 = open();
  m3.SetMachineCopy(copy, [&](const std::string& e, const std::string& r) { events.emplace_back(e, r); });
  auto fresh = m3.InstallationID();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], std::make_pair(std::string("installation_id_new"), std::string("profile=not_found; machine=denied")));
  EXPECT_TRUE(logs->Has("копия installationId на компьютере не читается"));
}

// A machine copy that cannot be written or read is tried at every call but reported once.
TEST_F(ManagerTest, MachineCopyFailuresAreLoggedOnce) {
  auto copy = std::make_shared<MemoryCopy>();
  copy->saveErr = Error::New("нет доступа");
  Manager& m = open();
  m.SetMachineCopy(copy, nullptr);
  auto id = m.InstallationID();
  ASSERT_TRUE(id);
  EXPECT_EQ(*m.InstallationID(), *id);
  EXPECT_EQ(copy->saves, 2);
  copy->loadErr = secure::ErrSecretCorrupt;
  EXPECT_EQ(*m.InstallationID(), *id);
  EXPECT_EQ(*m.InstallationID(), *id);
  int written = 0, read = 0;
  for (const auto& r : logs->Records()) {
    written += r.msg == "копия installationId на компьютер не записана";
    read += r.msg == "копия installationId на компьютере не читается";
  }
  EXPECT_EQ(written, 1);
  EXPECT_EQ(read, 1);
}

// A sign-out while a refresh is out wins: the late answer does not bring the session back.
TEST_F(ManagerTest, SignOutDuringRefreshIsNotUndone) {
  S().Script(R"([{"when":{":path":"/v1/auth/refresh"},"delay":0.5,"status":200,
                  "body":{"accessToken":"a2","refreshToken":"r2","expiresIn":3600}}])");
  Manager& m = seeded(nearExpiry(clk.Now()));
  std::optional<Status> result;
  std::thread t([&] { result = m.Refresh(bg); });
  ASSERT_TRUE(S().WaitForRequests(1, std::chrono::seconds(5)));
  ASSERT_TRUE(m.Clear());
  t.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(Is(result->error(), ErrNoSession));
  EXPECT_FALSE(m.LoggedIn());
  EXPECT_FALSE(stored().HasTokens());
}

// A store that refuses writes (or reads) on request, over the file store.
class FlakyStore : public secure::Store {
 public:
  explicit FlakyStore(std::shared_ptr<secure::Store> inner) : inner_(std::move(inner)) {}
  Result<std::string> Get(std::string_view key) override {
    if (failGet) return Fail(Wrap(secure::ErrKeychainDenied, "get"));
    return inner_->Get(key);
  }
  Status Set(std::string_view key, std::string_view value) override {
    if (failSet) return Fail(Error::New("диск полон"));
    return inner_->Set(key, value);
  }
  Status Delete(std::string_view key) override { return inner_->Delete(key); }
  std::string Backend() const override { return "flaky"; }
  std::atomic<bool> failSet{false}, failGet{false};

 private:
  std::shared_ptr<secure::Store> inner_;
};

TEST_F(ManagerTest, StoreFailuresAreReportedAndChangeNothing) {
  ASSERT_TRUE(store->Set(kSessionKey, DumpJson(ToJson(nearExpiry(clk.Now())))));
  auto flaky = std::make_shared<FlakyStore>(store);
  S().Script(R"([{"status":200,"times":-1,"body":{"accessToken":"a2","expiresIn":3600}}])");
  Manager m(flaky, Logger(logs), clk);
  apiclient::Client c(S().Base(), {apiclient::WithCAFile(S().CAFile()), apiclient::WithTokens(&m)});
  m.Attach(&c);

  flaky->failSet = true;
  auto r = m.Refresh(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "сохранение операции обмена: диск полон");
  EXPECT_TRUE(S().Log().empty());  // nothing goes out before the operation is saved
  EXPECT_EQ(m.DevicePrivateKey().error().Message(), "сохранение ключа устройства: диск полон");
  EXPECT_EQ(m.RotateDeviceKey().error().Message(), "сохранение нового ключа устройства: диск полон");
  EXPECT_EQ(m.InstallationID().error().Message().rfind("сохранение installationId: ", 0), 0u);

  // A key that cannot be read is not replaced by a new one.
  flaky->failSet = false;
  ASSERT_TRUE(store->Set(kDevicePrivateKeyKey, std::string(32, 'k')));
  flaky->failGet = true;
  auto k = m.DevicePrivateKey();
  ASSERT_FALSE(k);
  EXPECT_TRUE(Is(k.error(), secure::ErrKeychainDenied));
  EXPECT_EQ(*store->Get(kDevicePrivateKeyKey), std::string(32, 'k'));
}

TEST_F(ManagerTest, ClearKeepsTheDeviceID) {
  Manager& m = seeded(nearExpiry(clk.Now()));
  ASSERT_TRUE(m.SetDeviceID("dev2"));
  ASSERT_TRUE(m.Clear());
  EXPECT_FALSE(m.LoggedIn());
  EXPECT_EQ(m.DeviceID(), "dev2");
  EXPECT_EQ(open().DeviceID(), "dev2");
}

TEST(Helpers, MaskEmail) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"ab@x.ru", "a*@x.ru"}, {"abcd@x.ru", "a**d@x.ru"}, {"a@x.ru", "*@x.ru"},
      {"noat", "[redacted]"}, {"@x.ru", "[redacted]"},    {"a@b@x.ru", "a*b@x.ru"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskEmail(c.in), c.want) << c.in;
}

TEST(Helpers, SessionJsonLeavesOutEmptySecretsAndRoundTrips) {
  SessionState s;
  s.AccessToken = "a";
  s.DeviceID = "d";
  EXPECT_EQ(DumpJson(ToJson(s)),
            R"({"accessToken":"a","refreshToken":"","accessExpiry":"0001-01-01T00:00:00Z","userId":"",)"
            R"("email":"","emailMasked":"","deviceId":"d"})");
  s.AccessExpiry = kNow;
  s.RefreshOp = "op";
  SessionState back;
  ASSERT_TRUE(FromJson(ToJson(s), back));
  EXPECT_EQ(back.AccessExpiry, kNow);
  EXPECT_EQ(back.RefreshOp, "op");
  EXPECT_FALSE(ToJson(s).contains("installationSecret"));
}

}  // namespace
}  // namespace ruvo::auth
