// The fetch of the update document: against the reference service, which signs the
// document with its own Python code, and against loopback peers that refuse or never
// answer. The door set records what the rotation is told.
#include "update/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/refservice.h"
#include "core/context.h"
#include "core/timefmt.h"
#include "deploy/deploy.h"
#include "support/loopback.h"

namespace ruvo::update {
namespace {

using namespace std::chrono_literals;
using app::testing::RefService;

// The door rotation's port with one door; `domain` says whether the request's host is
// one of its domain doors (notes are made only then, or for the deployment's own host).
class NotedDoors : public apiclient::Doors {
 public:
  explicit NotedDoors(bool domain) : domain_(domain) {}
  std::string CurrentDoor() override { return "door-a"; }
  // The middle argument is ignored and base and path are simply joined, so each request goes to
  // the channel's base with the path appended.
  std::string DoorURL(std::string_view base, std::string_view, std::string_view path) override {
    return std::string(base) + std::string(path);
  }
  bool IsDomainDoor(std::string_view) override { return domain_; }
  std::vector<std::string> IPDoors() override { return {}; }
  std::vector<std::string> TunnelDoors() override { return {}; }
  // Answers are recorded as "answer <door>"; the door name comes from the check, which in these
  // tests can only have learned "door-a" from CurrentDoor.
  void NoteAnswer(std::string_view d) override { notes.push_back("answer " + std::string(d)); }
  bool NoteSilence(std::string_view d) override { return note("silence", d); }
  bool NoteBreak(std::string_view d) override { return note("break", d); }
  bool NoteForeignFailure(std::string_view d) override { return note("foreign", d); }
  void ProbeAsync() override {}

  std::vector<std::string> notes;

 private:
  // Records the failure kind and door, and returns false for each of the silence, break and
  // foreign notes alike.
  bool note(const char* what, std::string_view d) {
    notes.push_back(std::string(what) + " " + std::string(d));
    return false;
  }
  bool domain_;
};

using Notes = std::vector<std::string>;

// The payload the reference service signs; the cases expect the linux-amd64 entry as the url, so
// they assume that download key is the one chosen.
const Json kPayload = {
    {"version", "2.1.0"},
    {"notes", "Что нового:\n— быстрее подключение"},
    {"publishedAt", "2026-12-01T10:00:00Z"},
    {"downloads",
     {{"windows-amd64", "https://dl.ruvo.test/RuvoVPN-2.1.0.exe"},
      {"linux-amd64", "https://dl.ruvo.test/ruvo-vpn_2.1.0_amd64.deb"}}},
};

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service signs with the development update key, so signatures could only verify when the
    // development deployment is the current one.
    if (deploy::Current().name != "development") GTEST_SKIP() << "the service signs with the development update key";
    if (!ref().Problem().empty()) GTEST_SKIP() << ref().Problem();
  }
  // Removing the document after each test keeps a later test from seeing one it did not post.
  void TearDown() override { ref().Admin("DELETE", "/admin/update"); }
  static RefService& ref() { return RefService::Shared(); }

  // An empty base falls back to the reference service's address; the CA file lets the TLS
  // connection to that service verify.
  Channel channel(std::shared_ptr<apiclient::Doors> doors, std::string base = "") {
    return Channel{.doors = std::move(doors),
                   .base = base.empty() ? ref().Base() : base,
                   .caFile = ref().CAFile(),
                   .userAgent = "RuvoVPN-Desktop/test"};
  }

  // A fixed clock lets each result's `checked` be compared for exact equality with Now().
  ManualClock clock_{*ParseRFC3339("2026-12-18T01:00:00Z")};
};

