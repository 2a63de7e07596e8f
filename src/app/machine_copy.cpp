#include "app/machine_copy.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files.h"
#include "core/text.h"
#include "secure/secure.h"

namespace ruvo::app {

namespace {
// An installation id is at most 128 bytes; anything much longer is not one.
constexpr size_t kMaxFileBytes = 4096;
}  // namespace

MachineInstallationCopy::MachineInstallationCopy(std::string dir)
    : dir_(std::move(dir)), path_(JoinPath(dir_, kInstallationIDFile)) {}

Result<std::string> MachineInstallationCopy::Load() {
  auto text = ReadFile(path_, kMaxFileBytes);
  if (!text) {
    // Missing, or kept from this user by the service's access rules: no copy to use.
    bool absent = Is(text.error(), ErrNotExist);
    if (!absent && ::access(path_.c_str(), R_OK) != 0)
      absent = errno == EACCES || errno == EPERM || errno == ENOENT || errno == ENOTDIR;
    if (absent) return Fail(Wrap(secure::ErrSecretNotFound, "копия installationId"));
    return Fail(Wrap(text.error(), "копия installationId"));
  }
  return TrimSpace(*text);
}

Status MachineInstallationCopy::Save(const std::string& id) {
  // Tell a directory this user may not write (or that is not there: the service makes
  // it) from a failed write of the file itself.
  if (::access(dir_.c_str(), W_OK | X_OK) != 0)
    return Fail(SysError("копия installationId: каталог службы " + dir_ + " недоступен для записи", errno));
  if (auto st = WriteFileAtomic(path_, id + "\n", 0600); !st)
    return Fail(Wrap(st.error(), "копия installationId"));
  return Ok();
}

}  // namespace ruvo::app
