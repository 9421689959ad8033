// The window of window mode on Linux: GTK 3 and WebKitGTK. Everything here runs on the GTK main
// thread; the bridge's threads reach it only through g_main_context_invoke (dialogs, test drops).

#include "host/linux/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/linux/appearance.h"
#include "host/linux/gobject_ptr.h"
#include "host/linux/gtk_dialogs.h"
#include "host/linux/window_rules.h"

namespace zezido::host {
namespace {

using gtk::adopt;
using gtk::GCharPtr;
using gtk::GObjectPtr;

constexpr char kApplicationId[] = "app.zezido.ZezidoBeta";
constexpr char kProductName[] = "Zezido Beta";
constexpr char kWindowTitle[] = "Zezido";
constexpr int kWindowWidth = 1180;
constexpr int kWindowHeight = 900;
constexpr char kLabWindowTitle[] = "Zezido Codec Lab";
constexpr char kLabPath[] = "/?lab=1";
constexpr int kLabWindowWidth = 1080;
constexpr int kLabWindowHeight = 800;
constexpr char kHostMarkerScript[] = "window.__ZEZIDO_HOST__ = true;";
constexpr char kPickFilesTitle[] = "Add files to Zezido";
constexpr char kPickFolderTitle[] = "Choose Zezido export folder";
// Test hook: "path1:path2" dropped through the real drop handler once the page is ready.
constexpr char kTestDropVariable[] = "ZEZIDO_TEST_DROP";

// Test runs: the workspace snapshots seen so far (see "Test runs" below).
struct WorkspaceWatch {
  std::unique_ptr<WindowEvents> events;
  std::string lastSummary;
};

// Everything the window's callbacks share. Main thread only.
struct WindowState {
  WindowHost& host;
  std::string origin;
  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;         // owned by the application while open
  WebKitWebView* view = nullptr;       // owned by the window
  GtkWindow* labWindow = nullptr;      // the codec lab's window while open; owned by the app
  gtk::GtkDialogs* dialogs = nullptr;  // shown over the window; outlives the main loop
  bool fullScreen = false;
  bool externalDropPending = false;
  std::set<std::string> downloadPaths;             // handed out this run, maybe not created yet
  std::unique_ptr<WorkspaceWatch> workspaceWatch;  // test runs only
  guint workspaceWatchSource = 0;
  std::unique_ptr<gtk::SystemAppearance> appearance;
};

// ---- Dropped files -------------------------------------------------------------------------

// Registers the dropped paths exactly like a picker result and tells the page, even when the list
// is empty. A broken registry or event hub drops the drop silently: there is no error dialog.
void deliverDrop(WindowState& state, const std::vector<std::string>& paths) {
  try {
    state.host.dropFiles(paths);
  } catch (const std::exception&) {
  }
}

GdkAtom uriListAtom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Files dragged in from another application. Drags that start inside the page (text, links) are
// left to WebKit; file drops are ours, so WebKit never turns them into a navigation.
bool isExternalFileDrag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uriListAtom()) return true;
  }
  return false;
}

gboolean onDragMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!isExternalFileDrag(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;  // handled: WebKit sees no file drag
}

void onDragLeave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (isExternalFileDrag(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean onDragDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                    gpointer data) {
  if (!isExternalFileDrag(context)) return FALSE;
  static_cast<WindowState*>(data)->externalDropPending = true;
  gtk_drag_get_data(widget, context, uriListAtom(), time);
  return TRUE;
}

void onDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint, gint,
                        GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  if (!state.externalDropPending) return;  // WebKit's own drag data
  state.externalDropPending = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");

  std::vector<std::string> uris;
  gtk::GStrvPtr list(gtk_selection_data_get_uris(selection));
  for (gchar** uri = list.get(); uri && *uri; ++uri) uris.emplace_back(*uri);
  gtk_drag_finish(context, TRUE, FALSE, time);
  deliverDrop(state, gtk::pathsFromUris(uris));
}

// ---- Navigation, downloads, permissions ----------------------------------------------------

void openLabWindow(WindowState& state);

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && gtk::isPageAddress(uri, state.origin)) return FALSE;  // WebKit's default: go
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // The codec lab link opens the lab window; no other page opens a window.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (uri && gtk::isLabAddress(uri, state.origin)) openLabWindow(state);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

