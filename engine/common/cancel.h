#pragma once
// Cancellation. One CancelSource per job; the job and everything it calls hold CancelTokens.
// Thread-safe: any thread may cancel, any thread may check. Callbacks registered with onCancel
// run once, on the cancelling thread (or at once if the token is already cancelled); they are how
// cancel reaches inside long calls (FFmpeg's interrupt callback, worker kills).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace zezido {

class CancelState;

class CancelToken {
 public:
  CancelToken() = default;  // a token that is never cancelled
  bool cancelled() const noexcept;
  // Throws EngineError{AbortError, message} when cancelled. The engine's checks between steps
  // use the default message "Cancelled".
  void throwIfCancelled(std::string_view message = kCancelledMessage) const;

  // Registers a callback; the returned handle unregisters it when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

   private:
    friend class CancelToken;
    std::shared_ptr<CancelState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<CancelState> state_;
};

class CancelSource {
 public:
  CancelSource();
  CancelToken token() const { return CancelToken(state_); }
  void cancel();
  bool cancelled() const noexcept;

 private:
  std::shared_ptr<CancelState> state_;
};

// Free helper matching the engine's vocabulary.
inline void throwIfCancelled(const CancelToken& token) { token.throwIfCancelled(); }

}  // namespace zezido
