#include <cstdlib>
#include <utility>
#include <vector>

#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "core/files.h"
#include "core/base64.h"
#include "core/text.h"
#include "secure/stores.h"

namespace ruvo::secure {

namespace {

constexpr size_t kSaltSize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::string hostName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string userName() {
  const char* u = std::getenv("USER");
  if (u == nullptr || *u == '\0') u = std::getenv("USERNAME");
  return u ? u : "";
}

// A key name becomes the first field of a line that is split at its first tab after
// the line is trimmed, so it must survive both.
Status checkKeyName(std::string_view key) {
  bool bad = key.empty() || TrimSpace(key) != key || key.find_first_of("\t\r\n") != std::string_view::npos;
  if (bad) return Fail(Errorf("secure: недопустимое имя ключа: {}", Quote(key)));
  return Ok();
}

using Lines = std::vector<std::pair<std::string, std::string>>;  // key, Base64 text

// Splits the file into lines, trims each, skips empty ones and those without a tab.
Lines parseLines(std::string_view text) {
  Lines out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line = TrimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t tab = line.find('\t');
    if (line.empty() || tab == std::string::npos) continue;
    std::string key = line.substr(0, tab), value = line.substr(tab + 1);
    bool replaced = false;
    for (auto& [k, v] : out)
      if (k == key) {
        v = value;  // a repeated key: the later line wins
        replaced = true;
      }
    if (!replaced) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string formatLines(const Lines& lines) {
  std::string out;
  for (const auto& [k, v] : lines) out += k + "\t" + v + "\n";
  return out;
}

// The current lines; a missing file has none.
Result<Lines> readLines(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return Lines{};
    return Fail(text.error());
  }
  return parseLines(*text);
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

Error cryptoError(std::string_view what) { return Errorf("secure: {}: ошибка OpenSSL", what); }

// nonce || ciphertext || tag.
Result<std::string> seal(const std::array<unsigned char, 32>& key, std::string_view plain, std::string_view aad) {
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, kNonceSize) != 1) return Fail(cryptoError("случайные байты"));
  CipherCtx c;
  int n = 0, fin = 0;
  bool ok = c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key.data(), o) == 1 &&
            EVP_EncryptUpdate(c.p, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c.p, o + kNonceSize, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.p, o + kNonceSize + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagSize, o + kNonceSize + plain.size()) == 1;
  if (!ok) {
    Wipe(out);
    return Fail(cryptoError("шифрование"));
  }
  return out;
}

// The plain text, or nothing when the box does not authenticate.
std::optional<std::string> open(const std::array<unsigned char, 32>& key, std::string_view box, std::string_view aad) {
  if (box.size() < kNonceSize + kTagSize) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(box.data());
  size_t ctLen = box.size() - kNonceSize - kTagSize;
  std::string plain(ctLen, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  unsigned char tag[kTagSize];
  std::copy(b + kNonceSize + ctLen, b + box.size(), tag);
  CipherCtx c;
  int n = 0, fin = 0;
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key.data(), b) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.p, p, &n, b + kNonceSize, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c.p, p + n, &fin) == 1;
  if (!ok) {
    Wipe(plain);
    return std::nullopt;
  }
  return plain;
}

}  // namespace

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Result<std::array<unsigned char, 32>> DeriveFileKey(const std::string& dir) {
  const std::string saltPath = JoinPath(dir, ".salt");
  std::string salt;
  if (auto read = ReadFile(saltPath)) {
    salt = std::move(*read);
  } else if (!Is(read.error(), ErrNotExist)) {
    return Fail(Wrapf(read.error(), "secure: соль не читается: {}", read.error()));
  }
  if (salt.size() < kSaltSize) {
    salt.assign(kSaltSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltSize) != 1)
      return Fail(cryptoError("случайные байты"));
    if (auto st = WriteFileAtomic(saltPath, salt, 0600); !st) {
      Wipe(salt);
      return Fail(st.error());
    }
  }
  std::string material = salt;
  material += kAppIdentifier;
  material += hostName();
  material += kPlatformLabel;
  material += userName();
  std::array<unsigned char, 32> key{};
  unsigned int len = 0;
  bool ok = EVP_Digest(material.data(), material.size(), key.data(), &len, EVP_sha256(), nullptr) == 1;
  Wipe(material);
  Wipe(salt);
  if (!ok || len != key.size()) return Fail(cryptoError("SHA-256"));
  return key;
}

FileStore::FileStore(std::string path, const std::array<unsigned char, 32>& key)
    : path_(std::move(path)), key_(key) {}

FileStore::~FileStore() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> FileStore::Get(std::string_view key) {
  auto lines = readLines(path_);
  if (!lines) return Fail(lines.error());
  for (const auto& [k, v] : *lines) {
    if (k != key) continue;
    auto box = Base64Decode(v);
    if (!box || box->size() < kNonceSize)
      return Fail(WrapMsg(ErrSecretCorrupt, fmt::format("{}: {}", ErrSecretCorrupt.Message(), Quote(key))));
    auto plain = open(key_, *box, key);
    if (!plain)
      return Fail(WrapMsg(ErrSecretCorrupt, fmt::format("{}: {}: cipher: message authentication failed",
                                                        ErrSecretCorrupt.Message(), Quote(key))));
    return std::move(*plain);
  }
  return Fail(ErrSecretNotFound);
}

Status FileStore::Set(std::string_view key, std::string_view value) {
  if (auto st = checkKeyName(key); !st) return st;
  auto box = seal(key_, value, key);
  if (!box) return Fail(box.error());
  std::string line = Base64Encode(*box);
  auto lines = readLines(path_);
  if (!lines) return Fail(lines.error());
  bool found = false;
  for (auto& [k, v] : *lines)
    if (k == key) {
      v = line;
      found = true;
    }
  if (!found) lines->emplace_back(std::string(key), line);
  return WriteFileAtomic(path_, formatLines(*lines), 0600);
}

Status FileStore::Delete(std::string_view key) {
  auto lines = readLines(path_);
  if (!lines) return Fail(lines.error());
  std::erase_if(*lines, [&](const auto& kv) { return kv.first == key; });
  return WriteFileAtomic(path_, formatLines(*lines), 0600);
}

Result<std::shared_ptr<Store>> OpenFile(const std::string& dir) {
  if (dir.empty()) return Fail(Error::New("secure: не задан каталог для файлового хранилища"));
  if (auto st = MakeDirs(dir, 0700); !st) return Fail(st.error());
  auto key = DeriveFileKey(dir);
  if (!key) return Fail(key.error());
  auto store = std::make_shared<FileStore>(JoinPath(dir, "secrets.bin"), *key);
  OPENSSL_cleanse(key->data(), key->size());
  return store;
}

}  // namespace ruvo::secure
