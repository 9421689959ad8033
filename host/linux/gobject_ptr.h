#pragma once
// Owners for the GLib objects the window backend creates itself. Widgets that GTK parents into a
// window are owned by that window and are never put in these.

#include <glib-object.h>

#include <memory>

namespace zezido::host::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object) g_object_unref(object);
  }
};

// A strong reference to a GObject of type T, dropped with g_object_unref.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Adopts a reference the caller already owns (a *_new() result, a transfer-full return).
template <class T>
GObjectPtr<T> adopt(T* object) noexcept {
  return GObjectPtr<T>(object);
}

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GStrvFree {
  void operator()(gchar** strings) const noexcept { g_strfreev(strings); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

struct GErrorFree {
  void operator()(GError* error) const noexcept {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
  void operator()(GVariant* variant) const noexcept {
    if (variant) g_variant_unref(variant);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

}  // namespace zezido::host::gtk
