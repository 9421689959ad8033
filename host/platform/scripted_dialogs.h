#pragma once
// Dialogs that answer from a script instead of asking the user: for tests, and for serve-mode
// runs started with --scripted-dialogs FILE (or ZEZIDO_TEST_PICKS=FILE) by the end-to-end tests.
//
// Script (JSON): {"files": [["/a.mp4", "/b.png"], null, ...], "folders": ["/out", null, ...]}.
// Each pickFiles answers the next entry of "files", each pickFolder the next of "folders"; a null
// entry, or a list that is used up, answers "cancelled". Both keys are optional.

#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/dialogs.h"

namespace zezido::host {

// Thread-safe.
class ScriptedDialogs final : public Dialogs {
 public:
  ScriptedDialogs() = default;
  // Throws EngineError naming the problem when the script is not of the shape above.
  explicit ScriptedDialogs(const nlohmann::json& script);
  // Reads the script from a file. Throws EngineError when it cannot be read or parsed.
  static std::unique_ptr<ScriptedDialogs> fromFile(const std::string& path);

  void addFiles(std::optional<std::vector<std::string>> answer);
  void addFolder(std::optional<std::string> answer);

  std::optional<std::vector<std::string>> pickFiles(const std::string& title) override;
  std::optional<std::string> pickFolder(const std::string& title) override;

  // The titles of every panel asked for so far, in order.
  std::vector<std::string> titles() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::vector<std::string>>> files_;
  std::deque<std::optional<std::string>> folders_;
  std::vector<std::string> titles_;
};

}  // namespace zezido::host
