/*
 * Builds the state and the render work for a batch export that merges the selected workspace items
 * into a single output, either by joining media (join mode) or by combining still images
 * (combine-images mode). Mode queries decide which output formats are allowed. The timeline
 * functions lay the selected items end to end and clip a trim window over them. The frame and
 * background functions derive the output picture. The record and key functions build a synthetic
 * WorkspaceItem and JSON fingerprints that are compared against cached outputs. The render
 * functions return closures that capture their inputs when they are built. Setters call
 * refuseWhileExportingOrBusy first and write state back only when it differs, and most queries
 * recompute one another from the workspace rather than storing results here.
 */
#include "workspace/joined.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "engine/layers/layer.h"
#include "workspace/layers_editor.h"
#include "workspace/save_panel.h"
#include "workspace/trim_timeline.h"

namespace zezido::workspace {
namespace {

// An end handle within this distance of the sequence total is stored as "no end", so the window
// keeps following the total when clips change.
constexpr double kTrimSnapSeconds = 0.005;
// Smallest width of the joined window, and also the smallest value the window end may take, even
// when the total is zero.
constexpr double kMinWindowSeconds = 0.01;
// Tolerance so that a window whose length equals the limit, give or take floating error, does not
// count as too long.
constexpr double kTooLongSlack = 1e-8;

// False when there is no format; otherwise whatever isJoinVisual says about it.
bool isVideoOrGifFormat(const std::optional<OutputFormat>& format) {
  return format && isJoinVisual(*format);
}

// Resolves the shared batch layers against the workspace layer files and parses each one. Entries
// that throw while parsing are dropped, so the result can be shorter than batchLayers() and every
// caller sees only parseable layers.
std::vector<layers::Layer> batchLayerList(const Workspace& workspace) {
  std::vector<layers::Layer> out;
  // Layer files travel by id in the workspace; the engine takes their bytes.
  for (const nlohmann::json& json : resolvedLayers(workspace.batchLayers(), workspace.layerFiles())) {
    try {
      out.push_back(layers::layerFromJson(json));
    } catch (const std::exception&) {
      // A layer the editor has not finished is not part of any output.
    }
  }
  return out;
}

// Works on the parsed list, so an enabled layer that fails to parse counts as absent here too.
bool anyEnabledBatchLayer(const Workspace& workspace) {
  return layers::hasEnabledLayer(batchLayerList(workspace));
}

// An absent frame becomes JSON null rather than a missing key, which keeps the shape of joinedKey
// fixed.
nlohmann::json frameJson(const std::optional<TargetFrame>& frame) {
  if (!frame) return nullptr;
  return {{"width", frame->width}, {"height", frame->height}, {"fit", frame->fit}};
}

// Serialises every slideshow option into one object for the keys. The optional repeat, colours and
// dither fields are written as null when unset, so two option sets differ in the key exactly when
// a field differs.
nlohmann::json slidesJson(const std::optional<join::SlideshowOptions>& options) {
  if (!options) return nullptr;
  nlohmann::json json{{"format", options->format},   {"seconds", options->seconds},
                      {"width", options->width},     {"height", options->height},
                      {"fit", options->fit},         {"fps", options->fps},
                      {"quality", options->quality}, {"loop", options->loop},
                      {"background", options->background},
                      {"transparent", options->transparent}};
  json["repeat"] = options->repeat ? nlohmann::json(*options->repeat) : nlohmann::json(nullptr);
  json["colors"] = options->colors ? nlohmann::json(*options->colors) : nlohmann::json(nullptr);
  json["dither"] = options->dither ? nlohmann::json(*options->dither) : nlohmann::json(nullptr);
  return json;
}

// Null for an unset value, the number otherwise, used for per-item hold seconds in the keys.
nlohmann::json optionalJson(const std::optional<double>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The settings of `item` written over `base`: the fields the item sets win.
ConversionSettings overlaid(const ConversionSettings& base, const ConversionSettings& item) {
  // Merging happens on the JSON forms: each key in the item's JSON replaces the base's key, keys
  // found only in the base are kept, and the merged object is parsed back into settings.
  nlohmann::json merged = base;
  const nlohmann::json own = item;
  for (const auto& [key, value] : own.items()) merged[key] = value;
  return merged.get<ConversionSettings>();
}

// Compares the two ratios by cross-multiplying in 64-bit, avoiding division and int overflow.
// Example: a 1920x1080 item against a 1280x720 frame gives 1920*720 = 1382400 and 1080*1280 =
// 1382400, so the aspects match.
bool sameAspect(int width, int height, const TargetFrame& frame) {
  return static_cast<std::int64_t>(width) * frame.height ==
         static_cast<std::int64_t>(height) * frame.width;
}

}  // namespace

// ---- Modes -------------------------------------------------------------------------------------

std::optional<join::JoinKind> batchMediaKind(const Workspace& workspace) {
  // No kind while the batch editor is hidden; otherwise join::selectionJoinKind decides from the
  // facts of the selected items, in selection order.
  if (!workspace.batchEditorShown()) return std::nullopt;
  std::vector<ItemFacts> facts;
  for (const WorkspaceItem* item : workspace.selectedItems()) facts.push_back(factsOf(*item));
  return join::selectionJoinKind(facts);
}

bool joinModeActive(const Workspace& workspace) { return joinMode(workspace); }

// True in either merged mode, unlike joinModeActive, which covers join mode only.
bool joinedModeActive(const Workspace& workspace) {
  return joinMode(workspace) || workspace.combineImagesMode();
}

// Switches the batch to one file per item and turns off joining; setJoin runs only when the state
// actually changes, so a repeated choice writes nothing.
void chooseIndividualFiles(Workspace& workspace) {
  workspace.refuseWhileExportingOrBusy("changing the batch export");
  JoinState join = workspace.join();
  join.joinSelected = false;
  join.individualSlides = true;
  if (join != workspace.join()) workspace.setJoin(std::move(join));
}

// Switches to joining. A stored joined format that is still allowed is kept; otherwise the
// selection's common format is adopted if it is allowed; otherwise the stored value stays and
// joinedOutputFormat falls back later.
void chooseJoin(Workspace& workspace) {
  workspace.refuseWhileExportingOrBusy("changing the batch export");
  JoinState join = workspace.join();
  join.joinSelected = true;
  join.individualSlides = false;
  const std::vector<OutputFormat> allowed = allowedJoinedFormats(workspace);
  auto isAllowed = [&](const std::optional<OutputFormat>& format) {
    return format && std::find(allowed.begin(), allowed.end(), *format) != allowed.end();
  };
  const std::optional<OutputFormat> common = workspace.commonFormat();
  if (!isAllowed(join.joinVideoFormat) && isAllowed(common)) join.joinVideoFormat = common;
  if (join != workspace.join()) workspace.setJoin(std::move(join));
}

// True as soon as any selected item contributes audio per join::joinedAudio; otherwise true only
// if some enabled, parseable batch layer carries audio.
bool joinedSound(const Workspace& workspace) {
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    if (join::joinedAudio(factsOf(*item), item->settings)) return true;
  }
  return layers::hasEnabledAudio(batchLayerList(workspace));
}

// Empty while no media kind is known. A video selection starts with MP4, WebM and GIF. Audio
// formats are appended for an audio selection, or whenever the joined result has sound, so silent
// video offers video formats only. M4A and OGG depend on the aac and opus capabilities. The order
// matters because joinedOutputFormat falls back to the first entry. Example: video with sound, aac
// but no opus gives MP4, WebM, GIF, WAV, MP3, M4A.
std::vector<OutputFormat> allowedJoinedFormats(const Workspace& workspace) {
  const std::optional<join::JoinKind> kind = batchMediaKind(workspace);
  if (!kind) return {};
  std::vector<OutputFormat> formats;
  if (*kind == join::JoinKind::kVideo) {
    formats = {OutputFormat::kMp4, OutputFormat::kWebm, OutputFormat::kGif};
  }
  if (*kind == join::JoinKind::kAudio || joinedSound(workspace)) {
    formats.push_back(OutputFormat::kWav);
    formats.push_back(OutputFormat::kMp3);
    if (workspace.capabilities().aac) formats.push_back(OutputFormat::kM4a);
    if (workspace.capabilities().opus) formats.push_back(OutputFormat::kOgg);
  }
  return formats;
}

// Preference order: the stored joined format, then the selection's common format, then the first
// allowed format. The function returns WAV only when nothing is allowed at all.
OutputFormat joinedOutputFormat(const Workspace& workspace) {
  const std::vector<OutputFormat> allowed = allowedJoinedFormats(workspace);
  auto isAllowed = [&](const std::optional<OutputFormat>& format) {
    return format && std::find(allowed.begin(), allowed.end(), *format) != allowed.end();
  };
  if (isAllowed(workspace.join().joinVideoFormat)) return *workspace.join().joinVideoFormat;
  const std::optional<OutputFormat> common = workspace.commonFormat();
  if (isAllowed(common)) return *common;
  if (!allowed.empty()) return allowed.front();
  return OutputFormat::kWav;
}

// In join mode this is the resolved joined format; in every other mode, including combine-images,
// it is the selection's common format.
std::optional<OutputFormat> effectiveFormat(const Workspace& workspace) {
  if (joinMode(workspace)) return joinedOutputFormat(workspace);
  return workspace.commonFormat();
}

// GIF gets a fixed label. Any other format gets its word in upper case, followed by " video" or "
// audio" depending on isJoinVideo.
std::string joinedFormatLabel(OutputFormat format) {
  if (format == OutputFormat::kGif) return "Animated GIF · no audio";
  std::string word(wordOf(format));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return word + (isJoinVideo(format) ? " video" : " audio");
}

// A format outside the allowed list, or one equal to the stored format, is ignored without a
// refusal.
void setJoinedFormat(Workspace& workspace, OutputFormat format) {
  workspace.refuseWhileExportingOrBusy("changing the joined output type");
  const std::vector<OutputFormat> allowed = allowedJoinedFormats(workspace);
  if (std::find(allowed.begin(), allowed.end(), format) == allowed.end()) return;
  JoinState join = workspace.join();
  if (join.joinVideoFormat == format) return;
  join.joinVideoFormat = format;
  workspace.setJoin(std::move(join));
}

// ---- Timeline ----------------------------------------------------------------------------------

double effectiveStillSeconds(const Workspace& workspace, const WorkspaceItem& item) {
  // The item's own hold time if it has one, otherwise the sequence default.
  return item.sequenceSeconds.value_or(workspace.sequence().seconds);
}

// Segments follow selection order, and each starts where the previous one ended. Images last their
// still seconds; other items last their trimmed span, with end defaulting to the duration and
// start to 0. Negative spans become 0, so a reversed trim adds no time and does not pull later
// segments back. Example: a 2 s image, then a video trimmed from 1 to 4, gives [0,2] and [2,5].
std::vector<JoinedSegment> joinedSegments(const Workspace& workspace) {
  std::vector<JoinedSegment> segments;
  double at = 0;
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    double length = 0;
    if (item->kind == ItemKind::kImage) {
      length = effectiveStillSeconds(workspace, *item);
    } else {
      length = item->settings.end.value_or(item->duration) - item->settings.start.value_or(0);
    }
    length = std::max(0.0, length);
    segments.push_back({item, at, at + length});
    at += length;
  }
  return segments;
}

