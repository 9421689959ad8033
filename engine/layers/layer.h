#pragma once
// The layers of an item: text, images, subtitles and extra audio burned into its output.
//
// ConversionSettings holds its layers as their JSON objects (the settings JSON is the format the
// page, presets and the command line exchange); this header gives their typed form. Every field
// is optional so that a field that is absent stays apart from one that is present; the rules
// below say what an absent field means. Layer files travel in JSON as base64 text (a "data:"
// URL is accepted too).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/common/bytes.h"
#include "engine/settings/settings.h"

namespace zezido::layers {

inline constexpr std::size_t kMaxLayers = 12;
inline constexpr std::size_t kMaxLayerFileBytes = 16'000'000;

enum class LayerKind { kText = 1, kImage, kSubtitles, kAudio };
std::string_view layerKindName(LayerKind kind);  // "text", "image", "subtitles", "audio"
bool isVisual(LayerKind kind);                   // text, image, subtitles

// One timed cue of a subtitles layer.
struct SubtitleCue {
  double start = 0;  // seconds
  double end = 0;    // seconds, exclusive
  std::string text;  // may hold line breaks

  bool operator==(const SubtitleCue&) const = default;
};

struct Layer {
  LayerKind kind = LayerKind::kText;
  std::optional<std::string> id;    // random version-4 UUID
  std::optional<std::string> name;  // shown in the editor
  std::optional<bool> enabled;      // absent = enabled
  std::optional<double> start;      // seconds on the item's timeline, inclusive
  std::optional<double> end;        // seconds, exclusive
  std::optional<double> x;          // percent 0-100 of the frame width (free position centre)
  std::optional<double> y;          // percent 0-100 of the frame height
  std::optional<double> opacity;    // 0-1 (visual layers)
  // Visual layers. One of the nine "row-column" anchors; absent = free position by x, y. Held as
  // text so that validation can refuse an unknown anchor with its message.
  std::optional<std::string> anchor;
  std::optional<double> padding;  // percent 0-25 kept free at the edges when anchored; absent = 5
  // "text"
  std::optional<std::string> text;
  std::optional<double> size;        // percent 1-30 of the frame height (text, subtitles)
  std::optional<std::string> color;  // #rrggbb (text, subtitles)
  std::optional<bool> shadow;        // text, subtitles
  std::optional<bool> outline;       // text: a black outline
  std::optional<bool> memeCaption;   // text: marks meme captions
  // "subtitles"
  std::optional<std::vector<SubtitleCue>> cues;
  // "image" and "audio": the file's bytes
  std::optional<SharedBytes> file;
  std::optional<double> width;  // image: percent 1-100 of the frame width
  // "audio"
  std::optional<double> gain;        // 0-2
  std::optional<double> offset;      // seconds into the file that play at `start`, >= 0
  std::optional<std::string> mode;   // "mix" (absent) or "replace"

  bool isEnabled() const { return enabled.value_or(true); }
  bool isVisual() const { return layers::isVisual(kind); }
  bool replacesSound() const { return kind == LayerKind::kAudio && mode == "replace"; }
  // start <= t < end
  bool activeAt(double timeSeconds) const;

  // Files compare by content.
  bool operator==(const Layer& other) const;
};

// The typed layer of one JSON object / the JSON object of a layer. Reading fails with
// "Invalid layer field \"<key>\": <what>." for a field of the wrong type and for an unknown kind;
// unknown keys are ignored (the editor may keep its own). A null value reads as absent.
Layer layerFromJson(const nlohmann::json& json);
nlohmann::json layerToJson(const Layer& layer);

// The typed layers of `settings` (empty when it has none); fails as layerFromJson.
std::vector<Layer> layersOf(const ConversionSettings& settings);
// Stores `layers` in `settings` as JSON.
void setLayers(ConversionSettings& settings, const std::vector<Layer>& layers);

// The common fields of a new layer spanning [0, duration): a new id, enabled, x 50, y 90,
// opacity 1. `kind` is set by the caller (text by default).
Layer newLayerBase(double durationSeconds);

// A random version-4 UUID, lower-case 8-4-4-4-12.
std::string newLayerId();

// Checks every layer (enabled or not) and fails with the first broken rule's message:
// "Use at most 12 layers.", "Layer end must be after its start.", "Invalid audio layer volume or
// offset.", "Choose a valid layer position.", "Layer padding must be 0–25%.", "Invalid layer
// position or opacity.", "Image width must be 1–100%.", "Text size must be 1–30% of frame
// height.".
void validateLayers(const std::vector<Layer>& layers);

// True when one of `layers` is enabled / enabled and visual / enabled and audio.
bool hasEnabledLayer(const std::vector<Layer>& layers);
bool hasEnabledVisual(const std::vector<Layer>& layers);
bool hasEnabledAudio(const std::vector<Layer>& layers);

// The top-left corner of a w × h box anchored at `anchor` ("row-column") with padding `padding`
// percent in a W × H frame. An unknown anchor places the box centred.
struct Point {
  double x = 0;
  double y = 0;
};
Point anchorPosition(std::string_view anchor, double padding, double frameWidth,
                     double frameHeight, double boxWidth, double boxHeight);
// True for the nine anchors.
bool isLayerAnchor(std::string_view anchor);

// Base64 (standard alphabet, padded) of `bytes`, and back; decoding fails with `message`.
std::string encodeBase64(ByteView bytes);
Bytes decodeBase64(std::string_view text, const std::string& message);

}  // namespace zezido::layers
