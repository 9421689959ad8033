/*
 * Drives export runs, combined exports, saves and the folder picker for a workspace, with every
 * step starting and ending on the workspace strand. An export run keeps its queue of ids in
 * Core::run and converts one item at a time: startNext picks the next present item,
 * startConversion runs it as a job, conversionDone records the output and calls startNext again,
 * and finishRun saves the completed outputs. A combined export renders one output as a job, and
 * combinedRendered keeps it as the combined output before saving it. Every save goes through
 * startSave, whose beginSave/endSave pair brackets the save job. Progress from pool threads is
 * coalesced through a shared Progress record before it reaches the workspace.
 */
#include "workspace/export_run.h"

#include "workspace/layers_editor.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "workspace/joined.h"
#include "workspace/joined_jobs.h"
#include "workspace/message_text.h"
#include "workspace/workspace_strand.h"

namespace zezido::workspace {
namespace {

constexpr std::string_view kDownloadStarted = destinations::kDownloadStartedPrefix;

// Export jobs never depend on inputs that change under them: the exporting flag refuses edits.
std::string noInputs(const Workspace&) { return {}; }

// Only an EngineError can count as an abort; any other exception type answers false, even one that
// carries a cancellation message.
bool isAbort(const std::exception& error) {
  const auto* engine = dynamic_cast<const EngineError*>(&error);
  return engine && engine->isAbort();
}

// Sums the blob sizes of the queue's held outputs; an item without a result, or a result without a
// blob, adds nothing.
std::int64_t heldResultBytes(const Workspace& workspace) {
  std::int64_t total = 0;
  for (const WorkspaceItem& item : workspace.items()) {
    if (item.result && item.result->output.blob) {
      total += static_cast<std::int64_t>(item.result->output.blob->size());
    }
  }
  return total;
}

// Answers 0 when there is no combined item, no result or no blob, so the limit checks can add it
// without first testing for it.
std::int64_t combinedResultBytes(const Workspace& workspace) {
  const std::optional<WorkspaceItem>& combined = workspace.combined();
  if (!combined || !combined->result || !combined->result->output.blob) return 0;
  return static_cast<std::int64_t>(combined->result->output.blob->size());
}

// An output without a blob is measured by its reported byte count instead.
std::int64_t outputBytes(const ConversionOutput& output) {
  return output.blob ? static_cast<std::int64_t>(output.blob->size()) : output.bytes;
}

// Keeps the order of `ids`, drops ids that no longer match an item, and keeps duplicates; an empty
// answer can therefore come from an empty list or from a list of vanished ids.
std::vector<const WorkspaceItem*> itemsOf(const Workspace& workspace,
                                          const std::vector<std::string>& ids) {
  std::vector<const WorkspaceItem*> items;
  for (const std::string& id : ids) {
    if (const WorkspaceItem* item = workspace.findItem(id)) items.push_back(item);
  }
  return items;
}

// A new run or combined export: refused while one runs, while files are being added, and while the
// assistant shows an edited image (the output would not be what the preview shows).
void refuseNewExport(Workspace& workspace) {
  if (workspace.exporting()) workspace.refuse(std::string(kExportInProgressMessage));
  if (workspace.busy()) workspace.refuse(waitMessage(false, "exporting"));
  if (workspace.editedPreview()) workspace.refuse(std::string(kEditedImageShownMessage));
}

}  // namespace

// The destination and conflict policy are read now, so a later change in the destination panel
// does not affect a save that is already prepared.
Saver prepareSave(const Workspace& workspace, const std::vector<const WorkspaceItem*>& items) {
  const destinations::DestinationState& destination = workspace.exportState().destination;
  return Saver{planNames(workspace, items), destination.chosen, destination.conflict};
}

std::string savedMessage(Workspace& workspace, const std::string& message,
                         const std::string& prefix) {
  // For example, with prefix "3 of 4 exports complete." a download-started message is logged and
  // only the prefix is answered, while any other message is appended after one space.
  if (message.starts_with(kDownloadStarted)) {
    workspace.logActivity(std::string(kOnDevicePlace), message);
    return prefix;
  }
  // With an empty prefix the saver's message is answered unchanged rather than with a leading
  // space.
  return prefix.empty() ? message : prefix + " " + message;
}

void handleSaveMessage(Workspace& workspace, const std::string& message,
                       const std::string& prefix) {
  workspace.setMessage(savedMessage(workspace, message, prefix));
}

// ---- Runs --------------------------------------------------------------------------------------

struct ExportRuns::Core : std::enable_shared_from_this<Core> {
  WorkspaceStrand* strand = nullptr;
  Services services;

