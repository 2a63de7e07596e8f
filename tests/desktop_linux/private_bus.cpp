/*
 * Starts a private dbus-daemon as a child process, reads the bus address it prints on stdout, and
 * opens a GDBusConnection to that address as a message-bus client. Start must succeed before Call
 * or WaitForName are used, because both send through that connection. Each failing step returns
 * false and keeps the reason for Error(). The destructor closes and releases the connection, and
 * the daemon process is held by a unique_ptr member that goes with the object.
 */
#include "private_bus.h"

#include <thread>

namespace ruvo::desktop::testing {

// conn_ stays null when Start failed or never ran, so only a connection that was actually opened
// gets closed. The close is synchronous and comes before the last reference is dropped.
PrivateBus::~PrivateBus() {
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
}

bool PrivateBus::Start() {
  daemon_ = std::make_unique<ruvo::testing::Process>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  if (!daemon_->Started()) {
    error_ = "dbus-daemon: " + daemon_->Error();
    return false;
  }
  // With --print-address=1 the daemon writes its address as a line on fd 1, so reading one line,
  // for at most 20 seconds, is the whole handshake.
  auto line = daemon_->ReadLine(std::chrono::seconds(20));
  if (!line || line->empty()) {
    error_ = "dbus-daemon printed no address";
    return false;
  }
  address_ = *line;
  GError* err = nullptr;
  // These two flags make GIO authenticate and send Hello, so the connection gets a unique name and
  // can call the bus driver.
  conn_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn_) {
    error_ = err ? err->message : "connect failed";
    if (err) g_error_free(err);
    return false;
  }
  // If the daemon goes away, only the connection closes and the test process keeps running.
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
  return true;
}

GVariant* PrivateBus::Call(const std::string& dest, const std::string& path, const std::string& iface,
                           const std::string& method, GVariant* params, const char* replyType) {
  GError* err = nullptr;
  // The call blocks for at most 10000 ms. When replyType is given, a reply of any other type
  // counts as a failure. On failure the result is null and error_ holds the GError message.
  GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params,
                                            replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            10000, nullptr, &err);
  if (!r) {
    error_ = err ? err->message : "call failed";
    if (err) g_error_free(err);
  }
  return r;
}

// Calls NameHasOwner every 50 ms until the deadline. A failed call counts like a false answer, and
// its error is overwritten by the timeout message when time runs out.
bool PrivateBus::WaitForName(const std::string& name, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name.c_str()), "(b)");
    if (r) {
      gboolean has = FALSE;
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
      if (has) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = name + " did not appear on the bus";
  return false;
}

}  // namespace ruvo::desktop::testing
