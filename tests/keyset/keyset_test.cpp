#include "keyset/keyset.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "keyset/wiretime.h"
#include "manifest/fixtures.h"
#include "support/fresh_process.h"
#include "support/tempdir.h"

namespace ruvo::keyset {
namespace {

using ruvo::testing::At;
using ruvo::testing::ReadFixture;

const Time kNow = At("2026-06-01T12:00:00Z");

std::string Blob(const std::string& name) { return ReadFixture("keysets/" + name + ".json"); }

using ruvo::testing::TempDir;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KeysetTest : public ::testing::Test {
 protected:
  void SetUp() override { RUVO_REQUIRE_DEVELOPMENT(); }
  ManualClock clock{kNow};
  std::unique_ptr<Holder> Fresh() { return std::make_unique<Holder>(BuiltinRootKeys(), BuiltinMinVersion(), clock); }
};

using KeysetDeathTest = KeysetTest;

TEST_F(KeysetTest, VerdictsOfSingleBlobs) {
  const std::pair<const char*, const char*> cases[] = {
      {"v3", "accept"},
      {"v1", "reject_older_v"},  // below the minimum version even with nothing held
      {"keys_32", "accept"},
      {"keys_33", "reject_parse"},
      {"v_fraction", "reject_parse"},
      {"v_float_integral", "accept"},
      {"v_too_big", "reject_parse"},
      {"key_empty_window", "reject_parse"},
      {"key_duplicate", "reject_parse"},
      {"key_bad_pub", "reject_parse"},
      {"revoked_bad_id", "reject_parse"},
      {"wrong_type", "reject_parse"},
      {"unknown_root", "reject_root"},
      {"bad_signature", "reject_signature"},
      {"padded_payload", "reject_shape"},
      {"standard_alphabet_payload", "reject_shape"},
      {"payload_not_utf8", "reject_parse"},
      {"not_an_object", "reject_shape"},
      {"expired_v5", "reject_expired"},
  };
  for (const auto& [name, verdict] : cases) {
    auto h = Fresh();
    EXPECT_EQ(h->Note(Blob(name)), verdict) << name;
    EXPECT_EQ(h->Current().has_value(), std::string(verdict) == "accept") << name;
  }
  auto h = Fresh();
  EXPECT_EQ(h->Note("null"), "");
  EXPECT_EQ(h->Note(""), "");
  EXPECT_EQ(h->Note("{\"payload\":1}"), "reject_shape");
  EXPECT_EQ(h->Note("{not json"), "reject_shape");
}

TEST_F(KeysetTest, VersionsOnlyGrow) {
  auto h = Fresh();
  EXPECT_EQ(h->Note(Blob("v3")), "accept");
  EXPECT_EQ(h->Note(Blob("v3")), "unchanged");
  EXPECT_EQ(h->Note(Blob("v3_changed")), "reject_same_v_changed");
  EXPECT_EQ(h->Note(Blob("v2")), "reject_older_v");
  EXPECT_EQ(h->Current()->v, 3);
  EXPECT_EQ(h->Note(Blob("v4_root_b")), "accept");  // either root key may sign
  EXPECT_EQ(h->Current()->v, 4);
  EXPECT_EQ(h->CurrentBlob(), Blob("v4_root_b"));
}

TEST_F(KeysetTest, AdoptAcceptsAnExpiredKeyset) {
  auto h = Fresh();
  EXPECT_EQ(h->Note(Blob("expired_v5")), "reject_expired");
  EXPECT_EQ(h->Adopt(Blob("expired_v5")), "accept");
  EXPECT_EQ(h->Current()->v, 5);
}

TEST_F(KeysetTest, PayloadRulesShapeTheKeyset) {
  auto h = Fresh();
  ASSERT_EQ(h->Note(Blob("v3")), "accept");
  Keyset ks = *h->Current();
  std::vector<std::string> kids;
  for (const Key& k : ks.keys) kids.push_back(k.kid + "/" + k.purpose);
  // "tele-1" (unknown purpose) is dropped; "route-old" is revoked and removed.
  EXPECT_EQ(kids, (std::vector<std::string>{"route-ks-1/route", "doors-ks-1/doors", "soon-1/route", "shared-1/doors",
                                            "shared-1/update"}));
  EXPECT_EQ(ks.revoked, (std::vector<std::string>{"route-old", "gone-1"}));  // duplicates collapse
  EXPECT_EQ(ks.keys[1].online, std::optional<bool>(false));
  EXPECT_FALSE(ks.keys[0].online.has_value());
  EXPECT_EQ(ks.exp, At("2027-06-01T00:00:00Z"));
  auto pub = ks.keys[0].PublicKey();
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->size(), 32u);
}

TEST_F(KeysetTest, Resolution) {
  auto h = Fresh();
  EXPECT_TRUE(h->Resolve("route", "route-ks-1", kNow).IsNoOpinion());  // no keyset
  ASSERT_EQ(h->Note(Blob("v3")), "accept");

  struct Case {
    const char* purpose;
    const char* kid;
    Time now;
    const char* want;  // "found", "none", or the refusal reason
  };
  const Duration day = std::chrono::hours(24);
  const Case cases[] = {
      {"route", "route-ks-1", kNow, "found"},
      {"route", "route-old", kNow, "revoked"},
      {"route", "gone-1", kNow, "revoked"},
      {"route", "doors-ks-1", kNow, "wrong_purpose"},
      {"route", "shared-1", kNow, "wrong_purpose"},
      {"update", "shared-1", kNow, "found"},  // another purpose of the same kid does not end the walk
      {"route", "nobody", kNow, "unknown"},
      {"config", "nobody", kNow, "none"},
      {"domains", "route-ks-1", kNow, "wrong_purpose"},
      // soon-1 becomes valid at 2026-06-02T06:00Z: within 24 h it already resolves.
      {"route", "soon-1", kNow, "found"},
      {"route", "soon-1", kNow - day, "not_yet_valid"},
      // route-ks-1 ends at 2027-12-31T00:00Z; 24 h of grace after that.
      {"route", "route-ks-1", At("2027-12-31T23:59:59Z"), "found"},
      {"route", "route-ks-1", At("2028-01-01T00:00:01Z"), "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.purpose) + " " + c.kid);
    Resolution r = h->Resolve(c.purpose, c.kid, c.now);
    std::string want = c.want;
    if (want == "found") {
      ASSERT_TRUE(r.IsFound());
      EXPECT_EQ(r.key.kid, c.kid);
      EXPECT_EQ(r.key.purpose, c.purpose);
    } else if (want == "none") {
      EXPECT_TRUE(r.IsNoOpinion());
    } else {
      ASSERT_TRUE(r.IsRefused());
      EXPECT_EQ(r.reason->Message(), want);
    }
  }
  Resolution r = h->Resolve("route", "route-old", kNow);
  EXPECT_TRUE(Is(*r.reason, ErrRevoked));
}

TEST_F(KeysetTest, Describe) {
  auto h = Fresh();
  EXPECT_EQ(h->Describe(), "keyset ключей подписи: нет, зашитые ключи");
  ASSERT_EQ(h->Note(Blob("v3")), "accept");
  EXPECT_EQ(h->Describe(),
            "keyset v3; route: route-ks-1,soon-1; doors: doors-ks-1,shared-1; domains: зашитые; config: зашитые; "
            "update: shared-1; отозваны route-old,gone-1");
}

TEST_F(KeysetTest, PersistsAndRefusesRollbackAfterRestart) {
  TempDir tmp;
  auto path = std::filesystem::path(tmp.path()) / "state" / "signing-keyset.json";
  {
    auto h = Fresh();
    h->Open(path.string());
    EXPECT_EQ(h->Note(Blob("v3")), "accept");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_EQ(ReadFile(path), "{\"keyset\":" + Blob("v3") + ",\"maxV\":3}");

  {
    // A restart loads the keyset (and tells the callbacks), which then guards rollback.
    auto h = Fresh();
    std::vector<std::int64_t> seen;
    h->OnChange([&](const Keyset& ks) { seen.push_back(ks.v); });
    h->Open(path.string());
    EXPECT_EQ(seen, std::vector<std::int64_t>{3});
    EXPECT_EQ(h->Current()->v, 3);
    EXPECT_EQ(h->Note(Blob("v2")), "reject_older_v");
    EXPECT_EQ(h->Note(Blob("v4_root_b")), "accept");
    EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 4}));
  }

