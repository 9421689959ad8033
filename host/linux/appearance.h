#pragma once
// Light or dark window chrome, following the desktop's preference.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "host/linux/gobject_ptr.h"

namespace zezido::host::gtk {

// Reads the desktop's colour-scheme preference from the settings portal
// (org.freedesktop.appearance color-scheme) and keeps GTK's prefer-dark setting in step with it,
// which the web view's prefers-color-scheme follows. Without a portal (no session bus, a bare X
// server) GTK keeps what its theme settings say. Main thread only; lives as long as the window.
class SystemAppearance {
 public:
  explicit SystemAppearance(GtkSettings* settings);
  SystemAppearance(const SystemAppearance&) = delete;
  SystemAppearance& operator=(const SystemAppearance&) = delete;
  ~SystemAppearance();

 private:
  static void onBus(GObject* source, GAsyncResult* result, gpointer data);
  static void onRead(GObject* source, GAsyncResult* result, gpointer data);
  static void onChanged(GDBusConnection* connection, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* signal, GVariant* parameters,
                        gpointer data);
  void apply(GVariant* value);

  GtkSettings* settings_;  // GTK's default settings; outlive this object
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GDBusConnection> bus_;
  guint subscription_ = 0;
};

}  // namespace zezido::host::gtk
