#pragma once
// Fakes of the workspace's services for tests: a scripted host source broker and a clock moved by
// hand.

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "workspace/services.h"

namespace zezido::workspace::testing {

class FakeSources final : public SourceAccess {
 public:
  std::map<std::string, SharedBytes> files;       // token -> bytes
  std::map<std::string, std::string> readErrors;  // token -> host message
  std::vector<SourceRef> picked;
  std::optional<std::string> pickError;
  std::vector<std::string> released;
  std::vector<std::string> reads;

  SharedBytes readSource(const std::string& token) override {
    reads.push_back(token);
    if (auto error = readErrors.find(token); error != readErrors.end()) {
      throw std::runtime_error(error->second);
    }
    return files.at(token);
  }
  void releaseSource(const std::string& token) override {
    released.push_back(token);
    throw std::runtime_error("release failures are ignored");
  }
  std::vector<SourceRef> pickFiles() override {
    if (pickError) throw std::runtime_error(*pickError);
    return picked;
  }
  bool wasReleased(const std::string& token) const {
    return std::find(released.begin(), released.end(), token) != released.end();
  }
};

class FakeClock final : public Clock {
 public:
  std::atomic<std::int64_t> now{1'000'000};  // moved by the test thread, read on the strand
  std::int64_t nowMs() const override { return now.load(); }
  std::string timeOfDay() const override { return "12:00:00"; }
};

}  // namespace zezido::workspace::testing