TEST_F(UpdateCheck, SignedDocumentsFromTheService) {
  struct Case {
    std::string name;
    Json setting;  // null: no document
    bool available;
    std::string version, url, error;
  };
  // Merges the signed payload into the admin setting; the extra keys such as tamper, alg, pad or
  // status steer how the service serves it.
  auto with = [](Json extra, Json payload = kPayload) {
    extra["payload"] = std::move(payload);
    return extra;
  };
  // A version of 2.0.11 with no downloads is expected to give available false and an empty url,
  // with no error.
  Json same = kPayload;
  same["version"] = "2.0.11";
  same.erase("downloads");
  const std::string deb = "https://dl.ruvo.test/ruvo-vpn_2.1.0_amd64.deb";
  const std::string mismatch = "подпись обновления не сошлась: подпись не соответствует содержимому";
  // Every document-level failure here still yields a value whose error field carries the message;
  // only a request that cannot be built fails the call itself.
  const Case cases[] = {
      {"available", with(Json::object()), true, "2.1.0", deb, ""},
      {"standard base64", with({{"signatureForm", "std"}}), true, "2.1.0", deb, ""},
      {"not newer", with(Json::object(), same), false, "2.0.11", "", ""},
      {"tampered", with({{"tamper", true}}), false, "", "", mismatch},
      {"other algorithm", with({{"alg", "Ed25519"}}), false, "", "",
       "подпись обновления не сошлась: алгоритм \"Ed25519\" не поддерживается"},
      {"not a document", {{"raw", "<html>blocked</html>"}}, false, "", "", "документ обновления не разобран"},
      {"oversized", with({{"pad", 2 << 20}}), false, "", "", "документ обновления не разобран"},
      {"refused", with({{"status", 503}}), false, "", "", "канал обновлений ответил 503"},
      {"absent", nullptr, false, "", "", "канал обновлений ответил 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no document posted, the service answers 404, which is the "absent" case.
    if (c.setting.is_null())
      ref().Admin("DELETE", "/admin/update");
    else
      ASSERT_TRUE(ref().Admin("POST", "/admin/update", c.setting).is_object());
    auto doors = std::make_shared<NotedDoors>(true);
    // The door set says yes to every host, so any note the check makes is recorded.
    auto info = Check(Background(), channel(doors), DefaultTrust(), clock_);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->error, c.error);
    EXPECT_EQ(info->available, c.available);
    EXPECT_EQ(info->version, c.version);
    EXPECT_EQ(info->url, c.url);
    if (c.version == "2.1.0") {
      EXPECT_EQ(info->notes, kPayload["notes"]);
    }
    EXPECT_EQ(info->checked, clock_.Now());
    // Even the 503, 404 and rejected documents count as answers: the door was reachable, and only
    // that is reported to the rotation.
    EXPECT_EQ(doors->notes, Notes{"answer door-a"}) << "a door that answered, whatever it said";
  }
  // What the page gets.
  ASSERT_TRUE(ref().Admin("POST", "/admin/update", with(Json::object())).is_object());
  // This door set is never inspected; only the returned info matters here.
  auto info = Check(Background(), channel(std::make_shared<NotedDoors>(false)), DefaultTrust(), clock_);
  ASSERT_TRUE(info);
  Json page = info->ToJson();
  // `checked` is dropped so the comparison covers just the fields the page shows.
  page.erase("checked");
  EXPECT_EQ(page, (Json{{"available", true}, {"version", "2.1.0"}, {"notes", kPayload["notes"]}, {"url", deb}}));
}

TEST_F(UpdateCheck, AChannelThatFailsIsNamedAndTheDoorHearsOfIt) {
  ruvo::testing::CountingListener silent;
  // The closed port refuses connections; the counting listener accepts them but never replies,
  // which gives the silent cases.
  const std::string closed = "https://127.0.0.1:" + std::to_string(ruvo::testing::ClosedLoopbackPort());
  const std::string mute = "https://127.0.0.1:" + std::to_string(silent.Port());
  struct Case {
    std::string name, base;
    bool domain;           // the host is a domain door of the set
    Duration limit;        // the check's own
    Duration callerLimit;  // zero: none
    bool cancelled;
    Notes notes;
  };
  // Notes are expected only for domain doors and only when the check's own limit or a refusal
  // ended it; a caller's timeout or cancellation is not blamed on the door.
  const Case cases[] = {
      {"refused", closed, true, 15s, {}, false, {"break door-a"}},
      {"refused, not a door of the set", closed, false, 15s, {}, false, {}},
      {"silent past the check's limit", mute, true, 300ms, {}, false, {"silence door-a"}},
      {"silent past the caller's limit", mute, true, 15s, 300ms, false, {}},
      {"the caller gave up", mute, true, 15s, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doors = std::make_shared<NotedDoors>(c.domain);
    Channel ch = channel(doors, c.base);
    ch.limit = c.limit;
    Context ctx = Background();
    CancelFunc cancel = [] {};
    // The caller's timeout wraps the background context, and its cancel replaces the no-op so it
    // can be released after the check.
    if (c.callerLimit > Duration::zero()) std::tie(ctx, cancel) = WithTimeout(ctx, c.callerLimit);
    if (c.cancelled) {
      // Cancelling before Check means the check starts with a context that is already done.
      std::tie(ctx, cancel) = WithCancel(ctx);
      cancel();
    }
    auto info = Check(ctx, ch, DefaultTrust(), clock_);
    cancel();
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->error, "канал обновлений недоступен");
    EXPECT_FALSE(info->available);
    EXPECT_EQ(info->checked, clock_.Now());
    EXPECT_EQ(doors->notes, c.notes);
  }
  // At least one connection must reach the silent listener, showing the silent cases did connect
  // rather than fail earlier.
  EXPECT_GE(silent.Connections(), 1);
}

TEST_F(UpdateCheck, ARequestThatCannotBeBuiltIsTheError) {
  // Both an http base and a base that is not a URL must fail the call with the build message, not
  // return an info value.
  for (std::string base : {"http://127.0.0.1:1", "not a url"}) {
    auto info = Check(Background(), channel(std::make_shared<NotedDoors>(true), base), DefaultTrust(), clock_);
    ASSERT_FALSE(info) << base;
    EXPECT_NE(info.error().Message().find("запрос обновления не собран"), std::string::npos);
  }
  // A default Channel, with no doors and no base, is also expected to fail outright.
  auto info = Check(Background(), Channel{}, DefaultTrust(), clock_);
  EXPECT_FALSE(info);
}

}  // namespace
}  // namespace ruvo::update