double joinedTotal(const Workspace& workspace) {
  const std::vector<JoinedSegment> segments = joinedSegments(workspace);
  // The last segment's end is the total length; an empty selection gives 0.
  return segments.empty() ? 0 : segments.back().end;
}

join::JoinWindow joinedWindow(const Workspace& workspace) {
  const double total = joinedTotal(workspace);
  const JoinedTrim& trim = workspace.join().joinedTrim;
  // The end is the trim end, or the total when unset, capped at the total and floored at
  // kMinWindowSeconds. With an empty selection this gives a 0 to 0.01 window that is longer than
  // the total.
  const double end = std::max(kMinWindowSeconds, std::min(trim.end.value_or(total), total));
  // The start is clamped to keep the window at least kMinWindowSeconds wide and never below 0.
  // Example: total 5, trim start 4.999, no end gives end 5 and start min(4.999, 4.99) = 4.99.
  const double start = std::max(0.0, std::min(trim.start, end - kMinWindowSeconds));
  return {start, end};
}

// Either handle may be omitted to leave it untouched. After storing, the preview moves to the new
// start for a start edit, or to one second before the new end (not before the start) for an end
// edit. Example: an end dragged to 10 with start 2 puts the preview at 9.
void changeJoinedTrim(Workspace& workspace, std::optional<double> start,
                      std::optional<double> end) {
  workspace.refuseWhileExportingOrBusy("trimming the joined output");
  JoinState join = workspace.join();
  // Proposed handle values (dragged, stepped or typed on the joined timeline) land as the trim
  // timeline lands them: hundredths, inside the sequence, a step from the other handle.
  const join::JoinWindow before = joinedWindow(workspace);
  const double total = joinedTotal(workspace);
  // Both handles are clamped against the window as it was before this call, so when both are given
  // the end is checked against the old start, not the new one.
  if (start) start = clampTrim(TrimHandle::kStart, *start, before.start, before.end, total);
  if (end) end = clampTrim(TrimHandle::kEnd, *end, before.start, before.end, total);
  if (start) join.joinedTrim.start = *start;
  if (end) {
    // Snapping to an unset end here is what lets the window keep tracking the total afterwards.
    if (std::abs(*end - total) <= kTrimSnapSeconds) {
      join.joinedTrim.end.reset();
    } else {
      join.joinedTrim.end = *end;
    }
  }
  if (join != workspace.join()) workspace.setJoin(std::move(join));
  // The window is read again after setJoin because joinedWindow normalises the stored trim, and
  // the preview must land inside the normalised window.
  const join::JoinWindow after = joinedWindow(workspace);
  if (start) workspace.setJoinedPreviewPosition(after.start);
  if (end) workspace.setJoinedPreviewPosition(std::max(after.start, after.end - 1));
}

