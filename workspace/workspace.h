#pragma once
// The workspace: the queue of source files, the selection and editing mode, the export flags,
// the joined-output options and every operation that changes them.
//
// Thread rules: NOT thread-safe. One thread (the workspace strand, see workspace_strand.h) owns a
// Workspace and runs every call on it. No call reads files or decodes: intake_runner.h reads and
// builds items off the strand and hands them in with the intake steps below, one file at a time.
//
// Phase: the workspace is idle, adding files, exporting or saving a run's outputs; one value,
// changed only through the operations below, each of which checks that its step is legal (an
// illegal step is a programming error and throws std::logic_error). exporting(), saving() and
// busy() are read from it.
//
// Refusals: an operation that cannot act now changes nothing but the message: it leaves the reason
// there (the page shows it) and throws it as an EngineError, so that its caller knows nothing
// happened (the bridge answers the page's command with it). Each mutating call bumps revision()
// when it changed something, which is how the strand knows to publish a snapshot.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/settings/settings.h"
#include "sources_output/naming/naming.h"
#include "sources_output/scenarios/scenarios.h"
#include "workspace/assistant_state.h"
#include "workspace/export_state.h"
#include "workspace/intake.h"
#include "workspace/layers_editor.h"
#include "workspace/preview_state.h"
#include "workspace/services.h"
#include "workspace/workspace_item.h"

namespace zezido::workspace {

inline constexpr std::int64_t kUndoWindowMs = 10'000;
inline constexpr std::string_view kEditedVersionsMessage = "Could not add the edited versions.";

// Reasons of refused operations.
inline constexpr std::string_view kExportInProgressMessage = "An export is already in progress.";
inline constexpr std::string_view kItemGoneMessage = "That file is no longer in the queue.";
inline constexpr std::string_view kNothingToUndoMessage = "There is no deletion to undo.";
inline constexpr std::string_view kNothingSelectedForSettingsMessage =
    "Select at least one file before changing settings.";
// "Wait for the export to finish before <doing>." while exporting (saving included), else
// "Wait for the files to finish adding before <doing>.".
std::string waitMessage(bool exporting, std::string_view doing);

// What the workspace is doing. Adding and exporting exclude each other; kSaving is the end of an
// export run (its outputs being saved), so exporting() holds during it too.
enum class Phase { kIdle = 1, kAdding, kExporting, kSaving };
std::string_view phaseWord(Phase phase);  // "idle", "adding", "exporting", "saving"

// How an intake leaves its failure lines in the message: each line ended by a line break (one
// intake of made files), or the lines joined by line breaks (a list of host files).
enum class IntakeLines { kEachEnded = 1, kJoined };

// The editing and selection state an intake of edited versions returns to when none is accepted.
struct ViewMark {
  std::optional<std::string> editing;
  std::vector<std::string> selected;
};

struct WorkspaceServices {
  SourceAccess* sources = nullptr;  // must outlive the workspace
  MediaRegistry* media = nullptr;   // must outlive the workspace
  const Clock* clock = nullptr;     // must outlive the workspace
  // The encoder answers, asked once at start (queryEncodeCapabilities).
  EncodeCapabilities capabilities;
  // The page's stored default filename pattern; empty means the built-in default.
  std::string defaultFilenamePattern;
};

class Workspace {
 public:
  explicit Workspace(WorkspaceServices services);
  // Closes the workspace when close() was not called.
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // ---- State (read-only views) -----------------------------------------------------------------
  const std::vector<WorkspaceItem>& items() const noexcept { return items_; }
  const std::vector<std::string>& selected() const noexcept { return selected_; }
  const std::optional<std::string>& editing() const noexcept { return editing_; }
  bool batchSession() const noexcept { return batchSession_; }
  const std::string& tab() const noexcept { return tab_; }
  bool showFiles() const noexcept { return showFiles_; }
  bool managingBatch() const noexcept { return managingBatch_; }
  bool addPanelOpen() const noexcept { return addPanelOpen_; }
  // The message when the add panel opened (the panel shows only messages that differ).
  const std::string& addPanelBaseline() const noexcept { return addPanelBaseline_; }
  bool saveDocked() const noexcept { return saveDocked_; }
  const naming::NamingState& naming() const noexcept { return naming_; }
  const SequenceDefaults& sequence() const noexcept { return sequence_; }
  const JoinState& join() const noexcept { return join_; }
  const std::vector<nlohmann::json>& batchLayers() const noexcept { return batchLayers_; }
  // The files of image and audio layers, named by id in the layers (layers_editor.h).
  const LayerFileStore& layerFiles() const noexcept { return layerFiles_; }
  LayerFileStore& layerFiles() noexcept { return layerFiles_; }
  const std::optional<WorkspaceItem>& combined() const noexcept { return combined_; }
  const std::map<std::string, std::string>& fileAssistDrafts() const noexcept {
    return fileAssistDrafts_;
  }
  const BatchAssistDraft& batchAssistDraft() const noexcept { return batchAssistDraft_; }
  const std::map<std::string, nlohmann::json>& savedPanels() const noexcept { return savedPanels_; }
  const std::vector<ActivityEntry>& activity() const noexcept { return activity_; }
  const std::string& activePlace() const noexcept { return activePlace_; }
  bool logOpen() const noexcept { return logOpen_; }
  Phase phase() const noexcept { return phase_; }
  bool exporting() const noexcept {
    return phase_ == Phase::kExporting || phase_ == Phase::kSaving;
  }
  bool saving() const noexcept { return phase_ == Phase::kSaving; }
  // The current export run, or the last one, was asked to cancel (cleared when a run starts).
  bool cancelRequested() const noexcept { return cancelRequested_; }
  bool busy() const noexcept { return phase_ == Phase::kAdding; }
  // A save is running (a run's own save or Save completed / Save combined): one at a time.
  bool saveRunning() const noexcept { return exportState_.destination.saving; }
  const std::string& message() const noexcept { return message_; }
  const std::vector<PendingDeletion>& pendingDeletions() const noexcept { return pending_; }
  const std::optional<EditedImagePreview>& editedPreview() const noexcept { return editedPreview_; }
  const std::optional<std::string>& drag() const noexcept { return drag_; }
  const EncodeCapabilities& capabilities() const noexcept { return services_.capabilities; }
  const Clock& clock() const noexcept { return *services_.clock; }
  std::uint64_t revision() const noexcept { return revision_; }

