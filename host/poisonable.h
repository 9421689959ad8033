#pragma once
// A value behind one mutex that stays broken once a thread failed while holding it. The standard
// mutex has no such notion; the host registries need it: after a failure in the middle of a map
// operation the map may be half-changed, so every later use answers the registry's "unavailable"
// message instead of trusting it.

#include <mutex>
#include <string>
#include <utility>

#include "engine/common/error.h"

namespace zezido::host {

template <class T>
class Poisonable {
 public:
  explicit Poisonable(std::string unavailableMessage)
      : unavailableMessage_(std::move(unavailableMessage)) {}

  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Runs fn(value) under the lock and returns its result. Throws EngineError with the unavailable
  // message when the lock is poisoned; if fn throws, the lock becomes poisoned for good and the
  // exception goes on to the caller. fn must be short: never I/O, a dialog or a wait.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) throw EngineError(unavailableMessage_);
    try {
      return std::forward<Fn>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
  const std::string unavailableMessage_;
};

}  // namespace zezido::host
