/*
 * Completes the layers of one item's settings. File paths named in layers are read and turned into
 * subtitle cues or base64 bytes. The --text and --subtitles shortcuts become caption layers at the
 * bottom centre. Every object layer then gets the fields it lacks. Each failure goes through fail
 * with the message the user sees.
 */
#include "cli/layer_files.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "engine/layers/layer.h"
#include "engine/layers/subtitles.h"

namespace zezido::cli {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Checks the size before reading and again after reading, as the file can grow in between.
Bytes readLayerFile(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) fail("Cannot read layer file " + path.string() + ".");
  if (size > layers::kMaxLayerFileBytes) fail("Layer files must be smaller than 16 MB.");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("Cannot read layer file " + path.string() + ".");
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > layers::kMaxLayerFileBytes) fail("Layer files must be smaller than 16 MB.");
  return bytes;
}

// Compares raw bytes starting at offset at; a file shorter than at plus the prefix never matches.
bool startsWith(const Bytes& bytes, std::string_view prefix, std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Recognises images by their leading bytes, not by the extension. WebP needs both the RIFF header
// and the WEBP tag at offset 8.
bool isLayerImage(const Bytes& bytes) {
  return startsWith(bytes, "\x89PNG\r\n\x1a\n") || startsWith(bytes, "\xFF\xD8\xFF") ||
         (startsWith(bytes, "RIFF") && startsWith(bytes, "WEBP", 8));
}

std::string lowerExtension(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// Subtitle files are read into cues; image and audio files into the layer's bytes.
void readFileInto(json& layer, const fs::path& path) {
  // A layer without a kind reads as an empty kind and is refused, like any kind that is not
  // listed.
  const std::string kind = layer.value("kind", "");
  if (kind == "subtitles") {
    const std::string extension = lowerExtension(path);
    if (extension != ".srt" && extension != ".vtt") {
      fail("Subtitle layers take .srt or .vtt files.");
    }
    const Bytes bytes = readLayerFile(path);
    json cues = json::array();
    for (const layers::SubtitleCue& cue : layers::parseSubtitles(asText(bytes))) {
      cues.push_back(json{{"start", cue.start}, {"end", cue.end}, {"text", cue.text}});
    }
    layer["cues"] = std::move(cues);
    // Subtitles drop the path once it is read into cues. Image and audio layers keep "file", which
    // now holds the base64 data instead of the path.
    layer.erase("file");
  } else if (kind == "image") {
    const Bytes bytes = readLayerFile(path);
    if (!isLayerImage(bytes)) fail("Image layers take PNG, JPEG or WebP files.");
    layer["file"] = layers::encodeBase64(bytes);
  } else if (kind == "audio") {
    layer["file"] = layers::encodeBase64(readLayerFile(path));
  } else {
    fail("Only image, subtitles and audio layers take a file.");
  }
  // A name given on the command line wins; otherwise the file's name, such as "captions.srt", is
  // used.
  if (!layer.contains("name")) layer["name"] = path.filename().string();
}

void fillDefault(json& layer, const char* key, const json& value) {
  // An explicit null counts as missing, so {"x": null} still gets 50.
  if (!layer.contains(key) || layer[key].is_null()) layer[key] = value;
}

// The fields a layer made in the window would have (for those the command line left out).
void fillNewLayer(json& layer, double durationSeconds) {
  const std::string kind = layer.value("kind", "");
  fillDefault(layer, "id", layers::newLayerId());
  fillDefault(layer, "enabled", true);
  fillDefault(layer, "start", 0);
  // A new layer spans the whole input, from 0 to its duration.
  fillDefault(layer, "end", durationSeconds);
  fillDefault(layer, "x", 50);
  fillDefault(layer, "y", 90);
  fillDefault(layer, "opacity", 1);
  if (kind == "text" || kind == "subtitles") {
    fillDefault(layer, "size", kind == "text" ? 6 : 5);
    fillDefault(layer, "color", "#ffffff");
    fillDefault(layer, "shadow", true);
  } else if (kind == "image") {
    fillDefault(layer, "width", 25);
  } else if (kind == "audio") {
    fillDefault(layer, "gain", 0.5);
    fillDefault(layer, "mode", "mix");
    fillDefault(layer, "offset", 0);
  }
}

json anchoredCaption(const char* kind, const char* name) {
  return json{{"kind", kind}, {"name", name}, {"anchor", "bottom-center"}, {"padding", 5}};
}

}  // namespace

void completeLayers(ConversionSettings& settings, double durationSeconds,
                    const LayerShortcuts& shortcuts) {
  // Returns with settings.layers untouched when there are neither layers nor shortcuts, so an item
  // without layers stays without them.
  if (!settings.layers && shortcuts.texts.empty() && shortcuts.subtitleFiles.empty()) return;
  std::vector<json> layers = settings.layers.value_or(std::vector<json>{});
  for (json& layer : layers) {
    if (layer.contains("file") && layer["file"].is_string()) {
      readFileInto(layer, fs::path(layer["file"].get<std::string>()));
    }
  }
  for (const std::string& text : shortcuts.texts) {
    json layer = anchoredCaption("text", "Text overlay");
    layer["text"] = text;
    layers.push_back(std::move(layer));
  }
  for (const fs::path& path : shortcuts.subtitleFiles) {
    json layer = anchoredCaption("subtitles", "");
    // The subtitle shortcut drops the empty name so that readFileInto names the layer after its
    // file.
    layer.erase("name");
    readFileInto(layer, path);
    layers.push_back(std::move(layer));
  }
  for (json& layer : layers) {
    // Defaults are filled after the shortcuts are added, so those layers also get an id, times and
    // a position. Entries that are not objects are left as they are.
    if (layer.is_object()) fillNewLayer(layer, durationSeconds);
  }
  settings.layers = std::move(layers);
}

}  // namespace zezido::cli
