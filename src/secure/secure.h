// The secret store of the window process: session tokens, the device's private key,
// device and installation ids and the signed-in e-mail, kept by key.
//
//   auto store = OpenWith(dir, protector);         // Result<std::shared_ptr<Store>>
//   (*store)->Set("refresh_token", token);
//   auto v = (*store)->Get("refresh_token");       // ErrSecretNotFound when absent
//   (*store)->Backend();                            // "secret-service+file"
//
// Two stores sit side by side. The store of record is an encrypted file ("secrets.bin")
// whose key is derived from a random salt, the host name and the user; the platform
// store (the desktop Secret Service on Linux) mirrors it one item per key. Reads fall
// back from the file to the platform store and repair the file; writes go to both.
// When the platform store is unusable the file store works alone and says so in its
// Backend text. A memory cache sits in front of everything.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ruvo::secure {

// No such key.
extern const Error ErrSecretNotFound;  // "secure: запись не найдена"
// The stored value cannot be decoded or decrypted.
extern const Error ErrSecretCorrupt;  // "secure: запись повреждена"
// The platform keychain refused access (a locked keyring whose unlock was refused or
// dismissed, or access denied by the service). Callers match it by identity.
extern const Error ErrKeychainDenied;  // "secure: доступ к связке ключей не дан"

// The keys the sign-in manager keeps. A lost or reset file store gets these back from
// the platform store in one go.
inline constexpr std::array<std::string_view, 7> kKnownKeys = {
    "session_v1", "refresh_token", "access_token", "device_private_key", "device_id", "installation_id",
    "user_email"};

// Fixed texts mixed into the file key and into each platform entry's binding. Changing
// either makes every stored secret unreadable.
inline constexpr std::string_view kAppIdentifier = "ru.ruvo.vpn.secrets";  // 19 bytes
inline constexpr std::string_view kPlatformLabel = "linux64";              // 7 bytes
static_assert(kAppIdentifier.size() == 19 && kPlatformLabel.size() == 7);

// Every store implements this.
class Store {
 public:
  virtual ~Store() = default;
  // The value under `key`; ErrSecretNotFound when absent.
  virtual Result<std::string> Get(std::string_view key) = 0;
  virtual Status Set(std::string_view key, std::string_view value) = 0;
  // Deleting an absent key is no error.
  virtual Status Delete(std::string_view key) = 0;
  // A short name for diagnostics: "file", "secret-service", "secret-service+file", or
  // "file (запасное; платформенное недоступно)".
  virtual std::string Backend() const = 0;
};

// The file store alone; an empty directory fails with
// "secure: не задан каталог для файлового хранилища".
Result<std::shared_ptr<Store>> OpenFile(const std::string& dir);

// Why the platform store is not in use, when `s` (or the store under its cache) is the
// file store working alone; nothing otherwise.
std::optional<Error> FallbackReason(const Store& s);

// The platform's per-user protection for one value per key. The Linux implementation
// keeps each key as one item of the desktop Secret Service; a Windows implementation
// keeps a DPAPI blob per key in the file PlatformFileName(key).
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The Backend text of a store over this protector ("secret-service", "dpapi").
  virtual std::string Name() const = 0;
  // Stores `value` under `key`, bound to `binding` (EntryBinding(key)) so that it can
  // only be read back under the same key.
  virtual Status Put(std::string_view key, std::string_view binding, std::string_view value) = 0;
  // ErrSecretNotFound when absent; ErrSecretCorrupt (with the key) when the entry
  // cannot be decoded or does not belong to `binding`.
  virtual Result<std::string> Fetch(std::string_view key, std::string_view binding) = 0;
  // An absent key is no error.
  virtual Status Remove(std::string_view key) = 0;
};

// The binding of a platform entry to its key: kAppIdentifier, one NUL byte, the key.
std::string EntryBinding(std::string_view key);

// The per-key file name a file-based platform store uses: the key with every character
// other than A-Z, a-z, 0-9, "-" and "_" replaced by "_", followed by ".dpapi".
std::string PlatformFileName(std::string_view key);

// The file store and the platform store over `protector` on `dir`, combined as described
// above; fails only when neither can be used:
// "хранилище недоступно: <platform>; запасное тоже: <file>". The platform backends'
// Open (secure_linux/secret_service.h) call it with their protector.
Result<std::shared_ptr<Store>> OpenWith(const std::string& dir, std::unique_ptr<SecretProtector> protector);

}  // namespace ruvo::secure
