#pragma once
// The one error type of the core. It carries the kind and the exact user-facing message; the
// bridge and the command line pass {kind, message} on unchanged.

#include <stdexcept>
#include <string>
#include <string_view>

namespace zezido {

enum class ErrorKind {
  kError = 1,       // "Error"
  kAbortError = 2,  // "AbortError": the work was cancelled
};

std::string_view errorKindName(ErrorKind kind);

class EngineError : public std::runtime_error {
 public:
  explicit EngineError(std::string message, ErrorKind kind = ErrorKind::kError);

  ErrorKind kind() const noexcept { return kind_; }
  // The message exactly as the user sees it, without the kind.
  const std::string& message() const noexcept { return message_; }
  // "<kind>: <message>", as the page prints engine failures.
  std::string printed() const;
  bool isAbort() const noexcept { return kind_ == ErrorKind::kAbortError; }

 private:
  ErrorKind kind_;
  std::string message_;
};

// Cancellation messages used across the engine.
inline constexpr std::string_view kCancelledMessage = "Cancelled";             // engine checks
inline constexpr std::string_view kAbortedMessage = "Aborted";                 // workers, MP3, slideshows
inline constexpr std::string_view kTranscodeCanceledMessage = "Conversion has been canceled.";

[[noreturn]] void fail(std::string message);
[[noreturn]] void failAborted(std::string_view message = kCancelledMessage);

}  // namespace zezido