  // Strand-only state.
  struct Run {
    std::vector<std::string> ids;
    std::size_t next = 0;
    Saver saver;
  };
  // Set by exportRun and emptied by finishRun; startNext and conversionDone dereference it, so
  // they may only run while a run is in progress.
  std::optional<Run> run;

  // Progress of the running conversion or render, posted back at most once at a time. `ended` is
  // set on the strand when the job came back; a late update is then dropped.
  struct Progress {
    std::atomic<double> fraction{0};
    std::atomic<bool> queued{false};
    std::atomic<bool> ended{false};
  };

  using SaveDone = std::function<void(Workspace&, const std::optional<std::string>& message,
                                      const std::optional<std::string>& errorText)>;

  // Answers a callback that is safe to call from the job's pool thread: it only touches the
  // atomics and posts to the strand, and `apply` runs on the strand with the latest fraction.
  ExportProgress progressPoster(std::shared_ptr<Progress> progress,
                                std::function<void(Workspace&, double)> apply) {
    auto self = shared_from_this();
    return [self, progress, apply = std::move(apply)](double fraction) {
      // Out-of-range fractions are clamped to 0–1 before they are stored.
      progress->fraction.store(std::clamp(fraction, 0.0, 1.0));
      // If a post is already queued, the new fraction is only stored; for example, 0.2, 0.5 and
      // 0.7 arriving before the strand runs give one post, which applies 0.7.
      if (progress->queued.exchange(true)) return;
      self->strand->post([progress, apply](Workspace& workspace) {
        // Cleared before the `ended` check so that the next update can queue a post again, even
        // when this one is then dropped.
        progress->queued.store(false);
        if (progress->ended.load()) return;
        apply(workspace, progress->fraction.load());
      });
    };
  }

  // Starts a save of `items` with `saver` as a job (the save function of a prepared save).
  void startSave(Workspace& workspace, const Saver& saver,
                 const std::vector<const WorkspaceItem*>& items, SaveDone done) {
    // A second save is answered at once through `done` with the save-in-progress error, and no job
    // is started, so the caller's completion path still runs.
    if (workspace.saveRunning()) {
      done(workspace, std::nullopt,
           EngineError(std::string(destinations::kSaveInProgress)).printed());
      return;
    }
    // Paired with endSave inside the applier, which runs before `done` so that the callbacks
    // already see the save as ended.
    workspace.beginSave();
    std::vector<destinations::SaveItem> saveItems;
    for (const WorkspaceItem* item : items) {
      // An item without a result goes in with no data and an empty MIME type; entriesOf then pairs
      // these items with the planned names.
      destinations::SaveItem saveItem{item->id, item->name, nullptr, ""};
      if (item->result) {
        saveItem.data = item->result->output.blob;
        saveItem.mimeType = item->result->output.mimeType;
      }
      saveItems.push_back(std::move(saveItem));
    }
    std::vector<destinations::SaveEntry> entries = destinations::entriesOf(saver.plan, saveItems);
    destinations::FolderWriter* folders = services.folders;
    strand->startJob(
        workspace, "save", noInputs,
        [entries = std::move(entries), destination = saver.destination, conflict = saver.conflict,
         folders, done = std::move(done)](const CancelToken&) -> WorkspaceStrand::Applier {
          std::optional<destinations::SaveResult> result;
          std::string failure;
          // A throwing save loop leaves `result` empty, and its error text reaches `done` as the
          // failure.
          try {
            result = destinations::runSaveLoop(entries, destination, conflict, folders);
          } catch (const std::exception& error) {
            failure = errorText(error);
          }
          return
              [result = std::move(result), failure = std::move(failure), done](Workspace& target) {
                target.endSave();
                if (!result) {
                  done(target, std::nullopt, failure);
                  return;
                }
                if (result->download) {
                  target.offerDownload(result->download->bytes, result->download->mimeType,
                                       result->download->name);
                }
                done(target, result->message, std::nullopt);
              };
        });
  }

