#include "secure_linux/service_error.h"

#include <string>

#include <libsecret/secret.h>

#include "secure/secure.h"

namespace ruvo::secure {

namespace {

// The D-Bus names of the refusals, for replies that reach us unmapped (a name whose
// error domain was not registered when the reply arrived).
constexpr std::string_view kRefusalNames[] = {"org.freedesktop.Secret.Error.IsLocked",
                                              "org.freedesktop.DBus.Error.AccessDenied"};

bool refused(const GError* err) {
  if (g_error_matches(err, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
    return true;
  if (!g_dbus_error_is_remote_error(err)) return false;
  gchar* name = g_dbus_error_get_remote_error(err);
  bool match = false;
  for (std::string_view n : kRefusalNames) match = match || (name != nullptr && n == name);
  g_free(name);
  return match;
}

}  // namespace

Error ServiceError(std::string_view op, GError* err) {
  auto denied = [op](std::string_view text) {
    return WrapMsg(ErrKeychainDenied, fmt::format("{}: {}: {}", ErrKeychainDenied.Message(), op, text));
  };
  if (err == nullptr) return denied("запрос доступа отклонён");
  const bool timedOut = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  const bool refusal = refused(err);
  g_dbus_error_strip_remote_error(err);
  const std::string text = err->message ? err->message : "";
  g_error_free(err);
  if (timedOut) return Errorf("secret-service: {}: нет ответа за {} с", op, kCallLimit.count());
  if (refusal) return denied(text);
  return Errorf("secret-service: {}: {}", op, text);
}

}  // namespace ruvo::secure
