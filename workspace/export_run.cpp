#include "workspace/export_run.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "sources_output/naming/naming.h"
#include "workspace/message_text.h"
#include "workspace/workspace_strand.h"

namespace zezido::workspace {
namespace {

using destinations::ConflictPolicy;
using destinations::DestinationKind;

constexpr std::string_view kDownloadStarted = destinations::kDownloadStartedPrefix;

// Export jobs never depend on inputs that change under them: the exporting flag refuses edits.
std::string noInputs(const Workspace&) { return {}; }

bool isAbort(const std::exception& error) {
  const auto* engine = dynamic_cast<const EngineError*>(&error);
  return engine && engine->isAbort();
}

std::string upper(std::string_view word) {
  std::string out(word);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::int64_t heldResultBytes(const Workspace& workspace) {
  std::int64_t total = 0;
  for (const WorkspaceItem& item : workspace.items()) {
    if (item.result && item.result->output.blob) {
      total += static_cast<std::int64_t>(item.result->output.blob->size());
    }
  }
  return total;
}

std::int64_t combinedResultBytes(const Workspace& workspace) {
  const std::optional<WorkspaceItem>& combined = workspace.combined();
  if (!combined || !combined->result || !combined->result->output.blob) return 0;
  return static_cast<std::int64_t>(combined->result->output.blob->size());
}

std::int64_t outputBytes(const ConversionOutput& output) {
  return output.blob ? static_cast<std::int64_t>(output.blob->size()) : output.bytes;
}

bool contains(const std::vector<const WorkspaceItem*>& items, const WorkspaceItem& item) {
  return std::any_of(items.begin(), items.end(),
                     [&](const WorkspaceItem* each) { return each->id == item.id; });
}

std::vector<const WorkspaceItem*> itemsOf(const Workspace& workspace,
                                          const std::vector<std::string>& ids) {
  std::vector<const WorkspaceItem*> items;
  for (const std::string& id : ids) {
    if (const WorkspaceItem* item = workspace.findItem(id)) items.push_back(item);
  }
  return items;
}

// The joined output's format until the join controls give their own: the chosen join format,
// else the common format of the selection.
std::optional<OutputFormat> joinedFormat(const Workspace& workspace) {
  if (workspace.join().joinVideoFormat) return workspace.join().joinVideoFormat;
  return workspace.commonFormat();
}

// A new run or combined export: refused while one runs, while files are being added, and while the
// assistant shows an edited image (the output would not be what the preview shows).
void refuseNewExport(Workspace& workspace) {
  if (workspace.exporting()) workspace.refuse(std::string(kExportInProgressMessage));
  if (workspace.busy()) workspace.refuse(waitMessage(false, "exporting"));
  if (workspace.editedPreview()) workspace.refuse(std::string(kEditedImageShownMessage));
}

template <class Change>
void changeExportState(Workspace& workspace, Change change) {
  ExportState state = workspace.exportState();
  change(state);
  if (!(state == workspace.exportState())) workspace.setExportState(std::move(state));
}

}  // namespace

// ---- Names and targets -------------------------------------------------------------------------

bool joinMode(const Workspace& workspace) {
  return workspace.batchEditorShown() && workspace.join().joinSelected;
}

std::vector<const WorkspaceItem*> saveTargetItems(const Workspace& workspace) {
  if (joinMode(workspace) || workspace.combineImagesMode()) return {};
  return workspace.targetItems();
}

std::size_t saveTargetCount(const Workspace& workspace) {
  if (joinMode(workspace) || workspace.combineImagesMode()) {
    return workspace.targetItems().empty() ? 0 : 1;
  }
  return workspace.targetItems().size();
}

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

Saver prepareSave(const Workspace& workspace, const std::vector<const WorkspaceItem*>& items) {
  const destinations::DestinationState& destination = workspace.exportState().destination;
  return Saver{planNames(workspace, items), destination.chosen, destination.conflict};
}

void handleSaveMessage(Workspace& workspace, const std::string& message,
                       const std::string& prefix) {
  if (message.starts_with(kDownloadStarted)) {
    workspace.logActivity(std::string(kOnDevicePlace), message);
    workspace.setMessage(prefix);
    return;
  }
  workspace.setMessage(prefix.empty() ? message : prefix + " " + message);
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
  const bool folderChosen = state.destination.chosen.kind == DestinationKind::kDesktop;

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
  const bool exportEnabled =
      !workspace.exporting() && !workspace.busy() && !workspace.editedPreview() && targets > 0;

  const std::vector<const WorkspaceItem*> targetItems = workspace.targetItems();
  const bool anyResult = std::any_of(targetItems.begin(), targetItems.end(),
                                     [](const WorkspaceItem* item) { return item->result; });
  std::string saveLabel = folderChosen                   ? "Save completed exports to folder"
                          : workspace.batchEditorShown() ? "Download completed exports (ZIP)"
                                                         : "Download export";

  nlohmann::json downloads = nlohmann::json::array();
  for (const DownloadOffer& offer : workspace.downloads()) {
    downloads.push_back({{"sequence", offer.sequence},
                         {"mediaId", offer.mediaId},
                         {"address", "/media/" + offer.mediaId},
                         {"name", offer.name},
                         {"mimeType", offer.mimeType}});
  }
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
  workspace.refuseWhileExportingOrBusy("changing the destination");
  if (workspace.exportState().destination.saving) {
    workspace.refuse(std::string(destinations::kSaveInProgress));
  }
  changeExportState(workspace, [&](ExportState& state) {
    destinations::openDialog(state.destination, std::move(opener));
  });
}

void chooseDownloadDestination(Workspace& workspace) {
  changeExportState(workspace, [](ExportState& state) {
    destinations::choosePendingDownload(state.destination);
  });
}

void setDestinationConflict(Workspace& workspace, ConflictPolicy policy) {
  changeExportState(workspace, [&](ExportState& state) {
    destinations::setPendingConflict(state.destination, policy);
  });
}

void saveDestinationDialog(Workspace& workspace) {
  changeExportState(workspace,
                    [](ExportState& state) { destinations::saveDialog(state.destination); });
}

void closeDestinationDialog(Workspace& workspace) {
  changeExportState(workspace,
                    [](ExportState& state) { destinations::closeDialog(state.destination); });
}

void setFolderAllowed(Workspace& workspace, bool allowed) {
  changeExportState(workspace, [&](ExportState& state) { state.folderAllowed = allowed; });
}

void noticeExportButton(Workspace& workspace) {
  changeExportState(workspace, [](ExportState& state) { state.exportNoticed = true; });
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
  std::optional<Run> run;
  // The cancel action: aborts the conversion or render running now; null between them.
  std::shared_ptr<CancelSource> cancelAction;

  // Progress of the running conversion or render, posted back at most once at a time.
  struct Progress {
    std::atomic<double> fraction{0};
    std::atomic<bool> queued{false};
  };

  using SaveDone = std::function<void(Workspace&, const std::optional<std::string>& message,
                                      const std::optional<std::string>& errorText)>;

  ExportProgress progressPoster(std::shared_ptr<CancelSource> action,
                                std::function<void(Workspace&, double)> apply) {
    auto progress = std::make_shared<Progress>();
    auto self = shared_from_this();
    return [self, progress, action, apply = std::move(apply)](double fraction) {
      progress->fraction.store(std::clamp(fraction, 0.0, 1.0));
      if (progress->queued.exchange(true)) return;
      self->strand->post([self, progress, action, apply](Workspace& workspace) {
        progress->queued.store(false);
        // A late update of a conversion that already came back is dropped.
        if (self->cancelAction != action) return;
        apply(workspace, progress->fraction.load());
      });
    };
  }

  // Starts a save of `items` with `saver` as a job (the save function of a prepared save).
  void startSave(Workspace& workspace, const Saver& saver,
                 const std::vector<const WorkspaceItem*>& items, SaveDone done) {
    if (workspace.exportState().destination.saving) {
      done(workspace, std::nullopt,
           EngineError(std::string(destinations::kSaveInProgress)).printed());
      return;
    }
    changeExportState(workspace, [](ExportState& state) { state.destination.saving = true; });
    std::vector<destinations::SaveItem> saveItems;
    for (const WorkspaceItem* item : items) {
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
          try {
            result = destinations::runSaveLoop(entries, destination, conflict, folders);
          } catch (const std::exception& error) {
            failure = errorText(error);
          }
          return [result = std::move(result), failure = std::move(failure),
                  done](Workspace& target) {
            changeExportState(target, [](ExportState& state) { state.destination.saving = false; });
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
      const std::string id = current.ids[current.next];
      const WorkspaceItem* item = workspace.findItem(id);
      if (!item) {
        ++current.next;
        continue;
      }
      if (workspace.cancelRequested()) {
        workspace.setItemExportStatus(id, ItemStatus::kCancelled, item->progress, item->error);
        ++current.next;
        continue;
      }
      workspace.setItemExportStatus(id, ItemStatus::kExporting, 0, std::nullopt);
      startConversion(workspace, *item);
      return;
    }
    finishRun(workspace);
  }

  void startConversion(Workspace& workspace, const WorkspaceItem& item) {
    auto action = std::make_shared<CancelSource>();
    cancelAction = action;
    const std::string id = item.id;
    ExportProgress onProgress = progressPoster(action, [id](Workspace& target, double fraction) {
      const WorkspaceItem* exporting = target.findItem(id);
      if (exporting && exporting->status == ItemStatus::kExporting) {
        target.setItemExportStatus(id, ItemStatus::kExporting, fraction, std::nullopt);
      }
    });
    Converter convert = services.convert ? services.convert : Converter(&exportItem);
    auto self = shared_from_this();
    strand->startJob(
        workspace, "export", noInputs,
        [self, action, id, convert, onProgress, exportItem = exportItemFor(workspace, item),
         settings = item.settings](const CancelToken& jobToken) -> WorkspaceStrand::Applier {
          // The strand cancels its jobs when it stops; that aborts the conversion too.
          CancelToken::Registration stop = jobToken.onCancel([action] { action->cancel(); });
          std::optional<ConversionOutput> output;
          std::string failure;
          try {
            output = convert(exportItem, settings, onProgress, action->token());
          } catch (const std::exception& error) {
            failure = errorText(error);
          }
          return [self, action, id, output = std::move(output), failure = std::move(failure)](
                     Workspace& target) { self->conversionDone(target, id, output, failure); };
        });
  }

  void conversionDone(Workspace& workspace, const std::string& id,
                      const std::optional<ConversionOutput>& output, const std::string& failure) {
    cancelAction.reset();
    if (output) {
      if (heldResultBytes(workspace) + combinedResultBytes(workspace) + outputBytes(*output) >
          static_cast<std::int64_t>(kOutputLimitBytes)) {
        workspace.setItemExportStatus(id, ItemStatus::kFailed, 0,
                                      EngineError(std::string(kHeldOutputLimitMessage)).printed());
      } else {
        workspace.setItemResult(id, *output);
        workspace.setItemExportStatus(id, ItemStatus::kComplete, 1, std::nullopt);
      }
    } else {
      const WorkspaceItem* item = workspace.findItem(id);
      workspace.setItemExportStatus(
          id, workspace.cancelRequested() ? ItemStatus::kCancelled : ItemStatus::kFailed,
          item ? item->progress : 0, failure);
    }
    ++run->next;
    startNext(workspace);
  }

  void finishRun(Workspace& workspace) {
    Run current = std::move(*run);
    run.reset();
    std::vector<const WorkspaceItem*> completed;
    for (const WorkspaceItem* item : itemsOf(workspace, current.ids)) {
      if (item->status == ItemStatus::kComplete && item->result) completed.push_back(item);
    }
    const std::string summary = std::to_string(completed.size()) + " of " +
                                std::to_string(current.ids.size()) + " exports complete.";
    workspace.setMessage(summary);
    if (workspace.cancelRequested()) {
      workspace.setMessage(summary +
                           " Export cancelled; no automatic save started. Completed files remain "
                           "available to save.");
    } else if (!completed.empty()) {
      workspace.setSaving(true);
      startSave(workspace, current.saver, completed,
                [summary](Workspace& target, const std::optional<std::string>& message,
                          const std::optional<std::string>& failure) {
                  if (message) {
                    handleSaveMessage(target, *message, summary);
                  } else {
                    target.setMessage(summary + " Could not save automatically: " + *failure +
                                      ". Converted files are retained; use the save/download "
                                      "button to retry.");
                  }
                  endRun(target);
                });
      return;
    }
    endRun(workspace);
  }

  static void endRun(Workspace& workspace) {
    if (workspace.saving()) workspace.setSaving(false);
    if (workspace.exporting()) workspace.setExporting(false);
  }

  // ---- Combined exports
  void combinedFailed(Workspace& workspace, const std::string& failure, bool outputKept) {
    if (workspace.cancelRequested()) {
      workspace.setMessage("Combined export cancelled.");
    } else {
      workspace.setMessage("Combined export: " + failure +
                           (outputKept ? " Your output is retained; use Save again." : ""));
    }
    cancelAction.reset();
    endRun(workspace);
  }

  void combinedRendered(Workspace& workspace, WorkspaceItem record, const std::string& joinedKey,
                        const Saver& saver, const std::optional<ConversionOutput>& output,
                        const std::string& failure, bool aborted) {
    cancelAction.reset();
    if (!output || aborted) {
      combinedFailed(workspace, output ? "AbortError: Cancelled" : failure, false);
      return;
    }
    // The previous combined output is about to be replaced, so it does not count.
    if (heldResultBytes(workspace) + outputBytes(*output) >
        static_cast<std::int64_t>(kOutputLimitBytes)) {
      combinedFailed(workspace, EngineError(std::string(kCombinedOutputLimitMessage)).printed(),
                     false);
      return;
    }
    record.result = ItemResult{*output, MediaHandle{"", output->blob, output->mimeType}};
    record.status = ItemStatus::kComplete;
    record.progress = 1;
    workspace.setCombined(std::move(record));
    if (!joinedKey.empty()) {
      changeExportState(workspace, [&](ExportState& state) {
        state.lastCombinedSize = CombinedSize{joinedKey, outputBytes(*output)};
      });
    }
    workspace.setSaving(true);
    const WorkspaceItem* combined = &*workspace.combined();
    startSave(
        workspace, saver, {combined},
        [self = shared_from_this()](Workspace& target, const std::optional<std::string>& message,
                                    const std::optional<std::string>& saveFailure) {
          if (message) {
            handleSaveMessage(target, *message, "Combined export complete.");
            endRun(target);
          } else {
            self->combinedFailed(target, *saveFailure, true);
          }
        });
  }
};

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
  if (itemIds) {
    items = itemsOf(workspace, *itemIds);
    if (items.empty()) {
      workspace.refuse(std::string(itemIds->empty() ? kNothingToExportMessage : kItemGoneMessage));
    }
    // One given item is planned with its group, so numbered names match the queue's.
    saver = prepareSave(workspace,
                        items.size() == 1 ? plannedListOf(workspace, *items.front()) : items);
  } else {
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

  workspace.setExporting(true);
  workspace.setCancelRequested(false);
  workspace.setMessage("");
  for (const std::string& id : run.ids) {
    workspace.setItemResult(id, std::nullopt);
    workspace.setItemExportStatus(id, ItemStatus::kQueued, 0, std::nullopt);
  }
  core_->run = std::move(run);
  core_->startNext(workspace);
}

void ExportRuns::runCombinedExport(Workspace& workspace, WorkspaceItem record,
                                   std::string joinedKey, RenderStep render) {
  refuseNewExport(workspace);
  workspace.setMessage("");
  record.status = ItemStatus::kExporting;
  record.progress = 0;
  Saver saver = prepareSave(workspace, {&record});
  workspace.setExporting(true);
  workspace.setCancelRequested(false);
  changeExportState(workspace, [](ExportState& state) { state.joinProgress = 0; });

  auto action = std::make_shared<CancelSource>();
  core_->cancelAction = action;
  ExportProgress onProgress = core_->progressPoster(action, [](Workspace& target, double value) {
    changeExportState(target, [&](ExportState& state) { state.joinProgress = value; });
  });
  auto core = core_;
  core_->strand->startJob(
      workspace, "export", noInputs,
      [core, action, onProgress, render = std::move(render), record = std::move(record),
       joinedKey = std::move(joinedKey),
       saver = std::move(saver)](const CancelToken& jobToken) -> WorkspaceStrand::Applier {
        CancelToken::Registration stop = jobToken.onCancel([action] { action->cancel(); });
        std::optional<ConversionOutput> output;
        std::string failure;
        bool aborted = false;
        try {
          output = render(action->token(), onProgress);
        } catch (const std::exception& error) {
          failure = errorText(error);
          aborted = isAbort(error);
        }
        aborted = aborted || action->cancelled();
        return [core, record, joinedKey, saver, output = std::move(output),
                failure = std::move(failure), aborted](Workspace& target) {
          core->combinedRendered(target, record, joinedKey, saver, output, failure, aborted);
        };
      });
}

void ExportRuns::pressExport(Workspace& workspace) {
  const bool join = joinMode(workspace);
  if (!join && !workspace.combineImagesMode()) {
    exportRun(workspace);
    return;
  }
  // The output record stands for the one output; its render step comes with the join
  // converters, which this build does not have yet.
  refuseNewExport(workspace);
  WorkspaceItem record;
  const std::vector<const WorkspaceItem*> targets = workspace.targetItems();
  if (targets.empty()) workspace.refuse(std::string(kNothingToExportMessage));
  record.settings = targets.front()->settings;
  if (join) {
    record.id = "joined-output";
    record.settings.format = joinedFormat(workspace);
    const OutputFormat format = record.settings.format.value_or(OutputFormat::kMp4);
    record.kind = isJoinAudio(format) ? ItemKind::kAudio : ItemKind::kVideo;
    record.name = format == OutputFormat::kGif ? "Joined animation"
                  : isJoinVideo(format)        ? "Joined video"
                                               : "Joined audio";
  } else {
    record.id = "combined-images";
    record.kind = ItemKind::kVideo;
    record.name = "Combined images";
  }
  runCombinedExport(workspace, std::move(record), "",
                    [](const CancelToken&, const ExportProgress&) -> ConversionOutput {
                      fail(std::string(kConverterUnavailableMessage));
                    });
}

void ExportRuns::saveCompleted(Workspace& workspace) {
  // A second save is refused by the save itself (kSaveInProgress); before its save a run has no
  // outputs to offer yet.
  if (workspace.exporting() && !workspace.exportState().destination.saving) {
    workspace.refuse(waitMessage(true, "saving"));
  }
  std::vector<const WorkspaceItem*> items;
  if (const WorkspaceItem* current = workspace.currentItem()) {
    items = {current};
  } else {
    items = workspace.selectedItems();
  }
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
  if (workspace.exporting() && !workspace.exportState().destination.saving) {
    workspace.refuse(waitMessage(true, "saving"));
  }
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
  if (!workspace.exporting()) return;
  workspace.setCancelRequested(true);
  if (core_->cancelAction) core_->cancelAction->cancel();
}

void ExportRuns::chooseExportFolder(Workspace& workspace) {
  if (!workspace.exportState().destination.dialog) return;
  changeExportState(workspace,
                    [](ExportState& state) { destinations::beginFolderPick(state.destination); });
  auto pick = core_->services.pickFolder;
  core_->strand->startJob(workspace, "folder-picker", noInputs,
                          [pick](const CancelToken&) -> WorkspaceStrand::Applier {
                            std::optional<destinations::Destination> chosen;
                            bool failed = !pick;
                            if (pick) {
                              try {
                                chosen = pick();
                              } catch (const std::exception&) {
                                failed = true;
                              }
                            }
                            return [chosen, failed](Workspace& target) {
                              changeExportState(target, [&](ExportState& state) {
                                if (failed) {
                                  destinations::folderPickFailed(state.destination);
                                } else {
                                  destinations::folderPicked(state.destination, chosen);
                                }
                              });
                            };
                          });
}

}  // namespace zezido::workspace