  // Computed on the strand when the job starts, so the job itself never reads the workspace.
  ExportItem exportItemFor(const Workspace& workspace, const WorkspaceItem& item) const {
    ExportItem exportItem = exportItemOf(item);
    // A still converted to a video or an animation lasts its own duration, else the default one.
    if (item.kind == ItemKind::kImage && item.settings.format &&
        isJoinVisual(*item.settings.format)) {
      exportItem.facts.sequenceSeconds =
          item.sequenceSeconds.value_or(workspace.sequence().seconds);
    }
    return exportItem;
  }

  void startNext(Workspace& workspace) {
    Run& current = *run;
    while (current.next < current.ids.size()) {
      // The id is copied before the workspace is asked about it, because the calls below change
      // workspace state.
      const std::string id = current.ids[current.next];
      const WorkspaceItem* item = workspace.findItem(id);
      // An id whose item was removed since the run began is skipped silently, without any skipped
      // status.
      if (!item) {
        ++current.next;
        continue;
      }
      // After a cancel the remaining items are each marked skipped instead of converted, and the
      // loop then ends in finishRun.
      if (workspace.cancelRequested()) {
        workspace.itemSkipped(id);
        ++current.next;
        continue;
      }
      workspace.itemStarted(id);
      // Returns after one start: the next item is only started from conversionDone, so conversions
      // never overlap.
      startConversion(workspace, *item);
      return;
    }
    finishRun(workspace);
  }

  // One conversion job. Its own cancel token is the only one: Cancel export trips it (through
  // the strand's interruptJob, so its result still comes back), and so does the strand when it
  // stops (the result is then dropped).
  void startConversion(Workspace& workspace, const WorkspaceItem& item) {
    auto progress = std::make_shared<Progress>();
    const std::string id = item.id;
    ExportProgress onProgress = progressPoster(
        progress, [id](Workspace& target, double fraction) { target.itemProgress(id, fraction); });
    // An empty converter from the services falls back to the free function exportItem.
    Converter convert = services.convert ? services.convert : Converter(&exportItem);
    auto self = shared_from_this();
    strand->startJob(
        workspace, "export", noInputs,
        [self, progress, id, convert, onProgress, exportItem = exportItemFor(workspace, item),
         settings = exportSettingsFor(workspace, item)](const CancelToken& jobToken) -> WorkspaceStrand::Applier {
          std::optional<ConversionOutput> output;
          std::string failure;
          try {
            output = convert(exportItem, settings, onProgress, jobToken);
          } catch (const std::exception& error) {
            failure = errorText(error);
          }
          return [self, progress, id, output = std::move(output),
                  failure = std::move(failure)](Workspace& target) {
            // Set before the result is applied, so a progress post that is still queued cannot
            // overwrite the item's final state.
            progress->ended.store(true);
            self->conversionDone(target, id, output, failure);
          };
        });
  }

  void conversionDone(Workspace& workspace, const std::string& id,
                      const std::optional<ConversionOutput>& output, const std::string& failure) {
    if (output) {
      // The new output is checked against everything already held; for example, with a limit of
      // 150, held outputs of 100 and a combined output of 30, an output of 25 is rejected and an
      // output of 20 is kept.
      if (heldResultBytes(workspace) + combinedResultBytes(workspace) + outputBytes(*output) >
          static_cast<std::int64_t>(kOutputLimitBytes)) {
        workspace.itemRejected(id, EngineError(std::string(kHeldOutputLimitMessage)).printed());
      } else {
        workspace.itemConverted(id, *output);
      }
    } else {
      workspace.itemFailed(id, failure);
    }
    // The queue advances only after the item's outcome is recorded, whether it converted, was
    // rejected or failed.
    ++run->next;
    startNext(workspace);
  }

