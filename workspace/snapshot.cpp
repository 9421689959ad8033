/*
 * Turns a Workspace into one JSON object with two parts. "state" holds the stored fields: items,
 * selection, editing, join settings, activity, pending deletions and flags. "derived" holds values
 * computed from them: target items, common format, byte budget, enabled flags, the settings and
 * editor panels, previews and comparisons. putOptional leaves out missing optionals instead of
 * writing null, while other fields, such as result and editedPreview, write an explicit null.
 * handleJson turns an empty media handle into null. enabledJson collects which operations the page
 * may offer, so the page keeps no rule of its own.
 */
#include "workspace/snapshot.h"

#include <algorithm>

#include "workspace/assistant_panel.h"
#include "workspace/export_run.h"
#include "workspace/joined_view.h"
#include "workspace/layers_editor.h"
#include "workspace/preview_engine.h"
#include "workspace/preview_view.h"
#include "workspace/settings_panel.h"

namespace zezido::workspace {
namespace {

template <class T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
  // A missing value leaves the key out entirely, so readers must test whether the key exists
  // rather than compare it with null.
  if (value) json[key] = *value;
}

nlohmann::json handleJson(const MediaHandle& handle) {
  // An empty id marks an absent handle and becomes null. Otherwise the id and the mime type are
  // written.
  if (handle.id.empty()) return nullptr;
  return {{"id", handle.id}, {"mimeType", handle.mimeType}};
}

nlohmann::json resizeJson(const std::optional<ResizeConfig>& config) {
  // A missing config becomes null. mode is always written, and width, height and aspectRatio only
  // when set.
  if (!config) return nullptr;
  nlohmann::json json{{"mode", config->mode}};
  putOptional(json, "width", config->width);
  putOptional(json, "height", config->height);
  putOptional(json, "aspectRatio", config->aspectRatio);
  return json;
}

nlohmann::json joinJson(const JoinState& join) {
  nlohmann::json json;
  json["joinSelected"] = join.joinSelected;
  // joinVideoFormat and joinedBackground are written as null when missing, whereas the joinedGif
  // fields below are simply omitted.
  json["joinVideoFormat"] = join.joinVideoFormat ? nlohmann::json(*join.joinVideoFormat) : nullptr;
  json["individualSlides"] = join.individualSlides;
  nlohmann::json trim{{"start", join.joinedTrim.start}};
  putOptional(trim, "end", join.joinedTrim.end);
  json["joinedTrim"] = trim;
  // Starting from an empty object makes joinedGif {} rather than null when no GIF field is set.
  nlohmann::json gif = nlohmann::json::object();
  putOptional(gif, "gifFps", join.joinedGif.gifFps);
  putOptional(gif, "gifColors", join.joinedGif.gifColors);
  if (join.joinedGif.gifLoop) gif["gifLoop"] = *join.joinedGif.gifLoop;
  putOptional(gif, "gifRepeat", join.joinedGif.gifRepeat);
  json["joinedGif"] = gif;
  json["joinedBackground"] =
      join.joinedBackground ? nlohmann::json(*join.joinedBackground) : nlohmann::json(nullptr);
  json["joinedVideoResize"] = resizeJson(join.joinedVideoResize);
  json["joinedGifResize"] = resizeJson(join.joinedGifResize);
  json["joinedAspectLocked"] = join.joinedAspectLocked;
  return json;
}

nlohmann::json idList(const std::vector<const WorkspaceItem*>& items) {
  // Starting from an empty array gives [] rather than null for no items. Ids keep the order of the
  // input.
  nlohmann::json list = nlohmann::json::array();
  for (const WorkspaceItem* item : items) list.push_back(item->id);
  return list;
}

}  // namespace

// True in join mode or combine-images mode, where exports produce one combined output rather than
// per-item results.
bool combinedOutputMode(const Workspace& workspace) {
  return joinMode(workspace) || workspace.combineImagesMode();
}

