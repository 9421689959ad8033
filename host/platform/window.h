#pragma once

// The native window of window mode. Each platform provides one backend (host/linux/ today), built
// as a plugin beside the executable (zezido-window.so) that the executable loads only when it
// opens the window, so that the command line, serve mode and the codec workers never load the
// toolkit. The backend reaches the host through WindowHost only: it calls no function of the
// executable, so the plugin links none of the host's code.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zezido::host {

class Dialogs;

// The page's event stream as the window's test runs follow it. Main thread only.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // The next queued delivery (the serialised {event, payload} object) without waiting; false when
  // nothing is queued.
  virtual bool next(std::string& delivery) = 0;
};

// What the window backend may ask of the host. Implemented over Host (host/window_plugin.cpp).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::string pageAddress() const = 0;  // the first navigation of the web view
  virtual std::string origin() const = 0;       // "http://<host name>:<port>"
  // The address of `pathAndQuery` with a new single-use key, for a further window's first load.
  virtual std::string freshPageAddress(const std::string& pathAndQuery) = 0;
  // Installs the native dialogs; `dialogs` must outlive its installation (install null before
  // destroying it).
  virtual void setDialogs(Dialogs* dialogs) = 0;
  // `callback` runs on a bridge thread each time the page reports it has mounted.
  virtual void onPageReady(std::function<void()> callback) = 0;
  // Registers dropped paths exactly like a picker result and tells the page, even when the list is
  // empty. Throws when the registry or the event hub is broken.
  virtual void dropFiles(const std::vector<std::string>& paths) = 0;
  // A new subscription to the page's events; it ends when the returned handle is destroyed.
  virtual std::unique_ptr<WindowEvents> subscribeEvents() = 0;
};

// The plugin's one entry point (C linkage, looked up by kWindowEntryPoint): builds the menu bar and
// the window "main", loads host->pageAddress() into its web view, installs the native dialogs on
// the host (and removes them again before returning) and runs the toolkit's event loop until the
// application quits. Returns the process exit status; when the window cannot be built or run it
// fills `error` with the reason and returns kWindowFailed. Main thread only; `host` must outlive
// the call. The name carries the version of this interface, so that a stale plugin is refused
// rather than called with another layout.
using WindowEntryPoint = int(WindowHost* host, int argc, char** argv, std::string* error);
inline constexpr char kWindowEntryPoint[] = "zezido_window_run_v2";
inline constexpr int kWindowFailed = -1;
// The plugin's file name; it lies in the folder of the executable.
inline constexpr char kWindowPluginFile[] = "zezido-window.so";

}  // namespace zezido::host
