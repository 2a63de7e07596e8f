#include "killswitch_linux/nft_firewall.h"

#include <dlfcn.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/text.h"
#include "killswitch_linux/nft_ruleset.h"

// libnftables opens its netlink socket with libmnl's mnl_socket_open, which leaves the
// socket inheritable. A session's table is owned by that socket, so a child process
// started while the table exists would keep it (and the guard) alive after our process
// has ended. This definition stands in for libmnl's in the whole process (the dynamic
// linker looks in the executable first; the link exports it, see CMakeLists.txt) and
// opens every libmnl socket close-on-exec, atomically, through libmnl's own
// mnl_socket_open2 (there since libmnl 1.0.4, so the lookup does not fail in practice;
// if it did, libnftables would report that it cannot open netlink).
extern "C" struct mnl_socket* mnl_socket_open(int bus) {
  using Open2 = struct mnl_socket* (*)(int, int);
  static const Open2 open2 = reinterpret_cast<Open2>(dlsym(RTLD_NEXT, "mnl_socket_open2"));
  if (open2 == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  return open2(bus, SOCK_CLOEXEC);
}

namespace ruvo::killswitch {

namespace {

// One libnftables context: its own netlink socket, output and errors kept in buffers.
class NftContext {
 public:
  NftContext() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (ctx_ == nullptr) return;
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  ~NftContext() {
    if (ctx_ != nullptr) nft_ctx_free(ctx_);
  }
  NftContext(const NftContext&) = delete;
  NftContext& operator=(const NftContext&) = delete;

  // Runs the commands as one transaction; on failure the error names the library call
  // and carries nftables' own error lines.
  Status Run(const std::string& commands) {
    if (ctx_ == nullptr) return Fail(Error::New("nft_ctx_new: контекст nftables не создан"));
    if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) != 0)
      return Fail(Errorf("nft_run_cmd_from_buffer: {}", errorText()));
    return Ok();
  }
  std::string Output() const { return ctx_ == nullptr ? std::string() : std::string(nft_ctx_get_output_buffer(ctx_)); }

 private:
  // The "Error: ..." lines of the error buffer without the echoed command and carets.
  std::string errorText() const {
    const char* buf = nft_ctx_get_error_buffer(ctx_);
    std::string all = buf == nullptr ? std::string() : std::string(buf);
    std::string out;
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string_view line(all.data() + start, end - start);
      if (line.starts_with("Error: ")) {
        line.remove_prefix(7);
        if (!out.empty()) out += "; ";
        out += line;
      }
      start = end + 1;
    }
    if (out.empty()) out = TrimSpace(all);
    return out.empty() ? "ошибка без описания" : out;
  }

  nft_ctx* ctx_;
};

// Creates the table when missing and deletes it: an idempotent removal in one
// transaction.
std::string dropTable(std::string_view name) { return fmt::format("table inet {0}\ndelete table inet {0}\n", name); }

// Puts the set in force in the table through the context (see NftGuardReplace): the
// bank the rules in force use is read first, the other one filled, then the rules
// switched to it.
Status replaceIn(NftContext& ctx, const FilterSet& set, const NftTableSpec& spec) {
  std::string iface;
  if (set.TunnelIfIndex > 0) {
    auto name = TunnelInterfaceName(set.TunnelIfIndex);
    if (!name) return Fail(name.error());
    iface = std::move(*name);
  }
  char active = 0;
  const bool fresh = !ctx.Run(fmt::format("list chain inet {} output", spec.Name));
  if (!fresh) active = NftActiveBank(ctx.Output());
  auto batches = NftGuardReplace(set, spec, iface, active);
  if (!batches) return Fail(batches.error());
  if (auto st = ctx.Run(batches->Fill); !st) return st;
  if (auto st = ctx.Run(batches->Switch); !st) {
    // A table that the fill made holds no rules: it goes again.
    if (fresh) (void)ctx.Run(dropTable(spec.Name));
    return st;
  }
  return Ok();
}

class NftSession : public DynamicSession {
 public:
  Status Apply(const FilterSet& set) override {
    std::lock_guard lock(mu_);
    // The context (and its socket, which owns the table) is made on first use, in the
    // calling thread's network namespace.
    if (!ctx_) ctx_ = std::make_unique<NftContext>();
    if (auto st = replaceIn(*ctx_, set, NftTableSpec{.Name = kSessionTable, .Owner = true}); !st) return st;
    installed_ = true;
    return Ok();
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    Status st = Ok();
    if (installed_) st = ctx_->Run(fmt::format("delete table inet {}\n", kSessionTable));
    installed_ = false;
    // Closing the socket takes an owner table with it even if the delete failed.
    ctx_.reset();
    return st;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<NftContext> ctx_;
  bool installed_ = false;
};

}  // namespace

Result<std::string> TunnelInterfaceName(int ifIndex) {
  char buf[IF_NAMESIZE] = {};
  if (ifIndex <= 0 || if_indextoname(static_cast<unsigned>(ifIndex), buf) == nullptr) {
    const int err = ifIndex <= 0 ? ENODEV : errno;
    return Fail(Errorf("if_indextoname: {}", std::strerror(err)));
  }
  std::string name(buf);
  if (!ValidIfaceName(name)) return Fail(Errorf("killswitch: имя интерфейса {} не годится для правил", Quote(name)));
  return name;
}

Result<bool> NftFirewall::PersistentPresent() {
  NftContext ctx;
  if (auto st = ctx.Run("list tables inet"); !st) return Fail(st.error());
  // One "table inet <name>" line per table (the JSON form of this nftables release
  // garbles the flags of owner tables, so the plain text is read).
  const std::string want = fmt::format("table inet {}", kPersistentTable);
  const std::string out = ctx.Output();
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (std::string_view(out).substr(start, end - start) == want) return true;
    start = end + 1;
  }
  return false;
}

Status NftFirewall::InstallPersistent(const FilterSet& set) {
  NftContext ctx;
  return replaceIn(ctx, set, NftTableSpec{.Name = kPersistentTable, .Owner = false});
}

Status NftFirewall::RemovePersistent() {
  NftContext ctx;
  return ctx.Run(dropTable(kPersistentTable));
}

std::unique_ptr<DynamicSession> NftFirewall::NewSession() { return std::make_unique<NftSession>(); }

std::shared_ptr<ServiceGuard> NewServiceGuard(std::string statePath) {
  auto fw = std::make_shared<NftFirewall>();
  const bool present = fw->PersistentPresent().value_or(false);
  return std::make_shared<ServiceGuard>(fw, std::move(statePath), /*allowLan=*/true, present);
}

Status RemoveFilters(const std::string& statePath) {
  NftFirewall fw;
  return RemoveGuardFilters(fw, statePath);
}

}  // namespace ruvo::killswitch
