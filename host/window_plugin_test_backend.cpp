// A stand-in window backend for window_plugin_test.cpp, built as a plugin like the real one. Its
// entry point does what argv[1] names, through the WindowHost it is given:
//   "fail"       fails with the reason "no display here";
//   "drop PATH"  subscribes to the events, drops PATH and returns 7 when its own subscription
//                saw the drop event (8 otherwise), so the status and the adapter are both tested.

#include <string>
#include <string_view>

#include "host/platform/window.h"

extern "C" __attribute__((visibility("default"))) int zezido_window_run_v2(
    zezido::host::WindowHost* host, int argc, char** argv, std::string* error) {
  const std::string_view action = argc > 1 ? argv[1] : "";
  if (action == "fail") {
    *error = "no display here";
    return zezido::host::kWindowFailed;
  }
  if (action == "drop" && argc > 2) {
    const auto events = host->subscribeEvents();
    host->dropFiles({argv[2]});
    std::string delivery;
    const bool seen = events->next(delivery) &&
                      delivery.find("zezido-source-drop") != std::string::npos &&
                      !events->next(delivery);
    return seen ? 7 : 8;
  }
  return 0;
}
