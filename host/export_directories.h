#pragma once
// The export-folder broker: the page never sends a path. The user chooses a folder in the native
// folder panel; the host opens it and keeps the open directory under a fresh folder token. Files
// are then created through that token, relative to the open directory itself (openat and friends),
// so a folder that is renamed or moved after it was chosen still receives the writes, and no name
// can reach outside it: a name is one path component, checked before anything touches the disk.
//
// Only the most recently chosen folder is open: each successful choice closes the earlier one and
// makes its token unknown.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/common/bytes.h"
#include "host/poisonable.h"
#include "sources_output/destinations/destinations.h"

namespace zezido::host {

class Dialogs;

// Highest counter tried under "keep-both" ("clip (9999).mp4").
inline constexpr int kKeepBothLastCounter = 9999;

inline constexpr std::string_view kExportFolderPanelTitle = "Choose Zezido export folder";
inline constexpr std::string_view kFolderSelectionUnavailable = "Folder selection unavailable";
inline constexpr std::string_view kChooseExportFolderFirst = "Choose an export folder first";
inline constexpr std::string_view kInvalidExportFilename = "Invalid export filename";
inline constexpr std::string_view kInvalidConflictPolicy = "Invalid conflict policy";
// Answers a file of more than kOutputLimitBytes.
inline constexpr std::string_view kExportFileTooLarge =
    "Folder saving currently supports files up to 150 MB";
inline constexpr std::string_view kTooManyFilesWithThisName = "Too many files with this name";

// What happens when the name is taken (the save loop's policy type): "keep-both" stores the file
// under "<stem> (N).<ext>", "skip" leaves the present entry alone and writes nothing.
using destinations::ConflictPolicy;

// The answer of a successful folder choice. JSON: {"token": ..., "label": ...}, in that order.
struct Selection {
  std::string token;  // random version 4 UUID, lower-case, hyphenated (36 characters)
  std::string label;  // the folder's full path, for display only; invalid UTF-8 → U+FFFD
};
void to_json(nlohmann::json& json, const Selection& selection);
void to_json(nlohmann::ordered_json& json, const Selection& selection);

// True when `name` may be created in an export folder: valid UTF-8 of 1 to 240 bytes, not starting
// with "." nor ending with "." or a space, no control character (U+0000-U+001F, U+007F-U+009F),
// none of < > : " / \ | ? *, and no reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9)
// before the first ".", in any letter case.
bool isValidExportFilename(std::string_view name);

// The system calls that put bytes on disk. Tests replace them to make a write or a flush fail
// part-way; production uses the real calls. Both follow the system call's convention (-1 and
// errno on failure).
struct ExportFileOps {
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  std::function<int(int fd)> sync;
};
ExportFileOps systemExportFileOps();

// Thread-safe. One map behind one lock, holding at most one open folder. The lock is held only to
// look the folder up or to replace it, never across a dialog or file I/O; writes are serialised
// by a separate mutex, so they never overlap one another. A write that is under way when a new
// folder is chosen finishes in the folder it started in (its handle stays open until then).
class ExportDirectories {
 public:
  explicit ExportDirectories(ExportFileOps ops = systemExportFileOps());
  ~ExportDirectories();
  ExportDirectories(const ExportDirectories&) = delete;
  ExportDirectories& operator=(const ExportDirectories&) = delete;

  // Shows the folder panel ("Choose Zezido export folder", one folder) and opens the choice.
  // nullopt when the user cancels or no dialogs are installed; the registry is then unchanged.
  // Blocks on the dialog: call it on a worker thread, never the toolkit's main thread.
  // Throws system error text (the folder cannot be opened) or "Folder selection unavailable".
  std::optional<Selection> pick(Dialogs* dialogs);

  // Opens `path` as the export folder, as if the user had chosen it: closes the earlier folder and
  // answers its new token. Throws like pick().
  Selection choose(const std::string& path);

  // Creates `name` in the folder of `token` with exactly `bytes`, flushed to stable storage before
  // it answers. Answers the name that was used (the given one, or "<stem> (N).<ext>" under
  // "keep-both"), or nullopt when the name exists and the policy is "skip". Checks, in order, the
  // first failing one answering: "Folder selection unavailable", "Choose an export folder first",
  // "Invalid export filename", "Invalid conflict policy", "Folder saving currently supports files
  // up to 150 MB"; then "Too many files with this name" or system error text. A refused write
  // touches nothing on disk; a failed write or flush leaves no partial file behind.
  // Blocking; `bytes` must stay valid until it answers (nothing is copied).
  // The word form is write_export_file's: `conflict` is read with parseConflictPolicy.
  std::optional<std::string> write(const std::string& token, std::string_view name, ByteView bytes,
                                   std::string_view conflict);
  std::optional<std::string> write(const std::string& token, std::string_view name, ByteView bytes,
                                   ConflictPolicy conflict);
  std::optional<std::string> write(const std::string& token, std::string_view name,
                                   const SharedBytes& bytes, ConflictPolicy conflict);

 private:
  class Directory;  // one open directory handle; closed when the last user lets go
  using DirectoryMap = std::unordered_map<std::string, std::shared_ptr<Directory>>;

  // The checks in their order; nullopt `policy` is a conflict word that names no policy.
  std::optional<std::string> checkedWrite(const std::string& token, std::string_view name,
                                          ByteView bytes, std::optional<ConflictPolicy> policy);
  std::optional<std::string> createAndWrite(const Directory& directory, std::string_view name,
                                            ByteView bytes, ConflictPolicy policy);

  ExportFileOps ops_;
  Poisonable<DirectoryMap> directories_;
  std::mutex writeMutex_;  // held for the whole of one write: writes never overlap
};

}  // namespace zezido::host
