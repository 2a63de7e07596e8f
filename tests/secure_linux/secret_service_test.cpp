// The platform store against a real Secret Service: a private bus with its own GNOME
// Keyring, started for this test program.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "core/base64.h"
#include "private_keyring.h"
#include "secure_linux/secret_service.h"
#include "secure/stores.h"

namespace ruvo::secure {
namespace {

testing::PrivateKeyring* keyring = nullptr;

class SecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyring = new testing::PrivateKeyring();
    if (!keyring->Start()) startError = keyring->Error();
  }
  static void TearDownTestSuite() {
    delete keyring;
    keyring = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(startError.empty()) << "the private Secret Service could not be started: " << startError;
    dir = keyring->Home() + "/store-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The item's secret text as the service holds it, read without the store.
  static std::optional<std::string> rawItem(const std::string& key) {
    static const SecretSchema schema = {"ru.ruvo.vpn.Secret",
                                        SECRET_SCHEMA_NONE,
                                        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(&schema, nullptr, &err, "application", std::string(kAppIdentifier).c_str(),
                                            "key", key.c_str(), nullptr);
    g_clear_error(&err);
    if (pw == nullptr) return std::nullopt;
    std::string out = pw;
    secret_password_free(pw);
    return out;
  }
  static void putRawItem(const std::string& key, const std::string& text) {
    static const SecretSchema schema = {"ru.ruvo.vpn.Secret",
                                        SECRET_SCHEMA_NONE,
                                        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    GError* err = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "raw", text.c_str(), nullptr, &err,
                                           "application", std::string(kAppIdentifier).c_str(), "key", key.c_str(),
                                           nullptr))
        << (err ? err->message : "");
  }

  static inline std::string startError;
  std::string dir;
};

TEST_F(SecretService, ProtectorKeepsOneBase64ItemPerKey) {
  auto p = NewSecretServiceProtector();
  EXPECT_EQ(p->Name(), "secret-service");
  const std::string value("bin\0ary\xff value", 14);

  ASSERT_TRUE(p->Put("device_private_key", EntryBinding("device_private_key"), value));
  EXPECT_EQ(rawItem("device_private_key"), Base64Encode(value));
  auto got = p->Fetch("device_private_key", EntryBinding("device_private_key"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, value);

  // Replacing keeps one item; other keys are separate.
  ASSERT_TRUE(p->Put("device_private_key", EntryBinding("device_private_key"), "v2"));
  EXPECT_EQ(*p->Fetch("device_private_key", EntryBinding("device_private_key")), "v2");
  auto other = p->Fetch("device_id", EntryBinding("device_id"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrSecretNotFound));

  // A binding for another key is refused, in both directions.
  EXPECT_FALSE(p->Put("device_id", EntryBinding("device_private_key"), "x"));
  auto wrong = p->Fetch("device_private_key", EntryBinding("device_id"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrSecretCorrupt));

  ASSERT_TRUE(p->Remove("device_private_key"));
  EXPECT_TRUE(Is(p->Fetch("device_private_key", EntryBinding("device_private_key")).error(), ErrSecretNotFound));
  EXPECT_TRUE(p->Remove("device_private_key")) << "removing an absent key is no error";
}

TEST_F(SecretService, DamagedItemIsCorrupt) {
  putRawItem("user_email", "not base64 !!");
  auto p = NewSecretServiceProtector();
  auto got = p->Fetch("user_email", EntryBinding("user_email"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrSecretCorrupt));
  EXPECT_NE(got.error().Message().find("\"user_email\""), std::string::npos) << got.error().Message();
  ASSERT_TRUE(p->Remove("user_email"));
}

TEST_F(SecretService, OpenMirrorsTheFileStoreAndRepairsIt) {
  auto store = Open(dir);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->Backend(), "secret-service+file");
  EXPECT_FALSE(FallbackReason(**store));
  EXPECT_FALSE(rawItem("__ruvo_probe__")) << "the probe key is removed again";

  ASSERT_TRUE((*store)->Set("refresh_token", "rt-1"));
  ASSERT_TRUE((*store)->Set("device_id", "dev-9"));
  EXPECT_EQ(rawItem("refresh_token"), Base64Encode("rt-1"));

  // The file store is lost: a fresh open answers from the Secret Service and writes
  // every known key it holds back into the file.
  ASSERT_TRUE(std::filesystem::remove(dir + "/secrets.bin"));
  auto reopened = Open(dir);
  ASSERT_TRUE(reopened);
  auto rt = (*reopened)->Get("refresh_token");
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_EQ(*rt, "rt-1");
  auto file = OpenFile(dir);
  ASSERT_TRUE(file);
  EXPECT_EQ(*(*file)->Get("device_id"), "dev-9");
  EXPECT_EQ(*(*file)->Get("refresh_token"), "rt-1");

  ASSERT_TRUE((*reopened)->Delete("refresh_token"));
  EXPECT_FALSE(rawItem("refresh_token"));
  EXPECT_TRUE(Is((*file)->Get("refresh_token").error(), ErrSecretNotFound));
  ASSERT_TRUE((*reopened)->Delete("device_id"));
}

}  // namespace
}  // namespace ruvo::secure
