#pragma once
// Export runs and saving: converts the chosen items one after another on the strand's job pool,
// keeps each output in its item, and then saves all completed outputs in one step through the
// save destination (a download, one ZIP download, or the chosen folder). Also the combined export
// runner (one output from all selected items), save completed, save combined and cancel export.
// The save panel's view model and the destination control are in save_panel.h.
//
// Thread rules: every ExportRuns member and every free function here runs on the workspace strand
// (inside an operation posted to it), with the strand's Workspace. Conversions, renders, folder
// writes, ZIP building and the folder picker run as jobs on the strand's pool; their progress and
// results are posted back to the strand, so the strand stays free (Cancel works mid-conversion).
// The workspace owns the run's state (its phase, item statuses, messages); ExportRuns drives the
// jobs and reports each step to it. Each conversion or render job has one cancel source, the
// job's own: Cancel export trips it, and so does the strand when it stops.
// Progress is coalesced: at most one progress update per run is queued on the strand at a time.
//
// Lifetime: ExportRuns is a cheap handle (copies share one state), so operations posted to the
// strand may capture it by value. The strand and the services must outlive every job it starts
// (the strand cancels and joins its jobs before it goes away).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/cancel.h"
#include "engine/export/export_item.h"
#include "sources_output/destinations/save_loop.h"
#include "workspace/save_panel.h"
#include "workspace/workspace.h"

namespace zezido::workspace {

class WorkspaceStrand;

// Outputs held at once over the queue and the combined output: at most kOutputLimitBytes.
inline constexpr std::string_view kHeldOutputLimitMessage =
    "Exports exceed this prototype’s 150 MB memory limit.";
inline constexpr std::string_view kCombinedOutputLimitMessage =
    "Exports exceed the 150 MB memory limit.";
// Reasons of refused exports (see "Refusals" in workspace.h).
inline constexpr std::string_view kNothingToExportMessage =
    "Select at least one file before exporting.";
inline constexpr std::string_view kEditedImageShownMessage =
    "Keep or discard the edited image before exporting.";

// One conversion, as exportItem does it (tests substitute their own).
using Converter = std::function<ConversionOutput(const ExportItem&, const ConversionSettings&,
                                                 const ExportProgress&, const CancelToken&)>;
// The render step of a combined export: runs on a pool thread, reports 0-1 into the join
// progress, and fails (EngineError) or answers the one output.
using RenderStep = std::function<ConversionOutput(const CancelToken&, const ExportProgress&)>;

// A prepared save: the names, the destination and the conflict policy fixed when it was prepared.
struct Saver {
  std::vector<destinations::PlannedEntry> plan;
  destinations::Destination destination;
  destinations::ConflictPolicy conflict = destinations::ConflictPolicy::kKeepBoth;
};
Saver prepareSave(const Workspace& workspace, const std::vector<const WorkspaceItem*>& items);

// Every saver message reaches the workspace through this: a message that begins with
// "Download started:" goes to the activity log ("On device") and the workspace message becomes
// the prefix alone; any other message becomes "<prefix> <message>", or the message alone.
// savedMessage logs and answers the text; handleSaveMessage also leaves it as the message.
std::string savedMessage(Workspace& workspace, const std::string& message,
                         const std::string& prefix = "");
void handleSaveMessage(Workspace& workspace, const std::string& message,
                       const std::string& prefix = "");

class ExportRuns {
 public:
  struct Services {
    destinations::FolderWriter* folders = nullptr;  // the export-folder broker
    // Shows the host's folder panel and opens the choice; blocks; nullopt when cancelled; throws
    // when the panel or the folder fails. Runs on a pool thread.
    std::function<std::optional<destinations::Destination>()> pickFolder;
    Converter convert;  // empty: exportItem
  };

  // `strand` runs the workspace these operations are given; it must outlive the jobs started here.
  ExportRuns(WorkspaceStrand& strand, Services services);

  // Export run over the given item ids (ids not queued are skipped), else the current item, else
  // the selected items. Refused (workspace.h) while exporting or busy, while an edited image is
  // shown, and when no queued item is left to export: the run the user started goes on alone.
  void exportRun(Workspace& workspace,
                 const std::optional<std::vector<std::string>>& itemIds = std::nullopt);
  // The combined export runner: renders one output for `record` (a WorkspaceItem-shaped output
  // record), keeps it as the workspace's combined output and saves it. `joinedKey` identifies
  // the inputs the output was made from (empty: none).
  void runCombinedExport(Workspace& workspace, WorkspaceItem record, std::string joinedKey,
                         RenderStep render);
  // The Export button: the joined output in join mode, else combined images in combine-images
  // mode, else an export run.
  void pressExport(Workspace& workspace);
  // Saves the outputs of the current item, else of the selected items. Refused while a run
  // converts (its save follows by itself).
  void saveCompleted(Workspace& workspace);
  // Saves the combined output again; refused without one and while a run converts.
  void saveCombined(Workspace& workspace);
  // Sets cancelRequested and trips the cancel source of the conversion or render job that is
  // running. Without a run it does nothing and says nothing: nothing is left to cancel, and a
  // press that arrives just after the run ended must not replace its summary.
  void cancelExport(Workspace& workspace);
  // "Choose folder…" in the destination dialog: runs the host's folder panel off the strand.
  void chooseExportFolder(Workspace& workspace);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace zezido::workspace
