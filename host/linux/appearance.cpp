/*
 * Keeps GTK's prefer-dark setting in step with the desktop portal's colour-scheme value. The
 * constructor asks for the session bus asynchronously; onBus then subscribes to the portal's
 * SettingChanged signal and sends a one-off Read, and both answers end in apply. Every
 * asynchronous call shares one cancellable, which the destructor cancels, and the connection and
 * subscription id are kept so that the destructor can unsubscribe.
 */
#include "host/linux/appearance.h"

namespace zezido::host::gtk {
namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";
// In the portal's colour-scheme values 1 means prefer dark; any other value, including 0 (no
// preference) and 2 (prefer light), turns prefer-dark off.
constexpr guint32 kPreferDark = 1;

}  // namespace

SystemAppearance::SystemAppearance(GtkSettings* settings)
    : settings_(settings), cancellable_(adopt(g_cancellable_new())) {
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_.get(), &SystemAppearance::onBus, this);
}

SystemAppearance::~SystemAppearance() {
  // Cancelled callbacks still run (with G_IO_ERROR_CANCELLED) but never touch `this`.
  g_cancellable_cancel(cancellable_.get());
  // The subscription holds a raw `this`; without unsubscribing, a later change signal would reach
  // a destroyed object.
  if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void SystemAppearance::onBus(GObject*, GAsyncResult* result, gpointer data) {
  GError* rawError = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &rawError);
  GErrorPtr error(rawError);
  if (!bus) return;  // no session bus (or cancelled): GTK's own settings stay in charge
  auto* self = static_cast<SystemAppearance*>(data);
  self->bus_ = adopt(bus);
  // The sender, interface, member, path and first-argument filters let only appearance-namespace
  // changes through; onChanged still checks the key, since other keys in that namespace arrive
  // too.
  self->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE, &SystemAppearance::onChanged, self, nullptr);
  // Subscribing before reading means a change made while the Read is in flight is still seen.
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_.get(),
                         &SystemAppearance::onRead, self);
}

void SystemAppearance::onRead(GObject* source, GAsyncResult* result, gpointer data) {
  GError* rawError = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError));
  GErrorPtr error(rawError);
  if (!reply) return;  // no portal, or it does not know the key
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  GVariantPtr owned(value);
  static_cast<SystemAppearance*>(data)->apply(owned.get());
}

void SystemAppearance::onChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data) {
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The strings are borrowed from `parameters`, while the variant is a new reference that `owned`
  // releases.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  GVariantPtr owned(value);
  if (g_strcmp0(space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
    static_cast<SystemAppearance*>(data)->apply(owned.get());
  }
}

void SystemAppearance::apply(GVariant* value) {
  // The deprecated Read wraps the value in one more variant.
  GVariantPtr inner;
  // Unwraps any depth of nesting; each inner value is taken before reset drops the level holding
  // it. A Read reply whose variant holds another variant around a uint32 ends at that uint32.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    inner.reset(g_variant_get_variant(value));
    value = inner.get();
  }
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return;
  const gboolean dark = g_variant_get_uint32(value) == kPreferDark;
  g_object_set(settings_, "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace zezido::host::gtk
