/*
 * Manages overlay layers (text, image, audio, subtitles) for either the current file or the batch
 * selection, plus the uploaded bytes they refer to. `layersEditorContext` decides which list is
 * being edited and what kinds it accepts. `layersEditorJson` and the title functions render that
 * list. Each change goes through `targetOf`, edits a copy of the list, and `store` writes it back,
 * after which `releaseUnusedLayerFiles` drops bytes no longer referenced. Layers hold a `fileId`
 * into `LayerFileStore` rather than the bytes; at export time `exportSettingsFor` places batch
 * layers onto each item and `resolvedLayers` swaps each id for the encoded file.
 */
#include "workspace/layers_editor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "engine/common/error.h"
#include "engine/layers/layer.h"
#include "engine/layers/shift_layers.h"
#include "engine/layers/subtitles.h"
#include "workspace/workspace.h"

namespace zezido::workspace {
namespace {

using nlohmann::json;

// Used as the file editor's duration when the item reports no positive duration.
constexpr double kNoDurationSeconds = 86400;
constexpr std::string_view kFileIdKey = "fileId";

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Up to two decimals, trailing zeros dropped ("50", "12.5").
std::string shortNumber(double value) {
  // Non-finite input gives "0". Trailing zeros and a bare point are removed, so 50 prints as "50"
  // and 12.5 as "12.5". A rounded "-0" becomes "0".
  if (!std::isfinite(value)) return "0";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", std::round(value * 100) / 100);
  std::string out(text);
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out == "-0") out = "0";
  return out;
}

std::string twoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", std::isfinite(value) ? value : 0.0);
  return text;
}

double numberOr(const json& layer, std::string_view key, double fallback) {
  const auto it = layer.find(key);
  return it != layer.end() && it->is_number() ? it->get<double>() : fallback;
}

bool flagOr(const json& layer, std::string_view key, bool fallback) {
  const auto it = layer.find(key);
  return it != layer.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string textOr(const json& layer, std::string_view key, std::string fallback) {
  const auto it = layer.find(key);
  return it != layer.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string kindOf(const json& layer) { return textOr(layer, "kind", ""); }

bool isVisualLayer(const json& layer) {
  const std::string kind = kindOf(layer);
  return kind == "text" || kind == "image" || kind == "subtitles";
}

double round2(double value) { return std::round(value * 100) / 100; }

bool isAudioFormat(OutputFormat format) { return isJoinAudio(format); }

// mp3, m4a, wav, ogg, mp4, webm: outputs that carry sound.
bool carriesSound(OutputFormat format) { return isJoinAudio(format) || isJoinVideo(format); }

double trimStart(const WorkspaceItem& item) { return item.settings.start.value_or(0); }
double trimEnd(const WorkspaceItem& item) {
  return item.settings.end.value_or(item.duration);
}

bool sniffImage(ByteView bytes) {
  // Compares the leading bytes against fixed signatures. The last one needs "RIFF" at the start
  // and "WEBP" at byte 8, so other RIFF containers fail. Inputs shorter than a signature never
  // match it.
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    if (bytes.size() < at + magic.size()) return false;
    for (std::size_t i = 0; i < magic.size(); ++i) {
      if (bytes[at + i] != static_cast<std::uint8_t>(magic[i])) return false;
    }
    return true;
  };
  return starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") ||
         (starts("RIFF") && starts("WEBP", 8));
}

bool audioName(std::string_view name) {
  const std::string lower = lowerCase(name);
  for (std::string_view extension :
       {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".oga", ".opus", ".flac", ".weba"}) {
    if (endsWith(lower, extension)) return true;
  }
  return false;
}

// Creates an empty layer list when the settings have none, so callers can always append to the
// result.
std::vector<json>& layersIn(ConversionSettings& settings) {
  if (!settings.layers) settings.layers.emplace();
  return *settings.layers;
}

// The list a scope edits now, or a refusal when that editor is not shown.
struct Target {
  LayersEditorContext context;
  std::vector<json> layers;
};

Target targetOf(Workspace& workspace, LayerScope scope) {
  workspace.refuseWhileExportingOrBusy(kLayersExportingMessage);
  std::optional<LayersEditorContext> context = layersEditorContext(workspace);
  // The scope asked for must match the editor currently shown. A file request while the batch
  // editor is shown is refused with the no-place message.
  if (!context || context->scope != scope) workspace.refuse(std::string(kNoLayersPlaceMessage));
  Target target{*context, context->layers};
  return target;
}

void store(Workspace& workspace, const Target& target, std::vector<json> layers) {
  // Batch layers replace the workspace batch list. File layers go through a settings patch that
  // carries only `layers` and targets the one item.
  if (target.context.scope == LayerScope::kBatch) {
    workspace.setBatchLayers(std::move(layers));
  } else {
    ConversionSettings values;
    values.layers = std::move(layers);
    workspace.applySettingsPatch(SettingsPatch(std::move(values)),
                                 std::vector<std::string>{target.context.itemId});
  }
  // Runs after every store, so a removed image or audio layer releases its bytes right away.
  releaseUnusedLayerFiles(workspace);
}

void seek(Workspace& workspace, const Target& target, double seconds) {
  if (target.context.scope != LayerScope::kFile) return;
  const WorkspaceItem* item = workspace.findItem(target.context.itemId);
  if (!item) return;
  const double start = trimStart(*item);
  const double end = trimEnd(*item);
  // Only file scope moves the preview. The target time is kept inside the item's trim and at least
  // 0.02 s before its end. With trim 1–8 and a request for 9, the preview goes to 7.98.
  const double position = std::max(start, std::min(seconds, end - 0.02));
  workspace.setPreviewPosition(item->id, position);
}

std::size_t indexOfLayer(const std::vector<json>& layers, const std::string& id) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (textOr(layers[i], "id", "") == id) return i;
  }
  // Returns `layers.size()` when no layer has the id; callers treat that as "gone".
  return layers.size();
}

