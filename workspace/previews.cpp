/*
 * Decides when the workspace asks the engine for a measured preview, an audio-section encode and
 * background size estimates, and applies their answers. Previews shares one Core, whose three sync
 * methods run on the strand after each workspace operation, either through the observer set by
 * attach or through sync. Each sync builds a request key from what its work depends on. An
 * unchanged key does nothing. A new key cancels that slot's job and, unless the views rest or the
 * needed operation is missing, starts a job that pauses, calls the engine on a pool thread with
 * copied inputs, and hands back an applier or posts closures that write into the workspace on the
 * strand.
 */
#include "workspace/previews.h"

#include "workspace/layers_editor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "engine/common/error.h"
#include "workspace/message_text.h"
#include "workspace/save_panel.h"
#include "workspace/workspace_strand.h"

namespace zezido::workspace {
namespace {

// Each kind of work has its own slot name, so cancelling one kind never stops the others.
constexpr const char* kPreviewSlot = "preview";
constexpr const char* kAudioSlot = "audio-preview";
constexpr const char* kEstimateSlot = "estimates";

// Waits `pause`, or less when the token fires first; then throws the cancellation if it fired.
void pauseOrCancel(const CancelToken& token, std::chrono::milliseconds pause) {
  // The mutex and condition sit behind a shared pointer so the cancel callback keeps them alive on
  // whatever thread runs it. The callback locks before notifying, and the wait predicate re-checks
  // the token, so a cancel that fires before the wait begins still ends it.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  CancelToken::Registration wake = token.onCancel([state] {
    std::lock_guard lock(state->first);
    state->second.notify_all();
  });
  {
    std::unique_lock lock(state->first);
    state->second.wait_for(lock, pause, [&token] { return token.cancelled(); });
  }
  // A timeout without cancellation returns normally; a cancelled token throws here.
  token.throwIfCancelled();
}

std::string settingsText(const ConversionSettings& settings) {
  // The JSON dump serves as a comparison key: two settings count as equal only when their dumps
  // match.
  return nlohmann::json(settings).dump();
}

MediaHandle handleOf(const std::optional<MediaBytes>& media) {
  // No media, or null bytes, gives an empty handle. The id stays empty because the bytes are not
  // yet published.
  if (!media || !media->bytes) return {};
  return MediaHandle{"", media->bytes, media->mimeType};
}

PreviewPictures picturesOf(const MeasuredPreview& result) {
  return PreviewPictures{handleOf(result.original), handleOf(result.output), handleOf(result.clip),
                         result.start,
                         result.end,
                         result.note,
                         result.error};
}

// The item the preview panel shows: the current item unless it is an audio item.
const WorkspaceItem* panelItemOf(const Workspace& workspace) {
  const WorkspaceItem* current = workspace.currentItem();
  return current && current->kind != ItemKind::kAudio ? current : nullptr;
}

const WorkspaceItem* audioItemOf(const Workspace& workspace) {
  const WorkspaceItem* current = workspace.currentItem();
  return current && current->kind == ItemKind::kAudio ? current : nullptr;
}

// What a request of the item depends on, beside its key: which item, and whether the views are
// resting (exporting or adding files).
std::string requestKeyOf(const WorkspaceItem& item, bool disabled) {
  // For example, item "a" gives "a|live|<settings>:2.5". Starting or ending an export flips the
  // key to or from "|rest|", so the next sync cancels or restarts the work.
  return item.id + (disabled ? "|rest|" : "|live|") + previewKeyOf(item);
}

// Background estimates run only in the Batch Editor, when not busy, and outside join and
// combine-images modes.
bool backgroundEstimatesRun(const Workspace& workspace) {
  return workspace.batchEditorShown() && !workspace.exportingOrBusy() && !joinMode(workspace) &&
         !workspace.combineImagesMode();
}

double effectiveStillSeconds(const Workspace& workspace, const WorkspaceItem& item) {
  // An item's own sequence seconds override the workspace default.
  return item.sequenceSeconds.value_or(workspace.sequence().seconds);
}

// Everything a background walk depends on: the selected items' settings, positions and
// durations, and the default image duration.
std::string estimateKeyOf(const Workspace& workspace) {
  // The key starts with the default image duration, then adds each selected item's id, settings,
  // cursor and own seconds ("-" when unset), in selectedItems order. A change to any of these
  // restarts the walk.
  std::string key = std::to_string(workspace.sequence().seconds);
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    key += "|" + item->id + ":" + settingsText(item->settings) + ":" +
           std::to_string(item->cursor) + ":" +
           (item->sequenceSeconds ? std::to_string(*item->sequenceSeconds) : "-");
  }
  return key;
}

