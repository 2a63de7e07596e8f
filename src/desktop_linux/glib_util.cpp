/*
 * Turns a GError into this project's Error, freeing the GError, and makes text valid UTF-8 with
 * GLib, giving an empty string when GLib returns null.
 */
#include "desktop_linux/glib_util.h"

#include <fmt/format.h>

namespace ruvo::desktop {

Error FromGError(std::string_view what, GError* err) {
  std::string msg = err && err->message ? err->message : "неизвестная ошибка";
  if (err) g_error_free(err);
  return Error::New(fmt::format("{}: {}", what, msg));
}

std::string ValidUTF8(std::string_view s) {
  GCharPtr v(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
  return v ? std::string(v.get()) : std::string();
}

}  // namespace ruvo::desktop
