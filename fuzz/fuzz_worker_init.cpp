// Linked into every libFuzzer harness. Conversions may start a codec worker, which is this same
// executable started again with `--zezido-worker=<kind>` (libFuzzer ignores arguments that start
// with "--"): it serves its request here, before the fuzzer starts, and exits.
#include <cstdlib>

#include "engine/worker/worker_kinds.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (auto status = zezido::worker::runIfWorker(*argc, *argv)) std::exit(*status);
  return 0;
}
