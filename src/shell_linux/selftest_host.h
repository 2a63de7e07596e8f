// The Linux pieces of the self-test and endurance runs: the public address from the
// deployment's IP-echo endpoint, process and tunnel figures from /proc and rtnetlink,
// the kernel's route lookup, and name resolution.
//
//   shell::LinuxTestHost host;                       // the deployment's echo endpoint
//   int code = shell::RunSelftest(service, host, "GB,AT", 0s, std::cout, std::cerr);
//
//   FetchPublicAddress(ctx, "https://127.0.0.1:8443/", caFile);   // "203.0.113.7"
//   MetricsText(ReadMetrics("ruvo", "/proc/self/exe"), "ruvo");
//   RouteInterfaceName("192.0.2.44");                              // "ruvo0", "eth0" or "?"
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "shell/selftest.h"

namespace ruvo::doors {
class Resolver;
}

namespace ruvo::shell {

// How long one fetch of the public address may take, and how much of the answer is read.
inline constexpr Duration kEchoLimit = std::chrono::seconds(8);
inline constexpr size_t kEchoMaxBytes = 64;
// The environment setting naming the CA file the API client trusts instead of the
// system's; the echo fetch trusts the same.
inline constexpr const char* kCAFileEnv = "RUVO_API_CA_FILE";

// One HTTPS GET of url: the first kEchoMaxBytes of a 200 answer, trimmed. The server's
// certificate is always verified, against caFile when it is not empty. Fails on any
// other status, an empty answer, or after `limit` (or the context's end, if sooner).
Result<std::string> FetchPublicAddress(const Context& ctx, const std::string& url, const std::string& caFile,
                                       Duration limit = kEchoLimit);

// The first process (lowest id) other than this one whose executable is the file at
// `exe` and whose arguments after the program name are exactly `args`; 0 when none.
pid_t FindProcess(const std::string& exe, const std::vector<std::string>& args);

// The resident memory of a process in KiB from /proc/<pid>/status; 0 when unknown.
std::int64_t ResidentKB(pid_t pid);

// The figures of this process, of the privileged service (our executable run with the
// single argument "--service"), and of the interfaces whose names begin with
// `tunnelPrefix` with the routes over them in every table. Unreadable figures are 0.
Metrics ReadMetrics(std::string_view tunnelPrefix);

// The name of the interface the kernel's route lookup picks for an IPv4 address; "?"
// when there is no route, the address is not IPv4, or the lookup fails.
std::string RouteInterfaceName(const std::string& addr);

class LinuxTestHost final : public TestHost {
 public:
  // The echo endpoint defaults to the deployment's, the CA file to kCAFileEnv's value.
  LinuxTestHost();
  LinuxTestHost(std::string echoURL, std::string caFile);
  ~LinuxTestHost() override;

  Result<std::string> PublicAddress(const Context& ctx) override;
  // MetricsText with our tunnel name prefix as the interface word.
  std::string Metrics() override;
  std::string RouteInterface(const std::string& addr) override;
  bool IsTunnelInterface(std::string_view name) override;
  Result<std::vector<std::string>> Resolve(const Context& ctx, const std::string& name) override;
  Clock& clock() override { return SystemClockRef(); }

 private:
  std::string echoURL_;
  std::string caFile_;
  std::unique_ptr<doors::Resolver> resolver_;
};

}  // namespace ruvo::shell