  // Only maxV left in the file: still no rollback, and no same-version substitute.
  {
    std::ofstream(path, std::ios::trunc) << "{\"maxV\":4}";
    auto h = Fresh();
    h->Open(path.string());
    EXPECT_FALSE(h->Current().has_value());
    EXPECT_EQ(h->MaxV(), 4);
    EXPECT_EQ(h->Note(Blob("v3")), "reject_older_v");
    EXPECT_EQ(h->Note(Blob("v4_root_b")), "reject_same_v_changed");
  }
}

TEST_F(KeysetTest, ExpiredPersistedKeysetStillCountsAsReference) {
  TempDir tmp;
  auto path = std::filesystem::path(tmp.path()) / "signing-keyset.json";
  std::ofstream(path) << "{\"keyset\":" << Blob("expired_v5") << ",\"maxV\":5}";
  auto h = Fresh();
  h->Open(path.string());
  ASSERT_TRUE(h->Current().has_value());
  EXPECT_EQ(h->Current()->v, 5);
  EXPECT_EQ(h->Note(Blob("v4_root_b")), "reject_older_v");
}

TEST_F(KeysetTest, UnreadableFileIsNeverOverwritten) {
  TempDir tmp;
  auto path = std::filesystem::path(tmp.path()) / "signing-keyset.json";
  std::ofstream(path) << "garbage";
  auto h = Fresh();
  h->Open(path.string());
  EXPECT_EQ(h->Note(Blob("v3")), "accept");  // accepted in memory...
  EXPECT_EQ(ReadFile(path), "garbage");      // ...but the file is left alone

  // A missing file counts as empty and is written on the first accept.
  auto fresh = std::filesystem::path(tmp.path()) / "new" / "signing-keyset.json";
  auto h2 = Fresh();
  h2->Open(fresh.string());
  EXPECT_EQ(h2->Note(Blob("v3")), "accept");
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST_F(KeysetTest, NoteLoadsTheFileFirstAndTellsCallbacksOutsideLocks) {
  TempDir tmp;
  auto path = std::filesystem::path(tmp.path()) / "signing-keyset.json";
  std::ofstream(path) << "garbage";
  auto h = Fresh();
  h->Open(path.string());  // not loaded: the file is unreadable
  std::ofstream(path, std::ios::trunc) << "{\"keyset\":" << Blob("v3") << ",\"maxV\":3}";

  std::vector<std::int64_t> seen;
  h->OnChange([&](const Keyset& ks) {
    // Calling back into the holder would deadlock if a lock were held here.
    seen.push_back(h->Current()->v * 100 + ks.v);
    EXPECT_FALSE(h->Describe().empty());
  });
  EXPECT_EQ(h->Note(Blob("v4_root_b")), "accept");
  // First the keyset loaded from the file, then the accepted one.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{403, 404}));
  EXPECT_EQ(ReadFile(path), "{\"keyset\":" + Blob("v4_root_b") + ",\"maxV\":4}");
}

TEST_F(KeysetTest, ConcurrentNotesAndLookups) {
  TempDir tmp;
  auto h = Fresh();
  h->Open((std::filesystem::path(tmp.path()) / "signing-keyset.json").string());
  std::atomic<int> accepted{0};
  std::mutex seenMu;
  std::vector<std::int64_t> seen;
  h->OnChange([&](const Keyset& ks) {
    std::lock_guard g(seenMu);
    seen.push_back(ks.v);
  });
  const std::string blobs[] = {Blob("v3"), Blob("v4_root_b"), Blob("v2"), Blob("v3_changed")};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (h->Note(blobs[(t + i) % 4]) == "accept") accepted++;
        h->Resolve("route", "route-ks-1", kNow);
        h->Describe();
        h->CurrentBlob();
      }
    });
  for (auto& th : threads) th.join();
  // Whatever the interleaving, each accept raised the version and v4 ended on top.
  // (Callbacks of different threads may arrive in either order.)
  ASSERT_EQ(seen.size(), static_cast<size_t>(accepted.load()));
  std::sort(seen.begin(), seen.end());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  EXPECT_EQ(seen.back(), 4);
  EXPECT_EQ(h->Current()->v, 4);
  EXPECT_EQ(h->MaxV(), 4);
}

