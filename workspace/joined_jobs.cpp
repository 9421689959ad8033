/*
 * Keeps the background work of joined outputs in step with the workspace: the combined GIF
 * preview, the joined preview section and the audio comparison. After attach, each strand
 * notification runs the three sync steps, which compare a key derived from the workspace with what
 * was last requested or stored and cancel or restart their job slot when it differs. Jobs take
 * copies of their inputs on the strand, render with a cancel token and return an applier that
 * writes the result back after checking the output memory limit.
 */
#include "workspace/joined_jobs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/common/error.h"
#include "engine/join/join.h"
#include "workspace/export_run.h"
#include "workspace/joined.h"
#include "workspace/message_text.h"
#include "workspace/workspace_strand.h"

namespace zezido::workspace {
namespace {

// Waits `pause`, or less when the token fires first; then throws the cancellation if it fired.
void pauseOrCancel(const CancelToken& token, std::chrono::milliseconds pause) {
  // The callback holds the wait state by shared_ptr, so it never refers to this stack frame;
  // locking before notifying keeps the wake from slipping between the predicate check and the
  // wait.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  CancelToken::Registration wake = token.onCancel([state] {
    std::lock_guard lock(state->first);
    state->second.notify_all();
  });
  {
    std::unique_lock lock(state->first);
    state->second.wait_for(lock, pause, [&token] { return token.cancelled(); });
  }
  token.throwIfCancelled();
}

// Bytes held by every item result and the combined record; appliers add their new output to this
// and give up when the sum passes kOutputLimitBytes.
std::int64_t heldBytes(const Workspace& workspace) {
  std::int64_t total = 0;
  for (const WorkspaceItem& item : workspace.items()) {
    if (item.result && item.result->output.blob) {
      total += static_cast<std::int64_t>(item.result->output.blob->size());
    }
  }
  const std::optional<WorkspaceItem>& combined = workspace.combined();
  if (combined && combined->result && combined->result->output.blob) {
    total += static_cast<std::int64_t>(combined->result->output.blob->size());
  }
  return total;
}

std::int64_t sizeOf(const ConversionOutput& output) {
  return output.blob ? static_cast<std::int64_t>(output.blob->size()) : output.bytes;
}

}  // namespace

void cancelPreparingAudioComparison(WorkspaceStrand& strand, Workspace& workspace) {
  // Acts only while a comparison is being prepared, unlike cancelAudioComparison, which always
  // cancels and clears.
  if (!workspace.joinedCaches().audio.preparing) return;
  strand.cancelJob(kAudioComparisonSlot);
  workspace.clearAudioComparison();
}

struct JoinedJobs::Core {
  Core(WorkspaceStrand& owner, JoinedTimings times) : strand(owner), timings(times) {}

  void syncGifPreview(Workspace& workspace);
  void syncAudio(Workspace& workspace);
  void syncPreview(Workspace& workspace);

  WorkspaceStrand& strand;
  JoinedTimings timings;
  std::string gifRequest;  // strand only: the legacy key of the pending render (empty: none)
  std::string previewRequest;  // strand only: the joined preview key of the newest request
};

JoinedJobs::JoinedJobs(WorkspaceStrand& strand, JoinedTimings timings)
    : core_(std::make_shared<Core>(strand, timings)) {}

void JoinedJobs::attach() {
  // The observer captures the shared Core rather than this, so it stays valid as long as the
  // strand keeps the observer.
  core_->strand.addObserver([core = core_](Workspace& workspace) {
    core->syncGifPreview(workspace);
    core->syncAudio(workspace);
    core->syncPreview(workspace);
  });
}

void JoinedJobs::sync(Workspace& workspace) {
  core_->syncGifPreview(workspace);
  core_->syncAudio(workspace);
  core_->syncPreview(workspace);
}

