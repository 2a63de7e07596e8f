#include "svchost_linux/route_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base64.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "svchost_linux/datadir.h"

namespace ruvo::svchost {

const Error ErrRouteTampered = Error::New("svchost: сохранённый маршрут не прошёл проверку подлинности");

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr std::string_view kCredential = "ruvo-route-key";
// Binds the ciphertext to its purpose and format.
constexpr std::string_view kAAD = "ruvo route.bin v1";

// Zeroes a secret buffer when it goes.
struct Wiped {
  std::string s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A root-only key file: a regular file with one link, no access for group or others,
// exactly 32 bytes.
Result<std::string> readKeyFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(SysError("svchost: ключ маршрута " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("svchost: ключ маршрута " + path, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
    return Fail(Error::New("svchost: ключ маршрута " + path + ": не закрытый файл службы"));
  std::string key(kKeyLen + 1, '\0');
  ssize_t n;
  do n = ::read(fd.get(), key.data(), key.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(SysError("svchost: ключ маршрута " + path, errno));
  key.resize(static_cast<size_t>(n));
  if (key.size() != kKeyLen) {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(Error::New("svchost: ключ маршрута " + path + ": не 32 байта"));
  }
  return key;
}

// A credential: 32 raw bytes, or the base64 of 32 bytes.
Result<std::string> readCredential(const std::string& path) {
  auto got = ReadFile(path, 4096);
  if (!got) return Fail(got.error());
  Wiped raw{std::move(*got)};
  if (raw.s.size() == kKeyLen) return std::string(raw.s);
  Wiped trimmed{TrimSpace(raw.s)};
  if (auto dec = Base64Decode(trimmed.s); dec && dec->size() == kKeyLen) return std::move(*dec);
  return Fail(Error::New("svchost: учётные данные " + std::string(kCredential) + ": ключ не 32 байта"));
}

// Makes the key file: 32 random bytes written to a temporary file that is then linked
// to the name, so two makers never see a half-written key and the first one wins.
Status makeKeyFile(const std::string& path) {
  Wiped key{std::string(kKeyLen, '\0')};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.s.data()), static_cast<int>(kKeyLen)) != 1)
    return Fail(Error::New("svchost: нет случайных байт для ключа маршрута"));
  if (auto st = MakeDirs(parentOf(path), 0700); !st) return st;
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(SysError("svchost: ключ маршрута " + tmp, errno));
  int err = 0;
  if (::fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), key.s) || ::fsync(fd.get()) != 0) err = errno;
  if (int cerr = fd.Close(); err == 0) err = cerr;
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = errno;
  ::unlink(tmp.c_str());
  if (err != 0) return Fail(SysError("svchost: ключ маршрута " + path, err));
  return Ok();
}

}  // namespace

Result<std::string> EncryptedFileStore::key(bool create) {
  if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY"); dir && *dir) {
    const std::string cred = JoinPath(dir, kCredential);
    struct stat st {};
    if (::stat(cred.c_str(), &st) == 0) return readCredential(cred);
  }
  auto k = readKeyFile(keyPath_);
  if (k || !create || ErrnoOf(k.error()) != ENOENT) return k;
  if (auto st = makeKeyFile(keyPath_); !st) return Fail(st.error());
  return readKeyFile(keyPath_);
}

ruvo::Status EncryptedFileStore::Save(std::string_view body) {
  auto k = key(true);
  if (!k) return Fail(k.error());
  Wiped keyBuf{std::move(*k)};

  std::string out(1 + kNonceLen + body.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kVersion;
  if (RAND_bytes(o + 1, static_cast<int>(kNonceLen)) != 1) return Fail(Error::New("svchost: нет случайных байт"));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  int total = 0;
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(keyBuf.s.data()), o + 1) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                              static_cast<int>(kAAD.size())) == 1 &&
            EVP_EncryptUpdate(c, o + 1 + kNonceLen, &len, reinterpret_cast<const unsigned char*>(body.data()),
                              static_cast<int>(body.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c, o + 1 + kNonceLen + total, &len) == 1;
  total += len;
  ok = ok && static_cast<size_t>(total) == body.size() &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), o + 1 + kNonceLen + total) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return Fail(Error::New("svchost: маршрут не зашифрован"));
  if (auto st = MakeDirs(parentOf(path_), 0700); !st) return st;
  return WriteFileAtomic(path_, out, 0600);
}

Result<std::optional<std::string>> EncryptedFileStore::Load() {
  auto got = ReadFile(path_);
  if (!got) {
    if (Is(got.error(), ErrNotExist)) return std::optional<std::string>();
    return Fail(got.error());
  }
  const std::string& in = *got;
  if (in.empty()) return std::optional<std::string>();
  if (in.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(in[0]) != kVersion)
    return Fail(Error::New("svchost: сохранённый маршрут повреждён"));
  auto k = key(false);
  if (!k) return Fail(k.error());
  Wiped keyBuf{std::move(*k)};

  const auto* i = reinterpret_cast<const unsigned char*>(in.data());
  const size_t ctLen = in.size() - 1 - kNonceLen - kTagLen;
  Wiped plain{std::string(ctLen, '\0')};
  auto* p = reinterpret_cast<unsigned char*>(plain.s.data());
  unsigned char tag[kTagLen];
  std::memcpy(tag, i + 1 + kNonceLen + ctLen, kTagLen);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  int total = 0;
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(keyBuf.s.data()), i + 1) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                              static_cast<int>(kAAD.size())) == 1 &&
            EVP_DecryptUpdate(c, p, &len, i + 1 + kNonceLen, static_cast<int>(ctLen)) == 1;
  total = len;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) == 1 &&
       EVP_DecryptFinal_ex(c, p + total, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return Fail(ErrRouteTampered);
  std::optional<std::string> out(std::in_place, plain.s);
  return out;
}

ruvo::Status EncryptedFileStore::Clear() {
  if (auto st = RemoveFile(path_); !st && !Is(st.error(), ErrNotExist)) return st;
  return Ok();
}

std::shared_ptr<EncryptedFileStore> DefaultStore() {
  return std::make_shared<EncryptedFileStore>(RouteStorePath(), MachineKeyPath());
}

}  // namespace ruvo::svchost