json editorLayerJson(const json& layer, double duration) {
  json out = layer;
  // The editor copy drops any inline `file`, so encoded bytes are never sent to the page.
  out.erase("file");  // never the bytes
  json view = json::object();
  view["id"] = textOr(layer, "id", "");
  view["kind"] = kindOf(layer);
  view["title"] = layerTitle(layer);
  view["enabled"] = flagOr(layer, "enabled", true);
  view["trimTitle"] = layerTrimTitle(layer, duration);
  const std::string kind = kindOf(layer);
  if (kind == "audio") {
    view["audioTitle"] = layerAudioTitle(layer);
  } else {
    view["positionTitle"] = layerPositionTitle(layer);
    view["appearanceTitle"] = layerAppearanceTitle(layer);
  }
  if (kind == "subtitles") {
    const auto cues = layer.find("cues");
    // A missing or non-array `cues` value counts as zero cues.
    const std::size_t count = cues != layer.end() && cues->is_array() ? cues->size() : 0;
    view["cuesNote"] = std::to_string(count) + " plain-text cues · permanently burned into output";
  }
  view["layer"] = std::move(out);
  return view;
}

}  // namespace

// ---- Layer files ---------------------------------------------------------------------------

std::string LayerFileStore::add(SharedBytes bytes) {
  // Ids come from `layers::newLayerId`. The store is keyed only by that id, so the same bytes
  // added twice get two entries.
  std::string id = layers::newLayerId();
  files_[id] = std::move(bytes);
  return id;
}

SharedBytes LayerFileStore::find(const std::string& id) const {
  const auto it = files_.find(id);
  return it == files_.end() ? nullptr : it->second;
}

void LayerFileStore::keepOnly(const std::set<std::string>& referenced) {
  // Every entry whose id is absent from `referenced` is removed; an empty set clears the store.
  std::erase_if(files_, [&](const auto& entry) { return !referenced.contains(entry.first); });
}

std::int64_t LayerFileStore::bytes() const {
  std::int64_t total = 0;
  // Null entries count as zero bytes.
  for (const auto& [id, file] : files_) total += file ? static_cast<std::int64_t>(file->size()) : 0;
  return total;
}

void collectLayerFileIds(const std::vector<json>& layers, std::set<std::string>& out) {
  for (const json& layer : layers) {
    // Only string `fileId` values on object layers are collected; anything else is skipped.
    if (!layer.is_object()) continue;
    const auto id = layer.find(kFileIdKey);
    if (id != layer.end() && id->is_string()) out.insert(id->get<std::string>());
  }
}

