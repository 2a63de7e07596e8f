// The store types behind Open. Exposed so that tests can put them together with other
// inner stores; the rest of the program uses secure.h only.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "secure/secure.h"

namespace ruvo::secure {

// Overwrites a buffer that held a secret and empties it.
void Wipe(std::string& s);

// Derives the file store's AES-256 key for `dir`: SHA-256 over the salt (".salt", made
// anew when missing or shorter than 32 bytes), kAppIdentifier, the host name,
// kPlatformLabel and the user's name. The key is never stored.
Result<std::array<unsigned char, 32>> DeriveFileKey(const std::string& dir);

// "secrets.bin": one line per key, "<key>\t<base64(nonce || ciphertext || tag)>\n",
// sealed with AES-256-GCM and the key's name as additional data.
class FileStore : public Store {
 public:
  FileStore(std::string path, const std::array<unsigned char, 32>& key);
  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  Result<std::string> Get(std::string_view key) override;
  Status Set(std::string_view key, std::string_view value) override;
  Status Delete(std::string_view key) override;
  std::string Backend() const override { return "file"; }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::array<unsigned char, 32> key_;
};

// One entry per key in the platform's protected storage.
class PlatformStore : public Store {
 public:
  explicit PlatformStore(std::unique_ptr<SecretProtector> p) : p_(std::move(p)) {}
  Result<std::string> Get(std::string_view key) override;
  Status Set(std::string_view key, std::string_view value) override;
  Status Delete(std::string_view key) override;
  std::string Backend() const override { return p_->Name(); }

 private:
  std::unique_ptr<SecretProtector> p_;
};

// Checks that the platform store works in `dir`: the directory is created, and a probe
// key is written and deleted. The store is returned when it does.
Result<std::shared_ptr<Store>> OpenPlatform(const std::string& dir, std::unique_ptr<SecretProtector> p);

// The file store of record with the platform store as its mirror.
class DurableStore : public Store {
 public:
  DurableStore(std::shared_ptr<Store> file, std::shared_ptr<Store> plat)
      : file_(std::move(file)), plat_(std::move(plat)) {}
  Result<std::string> Get(std::string_view key) override;
  Status Set(std::string_view key, std::string_view value) override;
  Status Delete(std::string_view key) override;
  std::string Backend() const override { return plat_->Backend() + "+" + file_->Backend(); }

 private:
  void mirrorKnown();
  std::shared_ptr<Store> file_, plat_;
};

// Memory in front of another store. Only successful answers are kept.
class CacheStore : public Store {
 public:
  explicit CacheStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  ~CacheStore() override;
  Result<std::string> Get(std::string_view key) override;
  Status Set(std::string_view key, std::string_view value) override;
  Status Delete(std::string_view key) override;
  std::string Backend() const override { return inner_->Backend(); }

  const Store& inner() const { return *inner_; }

 private:
  std::shared_ptr<Store> inner_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> m_;
};

// The file store working alone because the platform store is unusable.
class FallbackStore : public Store {
 public:
  FallbackStore(std::shared_ptr<Store> file, Error reason) : file_(std::move(file)), reason_(std::move(reason)) {}
  Result<std::string> Get(std::string_view key) override { return file_->Get(key); }
  Status Set(std::string_view key, std::string_view value) override { return file_->Set(key, value); }
  Status Delete(std::string_view key) override { return file_->Delete(key); }
  std::string Backend() const override { return file_->Backend() + " (запасное; платформенное недоступно)"; }
  const Error& FallbackReason() const { return reason_; }

 private:
  std::shared_ptr<Store> file_;
  Error reason_;
};

}  // namespace ruvo::secure
