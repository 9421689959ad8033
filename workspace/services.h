#pragma once
// What the workspace needs from outside itself, as small interfaces: the host's source files,
// the media registry that serves handles to the page, and a clock. The host implements them;
// tests fake them. The workspace calls them from its strand only, so implementations need not be
// thread-safe towards the workspace, but they must outlive it.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/common/bytes.h"

namespace zezido::workspace {

// One registered source file as the host hands it out.
struct SourceRef {
  std::string token;
  std::string name;
  bool operator==(const SourceRef&) const = default;
};

// The host's source-file broker.
class SourceAccess {
 public:
  virtual ~SourceAccess() = default;
  // The bytes behind a token. Throws on failure: an EngineError is shown in its printed form,
  // any other std::exception's what() is the host's plain message and is shown as it is.
  virtual SharedBytes readSource(const std::string& token) = 0;
  // Forgets the token. The workspace ignores any failure.
  virtual void releaseSource(const std::string& token) = 0;
};

// Serves in-memory bytes to the page under opaque ids (the bridge's media store).
class MediaRegistry {
 public:
  virtual ~MediaRegistry() = default;
  virtual std::string publish(SharedBytes bytes, const std::string& mimeType,
                              const std::string& downloadName) = 0;
  // Withdrawing an unknown id is not an error.
  virtual void withdraw(const std::string& id) = 0;
};

// Time for the undo deadline and the activity log. Injected so tests move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds.
  virtual std::int64_t nowMs() const = 0;
  // Local time of day, "HH:MM:SS".
  virtual std::string timeOfDay() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t nowMs() const override;
  std::string timeOfDay() const override;
};

// A registry that issues ids and serves nothing: for the command line and for tests that do not
// look at handles.
class CountingMediaRegistry final : public MediaRegistry {
 public:
  std::string publish(SharedBytes bytes, const std::string& mimeType,
                      const std::string& downloadName) override;
  void withdraw(const std::string& id) override;
  std::size_t liveCount() const noexcept { return live_.size(); }

 private:
  std::uint64_t next_ = 1;
  std::set<std::string> live_;
};

}  // namespace zezido::workspace
