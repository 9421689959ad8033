#include "host/linux/gtk_dialogs.h"

#include <algorithm>
#include <future>
#include <utility>

#include "host/linux/gobject_ptr.h"

namespace zezido::host::gtk {

// One dialog request. The caller's thread waits on `answer`; the main thread fulfils it exactly
// once (from the dialog's response or from shutdown), tracked by `answered`.
struct GtkDialogs::Request {
  GtkDialogs* owner = nullptr;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  bool several = false;
  std::string title;
  std::promise<std::optional<std::vector<std::string>>> answer;
  bool answered = false;                    // main thread only
  GObjectPtr<GtkFileChooserNative> dialog;  // main thread only; set while shown
};

namespace {

// Keeps the request alive while a GLib callback holds it.
struct RequestRef {
  std::shared_ptr<GtkDialogs::Request> request;
};

}  // namespace

GtkDialogs::~GtkDialogs() { shutdown(); }

void GtkDialogs::setParent(GtkWindow* parent) { parent_ = parent; }

std::optional<std::vector<std::string>> GtkDialogs::pickFiles(const std::string& title) {
  return run(GTK_FILE_CHOOSER_ACTION_OPEN, true, title);
}

std::optional<std::string> GtkDialogs::pickFolder(const std::string& title) {
  auto chosen = run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, title);
  if (!chosen || chosen->empty()) return std::nullopt;
  return std::move(chosen->front());
}

std::optional<std::vector<std::string>> GtkDialogs::run(GtkFileChooserAction action, bool several,
                                                        const std::string& title) {
  auto request = std::make_shared<Request>();
  request->owner = this;
  request->action = action;
  request->several = several;
  request->title = title;
  auto answer = request->answer.get_future();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    pending_.push_back(request);
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &GtkDialogs::showOnMain,
                             new RequestRef{request},
                             [](gpointer data) { delete static_cast<RequestRef*>(data); });
  return answer.get();
}

gboolean GtkDialogs::showOnMain(gpointer data) {
  const std::shared_ptr<Request> request = static_cast<RequestRef*>(data)->request;
  if (request->answered) return G_SOURCE_REMOVE;  // shut down before the dialog could open
  GtkDialogs* self = request->owner;

  request->dialog = adopt(gtk_file_chooser_native_new(request->title.c_str(), self->parent_,
                                                      request->action, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, request->several);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(request->dialog.get()), TRUE);
  g_signal_connect_data(
      request->dialog.get(), "response", G_CALLBACK(&GtkDialogs::onResponse),
      new RequestRef{request},
      [](gpointer ref, GClosure*) { delete static_cast<RequestRef*>(ref); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->dialog.get()));
  return G_SOURCE_REMOVE;
}

void GtkDialogs::onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  const std::shared_ptr<Request> request = static_cast<RequestRef*>(data)->request;
  std::optional<std::vector<std::string>> answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(files, g_free);
    answer = std::move(paths);
  }
  request->owner->finish(request, std::move(answer), /*deferRelease=*/true);
}

void GtkDialogs::finish(const std::shared_ptr<Request>& request,
                        std::optional<std::vector<std::string>> answer, bool deferRelease) {
  if (request->answered) return;
  request->answered = true;
  {
    std::lock_guard lock(mutex_);
    std::erase(pending_, request);
  }
  if (request->dialog) {
    GObjectPtr<GtkFileChooserNative> dialog = std::move(request->dialog);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog.get()));
    g_signal_handlers_disconnect_matched(dialog.get(), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&GtkDialogs::onResponse),
                                         nullptr);
    // Our reference is the last one: dropping it destroys the dialog's widgets. From its response
    // handler that is too early, since the key press or click that answered is still being
    // delivered to those widgets, and GTK would go on delivering it to a destroyed window
    // ("Gtk-CRITICAL: gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT…' failed"). So the
    // reference is dropped from the main loop once that event is done; at shutdown no event is
    // in flight and the loop no longer runs, so it is dropped at once.
    if (deferRelease) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer object) -> gboolean {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
          },
          dialog.release(), nullptr);
    }
  }
  request->answer.set_value(std::move(answer));
}

void GtkDialogs::shutdown() {
  std::vector<std::shared_ptr<Request>> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting = pending_;
  }
  for (const auto& request : waiting) finish(request, std::nullopt, /*deferRelease=*/false);
}

}  // namespace zezido::host::gtk
