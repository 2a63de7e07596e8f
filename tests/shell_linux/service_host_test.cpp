// The service body's start and its run mark, inside a network namespace of the test's own
// (the body restores the kill switch and sweeps bypass routes there) and a data directory
// under a temporary directory. The body sets up process-wide things (the default logger,
// the crash trace) and the case moves its process into the namespace, so each case runs
// in a fresh process.
//
// Needs root (the namespace, nftables, the data directory's ownership rules).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell_linux/service_host.h"
#include "support/command.h"
#include "support/fresh_process.h"
#include "support/tempdir.h"

namespace ruvo::shell {
namespace {

using testing::RunCmd;

constexpr const char* kUncleanStop = "прошлый процесс службы завершился без остановки (";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A network namespace of the case's own, removed when the case's body returns. It is
// made inside the fresh process: that process is a re-run of this binary which ends with
// _exit, so a fixture's tear-down would never run there and its namespace would stay.
class ScopedNetns {
 public:
  ScopedNetns() : name_("ruvo-sh-" + std::to_string(getpid())) {
    testing::Output o = RunCmd({"ip", "netns", "add", name_});
    made_ = o.code == 0;
    if (!made_) error_ = "cannot make a network namespace (root needed): " + o.text;
  }
  ~ScopedNetns() {
    if (made_) RunCmd({"ip", "netns", "del", name_});
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  std::string name_, error_;
  bool made_ = false;
};

// A host that cannot be built ends the body with its error, and the mark it took is
// gone: the next start reports no unclean stop. A mark a killed process left is
// reported once, by the start that finds it.
TEST(ServiceHostDeathTest, FailedHostBuildClearsTheRunMark) {
  testing::InFreshProcess([&](testing::Checks& c) {
    ScopedNetns ns;
    if (!c.Expect(ns.made(), ns.error())) return;
    testing::TempDir tmp;
    const std::string data = tmp / "data", mark = data + "/service.running";
    std::filesystem::create_directory(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    std::ofstream(mark) << "pid=1 started=2026-01-02T03:04:05Z\n";
    ::setenv("RUVO_SERVICE_DATA_DIR", data.c_str(), 1);
    ::setenv("RUVO_SERVICE_SOCKET", (tmp / "service.sock").c_str(), 1);

    // On this thread: the crash trace's signal stack belongs to the thread that sets it up,
    // which must outlive the body, as the service's main thread does.
    std::string err;
    if (!c.Expect(testing::EnterNetns(ns.name(), &err), "enter the namespace: " + err)) return;
    ServiceHostOptions opts;
    opts.interfaces = []() -> Result<std::vector<netguard::Iface>> { return Fail(Error::New("нет интерфейсов")); };
    for (int start = 1; start <= 2; ++start) {
      Status served = RunServiceHostWith(Background(), nullptr, opts);
      const std::string tag = "start " + std::to_string(start) + ": ";
      c.Expect(!served && served.error().Message().find("нет интерфейсов") != std::string::npos,
               tag + "the body fails with the host's error");
      c.Expect(!std::filesystem::exists(mark), tag + "the run mark is cleared");
    }
    const std::string log = testing::readText(data + "/service.log");
    c.Expect(count(log, "служба Ruvo запущена") == 2, "two starts logged:\n" + log);
    c.Expect(count(log, kUncleanStop) == 1 && log.find("pid=1 started=2026-01-02T03:04:05Z") != std::string::npos,
             "only the killed process's mark is reported:\n" + log);
  });
}

}  // namespace
}  // namespace ruvo::shell
