/*
 * Converts overlay layers (text, image, subtitles, audio) between the JSON objects kept in
 * ConversionSettings::layers and typed Layer values, checks their ranges, and computes where an
 * anchored box sits in a frame. layersOf parses each stored object with layerFromJson, and
 * setLayers writes them back through layerToJson. Optional fields are read only when present and
 * non-null and written only when set, so a round trip keeps which fields exist. Image and audio
 * bytes travel as base64 text, which may carry a data-URL prefix. validateLayers is the gate that
 * enforces numeric ranges; parsing itself only checks JSON types.
 */
#include "engine/layers/layer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "engine/common/error.h"

namespace zezido::layers {
namespace {

using nlohmann::json;

// Each name is a row and a column joined by the single dash that anchorPosition splits on;
// isLayerAnchor accepts only these nine.
constexpr std::array<std::string_view, 9> kAnchors = {
    "top-left",    "top-center",    "top-right",    "middle-left", "middle-center",
    "middle-right", "bottom-left", "bottom-center", "bottom-right"};

// Declared [[noreturn]], so callers go on as if the value were valid; fail must therefore throw or
// end the program.
[[noreturn]] void refuse(std::string_view key, std::string_view what) {
  fail("Invalid layer field \"" + std::string(key) + "\": " + std::string(what) + ".");
}

// A missing key and an explicit null both give nullptr, so a null field is treated as absent and
// its optional stays unset.
const json* field(const json& in, std::string_view key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves out untouched when the key is absent; a present value of the wrong JSON type throws
// rather than being coerced, and readFlag and readText follow the same rule.
void readNumber(const json& in, std::string_view key, std::optional<double>& out) {
  const json* value = field(in, key);
  if (!value) return;
  if (!value->is_number()) refuse(key, "expected a number");
  out = value->get<double>();
}

void readFlag(const json& in, std::string_view key, std::optional<bool>& out) {
  const json* value = field(in, key);
  if (!value) return;
  if (!value->is_boolean()) refuse(key, "expected true or false");
  out = value->get<bool>();
}

void readText(const json& in, std::string_view key, std::optional<std::string>& out) {
  const json* value = field(in, key);
  if (!value) return;
  if (!value->is_string()) refuse(key, "expected text");
  out = value->get<std::string>();
}

// Whole numbers are written as JSON integers (as the page writes them), others as reals.
json number(double value) {
  // 9e15 is below 2^53, so the cast to int64 is exact; 12.0 is written as 12, while 12.5, NaN and
  // infinity stay reals.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

// An unset optional adds no key, so layerToJson emits only the fields that layerFromJson found;
// doubles go through number.
template <typename T>
void writeIf(json& out, std::string_view key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, double>) {
    out[std::string(key)] = number(*value);
  } else {
    out[std::string(key)] = *value;
  }
}

// Standard alphabet for encoding; decodeBase64 also accepts the URL-safe '-' and '_'.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string_view layerKindName(LayerKind kind) {
  switch (kind) {
    case LayerKind::kText: return "text";
    case LayerKind::kImage: return "image";
    case LayerKind::kSubtitles: return "subtitles";
    case LayerKind::kAudio: return "audio";
  }
  // Reached only for a value outside the four enumerators, which is then named "text".
  return "text";
}

bool isVisual(LayerKind kind) { return kind != LayerKind::kAudio; }

bool Layer::activeAt(double timeSeconds) const {
  // Half-open interval: with start 2 and end 5 the layer is active at 2 but not at 5, and a layer
  // missing either bound is never active.
  return start && end && *start <= timeSeconds && timeSeconds < *end;
}

bool Layer::operator==(const Layer& other) const {
  // Compares file contents rather than pointers; two null pointers are equal, while one null and
  // one set pointer are not.
  auto sameFile = [](const std::optional<SharedBytes>& a, const std::optional<SharedBytes>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (!*a || !*b) return *a == *b;
    return **a == **b;
  };
  return kind == other.kind && id == other.id && name == other.name &&
         enabled == other.enabled && start == other.start && end == other.end && x == other.x &&
         y == other.y && opacity == other.opacity && anchor == other.anchor &&
         padding == other.padding && text == other.text && size == other.size &&
         color == other.color && shadow == other.shadow && outline == other.outline &&
         memeCaption == other.memeCaption && cues == other.cues && sameFile(file, other.file) &&
         width == other.width && gain == other.gain && offset == other.offset &&
         mode == other.mode;
}

Layer layerFromJson(const json& in) {
  // The key named is "layers" because the object is one entry of that list; keys this function
  // does not read are ignored.
  if (!in.is_object()) refuse("layers", "expected an object");
  Layer layer;
  const json* kind = field(in, "kind");
  if (!kind || !kind->is_string()) refuse("kind", "expected \"text\", \"image\", \"subtitles\" or \"audio\"");
  const std::string kindText = kind->get<std::string>();
  if (kindText == "text") {
    layer.kind = LayerKind::kText;
  } else if (kindText == "image") {
    layer.kind = LayerKind::kImage;
  } else if (kindText == "subtitles") {
    layer.kind = LayerKind::kSubtitles;
  } else if (kindText == "audio") {
    layer.kind = LayerKind::kAudio;
  } else {
    refuse("kind", "unknown value \"" + kindText + "\"");
  }
  readText(in, "id", layer.id);
  readText(in, "name", layer.name);
  readFlag(in, "enabled", layer.enabled);
  readNumber(in, "start", layer.start);
  readNumber(in, "end", layer.end);
  readNumber(in, "x", layer.x);
  readNumber(in, "y", layer.y);
  readNumber(in, "opacity", layer.opacity);
  readText(in, "anchor", layer.anchor);
  readNumber(in, "padding", layer.padding);
  readText(in, "text", layer.text);
  readNumber(in, "size", layer.size);
  readText(in, "color", layer.color);
  readFlag(in, "shadow", layer.shadow);
  readFlag(in, "outline", layer.outline);
  readFlag(in, "memeCaption", layer.memeCaption);
  // Each cue needs numeric start and end; text may be absent (stored as empty) but not of another
  // type, and one bad cue rejects the whole layer.
  if (const json* cues = field(in, "cues")) {
    if (!cues->is_array()) refuse("cues", "expected a list of cues");
    std::vector<SubtitleCue> list;
    list.reserve(cues->size());
    for (const json& cue : *cues) {
      if (!cue.is_object()) refuse("cues", "expected a list of cues");
      const json* start = field(cue, "start");
      const json* end = field(cue, "end");
      const json* text = field(cue, "text");
      if (!start || !end || !start->is_number() || !end->is_number() ||
          (text && !text->is_string())) {
        refuse("cues", "expected a list of cues");
      }
      list.push_back(SubtitleCue{start->get<double>(), end->get<double>(),
                                 text ? text->get<std::string>() : std::string()});
    }
    layer.cues = std::move(list);
  }
  if (const json* file = field(in, "file")) {
    if (!file->is_string()) refuse("file", "expected base64 text");
    // Borrows the JSON string without copying; the view stays valid because it points into in,
    // which outlives this block.
    std::string_view text = file->get_ref<const std::string&>();
    // For a value like "data:image/png;base64,AAAA" everything up to the first comma is dropped; a
    // data prefix with no comma is rejected.
    if (text.starts_with("data:")) {
      const auto comma = text.find(',');
      if (comma == std::string_view::npos) refuse("file", "expected base64 text");
      text.remove_prefix(comma + 1);
    }
    layer.file = shareBytes(decodeBase64(text, "Invalid layer field \"file\": expected base64 text."));
  }
  readNumber(in, "width", layer.width);
  readNumber(in, "gain", layer.gain);
  readNumber(in, "offset", layer.offset);
  readText(in, "mode", layer.mode);
  return layer;
}

json layerToJson(const Layer& layer) {
  json out = json::object();
  writeIf(out, "id", layer.id);
  // kind is always written, unlike the optional fields around it.
  out["kind"] = std::string(layerKindName(layer.kind));
  writeIf(out, "name", layer.name);
  writeIf(out, "enabled", layer.enabled);
  writeIf(out, "start", layer.start);
  writeIf(out, "end", layer.end);
  writeIf(out, "x", layer.x);
  writeIf(out, "y", layer.y);
  writeIf(out, "opacity", layer.opacity);
  writeIf(out, "anchor", layer.anchor);
  writeIf(out, "padding", layer.padding);
  writeIf(out, "text", layer.text);
  writeIf(out, "size", layer.size);
  writeIf(out, "color", layer.color);
  writeIf(out, "shadow", layer.shadow);
  writeIf(out, "outline", layer.outline);
  writeIf(out, "memeCaption", layer.memeCaption);
  if (layer.cues) {
    json cues = json::array();
    for (const SubtitleCue& cue : *layer.cues) {
      // Every cue is written with all three keys, even when its text is empty.
      cues.push_back(json{{"start", number(cue.start)}, {"end", number(cue.end)}, {"text", cue.text}});
    }
    out["cues"] = std::move(cues);
  }
  if (layer.file) {
    // A set but null pointer becomes an empty string, which decodeBase64 reads back as zero bytes.
    out["file"] = *layer.file ? encodeBase64(**layer.file) : std::string();
  }
  writeIf(out, "width", layer.width);
  writeIf(out, "gain", layer.gain);
  writeIf(out, "offset", layer.offset);
  writeIf(out, "mode", layer.mode);
  return out;
}

std::vector<Layer> layersOf(const ConversionSettings& settings) {
  std::vector<Layer> out;
  // No stored list gives an empty vector; any invalid entry throws and aborts the whole read.
  if (!settings.layers) return out;
  out.reserve(settings.layers->size());
  for (const json& layer : *settings.layers) out.push_back(layerFromJson(layer));
  return out;
}

void setLayers(ConversionSettings& settings, const std::vector<Layer>& layers) {
  std::vector<json> out;
  out.reserve(layers.size());
  for (const Layer& layer : layers) out.push_back(layerToJson(layer));
  // Always sets the list, so an empty input stores an empty list rather than leaving it absent.
  settings.layers = std::move(out);
}

// Draws 128 random bits and prints them as a version-4 UUID; the generator is per thread and
// seeded once from random_device.
std::string newLayerId() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t high = random();
  std::uint64_t low = random();
  // Forces the version nibble to 4 and the top two bits of low to binary 10, as the UUID layout
  // requires.
  high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;    // variant 10
  // 32 hex digits plus 4 dashes plus the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx",
                static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xffff),
                static_cast<unsigned>(high & 0xffff), static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

// The new layer spans the whole duration at x 50, y 90, fully opaque; kind keeps its default and
// kind-specific fields stay unset.
Layer newLayerBase(double durationSeconds) {
  Layer layer;
  layer.id = newLayerId();
  layer.enabled = true;
  layer.start = 0;
  layer.end = durationSeconds;
  layer.x = 50;
  layer.y = 90;
  layer.opacity = 1;
  return layer;
}

namespace {

bool finiteIn(const std::optional<double>& value, double low, double high) {
  // Bounds are inclusive, and an absent, NaN or infinite value fails.
  return value && std::isfinite(*value) && *value >= low && *value <= high;
}

}  // namespace

void validateLayers(const std::vector<Layer>& layers) {
  // The count is checked before any layer, and each failure throws at once, so only the first
  // problem is reported.
  if (layers.size() > kMaxLayers) fail("Use at most 12 layers.");
  for (const Layer& layer : layers) {
    // start must be at least 0 and end strictly greater, so start 0 with end 0 is rejected.
    const bool timed = layer.start && layer.end && std::isfinite(*layer.start) &&
                       std::isfinite(*layer.end) && *layer.start >= 0 && *layer.end > *layer.start;
    if (!timed) fail("Layer end must be after its start.");
    // Audio layers need gain in 0–2 and a finite non-negative offset, and skip every visual check
    // below.
    if (layer.kind == LayerKind::kAudio) {
      if (!finiteIn(layer.gain, 0, 2) || !layer.offset || !std::isfinite(*layer.offset) ||
          *layer.offset < 0) {
        fail("Invalid audio layer volume or offset.");
      }
      continue;
    }
    // anchor is optional, but when set it must be one of the nine names.
    if (layer.anchor && !isLayerAnchor(*layer.anchor)) fail("Choose a valid layer position.");
    if (layer.padding && !finiteIn(layer.padding, 0, 25)) fail("Layer padding must be 0–25%.");
    // Opacity 0–1 is always required; x and y must both be 0–100 only when no anchor is set.
    if (!finiteIn(layer.opacity, 0, 1) ||
        (!layer.anchor && (!finiteIn(layer.x, 0, 100) || !finiteIn(layer.y, 0, 100)))) {
      fail("Invalid layer position or opacity.");
    }
    // width is checked only for images, and size only for text and subtitles.
    if (layer.kind == LayerKind::kImage && !finiteIn(layer.width, 1, 100)) {
      fail("Image width must be 1–100%.");
    }
    if ((layer.kind == LayerKind::kText || layer.kind == LayerKind::kSubtitles) &&
        !finiteIn(layer.size, 1, 30)) {
      fail("Text size must be 1–30% of frame height.");
    }
  }
}

// Stops at the first enabled layer; an empty list gives false.
bool hasEnabledLayer(const std::vector<Layer>& layers) {
  for (const Layer& layer : layers) {
    if (layer.isEnabled()) return true;
  }
  return false;
}

bool hasEnabledVisual(const std::vector<Layer>& layers) {
  for (const Layer& layer : layers) {
    if (layer.isEnabled() && layer.isVisual()) return true;
  }
  return false;
}

bool hasEnabledAudio(const std::vector<Layer>& layers) {
  for (const Layer& layer : layers) {
    if (layer.isEnabled() && layer.kind == LayerKind::kAudio) return true;
  }
  return false;
}

bool isLayerAnchor(std::string_view anchor) {
  for (std::string_view known : kAnchors) {
    if (known == anchor) return true;
  }
  return false;
}

Point anchorPosition(std::string_view anchor, double padding, double frameWidth,
                     double frameHeight, double boxWidth, double boxHeight) {
  // Splits at the first dash; with no dash the anchor is treated as middle-center, and an unknown
  // row or column part also falls to the centered branch.
  const auto dash = anchor.find('-');
  const std::string_view row = dash == std::string_view::npos ? "middle" : anchor.substr(0, dash);
  const std::string_view column =
      dash == std::string_view::npos ? "center" : anchor.substr(dash + 1);
  // Padding is a percentage of each frame side; for "bottom-right", padding 5, a 1920×1080 frame
  // and a 400×100 box, padX is 96 and padY 54, giving x 1424 and y 926.
  const double padX = padding * frameWidth / 100;
  const double padY = padding * frameHeight / 100;
  Point point;
  if (column == "left") {
    point.x = padX;
  } else if (column == "right") {
    point.x = frameWidth - padX - boxWidth;
  } else {
    point.x = (frameWidth - boxWidth) / 2;
  }
  if (row == "top") {
    point.y = padY;
  } else if (row == "bottom") {
    point.y = frameHeight - padY - boxHeight;
  } else {
    point.y = (frameHeight - boxHeight) / 2;
  }
  return point;
}

std::string encodeBase64(ByteView bytes) {
  std::string out;
  // Four characters per started group of three bytes; 4 input bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Only whole 3-byte groups; writing i + 2 < size avoids underflow when size is below 2.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            bytes[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // One leftover byte gives two characters plus "==", two leftover bytes give three characters
  // plus "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Bytes decodeBase64(std::string_view text, const std::string& message) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (char c : text) {
    // Whitespace is skipped anywhere in the text.
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    // '=' is counted, not decoded; any data character after it fails below, and missing padding is
    // accepted.
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = value(c);
    if (v < 0 || padding > 0) fail(message);
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    // Four characters give 24 bits, which become three bytes.
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // A single leftover character holds only 6 bits, not enough for a byte, and more than two '='
  // are rejected.
  if (count == 1 || padding > 2) fail(message);
  // Two leftover characters hold 12 bits, one byte plus 4 dropped bits; three hold 18 bits, two
  // bytes plus 2 dropped bits.
  if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

}  // namespace zezido::layers
