// Test fixture: a private D-Bus session bus with its own GNOME Keyring (secrets
// component only), unlocked with a test password, living in a temporary home.
//
//   PrivateKeyring k;                 // starts both daemons, points this process at them
//   ASSERT_TRUE(k.Start()) << k.Error();
//   ... libsecret calls now reach the private keyring ...
//   k.Stop();                         // also done by the destructor
//
// The process environment (HOME, XDG_*, DBUS_SESSION_BUS_ADDRESS) is changed for the
// rest of the process: GLib keeps its session-bus connection once made, so a test
// program uses one keyring for all its tests.
#pragma once

#include <string>

#include <sys/types.h>

namespace ruvo::secure::testing {

class PrivateKeyring {
 public:
  PrivateKeyring() = default;
  ~PrivateKeyring() { Stop(); }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Starts the bus and the keyring and waits (up to 60 s) until the keyring answers on
  // the bus. False with Error() set when anything fails.
  bool Start();
  void Stop();
  const std::string& Error() const { return error_; }
  const std::string& Home() const { return root_; }

 private:
  bool fail(std::string msg);
  std::string root_;
  std::string error_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace ruvo::secure::testing
