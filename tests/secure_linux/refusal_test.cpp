// Refusals of the Secret Service: how each failure of a call is reported, and a locked
// collection of a real GNOME Keyring (a private bus and keyring of this test program;
// with no prompter on that bus every unlock prompt ends dismissed).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "private_keyring.h"
#include "secure_linux/secret_service.h"
#include "secure_linux/service_error.h"
#include "secure/stores.h"

namespace ruvo::secure {
namespace {

TEST(ServiceError, RefusalsAreKeychainDenied) {
  struct Case {
    const char* what;
    GError* err;
    bool denied;
    std::string message;
  };
  const Case cases[] = {
      {"locked", g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "Cannot get secret of a locked object"),
       true, "secure: доступ к связке ключей не дан: чтение: Cannot get secret of a locked object"},
      {"access denied", g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "not allowed"),
       true, "secure: доступ к связке ключей не дан: чтение: not allowed"},
      {"locked, name unmapped",
       g_error_new_literal(G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, "GDBus.Error:org.freedesktop.Secret.Error.IsLocked: locked"),
       true, "secure: доступ к связке ключей не дан: чтение: locked"},
      {"dismissed prompt", nullptr, true, "secure: доступ к связке ключей не дан: чтение: запрос доступа отклонён"},
      {"time limit", g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"), false,
       "secret-service: чтение: нет ответа за 20 с"},
      {"no such object", g_error_new_literal(SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, "No such item"), false,
       "secret-service: чтение: No such item"},
      {"other remote error",
       g_error_new_literal(G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, "GDBus.Error:org.freedesktop.Secret.Error.NoSession: gone"),
       false, "secret-service: чтение: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = ServiceError("чтение", c.err);
    EXPECT_EQ(Is(e, ErrKeychainDenied), c.denied);
    EXPECT_EQ(e.Message(), c.message);
  }
}

// With the collection locked, reads and writes of the platform store are refused as
// ErrKeychainDenied, also through the whole store: a key the file store lacks, and an
// Open that falls back to the file store.
TEST(LockedCollection, RefusalsAreKeychainDenied) {
  testing::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.Start()) << keyring.Error();
  const std::string dir = keyring.Home() + "/store";
  auto store = Open(dir);
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_EQ((*store)->Backend(), "secret-service+file");
  // Kept by the Secret Service alone, as after a lost file store.
  auto p = NewSecretServiceProtector();
  ASSERT_TRUE(p->Put("device_private_key", EntryBinding("device_private_key"), "k"));

  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr) << err->message;
  SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(login, nullptr) << err->message;
  GList* objects = g_list_append(nullptr, login);
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &err), 1) << (err ? err->message : "");
  g_clear_error(&err);
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(service);

  auto fetched = p->Fetch("device_private_key", EntryBinding("device_private_key"));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(Is(fetched.error(), ErrKeychainDenied)) << fetched.error().Message();
  auto put = p->Put("device_id", EntryBinding("device_id"), "d");
  ASSERT_FALSE(put);
  EXPECT_TRUE(Is(put.error(), ErrKeychainDenied)) << put.error().Message();

  auto got = (*store)->Get("device_private_key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrKeychainDenied)) << got.error().Message();

  auto reopened = Open(keyring.Home() + "/other");
  ASSERT_TRUE(reopened) << reopened.error().Message();
  auto reason = FallbackReason(**reopened);
  ASSERT_TRUE(reason);
  EXPECT_TRUE(Is(*reason, ErrKeychainDenied)) << reason->Message();
}

}  // namespace
}  // namespace ruvo::secure
