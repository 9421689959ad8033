/*
 * Loads the window backend as a shared object, finds its entry point and runs it over the Host
 * through an adapter. WindowPlugin holds the handle and the entry pointer, and it must be
 * constructed before run is called. Run wraps the Host in HostForWindow. That adapter forwards
 * page queries, dialogs and page-ready callbacks, and it turns dropped paths into registered
 * sources that go out as an event. It also gives the backend its own non-blocking event
 * subscription. Load failures and a kWindowFailed status both end in fail.
 */
#include "host/window_plugin.h"

#include <dlfcn.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "host/host.h"

namespace zezido::host {
namespace {

// Builds the message a load failure carries: kWindowNotOpened, then the loader's reason. A null
// reason from dlerror becomes a generic one.
std::string notOpened(const char* reason) {
  return std::string(kWindowNotOpened) + ": " + (reason ? reason : "unknown failure");
}

// WindowHost over the Host, for the plugin.
class HostForWindow final : public WindowHost {
 public:
  explicit HostForWindow(Host& host) : host_(host) {}

  std::string pageAddress() const override { return host_.pageAddress(); }
  std::string origin() const override { return host_.origin(); }
  std::string freshPageAddress(const std::string& pathAndQuery) override {
    return host_.freshPageAddress(pathAndQuery);
  }
  void setDialogs(Dialogs* dialogs) override { host_.setDialogs(dialogs); }
  void onPageReady(std::function<void()> callback) override {
    host_.onPageReady(std::move(callback));
  }
  void dropFiles(const std::vector<std::string>& paths) override {
    // The paths are registered as Source records before the event goes out, so subscribers receive
    // the registered sources as a JSON array, not the raw paths.
    const std::vector<Source> sources = host_.sourceFiles().registerPaths(paths);
    host_.events().emit("zezido-source-drop", nlohmann::json(sources));
  }
  std::unique_ptr<WindowEvents> subscribeEvents() override {
    // Each call opens a fresh subscription on the host's event hub, owned by the returned object.
    return std::make_unique<Events>(host_.events().subscribe());
  }

 private:
  class Events final : public WindowEvents {
   public:
    explicit Events(std::shared_ptr<EventHub::Subscription> subscription)
        : subscription_(std::move(subscription)) {}
    // The zero timeout means this never waits. It is true only when an event was ready and copied
    // into delivery; any other Next value reads as false.
    bool next(std::string& delivery) override {
      return subscription_->next(std::chrono::milliseconds(0), delivery) ==
             EventHub::Subscription::Next::kEvent;
    }

   private:
    std::shared_ptr<EventHub::Subscription> subscription_;
  };

  // A reference: the adapter lives on run's stack for one call, while the Host it refers to is
  // owned by the caller.
  Host& host_;
};

}  // namespace

void WindowPlugin::Unload::operator()(void* handle) const { dlclose(handle); }

std::filesystem::path WindowPlugin::besideExecutable() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without /proc/self/exe the bare file name is returned, and dlopen then searches its usual
  // library path.
  if (error) return kWindowPluginFile;  // the loader's search then explains the failure
  return executable.parent_path() / kWindowPluginFile;
}

// RTLD_NOW resolves every symbol at load, so a plugin with unresolved symbols fails here rather
// than mid-run. RTLD_LOCAL keeps its symbols out of the global namespace.
WindowPlugin::WindowPlugin(const std::filesystem::path& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
  if (!handle_) fail(notOpened(dlerror()));
  dlerror();  // clear, so that a failure below reports its own reason
  entry_ = reinterpret_cast<WindowEntryPoint*>(dlsym(handle_.get(), kWindowEntryPoint));
  if (!entry_) fail(notOpened(dlerror()));
}

int WindowPlugin::run(Host& host, int argc, char** argv) const {
  HostForWindow windowHost(host);
  std::string error;
  // The backend writes its reason into error when it returns kWindowFailed. Any other status
  // passes through unchanged, such as 7 from the test backend's drop case.
  const int status = entry_(&windowHost, argc, argv, &error);
  if (status == kWindowFailed) fail(error);
  return status;
}

}  // namespace zezido::host
