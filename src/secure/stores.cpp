#include <openssl/crypto.h>

#include "core/files.h"
#include "secure/stores.h"

namespace ruvo::secure {

const Error ErrSecretNotFound = Error::New("secure: запись не найдена");
const Error ErrSecretCorrupt = Error::New("secure: запись повреждена");
const Error ErrKeychainDenied = Error::New("secure: доступ к связке ключей не дан");

namespace {
constexpr std::string_view kProbeKey = "__ruvo_probe__";
}

std::string EntryBinding(std::string_view key) {
  std::string b(kAppIdentifier);
  b += '\0';
  b += key;
  return b;
}

std::string PlatformFileName(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    size_t len = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t j = i + 1;
    while (j < key.size() && j < i + len && (static_cast<unsigned char>(key[j]) & 0xC0) == 0x80) ++j;
    out += '_';
    i = j;
  }
  return out + ".dpapi";
}

// ---- PlatformStore -------------------------------------------------------------

Result<std::string> PlatformStore::Get(std::string_view key) { return p_->Fetch(key, EntryBinding(key)); }

Status PlatformStore::Set(std::string_view key, std::string_view value) {
  return p_->Put(key, EntryBinding(key), value);
}

Status PlatformStore::Delete(std::string_view key) { return p_->Remove(key); }

Result<std::shared_ptr<Store>> OpenPlatform(const std::string& dir, std::unique_ptr<SecretProtector> p) {
  if (dir.empty()) return Fail(Error::New("secure: не задан каталог хранилища"));
  if (auto st = MakeDirs(dir, 0700); !st) return Fail(st.error());
  auto store = std::make_shared<PlatformStore>(std::move(p));
  if (auto st = store->Set(kProbeKey, "1"); !st) return Fail(st.error());
  (void)store->Delete(kProbeKey);
  return store;
}

// ---- DurableStore --------------------------------------------------------------

Result<std::string> DurableStore::Get(std::string_view key) {
  if (auto v = file_->Get(key)) return v;
  auto v = plat_->Get(key);
  if (!v) return v;
  (void)file_->Set(key, *v);
  mirrorKnown();
  return v;
}

// Restores the known keys that the file store cannot answer from the platform copies.
// Keys the file store still holds keep their value there: the platform copy may be
// older, because a failed platform write is not reported.
void DurableStore::mirrorKnown() {
  for (std::string_view k : kKnownKeys) {
    if (auto have = file_->Get(k)) {
      Wipe(*have);
      continue;
    }
    if (auto v = plat_->Get(k)) {
      (void)file_->Set(k, *v);
      Wipe(*v);
    }
  }
}

Status DurableStore::Set(std::string_view key, std::string_view value) {
  if (auto st = file_->Set(key, value); !st) return st;
  (void)plat_->Set(key, value);
  return Ok();
}

Status DurableStore::Delete(std::string_view key) {
  auto st = file_->Delete(key);
  (void)plat_->Delete(key);
  return st;
}

// ---- CacheStore ----------------------------------------------------------------

CacheStore::~CacheStore() {
  for (auto& [k, v] : m_) Wipe(v);
}

Result<std::string> CacheStore::Get(std::string_view key) {
  {
    std::lock_guard lk(mu_);
    if (auto it = m_.find(key); it != m_.end()) return it->second;
  }
  auto v = inner_->Get(key);
  if (!v) return v;
  std::lock_guard lk(mu_);
  auto [it, inserted] = m_.try_emplace(std::string(key));
  Wipe(it->second);
  it->second = *v;
  return v;
}

Status CacheStore::Set(std::string_view key, std::string_view value) {
  if (auto st = inner_->Set(key, value); !st) return st;
  std::lock_guard lk(mu_);
  auto [it, inserted] = m_.try_emplace(std::string(key));
  Wipe(it->second);
  it->second = value;
  return Ok();
}

Status CacheStore::Delete(std::string_view key) {
  if (auto st = inner_->Delete(key); !st) return st;
  std::lock_guard lk(mu_);
  if (auto it = m_.find(key); it != m_.end()) {
    Wipe(it->second);
    m_.erase(it);
  }
  return Ok();
}

// ---- Opening -------------------------------------------------------------------

std::optional<Error> FallbackReason(const Store& s) {
  const Store* cur = &s;
  if (const auto* c = dynamic_cast<const CacheStore*>(cur)) cur = &c->inner();
  if (const auto* f = dynamic_cast<const FallbackStore*>(cur)) return f->FallbackReason();
  return std::nullopt;
}

Result<std::shared_ptr<Store>> OpenWith(const std::string& dir, std::unique_ptr<SecretProtector> protector) {
  auto file = OpenFile(dir);
  auto plat = OpenPlatform(dir, std::move(protector));
  if (file && plat) return std::make_shared<CacheStore>(std::make_shared<DurableStore>(*file, *plat));
  if (plat) return std::make_shared<CacheStore>(*plat);
  if (file) return std::make_shared<CacheStore>(std::make_shared<FallbackStore>(*file, plat.error()));
  return Fail(Wrapf(plat.error(), "хранилище недоступно: {}; запасное тоже: {}", plat.error(), file.error()));
}

}  // namespace ruvo::secure
