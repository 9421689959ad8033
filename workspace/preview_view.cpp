/*
 * Builds the data the page renders for the preview panel, the audio preview, each item's
 * comparison row and the Batch Editor's size comparison, all from workspace state on the strand.
 * previewPanelJson looks up the shown item and passes it, the panel state and previewCurrent's
 * verdict to previewPanelJsonFor, which does the work, so a caller with its own item and state can
 * reuse it. Each builder returns JSON null when there is nothing to show. Media goes out as {id,
 * mimeType} objects, and the status line and section tip are composed here from the settings, the
 * stored preview and the trim.
 */
#include "workspace/preview_view.h"

#include <cmath>
#include <cstdio>

#include "workspace/previews.h"
#include "workspace/save_panel.h"

namespace zezido::workspace {
namespace {

// A handle with no id becomes null. Handles made from engine bytes start with an empty id (see
// handleOf in previews.cpp).
nlohmann::json handleJson(const MediaHandle& handle) {
  if (handle.id.empty()) return nullptr;
  return {{"id", handle.id}, {"mimeType", handle.mimeType}};
}

// An engaged optional gives its value, converted by nlohmann::json; an empty one gives JSON null.
template <class T>
nlohmann::json optionalJson(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// An empty itemId means the panel shows nothing. Otherwise this returns whatever findItem answers,
// which callers test before use.
const WorkspaceItem* shownItem(const Workspace& workspace) {
  const std::string& id = workspace.previewPanel().itemId;
  return id.empty() ? nullptr : workspace.findItem(id);
}

// A number rounded to two decimals, written without trailing zeros ("2", "0.75", "1.5").
std::string shortNumber(double value) {
  char text[64];
  // Rounds half up to hundredths before printing. The 1e-9 catches products that fall just short
  // of the half: 1.005 * 100 is 100.49999…, plus 0.5 plus 1e-9 floors to 101, giving "1.01".
  // Trailing zeros and then a bare point are stripped: "2.00" becomes "2", "1.50" becomes "1.5".
  std::snprintf(text, sizeof text, "%.2f", std::floor(value * 100 + 0.5 + 1e-9) / 100);
  std::string written = text;
  while (!written.empty() && written.back() == '0') written.pop_back();
  if (!written.empty() && written.back() == '.') written.pop_back();
  return written;
}

}  // namespace

// The word is singular only when the rounded text is exactly "1". So 1.004 gives "1 second", but
// 1.006 gives "1.01 seconds".
std::string secondsPhrase(double seconds) {
  const std::string number = shortNumber(seconds);
  return number + (number == "1" ? " second" : " seconds");
}

SectionTip sectionTip(double sectionStart, double sectionEnd, double trimStart, double trimEnd) {
  SectionTip tip;
  tip.label = "Preview section " + twoDecimals(sectionStart) + "–" + twoDecimals(sectionEnd) + " s";
  // The section counts as partial when either edge differs from the trim by more than 0.005 s. For
  // example, section 2–7 with trim 0–20 gives "This preview plays 5 seconds at a time. Your export
  // will be 20 seconds long.", while section 0–3 with trim 0–3 says it shows the full selection.
  const bool partial =
      std::fabs(sectionStart - trimStart) > 0.005 || std::fabs(sectionEnd - trimEnd) > 0.005;
  tip.tooltip = partial ? "This preview plays " + secondsPhrase(sectionEnd - sectionStart) +
                              " at a time."
                        : std::string("This preview shows the full selection.");
  tip.tooltip += " Your export will be " + secondsPhrase(trimEnd - trimStart) + " long.";
  return tip;
}

// True only when a shown item and a stored preview exist and the stored key still equals
// previewKeyOf. Because that key holds the serialised settings and the cursor, moving the position
// alone also makes the preview stale.
bool previewCurrent(const Workspace& workspace) {
  const PreviewPanelState& panel = workspace.previewPanel();
  const WorkspaceItem* item = shownItem(workspace);
  return item && panel.shown && panel.shown->key == previewKeyOf(*item);
}

nlohmann::json previewPanelJson(const Workspace& workspace, const FormulaEstimate& formula) {
  const WorkspaceItem* item = shownItem(workspace);
  if (!item) return nullptr;
  return previewPanelJsonFor(*item, workspace.previewPanel(), previewCurrent(workspace), formula);
}

nlohmann::json previewPanelJsonFor(const WorkspaceItem& panelItem, const PreviewPanelState& panel,
                                   bool current, const FormulaEstimate& formula) {
  const WorkspaceItem* item = &panelItem;
  const ConversionSettings& settings = item->settings;
  // An unset format is treated as MP4 here. An item counts as visual when its width is positive.
  // The ratio falls back to 16:9 when the item is not visual or its height is zero; 1920×1080
  // gives 1.777….
  const OutputFormat format = settings.format.value_or(OutputFormat::kMp4);
  const std::string caps = formatCaps(format);
  const bool visual = item->width > 0;
  const bool image = item->kind == ItemKind::kImage;
  const bool audioOutput = isJoinAudio(format);
  const bool imageOutput = isImageFormat(format);
  const std::optional<StoredPreview>& shown = panel.shown;

  nlohmann::json json;
  json["itemId"] = item->id;
  json["visual"] = visual;
  json["image"] = image;
  json["loading"] = panel.loading;
  json["error"] = optionalJson(panel.error);
  json["current"] = current;
  json["stageLabel"] = image ? "Preview image area" : "Video preview";
  json["aspectRatio"] = visual && item->height > 0
                            ? static_cast<double>(item->width) / item->height
                            : 16.0 / 9.0;
  // Precedence: loading wins over an error, and an error wins over the plain "no frame" text.
  json["emptyText"] = panel.loading          ? "Encoding preview…"
                      : panel.error          ? "Preview unavailable."
                                             : "No visual frame.";
  json["format"] = caps;
  json["audioOutput"] = audioOutput;
  json["imageOutput"] = imageOutput;
  json["gifOutput"] = format == OutputFormat::kGif;
  json["outputCaption"] = "Output · " + caps;
  json["outputLabel"] = "Output";
  json["outputDescription"] = "Encoded output frame";
  json["outputMissing"] = "Output preview unavailable.";
  json["audioCover"] = {{"sign", "♪"},
                        {"title", "Audio output only"},
                        {"detail", "No video track · " + caps},
                        {"hint", "Use Play and Sound to listen."}};
  json["source"] = handleJson(item->preview);
  if (shown) {
    json["shown"] = {{"original", handleJson(shown->original)},
                     {"output", handleJson(shown->output)},
                     {"clip", handleJson(shown->clip)},
                     {"start", optionalJson(shown->start)},
                     {"end", optionalJson(shown->end)},
                     {"note", optionalJson(shown->note)}};
  } else {
    json["shown"] = nullptr;
  }

  // The line under the stage.
  std::string status;
  // The status line is chosen in order: loading; a stale stored preview; an encoded output frame
  // with its target size; otherwise the stored note; otherwise empty. When targetFrame throws, the
  // line says "Check dimensions" and the snapshot is still built.
  if (panel.loading) {
    status = audioOutput ? "Encoding audio preview…" : "Generating encoded output frame…";
  } else if (shown && !current) {
    status = "Previous preview · new preview unavailable.";
  } else if (shown && !shown->output.empty()) {
    std::string frame;
    try {
      const TargetFrame target = targetFrame(factsOf(*item), settings);
      frame = std::to_string(target.width) + " × " + std::to_string(target.height) + " px";
    } catch (const std::exception&) {
      frame = "Check dimensions";
    }
    status = "Encoded " + caps + " frame · " + frame;
  } else if (shown && shown->note) {
    status = *shown->note;
  }
  json["statusLine"] = status;

  // Playback (items that are not images).
  const bool hasClip = shown && !shown->clip.empty();
  const bool playableBase = current && visual && !image;
  json["playable"] = {{"original", playableBase},
                      {"side", playableBase && (hasClip || imageOutput)},
                      {"slider", playableBase && (hasClip || imageOutput)},
                      {"output", playableBase && hasClip}};
  if (!image) {
    const double trimStart = settings.start.value_or(0);
    // The trim defaults to the whole duration. positionMax stops 0.02 s before the trim end but
    // never goes below trimStart: trim 0–10 gives 9.98, and trim 5–5.01 gives 5.
    const double trimEnd = settings.end.value_or(item->duration);
    nlohmann::json playback;
    playback["trimStart"] = trimStart;
    playback["trimEnd"] = trimEnd;
    playback["positionMin"] = trimStart;
    playback["positionMax"] = std::max(trimStart, trimEnd - 0.02);
    playback["position"] = item->cursor;
    // The section bounds come from the stored preview only when it has both start and end;
    // otherwise they cover the whole trim. Image outputs get the "Original playback" note instead
    // of a tip.
    const bool section = shown && shown->start && shown->end;
    playback["sectionStart"] = section ? *shown->start : trimStart;
    playback["sectionEnd"] = section ? *shown->end : trimEnd;
    if (section && !imageOutput) {
      const SectionTip tip = sectionTip(*shown->start, *shown->end, trimStart, trimEnd);
      playback["tip"] = {{"label", tip.label}, {"tooltip", tip.tooltip}};
      playback["note"] = nullptr;
    } else {
      playback["tip"] = nullptr;
      playback["note"] = "Original playback";
    }
    playback["pairedSuffix"] =
        imageOutput ? " · source playback; output is a single frame" : " · synchronized";
    json["playback"] = std::move(playback);
  } else {
    json["playback"] = nullptr;
  }
  // The comparison covers this one item with default options.
  json["sizeComparison"] = toJson(sizeComparison({item}, {}, formula));
  json["zoomNote"] = "Scroll or pinch to zoom.";
  json["zoomedNote"] = " Drag to pan, or focus the preview and use the arrow keys.";
  return json;
}

// The item comes from the audio state's itemId. An unset format defaults to WAV here, unlike the
// panel's MP4.
nlohmann::json audioPreviewJson(const Workspace& workspace, const FormulaEstimate& formula) {
  const AudioPreviewState& audio = workspace.audioPreview();
  const WorkspaceItem* item = audio.itemId.empty() ? nullptr : workspace.findItem(audio.itemId);
  if (!item) return nullptr;
  const OutputFormat format = item->settings.format.value_or(OutputFormat::kWav);
  nlohmann::json json;
  json["itemId"] = item->id;
  json["heading"] = "Listen before exporting";
  json["originalLabel"] = "Original";
  json["outputLabel"] = "Output · " + formatCaps(format);
  json["source"] = handleJson(item->preview);
  json["clip"] = handleJson(audio.clip);
  json["start"] = optionalJson(audio.start);
  json["end"] = optionalJson(audio.end);
  json["position"] = item->cursor;
  json["encoding"] = audio.encoding;
  json["error"] = optionalJson(audio.error);
  json["text"] = audio.encoding ? "Preparing encoded audio…"
                                : "Output preview plays a section of up to five seconds around "
                                  "your selected position. Play one version at a time to compare.";
  json["sizeComparison"] = toJson(sizeComparison({item}, {}, formula));
  return json;
}

nlohmann::json comparisonsJson(const Workspace& workspace, const FormulaEstimate& formula) {
  nlohmann::json rows = nlohmann::json::object();
  // One entry per workspace item, keyed by its id, each with the item's name added as
  // namedHeading.
  for (const WorkspaceItem& item : workspace.items()) {
    nlohmann::json json = toJson(comparisonRows(item, ShowNames::kNo, formula));
    json["namedHeading"] = item.name;
    rows[item.id] = std::move(json);
  }
  return rows;
}

nlohmann::json batchSizeComparisonJson(const Workspace& workspace,
                                       const FormulaEstimate& formula) {
  // Null outside the Batch Editor, in join or combine-images mode, or when nothing is selected.
  // options.batch marks the comparison as covering a batch.
  if (!workspace.batchEditorShown() || joinMode(workspace) || workspace.combineImagesMode()) return nullptr;
  const std::vector<const WorkspaceItem*> items = workspace.selectedItems();
  if (items.empty()) return nullptr;
  SizeComparisonOptions options;
  options.batch = true;
  return toJson(sizeComparison(items, options, formula));
}

}  // namespace zezido::workspace