std::vector<json> resolvedLayers(const std::vector<json>& layers, const LayerFileStore& files) {
  std::vector<json> out;
  out.reserve(layers.size());
  for (const json& layer : layers) {
    json resolved = layer;
    if (resolved.is_object()) {
      const auto id = resolved.find(kFileIdKey);
      if (id != resolved.end()) {
        // An existing `file` key is kept as it is. Otherwise the stored bytes are encoded into
        // `file`. `fileId` is erased in every case, even when no bytes were found, so resolved
        // layers never carry the id.
        if (id->is_string() && !resolved.contains("file")) {
          if (SharedBytes bytes = files.find(id->get<std::string>())) {
            resolved["file"] = layers::encodeBase64(*bytes);
          }
        }
        resolved.erase(std::string(kFileIdKey));
      }
    }
    out.push_back(std::move(resolved));
  }
  return out;
}

ConversionSettings resolvedSettings(ConversionSettings settings, const LayerFileStore& files) {
  if (settings.layers) settings.layers = resolvedLayers(*settings.layers, files);
  return settings;
}

// ---- New layers ------------------------------------------------------------------------------

json newEditorLayer(std::string_view kind, double durationSeconds, const std::string& name,
                    const std::optional<std::string>& fileId, const json& cues) {
  // An unknown kind falls through to text. The shared base comes from `newLayerBase` with the
  // duration; the per-kind defaults below are then written over the JSON form.
  layers::Layer base = layers::newLayerBase(durationSeconds);
  if (kind == "image") {
    base.kind = layers::LayerKind::kImage;
  } else if (kind == "audio") {
    base.kind = layers::LayerKind::kAudio;
  } else if (kind == "subtitles") {
    base.kind = layers::LayerKind::kSubtitles;
  } else {
    base.kind = layers::LayerKind::kText;
  }
  json layer = layers::layerToJson(base);
  if (kind == "image") {
    layer["name"] = name;
    layer["anchor"] = "top-right";
    layer["padding"] = 5;
    layer["width"] = 25;
    layer["x"] = 80;
    layer["y"] = 20;
  } else if (kind == "audio") {
    layer["name"] = name;
    layer["gain"] = 0.5;
    layer["mode"] = "mix";
    layer["offset"] = 0;
  } else if (kind == "subtitles") {
    layer["name"] = name;
    layer["anchor"] = "bottom-center";
    layer["padding"] = 5;
    layer["cues"] = cues.is_array() ? cues : json::array();
    layer["size"] = 5;
    layer["color"] = "#ffffff";
    layer["shadow"] = true;
  } else {
    // Text layers ignore `name` and always start with a fixed name and placeholder text.
    layer["name"] = "Text overlay";
    layer["anchor"] = "bottom-center";
    layer["padding"] = 5;
    layer["text"] = "Your text";
    layer["size"] = 6;
    layer["color"] = "#ffffff";
    layer["shadow"] = true;
    layer["outline"] = false;
  }
  // `fileId` is attached only when the caller supplied one, which `addLayer` does for image and
  // audio uploads.
  if (fileId) layer[std::string(kFileIdKey)] = *fileId;
  return layer;
}

json checkLayerFile(std::string_view kind, const std::string& name, const std::string& type,
                    ByteView bytes) {
  // The size cap is checked before any kind-specific check, so an oversized file of any kind fails
  // with the size message.
  if (bytes.size() > layers::kMaxLayerFileBytes) fail(std::string(kLayerFileTooLargeMessage));
  if (kind == "image") {
    if (!sniffImage(bytes)) fail(std::string(kLayerImageTypeMessage));
    return nullptr;
  }
  if (kind == "audio") {
    const std::string lower = lowerCase(type);
    // A declared MIME type must start with "audio/". The name's extension is consulted only when
    // no type was declared, so a wrong non-empty type fails even for an audio-named file.
    if (!(lower.starts_with("audio/") || (lower.empty() && audioName(name)))) {
      fail(std::string(kLayerAudioTypeMessage));
    }
    return nullptr;
  }
  if (kind == "subtitles") {
    const std::string lower = lowerCase(name);
    // Subtitles are accepted by extension alone. The bytes are then parsed into cue objects with
    // start, end and text, and these are returned for `newEditorLayer`.
    if (!endsWith(lower, ".srt") && !endsWith(lower, ".vtt")) {
      fail(std::string(kLayerSubtitleTypeMessage));
    }
    json cues = json::array();
    for (const layers::SubtitleCue& cue : layers::parseSubtitles(asText(bytes))) {
      cues.push_back(json{{"start", cue.start}, {"end", cue.end}, {"text", cue.text}});
    }
    return cues;
  }
  // Other kinds pass without checks and return null.
  return nullptr;
}