nlohmann::json enabledJson(const Workspace& workspace) {
  // The workspace's own checks: an operation refused while exporting or busy
  // (refuseWhileExportingOrBusy), an edit refused while a file is being moved, an undo with
  // nothing to undo. The views rest a few controls that the workspace would accept while an
  // export runs (the selection, going back to the batch, Your files); they are declared here too,
  // so that the page holds no rule of its own.
  const bool free = !workspace.exportingOrBusy();
  // free means neither exporting nor busy. Some actions below are blocked only by exporting:
  // selection, settings changes and saving completed results.
  const bool exporting = workspace.exporting();
  nlohmann::json enabled;
  enabled["addFiles"] = free;
  // Opening an item for editing is also blocked while a file is being dragged.
  enabled["editItem"] = free && !workspace.drag();
  enabled["backToBatch"] = free;
  enabled["toggleSelected"] = !exporting;
  enabled["selectAllOrNone"] = !exporting;
  enabled["openFiles"] = free;
  enabled["moveItem"] = free;
  enabled["removeItem"] = free;
  // Undo needs both a free workspace and at least one deletion still waiting.
  enabled["undoDeletion"] = free && !workspace.pendingDeletions().empty();
  enabled["changeSettings"] = !exporting;
  enabled["rename"] = free;
  enabled["cancelExport"] = exporting;
  enabled["saveCompleted"] = !exporting;
  // Saving the combined output needs a combined result to exist.
  enabled["saveCombined"] = !exporting && workspace.combined().has_value();
  // An export run of one item (the menus' "Convert & export", "Export this file").
  enabled["exportItem"] = free;
  // The queue row's actions button rests while exporting or busy.
  enabled["rowActions"] = free;
  // The preview position (the slider, or the playhead kept when playback stops).
  enabled["previewPosition"] = !exporting;
  // The menus' "Save completed exports…": the combined output in the join and combine-images
  // modes, else the target items' results.
  if (combinedOutputMode(workspace)) {
    // In the combined modes, only the combined result can be saved.
    enabled["saveExports"] = !exporting && workspace.combined().has_value();
  } else {
    const std::vector<const WorkspaceItem*> targets = workspace.targetItems();
    // Otherwise, at least one target item must have a result. An empty target list gives false.
    enabled["saveExports"] =
        !exporting && std::any_of(targets.begin(), targets.end(),
                                  [](const WorkspaceItem* item) { return item->result.has_value(); });
  }
  return enabled;
}

nlohmann::json itemJson(const WorkspaceItem& item) {
  nlohmann::json json;
  json["id"] = item.id;
  putOptional(json, "sourceToken", item.sourceToken);
  json["name"] = item.name;
  json["file"] = {{"name", item.file.name},
                  {"mimeType", item.file.mimeType},
                  {"size", item.file.bytes ? item.file.bytes->size() : 0}};
  putOptional(json, "videoFormatNotice", item.videoFormatNotice);
  json["kind"] = item.kind;
  putOptional(json, "inputFormat", item.inputFormat);
  json["cursor"] = item.cursor;
  putOptional(json, "audioBitrate", item.audioBitrate);
  putOptional(json, "videoBitrate", item.videoBitrate);
  putOptional(json, "frameRate", item.frameRate);
  putOptional(json, "audioRate", item.audioRate);
  putOptional(json, "audioChannels", item.audioChannels);
  json["duration"] = item.duration;
  json["width"] = item.width;
  json["height"] = item.height;
  json["audio"] = item.audio;
  json["preview"] = handleJson(item.preview);
  json["thumbnail"] = handleJson(item.thumbnail);
  json["settings"] = item.settings;
  json["status"] = statusWord(item.status);
  json["progress"] = item.progress;
  if (item.result) {
    // The result's duration is added only when the output has one.
    json["result"] = {{"url", handleJson(item.result->url)},
                      {"mimeType", item.result->output.mimeType},
                      {"bytes", item.result->output.bytes}};
    putOptional(json["result"], "duration", item.result->output.duration);
  } else {
    // A missing result is written as null, while a missing estimate below leaves its key out.
    json["result"] = nullptr;
  }
  putOptional(json, "error", item.error);
  if (item.estimate) {
    json["estimate"] = {{"low", item.estimate->low},
                        {"high", item.estimate->high},
                        {"method", item.estimate->method}};
  }
  putOptional(json, "sequenceSeconds", item.sequenceSeconds);
  return json;
}

