// The entry point of zezido-window.so, the only symbol the plugin exports. No exception leaves the
// plugin: the executable reports the failure with its own launch message.

#include <exception>
#include <string>
#include <type_traits>

#include "host/linux/window.h"

extern "C" __attribute__((visibility("default"))) int zezido_window_run_v2(
    zezido::host::WindowHost* host, int argc, char** argv, std::string* error) {
  static_assert(std::is_same_v<decltype(zezido_window_run_v2), zezido::host::WindowEntryPoint>);
  try {
    return zezido::host::gtk::runWindow(*host, argc, argv);
  } catch (const std::exception& failure) {
    *error = failure.what();
  } catch (...) {
    *error = "unknown failure";
  }
  return zezido::host::kWindowFailed;
}