// ---- The editor's inputs ----------------------------------------------------------------------

std::optional<LayersEditorContext> layersEditorContext(const Workspace& workspace) {
  LayersEditorContext context;
  if (const WorkspaceItem* item = workspace.currentItem()) {
    // The file editor is hidden during export only; a busy workspace still shows it, but disabled.
    if (workspace.exporting()) return std::nullopt;
    const OutputFormat format = item->settings.format.value_or(OutputFormat::kMp4);
    context.scope = LayerScope::kFile;
    context.itemId = item->id;
    context.mediaKind = std::string(wordOf(item->kind));
    // Visual layers need a non-audio item with a non-audio format. Audio layers need a non-image
    // item with a format that carries sound.
    context.visual = item->kind != ItemKind::kAudio && !isAudioFormat(format);
    context.audio = item->kind != ItemKind::kImage && carriesSound(format);
    context.trim = true;
    context.scopeText = "Applied to this file";
    context.duration = item->duration > 0 ? item->duration : kNoDurationSeconds;
    context.disabled = workspace.busy();
    if (item->settings.layers) context.layers = *item->settings.layers;
    return context;
  }
  if (!workspace.batchEditorShown()) return std::nullopt;
  const std::vector<const WorkspaceItem*> selected = workspace.selectedItems();
  if (selected.empty()) return std::nullopt;
  context.scope = LayerScope::kBatch;
  double total = 0;
  bool visual = false;
  bool audio = false;
  bool anyVideo = false;
  // The batch duration is the sum of the parts. Images use their own seconds or the batch default,
  // and other items use their trimmed length. Two 3 s images and a video trimmed 2–7 give 3 + 3 +
  // 5 = 11.
  for (const WorkspaceItem* item : selected) {
    const OutputFormat format = item->settings.format.value_or(OutputFormat::kMp4);
    if (item->kind == ItemKind::kImage) {
      total += item->sequenceSeconds.value_or(workspace.sequence().seconds);
    } else {
      total += std::max(0.0, trimEnd(*item) - trimStart(*item));
    }
    if (item->kind != ItemKind::kAudio && !isAudioFormat(format)) visual = true;
    if (item->kind != ItemKind::kImage && carriesSound(format)) audio = true;
    if (item->kind == ItemKind::kVideo) anyVideo = true;
  }
  context.visual = visual;
  context.audio = audio;
  // "audio" when nothing takes visuals, "video" when any selected item is a video, otherwise
  // "image".
  context.mediaKind = !visual ? "audio" : anyVideo ? "video" : "image";
  // Layer trimming is offered only for a single selection. The JSON also hides it for image media.
  context.trim = selected.size() == 1;
  context.scopeText = "Applied to each selected export";
  // The 0.01 floor keeps the duration positive when the selected parts sum to zero.
  context.duration = std::max(0.01, total);
  context.disabled = workspace.exportingOrBusy();
  context.layers = workspace.batchLayers();
  return context;
}