void setJoinedPreviewPosition(Workspace& workspace, double seconds) {
  // Only an export blocks this; unlike the other setters, a busy workspace still accepts preview
  // moves.
  if (workspace.exporting()) workspace.refuse(waitMessage(true, "moving the preview position"));
  workspace.setJoinedPreviewPosition(seconds);
}

// The limit follows the effective format: GIF, then any other join video format, and the audio
// limit for everything else, including no format.
double joinedLimitSeconds(const Workspace& workspace) {
  const std::optional<OutputFormat> format = effectiveFormat(workspace);
  if (format == OutputFormat::kGif) return join::kMaxJoinGifSeconds;
  if (format && isJoinVideo(*format)) return join::kMaxJoinVideoSeconds;
  return join::kMaxJoinAudioSeconds;
}

bool joinedTooLong(const Workspace& workspace) {
  // Outside both merged modes nothing is too long; inside them the trimmed window length is
  // measured, not the raw total.
  if (!joinedModeActive(workspace)) return false;
  const join::JoinWindow window = joinedWindow(workspace);
  return window.end - window.start > joinedLimitSeconds(workspace) + kTooLongSlack;
}

std::string joinedLimitMessage(double limitSeconds) {
  char text[32];
  // %g drops trailing zeros, so 60 prints as "60" and 7.5 as "7.5".
  std::snprintf(text, sizeof text, "%g", limitSeconds);
  return std::string("Shorten the clips before exporting. Joined output is limited to ") + text +
         " seconds.";
}

// ---- Still-image durations ---------------------------------------------------------------------

void setDefaultImageDuration(Workspace& workspace, double seconds) {
  // Non-finite, out-of-range and unchanged values are ignored silently, unlike saveImageDuration,
  // which refuses them.
  workspace.refuseWhileExportingOrBusy("changing the image duration");
  if (!std::isfinite(seconds) || seconds < join::kMinStillSeconds ||
      seconds > join::kMaxStillSeconds || seconds == workspace.sequence().seconds) {
    return;
  }
  SequenceDefaults sequence = workspace.sequence();
  sequence.seconds = seconds;
  workspace.setSequence(std::move(sequence));
  // Image items that follow the default and target a join video format have an output length that
  // depends on the default, so their outputs are reset. Items with their own hold time keep their
  // outputs.
  for (const WorkspaceItem& item : workspace.items()) {
    const std::optional<OutputFormat> format = item.settings.format;
    if (item.kind == ItemKind::kImage && !item.sequenceSeconds && format && isJoinVideo(*format)) {
      workspace.resetItemOutput(item.id);
    }
  }
}

void saveImageDuration(Workspace& workspace, const std::string& id, double seconds,
                       bool setAsDefault) {
  // Refuses a missing item or an out-of-range duration. With setAsDefault the new value becomes
  // the sequence default and the item's own value is cleared; otherwise a value equal to the
  // default is also stored as "none", so the item keeps following the default.
  workspace.refuseWhileExportingOrBusy("changing an image’s duration");
  const WorkspaceItem* item = workspace.findItem(id);
  if (!item) workspace.refuse(std::string(kItemGoneMessage));
  if (!std::isfinite(seconds) || seconds < join::kMinStillSeconds ||
      seconds > join::kMaxStillSeconds) {
    workspace.refuse("Use 0.1–10 seconds per image.");
  }
  if (setAsDefault) setDefaultImageDuration(workspace, seconds);
  const std::optional<double> own =
      setAsDefault || seconds == workspace.sequence().seconds ? std::nullopt
                                                              : std::optional<double>(seconds);
  // The item is looked up again instead of reusing the earlier pointer, because
  // setDefaultImageDuration may have changed the workspace in between.
  item = workspace.findItem(id);
  if (item && item->sequenceSeconds != own) workspace.setSequenceSeconds(id, own);
}

void useDefaultImageDuration(Workspace& workspace, const std::string& id) {
  workspace.refuseWhileExportingOrBusy("changing an image’s duration");
  const WorkspaceItem* item = workspace.findItem(id);
  if (!item) workspace.refuse(std::string(kItemGoneMessage));
  // Writes only when the item actually has its own duration, so an item already on the default
  // causes no update.
  if (item->sequenceSeconds) workspace.setSequenceSeconds(id, std::nullopt);
}