// A still's displayable rendition made at intake: the preview's original picture.
std::optional<MediaBytes> stillPreviewOf(const WorkspaceItem& item) {
  if (item.kind != ItemKind::kImage || item.preview.empty()) return std::nullopt;
  return MediaBytes{item.preview.bytes, item.preview.mimeType};
}

bool stillToVideo(const WorkspaceItem& item) {
  return item.kind == ItemKind::kImage && item.settings.format &&
         isJoinVideo(*item.settings.format);
}

}  // namespace

// The section starts at the position, clamped into the trim and pulled back so that five seconds
// fit. With trim 10–30: cursor 12 gives 12–17, cursor 28 gives 25–30, and cursor 2 gives 10–15. A
// trim of 0–3 gives 0–3.
AudioSection audioSectionOf(const WorkspaceItem& item) {
  const double start = item.settings.start.value_or(0);
  const double end = item.settings.end.value_or(item.duration);
  const double length = end - start;
  AudioSection section;
  if (length <= 5) {
    section.start = start;
  } else {
    const double position = std::clamp(item.cursor, start, std::max(start, end - 0.02));
    section.start = std::max(start, std::min(position, end - 5));
  }
  section.end = std::min(end, section.start + 5);
  return section;
}

SizeEstimate audioSectionEstimate(const WorkspaceItem& item, std::int64_t sectionBytes) {
  const double start = item.settings.start.value_or(0);
  const double end = item.settings.end.value_or(item.duration);
  const double length = end - start;
  // A trim of five seconds or less is encoded whole, so its byte count is exact. Otherwise the
  // count is scaled by length/5: 40000 bytes over a 20 s trim gives 160000.
  if (length <= 5) return SizeEstimate{sectionBytes, sectionBytes, "Encoded audio · exact"};
  const auto bytes = static_cast<std::int64_t>(
      std::llround(static_cast<double>(sectionBytes) * length / 5));
  return SizeEstimate{bytes, bytes, "Measured five-second audio section · approximate"};
}

std::string previewKeyOf(const WorkspaceItem& item) {
  // The cursor goes through a JSON dump so the number's text matches the settings' serialisation.
  return settingsText(item.settings) + ":" + nlohmann::json(item.cursor).dump();
}

// The observer closure holds the Core by shared pointer, so its state lives as long as the strand
// keeps the observer, even after every Previews copy is gone.
struct Previews::Core {
  Core(WorkspaceStrand& owner, PreviewOperations ops, PreviewTimings times)
      : strand(owner), operations(std::move(ops)), timings(times) {}

  void syncPanel(Workspace& workspace);
  void syncAudio(Workspace& workspace);
  void syncEstimates(Workspace& workspace);

  WorkspaceStrand& strand;
  PreviewOperations operations;
  PreviewTimings timings;
  // Strand only: what the newest request of each kind was made for (empty: none).
  std::string panelRequest;
  std::string audioRequest;
  std::string estimateRequest;
};

Previews::Previews(WorkspaceStrand& strand, PreviewOperations operations, PreviewTimings timings)
    : core_(std::make_shared<Core>(strand, std::move(operations), timings)) {}

void Previews::attach() {
  // Order matters: the panel, audio and estimate syncs run in that order after every operation.
  core_->strand.addObserver([core = core_](Workspace& workspace) {
    core->syncPanel(workspace);
    core->syncAudio(workspace);
    core->syncEstimates(workspace);
  });
}

void Previews::sync(Workspace& workspace) {
  core_->syncPanel(workspace);
  core_->syncAudio(workspace);
  core_->syncEstimates(workspace);
}

