#pragma once
// The assistant panel's state as the workspace holds it: the request history with what each
// request changed (so that it can be edited, deleted and re-applied), the results of the last
// request (applied settings, edited-image previews, problems), the pending generative edit and
// the texts the panel shows. Plain data; assistant_panel.h has the rules that change it, on the
// workspace strand only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/settings/settings.h"
#include "workspace/workspace_item.h"

namespace zezido::workspace {

// How a history entry is applied again: an interpretation of kind "settings" or "meme", or a GIF
// edit command (kind "gif", with the command as typed).
struct AssistantEdit {
  std::string kind;  // "settings", "meme", "gif"
  SettingsPatch patch;            // "settings": format, resizeMode, width
  std::optional<double> target;   // "settings": the size limit in bytes
  std::vector<std::string> captions;  // "meme"
  std::string command;                // "gif"
  bool operator==(const AssistantEdit&) const = default;
};

// What one request changed on one item: its complete settings before, and the names of the
// fields whose values differ afterwards.
struct FileChangeRecord {
  std::string id;
  ConversionSettings before;
  std::vector<std::string> fields;
  bool operator==(const FileChangeRecord&) const = default;
};

struct HistoryEntry {
  std::string summary;
  std::string request;  // as typed; empty for an entry that cannot be edited
  AssistantEdit edit;
  std::vector<FileChangeRecord> files;
  bool operator==(const HistoryEntry&) const = default;
};

// The measured size test behind one applied change.
struct AppliedSizeTest {
  SettingsPatch patch;
  std::int64_t bytes = 0;
  std::optional<double> target;
  int width = 0;
  int height = 0;
  OutputFormat format = OutputFormat::kJpg;
};

struct AppliedChange {
  std::string id;    // the item
  std::string name;  // its name when measured
  ConversionSettings before;
  AppliedSizeTest test;
};

// An edited image waiting to be kept as a new item or discarded.
struct AssistantPreview {
  std::string sourceId;
  std::string sourceName;
  std::string fileName;  // "beach-enhance.png"
  MediaHandle file;      // published while the preview exists
};

struct AssistantProblem {
  std::string name;
  std::string message;
  bool operator==(const AssistantProblem&) const = default;
};

enum class EditCheck { kChecking = 1, kAvailable, kFailed };

// A generative edit waiting for the user's confirmation.
struct PendingGenerative {
  std::vector<std::string> sources;  // item ids, in order
  std::vector<std::string> names;    // their names, in the same order
  std::string prompt;                // trimmed
  std::string scope;                 // the scope key when it was prepared
  std::string reason;
  EditCheck check = EditCheck::kChecking;
  std::string mode;     // "openai" or "demo" once available
  std::string failure;  // the failure text once failed
};

struct AssistantPanelState {
  // The scope the panel belongs to: an item id, or "batch". A panel of another scope is torn down
  // and made afresh.
  std::string owner;
  // Grows at every teardown: work started for an older panel is dropped when it comes back.
  std::uint64_t generation = 0;
  std::vector<HistoryEntry> history;
  std::optional<std::size_t> editingIndex;
  std::string editingText;
  std::vector<AppliedChange> applied;
  bool appliedBatch = false;  // the applied changes were made in batch mode
  std::vector<AssistantPreview> previews;
  std::size_t shownPreview = 0;
  std::vector<AssistantProblem> problems;
  std::optional<PendingGenerative> pending;
  std::string progress;
  std::string message;
  std::string collapsedSummary;
  bool collapsed = false;
  bool running = false;
  bool generativeRun = false;
  bool stopRequested = false;
  std::string operatorName;  // the editing service operator's name (a setting)
  // The entry whose button takes the focus after a run (view-only hint for the page).
  std::optional<std::size_t> focusEntry;
};

}  // namespace zezido::workspace
