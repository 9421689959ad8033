/*
 * Source and tokens share one CancelState: the atomic flag answers checks without locking, and the
 * mutex guards the callback list and id counter. onCancel either stores the callback under an id
 * or, once cancelled, runs it at once. cancel sets the flag once and runs the list it took. A
 * Registration's destructor erases its entry by that id.
 */
#include "engine/common/cancel.h"

#include <utility>

namespace zezido {

class CancelState {
 public:
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

bool CancelToken::cancelled() const noexcept {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

void CancelToken::throwIfCancelled(std::string_view message) const {
  if (cancelled()) failAborted(message);
}

CancelToken::Registration::~Registration() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->callbacks, [this](const auto& entry) { return entry.first == id_; });
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> callback) const {
  Registration registration;
  if (!state_) return registration;
  {
    std::lock_guard lock(state_->mutex);
    // The flag is read under the mutex that cancel holds while setting it and taking the list, so
    // each callback is either taken by cancel or run here, exactly once.
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      registration.state_ = state_;
      registration.id_ = state_->nextId++;
      state_->callbacks.emplace_back(registration.id_, std::move(callback));
      return registration;
    }
  }
  callback();  // already cancelled: run at once, outside the lock
  return registration;
}

CancelSource::CancelSource() : state_(std::make_shared<CancelState>()) {}

void CancelSource::cancel() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    // exchange turns every later cancel into a no-op.
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, callback] : callbacks) callback();
}

bool CancelSource::cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

}  // namespace zezido
