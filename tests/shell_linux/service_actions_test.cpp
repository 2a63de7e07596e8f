#include "shell_linux/service_actions.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ruvo::shell {
namespace {

using Args = std::vector<std::string>;

// "--remove-filters" is built: remove_filters_netns_test.cpp runs it in a namespace.
TEST(ServiceCommands, ActionsOfThisBuildNeverSucceedSilently) {
  ServiceActions built = BuiltServiceActions();
  built.underServiceManager = [] { return true; };
  for (const char* arg : {"--service", "--install-service", "--uninstall-service"}) {
    std::ostringstream err;
    EXPECT_EQ(HandleServiceCommand(Args{arg}, built, err), 1) << arg;
    EXPECT_TRUE(err.str().starts_with(std::string(arg) + ": ")) << err.str();
    EXPECT_NE(err.str().find(ErrNotBuilt.Message()), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace ruvo::shell