void JoinedJobs::Core::syncGifPreview(Workspace& workspace) {
  const std::string legacy = legacyKey(workspace);
  const std::optional<CombinedGifPreview>& stored = workspace.joinedCaches().gifPreview;
  // With no legacy key there is nothing to preview, so a stored preview is dropped.
  if (legacy.empty() && stored) workspace.setCombinedGifPreview(std::nullopt);
  // A render is wanted only for a legacy key the stored preview does not already answer, and never
  // while exporting or busy.
  const bool wanted = !legacy.empty() && !workspace.exportingOrBusy() &&
                      !(stored && stored->legacyKey == legacy);
  if (!wanted) {
    // Clearing gifRequest lets the same key start again once it is wanted.
    if (!gifRequest.empty()) strand.cancelJob(kCombinedGifPreviewSlot);
    gifRequest.clear();
    return;
  }
  if (gifRequest == legacy) return;
  gifRequest = legacy;
  strand.cancelJob(kCombinedGifPreviewSlot);
  const std::optional<join::SlideshowOptions> options = combinedImagesOptions(workspace);
  // gifRequest stays set, so the same key is not tried again until it changes.
  if (!options) return;
  strand.startJob(
      workspace, kCombinedGifPreviewSlot, [](const Workspace& now) { return legacyKey(now); },
      [items = joinItemsOf(workspace), options = *options, pause = timings.gifPreviewPause,
       legacy](const CancelToken& token) -> WorkspaceStrand::Applier {
        pauseOrCancel(token, pause);
        ConversionOutput output = join::combineImages(items, options, {}, token);
        return [legacy, output = std::move(output)](Workspace& target) {
          // A preview that would pass the limit is dropped; gifRequest still equals the key, so no
          // new render starts for it.
          if (heldBytes(target) + sizeOf(output) > static_cast<std::int64_t>(kOutputLimitBytes)) {
            return;
          }
          target.setCombinedGifPreview(CombinedGifPreview{legacy, output});
        };
      });
}

void JoinedJobs::Core::syncAudio(Workspace& workspace) {
  const AudioComparisonState& audio = workspace.joinedCaches().audio;
  if (audio.joinedKey.empty()) return;
  // A comparison made for another joined key describes a changed sequence, so it is cancelled and
  // cleared.
  if (audio.joinedKey == joinedKey(workspace)) return;
  strand.cancelJob(kAudioComparisonSlot);
  workspace.clearAudioComparison();
}

void JoinedJobs::Core::syncPreview(Workspace& workspace) {
  std::string request = joinedPreviewKey(workspace);
  // Only a change of key restarts the job; the newest key is remembered even when empty.
  if (request == previewRequest) return;
  previewRequest = request;
  strand.cancelJob(kJoinedPreviewSlot);
  if (request.empty()) {
    // Without a video record nothing is shown; during a run the shown section stays.
    if (!joinedPreviewItem(workspace)) workspace.clearJoinedPreview();
    return;
  }
  workspace.joinedPreviewRequested(request, true);
  JoinedPreviewWork work = joinedPreviewWork(workspace);
  strand.startJob(
      workspace, kJoinedPreviewSlot, [](const Workspace& now) { return joinedPreviewKey(now); },
      [work = std::move(work), pause = timings.previewPause,
       request](const CancelToken& token) -> WorkspaceStrand::Applier {
        pauseOrCancel(token, pause);
        // Renders the output clip, then the original clip of the same one-second section; the
        // section bounds travel with the pictures.
        try {
          ConversionOutput output =
              join::joinMedia(work.items, work.format, {}, token, join::kDefaultMaxBytes,
                              kJoinLargestSide, work.seconds, work.options);
          ConversionOutput original =
              join::joinMedia(work.references, work.originalFormat, {}, token,
                              join::kDefaultMaxBytes, kJoinLargestSide, work.seconds,
                              work.originalOptions);
          PreviewPictures pictures;
          pictures.original = MediaHandle{"", original.blob, original.mimeType};
          pictures.clip = MediaHandle{"", output.blob, output.mimeType};
          pictures.start = work.section.start;
          pictures.end = work.section.end;
          return [request, pictures = std::move(pictures)](Workspace& target) mutable {
            target.joinedPreviewArrived(request, std::move(pictures));
          };
        } catch (const EngineError& error) {
          // Cancellation is rethrown rather than shown; other engine errors become the preview's
          // failure text.
          if (error.isAbort()) throw;
          return [text = error.printed()](Workspace& target) { target.joinedPreviewFailed(text); };
        }
      });
}