std::string downloadFolder() {
  if (const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
  return std::string(g_get_home_dir()) + "/Downloads";
}

// Saves into the Downloads folder under a name that overwrites nothing; never asks.
gboolean onDecideDestination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  const std::string folder = downloadFolder();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string path = gtk::freeDownloadPath(
      folder, suggested ? suggested : "", [&state](const std::string& candidate) {
        std::error_code error;
        return state.downloadPaths.count(candidate) > 0 ||
               std::filesystem::symlink_status(candidate, error).type() !=
                   std::filesystem::file_type::not_found;
      });
  state.downloadPaths.insert(path);
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), data);
}

gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);  // the page needs no device or notification access
  return TRUE;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer) {
  std::fprintf(stderr, "zezido: the page's web process ended (%d); reloading\n",
               static_cast<int>(reason));
  webkit_web_view_reload(view);
}

// ---- Menu bar ------------------------------------------------------------------------------

WindowState& stateOf(gpointer data) { return *static_cast<WindowState*>(data); }

void runEditingCommand(gpointer data, const char* command) {
  if (auto* view = stateOf(data).view) webkit_web_view_execute_editing_command(view, command);
}

// From the menu the action runs while the menu still holds the keyboard; the lab window opens
// once the menu has let go, so that it takes the focus and the keys that follow reach it.
void onCodecLab(GSimpleAction*, GVariant*, gpointer data) {
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer state) -> gboolean {
        openLabWindow(stateOf(state));
        return G_SOURCE_REMOVE;
      },
      data, nullptr);
}