json layersEditorJson(const Workspace& workspace) {
  std::optional<LayersEditorContext> context = layersEditorContext(workspace);
  if (!context) return nullptr;
  json out = json::object();
  out["scope"] = context->scope == LayerScope::kFile ? "file" : "batch";
  out["scopeText"] = context->scopeText;
  out["mediaKind"] = context->mediaKind;
  out["visual"] = context->visual;
  out["audio"] = context->audio;
  out["trim"] = context->trim && context->mediaKind != "image";
  out["duration"] = context->duration;
  out["disabled"] = context->disabled;
  // At the layer cap, every add button is disabled, not just some of them.
  const bool full = context->layers.size() >= layers::kMaxLayers;
  json adds = json::array();
  const auto add = [&](std::string_view kind, std::string_view label, std::string_view accept) {
    adds.push_back(json{{"kind", kind},
                        {"label", label},
                        {"accept", accept},
                        {"disabled", full || context->disabled}});
  };
  if (context->visual) {
    add("text", "Add text layer", "");
    add("image", "Add image layer", "image/png,image/jpeg,image/webp");
  }
  if (context->audio) add("audio", "Add audio layer", "audio/*");
  // Subtitles are offered only when the media is video; image-only batches cannot add them.
  if (context->visual && context->mediaKind == "video") {
    add("subtitles", "Add subtitle layer", ".srt,.vtt");
  }
  out["add"] = std::move(adds);
  json list = json::array();
  for (const json& layer : context->layers) list.push_back(editorLayerJson(layer, context->duration));
  out["layers"] = std::move(list);
  return out;
}

// ---- Titles ------------------------------------------------------------------------------------

std::string layerTitle(const json& layer) {
  if (kindOf(layer) == "text") {
    const std::string text = textOr(layer, "text", "");
    std::string collapsed;
    bool space = false;
    // Collapses each run of whitespace to one space and drops leading and trailing runs. "
    // Hello\n\n world " becomes "Hello world". Text of only whitespace falls back to "Text
    // overlay".
    for (char c : text) {
      const bool white = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
      if (white) {
        space = true;
        continue;
      }
      if (space && !collapsed.empty()) collapsed.push_back(' ');
      space = false;
      collapsed.push_back(c);
    }
    return collapsed.empty() ? "Text overlay" : collapsed;
  }
  return textOr(layer, "name", "");
}

std::string layerTrimTitle(const json& layer, double duration) {
  const double start = numberOr(layer, "start", 0);
  const double end = numberOr(layer, "end", duration);
  // Both ends allow 0.005 s of slack. With a duration of 10, a start of 0.004 and an end of 9.996
  // still read "Full duration". A start of 2 and an end of 10 read "From 2.00s to end".
  const bool fromStart = start < 0.005;
  const bool toEnd = std::fabs(end - duration) <= 0.005;
  if (fromStart && toEnd) return "Full duration";
  if (toEnd) return "From " + twoDecimals(start) + "s to end";
  if (fromStart) return "From start to " + twoDecimals(end) + "s";
  return twoDecimals(start) + "s–" + twoDecimals(end) + "s";
}

std::string layerAudioTitle(const json& layer) {
  // Any mode other than "replace" reads as mixing. Gain 0.5 with offset 1.5 gives "Mix with
  // original · 50% volume · 1.50s offset".
  const std::string mode =
      textOr(layer, "mode", "mix") == "replace" ? "Replace original" : "Mix with original";
  return mode + " · " + shortNumber(numberOr(layer, "gain", 1) * 100) + "% volume · " +
         twoDecimals(numberOr(layer, "offset", 0)) + "s offset";
}

std::string layerPositionTitle(const json& layer) {
  const auto anchor = layer.find("anchor");
  // An anchored layer reads like "top-right, 5% padding". Without an anchor, the layer is manual
  // and shows x and y, defaulting to 50% and 90%.
  if (anchor != layer.end() && anchor->is_string()) {
    return anchor->get<std::string>() + ", " + shortNumber(numberOr(layer, "padding", 5)) +
           "% padding";
  }
  return "Manual · " + shortNumber(numberOr(layer, "x", 50)) + "%, " +
         shortNumber(numberOr(layer, "y", 90)) + "%";
}

std::string layerAppearanceTitle(const json& layer) {
  const std::string kind = kindOf(layer);
  // Image layers show width only. Other kinds show color and text size, for example "#ffffff, 6%
  // text · 100% opacity · shadow off". Here shadow defaults to off when unset.
  std::string title = kind == "image"
                          ? shortNumber(numberOr(layer, "width", 25)) + "% width"
                          : textOr(layer, "color", "#ffffff") + ", " +
                                shortNumber(numberOr(layer, "size", 6)) + "% text";
  title += " · " + shortNumber(numberOr(layer, "opacity", 1) * 100) + "% opacity";
  if (kind != "image") title += flagOr(layer, "shadow", false) ? " · shadow on" : " · shadow off";
  return title;
}

