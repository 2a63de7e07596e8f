// DNS servers for the tunnel: one small contract, two Linux backends.
//
//   auto dns = ChooseDNS(DNSOptions{});          // resolvectl when systemd-resolved runs
//   dns->Apply(ctx, "ruvo0", {server});          // every lookup now goes to `server`
//   dns->Revert(ctx, "ruvo0");                   // back to what it was
//
// ResolvectlDNS gives the servers to systemd-resolved as the interface's own and routes
// every domain ("~.") through it; the settings die with the interface, so a run that
// dies leaves nothing behind. ResolvConfDNS rewrites a resolv.conf file: the previous
// file (or symbolic link) is moved aside first and comes back on Revert; a backup left
// by a run that died is put back by ReapLeftover. Both replace files atomically.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/netip.h"

namespace ruvo::tunnel::linuxdev {

// How long one resolvectl run may take.
inline constexpr Duration kCommandTimeout = std::chrono::seconds(20);

// A Linux interface name that is safe to hand to a tool as an argument: 1 to 15 bytes
// of letters, digits, "_", "-" and ".", not starting with "-", not "." or "..".
bool ValidInterfaceName(const std::string& name);

class DNSConfigurator {
 public:
  virtual ~DNSConfigurator() = default;
  // "resolvectl" or "resolv.conf", for messages and the log.
  virtual std::string Name() const = 0;
  // Sends name resolution to the servers, for the interface. When a tool failed, the
  // error's text ends with what it printed, in parentheses.
  virtual Status Apply(const Context& ctx, const std::string& ifname, const std::vector<Addr>& servers) = 0;
  // Takes back what Apply did for the interface.
  virtual Status Revert(const Context& ctx, const std::string& ifname) = 0;
  // Takes back what a run that died left behind; Ok when there is nothing.
  virtual Status ReapLeftover(const Context& ctx) = 0;
};

// systemd-resolved through its command-line tool.
class ResolvectlDNS : public DNSConfigurator {
 public:
  explicit ResolvectlDNS(std::string tool, Duration limit = kCommandTimeout) : tool_(std::move(tool)), limit_(limit) {}
  std::string Name() const override { return "resolvectl"; }
  // "resolvectl dns IF S1 S2 ..." then "resolvectl domain IF ~."; when the second
  // fails the first is reverted.
  Status Apply(const Context& ctx, const std::string& ifname, const std::vector<Addr>& servers) override;
  // "resolvectl revert IF".
  Status Revert(const Context& ctx, const std::string& ifname) override;
  Status ReapLeftover(const Context&) override { return Ok(); }

 private:
  Status run(const Context& ctx, const std::vector<std::string>& args);
  std::string tool_;
  Duration limit_;
};

// A resolv.conf writer. The backup lives beside the file as "<path>.ruvo-backup".
class ResolvConfDNS : public DNSConfigurator {
 public:
  explicit ResolvConfDNS(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "resolv.conf"; }
  // Moves the current file aside (unless a backup already holds the original) and
  // writes a new one naming the servers, keeping the previous search, domain and
  // options lines.
  Status Apply(const Context& ctx, const std::string& ifname, const std::vector<Addr>& servers) override;
  // Puts the backup back when the file is still the one Apply wrote; when someone has
  // replaced it since, their file stays and the backup is dropped.
  Status Revert(const Context& ctx, const std::string& ifname) override;
  // Revert for a backup left by a run that died.
  Status ReapLeftover(const Context& ctx) override;

  const std::string& Path() const { return path_; }
  std::string BackupPath() const { return path_ + ".ruvo-backup"; }

 private:
  Status restore();
  std::string path_;
};

enum class DNSBackend { Auto, Resolvectl, ResolvConf };

struct DNSOptions {
  DNSBackend Backend = DNSBackend::Auto;
  // The resolvectl program; empty: /usr/bin/resolvectl, then /bin/resolvectl.
  std::string ResolvectlPath;
  std::string ResolvConfPath = "/etc/resolv.conf";
  // The socket that answers while systemd-resolved runs.
  std::string ResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
};

// True when the program exists and systemd-resolved answers on its socket.
bool ResolvedRunning(const DNSOptions& opts, std::string* tool = nullptr);

// The backend the options ask for; with Auto, resolvectl when systemd-resolved runs,
// else the resolv.conf writer.
std::shared_ptr<DNSConfigurator> ChooseDNS(const DNSOptions& opts);

}  // namespace ruvo::tunnel::linuxdev
