/*
 * Derives the save panel's state for the page from a Workspace and forwards the destination
 * controls to it. Join mode and combine-images mode collapse saving to one output, so
 * saveTargetItems is empty in those modes while saveTargetCount is 0 or 1; in other modes the
 * workspace's target items are the save targets. Names come from the naming module: the save
 * targets are planned together, and each other queued item is planned with the list plannedListOf
 * picks for it. savePanelJson gathers labels, enabled states, names, downloads and the destination
 * into one JSON object. The destination functions pass one destinations operation each to
 * Workspace::changeDestination.
 */
#include "workspace/save_panel.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/join/join.h"
#include "sources_output/naming/naming.h"
#include "workspace/joined.h"

namespace zezido::workspace {
namespace {

using destinations::ConflictPolicy;
using destinations::DestinationKind;

// ASCII uppercase of a format word; the cast to unsigned char keeps toupper defined for bytes
// above 127.
std::string upper(std::string_view word) {
  std::string out(word);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Matches by id, not by pointer, so a different pointer to an item with the same id still counts.
bool contains(const std::vector<const WorkspaceItem*>& items, const WorkspaceItem& item) {
  return std::any_of(items.begin(), items.end(),
                     [&](const WorkspaceItem* each) { return each->id == item.id; });
}

}  // namespace

std::optional<OutputFormat> joinedFormat(const Workspace& workspace) {
  return joinedOutputFormat(workspace);
}

// ---- Names and targets -------------------------------------------------------------------------

bool joinMode(const Workspace& workspace) {
  // joinSelected excludes combine-images mode by itself.
  return workspace.join().joinSelected && batchMediaKind(workspace).has_value();
}

// Empty in join and combine-images modes, where saveTargetCount still counts their single output.
std::vector<const WorkspaceItem*> saveTargetItems(const Workspace& workspace) {
  if (joinMode(workspace) || workspace.combineImagesMode()) return {};
  return workspace.targetItems();
}

// Three target items give 1 in join mode, 0 targets give 0, and outside those modes the count is
// simply 3.
std::size_t saveTargetCount(const Workspace& workspace) {
  if (joinMode(workspace) || workspace.combineImagesMode()) {
    return workspace.targetItems().empty() ? 0 : 1;
  }
  return workspace.targetItems().size();
}

// Each item becomes a naming item built from its id, name, kind and settings. planOutputNames
// plans them all together against the workspace's naming state, and its answers are moved into
// destination entries in the order returned.
std::vector<destinations::PlannedEntry> planNames(const Workspace& workspace,
                                                  const std::vector<const WorkspaceItem*>& items) {
  std::vector<naming::NamingItem> namingItems;
  namingItems.reserve(items.size());
  for (const WorkspaceItem* item : items) {
    namingItems.push_back(naming::namingItemOf(item->id, item->name, item->kind, item->settings));
  }
  std::vector<destinations::PlannedEntry> plan;
  for (naming::PlannedName& planned : naming::planOutputNames(namingItems, workspace.naming())) {
    plan.push_back({std::move(planned.itemId), std::move(planned.name)});
  }
  return plan;
}

// Example: X is not a save target, the Batch Editor is shown and A and C are selected. The group
// is whichever of A, C and X are in the queue, in queue order, and X's name is planned among them.
std::vector<const WorkspaceItem*> plannedListOf(const Workspace& workspace,
                                                const WorkspaceItem& item) {
  std::vector<const WorkspaceItem*> targets = saveTargetItems(workspace);
  if (contains(targets, item)) return targets;
  if (workspace.batchEditorShown() && !joinMode(workspace) && !workspace.combineImagesMode()) {
    const std::vector<std::string>& selected = workspace.selected();
    std::vector<const WorkspaceItem*> group;
    for (const WorkspaceItem& each : workspace.items()) {
      if (each.id == item.id ||
          std::find(selected.begin(), selected.end(), each.id) != selected.end()) {
        group.push_back(&each);
      }
    }
    return group;
  }
  return {&item};
}

// Two passes. First the save targets are planned together; then each item still unnamed is planned
// with its own list, and only its own entry is kept. Each item in the second pass plans its whole
// list again, and an item missing from its own plan gets no name.
std::map<std::string, std::string> plannedNames(const Workspace& workspace) {
  std::map<std::string, std::string> names;
  for (const destinations::PlannedEntry& entry : planNames(workspace, saveTargetItems(workspace))) {
    names[entry.itemId] = entry.name;
  }
  for (const WorkspaceItem& item : workspace.items()) {
    if (names.count(item.id)) continue;
    for (const destinations::PlannedEntry& entry :
         planNames(workspace, plannedListOf(workspace, item))) {
      if (entry.itemId == item.id) names[item.id] = entry.name;
    }
  }
  return names;
}

// Fields: heading, exportLabel, exportEnabled, exportHighlighted (enabled and not yet noticed),
// cancelShown, saveCompleted {shown, enabled, label}, docked, destination (destinationJson),
// targetCount, plannedNames {item id: name}, downloads [{sequence, mediaId, address, name,
// mimeType}], joinProgress, lastCombinedSize ({joinedKey, bytes} or null).
nlohmann::json savePanelJson(const Workspace& workspace) {
  const ExportState& state = workspace.exportState();
  const std::size_t targets = saveTargetCount(workspace);
  const bool join = joinMode(workspace);
  const bool combine = workspace.combineImagesMode();
  // Only a desktop destination counts as a chosen folder; it selects the folder wording of the
  // Save completed label.
  const bool folderChosen = state.destination.chosen.kind == DestinationKind::kDesktop;

  // Label priority: an export in progress first ("Saving…" during the save step), then join,
  // combine and the Batch Editor, then a single file. With the Batch Editor shown, 1 selected item
  // gives "Export 1 file" and 2 give "Export 2 files".
  std::string exportLabel;
  if (workspace.exporting()) {
    exportLabel = workspace.saving() ? "Saving…" : "Exporting…";
  } else if (join) {
    const std::optional<OutputFormat> format = joinedFormat(workspace);
    exportLabel = "Export joined " + (format ? upper(wordOf(*format)) : std::string()) + " file";
  } else if (combine) {
    exportLabel = "Export " + upper(wordOf(*workspace.commonFormat())) + " file";
  } else if (workspace.batchEditorShown()) {
    const std::size_t count = workspace.selectedItems().size();
    exportLabel = "Export " + std::to_string(count) + (count == 1 ? " file" : " files");
  } else {
    exportLabel = "Export file";
  }
  // Enabled only when nothing is exporting or busy, no edited preview is open, there is at least
  // one target, and the joined output is neither too long nor carrying a frame error. The
  // highlight also needs the button not yet noticed.
  const bool exportEnabled = !workspace.exporting() && !workspace.busy() &&
                             !workspace.editedPreview() && targets > 0 &&
                             !joinedTooLong(workspace) && !joinedOutputFrame(workspace).error;

  // Reads the workspace's target items directly rather than saveTargetItems, so results are still
  // seen in modes where saveTargetItems is empty; Save completed is hidden in those modes anyway.
  const std::vector<const WorkspaceItem*> targetItems = workspace.targetItems();
  const bool anyResult = std::any_of(targetItems.begin(), targetItems.end(),
                                     [](const WorkspaceItem* item) { return item->result; });
  std::string saveLabel = folderChosen                   ? "Save completed exports to folder"
                          : workspace.batchEditorShown() ? "Download completed exports (ZIP)"
                                                         : "Download export";

  nlohmann::json downloads = nlohmann::json::array();
  // Each pending download is served at /media/ followed by its media id, with its sequence, name
  // and type.
  for (const DownloadOffer& offer : workspace.downloads()) {
    downloads.push_back({{"sequence", offer.sequence},
                         {"mediaId", offer.mediaId},
                         {"address", "/media/" + offer.mediaId},
                         {"name", offer.name},
                         {"mimeType", offer.mimeType}});
  }
  // Stays null until a combined size has been recorded.
  nlohmann::json lastCombined = nullptr;
  if (state.lastCombinedSize) {
    lastCombined = {{"joinedKey", state.lastCombinedSize->joinedKey},
                    {"bytes", state.lastCombinedSize->bytes}};
  }
  return {
      {"heading", targets == 1 ? "Save file" : "Save files"},
      {"exportLabel", exportLabel},
      {"exportEnabled", exportEnabled},
      {"exportHighlighted", exportEnabled && !state.exportNoticed},
      {"cancelShown", workspace.exporting() && !workspace.saving()},
      {"saveCompleted",
       {{"shown", !join && !combine && anyResult},
        {"enabled", !workspace.exporting()},
        {"label", saveLabel}}},
      {"docked", workspace.saveDocked()},
      {"destination", destinations::destinationJson(state.destination, targets, state.folderAllowed,
                                                    workspace.exportingOrBusy())},
      {"targetCount", targets},
      {"plannedNames", plannedNames(workspace)},
      {"downloads", std::move(downloads)},
      {"joinProgress", state.joinProgress},
      {"lastCombinedSize", std::move(lastCombined)}};
}

// ---- Destination control -----------------------------------------------------------------------

void openDestinationDialog(Workspace& workspace, std::string opener) {
  // Both refusal checks, exporting or busy and then a save still running, come before
  // changeDestination is called.
  workspace.refuseWhileExportingOrBusy("changing the destination");
  if (workspace.saveRunning()) workspace.refuse(std::string(destinations::kSaveInProgress));
  // opener is captured by reference and moved into openDialog, so the change is expected to run
  // during this call.
  workspace.changeDestination([&](destinations::DestinationState& state) {
    return destinations::openDialog(state, std::move(opener));
  });
}

// These setters hand their destinations operation to changeDestination and make no refusal checks
// of their own.
void chooseDownloadDestination(Workspace& workspace) {
  workspace.changeDestination(destinations::choosePendingDownload);
}

void setDestinationConflict(Workspace& workspace, ConflictPolicy policy) {
  workspace.changeDestination([policy](destinations::DestinationState& state) {
    return destinations::setPendingConflict(state, policy);
  });
}

void saveDestinationDialog(Workspace& workspace) {
  workspace.changeDestination(destinations::saveDialog);
}

void closeDestinationDialog(Workspace& workspace) {
  workspace.changeDestination(destinations::closeDialog);
}

void setFolderAllowed(Workspace& workspace, bool allowed) { workspace.setFolderAllowed(allowed); }

void noticeExportButton(Workspace& workspace) { workspace.noticeExportButton(); }

}  // namespace zezido::workspace