// ---- Changes -----------------------------------------------------------------------------------

std::string addLayer(Workspace& workspace, LayerScope scope, std::string_view kind,
                     const std::string& name, SharedBytes file, const json& cues) {
  Target target = targetOf(workspace, scope);
  if (target.layers.size() >= layers::kMaxLayers) workspace.refuse("Use at most 12 layers.");
  std::optional<std::string> fileId;
  // Bytes are stored only for image and audio layers that came with a file. Text and subtitle
  // layers keep no file id.
  if ((kind == "image" || kind == "audio") && file) fileId = workspace.layerFiles().add(file);
  // The new layer's default timing uses the editor duration, which for the batch editor is the
  // summed length of the selection.
  json layer = newEditorLayer(kind, target.context.duration, name, fileId, cues);
  const std::string id = textOr(layer, "id", "");
  std::vector<json> layers = target.layers;
  layers.push_back(std::move(layer));
  // New layers go to the end of the list. The returned id lets the caller select the layer it just
  // added.
  store(workspace, target, std::move(layers));
  return id;
}

void changeLayer(Workspace& workspace, LayerScope scope, const std::string& id,
                 std::string_view action, const std::string& field, const json& value) {
  Target target = targetOf(workspace, scope);
  std::vector<json> layers = target.layers;
  const std::size_t index = indexOfLayer(layers, id);
  if (index == layers.size()) workspace.refuse(std::string(kLayerGoneMessage));
  json& layer = layers[index];
  std::optional<double> seekTo;
  if (action == "enable") {
    layer["enabled"] = value.is_boolean() ? value.get<bool>() : true;
  } else if (action == "up") {
    // Moving the first layer up or the last layer down changes nothing, but the unchanged list is
    // still stored.
    if (index > 0) std::swap(layers[index], layers[index - 1]);
  } else if (action == "down") {
    if (index + 1 < layers.size()) std::swap(layers[index], layers[index + 1]);
  } else if (action == "remove") {
    layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(index));
  } else if (action == "align") {
    layer["anchor"] = "bottom-center";
    // Aligning keeps an existing numeric padding and otherwise sets 5.
    if (!layer.contains("padding") || !layer["padding"].is_number()) layer["padding"] = 5;
  } else if (action == "manual") {
    // Removing the anchor switches the layer to manual placement, which the position title then
    // shows.
    layer.erase("anchor");
  } else if (action == "anchor") {
    if (!value.is_string()) fail("Choose a valid layer position.");
    layer["anchor"] = value;
  } else if (action == "set") {
    const double duration = target.context.duration;
    const auto number = [&]() -> double {
      if (!value.is_number()) fail("Enter a number.");
      return value.get<double>();
    };
    if (field == "start" || field == "end") {
      // As the trim timeline clamps: to 0.01, start in [0, end - step], end in
      // [start + step, duration].
      const double step = std::min(0.01, duration);
      const double start = numberOr(layer, "start", 0);
      const double end = numberOr(layer, "end", duration);
      const double wanted = round2(number());
      if (field == "start") {
        const double next = std::max(0.0, std::min(wanted, end - step));
        // The preview seeks to the edited edge only when the value actually changed. The seek
        // happens after the store, so it sees the updated layers.
        if (next != start) seekTo = next;
        layer["start"] = next;
      } else {
        const double next = std::min(duration, std::max(wanted, start + step));
        if (next != end) seekTo = next;
        layer["end"] = next;
      }
    } else if (field == "volume") {
      // The page sends volume and opacity as percentages, while the layer stores fractions: 50
      // becomes 0.5.
      layer["gain"] = number() / 100;
    } else if (field == "opacity") {
      layer["opacity"] = number() / 100;
    } else if (field == "offset") {
      layer["offset"] = round2(std::max(0.0, number()));
    } else if (field == "mode") {
      // Any value other than the string "replace" sets "mix".
      layer["mode"] = value.is_string() && value.get<std::string>() == "replace" ? "replace" : "mix";
    } else if (field == "text" || field == "color") {
      if (!value.is_string()) fail("Enter text.");
      layer[field] = value;
    } else if (field == "shadow" || field == "outline") {
      // Non-boolean values turn the flag off.
      layer[field] = value.is_boolean() && value.get<bool>();
    } else if (field == "size" || field == "width" || field == "x" || field == "y" ||
               field == "padding") {
      layer[field] = number();
    } else {
      fail("Unknown layer field \"" + field + "\".");
    }
  } else {
    fail("Unknown layer change \"" + std::string(action) + "\".");
  }
  store(workspace, target, std::move(layers));
  if (seekTo) seek(workspace, target, *seekTo);
}

