// Without any Secret Service the store falls back to the file store and says why.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "secure_linux/secret_service.h"

namespace ruvo::secure {
namespace {

TEST(NoSecretService, FileStoreWorksAloneAndSaysWhy) {
  // A bus address that leads nowhere; no display to start one from.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ruvo-test-bus", 1);
  ::unsetenv("DISPLAY");
  std::string dir = (std::filesystem::temp_directory_path() / "ruvo-nobus-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);

  auto store = Open(dir);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->Backend(), "file (запасное; платформенное недоступно)");
  auto reason = FallbackReason(**store);
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->Message().find("secret-service"), std::string::npos) << reason->Message();

  ASSERT_TRUE((*store)->Set("access_token", "at"));
  EXPECT_EQ(*(*store)->Get("access_token"), "at");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ruvo::secure