// Only images have a duration button. Every image shows it in the merged modes; outside them only
// an image whose own format is a join video format does.
bool showsDurationButton(const Workspace& workspace, const WorkspaceItem& item) {
  if (item.kind != ItemKind::kImage) return false;
  if (joinedModeActive(workspace)) return true;
  return item.settings.format && isJoinVideo(*item.settings.format);
}

std::string durationButtonName(const WorkspaceItem& item, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return "Change image duration for " + item.name + ": " + text +
         (seconds == 1 ? " second" : " seconds");
}

void setSequenceFps(Workspace& workspace, double fps) {
  workspace.refuseWhileExportingOrBusy("changing the frame rate");
  // Only whole numbers from 1 to 30 are accepted; fractions, out-of-range and non-finite values
  // are ignored.
  if (!std::isfinite(fps) || fps != std::floor(fps) || fps < 1 || fps > 30) return;
  if (workspace.sequence().fps == fps) return;
  SequenceDefaults sequence = workspace.sequence();
  sequence.fps = fps;
  workspace.setSequence(std::move(sequence));
}

// ---- Frame -------------------------------------------------------------------------------------

const WorkspaceItem* referenceFile(const Workspace& workspace) {
  const std::vector<const WorkspaceItem*> chosen = workspace.selectedItems();
  for (const WorkspaceItem* item : chosen) {
    if (item->kind == ItemKind::kVideo) return item;
  }
  for (const WorkspaceItem* item : chosen) {
    if (item->kind == ItemKind::kImage) return item;
  }
  return nullptr;
}

TargetFrame defaultJoinedFrame(const Workspace& workspace) {
  const WorkspaceItem* reference = referenceFile(workspace);
  // Without a reference, a 2x2 contain frame stands in so callers always get a usable size.
  if (!reference) return TargetFrame{2, 2, FrameFit::kContain};
  return join::joinFrameSize(factsOf(*reference),
                             effectiveFormat(workspace) == OutputFormat::kGif, kJoinLargestSide);
}

// In combine mode the resize comes from the panel settings: none when the panel is missing or set
// to original, and an unset mode counts as width. For the both-sides mode the fit is written as a
// word: cover becomes "fill", fill becomes "stretch", anything else "fit". A missing height falls
// back to the default frame height. In join mode GIF and non-GIF outputs each keep their own
// stored config.
std::optional<ResizeConfig> resizeConfigInForce(const Workspace& workspace) {
  if (workspace.combineImagesMode()) {
    const std::optional<ConversionSettings> panel = workspace.panelSettings();
    if (!panel || panel->resizeMode == ResizeMode::kOriginal) return std::nullopt;
    ResizeConfig config;
    const ResizeMode mode = panel->resizeMode.value_or(ResizeMode::kWidth);
    if (mode == ResizeMode::kWidth) {
      config.mode = "width";
    } else if (mode == ResizeMode::kHeight) {
      config.mode = "height";
    } else {
      const FrameFit fit = panel->fit.value_or(FrameFit::kContain);
      config.mode = fit == FrameFit::kCover ? "fill" : fit == FrameFit::kFill ? "stretch" : "fit";
    }
    config.width = panel->width;
    config.height = panel->height ? panel->height
                                  : std::optional<double>(defaultJoinedFrame(workspace).height);
    config.aspectRatio = panel->aspectRatio;
    return config;
  }
  if (joinMode(workspace)) {
    return joinedOutputFormat(workspace) == OutputFormat::kGif ? workspace.join().joinedGifResize
                                                               : workspace.join().joinedVideoResize;
  }
  return std::nullopt;
}

namespace {

// The inverse of the mode words written in resizeConfigInForce; any word other than "width" or
// "height" means both sides.
ResizeMode resizeModeOf(const ResizeConfig& config) {
  if (config.mode == "width") return ResizeMode::kWidth;
  if (config.mode == "height") return ResizeMode::kHeight;
  return ResizeMode::kBoth;
}

// The inverse of the fit words: "fill" is cover, "stretch" is fill, and every other word is
// contain.
FrameFit fitOf(const ResizeConfig& config) {
  if (config.mode == "fill") return FrameFit::kCover;
  if (config.mode == "stretch") return FrameFit::kFill;
  return FrameFit::kContain;
}

}  // namespace

// In combine mode the resize is written into every selected item as a settings patch. Clearing it
// sets original mode, unlocks the aspect and clears any aspect ratio. Setting it also turns off
// upscale prevention and clears the aspect ratio when none is given. In join mode only the config
// for the current GIF or non-GIF output changes. In other modes nothing happens.
void setResizeConfig(Workspace& workspace, const std::optional<ResizeConfig>& config) {
  workspace.refuseWhileExportingOrBusy("resizing the joined output");
  if (workspace.combineImagesMode()) {
    std::vector<std::string> ids;
    for (const WorkspaceItem* item : workspace.selectedItems()) ids.push_back(item->id);
    SettingsPatch patch;
    if (!config) {
      patch.values.resizeMode = ResizeMode::kOriginal;
      patch.values.aspectLocked = false;
      patch.cleared.push_back(SettingsField::kAspectRatio);
    } else {
      patch.values.resizeMode = resizeModeOf(*config);
      patch.values.fit = fitOf(*config);
      patch.values.width = config->width;
      patch.values.height = config->height;
      patch.values.aspectLocked = false;
      patch.values.preventUpscale = false;
      if (config->aspectRatio) {
        patch.values.aspectRatio = config->aspectRatio;
      } else {
        patch.cleared.push_back(SettingsField::kAspectRatio);
      }
    }
    workspace.applySettingsPatch(patch, ids);
    return;
  }
  if (!joinMode(workspace)) return;
  JoinState join = workspace.join();
  if (joinedOutputFormat(workspace) == OutputFormat::kGif) {
    join.joinedGifResize = config;
  } else {
    join.joinedVideoResize = config;
  }
  if (join != workspace.join()) workspace.setJoin(std::move(join));
}