  // ---- Derived values
  // ----------------------------------------------------------------------------
  const WorkspaceItem* findItem(const std::string& id) const;
  std::vector<const WorkspaceItem*> selectedItems() const;
  bool batchEditorShown() const;
  const WorkspaceItem* currentItem() const;
  std::vector<const WorkspaceItem*> targetItems() const;
  // The format shared by all target items; nullopt when they differ or there are none.
  std::optional<OutputFormat> commonFormat() const;
  // The current item's settings, else the first selected item's; nullopt without either.
  std::optional<ConversionSettings> panelSettings() const;
  // No current item, at least two selected, all of kind image.
  bool imageBatch() const;
  bool combineImagesMode() const;
  std::int64_t bytesInUse() const;
  std::int64_t bytesAvailable() const { return kSessionByteBudget - bytesInUse(); }
  bool exportingOrBusy() const noexcept { return phase_ != Phase::kIdle; }

  // ---- Refusals (see the top of this file)
  // Leaves `reason` as the message and throws it as an EngineError.
  [[noreturn]] void refuse(std::string reason);
  // Refuses while exporting or busy, saying what to wait for before `doing` (waitMessage).
  void refuseWhileExportingOrBusy(std::string_view doing);

  // ---- Intake (driven by intake_runner.h, which reads and builds items off the strand)
  // One intake: beginIntake; per file: admitFile (budget) -> buildItem off the strand ->
  // commitItem, or recordIntakeFailure on any throw; then endIntake. Busy holds from beginIntake
  // to endIntake, whatever the number of files.
  // Refused while exporting or busy (the reason as the message, see "Refusals"); else enters
  // kAdding and clears the message.
  void beginIntake(IntakeLines lines);
  void admitFile(std::int64_t sizeBytes);  // throws EngineError with the budget message
  std::string commitItem(WorkspaceItem item, const std::optional<std::string>& sourceToken);
  // Adds the line "<fileName>: <errorText>" to the message.
  void recordIntakeFailure(const std::string& fileName, const std::string& errorText);
  // Back to idle. When a file reached admitFile the File Editor's item is closed, and when one
  // was taken in the add panel too (a list whose reads all failed changes neither).
  // `failure`: the files could not even be made; its text becomes the message.
  void endIntake(std::optional<std::string> failure = std::nullopt);
  // Whether a queued item or a pending deletion holds the host token.
  bool holdsToken(const std::string& token) const { return tokenHeld(token); }

  // Edited versions (the assistant keeping edited images): after their intake, `accepted` (the
  // new ids, in order) become the selection in a batch, else the first is opened for editing.
  // When none was accepted, editing and selection return to `before` and it throws EngineError
  // with the message, or kEditedVersionsMessage when the message is empty.
  ViewMark viewMark() const { return {editing_, selected_}; }
  void settleEditedVersions(const std::vector<std::string>& accepted, bool batch,
                            const ViewMark& before);

