#pragma once
// Joined and combined outputs of the Batch Editor: when the selected files are joined into one
// output (join mode) or a batch of stills becomes one animation or video (combine-images mode),
// the output record that stands for that one output, the joined timeline with its window and
// trim, still-image durations, the output frame and its error, the background, the limits, the
// keys that decide whether a cached result still stands, and the render steps of the combined
// export runner.
//
// Everything here except the operations at the end is derived from the workspace state and
// recomputed on every call; only the workspace's own fields are stored.
//
// Thread rules: every function runs on the workspace strand with the strand's Workspace. The
// render steps it answers run on a pool thread and hold only copies (settings) and shared bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/join/join.h"
#include "workspace/export_run.h"
#include "workspace/workspace.h"

namespace zezido::workspace {

inline constexpr std::string_view kJoinedOutputId = "joined-output";
inline constexpr std::string_view kCombinedOutputId = "combined-output";
inline constexpr std::string_view kGifFrameMessage = "Choose GIF dimensions up to 640 × 960 pixels.";
inline constexpr std::string_view kNoJoinedPreviewMessage = "No joined video to preview.";
inline constexpr std::string_view kAudioComparisonLimitMessage =
    "The full audio comparison exceeds the 150 MB memory limit. Shorten the sequence.";
inline constexpr int kJoinLargestSide = join::kDefaultMaxSide;

// ---- Modes ---------------------------------------------------------------------------------------

// selectionJoinKind of the selected files in the Batch Editor; nullopt elsewhere.
std::optional<join::JoinKind> batchMediaKind(const Workspace& workspace);
// Join mode: joinSelected, a batch media kind and not combine-images mode.
bool joinModeActive(const Workspace& workspace);
bool joinedModeActive(const Workspace& workspace);  // join or combine-images mode
// "Individual files" and "Join into one file" of the batch export choice.
void chooseIndividualFiles(Workspace& workspace);
void chooseJoin(Workspace& workspace);

// "mp4", "webm", "gif" for a video batch; then the audio formats when there is joined sound or
// the batch is audio ("m4a" only with AAC, "ogg" only with Opus).
std::vector<OutputFormat> allowedJoinedFormats(const Workspace& workspace);
// joinVideoFormat if allowed, else the common format if allowed, else the first allowed, else wav.
OutputFormat joinedOutputFormat(const Workspace& workspace);
// The joined format in join mode, else the common format.
std::optional<OutputFormat> effectiveFormat(const Workspace& workspace);
// "Animated GIF · no audio", "MP4 video", "WAV audio".
std::string joinedFormatLabel(OutputFormat format);
// Sets joinVideoFormat (refused while exporting or busy, ignored when not allowed).
void setJoinedFormat(Workspace& workspace, OutputFormat format);

// A selected file is audible (joinedAudio); there is joined sound when one is, or when a batch
// layer is an enabled audio layer.
bool joinedSound(const Workspace& workspace);

// ---- Timeline -----------------------------------------------------------------------------------

struct JoinedSegment {
  const WorkspaceItem* item = nullptr;
  double start = 0;
  double end = 0;
};
std::vector<JoinedSegment> joinedSegments(const Workspace& workspace);
double joinedTotal(const Workspace& workspace);
join::JoinWindow joinedWindow(const Workspace& workspace);
// The joined trim timeline's change: start and end as given; an end within 0.005 s of the total
// clears it. The joined preview position follows the changed side.
void changeJoinedTrim(Workspace& workspace, std::optional<double> start, std::optional<double> end);
void setJoinedPreviewPosition(Workspace& workspace, double seconds);

// 15 s for GIF in join mode, 60 s for MP4 or WebM, else 120 s. The GIF limit applies to every
// GIF output, combine-images mode included (the slideshow's own 60 s bound is looser).
double joinedLimitSeconds(const Workspace& workspace);
bool joinedTooLong(const Workspace& workspace);
std::string joinedLimitMessage(double limitSeconds);

// ---- Still-image durations ----------------------------------------------------------------------

double effectiveStillSeconds(const Workspace& workspace, const WorkspaceItem& item);
// Ignored outside 0.1-10 s or when unchanged; clears the outputs of image items without their
// own duration whose output is MP4 or WebM.
void setDefaultImageDuration(Workspace& workspace, double seconds);
// The image duration dialog's Save: invalid values are refused with the field's message.
void saveImageDuration(Workspace& workspace, const std::string& id, double seconds,
                       bool setAsDefault);
void useDefaultImageDuration(Workspace& workspace, const std::string& id);
// Whether an item shows the still-image duration button.
bool showsDurationButton(const Workspace& workspace, const WorkspaceItem& item);
// "<seconds> second" for exactly 1, else "<seconds> seconds" (seconds as written by JSON).
std::string durationButtonName(const WorkspaceItem& item, double seconds);
// frames per second of combine-images video outputs: whole numbers 1-30 only.
void setSequenceFps(Workspace& workspace, double fps);

// ---- Frame --------------------------------------------------------------------------------------

const WorkspaceItem* referenceFile(const Workspace& workspace);
TargetFrame defaultJoinedFrame(const Workspace& workspace);
std::optional<ResizeConfig> resizeConfigInForce(const Workspace& workspace);
void setResizeConfig(Workspace& workspace, const std::optional<ResizeConfig>& config);
// The output frame, or the frame error's message; both empty outside a mode with a reference
// file and a visual effective format.
struct FrameOutcome {
  std::optional<TargetFrame> frame;
  std::optional<std::string> error;
};
FrameOutcome joinedOutputFrame(const Workspace& workspace);

OutputBackground joinedBackground(const Workspace& workspace);
void setJoinedBackground(Workspace& workspace, const OutputBackground& background);
bool backgroundMatters(const Workspace& workspace);
bool transparencyAllowed(const Workspace& workspace);

// ---- Records, options and keys ------------------------------------------------------------------

// The joined output record in join mode, the combined-images record in combine-images mode.
std::optional<WorkspaceItem> outputRecord(const Workspace& workspace);
std::optional<join::SlideshowOptions> combinedImagesOptions(const Workspace& workspace);
bool legacyGifPath(const Workspace& workspace);
std::string legacyKey(const Workspace& workspace);
std::string joinedKey(const Workspace& workspace);
join::JoinOptions renderOptions(const Workspace& workspace, const join::JoinWindow& window);

// The selected files as the engine takes them.
std::vector<join::JoinItem> joinItemsOf(const Workspace& workspace);
// The same files with their settings overlaid on the defaults, without layers, colour edit or
// output background, and not muted: the original side of comparisons.
std::vector<join::JoinItem> referenceItemsOf(const Workspace& workspace);

// The render steps given to the combined export runner. Each is refused (EngineError) now, on
// the strand, without a record, when too long, or with a frame error.
RenderStep renderJoinedOutput(Workspace& workspace);
RenderStep renderCombinedImages(Workspace& workspace);

// ---- Joined preview ----------------------------------------------------------------------------

// The one-second section the joined preview renders around the joined preview position.
join::JoinWindow joinedPreviewSection(const Workspace& workspace);
// The record as the preview panel shows it (video-kind records with a joined key): duration the
// total, cursor the position inside the window, settings trimmed to the window, no resize.
std::optional<WorkspaceItem> joinedPreviewItem(const Workspace& workspace);
// What a joined preview is made for: the joined key and the section; empty when none applies
// (no preview item, a frame error, a run or an intake under way).
std::string joinedPreviewKey(const Workspace& workspace);
// The section's output and original clips (the preview panel's clip and original). Fails with
// the frame error, or kNoJoinedPreviewMessage without a record or reference file.
struct JoinedPreviewWork {
  std::vector<join::JoinItem> items;
  std::vector<join::JoinItem> references;
  OutputFormat format = OutputFormat::kMp4;
  OutputFormat originalFormat = OutputFormat::kMp4;
  double seconds = 1;
  join::JoinOptions options;
  join::JoinOptions originalOptions;
  join::JoinWindow section;
};
JoinedPreviewWork joinedPreviewWork(Workspace& workspace);

// ---- Totals -------------------------------------------------------------------------------------

std::optional<std::int64_t> knownTotalBytes(const Workspace& workspace);
std::optional<std::int64_t> estimatedTotalBytes(const Workspace& workspace);

// ---- GIF dimension controls of the joined GIF ---------------------------------------------------

// "gifFps" (whole 1-30), "gifColors", "gifLoop" ("forever", "once", "repeat"), "gifRepeat"
// (whole 1-100). Values outside are ignored.
void setJoinedGifOption(Workspace& workspace, std::string_view option, const nlohmann::json& value);

}  // namespace zezido::workspace