// The process-wide holder starts empty once per process, so each run needs a fresh one.
TEST_F(KeysetDeathTest, ProcessWideHolderTrustsTheDeploymentRoots) {
  ruvo::testing::InFreshProcess([](ruvo::testing::Checks& c) {
    c.Expect(Describe() == "keyset ключей подписи: нет, зашитые ключи", "Describe: " + Describe());
    const std::string verdict = Note(Blob("v3"));
    c.Expect(verdict == "accept", "Note: " + verdict);
    c.Expect(Resolve("route", "route-ks-1", kNow).IsFound(), "route-ks-1 resolves");
    c.Expect(CurrentBlob() == Blob("v3"), "CurrentBlob is the noted blob");
  });
}

TEST(WireTime, InstantsBeyondTheClockSaturate) {
  const std::pair<const char*, Time> cases[] = {
      {"2026-06-01T12:00:00Z", At("2026-06-01T12:00:00Z")},
      {"4054-12-31T00:00:00Z", WireTimeCeiling()},
      {"9999-12-31T23:59:59.999999999+01:00", WireTimeCeiling()},
      {"0001-01-01T00:00:00Z", WireTimeFloor()},
      {"2400-02-29T00:00:00Z", WireTimeCeiling()},  // a leap day in a leap year far out
  };
  for (const auto& [text, want] : cases) {
    auto t = ParseWireTime(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, want) << text;
  }
  for (const char* bad : {"2300-02-29T00:00:00Z", "9999-13-01T00:00:00Z", "9999-12-31", "99999-01-01T00:00:00Z"})
    EXPECT_FALSE(ParseWireTime(bad).has_value()) << bad;
}