void JoinedJobs::prepareAudioComparison(Workspace& workspace) {
  const std::optional<WorkspaceItem> record = outputRecord(workspace);
  const std::string key = joinedKey(workspace);
  // The refusals come in this order: export, busy, an audio record with a joined key, then the
  // length limit.
  if (workspace.exporting()) workspace.refuse(std::string(kExportInProgressMessage));
  if (workspace.busy()) workspace.refuse(waitMessage(false, "previewing the joined audio"));
  if (!record || record->kind != ItemKind::kAudio || key.empty()) {
    workspace.refuse("Choose an audio output to compare the joined sequence.");
  }
  if (joinedTooLong(workspace)) workspace.refuse(joinedLimitMessage(joinedLimitSeconds(workspace)));

  WorkspaceStrand& strand = core_->strand;
  strand.cancelJob(kAudioComparisonSlot);
  workspace.audioComparisonStarted(key);

  struct Progress {
    std::atomic<double> fraction{0};
    std::atomic<bool> queued{false};
  };
  auto progress = std::make_shared<Progress>();
  // Progress reports are coalesced: the newest fraction is stored and at most one update is
  // queued; the queued task clears the flag before reading. Example: 0.2, 0.3 and 0.4 reported
  // before it runs yield one update showing 0.4.
  ExportProgress post = [&strand, progress](double fraction) {
    progress->fraction.store(std::clamp(fraction, 0.0, 1.0));
    if (progress->queued.exchange(true)) return;
    strand.post([progress](Workspace& target) {
      progress->queued.store(false);
      target.audioComparisonProgress(progress->fraction.load());
    });
  };
  const join::JoinWindow window = joinedWindow(workspace);
  join::JoinOptions originalOptions;
  // The original renders the reference items over the same window as the output.
  originalOptions.reference = true;
  originalOptions.window = window;
  strand.startJob(
      workspace, kAudioComparisonSlot, [](const Workspace& now) { return joinedKey(now); },
      [items = joinItemsOf(workspace), references = referenceItemsOf(workspace),
       format = record->settings.format.value_or(OutputFormat::kWav),
       seconds = workspace.sequence().seconds, options = renderOptions(workspace, window),
       originalOptions, post](const CancelToken& token) -> WorkspaceStrand::Applier {
        try {
          // The output fills progress 0 to 0.5 and the WAV original 0.5 to 1, e.g. the original at
          // 40 % shows 0.7.
          ConversionOutput output = join::joinMedia(
              items, format, [post](double p) { post(p * 0.5); }, token, join::kDefaultMaxBytes,
              kJoinLargestSide, seconds, options);
          ConversionOutput original = join::joinMedia(
              references, OutputFormat::kWav, [post](double p) { post(0.5 + p * 0.5); }, token,
              join::kDefaultMaxBytes, kJoinLargestSide, seconds, originalOptions);
          return [output = std::move(output), original = std::move(original)](Workspace& target) {
            // Both clips together must fit under the limit with what is already held; otherwise
            // the comparison fails with the limit message.
            if (heldBytes(target) + sizeOf(output) + sizeOf(original) >
                static_cast<std::int64_t>(kOutputLimitBytes)) {
              target.audioComparisonFailed(
                  EngineError(std::string(kAudioComparisonLimitMessage)).printed());
              return;
            }
            target.audioComparisonReady(output, MediaHandle{"", original.blob, original.mimeType},
                                        MediaHandle{"", output.blob, output.mimeType});
          };
        } catch (const EngineError& error) {
          // Cancellation propagates; other engine errors and standard exceptions end the
          // comparison with their text.
          if (error.isAbort()) throw;
          return [text = error.printed()](Workspace& target) { target.audioComparisonFailed(text); };
        } catch (const std::exception& error) {
          return [text = errorText(error)](Workspace& target) {
            target.audioComparisonFailed(text);
          };
        }
      });
}

void JoinedJobs::cancelAudioComparison(Workspace& workspace) {
  core_->strand.cancelJob(kAudioComparisonSlot);
  workspace.clearAudioComparison();
}

}  // namespace zezido::workspace
