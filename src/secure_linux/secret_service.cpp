// The platform store on Linux: the desktop Secret Service (org.freedesktop.secrets,
// provided by GNOME Keyring, KeePassXC and others), reached through libsecret.
//
// Each key is one item in the default collection, found by two attributes: the
// application identifier and the key's name. The item's secret is the standard Base64
// text of the value. The service encrypts its collections at rest under the user's
// login, which is what user-scope DPAPI gives on Windows. The per-key binding that
// DPAPI gets from its entropy (application identifier, NUL, key) is carried here by the
// attributes: an item is only ever found under the application and key it was stored
// for, and the attributes of the item that answers are checked against the binding
// before its secret is used. (Sealing the value once more with a key kept in the same
// keyring would add nothing against anyone who can read the keyring.)
//
// Every call runs with a time limit, so a service that never answers (or an unlock
// prompt that nobody sees) cannot hold the caller.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

#include "core/base64.h"
#include "core/text.h"
#include "secure_linux/secret_service.h"
#include "secure_linux/service_error.h"
#include "secure/stores.h"

namespace ruvo::secure {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "ru.ruvo.vpn.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

// Cancels a GCancellable when the time limit passes before Done().
class CallLimit {
 public:
  CallLimit() : c_(g_cancellable_new()) {
    t_ = std::thread([this] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, kCallLimit, [this] { return done_; })) g_cancellable_cancel(c_);
    });
  }
  ~CallLimit() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
    g_object_unref(c_);
  }
  GCancellable* get() const { return c_; }

 private:
  GCancellable* c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

// The binding is kAppIdentifier, NUL, key (see EntryBinding).
bool splitBinding(std::string_view binding, std::string& app, std::string& key) {
  size_t nul = binding.find('\0');
  if (nul == std::string_view::npos) return false;
  app = binding.substr(0, nul);
  key = binding.substr(nul + 1);
  return true;
}

class SecretServiceProtector : public SecretProtector {
 public:
  std::string Name() const override { return "secret-service"; }

  Status Put(std::string_view key, std::string_view binding, std::string_view value) override {
    std::string app, bound;
    if (!splitBinding(binding, app, bound) || bound != key)
      return Fail(Errorf("secret-service: привязка не к ключу {}", Quote(key)));
    std::string text = Base64Encode(value);
    std::string label = "Ruvo VPN: " + std::string(key);
    std::string k(key);
    GError* err = nullptr;
    gboolean ok;
    {
      CallLimit limit;
      ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), limit.get(),
                                      &err, "application", app.c_str(), "key", k.c_str(), nullptr);
    }
    Wipe(text);
    if (!ok) return Fail(ServiceError("запись", err));
    return Ok();
  }

  Result<std::string> Fetch(std::string_view key, std::string_view binding) override {
    std::string app, bound;
    if (!splitBinding(binding, app, bound) || bound != key)
      return Fail(WrapMsg(ErrSecretCorrupt, fmt::format("{}: {}", ErrSecretCorrupt.Message(), Quote(key))));
    GError* err = nullptr;
    Result<std::string> out = Fail(ErrSecretNotFound);
    CallLimit limit;
    GList* items = secret_password_search_sync(
        schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        limit.get(), &err, "application", app.c_str(), "key", bound.c_str(), nullptr);
    if (err != nullptr) return Fail(ServiceError("чтение", err));
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretRetrievable*>(l->data);
      if (!belongs(item, app, bound)) continue;
      SecretValue* sv = secret_retrievable_retrieve_secret_sync(item, limit.get(), &err);
      if (sv == nullptr) {
        out = Fail(ServiceError("чтение", err));
        err = nullptr;
        break;
      }
      gsize len = 0;
      const gchar* data = secret_value_get(sv, &len);
      std::string text = TrimSpace(std::string_view(data, len));
      auto decoded = Base64Decode(text);
      Wipe(text);
      secret_value_unref(sv);
      if (!decoded)
        out = Fail(WrapMsg(ErrSecretCorrupt, fmt::format("{}: {}", ErrSecretCorrupt.Message(), Quote(key))));
      else
        out = std::move(*decoded);
      break;
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  Status Remove(std::string_view key) override {
    std::string k(key), app(kAppIdentifier);
    GError* err = nullptr;
    gboolean removed;
    {
      CallLimit limit;
      removed =
          secret_password_clear_sync(schema(), limit.get(), &err, "application", app.c_str(), "key", k.c_str(), nullptr);
    }
    (void)removed;  // false with no error: nothing was stored under the key
    if (err != nullptr) return Fail(ServiceError("удаление", err));
    return Ok();
  }

 private:
  // The item's attributes name exactly this application and key.
  static bool belongs(SecretRetrievable* item, const std::string& app, const std::string& key) {
    GHashTable* attrs = secret_retrievable_get_attributes(item);
    if (attrs == nullptr) return false;
    auto* a = static_cast<const char*>(g_hash_table_lookup(attrs, "application"));
    auto* k = static_cast<const char*>(g_hash_table_lookup(attrs, "key"));
    bool ok = a != nullptr && k != nullptr && app == a && key == k;
    g_hash_table_unref(attrs);
    return ok;
  }
};

}  // namespace

std::unique_ptr<SecretProtector> NewSecretServiceProtector() { return std::make_unique<SecretServiceProtector>(); }

Result<std::shared_ptr<Store>> Open(const std::string& dir) { return OpenWith(dir, NewSecretServiceProtector()); }

}  // namespace ruvo::secure