nlohmann::json snapshotJson(const Workspace& workspace) {
  nlohmann::json state;
  nlohmann::json items = nlohmann::json::array();
  // Items are serialized in workspace order using the same itemJson that is used for the combined
  // output.
  for (const WorkspaceItem& item : workspace.items()) items.push_back(itemJson(item));
  state["items"] = std::move(items);
  state["selected"] = workspace.selected();
  state["editing"] = workspace.editing() ? nlohmann::json(*workspace.editing()) : nullptr;
  state["batchSession"] = workspace.batchSession();
  state["tab"] = workspace.tab();
  state["showFiles"] = workspace.showFiles();
  state["managingBatch"] = workspace.managingBatch();
  state["addPanelOpen"] = workspace.addPanelOpen();
  state["addPanelBaseline"] = workspace.addPanelBaseline();
  state["saveDocked"] = workspace.saveDocked();
  state["naming"] = workspace.naming();
  const SequenceDefaults& sequence = workspace.sequence();
  state["sequence"] = {{"seconds", sequence.seconds},
                       {"background", sequence.background},
                       {"transparent", sequence.transparent},
                       {"fps", sequence.fps}};
  // update merges the join fields into the top level of state rather than nesting them under a
  // key.
  state.update(joinJson(workspace.join()));
  state["batchLayers"] = workspace.batchLayers();
  state["combined"] =
      workspace.combined() ? itemJson(*workspace.combined()) : nlohmann::json(nullptr);
  state["fileAssistDrafts"] = workspace.fileAssistDrafts();
  state["batchAssistDraft"] = {{"prompt", workspace.batchAssistDraft().prompt},
                               {"ids", workspace.batchAssistDraft().ids}};
  state["savedPanels"] = workspace.savedPanels();
  nlohmann::json activity = nlohmann::json::array();
  for (const ActivityEntry& entry : workspace.activity()) {
    activity.push_back(
        {{"id", entry.id}, {"time", entry.time}, {"place", entry.place}, {"detail", entry.detail}});
  }
  state["activity"] = std::move(activity);
  state["active"] = workspace.activePlace();
  state["logOpen"] = workspace.logOpen();
  state["exporting"] = workspace.exporting();
  state["saving"] = workspace.saving();
  state["cancelRequested"] = workspace.cancelRequested();
  state["busy"] = workspace.busy();
  state["message"] = workspace.message();
  const std::int64_t now = workspace.clock().nowMs();
  nlohmann::json pending = nlohmann::json::array();
  for (const PendingDeletion& entry : workspace.pendingDeletions()) {
    pending.push_back({{"id", entry.item.id},
                       {"name", entry.item.name},
                       {"remainingMs", std::max<std::int64_t>(0, entry.deadlineMs - now)},
                       {"noticeShown", !entry.noticeDismissed}});
  }
  state["pendingDeletions"] = std::move(pending);
  if (const auto& preview = workspace.editedPreview()) {
    state["editedPreview"] = {{"sourceItemId", preview->sourceItemId},
                              {"output", handleJson(preview->output)}};
  } else {
    state["editedPreview"] = nullptr;
  }
  state["drag"] = workspace.drag() ? nlohmann::json(*workspace.drag()) : nullptr;

  nlohmann::json derived;
  derived["selectedItems"] = idList(workspace.selectedItems());
  derived["batchEditor"] = workspace.batchEditorShown();
  const WorkspaceItem* current = workspace.currentItem();
  derived["currentItem"] = current ? nlohmann::json(current->id) : nullptr;
  derived["targetItems"] = idList(workspace.targetItems());
  const std::optional<OutputFormat> common = workspace.commonFormat();
  // When there is no common format, an empty string is written rather than null.
  derived["commonFormat"] = common ? nlohmann::json(*common) : nlohmann::json("");
  const std::optional<ConversionSettings> panel = workspace.panelSettings();
  derived["panelSettings"] = panel ? nlohmann::json(*panel) : nlohmann::json(nullptr);
  derived["imageBatch"] = workspace.imageBatch();
  derived["combineImagesMode"] = workspace.combineImagesMode();
  derived["combinedOutputMode"] = combinedOutputMode(workspace);
  derived["byteBudget"] = kSessionByteBudget;
  derived["bytesInUse"] = workspace.bytesInUse();
  derived["bytesAvailable"] = workspace.bytesAvailable();
  derived["capabilities"] = {{"aac", workspace.capabilities().aac},
                             {"opus", workspace.capabilities().opus}};
  derived["savePanel"] = savePanelJson(workspace);
  // One panel context feeds both panel builders, so they see the same targets, tab and export
  // state.
  const PanelContext panels = panelContextOf(workspace);
  // The joined controls head the "Export Settings" panel.
  nlohmann::json settingsPanel = joinedPanelControls(workspace);
  for (nlohmann::json& control : settingsPanelJson(panels)) settingsPanel.push_back(std::move(control));
  derived["settingsPanel"] = std::move(settingsPanel);
  derived["editorPanel"] = editorPanelJson(panels);
  derived["enabled"] = enabledJson(workspace);
  // One estimator wrapping formulaEstimateOf is shared by the four builders below, so their size
  // estimates come from the same formula.
  const FormulaEstimate formula = [](const WorkspaceItem& item) { return formulaEstimateOf(item); };
  derived["previewPanel"] = previewPanelJson(workspace, formula);
  derived["audioPreview"] = audioPreviewJson(workspace, formula);
  derived["comparisons"] = comparisonsJson(workspace, formula);
  derived["batchSizeComparison"] = batchSizeComparisonJson(workspace, formula);
  derived["layersEditor"] = layersEditorJson(workspace);
  derived["undoWindowMs"] = kUndoWindowMs;
  derived["joined"] = joinedViewJson(workspace);
  derived["assistant"] = assistantPanelJson(workspace);
  derived["processingLog"] = processingLogJson(workspace);
  return {{"state", std::move(state)}, {"derived", std::move(derived)}};
}

}  // namespace zezido::workspace
