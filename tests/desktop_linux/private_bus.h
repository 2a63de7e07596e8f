// Test fixture: a private D-Bus session bus (dbus-daemon --session) of the test's own,
// and a connection to it for the test's side of the conversation.
//
//   PrivateBus bus;
//   ASSERT_TRUE(bus.Start()) << bus.Error();
//   GDBusConnection* c = bus.Connection();       // owned by the fixture
//   bus.WaitForName("org.freedesktop.Notifications");
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "support/command.h"

namespace ruvo::desktop::testing {

class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool Start();
  const std::string& Address() const { return address_; }
  const std::string& Error() const { return error_; }
  GDBusConnection* Connection() const { return conn_; }
  // True once `name` has an owner on the bus (polled; bounded by `limit`).
  bool WaitForName(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A method call on the bus; nullopt (Error() set) when it fails.
  GVariant* Call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* params, const char* replyType = nullptr);

 private:
  std::unique_ptr<ruvo::testing::Process> daemon_;
  std::string address_;
  std::string error_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace ruvo::desktop::testing