  void finishRun(Workspace& workspace) {
    // The run is moved out and reset first, so a later startNext or conversionDone no longer sees
    // it; the summary and the save work from this local copy.
    Run current = std::move(*run);
    run.reset();
    std::vector<const WorkspaceItem*> completed;
    // Only items still present, complete and holding a result are saved; a rejected or failed item
    // is counted in the total but not in the completed count.
    for (const WorkspaceItem* item : itemsOf(workspace, current.ids)) {
      if (item->status == ItemStatus::kComplete && item->result) completed.push_back(item);
    }
    // For example, 3 completed out of 5 queued ids gives "3 of 5 exports complete."
    const std::string summary = std::to_string(completed.size()) + " of " +
                                std::to_string(current.ids.size()) + " exports complete.";
    // After a cancel nothing is saved automatically, even if some items completed.
    if (workspace.cancelRequested()) {
      workspace.finishRun(summary +
                          " Export cancelled; no automatic save started. Completed files remain "
                          "available to save.");
      return;
    }
    if (completed.empty()) {
      workspace.finishRun(summary);
      return;
    }
    // The summary stays visible during the save; the save's callback then replaces it with the
    // final text.
    workspace.setMessage(summary);  // shown while the outputs are saved
    workspace.beginRunSave();
    startSave(workspace, current.saver, completed,
              [summary](Workspace& target, const std::optional<std::string>& message,
                        const std::optional<std::string>& failure) {
                if (message) {
                  target.finishRun(savedMessage(target, *message, summary));
                } else {
                  target.finishRun(summary + " Could not save automatically: " + *failure +
                                   ". Converted files are retained; use the save/download "
                                   "button to retry.");
                }
              });
  }

  // ---- Combined exports
  static void combinedFailed(Workspace& workspace, const std::string& failure, bool outputKept) {
    // A cancel requested during the render or save replaces the failure text with a plain
    // cancelled message.
    if (workspace.cancelRequested()) {
      workspace.finishRun("Combined export cancelled.");
    } else {
      workspace.finishRun("Combined export: " + failure +
                          (outputKept ? " Your output is retained; use Save again." : ""));
    }
  }

