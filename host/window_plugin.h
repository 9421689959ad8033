#pragma once
// Loading the window backend (host/platform/window.h) and running it over the Host. Only window
// mode loads it, so the toolkit's libraries never load for the command line, serve mode or the
// codec workers.

#include <filesystem>
#include <memory>

#include "host/platform/window.h"

namespace zezido::host {

class Host;

// The message that starts every failure to load the plugin.
inline constexpr char kWindowNotOpened[] = "the window could not be opened";

class WindowPlugin {
 public:
  // The plugin in the folder of the running executable (kWindowPluginFile).
  static std::filesystem::path besideExecutable();

  // Loads the plugin at `path` and finds its entry point. Throws EngineError
  // "the window could not be opened: <the loader's reason>" when the file is missing or broken,
  // or lacks the entry point of this version.
  explicit WindowPlugin(const std::filesystem::path& path);

  // Runs the window over `host` until the application quits (see WindowEntryPoint) and returns
  // the exit status. Throws EngineError with the backend's reason when the window cannot be built
  // or run. Main thread only.
  int run(Host& host, int argc, char** argv) const;

 private:
  struct Unload {
    void operator()(void* handle) const;
  };
  // Loaded with RTLD_NODELETE: the toolkit cannot be unloaded once it ran (it keeps types and
  // exit handlers), so closing the handle only drops our reference.
  std::unique_ptr<void, Unload> handle_;
  WindowEntryPoint* entry_ = nullptr;  // inside handle_'s object
};

}  // namespace zezido::host
