#pragma once
// Ctrl-C and SIGTERM during a conversion: the signal handler only writes one byte to a pipe
// (async-signal-safe); a watcher thread reads it and cancels the conversion's CancelSource, so
// the engine stops at its next check and cleans up as it does for any cancel.
//
// Thread rules: construct and destroy on the thread that runs the conversion. One watch at a time
// per process (the handlers are process-wide); the previous handlers are restored on destruction.

#include <atomic>
#include <signal.h>
#include <thread>

#include "engine/common/cancel.h"

namespace zezido::cli {

class InterruptWatch {
 public:
  explicit InterruptWatch(CancelSource& source);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

  // True once SIGINT or SIGTERM arrived while the watch was installed.
  bool interrupted() const noexcept { return interrupted_.load(); }

 private:
  void watch(CancelSource& source);

  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  std::atomic<bool> interrupted_{false};
  std::thread watcher_;
};

}  // namespace zezido::cli
