/*
 * Serves file and folder picker answers from queues filled by a JSON script or by addFiles and
 * addFolder, without showing any panel. The constructor checks the script's shape and fails on the
 * first entry that breaks it. pickFiles and pickFolder each take the front of their own queue and
 * record the panel title. All queue and title access goes through one mutex, so tests may add
 * answers while another thread picks.
 */
#include "host/platform/scripted_dialogs.h"

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/common/error.h"

namespace zezido::host {
namespace {

// Every shape error passes through here, so all messages share the "scripted dialogs: " prefix.
[[noreturn]] void failScript(const std::string& problem) { fail("scripted dialogs: " + problem); }

// Turns one "files" entry into its answer. The entry must be an array whose every element is a
// string. An empty array is accepted and answers an empty selection, which is not a cancel.
std::vector<std::string> pathList(const nlohmann::json& entry) {
  if (!entry.is_array()) failScript("each entry of \"files\" must be a list of paths or null");
  std::vector<std::string> paths;
  for (const auto& path : entry) {
    if (!path.is_string()) failScript("paths must be strings");
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

}  // namespace

ScriptedDialogs::ScriptedDialogs(const nlohmann::json& script) {
  if (!script.is_object()) failScript("the script must be a JSON object");
  // A missing "files" key leaves the queue empty, and then every pickFiles answers a cancel.
  if (auto files = script.find("files"); files != script.end()) {
    if (!files->is_array()) failScript("\"files\" must be a list");
    for (const auto& entry : *files) {
      // A null entry becomes a queued cancel. It still takes one turn in the order, so later
      // answers stay in place.
      if (entry.is_null()) {
        files_.emplace_back(std::nullopt);
      } else {
        files_.emplace_back(pathList(entry));
      }
    }
  }
  if (auto folders = script.find("folders"); folders != script.end()) {
    if (!folders->is_array()) failScript("\"folders\" must be a list");
    for (const auto& entry : *folders) {
      if (entry.is_null()) {
        folders_.emplace_back(std::nullopt);
      } else if (entry.is_string()) {
        folders_.emplace_back(entry.get<std::string>());
      } else {
        failScript("each entry of \"folders\" must be a path or null");
      }
    }
  }
}

// Reading the file and parsing the JSON both fail with a script error that names the path, not a
// parser exception.
std::unique_ptr<ScriptedDialogs> ScriptedDialogs::fromFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) failScript("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  // With allow_exceptions set to false, bad JSON gives a discarded value instead of throwing, so
  // the check below can report it.
  const nlohmann::json script = nlohmann::json::parse(text.str(), nullptr, false);
  if (script.is_discarded()) failScript(path + " is not JSON");
  return std::make_unique<ScriptedDialogs>(script);
}

// Queues behind any answers already loaded from the script.
void ScriptedDialogs::addFiles(std::optional<std::vector<std::string>> answer) {
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(answer));
}

void ScriptedDialogs::addFolder(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(answer));
}

std::optional<std::vector<std::string>> ScriptedDialogs::pickFiles(const std::string& title) {
  std::lock_guard lock(mutex_);
  titles_.push_back(title);
  // The title is recorded even when the queue is used up, so titles() lists every call, including
  // the cancelled ones.
  if (files_.empty()) return std::nullopt;
  auto answer = std::move(files_.front());
  files_.pop_front();
  return answer;
}

std::optional<std::string> ScriptedDialogs::pickFolder(const std::string& title) {
  std::lock_guard lock(mutex_);
  titles_.push_back(title);
  if (folders_.empty()) return std::nullopt;
  auto answer = std::move(folders_.front());
  folders_.pop_front();
  return answer;
}

// Returns a copy taken under the lock, so the caller can use it while picks go on.
std::vector<std::string> ScriptedDialogs::titles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

}  // namespace zezido::host
