#pragma once
// The host's file dialogs on GTK: the standard open panels, shown modal to the main window.

#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/dialogs.h"

namespace zezido::host::gtk {

// pickFiles/pickFolder are thread-safe and block the calling thread until the user answers; they
// must not be called on the GTK main thread (the dialog answers through the main loop). Everything
// else is main thread only.
class GtkDialogs final : public Dialogs {
 public:
  GtkDialogs() = default;
  GtkDialogs(const GtkDialogs&) = delete;
  GtkDialogs& operator=(const GtkDialogs&) = delete;
  ~GtkDialogs() override;

  // Dialogs are shown over `parent` (a GtkWindow that must outlive every dialog, or null).
  void setParent(GtkWindow* parent);

  // Answers every waiting and later request as cancelled and closes open dialogs. Called when the
  // main loop ends, so no bridge thread keeps waiting for a dialog that will never answer.
  void shutdown();

  std::optional<std::vector<std::string>> pickFiles(const std::string& title) override;
  std::optional<std::string> pickFolder(const std::string& title) override;

  struct Request;

 private:
  std::optional<std::vector<std::string>> run(GtkFileChooserAction action, bool several,
                                              const std::string& title);
  static gboolean showOnMain(gpointer data);
  static void onResponse(GtkNativeDialog* dialog, gint response, gpointer data);
  // Answers `request` once and closes its dialog; `deferRelease` drops the dialog from the main
  // loop rather than now (when called from inside the dialog's own response).
  void finish(const std::shared_ptr<Request>& request,
              std::optional<std::vector<std::string>> answer, bool deferRelease);

  std::mutex mutex_;  // guards pending_ and closed_
  std::vector<std::shared_ptr<Request>> pending_;
  bool closed_ = false;
  GtkWindow* parent_ = nullptr;  // main thread only
};

}  // namespace zezido::host::gtk
