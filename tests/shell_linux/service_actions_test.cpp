#include "shell_linux/service_actions.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ruvo::shell {
namespace {

using Args = std::vector<std::string>;

// The service body is the caller's: without one "--service" says so instead of running.
// The other commands are covered with stand-ins in systemd_test.cpp and through the real
// executable in remove_filters_netns_test.cpp.
TEST(ServiceCommands, ServiceWithoutBodyIsNotBuilt) {
  ServiceActions built = BuiltServiceActions();
  built.underServiceManager = [] { return true; };
  std::ostringstream err;
  EXPECT_EQ(HandleServiceCommand(Args{"--service"}, built, err), 1);
  EXPECT_TRUE(err.str().starts_with("--service: ")) << err.str();
  EXPECT_NE(err.str().find(ErrNotBuilt.Message()), std::string::npos) << err.str();
}

}  // namespace
}  // namespace ruvo::shell
