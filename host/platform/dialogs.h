#pragma once
// Native file dialogs, as the host's commands see them. The window backend implements this with
// the toolkit's standard open panels; tests script it.

#include <optional>
#include <string>
#include <vector>

namespace zezido::host {

// Thread-safe: may be called from any thread. Implementations run the dialog on the toolkit's main
// thread and block the calling thread until the user answers, so callers must never hold a lock
// while they wait (the bridge calls these from its own worker threads, never from the main thread).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Several files may be chosen; files only, no type filter, no preset folder. Paths are absolute,
  // in the order the panel reports them. nullopt when the user cancels.
  virtual std::optional<std::vector<std::string>> pickFiles(const std::string& title) = 0;
  // One folder. nullopt when the user cancels.
  virtual std::optional<std::string> pickFolder(const std::string& title) = 0;
};

}  // namespace zezido::host
