// Notifications against a notification server on a private session bus: what is shown,
// and clicks (ActionInvoked) and dismissals (NotificationClosed) coming back.
#include "desktop_linux/notifications.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activations.h"
#include "private_bus.h"
#include "support/command.h"

namespace ruvo::desktop {
namespace {

using testing::Collected;
using testing::PrivateBus;

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start()) << bus_.Error();
    server_ = std::make_unique<ruvo::testing::Process>(
        std::vector<std::string>{"/usr/bin/python3", RUVO_DESKTOP_FIXTURES "/notification_server.py"},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus_.Address()});
    ASSERT_EQ(server_->ReadLine(std::chrono::seconds(20)), "ready");
  }

  nlohmann::json shown() {
    GVariant* r = bus_.Call("org.freedesktop.Notifications", "/org/ruvo/Test", "org.ruvo.Test", "Shown", nullptr, "(s)");
    if (!r) return nlohmann::json::array();
    const gchar* s = nullptr;
    g_variant_get(r, "(&s)", &s);
    auto j = nlohmann::json::parse(s);
    g_variant_unref(r);
    return j;
  }
  void invoke(guint32 id, const char* key) {
    GVariant* r = bus_.Call("org.freedesktop.Notifications", "/org/ruvo/Test", "org.ruvo.Test", "Invoke",
                            g_variant_new("(us)", id, key));
    ASSERT_TRUE(r) << bus_.Error();
    g_variant_unref(r);
  }
  void close(guint32 id) {
    GVariant* r = bus_.Call("org.freedesktop.Notifications", "/org/ruvo/Test", "org.ruvo.Test", "Close",
                            g_variant_new("(uu)", id, guint32{2}));
    ASSERT_TRUE(r) << bus_.Error();
    g_variant_unref(r);
  }

  PrivateBus bus_;
  std::unique_ptr<ruvo::testing::Process> server_;
};

TEST_F(NotificationsTest, ShowsTheTextsAndCarriesTheActivationBackOnAClick) {
  Notifier n({.BusAddress = bus_.Address()});
  Collected clicks;
  ASSERT_TRUE(n.Init([&](const std::string& a) { clicks.Add(a); }));

  ASSERT_TRUE(n.Notify("msg-42", "Новое сообщение", "Текст сообщения"));
  ASSERT_TRUE(n.Notify("", "Ruvo VPN работает в фоне", "VPN не выключен."));
  // A title that is not UTF-8 still reaches the server, with the bad byte replaced.
  ASSERT_TRUE(n.Notify("msg-43", std::string("bad \xff title"), "x"));

  auto j = shown();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["app"], "Ruvo VPN");
  EXPECT_EQ(j[0]["summary"], "Новое сообщение");
  EXPECT_EQ(j[0]["body"], "Текст сообщения");
  ASSERT_EQ(j[0]["actions"].size(), 2u);
  EXPECT_EQ(j[0]["actions"][0], "default");
  EXPECT_EQ(j[0]["hints"]["desktop-entry"], "ruvo-vpn");
  EXPECT_EQ(j[0]["replaces"], 0);
  EXPECT_EQ(j[2]["summary"], "bad \xEF\xBF\xBD title");

  const guint32 first = j[0]["id"], second = j[1]["id"], third = j[2]["id"];
  // Another action than the body's, and an id the program never showed: nothing.
  invoke(first, "other");
  invoke(999, "default");
  invoke(second, "default");
  invoke(first, "default");
  EXPECT_EQ(clicks.Wait(0), "");
  EXPECT_EQ(clicks.Wait(1), "msg-42");

  // Once closed, a notification's click is forgotten.
  close(third);
  invoke(third, "default");
  invoke(first, "default");
  EXPECT_EQ(clicks.Wait(2), "msg-42");
  EXPECT_EQ(clicks.All().size(), 3u);
}

TEST_F(NotificationsTest, IgnoresAClickSignalFromAnotherSender) {
  Notifier n({.BusAddress = bus_.Address()});
  Collected clicks;
  ASSERT_TRUE(n.Init([&](const std::string& a) { clicks.Add(a); }));
  ASSERT_TRUE(n.Notify("msg-1", "t", "b"));
  const guint32 id = shown()[0]["id"];

  // The test's own connection pretends to be the server.
  GError* err = nullptr;
  ASSERT_TRUE(g_dbus_connection_emit_signal(bus_.Connection(), nullptr, "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "ActionInvoked",
                                            g_variant_new("(us)", id, "default"), &err));
  ASSERT_TRUE(g_dbus_connection_flush_sync(bus_.Connection(), nullptr, nullptr));
  ASSERT_TRUE(n.Notify("msg-2", "t", "b"));
  invoke(shown()[1]["id"], "default");
  EXPECT_EQ(clicks.Wait(0), "msg-2");
  EXPECT_EQ(clicks.All().size(), 1u);
}

TEST_F(NotificationsTest, ReportsNotShownWithoutAServerOrABus) {
  server_.reset();  // the server goes away
  Notifier n({.BusAddress = bus_.Address(), .CallLimit = std::chrono::seconds(2)});
  ASSERT_TRUE(n.Init([](const std::string&) {}));
  EXPECT_FALSE(n.Notify("a", "t", "b"));

  // A bus that is not there: Init says why, every later call the same; nothing is shown.
  Notifier gone({.BusAddress = "unix:path=/nonexistent/ruvo-bus"});
  auto st = gone.Init([](const std::string&) {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("уведомления: шина недоступна"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(gone.Notify("a", "t", "b"));
  auto again = gone.Init([](const std::string&) {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(st.error()));
}

}  // namespace
}  // namespace ruvo::desktop
