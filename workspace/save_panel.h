#pragma once
// The save panel's view model: which items save together and under which names, the panel's
// derived values for the page (labels, enabled states, planned names, pending downloads) and the
// destination control's operations (the line and its "Export destination" dialog).
//
// Thread rules: every function here runs on the workspace strand, with the strand's Workspace.

#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sources_output/destinations/save_loop.h"
#include "workspace/workspace.h"

namespace zezido::workspace {

// ---- Names and targets (derived values) --------------------------------------------------------

// Join mode: the Batch Editor joins the selected items into one file.
bool joinMode(const Workspace& workspace);
// The items that save together: the target items outside join and combine-images modes; empty
// in those modes (their one save target is the output record, see saveTargetCount).
std::vector<const WorkspaceItem*> saveTargetItems(const Workspace& workspace);
std::size_t saveTargetCount(const Workspace& workspace);
// The output names planned for `items`, in order, under a copy of the workspace's naming state.
std::vector<destinations::PlannedEntry> planNames(const Workspace& workspace,
                                                  const std::vector<const WorkspaceItem*>& items);
// The items an item's planned name is planned with: the save targets when it is one of them;
// else, in the Batch Editor outside join and combine-images modes, the queue items that are this
// item or selected, in queue order; else the item alone.
std::vector<const WorkspaceItem*> plannedListOf(const Workspace& workspace,
                                                const WorkspaceItem& item);
// Item id → planned name, for every queued item.
std::map<std::string, std::string> plannedNames(const Workspace& workspace);

// The joined output's format until the join controls give their own: the chosen join format,
// else the common format of the selection.
std::optional<OutputFormat> joinedFormat(const Workspace& workspace);

// The save panel's derived values for the page: heading, Export button label/enabled/highlight,
// Cancel export, Save completed, the dock flag, the destination line and dialog, planned names,
// pending downloads and the join progress (field list in save_panel.cpp).
nlohmann::json savePanelJson(const Workspace& workspace);

// ---- Destination control (the page's line and dialog) ------------------------------------------
void openDestinationDialog(Workspace& workspace, std::string opener);
void chooseDownloadDestination(Workspace& workspace);
void setDestinationConflict(Workspace& workspace, destinations::ConflictPolicy policy);
void saveDestinationDialog(Workspace& workspace);
void closeDestinationDialog(Workspace& workspace);
// The host window allows folder destinations (set once at start).
void setFolderAllowed(Workspace& workspace, bool allowed);
// The user pointed at or pressed the enabled Export button.
void noticeExportButton(Workspace& workspace);

}  // namespace zezido::workspace