  // A scenario's files were taken in (`accepted`: the new ids in order, of `fileCount` files):
  // configureScenario sets their settings (through applySettingsPatch) and positions, the
  // scenario's sequence is taken over, the new items become the selection, its prompt becomes
  // the draft (the item's own draft for one item, else the batch draft for their ids) and the
  // message ends with the "Loaded …" line (after any intake lines).
  void settleScenario(const scenarios::Scenario& scenario,
                      const std::vector<std::string>& accepted, std::size_t fileCount);

  // ---- Selection and views
  // -------------------------------------------------------------------------
  void editItem(const std::string& id);
  void backToBatch();
  void toggleSelected(const std::string& id, bool keepBatch = false);
  void selectAllOrNone();
  void openFiles(bool manageBatch);
  void closeFiles();
  void finishFileSelection();
  void openAddPanel();
  void closeAddPanel();
  void setTab(std::string tab);
  void setSaveDocked(bool docked);
  void setLogOpen(bool open);
  void startDrag(const std::string& id);
  void endDrag();

  // ---- Queue
  // ---------------------------------------------------------------------------------------
  void moveItem(const std::string& id, const std::string& targetId);
  void removeItem(const std::string& id);
  // "Download original": offers the item's source bytes for download under the file's name and
  // logs "Download started: <name>" on the device. Accepted while exporting (it changes no item);
  // refused with kItemGoneMessage for an id not queued.
  void downloadOriginal(const std::string& id);
  void undoDeletion();
  void dismissDeletionNotice();
  // Finalizes the pending deletions whose deadline has passed, and withdraws the downloads whose
  // 30 s have passed. The strand calls it when the timer for nextDeletionDeadlineMs() fires.
  void expireDeletions();
  // The next undo deadline or download release, whichever comes first.
  std::optional<std::int64_t> nextDeletionDeadlineMs() const;

  // ---- Settings
  // -------------------------------------------------------------------------------------- The only
  // way settings change. `targets` defaults to the target items; ids not queued are skipped.
  void applySettingsPatch(const SettingsPatch& patch,
                          const std::optional<std::vector<std::string>>& targets = std::nullopt,
                          const std::optional<ConversionSettings>& replacement = std::nullopt);
  void setSequenceSeconds(const std::string& id, std::optional<double> seconds);

  // ---- Previews (previews.h drives these; unknown item ids are ignored)
  const PreviewPanelState& previewPanel() const noexcept { return previewPanel_; }
  const AudioPreviewState& audioPreview() const noexcept { return audioPreview_; }
  // The preview position of an item (the position slider, or the playhead kept when playback
  // stops): `cursor` becomes `seconds`. For a video exported as one image its `framePosition`
  // becomes "preview" and its result, status and estimate are reset as a settings change does.
  // Refused while exporting (the run exports the frames it started with).
  void setPreviewPosition(const std::string& id, double seconds);
  // The estimate an item shows until its settings change.
  void setItemEstimate(const std::string& id, std::optional<SizeEstimate> estimate);
  // The preview panel shows `itemId` (empty: none). Another item drops the stored preview and
  // its handles.
  void showPreviewOf(const std::string& itemId);
  // A request for `key` begins: the error is cleared and `loading` says whether one is encoded.
  void previewRequested(std::string key, bool loading);
  // The measured preview for `key` arrived: kept with its key (its pictures and clip published,
  // the previous ones withdrawn), unless it carries an error while a preview is shown, which then
  // stays with the error beside it.
  void previewArrived(const std::string& key, PreviewPictures pictures);
  // The request failed (not an abort): its text is the error; the shown preview stays.
  void previewFailed(std::string error);
  // The audio preview shows `itemId` (empty: none); another item drops its section.
  void showAudioPreviewOf(const std::string& itemId);
  void audioPreviewRequested(std::string key, bool encoding);
  void audioPreviewArrived(MediaHandle clip, double start, double end);
  void audioPreviewFailed(std::string error);

