// GoogleTest main for every suite. When a suite starts one of our codec workers, the worker is
// this same test binary started again in worker mode, so the real child-process path is tested.
#include <gtest/gtest.h>

#include "engine/worker/worker_kinds.h"

// Leaks inside third-party libraries that we cannot free: x265 keeps buffers of every opened
// encoder, fontconfig keeps what it parsed from its configuration. Read by LeakSanitizer in the
// sanitizer build; unused otherwise.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n"
         "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  if (auto status = zezido::worker::runIfWorker(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
