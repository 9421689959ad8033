#pragma once
// Fakes of the workspace's services for tests: a scripted host source broker and a clock moved by
// hand; and takeIn, the intake steps for a workspace that has no strand.

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "workspace/intake.h"
#include "workspace/message_text.h"
#include "workspace/services.h"
#include "workspace/workspace.h"

namespace zezido::workspace::testing {

class FakeSources final : public SourceAccess {
 public:
  std::map<std::string, SharedBytes> files;       // token -> bytes
  std::map<std::string, std::string> readErrors;  // token -> host message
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

// The intake steps the intake runner drives on a strand (intake_runner.h), run here on the calling
// thread for a workspace without one: one intake of `files`, each taken in with `token`. One
// entry per file: the new item's id, or nullopt when the file failed (its line is in the
// message).
inline std::vector<std::optional<std::string>> takeIn(
    Workspace& workspace, const std::vector<MediaFile>& files,
    const std::optional<std::string>& token = std::nullopt) {
  workspace.beginIntake(IntakeLines::kEachEnded);
  std::vector<std::optional<std::string>> ids;
  for (const MediaFile& file : files) {
    try {
      workspace.admitFile(file.bytes ? static_cast<std::int64_t>(file.bytes->size()) : 0);
      ids.push_back(workspace.commitItem(buildItem(file, workspace.capabilities()), token));
    } catch (const std::exception& error) {
      workspace.recordIntakeFailure(file.name, errorText(error));
      ids.push_back(std::nullopt);
    }
  }
  workspace.endIntake();
  return ids;
}

}  // namespace zezido::workspace::testing