// Returns an empty outcome, with neither a frame nor an error, outside the merged modes, without a
// reference, or for a non-visual format. Otherwise it derives a frame and runs the engine's join
// frame check on it. An EngineError from any step becomes the outcome's error message instead of a
// frame.
FrameOutcome joinedOutputFrame(const Workspace& workspace) {
  const WorkspaceItem* reference = referenceFile(workspace);
  const std::optional<OutputFormat> format = effectiveFormat(workspace);
  if (!joinedModeActive(workspace) || !reference || !isVideoOrGifFormat(format)) return {};
  const bool gif = *format == OutputFormat::kGif;
  FrameOutcome outcome;
  try {
    TargetFrame frame;
    if (workspace.combineImagesMode()) {
      const std::optional<ConversionSettings> panel = workspace.panelSettings();
      if (!panel || panel->resizeMode == ResizeMode::kOriginal) {
        frame = defaultJoinedFrame(workspace);
      } else {
        // The panel's own resize applies directly to the reference item's facts.
        frame = targetFrame(factsOf(*reference), *panel);
      }
    } else if (const std::optional<ResizeConfig> config = resizeConfigInForce(workspace)) {
      // The reference item's settings are the base, with the joined format and resize config laid
      // over them and upscale prevention off, so the joined frame can grow past the reference.
      ConversionSettings settings = reference->settings;
      settings.format = *format;
      settings.resizeMode = resizeModeOf(*config);
      settings.fit = fitOf(*config);
      settings.preventUpscale = false;
      settings.width = config->width;
      settings.height = config->height;
      frame = targetFrame(factsOf(*reference), settings);
    } else {
      frame = defaultJoinedFrame(workspace);
    }
    join::joinFrameCheck(frame, gif, kJoinLargestSide);
    outcome.frame = frame;
  } catch (const EngineError& error) {
    outcome.error = error.message();
  }
  return outcome;
}

OutputBackground joinedBackground(const Workspace& workspace) {
  if (workspace.combineImagesMode()) {
    // In combine mode the background lives in the sequence defaults; in join mode a stored
    // background wins, and otherwise the result is opaque black.
    return {workspace.sequence().background, workspace.sequence().transparent};
  }
  if (joinMode(workspace) && workspace.join().joinedBackground) {
    return *workspace.join().joinedBackground;
  }
  return {"#000000", false};
}

void setJoinedBackground(Workspace& workspace, const OutputBackground& background) {
  workspace.refuseWhileExportingOrBusy("changing the joined background");
  // Combine mode writes the sequence defaults; any other mode, even outside join mode, writes the
  // join state.
  if (workspace.combineImagesMode()) {
    SequenceDefaults sequence = workspace.sequence();
    sequence.background = background.color;
    sequence.transparent = background.transparent;
    if (!(sequence == workspace.sequence())) workspace.setSequence(std::move(sequence));
    return;
  }
  JoinState join = workspace.join();
  join.joinedBackground = background;
  if (join != workspace.join()) workspace.setJoin(std::move(join));
}

// False whenever there is no valid frame. Image or GIF inputs always make the background matter.
// Otherwise it matters only for contain fit, when some item of known size has a different aspect
// from the frame, which leaves bars. Example: a 1920x1080 video in a 1080x1080 contain frame
// returns true.
bool backgroundMatters(const Workspace& workspace) {
  const FrameOutcome outcome = joinedOutputFrame(workspace);
  if (!outcome.frame) return false;
  const TargetFrame& frame = *outcome.frame;
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    if (item->kind == ItemKind::kImage || item->inputFormat == "GIF") return true;
  }
  if (frame.fit != FrameFit::kContain) return false;
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    if (item->width > 0 && item->height > 0 && !sameAspect(item->width, item->height, frame)) {
      return true;
    }
  }
  return false;
}

// Transparency is offered only when the effective output is GIF.
bool transparencyAllowed(const Workspace& workspace) {
  return effectiveFormat(workspace) == OutputFormat::kGif;
}

// ---- Records, options and keys -----------------------------------------------------------------

std::optional<join::SlideshowOptions> combinedImagesOptions(const Workspace& workspace) {
  // No options outside combine mode, or when the panel, a valid frame or a common format is
  // missing.
  if (!workspace.combineImagesMode()) return std::nullopt;
  const std::optional<ConversionSettings> panel = workspace.panelSettings();
  const FrameOutcome outcome = joinedOutputFrame(workspace);
  const std::optional<OutputFormat> common = workspace.commonFormat();
  if (!panel || !outcome.frame || !common) return std::nullopt;
  const bool gif = *common == OutputFormat::kGif;
  join::SlideshowOptions options;
  options.format = *common;
  options.seconds = workspace.sequence().seconds;
  options.width = outcome.frame->width;
  options.height = outcome.frame->height;
  options.fit = outcome.frame->fit;
  // GIF output takes the panel's GIF rate, 10 by default; other formats use the sequence frame
  // rate.
  options.fps = gif ? panel->gifFps.value_or(10) : workspace.sequence().fps;
  options.quality = panel->quality.value_or(75);
  const GifLoop loop = panel->gifLoop.value_or(GifLoop::kForever);
  // Only a single play turns looping off. A repeat count is set only for the repeat choice and
  // defaults to 1.
  options.loop = loop != GifLoop::kOnce;
  if (loop == GifLoop::kRepeat) options.repeat = panel->gifRepeat.value_or(1);
  options.colors = panel->gifColors.value_or(256);
  options.dither = panel->gifDither.value_or(true);
  options.background = workspace.sequence().background;
  // Transparency is kept only for GIF, whatever the sequence default says.
  options.transparent = gif && workspace.sequence().transparent;
  return options;
}