void onAbout(GSimpleAction*, GVariant*, gpointer data) {
  gtk_show_about_dialog(stateOf(data).window, "program-name", kProductName, "version",
                        ZEZIDO_VERSION, "logo-icon-name", "applications-multimedia", nullptr);
}
void onQuit(GSimpleAction*, GVariant*, gpointer data) {
  g_application_quit(G_APPLICATION(stateOf(data).application));
}
// Closes the window that has the focus (the lab's or the main one); closing the main one ends
// the application.
// A window's own action: the key press or menu item that runs it belongs to that window, so
// Ctrl+W closes the window it was pressed in, whatever the application last saw focused.
void onCloseThisWindow(GSimpleAction*, GVariant*, gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
}
const GActionEntry kWindowActions[] = {
    {"close-window", onCloseThisWindow, nullptr, nullptr, nullptr, {}},
};
void addWindowActions(GtkWidget* window) {
  g_action_map_add_action_entries(G_ACTION_MAP(window), kWindowActions,
                                  static_cast<gint>(G_N_ELEMENTS(kWindowActions)), window);
}
void onMinimise(GSimpleAction*, GVariant*, gpointer data) {
  if (auto* window = stateOf(data).window) gtk_window_iconify(window);
}
void onZoom(GSimpleAction*, GVariant*, gpointer data) {
  auto* window = stateOf(data).window;
  if (!window) return;
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}
void onFullScreen(GSimpleAction*, GVariant*, gpointer data) {
  auto& state = stateOf(data);
  if (!state.window) return;
  if (state.fullScreen) {
    gtk_window_unfullscreen(state.window);
  } else {
    gtk_window_fullscreen(state.window);
  }
}
gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  stateOf(data).fullScreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}
void onUndo(GSimpleAction*, GVariant*, gpointer data) {
  runEditingCommand(data, WEBKIT_EDITING_COMMAND_UNDO);
}
void onRedo(GSimpleAction*, GVariant*, gpointer data) {
  runEditingCommand(data, WEBKIT_EDITING_COMMAND_REDO);
}
void onCut(GSimpleAction*, GVariant*, gpointer data) {
  runEditingCommand(data, WEBKIT_EDITING_COMMAND_CUT);
}
void onCopy(GSimpleAction*, GVariant*, gpointer data) {
  runEditingCommand(data, WEBKIT_EDITING_COMMAND_COPY);
}
void onPaste(GSimpleAction*, GVariant*, gpointer data) {
  runEditingCommand(data, WEBKIT_EDITING_COMMAND_PASTE);
}
void onSelectAll(GSimpleAction*, GVariant*, gpointer data) {
  runEditingCommand(data, WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

const GActionEntry kActions[] = {
    {"about", onAbout, nullptr, nullptr, nullptr, {}},
    {"quit", onQuit, nullptr, nullptr, nullptr, {}},
    {"undo", onUndo, nullptr, nullptr, nullptr, {}},
    {"redo", onRedo, nullptr, nullptr, nullptr, {}},
    {"cut", onCut, nullptr, nullptr, nullptr, {}},
    {"copy", onCopy, nullptr, nullptr, nullptr, {}},
    {"paste", onPaste, nullptr, nullptr, nullptr, {}},
    {"select-all", onSelectAll, nullptr, nullptr, nullptr, {}},
    {"full-screen", onFullScreen, nullptr, nullptr, nullptr, {}},
    {"minimise", onMinimise, nullptr, nullptr, nullptr, {}},
    {"zoom", onZoom, nullptr, nullptr, nullptr, {}},
    {"codec-lab", onCodecLab, nullptr, nullptr, nullptr, {}},
};

// Key bindings that cannot collide with the page's own shortcuts. The editing items carry no
// binding: WebKit handles those keys in the focused field, and the page sees Ctrl+Z itself.
struct Accelerator {
  const char* action;
  const char* keys;
};
const Accelerator kAccelerators[] = {
    {"app.quit", "<Primary>q"},
    {"win.close-window", "<Primary>w"},
    {"app.full-screen", "F11"},
};

void appendItem(GMenu* menu, const char* label, const char* action) {
  g_menu_append(menu, label, action);
}

void appendSubmenu(GMenu* bar, const char* label, GMenu* submenu) {
  g_menu_append_submenu(bar, label, G_MENU_MODEL(submenu));
}

GObjectPtr<GMenu> buildMenuBar() {
  auto bar = adopt(g_menu_new());

  auto application = adopt(g_menu_new());
  auto about = adopt(g_menu_new());
  appendItem(about.get(), "About Zezido Beta", "app.about");
  auto quit = adopt(g_menu_new());
  appendItem(quit.get(), "Quit Zezido Beta", "app.quit");
  g_menu_append_section(application.get(), nullptr, G_MENU_MODEL(about.get()));
  g_menu_append_section(application.get(), nullptr, G_MENU_MODEL(quit.get()));
  appendSubmenu(bar.get(), kProductName, application.get());

  auto file = adopt(g_menu_new());
  appendItem(file.get(), "Close Window", "win.close-window");
  appendSubmenu(bar.get(), "File", file.get());

  auto edit = adopt(g_menu_new());
  auto history = adopt(g_menu_new());
  appendItem(history.get(), "Undo", "app.undo");
  appendItem(history.get(), "Redo", "app.redo");
  auto clipboard = adopt(g_menu_new());
  appendItem(clipboard.get(), "Cut", "app.cut");
  appendItem(clipboard.get(), "Copy", "app.copy");
  appendItem(clipboard.get(), "Paste", "app.paste");
  appendItem(clipboard.get(), "Select All", "app.select-all");
  g_menu_append_section(edit.get(), nullptr, G_MENU_MODEL(history.get()));
  g_menu_append_section(edit.get(), nullptr, G_MENU_MODEL(clipboard.get()));
  appendSubmenu(bar.get(), "Edit", edit.get());

  auto view = adopt(g_menu_new());
  appendItem(view.get(), "Toggle Full Screen", "app.full-screen");
  appendSubmenu(bar.get(), "View", view.get());

  auto window = adopt(g_menu_new());
  auto controls = adopt(g_menu_new());
  appendItem(controls.get(), "Minimise", "app.minimise");
  appendItem(controls.get(), "Zoom", "app.zoom");
  auto close = adopt(g_menu_new());
  appendItem(close.get(), "Close Window", "win.close-window");
  g_menu_append_section(window.get(), nullptr, G_MENU_MODEL(controls.get()));
  g_menu_append_section(window.get(), nullptr, G_MENU_MODEL(close.get()));
  appendSubmenu(bar.get(), "Window", window.get());

  auto help = adopt(g_menu_new());
  appendItem(help.get(), "Codec Lab", "app.codec-lab");
  appendSubmenu(bar.get(), "Help", help.get());
  return bar;
}

// ---- Window --------------------------------------------------------------------------------

WebKitWebView* createWebView(WindowState& state) {
  // Ephemeral: the page's caches and storage never reach the disk.
  auto context = adopt(webkit_web_context_new_ephemeral());
  g_signal_connect(context.get(), "download-started", G_CALLBACK(onDownloadStarted), &state);

  auto content = adopt(webkit_user_content_manager_new());
  auto marker =
      webkit_user_script_new(kHostMarkerScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), marker);
  webkit_user_script_unref(marker);

  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  webkit_settings_set_enable_media_stream(settings.get(), FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), "settings",
                                            settings.get(), nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &state);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), &state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &state);
  // Connected before WebKit's own drag handlers run, so file drops stop here.
  g_signal_connect(view, "drag-motion", G_CALLBACK(onDragMotion), &state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(onDragLeave), &state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(onDragDrop), &state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(onDragDataReceived), &state);
  return view;
}

