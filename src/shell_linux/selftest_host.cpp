#include "shell_linux/selftest_host.h"

#include <curl/curl.h>
#include <dirent.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "apiclient/no_proxy.h"
#include "core/netip.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "doors/doors.h"
#include "netguard_linux/enumerate.h"
#include "tunnel_linux/device.h"
#include "tunnel_linux/routes.h"

namespace ruvo::shell {

namespace {

struct Sink {
  std::string body;
  bool full = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  const size_t take = std::min(len, kEchoMaxBytes - s->body.size());
  s->body.append(data, take);
  if (s->body.size() < kEchoMaxBytes) return len;
  s->full = true;
  return 0;  // enough: stop reading (the transfer ends with a write error we expect)
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->IsDone() ? 1 : 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The number after "<key>:" in a /proc status text; 0 when absent.
std::int64_t StatusField(const std::string& status, std::string_view key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

std::int64_t OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  const int own = ::dirfd(d);
  std::int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) != own) ++n;
  }
  ::closedir(d);
  return n;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::string> FetchPublicAddress(const Context& ctx, const std::string& url, const std::string& caFile,
                                       Duration limit) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return Fail(Error::New("curl: не удалось создать обработчик"));
  if (auto left = ctx.Remaining(SystemClockRef())) limit = std::min(limit, *left);
  if (limit <= Duration::zero()) return Fail(ctx.Err().value_or(ErrDeadlineExceeded));
  CURL* e = curl_easy_init();
  if (!e) return Fail(Error::New("curl: не удалось создать обработчик"));
  Sink sink;
  apiclient::NoProxy(e);
  const long ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);

  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(ctx.Err().value_or(ErrCanceled));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full))
    return Fail(Errorf("внешний адрес: {}", curl_easy_strerror(rc)));
  if (status != 200) return Fail(Errorf("внешний адрес: ответ HTTP {}", status));
  std::string addr = TrimSpace(sink.body);
  if (addr.empty()) return Fail(Error::New("внешний адрес: пустой ответ"));
  return addr;
}

pid_t FindProcess(const std::string& exe, const std::vector<std::string>& args) {
  struct stat want {};
  if (::stat(exe.c_str(), &want) != 0) return 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  const pid_t self = ::getpid();
  std::set<pid_t> found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    struct stat got {};
    if (::stat((dir + "/exe").c_str(), &got) != 0 || !SameFile(want, got)) continue;
    // The command line: NUL-terminated arguments, the program name first.
    const std::string cmdline = ReadText(dir + "/cmdline");
    std::vector<std::string> argv;
    for (size_t i = 0; i < cmdline.size();) {
      size_t z = cmdline.find('\0', i);
      if (z == std::string::npos) z = cmdline.size();
      argv.push_back(cmdline.substr(i, z - i));
      i = z + 1;
    }
    if (argv.size() == args.size() + 1 && std::equal(args.begin(), args.end(), argv.begin() + 1))
      found.insert(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return found.empty() ? 0 : *found.begin();
}

std::int64_t ResidentKB(pid_t pid) {
  if (pid <= 0) return 0;
  return StatusField(ReadText("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
}

Metrics ReadMetrics(std::string_view tunnelPrefix) {
  Metrics m;
  const std::string self = ReadText("/proc/self/status");
  m.AppRSSKB = StatusField(self, "VmRSS");
  m.AppThreads = StatusField(self, "Threads");
  m.AppFDs = OpenDescriptors();
  if (const pid_t ext = FindProcess("/proc/self/exe", {"--service"}); ext > 0) {
    m.ExtPID = ext;
    m.ExtRSSKB = ResidentKB(ext);
  }
  auto sys = netguard::ReadSystem();
  if (sys) {
    std::set<int> ours;
    for (const auto& l : sys->Links)
      if (l.Name.starts_with(tunnelPrefix)) ours.insert(l.Index);
    m.Tunnels = static_cast<std::int64_t>(ours.size());
    m.Routes = std::count_if(sys->Routes.begin(), sys->Routes.end(),
                             [&](const netguard::Route& r) { return ours.contains(r.OutIndex); });
  }
  return m;
}

std::string RouteInterfaceName(const std::string& addr) {
  auto ip = ParseAddr(addr);
  if (!ip || !ip->Unmap().Is4()) return "?";
  const std::uint32_t index = tunnel::linuxdev::FindUplink4(ip->Unmap());
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return "?";
  return name;
}

LinuxTestHost::LinuxTestHost() : LinuxTestHost(std::string(deploy::Current().ipEcho), [] {
    const char* ca = std::getenv(kCAFileEnv);
    return std::string(ca ? ca : "");
  }()) {}

LinuxTestHost::LinuxTestHost(std::string echoURL, std::string caFile)
    : echoURL_(std::move(echoURL)),
      caFile_(std::move(caFile)),
      resolver_(std::make_unique<doors::SystemResolver>()) {}

LinuxTestHost::~LinuxTestHost() = default;

Result<std::string> LinuxTestHost::PublicAddress(const Context& ctx) {
  return FetchPublicAddress(ctx, echoURL_, caFile_);
}

std::string LinuxTestHost::Metrics() {
  return MetricsText(ReadMetrics(tunnel::linuxdev::kNamePrefix), tunnel::linuxdev::kNamePrefix);
}

std::string LinuxTestHost::RouteInterface(const std::string& addr) { return RouteInterfaceName(addr); }

bool LinuxTestHost::IsTunnelInterface(std::string_view name) {
  return name.starts_with(tunnel::linuxdev::kNamePrefix);
}

Result<std::vector<std::string>> LinuxTestHost::Resolve(const Context& ctx, const std::string& name) {
  return resolver_->LookupIPv4(ctx, name);
}

}  // namespace ruvo::shell