// Builds a synthetic item describing the merged output, with join mode checked before combine
// mode. Its duration is the trimmed window length. A visual output whose frame failed still gets
// the default frame size. GIF output never has audio. In join mode the settings start from
// defaults for that length, with the stored joined GIF options laid over them.
std::optional<WorkspaceItem> outputRecord(const Workspace& workspace) {
  const join::JoinWindow window = joinedWindow(workspace);
  const double length = window.end - window.start;
  if (joinMode(workspace)) {
    const OutputFormat format = joinedOutputFormat(workspace);
    WorkspaceItem record;
    record.id = std::string(kJoinedOutputId);
    record.name = format == OutputFormat::kGif ? "Joined animation"
                  : isJoinVideo(format)        ? "Joined video"
                                               : "Joined audio";
    record.kind = isJoinVisual(format) ? ItemKind::kVideo : ItemKind::kAudio;
    record.duration = length;
    if (isJoinVisual(format)) {
      const FrameOutcome outcome = joinedOutputFrame(workspace);
      const TargetFrame frame = outcome.frame.value_or(defaultJoinedFrame(workspace));
      record.width = frame.width;
      record.height = frame.height;
    }
    record.audio = format != OutputFormat::kGif && joinedSound(workspace);
    // A width is passed to defaultSettings only when positive, which excludes audio records.
    ConversionSettings settings =
        defaultSettings(length, record.width > 0 ? std::optional<int>(record.width) : std::nullopt);
    const JoinedGifOptions& gif = workspace.join().joinedGif;
    if (gif.gifFps) settings.gifFps = gif.gifFps;
    if (gif.gifColors) settings.gifColors = gif.gifColors;
    if (gif.gifLoop) settings.gifLoop = gif.gifLoop;
    if (gif.gifRepeat) settings.gifRepeat = gif.gifRepeat;
    settings.format = format;
    record.settings = std::move(settings);
    return record;
  }
  // In combine mode the record takes the panel settings with the range forced to the full window
  // length.
  if (workspace.combineImagesMode()) {
    const std::optional<ConversionSettings> panel = workspace.panelSettings();
    if (!panel) return std::nullopt;
    const std::optional<OutputFormat> common = workspace.commonFormat();
    WorkspaceItem record;
    record.id = std::string(kCombinedOutputId);
    record.name = "Combined images";
    record.kind = ItemKind::kVideo;
    record.duration = length;
    const std::optional<join::SlideshowOptions> options = combinedImagesOptions(workspace);
    if (options) {
      record.width = static_cast<int>(options->width);
      record.height = static_cast<int>(options->height);
    } else {
      const TargetFrame frame = defaultJoinedFrame(workspace);
      record.width = frame.width;
      record.height = frame.height;
    }
    record.audio = common != OutputFormat::kGif && joinedSound(workspace);
    record.settings = *panel;
    record.settings.start = 0;
    record.settings.end = length;
    const std::optional<CombinedGifPreview>& preview = workspace.joinedCaches().gifPreview;
    const std::string legacy = legacyKey(workspace);
    // An exact size is attached only while the cached GIF preview was made under the current,
    // non-empty legacy key; an empty key never matches.
    if (preview && !legacy.empty() && preview->legacyKey == legacy) {
      const std::int64_t bytes = preview->output.bytes;
      record.estimate = SizeEstimate{bytes, bytes, "Encoded combined file · exact"};
    }
    return record;
  }
  return std::nullopt;
}

// The combined-images GIF path applies only in combine mode with GIF output that is within the
// limit, untrimmed, and without enabled batch layers; any trim or layer sends the render through
// joinMedia instead.
bool legacyGifPath(const Workspace& workspace) {
  const JoinedTrim& trim = workspace.join().joinedTrim;
  return workspace.combineImagesMode() && workspace.commonFormat() == OutputFormat::kGif &&
         !joinedTooLong(workspace) && trim.start == 0 && !trim.end &&
         !anyEnabledBatchLayer(workspace);
}

// Empty whenever that path does not apply or no slideshow options exist, and callers treat an
// empty key as "no key". Otherwise it fingerprints each selected item's id, settings and hold,
// together with the slideshow options.
std::string legacyKey(const Workspace& workspace) {
  if (!legacyGifPath(workspace)) return {};
  const std::optional<join::SlideshowOptions> options = combinedImagesOptions(workspace);
  if (!options) return {};
  nlohmann::json items = nlohmann::json::array();
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    items.push_back(
        {{"id", item->id}, {"settings", item->settings}, {"hold", optionalJson(item->sequenceSeconds)}});
  }
  return nlohmann::json{{"items", std::move(items)}, {"options", slidesJson(options)}}.dump();
}

// A fingerprint of everything that shapes the merged output, compared against cached outputs such
// as the audio comparison, the last combined size and the preview. It is empty while the editor is
// hidden or no record exists. The background is included only for visual formats, so audio keys
// ignore background changes.
std::string joinedKey(const Workspace& workspace) {
  if (!workspace.batchEditorShown()) return {};
  const std::optional<WorkspaceItem> record = outputRecord(workspace);
  if (!record) return {};
  const join::JoinWindow window = joinedWindow(workspace);
  const std::optional<OutputFormat> format = effectiveFormat(workspace);
  nlohmann::json key;
  key["settings"] = record->settings;
  key["frame"] = frameJson(joinedOutputFrame(workspace).frame);
  key["range"] = {window.start, window.end};
  key["slides"] = slidesJson(combinedImagesOptions(workspace));
  if (isVideoOrGifFormat(format)) {
    const OutputBackground background = joinedBackground(workspace);
    key["background"] = {background.color, background.transparent};
  } else {
    key["background"] = nullptr;
  }
  key["legacy"] = legacyKey(workspace);
  key["seconds"] = workspace.sequence().seconds;
  key["sharedLayers"] = workspace.batchLayers();
  nlohmann::json items = nlohmann::json::array();
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    items.push_back({item->id, item->settings, optionalJson(item->sequenceSeconds)});
  }
  key["items"] = std::move(items);
  return key.dump();
}

