// The service's route store on Linux: "route.bin" in the data directory, holding the last
// accepted connect request (device key included) encrypted at rest with AES-256-GCM under
// a machine key.
//
// The key is the systemd credential "ruvo-route-key" when the service runs with one
// ($CREDENTIALS_DIRECTORY/ruvo-route-key: 32 raw bytes, or the base64 of 32 bytes), else
// the root-only file "machine.key" in the data directory (32 random bytes, 0600), made on
// first use. The data directory already keeps both files to root; the encryption keeps a
// copy of route.bin alone unreadable, and with a credential (which systemd can seal to
// the machine's TPM) a copy of the whole directory too.
//
// File format: a version byte (1), a 12-byte random nonce, the ciphertext, the 16-byte
// tag. Written via ".tmp" (0600, fsync) and a rename.
//
//   auto store = DefaultStore();                   // under config::kServiceDataDir
//   store->Save(body);
//   auto body = store->Load();                     // Result<optional<string>>
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "svchost/host.h"

namespace ruvo::svchost {

// A stored route that fails authentication (tampered, or another key): never returned as
// data.
extern const Error ErrRouteTampered;

class EncryptedFileStore : public RouteStore {
 public:
  EncryptedFileStore(std::string path, std::string keyPath) : path_(std::move(path)), keyPath_(std::move(keyPath)) {}

  ruvo::Status Save(std::string_view body) override;
  // Missing or empty file: nullopt. Unreadable key, unknown version or a short file: an
  // error; failed authentication: ErrRouteTampered.
  Result<std::optional<std::string>> Load() override;
  ruvo::Status Clear() override;

  const std::string& Path() const { return path_; }

 private:
  // The key from the systemd credential, else from the key file (made when `create`).
  Result<std::string> key(bool create);

  std::string path_;
  std::string keyPath_;
};

// The store at RouteStorePath() with the key at MachineKeyPath().
std::shared_ptr<EncryptedFileStore> DefaultStore();

}  // namespace ruvo::svchost