void onWindowDestroyed(GtkWidget*, gpointer data) {
  auto& state = stateOf(data);
  state.window = nullptr;
  state.view = nullptr;
  state.dialogs->setParent(nullptr);
  // Closing the main window ends the application, the lab's window included.
  if (state.labWindow) gtk_widget_destroy(GTK_WIDGET(state.labWindow));
}

// ---- The codec lab's window ----------------------------------------------------------------
// The lab opens beside the workspace, never in its place (a page load opens a fresh workspace,
// and the lab page opens none). Its web view shares the main view's web context, so the session
// cookie applies, and its host marker and settings. One lab window at most; its page's Close
// button calls window.close(), which ends here as the view's "close" signal.

void onLabViewClose(WebKitWebView*, gpointer data) {
  if (auto* window = stateOf(data).labWindow) gtk_widget_destroy(GTK_WIDGET(window));
}

void onLabWindowDestroyed(GtkWidget*, gpointer data) { stateOf(data).labWindow = nullptr; }

void openLabWindow(WindowState& state) {
  if (state.labWindow) {
    gtk_window_present(state.labWindow);
    return;
  }
  if (!state.view) return;
  GtkWidget* window = gtk_application_window_new(state.application);
  gtk_widget_set_name(window, "lab");
  gtk_window_set_title(GTK_WINDOW(window), kLabWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kLabWindowWidth, kLabWindowHeight);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(onLabWindowDestroyed), &state);
  addWindowActions(window);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(state.view),
                   "user-content-manager", webkit_web_view_get_user_content_manager(state.view),
                   "settings", webkit_web_view_get_settings(state.view), nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &state);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), &state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &state);
  g_signal_connect(view, "close", G_CALLBACK(onLabViewClose), &state);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  state.labWindow = GTK_WINDOW(window);

  // A key of its own, so that the lab's first load never depends on the session cookie reaching
  // a view that was just made.
  webkit_web_view_load_uri(view, state.host.freshPageAddress(kLabPath).c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

void onStartup(GApplication* application, gpointer data) {
  g_action_map_add_action_entries(G_ACTION_MAP(application), kActions,
                                  static_cast<gint>(G_N_ELEMENTS(kActions)), data);
  for (const Accelerator& accelerator : kAccelerators) {
    const gchar* keys[] = {accelerator.keys, nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(application), accelerator.action, keys);
  }
  auto bar = buildMenuBar();
  // Kept as the application's menu model; the window shows it in its own menu bar.
  gtk_application_set_menubar(GTK_APPLICATION(application), G_MENU_MODEL(bar.get()));
}

void onActivate(GApplication* application, gpointer data) {
  auto& state = stateOf(data);
  if (state.window) {
    gtk_window_present(state.window);
    return;
  }
  GtkWidget* window = gtk_application_window_new(GTK_APPLICATION(application));
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), &state);
  g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroyed), &state);
  addWindowActions(window);
  state.window = GTK_WINDOW(window);
  state.dialogs->setParent(state.window);

  // The menu bar sits in the window itself (as GNOME and most X11 desktops expect), above the web
  // view; the window is sized so that the web view gets the full 1180 × 900.
  GtkWidget* menuBar =
      gtk_menu_bar_new_from_model(gtk_application_get_menubar(GTK_APPLICATION(application)));
  state.view = createWebView(state);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), menuBar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(state.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(box);  // hidden widgets measure 0
  gint menuBarHeight = 0;
  gtk_widget_get_preferred_height(menuBar, nullptr, &menuBarHeight);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight + menuBarHeight);

  webkit_web_view_load_uri(state.view, state.host.pageAddress().c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(state.view));
}