TEST(KeysetRegression, FarFutureKeyWindowIsReadNotOverflowed) {
  // Found by keyset_fuzz: a notAfter in the year 4054 overflowed the clock's range.
  std::string pub = Base64URLEncode(std::string(32, '\x07'));
  std::string payload = R"({"t":"ruvo-keyset/1","v":3,"issuedAt":"2026-05-01T00:00:00Z","exp":"9999-01-01T00:00:00Z",)"
                        R"("keys":[{"kid":"r-1","pub":")" + pub +
                        R"(","purpose":"route","notBefore":"2026-01-01T00:00:00Z","notAfter":"4054-12-31T00:00:00Z"}]})";
  auto ks = ParsePayload(payload);
  ASSERT_TRUE(ks.has_value()) << ks.error().Message();
  EXPECT_EQ(ks->keys[0].notAfter, WireTimeCeiling());
  EXPECT_EQ(ks->exp, WireTimeCeiling());
  EXPECT_TRUE(ResolveIn(*ks, "route", "r-1", kNow).IsFound());

  // The fuzzer's own input goes through the same path without harm.
  for (const auto& e : std::filesystem::directory_iterator(ruvo::testing::FixturePath("regressions/keyset_fuzz"))) {
    std::string in = ReadFile(e.path());
    (void)ParsePayload(in);
    (void)VerifyBlob(in, std::nullopt, kNow, false, BuiltinRootKeys());
  }
}

TEST(Deployment, RootKeysHaveTheRequiredForm) {
  auto roots = BuiltinRootKeys();
  ASSERT_EQ(roots.size(), 2u);
  for (const RootKey& r : roots) {
    SCOPED_TRACE(r.kid);
    ASSERT_EQ(r.kid.size(), 11u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(r.kid[i])));
    EXPECT_EQ(r.kid[4], '-');
    for (size_t i = 5; i < 9; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(r.kid[i])));
    EXPECT_EQ(r.kid[9], '-');
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(r.kid[10])));
    auto raw = Base64URLDecode(r.pub, Padding::None);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32u);
  }
  EXPECT_EQ(BuiltinMinVersion(), std::optional<std::int64_t>(2));
  EXPECT_EQ(ParseMinVersion("abc"), std::nullopt);
  EXPECT_EQ(ParseMinVersion("-1"), std::nullopt);
  EXPECT_EQ(ParseMinVersion("0"), std::optional<std::int64_t>(0));
}

}  // namespace
}  // namespace ruvo::keyset
