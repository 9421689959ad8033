#pragma once
// The table of worker kinds compiled into our programs, and the start-up call every main makes
// first. Target zezido_engine_worker_kinds: it links the subsystems whose handlers the table
// names (engine/codec, engine/mp3), which in turn link the protocol library (worker.h), so the
// dependency runs one way.

#include <optional>
#include <span>

#include "engine/worker/worker.h"

namespace zezido::worker {

// The fixed table of worker kinds (worker_kinds.cpp).
std::span<const Kind> workerKinds();

// Called first thing in every main. Returns nullopt when the process was not started as a
// worker (normal start); otherwise serves the one request and returns the exit status.
inline std::optional<int> runIfWorker(int argc, char** argv) {
  return runIfWorker(argc, argv, workerKinds());
}

}  // namespace zezido::worker