void releaseUnusedLayerFiles(Workspace& workspace) {
  std::set<std::string> referenced;
  // A file stays while any live item, any item pending deletion, the combined item or the batch
  // list still refers to it.
  const auto collect = [&](const WorkspaceItem& item) {
    if (item.settings.layers) collectLayerFileIds(*item.settings.layers, referenced);
  };
  for (const WorkspaceItem& item : workspace.items()) collect(item);
  for (const PendingDeletion& entry : workspace.pendingDeletions()) collect(entry.item);
  if (workspace.combined()) collect(*workspace.combined());
  collectLayerFileIds(workspace.batchLayers(), referenced);
  workspace.layerFiles().keepOnly(referenced);
}

// ---- Batch layers on each item -----------------------------------------------------------------

std::vector<json> placedBatchLayers(const WorkspaceItem& item, const ConversionSettings& settings,
                                    const std::vector<json>& batchLayers, bool whole,
                                    double stillSeconds) {
  const OutputFormat format = settings.format.value_or(OutputFormat::kMp4);
  const bool takesVisual = item.kind != ItemKind::kAudio && !isAudioFormat(format);
  const bool takesAudio = item.kind != ItemKind::kImage && carriesSound(format);
  double start = 0;
  double length = 0;
  if (item.kind == ItemKind::kImage) {
    // An image spans its still duration, or 1 s when that is not positive. Other items start at
    // their trim start and span to their trim end, or to the full duration.
    length = stillSeconds > 0 ? stillSeconds : 1;
  } else {
    start = settings.start.value_or(0);
    length = settings.end.value_or(item.duration) - start;
  }
  std::vector<json> out;
  for (const json& layer : batchLayers) {
    const bool visual = isVisualLayer(layer);
    // Visual layers go only to items that take visuals, and audio layers only to items that carry
    // sound; the rest are skipped.
    if (visual ? !takesVisual : !takesAudio) continue;
    const layers::Layer typed = layers::layerFromJson(layer);
    const std::vector<layers::Layer> shifted = layers::shiftLayers(
        {typed}, 0, start, length,
        whole ? layers::LayerSpan::kWholePart : layers::LayerSpan::kOwnTiming);
    if (shifted.empty()) continue;
    json placed = layers::layerToJson(shifted.front());
    // Keys the typed form does not know (the file id) stay with the layer.
    for (const auto& [key, value] : layer.items()) {
      // Keys from the JSON layer that the typed round-trip did not produce are copied back. This
      // keeps `fileId`, so the layer still resolves to its bytes below.
      if (!placed.contains(key)) placed[key] = value;
    }
    out.push_back(std::move(placed));
  }
  return out;
}

ConversionSettings exportSettingsFor(const Workspace& workspace, const WorkspaceItem& item) {
  ConversionSettings settings = item.settings;
  const JoinState& join = workspace.join();
  // Batch layers are added only for individual exports from the batch editor. Joined or combined
  // output, or an empty batch list, leaves the item's own layers alone.
  if (workspace.batchEditorShown() && !join.joinSelected && !workspace.combineImagesMode() &&
      !workspace.batchLayers().empty()) {
    const double stillSeconds = item.sequenceSeconds.value_or(workspace.sequence().seconds);
    std::vector<json> placed =
        placedBatchLayers(item, settings, workspace.batchLayers(),
                          workspace.selected().size() > 1, stillSeconds);
    std::vector<json>& own = layersIn(settings);
    // Placed batch layers are appended after the item's own layers.
    for (json& layer : placed) own.push_back(std::move(layer));
  }
  // Resolution happens last, so both the item's layers and the placed batch layers get their file
  // bytes.
  return resolvedSettings(std::move(settings), workspace.layerFiles());
}

}  // namespace zezido::workspace