  void combinedRendered(Workspace& workspace, WorkspaceItem record, const std::string& joinedKey,
                        const Saver& saver, const std::optional<ConversionOutput>& output,
                        const std::string& failure, bool aborted) {
    // A missing output or an aborted render both fail, and the rendered output, if any, is not
    // kept.
    if (!output || aborted) {
      combinedFailed(workspace, output ? "AbortError: Cancelled" : failure, false);
      return;
    }
    // The previous combined output is about to be replaced, so it does not count.
    if (heldResultBytes(workspace) + outputBytes(*output) >
        static_cast<std::int64_t>(kOutputLimitBytes)) {
      // The limit counts held queue outputs plus the new output; the old combined output is left
      // out because keepCombinedOutput replaces it.
      combinedFailed(workspace, EngineError(std::string(kCombinedOutputLimitMessage)).printed(),
                     false);
      return;
    }
    record.result = ItemResult{*output, MediaHandle{"", output->blob, output->mimeType}};
    record.status = ItemStatus::kComplete;
    record.progress = 1;
    std::optional<CombinedSize> size;
    // An empty joined key records no combined size.
    if (!joinedKey.empty()) size = CombinedSize{joinedKey, outputBytes(*output)};
    workspace.keepCombinedOutput(std::move(record), std::move(size));
    workspace.beginRunSave();
    // The save points at the workspace's kept copy, because `record` was moved into
    // keepCombinedOutput.
    const WorkspaceItem* combined = &*workspace.combined();
    startSave(workspace, saver, {combined},
              [](Workspace& target, const std::optional<std::string>& message,
                 const std::optional<std::string>& saveFailure) {
                if (message) {
                  target.finishRun(savedMessage(target, *message, "Combined export complete."));
                } else {
                  combinedFailed(target, *saveFailure, true);
                }
              });
  }
};

// Copies of ExportRuns share this one Core, so run state and progress posting stay the same
// whatever copy is used.
ExportRuns::ExportRuns(WorkspaceStrand& strand, Services services)
    : core_(std::make_shared<Core>()) {
  core_->strand = &strand;
  core_->services = std::move(services);
}

void ExportRuns::exportRun(Workspace& workspace,
                           const std::optional<std::vector<std::string>>& itemIds) {
  refuseNewExport(workspace);
  std::vector<const WorkspaceItem*> items;
  Saver saver;
  // With explicit ids, an empty list reports nothing to export, while a non-empty list whose items
  // are all gone reports the item as gone.
  if (itemIds) {
    items = itemsOf(workspace, *itemIds);
    if (items.empty()) {
      workspace.refuse(std::string(itemIds->empty() ? kNothingToExportMessage : kItemGoneMessage));
    }
    // One given item is planned with its group, so numbered names match the queue's.
    saver = prepareSave(workspace,
                        items.size() == 1 ? plannedListOf(workspace, *items.front()) : items);
  } else {
    // Without ids the current item wins over the selection, but names are still planned over all
    // save targets.
    if (const WorkspaceItem* current = workspace.currentItem()) {
      items = {current};
    } else {
      items = workspace.selectedItems();
    }
    if (items.empty()) workspace.refuse(std::string(kNothingToExportMessage));
    saver = prepareSave(workspace, saveTargetItems(workspace));
  }
  Core::Run run;
  for (const WorkspaceItem* item : items) run.ids.push_back(item->id);
  run.saver = std::move(saver);

  // The workspace enters the run phase with all ids before the first conversion starts.
  workspace.beginExportRun(run.ids);
  core_->run = std::move(run);
  core_->startNext(workspace);
}

void ExportRuns::runCombinedExport(Workspace& workspace, WorkspaceItem record,
                                   std::string joinedKey, RenderStep render) {
  refuseNewExport(workspace);
  // The status and progress are set before prepareSave, so the save plan and the kept record start
  // out as exporting at 0.
  record.status = ItemStatus::kExporting;
  record.progress = 0;
  Saver saver = prepareSave(workspace, {&record});
  workspace.beginCombinedExport();

  // This Progress is separate from any run's; its updates go to the join progress only.
  auto progress = std::make_shared<Core::Progress>();
  ExportProgress onProgress = core_->progressPoster(
      progress, [](Workspace& target, double value) { target.setJoinProgress(value); });
  auto core = core_;
  // One render job; its own cancel token is the one Cancel export trips (see startConversion).
  core_->strand->startJob(
      workspace, "export", noInputs,
      [core, progress, onProgress, render = std::move(render), record = std::move(record),
       joinedKey = std::move(joinedKey),
       saver = std::move(saver)](const CancelToken& jobToken) -> WorkspaceStrand::Applier {
        std::optional<ConversionOutput> output;
        std::string failure;
        bool aborted = false;
        try {
          // The render gets the job's own cancel token, the one cancelExport trips through
          // interruptJob.
          output = render(jobToken, onProgress);
        } catch (const std::exception& error) {
          failure = errorText(error);
          aborted = isAbort(error);
        }
        // A render that returns an output after the token was tripped still counts as aborted, so
        // a cancelled output is never kept.
        aborted = aborted || jobToken.cancelled();
        return [core, progress, record, joinedKey, saver, output = std::move(output),
                failure = std::move(failure), aborted](Workspace& target) {
          progress->ended.store(true);
          core->combinedRendered(target, record, joinedKey, saver, output, failure, aborted);
        };
      });
}

void ExportRuns::pressExport(Workspace& workspace) {
  // Join mode wins; combine-images mode only applies when it is not joining and combined-image
  // options exist.
  const bool join = joinMode(workspace);
  const bool combine = !join && workspace.combineImagesMode() && combinedImagesOptions(workspace);
  if (!join && !combine) {
    exportRun(workspace);
    return;
  }
  refuseNewExport(workspace);
  // The render step refuses a record that is too long or has no valid frame, before anything
  // changed.
  RenderStep render = join ? renderJoinedOutput(workspace) : renderCombinedImages(workspace);
  std::optional<WorkspaceItem> record = outputRecord(workspace);
  // Dereferencing `record` below relies on this refusal not returning.
  if (!record) workspace.refuse(std::string(kNothingToExportMessage));
  // Any audio comparison still preparing is cancelled before the render job starts.
  cancelPreparingAudioComparison(*core_->strand, workspace);
  runCombinedExport(workspace, std::move(*record), joinedKey(workspace), std::move(render));
}

void ExportRuns::saveCompleted(Workspace& workspace) {
  // A second save is refused by the save itself (kSaveInProgress); before its save a run has no
  // outputs to offer yet.
  if (workspace.exporting() && !workspace.saveRunning()) {
    // During a run's conversions its own save is still to come; once that save runs, the second
    // save is refused by startSave instead.
    workspace.refuse(waitMessage(true, "saving"));
  }
  std::vector<const WorkspaceItem*> items;
  if (const WorkspaceItem* current = workspace.currentItem()) {
    items = {current};
  } else {
    items = workspace.selectedItems();
  }
  // Items without a result are dropped before saving; names are still planned over all save
  // targets, so numbering matches the queue.
  std::erase_if(items, [](const WorkspaceItem* item) { return !item->result; });
  const Saver saver = prepareSave(workspace, saveTargetItems(workspace));
  core_->startSave(workspace, saver, items,
                   [](Workspace& target, const std::optional<std::string>& message,
                      const std::optional<std::string>& failure) {
                     if (message) {
                       handleSaveMessage(target, *message);
                     } else {
                       target.setMessage(*failure);
                     }
                   });
}

void ExportRuns::saveCombined(Workspace& workspace) {
  if (workspace.exporting() && !workspace.saveRunning()) {
    workspace.refuse(waitMessage(true, "saving"));
  }
  // Held by reference to the workspace's combined slot; the pointer passed to startSave points
  // into that slot.
  const std::optional<WorkspaceItem>& combined = workspace.combined();
  if (!combined) workspace.refuse(std::string(destinations::kNothingToSave));
  const Saver saver = prepareSave(workspace, {&*combined});
  core_->startSave(workspace, saver, {&*combined},
                   [](Workspace& target, const std::optional<std::string>& message,
                      const std::optional<std::string>& failure) {
                     if (message) {
                       handleSaveMessage(target, *message);
                     } else {
                       target.setMessage("Save failed: " + *failure);
                     }
                   });
}

void ExportRuns::cancelExport(Workspace& workspace) {
  // Without a run requestCancel answers false and nothing is interrupted.
  if (!workspace.requestCancel()) return;
  // Conversions and combined renders both start their jobs as "export", so this one name reaches
  // whichever is running.
  core_->strand->interruptJob("export");
}

void ExportRuns::chooseExportFolder(Workspace& workspace) {
  // Does nothing unless the destination dialog is open.
  if (!workspace.exportState().destination.dialog) return;
  // The destination state enters its picking phase on the strand before the blocking panel runs on
  // the pool.
  workspace.changeDestination(destinations::beginFolderPick);
  auto pick = core_->services.pickFolder;
  core_->strand->startJob(workspace, "folder-picker", noInputs,
                          [pick](const CancelToken&) -> WorkspaceStrand::Applier {
                            std::optional<destinations::Destination> chosen;
                            // A missing picker counts as a failure; a picker that answers nullopt
                            // is a cancelled pick and goes to folderPicked with no choice.
                            bool failed = !pick;
                            if (pick) {
                              try {
                                chosen = pick();
                              } catch (const std::exception&) {
                                failed = true;
                              }
                            }
                            // The outcome is applied back on the strand, where it becomes either a
                            // failed pick or the chosen folder (or none).
                            return [chosen, failed](Workspace& target) {
                              target.changeDestination([&](destinations::DestinationState& state) {
                                return failed ? destinations::folderPickFailed(state)
                                              : destinations::folderPicked(state, chosen);
                              });
                            };
                          });
}

}  // namespace zezido::workspace