  // ---- Output naming (the filename dialog; the rules are in sources_output/naming)
  // The dialog's Save in pattern mode: the trimmed text becomes the batch pattern (empty: the
  // default pattern from then on). Refused while exporting or busy ("renaming outputs").
  void setBatchPattern(std::string_view text);
  // The dialog's Save in "This file only" mode for a queued item or the combined output record:
  // a non-empty trimmed text becomes its name override, an empty one removes it. Refused while
  // exporting or busy, and with kItemGoneMessage when `id` names neither.
  void setItemNameOverride(const std::string& id, std::string_view text);
  // The dialog's live preview, planned with the group `id` is saved with (plannedListOf): the
  // name the first item without an override gets with `text` as the pattern, or the name `id`
  // gets with `text` as its override. nullopt when there is no such name, when `id` names
  // nothing, and for the pattern of the combined output record (it has no pattern of its own).
  std::optional<std::string> previewBatchPattern(const std::string& id,
                                                 std::string_view text) const;
  std::optional<std::string> previewItemNameOverride(const std::string& id,
                                                     std::string_view text) const;

  // ---- Other state owned here, changed by later features
  // -------------------------------------------
  void setSequence(SequenceDefaults sequence);
  void setJoin(JoinState join);
  void setBatchLayers(std::vector<nlohmann::json> layers);
  void setFileAssistDraft(const std::string& id, std::string prompt);
  void setBatchAssistDraft(BatchAssistDraft draft);
  void setSavedPanel(const std::string& key, nlohmann::json state);
  void logActivity(std::string place, std::string detail);
  void setActivePlace(std::string place);
  void setMessage(std::string message);
  void setEditedPreview(std::optional<EditedImagePreview> preview);

  // ---- Joined output caches (joined.h and joined_jobs.h drive these)
  const JoinedCaches& joinedCaches() const noexcept { return joinedCaches_; }
  void setJoinedPreviewPosition(double seconds);
  // Stores the combined GIF preview (nullopt: drops it).
  void setCombinedGifPreview(std::optional<CombinedGifPreview> preview);
  // An audio comparison for `joinedKey` starts: any earlier one is dropped, progress 0.
  void audioComparisonStarted(std::string joinedKey);
  void audioComparisonProgress(double fraction);
  // Prepared: the output kept, both sequences published for playing.
  void audioComparisonReady(ConversionOutput output, MediaHandle original, MediaHandle outputHandle);
  void audioComparisonFailed(std::string error);
  // Drops the comparison, its handles, progress and error.
  void clearAudioComparison();
  // The joined preview panel (video-kind joined outputs): like the preview panel's state, for the
  // joined preview item (request keys from joined_jobs.cpp).
  const PreviewPanelState& joinedPreview() const noexcept { return joinedPreview_; }
  void joinedPreviewRequested(std::string key, bool loading);
  void joinedPreviewArrived(const std::string& key, PreviewPictures pictures);
  void joinedPreviewFailed(std::string error);
  void clearJoinedPreview();
  // Clears result (handle released), estimate and error of an item; status Ready, progress 0.
  void resetItemOutput(const std::string& id);
  // ---- The assistant panel (assistant_panel.h drives these)
  const AssistantPanelState& assistantPanel() const noexcept { return assistantPanel_; }
  // Runs `change` on the panel's state and counts it as a change of the workspace.
  void changeAssistantPanel(const std::function<void(AssistantPanelState&)>& change);
  // Publishes an edited image as a preview of the panel (the page loads it by its id).
  void addAssistantPreview(AssistantPreview preview);
  // Removes the previews at the given positions (withdrawing their ids); all when empty.
  void dropAssistantPreviews(const std::vector<std::size_t>& positions = {});

  // ---- Export runs and saving (export_run.h drives these; unknown item ids are ignored)
  const ExportState& exportState() const noexcept { return exportState_; }
  // A run over `ids` starts (idle -> exporting): cancel cleared, message cleared, and each item
  // queued with its previous result withdrawn. The caller has checked that a run may start.
  void beginExportRun(const std::vector<std::string>& ids);
  // A combined export starts (idle -> exporting): cancel cleared, message cleared, join
  // progress 0.
  void beginCombinedExport();
  void itemStarted(const std::string& id);                    // Exporting, 0 %
  void itemProgress(const std::string& id, double fraction);  // only while it is Exporting
  // A queued item the run skips after a cancel: Cancelled, its progress and error kept.
  void itemSkipped(const std::string& id);
  // The item's output is kept as its result (a new handle); Complete, 100 %.
  void itemConverted(const std::string& id, ConversionOutput output);
  // The conversion failed: Cancelled when cancel was requested, else Failed; progress kept.
  void itemFailed(const std::string& id, std::string error);
  // The output came back but is not kept (over a limit): Failed, 0 %.
  void itemRejected(const std::string& id, std::string error);
  void setJoinProgress(double fraction);
  // Keeps `record` as the combined output (releasing the previous one's handles, publishing the
  // new one's result handle) and, when `size` is given, as the last combined size.
  void keepCombinedOutput(WorkspaceItem record, std::optional<CombinedSize> size);
  // The run's outputs are being saved (exporting -> saving).
  void beginRunSave();
  // Sets cancelRequested; false (and nothing changes) without a run.
  bool requestCancel();
  // The run ends (exporting or saving -> idle) with `message` as the workspace message.
  void finishRun(std::string message);
  // One save at a time (see saveRunning): beginSave throws std::logic_error while one runs.
  void beginSave();
  void endSave();
  // Publishes bytes for the page to download (see DownloadOffer); withdrawn 30 s later.
  void offerDownload(SharedBytes bytes, const std::string& mimeType, const std::string& name);
  const std::vector<DownloadOffer>& downloads() const noexcept { return downloads_; }

