// Small helpers around GLib for this folder: owned GLib pointers, GError to Error, and
// text made valid UTF-8 before it goes into a GVariant or a key file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <glib-object.h>
#include <glib.h>

#include "core/error.h"

namespace ruvo::desktop {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// "what: <GLib's message>", freeing the GError.
Error FromGError(std::string_view what, GError* err);

// The text with every byte sequence that is not UTF-8 replaced.
std::string ValidUTF8(std::string_view s);

}  // namespace ruvo::desktop
