// The mirror, cache, fallback and opening rules, with the real file store and an
// in-memory platform protector (a test fixture standing in for the desktop's keyring;
// the real Secret Service is exercised in secret_service_test.cpp).
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "secure/secure.h"
#include "secure/stores.h"
#include "support/tempdir.h"

namespace ruvo::secure {
namespace {

using testing::EnvVar;
using testing::TempDir;

// Test fixture: a platform protector that keeps entries in memory, checks bindings,
// and can be told to fail.
struct MemoryVault {
  std::map<std::string, std::pair<std::string, std::string>> entries;  // key -> binding, value
  bool failPut = false, failFetch = false;
  int puts = 0;
};

class MemoryProtector : public SecretProtector {
 public:
  explicit MemoryProtector(std::shared_ptr<MemoryVault> v) : v_(std::move(v)) {}
  std::string Name() const override { return "test-vault"; }
  Status Put(std::string_view key, std::string_view binding, std::string_view value) override {
    if (v_->failPut) return Fail(Error::New("test-vault: запись отклонена"));
    ++v_->puts;
    v_->entries[std::string(key)] = {std::string(binding), std::string(value)};
    return Ok();
  }
  Result<std::string> Fetch(std::string_view key, std::string_view binding) override {
    if (v_->failFetch) return Fail(Error::New("test-vault: чтение отклонено"));
    auto it = v_->entries.find(std::string(key));
    if (it == v_->entries.end()) return Fail(ErrSecretNotFound);
    if (it->second.first != binding) return Fail(ErrSecretCorrupt);
    return it->second.second;
  }
  Status Remove(std::string_view key) override {
    v_->entries.erase(std::string(key));
    return Ok();
  }

 private:
  std::shared_ptr<MemoryVault> v_;
};

class StoresTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> openWith() {
    auto s = OpenWith(dir.path(), std::make_unique<MemoryProtector>(vault));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  std::shared_ptr<Store> fileOnly() { return *OpenFile(dir.path()); }
  // The file store becomes unusable for reads and writes.
  void breakFile() {
    std::filesystem::remove(dir / "secrets.bin");
    std::filesystem::create_directory(dir / "secrets.bin");
  }

  TempDir dir;
  EnvVar user{"USER", "alice"};
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
};

TEST_F(StoresTest, WritesGoToBothAndTheFileIsRepairedFromTheMirror) {
  auto s = openWith();
  EXPECT_EQ(s->Backend(), "test-vault+file");
  EXPECT_FALSE(vault->entries.contains("__ruvo_probe__")) << "the probe key is deleted again";
  EXPECT_EQ(vault->entries.size(), 0u);

  ASSERT_TRUE(s->Set("refresh_token", "rt"));
  ASSERT_TRUE(s->Set("device_id", "dev"));
  ASSERT_TRUE(s->Set("route_cache_v1", "route"));  // not a known key
  EXPECT_EQ(vault->entries["refresh_token"], std::make_pair(EntryBinding("refresh_token"), std::string("rt")));
  EXPECT_EQ(*fileOnly()->Get("device_id"), "dev");

  // "secrets.bin" is lost: the first read answers from the mirror and restores every
  // known key the mirror holds (a fresh open, so the cache does not answer).
  std::filesystem::remove(dir / "secrets.bin");
  auto again = openWith();
  EXPECT_EQ(*again->Get("refresh_token"), "rt");
  auto file = fileOnly();
  EXPECT_EQ(*file->Get("refresh_token"), "rt");
  EXPECT_EQ(*file->Get("device_id"), "dev");
  EXPECT_TRUE(Is(file->Get("route_cache_v1").error(), ErrSecretNotFound)) << "only known keys are mirrored back";

  // Deleting removes both copies.
  ASSERT_TRUE(again->Delete("device_id"));
  EXPECT_FALSE(vault->entries.contains("device_id"));
  EXPECT_TRUE(Is(file->Get("device_id").error(), ErrSecretNotFound));
  EXPECT_TRUE(Is(again->Get("device_id").error(), ErrSecretNotFound));
}

TEST_F(StoresTest, LostSaltIsRecoveredThroughTheMirror) {
  auto s = openWith();
  ASSERT_TRUE(s->Set("session_v1", "{}"));
  ASSERT_TRUE(s->Set("user_email", "a@b.c"));
  std::filesystem::remove(dir / ".salt");

  auto again = openWith();  // new salt: every file entry is now undecryptable
  EXPECT_EQ(*again->Get("session_v1"), "{}");
  EXPECT_EQ(*fileOnly()->Get("user_email"), "a@b.c");
}

TEST_F(StoresTest, MirrorDoesNotOverwriteNewerFileValues) {
  auto s = openWith();
  ASSERT_TRUE(s->Set("access_token", "old"));
  vault->failPut = true;  // the mirror misses the next write (not reported)
  ASSERT_TRUE(s->Set("access_token", "new"));
  vault->failPut = false;
  vault->entries["device_id"] = {EntryBinding("device_id"), "dev"};  // only in the mirror

  auto again = openWith();
  EXPECT_EQ(*again->Get("device_id"), "dev");
  EXPECT_EQ(*fileOnly()->Get("access_token"), "new");
}

TEST_F(StoresTest, FileStoreFailuresDecide) {
  auto s = openWith();
  ASSERT_TRUE(s->Set("refresh_token", "rt"));
  const int putsBefore = vault->puts;
  breakFile();

  // A failed file write is returned, the mirror is left alone and the cache keeps the
  // old value.
  EXPECT_FALSE(s->Set("refresh_token", "rt2"));
  EXPECT_EQ(vault->puts, putsBefore);
  EXPECT_EQ(vault->entries["refresh_token"].second, "rt");
  EXPECT_EQ(*s->Get("refresh_token"), "rt");

  // Delete tries both and reports the file store's error.
  EXPECT_FALSE(s->Delete("refresh_token"));
  EXPECT_FALSE(vault->entries.contains("refresh_token"));

  // With neither copy, the mirror's answer is the one returned.
  auto fresh = openWith();
  auto v = fresh->Get("refresh_token");
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrSecretNotFound));
  vault->failFetch = true;
  EXPECT_EQ(fresh->Get("refresh_token").error().Message(), "test-vault: чтение отклонено");
}