void Previews::Core::syncPanel(Workspace& workspace) {
  const WorkspaceItem* item = panelItemOf(workspace);
  // Called before the early return so the panel always records which item it shows, or none.
  workspace.showPreviewOf(item ? item->id : "");
  if (!item) {
    if (!panelRequest.empty()) strand.cancelJob(kPreviewSlot);
    panelRequest.clear();
    return;
  }
  const bool disabled = workspace.exportingOrBusy();
  std::string request = requestKeyOf(*item, disabled);
  if (request == panelRequest) return;
  panelRequest = std::move(request);
  strand.cancelJob(kPreviewSlot);  // a newer change stops the wait and the encode at once

  const std::string id = item->id;
  // A missing estimate is filled at once with the formula estimate, which is cheap enough to run
  // on the strand. The item is then looked up again so the rest reads it as it stands after that
  // write.
  if (!item->estimate && operations.estimate) {
    workspace.setItemEstimate(id, operations.estimate(exportItemOf(*item), item->settings));
  }
  item = workspace.findItem(id);
  // Runs only when not resting, for a visual item (positive width), and when a measure operation
  // exists. previewRequested is called even when nothing runs, so the panel learns the new key.
  const bool run = !disabled && item->width > 0 && operations.measure;
  const std::string key = previewKeyOf(*item);
  workspace.previewRequested(key, run);
  if (!run) return;

  ExportItem source = exportItemOf(*item);
  ConversionSettings settings = resolvedSettings(item->settings, workspace.layerFiles());
  const double position = item->cursor;
  const std::optional<MediaBytes> still = stillPreviewOf(*item);
  strand.startJob(
      workspace, kPreviewSlot,
      [id](const Workspace& now) {
        const WorkspaceItem* shown = panelItemOf(now);
        return shown && shown->id == id ? previewKeyOf(*shown) : std::string();
      },
      [measure = operations.measure, pause = timings.previewPause, source = std::move(source),
       settings = std::move(settings), position, key, id, still](const CancelToken& token)
          -> WorkspaceStrand::Applier {
        // A change during the pause cancels the job before any engine work begins.
        pauseOrCancel(token, pause);
        try {
          MeasuredPreview result = measure(source, settings, position, token, still);
          return [result = std::move(result), key, id](Workspace& target) {
            // keepsShown is read before previewArrived changes the panel state. An error answer
            // that leaves an older preview shown therefore never writes an estimate.
            const bool keepsShown = result.error && target.previewPanel().shown;
            target.previewArrived(key, picturesOf(result));
            if (!keepsShown && result.estimate) target.setItemEstimate(id, result.estimate);
          };
        } catch (const std::exception& error) {
          // A cancelled failure is rethrown so that no applier runs. Any other error becomes a
          // previewFailed text.
          if (token.cancelled()) throw;
          return [text = errorText(error)](Workspace& target) { target.previewFailed(text); };
        }
      });
}

void Previews::Core::syncAudio(Workspace& workspace) {
  const WorkspaceItem* item = audioItemOf(workspace);
  workspace.showAudioPreviewOf(item ? item->id : "");
  if (!item) {
    if (!audioRequest.empty()) strand.cancelJob(kAudioSlot);
    audioRequest.clear();
    return;
  }
  const bool disabled = workspace.exportingOrBusy();
  std::string request = requestKeyOf(*item, disabled);
  if (request == audioRequest) return;
  audioRequest = std::move(request);
  strand.cancelJob(kAudioSlot);
  // Unlike the panel, the audio job does not depend on width. Its settings are narrowed to the
  // section so the engine encodes only that part.
  const bool run = !disabled && operations.convert;
  workspace.audioPreviewRequested(previewKeyOf(*item), run);
  if (!run) return;

  const std::string id = item->id;
  const AudioSection section = audioSectionOf(*item);
  ExportItem source = exportItemOf(*item);
  ConversionSettings settings = resolvedSettings(item->settings, workspace.layerFiles());
  settings.start = section.start;
  settings.end = section.end;
  // This copy serves audioSectionEstimate; its media handles and result are cleared because only
  // its settings and duration are read.
  WorkspaceItem facts = *item;  // for the estimate rule (settings and duration only)
  facts.preview = {};
  facts.thumbnail = {};
  facts.result.reset();
  strand.startJob(
      workspace, kAudioSlot,
      [id](const Workspace& now) {
        const WorkspaceItem* shown = audioItemOf(now);
        return shown && shown->id == id ? previewKeyOf(*shown) : std::string();
      },
      [convert = operations.convert, pause = timings.audioPause, source = std::move(source),
       settings = std::move(settings), section, id,
       facts = std::move(facts)](const CancelToken& token) -> WorkspaceStrand::Applier {
        pauseOrCancel(token, pause);
        try {
          ConversionOutput output = convert(source, settings, token);
          // The estimate is computed on the worker from the encoded byte count. The applier then
          // publishes the clip with an empty id, its section bounds and that estimate.
          const SizeEstimate estimate = audioSectionEstimate(facts, output.bytes);
          return [output = std::move(output), section, estimate, id](Workspace& target) {
            target.audioPreviewArrived(MediaHandle{"", output.blob, output.mimeType},
                                       section.start, section.end);
            target.setItemEstimate(id, estimate);
          };
        } catch (const std::exception& error) {
          if (token.cancelled()) throw;
          return [text = errorText(error)](Workspace& target) { target.audioPreviewFailed(text); };
        }
      });
}

