/*
 * Builds the JSON the page shows for joined and combined exports, and applies the edits that come
 * back from it. `joinedViewJson` assembles the `derived.joined` snapshot, and
 * `joinedPanelControls` lists the controls that head the export panel. Both read the same
 * workspace queries: mode, formats, window, frame, record and caches. The anonymous-namespace
 * helpers turn each piece into a JSON object. The three dimension entry points each follow one
 * order: refuse while exporting or busy, rebuild `DimensionInputs` from the current workspace, let
 * the dimension module pick a change, then write back only the fields that differ.
 * `applyJoinedPanelChange` routes a control id and its raw value to the matching setter.
 */
#include "workspace/joined_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/estimate/estimate.h"
#include "workspace/joined.h"
#include "workspace/preview_engine.h"
#include "workspace/preview_view.h"

namespace zezido::workspace {
namespace {

using nlohmann::json;

constexpr std::string_view kGifHint = "GIF has no audio. Up to 15 seconds and 300 frames.";
constexpr std::string_view kBlackScreenHint = "Audio-only sections show a black screen.";
constexpr std::string_view kAudioOnlyHint =
    "Only audio is exported. Images and other clips without sound take up time as silence.";
constexpr std::string_view kBatchExportNote = "Joined files follow the queue order.";
constexpr std::string_view kPreviewBlockedText =
    "Adjust the output dimensions to preview the sequence.";

// A handle with an empty id becomes JSON null, so the page sees "no media" rather than an object
// with blank fields.
json handleJson(const MediaHandle& handle) {
  if (handle.id.empty()) return nullptr;
  return {{"id", handle.id}, {"mimeType", handle.mimeType}};
}

std::string upper(std::string_view word) {
  std::string out(word);
  // The lambda takes `unsigned char` because `std::toupper` needs a value representable as
  // `unsigned char`; a plain `char` with the high bit set would be negative.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string twoDecimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string numberText(double value) {
  char text[32];
  // `%g` drops trailing zeros, so a limit of 600 prints as "600" and 90.5 as "90.5".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Accepts a JSON number, or a string that `std::stod` consumes in full. "12" gives 12, and " 12"
// also gives 12 because leading spaces are skipped and counted. "12px" stops after two of four
// characters and gives nullopt. Strings `stod` cannot read at all throw, and the exception is
// swallowed. Booleans, null and objects always give nullopt.
std::optional<double> numberOf(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = value.get<std::string>();
      const double number = std::stod(text, &used);
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

bool someSelectedImage(const Workspace& workspace) {
  const std::vector<const WorkspaceItem*> chosen = workspace.selectedItems();
  return std::any_of(chosen.begin(), chosen.end(),
                     [](const WorkspaceItem* item) { return item->kind == ItemKind::kImage; });
}

bool someSelectedAudio(const Workspace& workspace) {
  const std::vector<const WorkspaceItem*> chosen = workspace.selectedItems();
  return std::any_of(chosen.begin(), chosen.end(),
                     [](const WorkspaceItem* item) { return item->kind == ItemKind::kAudio; });
}

// The image default duration field is shown with a mode and a selected image, or when a target
// still becomes a video of its own.
bool defaultDurationShown(const Workspace& workspace) {
  if (joinedModeActive(workspace) && someSelectedImage(workspace)) return true;
  // Outside the joined modes, the field still matters when any target image has a format that
  // makes it a video on its own, since that video's length comes from the default.
  for (const WorkspaceItem* item : workspace.targetItems()) {
    if (item->kind == ItemKind::kImage && item->settings.format &&
        isJoinVideo(*item->settings.format)) {
      return true;
    }
  }
  return false;
}

std::string helpText(const Workspace& workspace) {
  // The help wording depends on whether the images feed one joined sequence or their own separate
  // videos.
  return joinedModeActive(workspace)
             ? "How long each still image lasts in the joined sequence. Click a duration in the "
               "queue to override it for one image."
             : "How long each still image plays in its own video. Click its duration to override "
               "the default.";
}

std::string trimHint(double limit) {
  return "Uses each file’s trim, mute and applicable layers. Up to " + numberText(limit) +
         " seconds total.";
}

// The output type block's hints, in order.
std::vector<std::string> outputHints(const Workspace& workspace) {
  // Conditions run in a fixed order. The GIF hint comes first. Then at most one of the
  // black-screen and audio-only hints, and only for a video batch. The black-screen hint needs a
  // visual format and a selected audio clip. The audio-only hint needs an audio format. The trim
  // hint is always appended last, so the list is never empty.
  std::vector<std::string> hints;
  const OutputFormat format = joinedOutputFormat(workspace);
  const bool videoBatch = batchMediaKind(workspace) == join::JoinKind::kVideo;
  if (format == OutputFormat::kGif) hints.emplace_back(kGifHint);
  if (isJoinVisual(format) && videoBatch && someSelectedAudio(workspace)) {
    hints.emplace_back(kBlackScreenHint);
  } else if (isJoinAudio(format) && videoBatch) {
    hints.emplace_back(kAudioOnlyHint);
  }
  hints.push_back(trimHint(joinedLimitSeconds(workspace)));
  return hints;
}

// Every panel control starts from this id/kind/disabled triple; the builders below add their
// kind-specific keys.
json control(std::string id, std::string kind, bool disabled) {
  return json{{"id", std::move(id)}, {"kind", std::move(kind)}, {"disabled", disabled}};
}

json numberControl(std::string id, std::string label, std::string name, double value, double min,
                   double max, double step, bool disabled) {
  json out = control(std::move(id), "number", disabled);
  out["label"] = std::move(label);
  out["name"] = std::move(name);
  out["value"] = value;
  out["min"] = min;
  out["max"] = max;
  out["step"] = step;
  return out;
}

json hint(std::string id, std::string text) {
  json out = control(std::move(id), "hint", false);
  out["text"] = std::move(text);
  return out;
}

json alert(std::string id, std::string text) {
  json out = control(std::move(id), "alert", false);
  out["text"] = std::move(text);
  return out;
}

json recordJson(const Workspace& workspace, const WorkspaceItem& record) {
  // A record without a format is labelled as MP4. The summary's clip count is the number of
  // selected items, not the number of segments.
  const OutputFormat format = record.settings.format.value_or(OutputFormat::kMp4);
  const std::size_t clips = workspace.selectedItems().size();
  return {{"id", record.id},
          {"name", record.name},
          {"kind", record.kind},
          {"format", format},
          {"duration", record.duration},
          {"width", record.width},
          {"height", record.height},
          {"audio", record.audio},
          {"summary", upper(wordOf(format)) + " · " + clockText(record.duration) + " · " +
                          std::to_string(clips) + " clips"}};
}

json sizeBoxJson(const Workspace& workspace) {
  // An exact known total wins over an estimate. An estimate is shown with a leading "≈ ". With
  // neither, the state is "unavailable" and `bytes` is null.
  const std::optional<std::int64_t> known = knownTotalBytes(workspace);
  const std::optional<std::int64_t> estimated = estimatedTotalBytes(workspace);
  if (known) {
    return {{"state", "known"},
            {"label", "Total export size"},
            {"value", formatBytes(static_cast<double>(*known))},
            {"bytes", *known}};
  }
  if (estimated) {
    return {{"state", "estimated"},
            {"label", "Estimated total export size"},
            {"value", "≈ " + formatBytes(static_cast<double>(*estimated))},
            {"bytes", *estimated}};
  }
  return {{"state", "unavailable"},
          {"label", "Estimated total export size"},
          {"value", "Unavailable"},
          {"bytes", nullptr}};
}

json audioComparisonJson(const Workspace& workspace, const std::string& key) {
  const AudioComparisonState& audio = workspace.joinedCaches().audio;
  // The comparison counts as prepared only when an output exists and the cache was built for the
  // current non-empty joined key. Audio prepared for an earlier arrangement of the queue is then
  // treated as absent, and neither handle is sent.
  const bool prepared = audio.output && !key.empty() && audio.joinedKey == key;
  return {{"prepared", prepared},
          {"original", prepared ? handleJson(audio.original) : json(nullptr)},
          {"output", prepared ? handleJson(audio.outputHandle) : json(nullptr)},
          {"preparing", audio.preparing},
          {"progress", audio.progress},
          {"error", audio.error ? json(*audio.error) : json(nullptr)},
          {"text", "Compare the complete original and output audio sequences."},
          {"buttonLabel", audio.error ? "Retry audio preview" : "Generate audio preview"},
          {"buttonEnabled", !workspace.exportingOrBusy() && !joinedTooLong(workspace) &&
                                !audio.preparing && !key.empty()}};
}

json tabsJson(const Workspace& workspace, const WorkspaceItem& record) {
  json options = json::array();
  // The Resize tab exists only for video records, and it becomes the selected tab. Other records
  // open on Trim. Background is offered only when `backgroundMatters` says the fill is visible.
  const bool video = record.kind == ItemKind::kVideo;
  if (video) options.push_back({{"value", "Resize"}, {"label", "Resize"}});
  options.push_back({{"value", "Trim"}, {"label", "Trim"}});
  if (backgroundMatters(workspace)) {
    options.push_back({{"value", "Background"}, {"label", "Background"}});
  }
  return {{"options", std::move(options)},
          {"tab", video ? "Resize" : "Trim"},
          {"regionName", video ? "Joined preview resize" : "Joined trim"}};
}

json durationButtonJson(const Workspace& workspace, const WorkspaceItem& item) {
  const double seconds = effectiveStillSeconds(workspace, item);
  // `fallback` is the batch default. The "Use default" action is offered only when the image
  // carries its own `sequenceSeconds` override, since without one it already uses the default.
  const double fallback = workspace.sequence().seconds;
  json dialog{{"title", "Image duration"},
              {"source", item.name},
              {"fieldLabel", "Duration (seconds)"},
              {"fieldName", "Image duration for " + item.name},
              {"value", seconds},
              {"min", join::kMinStillSeconds},
              {"max", join::kMaxStillSeconds},
              {"step", 0.01},
              {"checkboxLabel", "Set as default for this batch"},
              {"note",
               "Changes the duration for images that use the batch default. Other overrides "
               "stay the same."},
              {"useDefaultLabel", item.sequenceSeconds
                                      ? json("Use default (" + twoDecimals(fallback) + " s)")
                                      : json(nullptr)}};
  return {{"label", twoDecimals(seconds) + " s"},
          {"tooltip", "Edit image duration"},
          {"name", durationButtonName(item, seconds)},
          {"disabled", workspace.exportingOrBusy()},
          {"dialog", std::move(dialog)}};
}

json rowsJson(const Workspace& workspace, const WorkspaceItem& record) {
  json rows = json::object();
  // One row per segment, keyed by item id. `seconds` is the part of the segment inside the joined
  // window. A segment at [4, 10] with a window at [6, 20] gives min(10, 20) − max(4, 6) = 4. A
  // segment wholly outside the window is clamped to 0.
  const join::JoinWindow window = joinedWindow(workspace);
  const std::optional<std::int64_t> total = estimatedTotalBytes(workspace);
  const OutputFormat format = record.settings.format.value_or(OutputFormat::kMp4);
  for (const JoinedSegment& segment : joinedSegments(workspace)) {
    const WorkspaceItem& item = *segment.item;
    const double seconds =
        std::max(0.0, std::min(segment.end, window.end) - std::max(segment.start, window.start));
    json bytes = nullptr;
    // A segment's size is its share of the estimated total, in proportion to time. A
    // 10,000,000-byte total, 3 seconds of a 12-second record gives 2,500,000. There is no share
    // without an estimate or with a zero-length record.
    if (total && record.duration > 0) {
      bytes = std::llround(static_cast<double>(*total) * seconds / record.duration);
    }
    std::vector<std::string> parts;
    // GIF output never carries sound. "No audio" appears only when the source had audio that the
    // joined output drops, so a silent source gets no sound label at all.
    if (format != OutputFormat::kGif && join::joinedAudio(factsOf(item), item.settings)) {
      parts.emplace_back("Stereo audio");
    } else if (item.audio) {
      parts.emplace_back("No audio");
    }
    // An audio clip inside a video output fills its time with a black frame, which matches the
    // black-screen hint above.
    if (item.kind == ItemKind::kAudio && record.kind == ItemKind::kVideo) {
      parts.emplace_back("Black screen");
    }
    std::string sound;
    // Parts are joined with " · ". A single part stands alone, and no parts leave an empty string.
    for (const std::string& part : parts) sound += (sound.empty() ? "" : " · ") + part;
    rows[item.id] = {{"seconds", seconds}, {"bytes", bytes}, {"sound", sound}};
  }
  return rows;
}

}  // namespace

std::string clockText(double seconds) {
  // Works in rounded tenths so that the minute carry is exact. For 75.36 s, tenths = 754, minutes
  // = 1 and the remainder 154 gives "15.4", so the result is "1:15.4". For 5.04 s the result is
  // "0:05.0". Negative input is clamped to "0:00.0".
  const long long tenths = std::llround(std::max(0.0, seconds) * 10);
  const long long minutes = tenths / 600;
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%04.1f", minutes, static_cast<double>(tenths % 600) / 10);
  return text;
}

// ---- Dimension control -------------------------------------------------------------------------

DimensionInputs dimensionInputsOf(const Workspace& workspace) {
  DimensionInputs in;
  in.config = resizeConfigInForce(workspace);
  in.defaultFrame = defaultJoinedFrame(workspace);
  for (const WorkspaceItem* item : workspace.selectedItems()) {
    // Audio items and items with unknown or zero dimensions add nothing to the frame choice, so
    // they are left out of `files`.
    if (item->kind != ItemKind::kAudio && item->width > 0 && item->height > 0) {
      in.files.push_back({item->name, item->width, item->height});
    }
  }
  const FrameOutcome outcome = joinedOutputFrame(workspace);
  in.frame = outcome.frame;
  in.error = outcome.error;
  in.gif = effectiveFormat(workspace) == OutputFormat::kGif;
  in.aspectLocked = workspace.join().joinedAspectLocked;
  return in;
}

namespace {

void applyDimensionChange(Workspace& workspace, const DimensionChange& change) {
  // Each field is written only when it differs, so a change that matches the current state
  // triggers no setter at all.
  if (change.aspectLocked != workspace.join().joinedAspectLocked) {
    JoinState join = workspace.join();
    join.joinedAspectLocked = change.aspectLocked;
    workspace.setJoin(std::move(join));
  }
  if (change.config != resizeConfigInForce(workspace)) setResizeConfig(workspace, change.config);
}

}  // namespace

void applyResizeMethod(Workspace& workspace, std::string_view mode) {
  workspace.refuseWhileExportingOrBusy("resizing the joined output");
  // A method the dimension module does not accept, or one that changes nothing, returns nullopt
  // and leaves the workspace as it is.
  if (const std::optional<DimensionChange> change =
          chooseResizeMethod(dimensionInputsOf(workspace), mode)) {
    applyDimensionChange(workspace, *change);
  }
}

void applyDimension(Workspace& workspace, Side side, const json& value) {
  workspace.refuseWhileExportingOrBusy("resizing the joined output");
  const std::optional<double> number = numberOf(value);
  // A value that is not a number, or not a fully numeric string, is ignored without refusing.
  if (!number) return;
  if (const std::optional<DimensionChange> change =
          enterDimension(dimensionInputsOf(workspace), side, *number)) {
    applyDimensionChange(workspace, *change);
  }
}

void toggleJoinedAspectLock(Workspace& workspace) {
  workspace.refuseWhileExportingOrBusy("resizing the joined output");
  // Unlike the other two entry points, toggling always produces a change to apply.
  applyDimensionChange(workspace, toggleAspectLock(dimensionInputsOf(workspace)));
}

// ---- Snapshot ----------------------------------------------------------------------------------

json joinedViewJson(const Workspace& workspace) {
  // Everything below is read fresh on each call from the workspace; nothing is cached here apart
  // from what the workspace's own caches hold.
  if (!workspace.batchEditorShown()) return nullptr;
  const std::optional<join::JoinKind> kind = batchMediaKind(workspace);
  const bool join = joinMode(workspace);
  const bool combine = workspace.combineImagesMode();
  const bool disabled = workspace.exportingOrBusy();
  const std::optional<OutputFormat> effective = effectiveFormat(workspace);
  const join::JoinWindow window = joinedWindow(workspace);
  const double limit = joinedLimitSeconds(workspace);
  const bool tooLong = joinedTooLong(workspace);
  const FrameOutcome frame = joinedOutputFrame(workspace);
  const std::optional<WorkspaceItem> record = outputRecord(workspace);
  const std::string key = joinedKey(workspace);
  const OutputBackground background = joinedBackground(workspace);

  json out;
  out["batchMediaKind"] = kind ? json(*kind == join::JoinKind::kVideo ? "video" : "audio")
                               : json(nullptr);
  out["joinMode"] = join;
  out["combineImagesMode"] = combine;
  out["modeActive"] = join || combine;
  out["disabled"] = disabled;
  // A missing effective format is sent as an empty string rather than null.
  out["effectiveFormat"] = effective ? json(*effective) : json("");
  out["joinedFormat"] = joinedOutputFormat(workspace);
  json allowed = json::array();
  for (OutputFormat format : allowedJoinedFormats(workspace)) {
    allowed.push_back({{"value", format}, {"label", joinedFormatLabel(format)}});
  }
  out["allowedFormats"] = std::move(allowed);
  out["queueLine"] = std::to_string(workspace.selectedItems().size()) + " files in queue order · " +
                     clockText(window.end - window.start);
  // Output hints apply only when joining; combine-images mode gets an empty list.
  out["hints"] = join ? json(outputHints(workspace)) : json::array();
  out["limitSeconds"] = limit;
  out["tooLong"] = tooLong;
  out["limitMessage"] = tooLong ? json(joinedLimitMessage(limit)) : json(nullptr);
  out["record"] = record ? recordJson(workspace, *record) : json(nullptr);
  json segments = json::array();
  for (const JoinedSegment& segment : joinedSegments(workspace)) {
    segments.push_back({{"id", segment.item->id},
                        {"name", segment.item->name},
                        {"kind", segment.item->kind},
                        {"start", segment.start},
                        {"end", segment.end},
                        {"thumbnail", handleJson(segment.item->thumbnail)}});
  }
  out["segments"] = std::move(segments);
  out["total"] = joinedTotal(workspace);
  out["window"] = {{"start", window.start}, {"end", window.end}};
  out["frame"] = frame.frame ? json{{"width", frame.frame->width},
                                    {"height", frame.frame->height},
                                    {"fit", frame.frame->fit}}
                             : json(nullptr);
  out["frameError"] = frame.error ? json(*frame.error) : json(nullptr);
  out["background"] = {{"color", background.color}, {"transparent", background.transparent}};
  out["backgroundMatters"] = backgroundMatters(workspace);
  out["transparencyAllowed"] = transparencyAllowed(workspace);
  out["sizeBox"] = sizeBoxJson(workspace);
  out["joinProgress"] = workspace.exportState().joinProgress;
  out["legacyPath"] = legacyGifPath(workspace);
  // Audio comparison exists only for audio records. Every other case sends null.
  out["audioComparison"] = record && record->kind == ItemKind::kAudio
                               ? audioComparisonJson(workspace, key)
                               : json(nullptr);
  out["previewPosition"] = workspace.joinedCaches().previewPosition;
  if (const std::optional<WorkspaceItem> item = joinedPreviewItem(workspace)) {
    const PreviewPanelState& panel = workspace.joinedPreview();
    // The panel is current only when the shown result was built for the key last requested and
    // nothing is loading. A preview left over from an earlier request is therefore not marked
    // current.
    const bool current = panel.shown && panel.shown->key == panel.requestKey && !panel.loading;
    // The preview panel builder receives the per-item formula estimate as a callable instead of a
    // precomputed value.
    const FormulaEstimate formula = [](const WorkspaceItem& each) { return formulaEstimateOf(each); };
    out["previewPanel"] = previewPanelJsonFor(*item, panel, current, formula);
  } else {
    out["previewPanel"] = nullptr;
  }
  // The blocked text replaces the video preview only when the frame calculation reported an error.
  out["previewBlockedText"] = record && record->kind == ItemKind::kVideo && frame.error
                                  ? json(kPreviewBlockedText)
                                  : json(nullptr);
  out["tabs"] = record ? tabsJson(workspace, *record)
                       : json{{"options", json::array()}, {"tab", "Trim"}, {"regionName", "Joined trim"}};
  // The dimension control appears only in a joined or combine mode whose effective format is
  // visual.
  const bool visual = effective && isJoinVisual(*effective) && (join || combine);
  out["dimension"] =
      visual ? dimensionControlJson(dimensionInputsOf(workspace), disabled) : json(nullptr);
  out["defaultDuration"] = workspace.sequence().seconds;
  json buttons = json::object();
  // Buttons are built over all workspace items, not just the selected ones. `showsDurationButton`
  // decides which ones get one.
  for (const WorkspaceItem& item : workspace.items()) {
    if (showsDurationButton(workspace, item)) buttons[item.id] = durationButtonJson(workspace, item);
  }
  out["durationButtons"] = std::move(buttons);
  out["rows"] = record ? rowsJson(workspace, *record) : json::object();
  return out;
}

// ---- The "Export Settings" panel's joined controls ---------------------------------------------

json joinedPanelControls(const Workspace& workspace) {
  json out = json::array();
  if (!workspace.batchEditorShown()) return out;
  const bool disabled = workspace.exportingOrBusy();
  const bool join = joinMode(workspace);
  const bool combine = workspace.combineImagesMode();
  // The batch-export choice appears only when the batch has a single media kind to join. Combine
  // mode also reports "join".
  if (batchMediaKind(workspace)) {
    json choice = control("batchExport", "radio", disabled);
    choice["label"] = "Batch export";
    choice["name"] = "Batch export";
    choice["options"] = json::array({{{"value", "individual"}, {"label", "Individual files"}},
                                     {{"value", "join"}, {"label", "Join into one file"}}});
    choice["value"] = join || combine ? "join" : "individual";
    choice["note"] = kBatchExportNote;
    out.push_back(std::move(choice));
  }
  if (defaultDurationShown(workspace)) {
    out.push_back(numberControl("imageDefaultDuration", "Image default duration (seconds)",
                                "Image default duration (seconds)", workspace.sequence().seconds,
                                join::kMinStillSeconds, join::kMaxStillSeconds, 0.01, disabled));
    json help = control("imageDurationHelp", "help", false);
    help["name"] = "About image default duration";
    help["tooltip"] = helpText(workspace);
    help["text"] = helpText(workspace);
    out.push_back(std::move(help));
  }
  const std::optional<OutputFormat> common = workspace.commonFormat();
  // The sequence frame rate applies only in combine mode, and only when the items share a video
  // format.
  if (combine && common && isJoinVideo(*common)) {
    out.push_back(numberControl("sequenceFps", "Frames per second", "Frames per second",
                                workspace.sequence().fps, 1, 30, 1, disabled));
  }
  if (joinedTooLong(workspace)) {
    out.push_back(alert("joinedLimit", joinedLimitMessage(joinedLimitSeconds(workspace))));
  }
  if (combine) {
    if (std::optional<std::string> error = joinedOutputFrame(workspace).error) {
      out.push_back(alert("joinedFrameError", *error));
    }
  }
  // Everything from here on is specific to joining. Combine mode stops after its frame error
  // alert.
  if (!join) return out;

  const OutputFormat format = joinedOutputFormat(workspace);
  const std::vector<OutputFormat> allowed = allowedJoinedFormats(workspace);
  // The format select is disabled when there is nothing to choose between, meaning fewer than two
  // allowed formats.
  json type = control("joinedFormat", "select", disabled || allowed.size() < 2);
  type["label"] = "Output type";
  type["name"] = "Output type";
  type["value"] = wordOf(format);
  type["options"] = json::array();
  for (OutputFormat each : allowed) {
    type["options"].push_back({{"value", wordOf(each)}, {"label", joinedFormatLabel(each)}});
  }
  out.push_back(std::move(type));
  const join::JoinWindow window = joinedWindow(workspace);
  out.push_back(hint("joinedQueueLine", std::to_string(workspace.selectedItems().size()) +
                                            " files in queue order · " +
                                            clockText(window.end - window.start)));
  if (isJoinVisual(format)) {
    json resize = control("joinedResize", "section", false);
    resize["label"] = "Joined output resize";
    resize["collapsible"] = false;
    resize["open"] = true;
    // The section holds only a "slot" child, where the page places the dimension control itself.
    resize["children"] = json::array({control("joined-resize", "slot", false)});
    out.push_back(std::move(resize));
  }
  if (format == OutputFormat::kGif) {
    const JoinedGifOptions& gif = workspace.join().joinedGif;
    // Unset GIF options show their defaults: 10 fps, 256 colors, loop forever and, for repeat, a
    // count of 1.
    out.push_back(numberControl("joinedGifFps", "Frames per second", "GIF frames per second",
                                gif.gifFps.value_or(10), 1, 30, 1, disabled));
    json colors = control("joinedGifColors", "select", disabled);
    colors["label"] = "Colors";
    colors["name"] = "GIF colors";
    colors["value"] = std::to_string(gif.gifColors.value_or(256));
    colors["options"] = json::array();
    for (int count : {256, 128, 64, 32, 16, 8, 4, 2}) {
      colors["options"].push_back({{"value", std::to_string(count)}, {"label", std::to_string(count)}});
    }
    out.push_back(std::move(colors));
    const GifLoop loop = gif.gifLoop.value_or(GifLoop::kForever);
    json looping = control("joinedGifLoop", "select", disabled);
    looping["label"] = "Looping";
    looping["name"] = "GIF looping";
    looping["value"] = wordOf(loop);
    looping["options"] = json::array({{{"value", "forever"}, {"label", "Loop forever"}},
                                      {{"value", "once"}, {"label", "Play once"}},
                                      {{"value", "repeat"}, {"label", "Repeat a set number of times"}}});
    out.push_back(std::move(looping));
    // The repeat count control is shown only while looping is set to repeat.
    if (loop == GifLoop::kRepeat) {
      out.push_back(numberControl("joinedGifRepeat", "Repeat count", "GIF repeat count",
                                  gif.gifRepeat.value_or(1), 1, 100, 1, disabled));
    }
  }
  int index = 0;
  for (const std::string& text : outputHints(workspace)) {
    // Hint ids are numbered in list order ("joinedHint0", "joinedHint1", ...), so an id moves when
    // an earlier hint comes or goes.
    out.push_back(hint("joinedHint" + std::to_string(index++), text));
  }
  if (workspace.exporting()) {
    json progress = control("joinProgress", "progress", false);
    progress["label"] = "Join progress";
    progress["name"] = "Join progress";
    progress["value"] = workspace.exportState().joinProgress;
    out.push_back(std::move(progress));
  }
  return out;
}

// Returns true for every control id handled here, even when the value is rejected, so the caller
// knows the id was consumed. An invalid value changes nothing.
bool applyJoinedPanelChange(Workspace& workspace, std::string_view control, const json& value) {
  if (control == "batchExport") {
    // Values other than "join" and "individual" are ignored.
    if (value == "join") {
      chooseJoin(workspace);
    } else if (value == "individual") {
      chooseIndividualFiles(workspace);
    }
    return true;
  }
  if (control == "imageDefaultDuration") {
    if (const std::optional<double> seconds = numberOf(value)) {
      setDefaultImageDuration(workspace, *seconds);
    }
    return true;
  }
  if (control == "sequenceFps") {
    if (const std::optional<double> fps = numberOf(value)) setSequenceFps(workspace, *fps);
    return true;
  }
  if (control == "joinedFormat") {
    if (value.is_string()) {
      if (const std::optional<OutputFormat> format =
              parseWord<OutputFormat>(value.get<std::string>())) {
        setJoinedFormat(workspace, *format);
      }
    }
    return true;
  }
  static const std::pair<std::string_view, std::string_view> kGifControls[] = {
      {"joinedGifFps", "gifFps"},
      {"joinedGifColors", "gifColors"},
      {"joinedGifLoop", "gifLoop"},
      {"joinedGifRepeat", "gifRepeat"}};
  for (const auto& [id, option] : kGifControls) {
    if (control != id) continue;
    json number = value;
    // Looping takes its word value unchanged. The other GIF options must parse as numbers, and one
    // that does not is dropped without a change.
    if (option != "gifLoop") {
      const std::optional<double> parsed = numberOf(value);
      if (!parsed) return true;
      number = *parsed;
    }
    setJoinedGifOption(workspace, option, number);
    return true;
  }
  return false;
}

}  // namespace zezido::workspace