gboolean onTerminationSignal(gpointer data) {
  g_application_quit(G_APPLICATION(stateOf(data).application));
  return G_SOURCE_CONTINUE;
}

// ---- Test runs ------------------------------------------------------------------------------
// With ZEZIDO_TEST_DROP set, the window test follows the workspace without looking at pixels: the
// host prints "zezido: test workspace <summary>" on standard error each time the summary of the
// pushed workspace snapshot changes (gtk::testWorkspaceSummary). The variable's own list
// ("path1:path2", may be empty) is dropped through the real drop handler once the page first
// reports ready, so drops are tested even where no pointer can drag.

gboolean onWorkspaceWatchTick(gpointer data) {
  auto& watch = *static_cast<WorkspaceWatch*>(data);
  std::string delivery;
  while (watch.events->next(delivery)) {
    std::optional<std::string> summary = gtk::testWorkspaceSummary(delivery);
    if (!summary || *summary == watch.lastSummary) continue;
    std::fprintf(stderr, "zezido: test workspace %s\n", summary->c_str());
    std::fflush(stderr);
    watch.lastSummary = std::move(*summary);
  }
  return G_SOURCE_CONTINUE;
}

struct TestDrop {
  WindowState* state = nullptr;
  std::vector<std::string> paths;
  std::once_flag once;
};

void armTestDrop(WindowState& state) {
  const char* list = std::getenv(kTestDropVariable);
  if (!list) return;
  state.workspaceWatch = std::make_unique<WorkspaceWatch>();
  state.workspaceWatch->events = state.host.subscribeEvents();
  state.workspaceWatchSource = g_timeout_add(100, onWorkspaceWatchTick, state.workspaceWatch.get());
  auto drop = std::make_shared<TestDrop>();
  drop->state = &state;
  drop->paths = gtk::splitTestDropList(list);
  state.host.onPageReady([drop] {
    // Called on a bridge thread, once per page load: the first load drops, on the main thread.
    std::call_once(drop->once, [&drop] {
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            const auto& pending = *static_cast<std::shared_ptr<TestDrop>*>(data);
            deliverDrop(*pending->state, pending->paths);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<TestDrop>(drop),
          [](gpointer data) { delete static_cast<std::shared_ptr<TestDrop>*>(data); });
    });
  });
}

}  // namespace

int gtk::runWindow(WindowHost& host, int argc, char** argv) {
  // GTK reads its own options (--display and the like); the rest of our command line is ours.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "could not launch Zezido codec lab: cannot open the display\n");
    return 1;
  }
  g_set_prgname("zezido");
  g_set_application_name(kProductName);

  WindowState state{host, host.origin()};
  state.appearance = std::make_unique<gtk::SystemAppearance>(gtk_settings_get_default());
  auto application = adopt(gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE));
  state.application = application.get();
  g_signal_connect(application.get(), "startup", G_CALLBACK(onStartup), &state);
  g_signal_connect(application.get(), "activate", G_CALLBACK(onActivate), &state);
  const guint terminate = g_unix_signal_add(SIGTERM, onTerminationSignal, &state);
  const guint interrupt = g_unix_signal_add(SIGINT, onTerminationSignal, &state);

  gtk::GtkDialogs dialogs;
  state.dialogs = &dialogs;
  host.setDialogs(&dialogs);
  armTestDrop(state);

  char* programOnly[] = {argc > 0 ? argv[0] : const_cast<char*>("zezido"), nullptr};
  const int status = g_application_run(G_APPLICATION(application.get()), 1, programOnly);

  // Nothing may wait on a dialog of a window that is gone.
  host.setDialogs(nullptr);
  dialogs.shutdown();
  g_source_remove(terminate);
  g_source_remove(interrupt);
  if (state.workspaceWatchSource) g_source_remove(state.workspaceWatchSource);
  state.appearance.reset();
  return status;
}

}  // namespace zezido::host