void Previews::Core::syncEstimates(Workspace& workspace) {
  if (!backgroundEstimatesRun(workspace)) {
    if (!estimateRequest.empty()) strand.cancelJob(kEstimateSlot);
    estimateRequest.clear();
    return;
  }
  std::string request = estimateKeyOf(workspace);
  if (request == estimateRequest) return;
  estimateRequest = std::move(request);
  strand.cancelJob(kEstimateSlot);  // a newer change aborts the walk and starts the wait again

  // A snapshot of each selected item, taken now.
  struct Snapshot {
    std::string id;
    ExportItem source;
    ConversionSettings settings;
    std::string settingsKey;
    double position = 0;
    bool visual = false;
    std::optional<SizeEstimate> estimate;
    bool stillToVideo = false;
    double stillSeconds = 0;
    std::optional<MediaBytes> still;
  };
  std::vector<Snapshot> snapshots;
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    Snapshot snapshot{item->id,
                      exportItemOf(*item),
                      resolvedSettings(item->settings, workspace.layerFiles()),
                      settingsText(item->settings),
                      item->cursor,
                      item->width > 0,
                      item->estimate,
                      stillToVideo(*item),
                      effectiveStillSeconds(workspace, *item),
                      stillPreviewOf(*item)};
    // Sets the effective image duration on the export item, so a still converted to video uses the
    // workspace default when it has no duration of its own.
    snapshot.source.facts.sequenceSeconds = snapshot.stillSeconds;
    snapshots.push_back(std::move(snapshot));
  }
  // The key is already recorded, so an empty selection stays idle until something changes.
  if (snapshots.empty()) return;

  // Whether the item still stands as it did in its snapshot.
  auto unchanged = [](const Workspace& now, const Snapshot& snapshot) -> const WorkspaceItem* {
    const WorkspaceItem* item = now.findItem(snapshot.id);
    if (!item || settingsText(item->settings) != snapshot.settingsKey) return nullptr;
    if (snapshot.stillToVideo && effectiveStillSeconds(now, *item) != snapshot.stillSeconds) {
      return nullptr;
    }
    return item;
  };

  // A raw pointer; the strand outlives this object by the header's lifetime rule. Results are
  // posted back item by item, so estimates appear as the walk goes.
  WorkspaceStrand* owner = &strand;
  strand.startJob(
      workspace, kEstimateSlot, [](const Workspace&) { return std::string(); },
      [owner, operations = operations, pause = timings.estimatePause,
       snapshots = std::move(snapshots), unchanged](const CancelToken& token)
          -> WorkspaceStrand::Applier {
        pauseOrCancel(token, pause);
        for (const Snapshot& snapshot : snapshots) {
          token.throwIfCancelled();
          std::optional<SizeEstimate> formula;
          if (operations.estimate) formula = operations.estimate(snapshot.source, snapshot.settings);
          // A formula result is posted only when the snapshot had no estimate. It is written only
          // if the item still has none and still matches the snapshot. Each posted closure first
          // checks the token, so a walk cancelled after posting writes nothing.
          if (formula && !snapshot.estimate) {
            owner->post([token, snapshot, formula, unchanged](Workspace& target) {
              if (token.cancelled()) return;
              const WorkspaceItem* item = unchanged(target, snapshot);
              if (item && !item->estimate) target.setItemEstimate(snapshot.id, formula);
            });
          }
          const std::optional<SizeEstimate>& known = snapshot.estimate ? snapshot.estimate : formula;
          // A visual item is measured when its known estimate is missing or its method text starts
          // with "Target bitrate".
          const bool measure = snapshot.visual &&
                               (!known || known->method.starts_with("Target bitrate")) &&
                               operations.measure;
          if (!measure) continue;
          std::optional<SizeEstimate> measured;
          try {
            measured = operations
                           .measure(snapshot.source, snapshot.settings, snapshot.position, token,
                                    snapshot.still)
                           .estimate;
          } catch (const std::exception&) {
            // Cancellation is rethrown; any other failure skips just this item.
            token.throwIfCancelled();
            continue;  // failures are ignored
          }
          token.throwIfCancelled();
          if (!measured) continue;
          owner->post([token, snapshot, measured, unchanged](Workspace& target) {
            if (token.cancelled()) return;
            if (unchanged(target, snapshot)) target.setItemEstimate(snapshot.id, measured);
          });
        }
        // Every result has already been posted, so the job returns no applier.
        return nullptr;
      });
}

}  // namespace zezido::workspace