// The window may be just a preview section, but the layer origin is always the start of the full
// trimmed window, which keeps layer timing the same between preview and export.
join::JoinOptions renderOptions(const Workspace& workspace, const join::JoinWindow& window) {
  join::JoinOptions options;
  options.frame = joinedOutputFrame(workspace).frame;
  options.window = window;
  options.layers = batchLayerList(workspace);
  options.layerOrigin = joinedWindow(workspace).start;
  if (const std::optional<WorkspaceItem> record = outputRecord(workspace)) {
    options.gif = record->settings;
  }
  const std::optional<join::SlideshowOptions> slides = combinedImagesOptions(workspace);
  // For non-GIF combined images, the bitrate grows with pixels, frame rate and the square of the
  // quality fraction, clamped between 40000 and 20000000. Example: 1280x720 at 30 fps with quality
  // 100 gives 921600*30*0.235 = 6497280.
  if (slides && slides->format != OutputFormat::kGif && options.frame) {
    options.fps = slides->fps;
    const double q = slides->quality / 100;
    const double bits = static_cast<double>(options.frame->width) * options.frame->height *
                        slides->fps * (0.015 + q * q * 0.22);
    options.bitrate = std::llround(std::max(40000.0, std::min(20000000.0, bits)));
  }
  const std::optional<OutputFormat> format = effectiveFormat(workspace);
  const OutputBackground background = joinedBackground(workspace);
  if (isVideoOrGifFormat(format)) options.background = background.color;
  options.transparent = format == OutputFormat::kGif && background.transparent;
  return options;
}

// Each selected item, in order, paired with its settings after its layer files have been resolved.
std::vector<join::JoinItem> joinItemsOf(const Workspace& workspace) {
  std::vector<join::JoinItem> items;
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    items.push_back({exportItemOf(*item), resolvedSettings(item->settings, workspace.layerFiles())});
  }
  return items;
}

// Items for the unedited comparison: defaults for the item's duration and width are overlaid with
// the item's settings, then layers, colour edits and the output background are removed and mute is
// turned off.
std::vector<join::JoinItem> referenceItemsOf(const Workspace& workspace) {
  std::vector<join::JoinItem> items;
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    ConversionSettings settings = overlaid(
        defaultSettings(item->duration,
                        item->width > 0 ? std::optional<int>(item->width) : std::nullopt),
        item->settings);
    settings.layers.reset();
    settings.colorEdit.reset();
    settings.outputBackground.reset();
    settings.mute = false;
    items.push_back({exportItemOf(*item), std::move(settings)});
  }
  return items;
}

namespace {

// The refusals every combined render shares.
WorkspaceItem renderableRecord(Workspace& workspace, std::string_view id) {
  std::optional<WorkspaceItem> record = outputRecord(workspace);
  // An id mismatch means the workspace is in the other merged mode from the one the caller
  // renders.
  if (!record || record->id != id) workspace.refuse(std::string(kNothingToExportMessage));
  if (joinedTooLong(workspace)) workspace.refuse(joinedLimitMessage(joinedLimitSeconds(workspace)));
  if (std::optional<std::string> error = joinedOutputFrame(workspace).error) {
    workspace.refuse(*error);
  }
  return *record;
}

}  // namespace

// When the prepared audio comparison was made under the current, non-empty joined key, the step
// just returns that output. Otherwise the items, format, seconds and options are copied into the
// closure now, so later workspace edits do not reach a render that is already running.
RenderStep renderJoinedOutput(Workspace& workspace) {
  const WorkspaceItem record = renderableRecord(workspace, kJoinedOutputId);
  const AudioComparisonState& audio = workspace.joinedCaches().audio;
  if (audio.output && !audio.joinedKey.empty() && audio.joinedKey == joinedKey(workspace)) {
    // The prepared comparison already holds this output: no second encode.
    return [output = *audio.output](const CancelToken&, const ExportProgress&) { return output; };
  }
  return [items = joinItemsOf(workspace), format = *record.settings.format,
          seconds = workspace.sequence().seconds,
          options = renderOptions(workspace, joinedWindow(workspace))](
             const CancelToken& signal, const ExportProgress& progress) {
    return join::joinMedia(items, format, progress, signal, join::kDefaultMaxBytes,
                           kJoinLargestSide, seconds, options);
  };
}

// Shares the refusals of renderableRecord and also refuses when no slideshow options exist. On the
// legacy GIF path, a cached preview with a matching key is returned as is, and otherwise
// combineImages encodes from the slideshow options. All other cases go through joinMedia with the
// slideshow's format and seconds.
RenderStep renderCombinedImages(Workspace& workspace) {
  renderableRecord(workspace, kCombinedOutputId);
  const std::optional<join::SlideshowOptions> slides = combinedImagesOptions(workspace);
  if (!slides) workspace.refuse(std::string(kNothingToExportMessage));
  if (legacyGifPath(workspace)) {
    const std::optional<CombinedGifPreview>& preview = workspace.joinedCaches().gifPreview;
    if (preview && preview->legacyKey == legacyKey(workspace)) {
      return [output = preview->output](const CancelToken&, const ExportProgress&) {
        return output;
      };
    }
    return [items = joinItemsOf(workspace), options = *slides](const CancelToken& signal,
                                                              const ExportProgress& progress) {
      return join::combineImages(items, options, progress, signal);
    };
  }
  return [items = joinItemsOf(workspace), slides = *slides,
          options = renderOptions(workspace, joinedWindow(workspace))](
             const CancelToken& signal, const ExportProgress& progress) {
    return join::joinMedia(items, slides.format, progress, signal, join::kDefaultMaxBytes,
                           kJoinLargestSide, slides.seconds, options);
  };
}

// ---- Joined preview ----------------------------------------------------------------------------

join::JoinWindow joinedPreviewSection(const Workspace& workspace) {
  const join::JoinWindow window = joinedWindow(workspace);
  const double position = workspace.joinedCaches().previewPosition;
  const double start = std::max(window.start, std::min(position, window.end - 1));
  return {start, std::min(window.end, start + 1)};
}