TEST_F(StoresTest, CacheAnswersFromMemoryAndKeepsOnlySuccesses) {
  auto inner = fileOnly();
  CacheStore c(inner);
  EXPECT_EQ(c.Backend(), "file");
  EXPECT_TRUE(Is(c.Get("device_id").error(), ErrSecretNotFound));  // errors are not cached
  ASSERT_TRUE(inner->Set("device_id", "d1"));
  EXPECT_EQ(*c.Get("device_id"), "d1");

  // Once read, the value comes from memory.
  ASSERT_TRUE(inner->Set("device_id", "changed behind the cache"));
  EXPECT_EQ(*c.Get("device_id"), "d1");

  ASSERT_TRUE(c.Set("device_id", "d2"));
  EXPECT_EQ(*inner->Get("device_id"), "d2");
  ASSERT_TRUE(c.Delete("device_id"));
  EXPECT_TRUE(Is(c.Get("device_id").error(), ErrSecretNotFound));

  // A failed inner write leaves the memory as it was.
  ASSERT_TRUE(c.Set("device_id", "d3"));
  breakFile();
  EXPECT_FALSE(c.Set("device_id", "d4"));
  EXPECT_EQ(*c.Get("device_id"), "d3");
  EXPECT_FALSE(c.Delete("device_id"));
  EXPECT_EQ(*c.Get("device_id"), "d3");
}

TEST_F(StoresTest, OpenChoosesWhatWorks) {
  // Platform store unusable: the file store alone, saying so and why.
  vault->failPut = true;
  auto fallback = openWith();
  EXPECT_EQ(fallback->Backend(), "file (запасное; платформенное недоступно)");
  auto reason = FallbackReason(*fallback);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->Message(), "test-vault: запись отклонена");
  ASSERT_TRUE(fallback->Set("device_id", "d"));
  EXPECT_EQ(*fallback->Get("device_id"), "d");
  EXPECT_TRUE(vault->entries.empty());

  // File store unusable (its salt cannot be read): the platform store alone.
  vault->failPut = false;
  std::filesystem::remove(dir / ".salt");
  std::filesystem::create_directory(dir / ".salt");
  auto platOnly = openWith();
  EXPECT_EQ(platOnly->Backend(), "test-vault");
  EXPECT_FALSE(FallbackReason(*platOnly));
  ASSERT_TRUE(platOnly->Set("device_id", "d2"));
  EXPECT_EQ(vault->entries["device_id"].second, "d2");

  // Neither.
  vault->failPut = true;
  auto none = OpenWith(dir.path(), std::make_unique<MemoryProtector>(vault));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with(
      "хранилище недоступно: test-vault: запись отклонена; запасное тоже: secure: соль не читается: "))
      << none.error().Message();

  auto noDir = OpenWith("", std::make_unique<MemoryProtector>(vault));
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Message(),
            "хранилище недоступно: secure: не задан каталог хранилища; запасное тоже: secure: не задан каталог для "
            "файлового хранилища");
}

TEST_F(StoresTest, OpenCreatesAPrivateDirectory) {
  const std::string sub = dir / "a/b";
  auto s = OpenWith(sub, std::make_unique<MemoryProtector>(vault));
  ASSERT_TRUE(s);
  EXPECT_EQ(std::filesystem::status(sub).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace ruvo::secure

namespace ruvo::secure {
namespace {

// Readers and a writer through the cache at once (the file store itself has no lock;
// its callers serialise their writes, as here with one writer).
TEST_F(StoresTest, CacheServesConcurrentReaders) {
  auto s = openWith();
  ASSERT_TRUE(s->Set("access_token", "v0"));
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&s] {
      for (int i = 0; i < 50; ++i) {
        auto v = s->Get("access_token");
        EXPECT_TRUE(v && v->starts_with("v"));
      }
    });
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(s->Set("access_token", "v" + std::to_string(i)));
  for (auto& th : readers) th.join();
  EXPECT_EQ(*s->Get("access_token"), "v20");
  EXPECT_EQ(*fileOnly()->Get("access_token"), "v20");
}

}  // namespace
}  // namespace ruvo::secure
