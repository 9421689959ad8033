#pragma once
// Where saved outputs go: the chosen destination (downloads, or a folder the host opened for
// writing), the policy for names that already exist in that folder, and the state of the
// destination control (its line and its "Export destination" dialog).
//
// Plain records and functions over them; no state of their own. Thread-safe. The workspace holds
// one DestinationState and changes it on its strand only.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zezido::destinations {

// "download": outputs are handed to the page as file downloads. "desktop": written into the
// folder of `token` (the host's export-folder token; `label` is its full path, for display only).
enum class DestinationKind { kDownload = 1, kDesktop };
std::string_view wordOf(DestinationKind kind);  // "download", "desktop"

struct Destination {
  DestinationKind kind = DestinationKind::kDownload;
  std::string token;  // desktop only
  std::string label;  // desktop only
  bool operator==(const Destination&) const = default;
};
// {"kind": "download"} or {"kind": "desktop", "token": ..., "label": ...}.
void to_json(nlohmann::json& json, const Destination& destination);

// What the host's export-folder broker does when the name is taken in the folder: "keep-both"
// stores the file under a numbered name, "skip" leaves the present file alone and writes nothing.
// The one policy type: the workspace, the save loop and the broker all take it; the words exist
// only where JSON is read or written.
enum class ConflictPolicy { kKeepBoth = 1, kSkip };
std::string_view wordOf(ConflictPolicy policy);                            // "keep-both", "skip"
std::optional<ConflictPolicy> parseConflictPolicy(std::string_view word);  // exact words only

inline constexpr std::string_view kArchiveName = "zezido-exports.zip";
inline constexpr std::string_view kArchiveMimeType = "application/zip";

inline constexpr std::string_view kDialogTitle = "Export destination";
inline constexpr std::string_view kDialogSourceLine = "Choose where Zezido saves exports.";
inline constexpr std::string_view kChooseFolderLabel = "Choose folder…";
inline constexpr std::string_view kIfNameExistsLabel = "If a name exists";
inline constexpr std::string_view kFolderPickerFailed =
    "Could not open the folder picker. Try again.";

// While the destination dialog is open: the button that opened it (an id the page chooses, so
// that focus can return to it), the pending choice and the dialog's error text.
struct DestinationDialog {
  std::string opener;
  Destination pending;
  ConflictPolicy pendingConflict = ConflictPolicy::kKeepBoth;
  std::string error;
  bool operator==(const DestinationDialog&) const = default;
};

// One per workspace view; starts as download and "keep-both" and is never stored.
struct DestinationState {
  Destination chosen;
  ConflictPolicy conflict = ConflictPolicy::kKeepBoth;
  bool saving = false;  // set while one save runs; refuses a second save
  std::optional<DestinationDialog> dialog;
  bool operator==(const DestinationState&) const = default;
};

// "Download a ZIP" when the export set holds more than one item, else "Download file".
std::string downloadLabel(std::size_t exportSetSize);

// The destination dialog's steps. Each returns false (and changes nothing) when it does not apply
// (no dialog open, or already open for openDialog).
bool openDialog(DestinationState& state, std::string opener);
bool choosePendingDownload(DestinationState& state);  // the policy stays
bool setPendingConflict(DestinationState& state, ConflictPolicy policy);
// "Choose folder…" clears the error before the host's picker runs.
bool beginFolderPick(DestinationState& state);
// The picker's answer: a selection becomes the pending folder while the dialog is open; nullopt
// (the user cancelled) changes nothing.
bool folderPicked(DestinationState& state, const std::optional<Destination>& selection);
bool folderPickFailed(DestinationState& state);  // error text kFolderPickerFailed
bool saveDialog(DestinationState& state);        // pending → chosen, dialog closed
bool closeDialog(DestinationState& state);       // pending dropped

// What the page renders for the destination line and dialog. `folderAllowed`: a folder may be
// chosen (the line is shown only then); `disabled`: an export run or adding of files is under way.
// {"shown", "folderChosen", "downloadLabel", "buttonText", "ariaLabel" ("Destination: " + text),
//  "disabled", "chosen", "conflict", "dialog": null | {"title", "sourceLine", "opener",
//  "groupLabel": "Destination options", "downloadPressed", "chooseFolderLabel", "folderPressed",
//  "folderLabel" (null unless a folder is pending), "conflictLabel", "conflict",
//  "conflictOptions": [{"value", "label"}...], "error" (null when none)}}.
nlohmann::json destinationJson(const DestinationState& state, std::size_t exportSetSize,
                               bool folderAllowed, bool disabled);

}  // namespace zezido::destinations
