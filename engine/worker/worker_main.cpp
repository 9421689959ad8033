// zezido-worker: the codec workers' own small program. It links the codec libraries only (libwebp,
// libavif, LAME), not FFmpeg or the host, so that starting a worker costs what a small process
// costs. A parent finds it beside its own executable (see spawnWorker in worker.cpp).

#include <cstdio>

#include "engine/worker/worker_kinds.h"

int main(int argc, char** argv) {
  if (auto status = zezido::worker::runIfWorker(argc, argv)) return *status;
  std::fputs("zezido-worker: codec workers only; zezido starts it with --zezido-worker=<kind>\n",
             stderr);
  return 2;
}