  // ---- The destination control and the Export button (save_panel.h drives these)
  // Applies one destination control step (destinations.h); a step answers whether it changed
  // anything. Steps never touch the save lock (a step that does is a logic_error).
  void changeDestination(const std::function<bool(destinations::DestinationState&)>& step);
  void setFolderAllowed(bool allowed);
  void noticeExportButton();

  // Drops the host event subscription's effects: finalizes every pending deletion and releases
  // every item and the combined output. The workspace is empty afterwards.
  void close();

 private:
  void touch() noexcept { ++revision_; }
  // The one place the phase changes; throws std::logic_error on a step that is not allowed, or
  // when the phase is not one of `from` (the phases the calling operation belongs to; empty: any).
  void enterPhase(Phase next, std::initializer_list<Phase> from = {});
  WorkspaceItem* itemAt(const std::string& id);  // nullptr when not queued
  void setCombined(std::optional<WorkspaceItem> record);
  // Whenever more than one item is selected, the batch session starts.
  void settleBatchSession();
  naming::NamingState defaultNaming() const;
  void releaseItem(WorkspaceItem& item);
  void releaseHandle(MediaHandle& handle);
  void releaseToken(const std::string& token);
  void publish(MediaHandle& handle, const std::string& downloadName);
  void finalizeDeletion(PendingDeletion& entry);
  void dropItemPanels(const std::string& id);
  std::size_t indexOf(const std::string& id) const;  // items_.size() when absent
  bool isSelected(const std::string& id) const;
  bool tokenHeld(const std::string& token) const;

  WorkspaceServices services_;
  bool closed_ = false;
  std::uint64_t revision_ = 0;

  std::vector<WorkspaceItem> items_;
  std::vector<std::string> selected_;
  std::optional<std::string> editing_;
  bool batchSession_ = false;
  std::string tab_{kDefaultTab};
  bool showFiles_ = false;
  bool managingBatch_ = false;
  bool addPanelOpen_ = false;
  std::string addPanelBaseline_;
  bool saveDocked_ = false;
  naming::NamingState naming_;
  SequenceDefaults sequence_;
  JoinState join_;
  std::vector<nlohmann::json> batchLayers_;
  LayerFileStore layerFiles_;
  std::optional<WorkspaceItem> combined_;
  std::map<std::string, std::string> fileAssistDrafts_;
  BatchAssistDraft batchAssistDraft_;
  std::map<std::string, nlohmann::json> savedPanels_;
  std::vector<ActivityEntry> activity_;
  std::string activePlace_{kOnDevicePlace};
  bool logOpen_ = false;
  Phase phase_ = Phase::kIdle;
  bool cancelRequested_ = false;  // changed with the phase only (beginExportRun, requestCancel)
  IntakeLines intakeLines_ = IntakeLines::kEachEnded;
  std::vector<std::string> intakeFailures_;  // during an intake: its lines, for kJoined
  bool intakeAdmitting_ = false;             // during an intake: a file reached admitFile
  bool intakeAccepted_ = false;              // during an intake: a file was taken in
  std::string message_;
  std::vector<PendingDeletion> pending_;
  std::optional<EditedImagePreview> editedPreview_;
  AssistantPanelState assistantPanel_;
  std::optional<std::string> drag_;
  ExportState exportState_;
  std::vector<DownloadOffer> downloads_;
  std::uint64_t downloadSequence_ = 0;
  PreviewPanelState previewPanel_;
  AudioPreviewState audioPreview_;
  JoinedCaches joinedCaches_;
  PreviewPanelState joinedPreview_;
};

// The saved-panel key of the Batch Editor's assistant panel.
inline constexpr std::string_view kBatchPanelKey = "batch";

}  // namespace zezido::workspace
