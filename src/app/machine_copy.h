// The machine-wide copy of the installation id: the file "installation-id" in the
// service's data directory, which outlives a wiped user profile.
//
//   auto copy = std::make_shared<MachineInstallationCopy>(std::string(config::kServiceDataDir));
//   manager.SetMachineCopy(copy, onInstallationEvent);
//
// The file holds the id and a line feed and is replaced whole (".tmp", 0600, rename).
// The directory belongs to the privileged service and is not created here. The window
// runs as the desktop user, who usually may not write there (or read the file): Save
// then fails with an error that says so, and Load reports the copy as missing, which
// the sign-in manager treats as having no copy.
#pragma once

#include <string>

#include "auth/manager.h"
#include "core/error.h"

namespace ruvo::app {

// Name of the file inside the directory.
inline constexpr std::string_view kInstallationIDFile = "installation-id";

class MachineInstallationCopy : public auth::MachineCopy {
 public:
  explicit MachineInstallationCopy(std::string dir);

  // The stored id, trimmed of blanks; secure::ErrSecretNotFound when the file (or the
  // directory) is missing or this user may not read it.
  Result<std::string> Load() override;
  // Writes the id and a line feed; fails when the directory is missing or not writable.
  Status Save(const std::string& id) override;

  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace ruvo::app
