/*
 * Builds the host: the constructor hands the registries, the installed dialogs and a page-ready
 * hook to the command table through a HostCommandContext, then gives the bridge server the command
 * table, event hub, media store and an asset lookup. Page readiness is state shared across threads
 * under readyMutex_. markPageReady sets the flag, wakes waiters and runs every registered callback
 * outside the lock. onPageReady registers a callback and also runs it at once when the page is
 * already ready.
 */
#include "host/host.h"

#include <cstdio>

#include "host/assets/asset_table.h"
#include "host/bridge/server.h"
#include "host/platform/file_manager.h"

namespace zezido::host {

Host::Host(HostOptions options) : options_(options) {
  HostCommandContext context;
  context.sourceFiles = &sourceFiles_;
  context.exportDirectories = &exportDirectories_;
  // The atomic is read on each call, so dialogs installed later through setDialogs take effect
  // without rebuilding the command table.
  context.dialogs = [this] { return dialogs_.load(); };
  // Serve mode reveals nothing: reveal_source_file then answers kRevealNeedsWindow.
  if (options_.windowMode) context.reveal = showInFileManager;
  context.pageReady = [this] { markPageReady(); };
  // Uploads are accepted only in serve mode.
  context.allowUploads = !options_.windowMode;
  addHostCommands(commands_, context);
  addNativeMediaCommands(commands_, nativeMedia_);

  // Serve mode asks the server for a private host name; window mode does not.
  BridgeOptions bridge{.port = options_.port, .privateHostName = !options_.windowMode};
  if (options_.imageEditService) {
    bridge.imageEdit = [service = *options_.imageEditService](const ForwardedRequest& request) {
      return forwardToImageEditService(service, request);
    };
  }
  server_ = std::make_unique<BridgeServer>(
      std::move(bridge), commands_,
      events_, media_, [](std::string_view path) {
        Asset asset = findAsset(path);
        return ServedAsset{std::move(asset.bytes), std::move(asset.mimeType)};
      });
}

Host::~Host() { stop(); }

int Host::port() const { return server_->port(); }
std::string Host::hostName() const { return server_->hostName(); }
std::string Host::origin() const { return server_->origin(); }
std::string Host::pageAddress() const { return server_->pageAddress(); }
std::string Host::freshPageAddress(std::string_view pathAndQuery) {
  return server_->freshPageAddress(pathAndQuery);
}

void Host::setDialogs(Dialogs* dialogs) { dialogs_.store(dialogs); }

void Host::onPageReady(std::function<void()> callback) {
  bool readyNow = false;
  {
    std::lock_guard lock(readyMutex_);
    // The callback stays registered even when it runs at once here, so it also fires on later page
    // loads.
    readyCallbacks_.push_back(callback);
    readyNow = pageReady_;
  }
  // Running it outside the lock lets the callback call pageReady or onPageReady without
  // deadlocking.
  if (readyNow && callback) callback();
}

void Host::waitForPageReady() {
  std::unique_lock lock(readyMutex_);
  readyChanged_.wait(lock, [this] { return pageReady_; });
}

bool Host::pageReady() const {
  std::lock_guard lock(readyMutex_);
  return pageReady_;
}

void Host::markPageReady() {
  std::vector<std::function<void()>> callbacks;
  bool first = false;
  {
    std::lock_guard lock(readyMutex_);
    first = !pageReady_;
    pageReady_ = true;
    // The callbacks are copied so they can run after the lock is released.
    callbacks = readyCallbacks_;
  }
  // Only the first report since construction is logged; later reloads still notify waiters and run
  // the callbacks.
  if (first) {
    std::fputs("zezido: page ready\n", stderr);
    std::fflush(stderr);
  }
  readyChanged_.notify_all();
  for (const auto& callback : callbacks) {
    if (callback) callback();
  }
}

void Host::stop() {
  if (server_) server_->stop();
}

}  // namespace zezido::host
