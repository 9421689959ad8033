#pragma once
// The save loop: writes a set of converted outputs to the chosen destination under the names
// planned for them, one download, one "zezido-exports.zip" download, or one file after another
// into the chosen folder, and answers the message the workspace shows.
//
// Thread rules: runSaveLoop blocks (folder writes flush to stable storage; the archive is built in
// memory), so the workspace runs it on its job pool, never on its strand. It only borrows the
// output buffers. Nothing here touches the workspace; a download is handed back as a record for
// the workspace to publish.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "sources_output/destinations/destinations.h"

namespace zezido::destinations {

inline constexpr std::string_view kNothingToSave = "Export at least one file before saving.";
inline constexpr std::string_view kSaveInProgress = "A save is already in progress.";
inline constexpr std::string_view kFolderFileTooLarge =
    "Folder saving currently supports files up to 150 MB. Use Download for larger files.";
inline constexpr std::string_view kDownloadStartedPrefix = "Download started:";

// The host's export-folder broker as the save loop uses it. Implementations must be callable from
// a job thread. `write` creates `name` in the folder of `token` with exactly `bytes` (nothing is
// copied into text) and answers the name the file was stored under, or nullopt when it was skipped
// under "skip"; it throws std::exception whose what() is the host's plain message.
class FolderWriter {
 public:
  virtual ~FolderWriter() = default;
  virtual std::optional<std::string> write(const std::string& token, const std::string& name,
                                           const SharedBytes& bytes, ConflictPolicy policy) = 0;
};

// One planned name of a prepared save: the item (or output record) id and its file name.
struct PlannedEntry {
  std::string itemId;
  std::string name;
  bool operator==(const PlannedEntry&) const = default;
};

// An item offered to a save: its id, its (source) name and its output, if it has one.
struct SaveItem {
  std::string id;
  std::string name;
  SharedBytes data;  // null when the item has no output
  std::string mimeType;
};

// One file of a save: the planned name and the bytes saved under it.
struct SaveEntry {
  std::string itemName;
  std::string name;
  SharedBytes data;  // null when the item has no output (the loop refuses the save)
  std::string mimeType;
};

// The plan's entries whose item is among `items`, in plan order (so the numbering and
// de-duplication stay those of the whole planned set). Items outside the plan are left out.
std::vector<SaveEntry> entriesOf(std::span<const PlannedEntry> plan,
                                 std::span<const SaveItem> items);

// A download the page must start: the bytes, their type and the name to save them under.
struct Download {
  SharedBytes bytes;
  std::string mimeType;
  std::string name;
};

struct SaveResult {
  std::string message;  // "Download started: ..." or "Saved N file(s) to <label>..."
  std::optional<Download> download;
};

// Runs the save loop. Throws EngineError (kind Error) with the message the save reports:
// kNothingToSave, "No downloadable output for <name>. Export it first." (before anything is
// written), "ZIP archive could not be built.", or the stopped-save text "Saved N file(s)[: names];
// M skipped before saving stopped. <failure text>" (files written before the failure stay).
// `folders` is needed for a desktop destination only.
SaveResult runSaveLoop(std::span<const SaveEntry> entries, const Destination& destination,
                       ConflictPolicy policy, FolderWriter* folders);

// The ZIP of several downloads: one stored entry per save entry, in order, named by its planned
// name (UTF-8, flagged), with the local time of building as modification time.
Bytes downloadArchive(std::span<const SaveEntry> entries);

}  // namespace zezido::destinations