// Only video-kind records with a non-empty joined key get a preview item. Its duration is the full
// total, so the timeline shows the whole sequence. The cursor is held inside the window, at most 1
// ms before its end. Resizing is set to original.
std::optional<WorkspaceItem> joinedPreviewItem(const Workspace& workspace) {
  std::optional<WorkspaceItem> record = outputRecord(workspace);
  if (!record || record->kind != ItemKind::kVideo || joinedKey(workspace).empty()) {
    return std::nullopt;
  }
  const join::JoinWindow window = joinedWindow(workspace);
  record->duration = joinedTotal(workspace);
  record->cursor = std::clamp(workspace.joinedCaches().previewPosition, window.start,
                              std::max(window.start, window.end - 0.001));
  record->settings.start = window.start;
  record->settings.end = window.end;
  record->settings.resizeMode = ResizeMode::kOriginal;
  return record;
}

// Empty while exporting or busy, or when the preview item, the frame or the reference is
// unavailable; otherwise the joined key plus the section, so moving into another section changes
// the key.
std::string joinedPreviewKey(const Workspace& workspace) {
  if (workspace.exportingOrBusy() || !joinedPreviewItem(workspace) ||
      joinedOutputFrame(workspace).error || !referenceFile(workspace)) {
    return {};
  }
  const join::JoinWindow section = joinedPreviewSection(workspace);
  return joinedKey(workspace) + "@" + nlohmann::json({section.start, section.end}).dump();
}

// Fails on a frame error or when the record or the reference is missing.
JoinedPreviewWork joinedPreviewWork(Workspace& workspace) {
  if (std::optional<std::string> error = joinedOutputFrame(workspace).error) fail(*error);
  const std::optional<WorkspaceItem> record = outputRecord(workspace);
  const WorkspaceItem* reference = referenceFile(workspace);
  if (!record || !reference) fail(std::string(kNoJoinedPreviewMessage));
  JoinedPreviewWork work;
  work.items = joinItemsOf(workspace);
  work.references = referenceItemsOf(workspace);
  work.format = record->settings.format.value_or(OutputFormat::kMp4);
  // WebM stays WebM; other formats compare against MP4 when h264 is available and against GIF
  // otherwise.
  work.originalFormat = work.format == OutputFormat::kWebm || !workspace.capabilities().h264
                            ? (work.format == OutputFormat::kWebm ? OutputFormat::kWebm
                                                                  : OutputFormat::kGif)
                            : OutputFormat::kMp4;
  work.seconds = workspace.sequence().seconds;
  work.section = joinedPreviewSection(workspace);
  work.options = renderOptions(workspace, work.section);
  work.originalOptions.window = work.section;
  // The comparison frame is sized from the reference as a non-GIF output with 960 as the largest
  // side.
  work.originalOptions.frame = join::joinFrameSize(factsOf(*reference), false, 960);
  work.originalOptions.reference = true;
  return work;
}

// ---- Totals ------------------------------------------------------------------------------------

std::optional<std::int64_t> knownTotalBytes(const Workspace& workspace) {
  const std::string key = joinedKey(workspace);
  if (key.empty()) return std::nullopt;
  const std::optional<CombinedSize>& last = workspace.exportState().lastCombinedSize;
  if (last && last->joinedKey == key) return last->bytes;
  const AudioComparisonState& audio = workspace.joinedCaches().audio;
  if (audio.output && audio.joinedKey == key) return audio.output->bytes;
  const std::optional<WorkspaceItem> record = outputRecord(workspace);
  if (record && record->estimate) return record->estimate->low;
  return std::nullopt;
}

// Falls back to the engine's size estimate built from the record's facts; a frame error or an
// EngineError from the estimate yields nothing rather than a number.
std::optional<std::int64_t> estimatedTotalBytes(const Workspace& workspace) {
  if (std::optional<std::int64_t> known = knownTotalBytes(workspace)) return known;
  const std::optional<WorkspaceItem> record = outputRecord(workspace);
  if (!record || joinedOutputFrame(workspace).error) return std::nullopt;
  join::JoinedOutputRecord facts;
  facts.format = record->settings.format.value_or(OutputFormat::kMp4);
  facts.width = record->width;
  facts.height = record->height;
  facts.duration = record->duration;
  facts.audio = record->audio;
  facts.settings = record->settings;
  try {
    return join::joinedSizeEstimate(facts);
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

// ---- Joined GIF options ------------------------------------------------------------------------

void setJoinedGifOption(Workspace& workspace, std::string_view option,
                        const nlohmann::json& value) {
  workspace.refuseWhileExportingOrBusy("changing the GIF options");
  JoinState join = workspace.join();
  JoinedGifOptions& gif = join.joinedGif;
  auto whole = [&](double low, double high) -> std::optional<double> {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number) || number != std::floor(number) || number < low || number > high) {
      return std::nullopt;
    }
    return number;
  };
  if (option == "gifFps") {
    const std::optional<double> fps = whole(1, 30);
    if (!fps) return;
    gif.gifFps = fps;
  } else if (option == "gifColors") {
    // Colours may come as a whole number or as a string. std::stoi reads leading digits, so "64px"
    // becomes 64, and a string without digits leaves the value unset.
    std::optional<int> colors;
    if (value.is_number() && value.get<double>() == std::floor(value.get<double>())) {
      colors = static_cast<int>(value.get<double>());
    }
    if (value.is_string()) {
      try {
        colors = std::stoi(value.get<std::string>());
      } catch (const std::exception&) {
      }
    }
    constexpr int kChoices[] = {256, 128, 64, 32, 16, 8, 4, 2};
    // Only the listed palette sizes are stored. Example: 64 is kept, while 100 is ignored.
    if (!colors || std::find(std::begin(kChoices), std::end(kChoices), *colors) == std::end(kChoices)) {
      return;
    }
    gif.gifColors = colors;
  } else if (option == "gifLoop") {
    if (!value.is_string()) return;
    const std::optional<GifLoop> loop = parseWord<GifLoop>(value.get<std::string>());
    if (!loop) return;
    gif.gifLoop = loop;
  } else if (option == "gifRepeat") {
    const std::optional<double> repeat = whole(1, 100);
    if (!repeat) return;
    gif.gifRepeat = repeat;
  } else {
    fail("Choose a GIF option.");
  }
  if (join != workspace.join()) workspace.setJoin(std::move(join));
}

}  // namespace zezido::workspace
