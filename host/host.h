#pragma once
// The host: everything native that the page reaches through the bridge. It owns the registries,
// the command table, the event hub, the media store and the loopback bridge server.
// Thread-safe after construction.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/bridge/commands.h"
#include "host/bridge/event_hub.h"
#include "host/bridge/media_store.h"
#include "host/image_edit/image_edit_service.h"
#include "host/export_directories.h"
#include "host/native_media/native_media.h"
#include "host/platform/dialogs.h"
#include "host/source_files.h"

namespace zezido::host {

class BridgeServer;

struct HostOptions {
  int port = 0;             // 0: a random free port on 127.0.0.1
  bool windowMode = false;  // false: serve mode (uploads allowed, no native dialogs)
  // Where the page's image edit requests go (configuredImageEditService); none: not forwarded.
  std::optional<ImageEditService> imageEditService;
};

class Host {
 public:
  // Creates the registries (export folders, then source files), the command table with the host's
  // commands and the native media plugin's (the page may call only its platform query), and starts the loopback server on 127.0.0.1. Throws EngineError when the server
  // cannot listen.
  explicit Host(HostOptions options);
  ~Host();  // stops the server
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int port() const;
  // Serve mode: a per-run random name below "localhost" ("z<hex>.localhost"), so that no other
  // local page shares the page's cookies; window mode: "127.0.0.1".
  std::string hostName() const;
  std::string origin() const;       // "http://<host name>:<port>"
  std::string pageAddress() const;  // origin + "/?key=<one-time key>", for the first navigation
  std::string freshPageAddress(std::string_view pathAndQuery);  // with a new single-use key

  ExportDirectories& exportDirectories() { return exportDirectories_; }
  SourceFiles& sourceFiles() { return sourceFiles_; }
  EventHub& events() { return events_; }
  MediaStore& media() { return media_; }
  CommandTable& commands() { return commands_; }
  const std::optional<ImageEditService>& imageEditService() const {
    return options_.imageEditService;
  }

  // Window mode installs the native dialogs; `dialogs` must outlive its installation (install null
  // before destroying it). Null: pickers answer "cancelled".
  void setDialogs(Dialogs* dialogs);
  Dialogs* dialogs() const { return dialogs_.load(); }  // the installed dialogs, or null

  // Called on a bridge worker thread each time the page reports it has mounted (POST
  // /ipc/page_ready: once per page load); called at once if the page is already ready. Post to
  // the toolkit's main thread from it if needed.
  void onPageReady(std::function<void()> callback);
  void waitForPageReady();  // blocks until the page first reported ready
  bool pageReady() const;

  // Stops the server and ends event streams. Idempotent.
  void stop();

 private:
  void markPageReady();

  HostOptions options_;
  // Registries, in creation order: export folders first, then source files.
  ExportDirectories exportDirectories_;
  SourceFiles sourceFiles_;
  CommandTable commands_;
  EventHub events_;
  MediaStore media_;
  NativeMedia nativeMedia_;  // the native media plugin's desktop handle
  std::atomic<Dialogs*> dialogs_{nullptr};

  mutable std::mutex readyMutex_;
  std::condition_variable readyChanged_;
  bool pageReady_ = false;
  std::vector<std::function<void()>> readyCallbacks_;

  std::unique_ptr<BridgeServer> server_;  // last: stopped before the state it serves goes away
};

}  // namespace zezido::host
