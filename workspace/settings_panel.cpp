/*
 * Turns a snapshot of the workspace into JSON control records for the export-settings panel and
 * the per-file editor panel, and turns an edited control back into a settings patch or a tab
 * switch. panelContextOf copies the targets and workspace flags into a PanelContext, and both
 * renderers and panelChange read that context. The ids the renderers emit are the names
 * panelChange accepts, so a new control needs a case on both sides. Most shown values come from
 * the first target, while many sections appear only when every target qualifies. applyPanelChange
 * lets the joined view claim a change first.
 */
#include "workspace/settings_panel.h"

#include "workspace/joined_view.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "engine/common/error.h"
#include "engine/image/frame_times.h"
#include "workspace/save_panel.h"
#include "workspace/trim_timeline.h"

namespace zezido::workspace {
namespace {

using json = nlohmann::json;
using F = OutputFormat;

// ---- Words and numbers ---------------------------------------------------------------------------

// At most two decimals, trailing zeros dropped: 128, 44.1, 23.98.
std::string trimmed(double value) {
  // %.2f rounds to two places first, then trailing zeros and a bare point are stripped. So 128.00
  // becomes 128 and 44.10 becomes 44.1, while the point stops the loop before integer zeros such
  // as those in 100. A tiny negative like -0.001 prints -0.00, shrinks to -0 and is mapped to 0.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  std::string text = buffer;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

// Unlike trimmed, this keeps both decimals and adds the unit, so 3 prints as "3.00 s".
std::string seconds(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f s", value);
  return buffer;
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127; lower below does the
// same.
std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Copies the enum's word into an owned string so it can be stored in JSON or concatenated.
template <class Enum>
std::string word(Enum value) {
  return std::string(wordOf(value));
}

bool isAudioFormat(F format) {
  return format == F::kMp3 || format == F::kWav || format == F::kM4a || format == F::kOgg;
}
bool isVideoFormat(F format) { return format == F::kMp4 || format == F::kWebm; }

// A target whose output format is unset is in no list.
bool outputIn(const PanelTarget& target, std::initializer_list<F> formats) {
  return target.settings.format &&
         std::find(formats.begin(), formats.end(), *target.settings.format) != formats.end();
}

// Unlike std::all_of, an empty target list yields false, so no section is shown for an empty
// selection.
template <class Predicate>
bool allOf(const PanelContext& context, Predicate predicate) {
  return !context.targets.empty() &&
         std::all_of(context.targets.begin(), context.targets.end(), predicate);
}

// Yields nullopt for no targets, for differing formats, and also when every target's format is
// unset.
std::optional<F> commonFormatOf(const PanelContext& context) {
  if (context.targets.empty()) return std::nullopt;
  const std::optional<F> first = context.targets.front().settings.format;
  for (const PanelTarget& target : context.targets) {
    if (target.settings.format != first) return std::nullopt;
  }
  return first;
}

bool isVideo(const PanelTarget& target) { return target.facts.kind == ItemKind::kVideo; }
bool isImage(const PanelTarget& target) { return target.facts.kind == ItemKind::kImage; }
// A positive width is taken to mean the item has a picture, whatever its kind.
bool isVisual(const PanelTarget& target) { return target.facts.width > 0; }
bool hasImageOutput(const PanelTarget& target) {
  return target.settings.format && isImageFormat(*target.settings.format);
}

// Any exception from targetFrame becomes nullopt, so callers fall back to stored or zero sizes
// instead of failing the whole panel.
std::optional<TargetFrame> frameOf(const PanelTarget& target) {
  try {
    return targetFrame(target.facts, target.settings);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The frame a resize choice starts from: the target frame, else the settings' own size.
std::pair<double, double> startingSize(const PanelTarget& target) {
  // For example, without a frame and with neither width nor height set, this yields 0 × 0.
  if (const std::optional<TargetFrame> frame = frameOf(target)) {
    return {frame->width, frame->height};
  }
  return {target.settings.width.value_or(0), target.settings.height.value_or(0)};
}

// ---- Control records -------------------------------------------------------------------------------

json option(std::string value, std::string label, bool disabled = false) {
  // The disabled key is written only when true, so enabled options carry just value and label.
  json entry{{"value", std::move(value)}, {"label", std::move(label)}};
  if (disabled) entry["disabled"] = true;
  return entry;
}

// Fields shared by every input record; callers then add value and kind-specific keys.
json labelled(std::string_view kind, std::string id, std::string label, std::string name,
              bool disabled) {
  return json{{"id", std::move(id)},
              {"kind", kind},
              {"label", std::move(label)},
              {"name", std::move(name)},
              {"disabled", disabled}};
}

json select(std::string id, std::string label, std::string name, std::string value, json options,
            bool disabled) {
  json control = labelled("select", std::move(id), std::move(label), std::move(name), disabled);
  control["value"] = std::move(value);
  control["options"] = std::move(options);
  return control;
}

json checkbox(std::string id, std::string label, std::string name, bool value, bool disabled) {
  json control = labelled("checkbox", std::move(id), std::move(label), std::move(name), disabled);
  control["value"] = value;
  return control;
}

// The max key is left out when absent, leaving the field unbounded above, as for the zero-based
// frame number.
json number(std::string id, std::string label, std::string name, double value, double min,
            std::optional<double> max, double step, bool disabled) {
  json control = labelled("number", std::move(id), std::move(label), std::move(name), disabled);
  control["value"] = value;
  control["min"] = min;
  if (max) control["max"] = *max;
  control["step"] = step;
  return control;
}

// Hints carry no name or value, only text, and still report disabled as false like the other
// records.
json hint(std::string id, std::string text) {
  return json{{"id", std::move(id)}, {"kind", "hint"}, {"text", std::move(text)},
              {"disabled", false}};
}

// Children is the nested array of records; open sets the initial state of a collapsible section.
json section(std::string id, std::string label, bool collapsible, bool open, json children,
             bool disabled = false) {
  return json{{"id", std::move(id)},       {"kind", "section"}, {"label", std::move(label)},
              {"collapsible", collapsible}, {"open", open},      {"children", std::move(children)},
              {"disabled", disabled}};
}

// A named place the page fills with its own widget; the record carries no value or label.
json slot(std::string id) {
  return json{{"id", std::move(id)}, {"kind", "slot"}, {"disabled", false}};
}

// ---- Source-value labels -----------------------------------------------------------------------------

template <class T>
std::vector<std::optional<double>> fieldOver(const PanelContext& context,
                                             std::optional<T> ItemFacts::*member) {
  // One entry per target in target order, nullopt where the fact is missing. Converting to double
  // lets sourceValueLabel treat integer and floating facts alike.
  std::vector<std::optional<double>> values;
  for (const PanelTarget& target : context.targets) {
    const std::optional<T>& value = target.facts.*member;
    values.push_back(value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt);
  }
  return values;
}

// ---- Export Settings sections ---------------------------------------------------------------------

json formatSelect(const PanelContext& context, bool locked) {
  // The catalogue is built from every target, scoped to the focused item when there is one,
  // otherwise to the whole selection.
  std::vector<CatalogueItem> items;
  for (const PanelTarget& target : context.targets) {
    items.push_back(catalogueItem(target.facts, target.settings));
  }
  const FormatCatalogue catalogue =
      formatCatalogue(items, context.current ? MenuScope::kFocusedItem : MenuScope::kSelection,
                      context.capabilities);
  json options = json::array();
  // The flat options hold at most this disabled placeholder with an empty value; the real formats
  // travel in the groups list added below.
  if (catalogue.perFileFormats) options.push_back(option("", std::string(kPerFileFormatsLabel), true));
  json groups = json::array();
  for (const FormatGroup& group : catalogue.groups) {
    json entries = json::array();
    for (const FormatChoice& choice : group.choices) {
      entries.push_back(option(word(choice.format), choice.label));
    }
    groups.push_back({{"label", group.label}, {"options", std::move(entries)}});
  }
  const std::optional<F> common = commonFormatOf(context);
  // The value is empty when targets disagree on format, matching the placeholder; the select is
  // disabled while locked or when nothing is selected.
  json control = select("format", "Output type", "Output type", common ? word(*common) : "",
                        std::move(options), locked || context.targets.empty());
  control["groups"] = std::move(groups);
  return control;
}

void formatHints(const PanelContext& context, json& out) {
  const std::optional<F> common = commonFormatOf(context);
  // Shown only when every target shares MP3, since a mixed selection has no common format.
  if (common == F::kMp3) {
    out.push_back(hint("hint.mp3",
                       "MP3 is encoded locally. Bitrates use the nearest supported MP3 rate. Source "
                       "files are currently limited to 5 minutes and 32 MB. Audio layer mixes "
                       "support up to 60 seconds."));
  }
  // The container hint needs every target to be a video source.
  if (allOf(context, isVideo)) {
    std::string text =
        "“Original” identifies the input container format; video is still re-encoded using the "
        "displayed output codec.";
    const bool unsupported =
        std::any_of(context.targets.begin(), context.targets.end(), [](const PanelTarget& target) {
          // Comparison is case-insensitive, and a missing input format reads as empty, so such a
          // file counts as unsupported.
          const std::string container = lower(target.facts.inputFormat.value_or(""));
          return container != "mp4" && container != "webm";
        });
    if (unsupported) {
      text += " Some original containers cannot be exported here. A supported output format is "
              "selected instead.";
    }
    out.push_back(hint("hint.container", std::move(text)));
  }
  // Notices are deduplicated in first-seen order and their ids numbered by position, so two files
  // with the same notice give one hint.
  std::vector<std::string> notices;
  for (const PanelTarget& target : context.targets) {
    if (target.videoFormatNotice &&
        std::find(notices.begin(), notices.end(), *target.videoFormatNotice) == notices.end()) {
      notices.push_back(*target.videoFormatNotice);
    }
  }
  for (std::size_t i = 0; i < notices.size(); ++i) {
    out.push_back(hint("hint.notice." + std::to_string(i), notices[i]));
  }
  // With no targets nothing above has emitted a hint either, so the panel ends with just the
  // format select.
  if (context.targets.empty()) return;
  if (allOf(context, isImage)) {
    out.push_back(hint("hint.general", "PNG, JPEG, WebP, AVIF and ICO export locally."));
  } else if (allOf(context,
                   [](const PanelTarget& target) { return target.facts.kind == ItemKind::kAudio; })) {
    out.push_back(hint("hint.general",
                       "Audio formats depend on the available encoders. WAV is uncompressed."));
  } else {
    out.push_back(hint("hint.general", "Available exports depend on this browser’s codecs."));
  }
}

// One failing target turns the whole label into the error text. Times that differ by more than
// 1e-9 seconds give "varies by file", otherwise the shared time shows, such as "1.50 s".
std::string exportTimestamp(const PanelContext& context) {
  std::optional<double> shared;
  bool varies = false;
  for (const PanelTarget& target : context.targets) {
    double time = 0;
    try {
      time = image::resolveFrameTime(target.facts, target.settings);
    } catch (const std::exception&) {
      return "Choose a valid position";
    }
    if (shared && std::abs(*shared - time) > 1e-9) varies = true;
    if (!shared) shared = time;
  }
  if (!shared) return "Choose a valid position";
  return varies ? "varies by file" : seconds(*shared);
}

// Called only when every target is a video with image output, so front() exists.
json videoToImage(const PanelContext& context, bool locked) {
  const PanelTarget& first = context.targets.front();
  const ConversionSettings& s = first.settings;
  json children = json::array();
  const ImageMode mode = s.imageMode.value_or(ImageMode::kSingle);
  // The sequence option is disabled when the first target's output is ICO.
  children.push_back(select("imageMode", "Export mode", "Video to image mode", word(mode),
                            json::array({option("single", "Single frame"),
                                         option("sequence", "Image sequence · ZIP",
                                                s.format == F::kIco)}),
                            locked));
  if (mode == ImageMode::kSequence) {
    // Defaults to one image per second, within 0.1 to 30.
    children.push_back(number("sequenceFps", "Images per second", "Images per second",
                              s.sequenceFps.value_or(1), 0.1, 30, 0.1, locked));
    std::string count;
    try {
      // The count reflects only the first file's trim, as the text says for multi-file selections;
      // any exception shows "Invalid".
      count = std::to_string(image::sequenceTimes(first.facts, s).size());
    } catch (const std::exception&) {
      count = "Invalid";
    }
    std::string text = context.targets.size() > 1
                           ? count + " frames for the first selected file; each file uses its own trim"
                           : count + " frames from the selected trim";
    text += " · up to 60 frames / 100 MB. Saved as a ZIP containing timestamped " +
            upper(s.format ? wordOf(*s.format) : "") +
            " files. Preview shows one representative frame.";
    children.push_back(hint("sequenceCount", std::move(text)));
    return section("videoToImage", "Video to image", false, true, std::move(children));
  }
  const FramePosition position = s.framePosition.value_or(FramePosition::kPreview);
  std::string previewTime;
  try {
    // A copy with the position forced to preview, so the preview option's label shows the preview
    // time even while another position is chosen.
    ConversionSettings atPreview = s;
    atPreview.framePosition = FramePosition::kPreview;
    previewTime = seconds(image::resolveFrameTime(first.facts, atPreview));
  } catch (const std::exception&) {
    previewTime = "Choose a valid position";
  }
  // Frame numbers need a positive frame rate on every target; otherwise that option is disabled.
  const bool allRates = allOf(context, [](const PanelTarget& target) {
    return target.facts.frameRate.has_value() && *target.facts.frameRate > 0;
  });
  children.push_back(select("framePosition", "Export frame at", "Export frame at", word(position),
                            json::array({option("preview", "Current preview position · " + previewTime),
                                         option("time", "Specific time"),
                                         option("number", "Frame number · estimated from source fps",
                                                !allRates)}),
                            locked));
  if (position == FramePosition::kTime) {
    // Defaults to the cursor time. The maximum sits 0.01 s before the end and is floored at zero:
    // a 10 s source allows up to 9.99, and a zero-length source allows only 0.
    const double shown = s.frameTime.value_or(first.facts.cursorSeconds);
    children.push_back(number("frameTime", "Frame time · seconds", "Frame time", shown, 0,
                              std::max(0.0, first.facts.durationSeconds - 0.01), 0.01, locked));
  } else if (position == FramePosition::kNumber) {
    // No maximum is given because frame numbers are estimated from average fps rather than
    // counted.
    children.push_back(number("frameNumber", "Frame number · zero based", "Frame number",
                              static_cast<double>(s.frameNumber.value_or(0)), 0, std::nullopt, 1,
                              locked));
    children.push_back(hint("frameNumberNote",
                            "Frame numbers use average source fps; use time for variable-frame-rate "
                            "media."));
  }
  // This hint covers every target, unlike the count or preview label above, which use the first.
  children.push_back(hint("exportTimestamp",
                          "Export timestamp: " + exportTimestamp(context) +
                              ". Scrubbing the preview selects Current preview position."));
  return section("videoToImage", "Video to image", false, true, std::move(children));
}

ColorEdit colorEditOf(const ConversionSettings& settings) {
  // An unset edit reads as a default ColorEdit, so the controls below always have values to show.
  return settings.colorEdit.value_or(ColorEdit{});
}

json imageOptions(const PanelContext& context, bool locked) {
  const PanelTarget& first = context.targets.front();
  const ConversionSettings& s = first.settings;
  json children = json::array();
  // The website button, its note and the upscale checkbox appear only when every source is an
  // image.
  if (allOf(context, isImage)) {
    children.push_back(json{{"id", "optimizeWebsite"},
                            {"kind", "button"},
                            {"label", "Optimize for website"},
                            {"name", "Optimize for website"},
                            {"disabled", locked}});
    children.push_back(hint("optimizeWebsiteNote",
                            "WebP · quality 75 · maximum width 1600 px. Smaller images keep their "
                            "original size. Review the preview and file-size estimate before "
                            "exporting."));
    children.push_back(checkbox("preventUpscale", "Do not enlarge when resizing by width or height",
                                "Do not enlarge when resizing by width or height",
                                s.preventUpscale.value_or(false), locked));
  }
  // The format checks below look only at the first target's output.
  if (s.format == F::kWebp) {
    children.push_back(checkbox("webpLossless", "Lossless WebP", "Lossless WebP",
                                s.webpLossless.value_or(false), locked));
  }
  if (s.format == F::kAvif) {
    children.push_back(hint("avifNote",
                            "AVIF preserves transparency. Encoding may take longer than JPEG or "
                            "WebP."));
  }
  if (s.format == F::kIco) {
    std::vector<int> sizes;
    try {
      // A settings error leaves the list empty, so every size box is drawn unchecked.
      sizes = iconSizeList(s);
    } catch (const std::exception&) {
      sizes = {};
    }
    json boxes = json::array();
    // These seven sizes must match the list panelChange accepts for iconSizes controls.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
      const bool checked = std::find(sizes.begin(), sizes.end(), size) != sizes.end();
      const std::string label = std::to_string(size) + "px";
      // A checked box is disabled when it is the only size left, so the last size cannot be
      // unticked; panelChange refuses the same case.
      boxes.push_back(checkbox("iconSizes." + std::to_string(size), label, label, checked,
                               locked || (checked && sizes.size() == 1)));
    }
    json icon = json::array();
    icon.push_back(json{{"id", "iconSizes"},
                        {"kind", "group"},
                        {"label", "Embedded sizes"},
                        {"name", "Embedded sizes"},
                        {"children", std::move(boxes)},
                        {"disabled", locked}});
    icon.push_back(select("iconFit", "Icon fit", "Icon fit",
                          word(s.iconFit.value_or(IconFit::kContain)),
                          json::array({option("contain", "Fit inside · preserve transparency"),
                                       option("cover", "Crop to fill")}),
                          locked));
    icon.push_back(hint("iconNote",
                        "One ICO file contains each selected resolution as a PNG image, for modern "
                        "favicons and Windows icons."));
    children.push_back(section("iconOptions", "Icon options", true, true, std::move(icon)));
  }
  const ColorEdit edit = colorEditOf(s);
  // The summary names the operation, so a collapsed section still shows what is active.
  std::string summary = "Color edit";
  if (edit.mode == ColorEditMode::kTransparent) summary += " · make transparent";
  if (edit.mode == ColorEditMode::kReplace) summary += " · replace color";
  json colour = json::array();
  colour.push_back(select("colorEdit.mode", "Color operation", "Color operation", word(edit.mode),
                          json::array({option("none", "Keep original colors"),
                                       option("transparent", "Make a color transparent"),
                                       option("replace", "Replace a color")}),
                          locked));
  // Match, replacement, tolerance and softness apply only while an operation other than none is
  // chosen; replacement applies only to replace.
  if (edit.mode != ColorEditMode::kNone) {
    json match = labelled("color", "colorEdit.source", "Match color", "Match color", locked);
    match["value"] = edit.source;
    colour.push_back(std::move(match));
    if (edit.mode == ColorEditMode::kReplace) {
      json replacement = labelled("color", "colorEdit.replacement", "Replacement color",
                                  "Replacement color", locked);
      replacement["value"] = edit.replacement;
      colour.push_back(std::move(replacement));
    }
    // For example, a tolerance of 12.5 gives the label "Tolerance · 12.5%". The number record is
    // then re-kinded as a range slider.
    json tolerance = number("colorEdit.tolerance", "Tolerance · " + trimmed(edit.tolerance) + "%",
                            "Color tolerance", edit.tolerance, 0, 100, 1, locked);
    tolerance["kind"] = "range";
    colour.push_back(std::move(tolerance));
    json feather = number("colorEdit.feather", "Edge softness · " + trimmed(edit.feather) + "%",
                          "Color edge softness", edit.feather, 0, 100, 1, locked);
    feather["kind"] = "range";
    colour.push_back(std::move(feather));
    colour.push_back(hint("colorEditNote",
                          "Matches pixels throughout the source image, before overlays. PNG, WebP, "
                          "AVIF and ICO retain transparency; JPEG fills transparent pixels with "
                          "white."));
  }
  children.push_back(section("colorEdit", summary, true, false, std::move(colour)));
  return section("imageOptions", "Image options", false, true, std::move(children));
}

// The preset select goes straight into out, and the advanced section is returned for the caller to
// append, so the preset shows above the section.
json audioControls(const PanelContext& context, bool locked, json& out) {
  const ConversionSettings& s = context.targets.front().settings;
  const std::optional<F> common = commonFormatOf(context);
  // WAV is uncompressed, so the preset select is disabled and no bitrate select is built for it.
  const bool wav = common == F::kWav;
  // Ogg and WebM carry Opus, whose rate is fixed; the sample-rate select is disabled and its first
  // label names the 48000 Hz output.
  const bool opus = common == F::kOgg || common == F::kWebm;
  // Custom is disabled because it is reached only by choosing a bitrate, which panelChange marks
  // as custom.
  out.push_back(select("audioPreset", "Audio quality", "Audio quality",
                       word(s.audioPreset.value_or(AudioPreset::kOriginal)),
                       json::array({option("original", "Original bitrate where supported"),
                                    option("small", "Smaller file · 64 kb/s"),
                                    option("balanced", "Balanced · 128 kb/s"),
                                    option("high", "High quality · 256 kb/s"),
                                    option("custom", "Custom", true)}),
                       locked || wav));
  // Source bitrates are in bits per second, so 128000 on every target reads "Original · 128 kb/s".
  const std::string bitrateLabel =
      sourceValueLabel(fieldOver(context, &ItemFacts::audioBitrate), 1000, " kb/s");
  json children = json::array();
  children.push_back(hint("audioSourceBitrate", "Source bitrate: " + bitrateLabel + "."));
  if (!wav) {
    // Value "0" stands for the source bitrate; panelChange treats 0 as clearing the setting.
    json options = json::array({option("0", bitrateLabel)});
    for (int rate : {32, 48, 64, 96, 128, 192, 256, 320}) {
      options.push_back(option(std::to_string(rate), std::to_string(rate) + " kb/s"));
    }
    // The stored bits per second are shown in kb/s, so 192000 selects "192"; an unset bitrate
    // selects "0".
    const std::string shown = s.audioBitrate ? trimmed(static_cast<double>(*s.audioBitrate) / 1000) : "0";
    children.push_back(select("audioBitrate", "Audio bitrate · kb/s", "Audio bitrate", shown,
                              std::move(options), locked));
  }
  std::string rateLabel = sourceValueLabel(fieldOver(context, &ItemFacts::audioRate), 1, " Hz");
  if (opus) rateLabel += " → Opus output: 48000 Hz";
  // As with bitrate, "0" means the source value; an unset rate or channel count shows as 0.
  json rates = json::array({option("0", rateLabel)});
  for (int rate : {16000, 22050, 24000, 32000, 44100, 48000}) {
    rates.push_back(option(std::to_string(rate), std::to_string(rate) + " Hz"));
  }
  children.push_back(select("audioSampleRate", "Sample rate", "Audio sample rate",
                            std::to_string(s.audioSampleRate.value_or(0)), std::move(rates),
                            locked || opus));
  children.push_back(select(
      "audioChannels", "Channels", "Audio channels", std::to_string(s.audioChannels.value_or(0)),
      json::array({option("0", sourceValueLabel(fieldOver(context, &ItemFacts::audioChannels), 1,
                                                "", true)),
                   option("1", "Mono · mix channels together"), option("2", "Stereo")}),
      locked));
  children.push_back(hint(
      "audioNote",
      "Original bitrate is measured from source packets; it is a target when re-encoding, not a "
      "promise of equal quality or size. Unsupported or unavailable source bitrates use a 128 kb/s "
      "compressed target. Codec follows the output format. WAV is uncompressed 16-bit PCM. "
      "Unsupported encoder settings fail explicitly; no tracks are silently removed."));
  return section("advancedAudio", "Advanced audio", true, false, std::move(children));
}

// Called only when every target is a video with MP4 or WebM output.
json advancedVideo(const PanelContext& context, bool locked) {
  const ConversionSettings& s = context.targets.front().settings;
  const std::string bitrate =
      sourceValueLabel(fieldOver(context, &ItemFacts::videoBitrate), 1000, " kb/s");
  const std::string rate = sourceValueLabel(fieldOver(context, &ItemFacts::frameRate), 1, " fps");
  const ItemFacts& first = context.targets.front().facts;
  const bool sameSize = allOf(context, [&](const PanelTarget& target) {
    return target.facts.width == first.width && target.facts.height == first.height;
  });
  // Dimensions are shown only when every target shares the first target's width and height.
  const std::string dimensions = sameSize ? std::to_string(first.width) + " × " +
                                                std::to_string(first.height)
                                          : "varies by file";
  json children = json::array();
  children.push_back(hint("videoSource", "Source bitrate: " + bitrate + ". Source frame rate: " +
                                             rate + ". Source dimensions: " + dimensions +
                                             " (Original)."));
  const VideoBitrateMode mode = s.videoBitrateMode.value_or(VideoBitrateMode::kOriginal);
  children.push_back(select("videoBitrateMode", "Video bitrate", "Video bitrate mode", word(mode),
                            json::array({option("original", bitrate),
                                         option("quality", "From quality / compression slider"),
                                         option("custom", "Custom output bitrate")}),
                            locked));
  if (mode == VideoBitrateMode::kCustom) {
    // The field shows the stored bits per second as kb/s, defaulting to 1000 within 40 to 20000;
    // panelChange seeds the same 1000 kb/s when custom is picked.
    children.push_back(number("videoBitrate", "Output video bitrate · kb/s",
                              "Output video bitrate",
                              s.videoBitrate ? *s.videoBitrate / 1000 : 1000, 40, 20000, 1,
                              locked));
  }
  children.push_back(hint(
      "videoNote",
      "Original uses the measured source bitrate as an encoding target. If unavailable or outside "
      "40–20000 kb/s, the quality slider determines the target. Resize settings determine output "
      "dimensions. Native and layered video output currently uses 30 fps; source frame rate is "
      "shown for reference."));
  return section("advancedVideo", "Advanced video", true, false, std::move(children));
}

void qualityOrGif(const PanelContext& context, bool locked, json& out) {
  const ConversionSettings& s = context.targets.front().settings;
  const std::optional<F> common = commonFormatOf(context);
  // The slider needs every target to output a lossy format with a quality setting; lossless WebP
  // is excluded.
  const bool sliderFormats = allOf(context, [](const PanelTarget& target) {
    return outputIn(target, {F::kMp4, F::kWebm, F::kJpg, F::kWebp, F::kAvif}) &&
           !(target.settings.format == F::kWebp && target.settings.webpLossless.value_or(false));
  });
  if (sliderFormats) {
    // An unset quality shows as 75, the middle setting also used by the website preset.
    const double quality = s.quality.value_or(75);
    json slider = number("quality", "Quality / compression · " + trimmed(quality),
                         "Quality / compression", quality, 1, 100, 1, locked);
    slider["kind"] = "range";
    slider["ends"] = json::array({"Smaller file", "Higher quality"});
    out.push_back(std::move(slider));
    std::string text;
    // The note names what the slider drives: image compression only, video bitrate only, or both
    // for a mix.
    if (allOf(context, [](const PanelTarget& t) { return outputIn(t, {F::kJpg, F::kWebp, F::kAvif}); })) {
      text = "Controls image compression.";
    } else if (allOf(context, [](const PanelTarget& t) { return outputIn(t, {F::kMp4, F::kWebm}); })) {
      text = "Controls the video encoder bitrate.";
    } else {
      text = "Controls JPEG compression and video bitrate.";
    }
    text += " Preview and size estimate update automatically.";
    if (allOf(context, isVideo)) text += " Moving this slider overrides the original video bitrate target.";
    out.push_back(hint("qualityNote", std::move(text)));
  } else if (common == F::kGif) {
    json gif = json::array();
    // In combine-images mode no frames-per-second field is offered.
    if (!context.combineImagesMode) {
      gif.push_back(number("gifFps", "Frames per second", "GIF frames per second",
                           s.gifFps.value_or(10), 1, 30, 1, locked));
    }
    json colors = json::array();
    for (int count : {2, 4, 8, 16, 32, 64, 128, 256}) {
      // Counts of 4 or fewer are labelled grayscale.
      colors.push_back(option(std::to_string(count),
                              std::to_string(count) + (count <= 4 ? " · grayscale" : "")));
    }
    gif.push_back(select("gifColors", "Colors", "GIF colors", std::to_string(s.gifColors.value_or(256)),
                         std::move(colors), locked));
    const GifLoop loop = s.gifLoop.value_or(GifLoop::kForever);
    gif.push_back(select("gifLoop", "Looping", "GIF looping", word(loop),
                         json::array({option("forever", "Loop forever"), option("once", "Play once"),
                                      option("repeat", "Repeat a set number of times")}),
                         locked));
    // The repeat count applies only to the repeat mode, within 1 to 100.
    if (loop == GifLoop::kRepeat) {
      gif.push_back(number("gifRepeat", "Repeats after first play", "GIF repeat count",
                           s.gifRepeat.value_or(1), 1, 100, 1, locked));
    }
    gif.push_back(checkbox("gifDither", "Smooth color transitions (dithering)", "GIF dithering",
                           s.gifDither.value_or(true), locked));
    out.push_back(section("gifOptions", "GIF options", false, true, std::move(gif)));
  } else if (allOf(context, [](const PanelTarget& t) { return outputIn(t, {F::kPng, F::kWav, F::kIco}); })) {
    out.push_back(hint("qualityNote", "Lossless output · no quality/compression setting is needed."));
  } else if (!context.targets.empty() && !commonFormatOf(context)) {
    // Only a mix of outputs hides options that editing one file shows; a file whose output has
    // no quality control (MP3, M4A, Ogg, lossless WebP) is already showing all it has.
    out.push_back(hint("qualityNote", "Edit a file to see options for its output format."));
  }
}

// Both lists offer the same three values; the editor wording is longer.
json fitOptions(bool editor) {
  if (editor) {
    return json::array({option("contain", "Fit inside · preserve the whole image"),
                        option("cover", "Crop to fill · centered"),
                        option("fill", "Stretch · change proportions")});
  }
  return json::array({option("contain", "Fit inside · padding"),
                      option("cover", "Crop to fill · centered"), option("fill", "Stretch")});
}

json resizeModeOptions() {
  return json::array({option("original", "Keep original · no resizing"),
                      option("width", "Width · automatic height"),
                      option("height", "Height · automatic width"),
                      option("both", "Width and height")});
}

// Values shown come from the first target; an unset width or height falls back to its current
// frame, or 0 without one. Fields step by 2 within 2 to 7680.
json batchResize(const PanelContext& context, bool locked) {
  const PanelTarget& first = context.targets.front();
  const ConversionSettings& s = first.settings;
  const ResizeMode mode = s.resizeMode.value_or(ResizeMode::kWidth);
  const std::optional<TargetFrame> frame = frameOf(first);
  json children = json::array();
  children.push_back(select("batch.resizeMode", "Resize by", "Batch resize by", word(mode),
                            resizeModeOptions(), locked));
  if (mode == ResizeMode::kWidth || mode == ResizeMode::kBoth) {
    children.push_back(number("batch.width", "Width · pixels", "Batch output width",
                              s.width.value_or(frame ? frame->width : 0), 2, 7680, 2, locked));
  }
  if (mode == ResizeMode::kHeight || mode == ResizeMode::kBoth) {
    children.push_back(number("batch.height", "Height · pixels", "Batch output height",
                              s.height.value_or(frame ? frame->height : 0), 2, 7680, 2, locked));
  }
  if (mode == ResizeMode::kBoth) {
    children.push_back(checkbox("batch.aspectLocked", "Lock aspect ratio · link width and height",
                                "Lock aspect ratio", s.aspectLocked.value_or(false), locked));
    children.push_back(select("batch.fit", "Fit to dimensions", "Batch fit to dimensions",
                              word(s.fit.value_or(FrameFit::kContain)), fitOptions(false), locked));
  }
  children.push_back(hint("batchResizeNote",
                          "Applies to the selected files. Automatic dimensions preserve each file’s "
                          "proportions."));
  return section("batchResize", "Resize / crop selected files", true, false, std::move(children));
}

// ---- File Editor -------------------------------------------------------------------------------------

bool transparencyAllowed(const PanelTarget& item) {
  // True for image outputs other than JPEG, and for GIF; false when no format is set.
  const std::optional<F> format = item.settings.format;
  return format && *format != F::kJpg && (isImageFormat(*format) || *format == F::kGif);
}

// An explicit background wins. Image sources default to white, transparent where the output allows
// it, and anything else defaults to opaque black.
OutputBackground backgroundOf(const PanelTarget& item) {
  if (item.settings.outputBackground) return *item.settings.outputBackground;
  if (isImage(item)) return {"#ffffff", transparencyAllowed(item)};
  return {"#000000", false};
}

json trimTab(const PanelTarget& item, bool locked) {
  json out = json::array();
  if (isImage(item)) {
    // Still images have nothing to trim, so the tab holds only this hint.
    out.push_back(hint("trimStill", "Still image · use Resize to change its dimensions."));
    return out;
  }
  const double duration = item.facts.durationSeconds;
  const double start = item.settings.start.value_or(0);
  // An unset end means the full duration.
  const double end = item.settings.end.value_or(duration);
  // The page's trim timeline (handles, zoom, context strip) on this item; it reports its handles
  // as "start" and "end" changes like the fields below.
  out.push_back(slot("trim-timeline"));
  // Start may reach 0.01 s before the end, floored at zero. End ranges from 0.01 s after the
  // start, capped at the duration, up to the duration, but never below 0.01. With a 5 s source,
  // start 1 and end 5, start takes 0 to 4.99 and end 1.01 to 5.
  out.push_back(number("start", "Start · seconds", "Trim start", start, 0,
                       std::max(0.0, end - 0.01), 0.01, locked));
  out.push_back(number("end", "End · seconds", "Trim end", end, std::min(start + 0.01, duration),
                       std::max(0.01, duration), 0.01, locked));
  return out;
}

json resizeTab(const PanelTarget& item, bool locked) {
  json out = json::array();
  const ConversionSettings& s = item.settings;
  // ICO output is resized through its embedded sizes, so this tab holds only a hint.
  if (s.format == F::kIco) {
    out.push_back(hint("resizeIco",
                       "Choose the embedded icon sizes in Icon options. Each size is rendered as a "
                       "square, keeping or cropping the image to fit."));
    return out;
  }
  out.push_back(hint("resizeIntro", "Size and crop."));
  const ResizeMode mode = s.resizeMode.value_or(ResizeMode::kWidth);
  // Items without a picture, width 0 or less, cannot change resize mode.
  out.push_back(select("resizeMode", "Resize by", "Resize by", word(mode), resizeModeOptions(),
                       locked || item.facts.width <= 0));
  // Bounds and step depend on the output format; see resizeLimits.
  const ResizeLimits limits = resizeLimits(item);
  const std::optional<TargetFrame> frame = frameOf(item);
  if (mode == ResizeMode::kWidth || mode == ResizeMode::kBoth) {
    out.push_back(number("width", "Output width · pixels", "Output width",
                         s.width.value_or(frame ? frame->width : 0), limits.minimum, limits.maxWidth,
                         limits.step, locked));
  }
  if (mode == ResizeMode::kHeight || mode == ResizeMode::kBoth) {
    out.push_back(number("height", "Output height · pixels", "Output height",
                         s.height.value_or(frame ? frame->height : 0), limits.minimum,
                         limits.maxHeight, limits.step, locked));
  }
  const FrameFit fit = s.fit.value_or(FrameFit::kContain);
  if (mode == ResizeMode::kBoth) {
    out.push_back(checkbox("aspectLocked", "Lock aspect ratio · link width and height",
                           "Lock aspect ratio", s.aspectLocked.value_or(false), locked));
    out.push_back(select("fit", "Fit to dimensions", "Fit to dimensions", word(fit),
                         fitOptions(true), locked));
  }
  std::string explanation;
  switch (mode) {
    case ResizeMode::kOriginal:
      explanation = "Original dimensions are kept. Choose width, height, or both to resize.";
      break;
    case ResizeMode::kBoth:
      // The explanation follows the fit only when both dimensions are set; other modes have fixed
      // text.
      explanation = fit == FrameFit::kCover  ? "Centered crop fills your exact dimensions."
                    : fit == FrameFit::kFill ? "Stretch changes the original proportions."
                                             : "Fit preserves proportions and adds padding where needed.";
      break;
    default:
      explanation = "The other dimension follows the original proportions.";
  }
  out.push_back(hint("resizeExplanation", std::move(explanation)));
  return out;
}

json backgroundTab(const PanelTarget& item, bool locked) {
  const OutputBackground background = backgroundOf(item);
  json children = json::array();
  const bool allowed = transparencyAllowed(item);
  // The checkbox exists only where the output can hold transparency, and while transparent is on
  // the colour field is disabled.
  if (allowed) {
    children.push_back(checkbox("background.transparent", "Transparent background",
                                "Transparent background", background.transparent, locked));
  }
  json colour = labelled("color", "background.color", "Background color", "Background color",
                         locked || (allowed && background.transparent));
  colour["value"] = background.color;
  children.push_back(std::move(colour));
  const std::string legend =
      "Applies to canvas padding and transparent areas, not to colors in the source.";
  return json::array({json{{"id", "background"},
                           {"kind", "group"},
                           {"label", legend},
                           {"name", legend},
                           {"children", std::move(children)},
                           {"disabled", locked}}});
}

json audioTab(const PanelTarget& item, bool locked) {
  // Image and GIF outputs carry no audio at all.
  const bool silentOutput =
      outputIn(item, {F::kGif, F::kPng, F::kJpg, F::kWebp, F::kAvif, F::kIco});
  // Mute is disabled when the source has no audio, when the output is audio-only (muting would
  // leave nothing), or when the output is silent.
  const bool disabled = locked || !item.facts.audio ||
                        outputIn(item, {F::kWav, F::kM4a, F::kOgg}) || silentOutput;
  json out = json::array();
  out.push_back(checkbox("mute", "Remove audio from video", "Remove audio from video",
                         item.settings.mute.value_or(false), disabled));
  out.push_back(hint("audioTabNote", silentOutput       ? "This output format has no audio."
                                     : item.facts.audio ? "Original audio is preserved unless you choose to remove it."
                                                        : "This file has no audio track."));
  return out;
}

// ---- Reading control values ------------------------------------------------------------------------

[[noreturn]] void badValue(std::string_view control) {
  // fail is noreturn, so callers need no value after calling this.
  fail("The settings control `" + std::string(control) + "` cannot take that value.");
}

// A number from a number field or a select's value; nullopt for an empty field.
std::optional<double> numberOf(std::string_view control, const json& value) {
  // Null and empty strings mean an empty field, which callers treat as "leave unchanged". Numbers
  // pass through as they are.
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod must consume the whole text, so "12" gives 12 while "12px" or " " falls through to
    // the error.
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size()) return parsed;
  }
  // Reached for booleans, arrays, objects and partly numeric strings.
  badValue(control);
}

// Strict: a string "true" or a number is rejected rather than converted.
bool boolOf(std::string_view control, const json& value) {
  if (!value.is_boolean()) badValue(control);
  return value.get<bool>();
}

std::string stringOf(std::string_view control, const json& value) {
  if (!value.is_string()) badValue(control);
  return value.get<std::string>();
}

template <class Enum>
Enum wordValue(std::string_view control, const json& value) {
  // An unknown word is reported as a bad value for this control.
  const std::optional<Enum> parsed = parseWord<Enum>(stringOf(control, value));
  if (!parsed) badValue(control);
  return *parsed;
}

// Switching resize mode seeds both dimensions from the current frame, so a 1920 × 1080 frame gives
// width 1920 and height 1080 whichever mode is chosen.
SettingsPatch resizeChoice(const PanelTarget& first, ResizeMode mode) {
  const auto [width, height] = startingSize(first);
  ConversionSettings values;
  values.resizeMode = mode;
  values.width = width;
  values.height = height;
  return SettingsPatch(values);
}

}  // namespace

// Any missing value, or no values at all, gives "unavailable", and values that differ give "varies
// by file". Otherwise the shared value is divided and suffixed: 44100 with divisor 1 reads
// "Original · 44100 Hz". With channels set, 1 and 2 get names and other counts are given as
// numbers.
std::string sourceValueLabel(std::span<const std::optional<double>> values, double divisor,
                             std::string_view unit, bool channels) {
  if (values.empty() ||
      std::any_of(values.begin(), values.end(), [](const auto& value) { return !value; })) {
    return "Original · unavailable";
  }
  const double first = *values.front();
  if (std::any_of(values.begin(), values.end(), [&](const auto& value) { return *value != first; })) {
    return "Original · varies by file";
  }
  if (channels) {
    if (first == 1) return "Original · Mono (1 channel)";
    if (first == 2) return "Original · Stereo (2 channels)";
    return "Original · " + trimmed(first) + " channels";
  }
  return "Original · " + trimmed(first / divisor) + std::string(unit);
}

// Every branch adds at least one tab, so callers may take front(). Image sources get Resize only.
// Audio sources or audio outputs get Trim only. Other items get Trim and Resize, plus Audio when a
// source with audio goes to video.
std::vector<std::string> editorTabs(const PanelTarget& item) {
  std::vector<std::string> tabs;
  const std::optional<F> format = item.settings.format;
  if (isImage(item)) {
    tabs = {"Resize"};
  } else if (item.facts.kind == ItemKind::kAudio || (format && isAudioFormat(*format))) {
    tabs = {"Trim"};
  } else {
    tabs = {"Trim", "Resize"};
    if (item.facts.audio && format && isVideoFormat(*format)) tabs.push_back("Audio");
  }
  // Background is offered for visual items going to an image format, video going to GIF, or an
  // image or GIF source going to video.
  const bool gifSource = lower(item.facts.inputFormat.value_or("")) == "gif";
  if (isVisual(item) && format &&
      (isImageFormat(*format) || (*format == F::kGif && isVideo(item)) ||
       (isVideoFormat(*format) && (isImage(item) || gifSource)))) {
    tabs.push_back("Background");
  }
  return tabs;
}

// Whatever is not set here keeps ResizeLimits' own defaults.
ResizeLimits resizeLimits(const PanelTarget& item) {
  ResizeLimits limits;
  const std::optional<F> format = item.settings.format;
  if (format && isImageFormat(*format)) {
    // Image outputs allow single-pixel sizes and steps.
    limits.minimum = 1;
    limits.step = 1;
  }
  // GIF caps apply whatever the source; the 16384 caps apply only to still images going to PNG or
  // JPEG.
  if (format == F::kGif) {
    limits.maxWidth = 640;
    limits.maxHeight = 960;
  } else if (isImage(item) && (format == F::kPng || format == F::kJpg)) {
    limits.maxWidth = 16384;
    limits.maxHeight = 16384;
  }
  return limits;
}

PanelContext panelContextOf(const Workspace& workspace) {
  PanelContext context;
  for (const WorkspaceItem* item : workspace.targetItems()) {
    // Targets keep the workspace's own order, so "first" elsewhere means the first of targetItems.
    context.targets.push_back(
        {factsOf(*item), item->settings, item->videoFormatNotice, item->estimate, item->error});
  }
  context.current = workspace.currentItem() != nullptr;
  context.batchEditor = workspace.batchEditorShown();
  context.joinMode = joinMode(workspace);
  context.combineImagesMode = workspace.combineImagesMode();
  context.exporting = workspace.exporting();
  context.busy = workspace.busy();
  context.capabilities = workspace.capabilities();
  context.tab = workspace.tab();
  return context;
}

// Join mode yields an empty panel. While exporting or busy, every control is rendered disabled.
json settingsPanelJson(const PanelContext& context) {
  json out = json::array();
  if (context.joinMode) return out;
  const bool locked = context.exporting || context.busy;
  out.push_back(formatSelect(context, locked));
  formatHints(context, out);
  // Past this return front() is safe.
  if (context.targets.empty()) return out;
  const PanelTarget& first = context.targets.front();
  if (allOf(context, [](const PanelTarget& t) { return isVideo(t) && hasImageOutput(t); })) {
    out.push_back(videoToImage(context, locked));
  }
  // Image options need every target to have an image output.
  if (allOf(context, hasImageOutput)) out.push_back(imageOptions(context, locked));
  if (allOf(context, [](const PanelTarget& t) {
        return t.facts.audio && outputIn(t, {F::kWav, F::kM4a, F::kOgg, F::kMp3, F::kMp4, F::kWebm});
      })) {
    // audioControls has already pushed the preset select into out; appending the section
    // afterwards keeps that order.
    json advanced = audioControls(context, locked, out);
    out.push_back(std::move(advanced));
  }
  if (allOf(context, [](const PanelTarget& t) { return isVideo(t) && outputIn(t, {F::kMp4, F::kWebm}); })) {
    out.push_back(advancedVideo(context, locked));
  }
  qualityOrGif(context, locked, out);
  // The GIF hint follows the first target's settings, defaulting to 10 fps and 256 colours as the
  // GIF controls do.
  if (first.settings.format == F::kGif) {
    if (context.combineImagesMode) {
      out.push_back(hint("gifHint",
                         "Each selected image becomes one frame of the combined GIF. Up to 640px "
                         "wide, 960px high and 300 frames."));
    } else {
      out.push_back(hint("gifHint", "GIF has no audio. Up to 15 seconds, 640px wide, 960px high, " +
                                        trimmed(first.settings.gifFps.value_or(10)) + " fps and " +
                                        std::to_string(first.settings.gifColors.value_or(256)) +
                                        " colors per frame. Up to 300 frames total."));
    }
  }
  if (first.settings.format == F::kJpg) {
    out.push_back(hint("jpegHint",
                       "JPEG flattens transparent areas onto the background color (white by "
                       "default for photos)."));
  }
  // Combine-images mode shows the joined canvas slot instead of batch resize. Batch resize needs
  // the batch editor and every target visual with an output other than audio or ICO.
  if (context.combineImagesMode) {
    json region = json::array({json{{"id", "joinedResize"},
                                    {"kind", "group"},
                                    {"label", "Joined output resize"},
                                    {"name", "Joined output resize"},
                                    {"children", json::array({slot("joined-resize")})},
                                    {"disabled", locked}}});
    out.push_back(section("combinedResize", "Combined canvas size / crop", true, false, region));
  } else if (context.batchEditor && allOf(context, [](const PanelTarget& t) {
               return isVisual(t) && !outputIn(t, {F::kMp3, F::kWav, F::kM4a, F::kOgg, F::kIco});
             })) {
    out.push_back(batchResize(context, locked));
  }
  // The size-comparison slot is always present, even with nothing to compare.
  out.push_back(slot("size-comparison"));
  // The estimate method is shown only for a focused item that has an estimate.
  if (context.current && first.estimate) {
    out.push_back(hint("estimateNote", first.estimate->method));
  }
  return out;
}

json editorPanelJson(const PanelContext& context) {
  // A null result means no editor panel: there is no focused item.
  if (!context.current || context.targets.empty()) return nullptr;
  const PanelTarget& item = context.targets.front();
  const bool locked = context.exporting || context.busy;
  const std::vector<std::string> tabs = editorTabs(item);
  // A stored tab this item does not offer falls back to the first offered one. For example,
  // "Audio" on an image source shows "Resize".
  const std::string shown =
      std::find(tabs.begin(), tabs.end(), context.tab) != tabs.end() ? context.tab : tabs.front();
  json tabList = json::array();
  for (const std::string& tab : tabs) tabList.push_back(option(tab, tab));
  json controls;
  if (shown == "Trim") {
    controls = trimTab(item, locked);
  } else if (shown == "Resize") {
    controls = resizeTab(item, locked);
  } else if (shown == "Background") {
    controls = backgroundTab(item, locked);
  } else {
    // Audio is the only tab name left after the three checks above.
    controls = audioTab(item, locked);
  }
  // Error is null when the item has none, so the key is always present.
  return json{{"tabs", std::move(tabList)},
              {"tab", shown},
              {"controls", std::move(controls)},
              {"error", item.error ? json(*item.error) : json(nullptr)}};
}

PanelChange panelChange(const PanelContext& context, std::string_view control, const json& value) {
  // A tab switch is checked against the focused item's tabs before the empty-selection check, and
  // it carries no patch.
  if (control == "tab") {
    const std::string tab = stringOf(control, value);
    if (!context.current || context.targets.empty()) badValue(control);
    const std::vector<std::string> tabs = editorTabs(context.targets.front());
    if (std::find(tabs.begin(), tabs.end(), tab) == tabs.end()) badValue(control);
    return {std::nullopt, tab};
  }
  // Every other control edits settings, so an empty selection is an error here.
  if (context.targets.empty()) fail(std::string(kNothingSelectedForSettingsMessage));
  const PanelTarget& first = context.targets.front();
  const ConversionSettings& s = first.settings;
  // Only fields assigned in values reach the patch, and fields listed in cleared are reset.
  // Everything else on each target is left as it was.
  ConversionSettings values;
  std::vector<SettingsField> cleared;
  // The lambda captures by reference, so it sees whatever values and cleared hold when it is
  // called.
  const auto patch = [&]() -> PanelChange { return {SettingsPatch(values, cleared), std::nullopt}; };
  // An empty change with neither tab nor patch; used when a field is blanked or a value has to be
  // ignored.
  const auto nothing = []() -> PanelChange { return {}; };

  // Plain fields: the value as it came.
  const auto numberField = [&](std::optional<double> ConversionSettings::*member) {
    const std::optional<double> number = numberOf(control, value);
    // An empty field leaves the setting as it was rather than clearing it.
    if (!number) return nothing();
    values.*member = *number;
    return patch();
  };
  const auto boolField = [&](std::optional<bool> ConversionSettings::*member) {
    values.*member = boolOf(control, value);
    return patch();
  };

  if (control == "format") {
    values.format = wordValue<F>(control, value);
    // Changing format also resets mute.
    values.mute = false;
    return patch();
  }
  if (control == "quality") {
    const std::optional<double> number = numberOf(control, value);
    if (!number) return nothing();
    values.quality = *number;
    // Moving the slider switches the video bitrate to quality mode and drops any custom bitrate,
    // as the quality note tells the user.
    values.videoBitrateMode = VideoBitrateMode::kQuality;
    cleared.push_back(SettingsField::kVideoBitrate);
    return patch();
  }
  if (control == "gifFps") return numberField(&ConversionSettings::gifFps);
  if (control == "gifRepeat") return numberField(&ConversionSettings::gifRepeat);
  if (control == "gifColors") {
    const std::optional<double> number = numberOf(control, value);
    if (!number) return nothing();
    // Fractions are truncated; "64.7" stores 64.
    values.gifColors = static_cast<int>(*number);
    return patch();
  }
  if (control == "gifLoop") {
    values.gifLoop = wordValue<GifLoop>(control, value);
    return patch();
  }
  if (control == "gifDither") return boolField(&ConversionSettings::gifDither);
  if (control == "audioPreset") {
    const AudioPreset preset = wordValue<AudioPreset>(control, value);
    values.audioPreset = preset;
    // Original clears the bitrate so the source value is used; small sets 64000 and high 256000.
    // Balanced, and custom when sent directly, set 128000.
    switch (preset) {
      case AudioPreset::kOriginal: cleared.push_back(SettingsField::kAudioBitrate); break;
      case AudioPreset::kSmall: values.audioBitrate = 64000; break;
      case AudioPreset::kHigh: values.audioBitrate = 256000; break;
      default: values.audioBitrate = 128000;
    }
    return patch();
  }
  if (control == "audioBitrate") {
    // A blank or 0 clears the bitrate, while other values are read as kb/s, so "192" stores
    // 192000. Either way the preset becomes custom.
    const double kbps = numberOf(control, value).value_or(0);
    values.audioPreset = AudioPreset::kCustom;
    if (kbps == 0) {
      cleared.push_back(SettingsField::kAudioBitrate);
    } else {
      values.audioBitrate = static_cast<std::int64_t>(std::llround(kbps * 1000));
    }
    return patch();
  }
  if (control == "audioSampleRate" || control == "audioChannels") {
    const double number = numberOf(control, value).value_or(0);
    std::optional<int> ConversionSettings::*member = control == "audioSampleRate"
                                                         ? &ConversionSettings::audioSampleRate
                                                         : &ConversionSettings::audioChannels;
    // 0, or an empty field, clears the setting so the source value is kept; otherwise the number
    // is truncated to int.
    if (number == 0) {
      cleared.push_back(control == "audioSampleRate" ? SettingsField::kAudioSampleRate
                                                     : SettingsField::kAudioChannels);
    } else {
      values.*member = static_cast<int>(number);
    }
    return patch();
  }
  if (control == "videoBitrateMode") {
    const VideoBitrateMode mode = wordValue<VideoBitrateMode>(control, value);
    values.videoBitrateMode = mode;
    if (mode == VideoBitrateMode::kCustom) {
      // One million bits per second matches the 1000 kb/s the custom field shows by default.
      values.videoBitrate = 1000000;
    } else {
      cleared.push_back(SettingsField::kVideoBitrate);
    }
    return patch();
  }
  if (control == "videoBitrate") {
    const std::optional<double> kbps = numberOf(control, value);
    if (!kbps) return nothing();
    // The field is in kb/s and the setting in bits per second.
    values.videoBitrate = *kbps * 1000;
    return patch();
  }
  if (control == "optimizeWebsite") {
    // These values are the ones the website note promises: WebP at quality 75, at most 1600 px
    // wide, with no enlarging.
    values.format = F::kWebp;
    values.quality = 75;
    values.webpLossless = false;
    values.resizeMode = ResizeMode::kWidth;
    values.width = 1600;
    values.preventUpscale = true;
    return patch();
  }
  if (control == "preventUpscale") return boolField(&ConversionSettings::preventUpscale);
  if (control == "webpLossless") return boolField(&ConversionSettings::webpLossless);
  if (control.starts_with("iconSizes.")) {
    // The text after "iconSizes." is the size. atoi yields 0 for a non-number, and 0 is not in the
    // list, so it is rejected.
    const int size = std::atoi(std::string(control.substr(10)).c_str());
    static constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};
    if (std::find(std::begin(kSizes), std::end(kSizes), size) == std::end(kSizes)) badValue(control);
    std::vector<int> sizes;
    try {
      // As in imageOptions, unreadable settings start from no sizes.
      sizes = iconSizeList(s);
    } catch (const std::exception&) {
      sizes = {};
    }
    // The set drops duplicates and sorts, so ticking 24 with {16, 32} stores {16, 24, 32}.
    std::set<int> chosen(sizes.begin(), sizes.end());
    if (boolOf(control, value)) {
      chosen.insert(size);
    } else {
      // Unticking the only remaining size changes nothing, matching the disabled checkbox.
      if (chosen.size() == 1 && chosen.count(size)) return nothing();  // the last one stays
      chosen.erase(size);
    }
    values.iconSizes = std::vector<int>(chosen.begin(), chosen.end());
    return patch();
  }
  if (control == "iconFit") {
    values.iconFit = wordValue<IconFit>(control, value);
    return patch();
  }
  if (control.starts_with("colorEdit.")) {
    // The edit starts from the current one, so each control changes only its own field and the
    // rest carries over.
    ColorEdit edit = colorEditOf(s);
    const std::string_view field = control.substr(10);
    if (field == "mode") {
      edit.mode = wordValue<ColorEditMode>(control, value);
    } else if (field == "source") {
      edit.source = stringOf(control, value);
    } else if (field == "replacement") {
      edit.replacement = stringOf(control, value);
    } else if (field == "tolerance" || field == "feather") {
      const std::optional<double> number = numberOf(control, value);
      // A blank tolerance or softness leaves the whole edit unchanged.
      if (!number) return nothing();
      (field == "tolerance" ? edit.tolerance : edit.feather) = *number;
    } else {
      badValue(control);
    }
    values.colorEdit = edit;
    return patch();
  }
  if (control == "imageMode") {
    values.imageMode = wordValue<ImageMode>(control, value);
    return patch();
  }
  if (control == "sequenceFps") return numberField(&ConversionSettings::sequenceFps);
  if (control == "framePosition") {
    values.framePosition = wordValue<FramePosition>(control, value);
    // A new position seeds both time and frame number from the cursor. At 2.5 s and 24 fps the
    // frame is 60; without a frame rate the rate is taken as 1, and llround gives 3.
    const double time = first.facts.cursorSeconds;
    values.frameTime = time;
    values.frameNumber =
        static_cast<std::int64_t>(std::llround(time * first.facts.frameRate.value_or(1)));
    return patch();
  }
  if (control == "frameTime") return numberField(&ConversionSettings::frameTime);
  if (control == "frameNumber") {
    const std::optional<double> number = numberOf(control, value);
    if (!number) return nothing();
    values.frameNumber = static_cast<std::int64_t>(std::llround(*number));
    return patch();
  }
  if (control == "resizeMode" || control == "batch.resizeMode") {
    // Both resize selects reseed the dimensions through resizeChoice.
    return {resizeChoice(first, wordValue<ResizeMode>(control, value)), std::nullopt};
  }
  // The batch and editor fields write the same settings; the patch is applied to the targets
  // however they were chosen.
  if (control == "width" || control == "batch.width") return numberField(&ConversionSettings::width);
  if (control == "height" || control == "batch.height") {
    return numberField(&ConversionSettings::height);
  }
  if (control == "aspectLocked" || control == "batch.aspectLocked") {
    return boolField(&ConversionSettings::aspectLocked);
  }
  if (control == "fit" || control == "batch.fit") {
    values.fit = wordValue<FrameFit>(control, value);
    return patch();
  }
  if (control == "start" || control == "end") {
    // A proposed handle value, typed or dragged: it lands inside the source and a step away from
    // the other handle; a value that is not a finite number leaves the handle where it is.
    const std::optional<double> proposed = numberOf(control, value);
    if (!proposed) return nothing();
    const double duration = first.facts.durationSeconds;
    const TrimHandle handle = control == "start" ? TrimHandle::kStart : TrimHandle::kEnd;
    // Start and end are read with the same defaults trimTab shows: 0 and the duration. A nullopt
    // from clampTrim means no change.
    const std::optional<double> landed =
        clampTrim(handle, *proposed, s.start.value_or(0), s.end.value_or(duration), duration);
    if (!landed) return nothing();
    (handle == TrimHandle::kStart ? values.start : values.end) = *landed;
    return patch();
  }
  if (control == "background.transparent") {
    // The current background, explicit or default, keeps its colour while transparency toggles.
    OutputBackground background = backgroundOf(first);
    background.transparent = boolOf(control, value);
    values.outputBackground = background;
    return patch();
  }
  if (control == "background.color") {
    // Picking a colour turns transparency off, since the colour field only takes effect on an
    // opaque background.
    values.outputBackground = OutputBackground{stringOf(control, value), false};
    return patch();
  }
  if (control == "mute") return boolField(&ConversionSettings::mute);
  // Any id not matched above is rejected rather than ignored.
  fail("There is no settings control `" + std::string(control) + "`.");
}

void applyPanelChange(Workspace& workspace, std::string_view control, const json& value) {
  // The joined view gets the first chance at each control; if it handles one, nothing below runs.
  if (applyJoinedPanelChange(workspace, control, value)) return;
  const PanelChange change = panelChange(panelContextOf(workspace), control, value);
  // The tab is set before the patch; panelChange returns only one of the two for any control.
  if (change.tab) workspace.setTab(*change.tab);
  if (change.patch) workspace.applySettingsPatch(*change.patch);
}

}  // namespace zezido::workspace
