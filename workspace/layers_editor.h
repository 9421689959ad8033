#pragma once
// The "Layers" section of the File Editor (the current item's own layers) and of the Batch Editor
// (the batch layers), its layer files, and how batch layers are placed on each item of a batch
// exported file by file.
//
// Layer files. A layer file (an image, an audio file) is handed to the workspace once and kept
// in its LayerFileStore under an id; the settings JSON of an image or audio layer names its file
// by "fileId" and never carries the bytes, so snapshots stay small. Everything that hands layers
// to the engine resolves those ids first (resolvedLayers / resolvedSettings), which gives the
// engine's own form: the bytes as base64 "file" text. A layer that already carries a "file" (the
// command line, presets) is left as it is. Files no layer refers to any more are released by
// releaseUnusedLayerFiles, and all of them when the workspace closes.
//
// Thread rules: everything here runs on the workspace strand except the pure functions marked
// otherwise.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/settings/settings.h"
#include "workspace/workspace_item.h"

namespace zezido::workspace {

class Workspace;

inline constexpr std::string_view kLayerFileTooLargeMessage =
    "Layer files must be smaller than 16 MB.";
inline constexpr std::string_view kLayerImageTypeMessage =
    "Choose a PNG, JPEG or WebP image for an image layer.";
inline constexpr std::string_view kLayerAudioTypeMessage =
    "Choose an audio file for an audio layer.";
inline constexpr std::string_view kLayerSubtitleTypeMessage =
    "Choose an SRT or WebVTT file for a subtitle layer.";
inline constexpr std::string_view kLayersExportingMessage = "changing layers";
inline constexpr std::string_view kLayerGoneMessage = "That layer is no longer in the list.";
inline constexpr std::string_view kNoLayersPlaceMessage = "Open a file or select files first.";

// The layer files of one workspace: id -> bytes.
class LayerFileStore {
 public:
  std::string add(SharedBytes bytes);  // a new id
  SharedBytes find(const std::string& id) const;  // null when unknown
  // Releases every file whose id is not in `referenced`.
  void keepOnly(const std::set<std::string>& referenced);
  void clear() { files_.clear(); }
  std::size_t size() const noexcept { return files_.size(); }
  std::int64_t bytes() const;

 private:
  std::map<std::string, SharedBytes> files_;
};

// The ids of the layer files `layers` refer to.
void collectLayerFileIds(const std::vector<nlohmann::json>& layers, std::set<std::string>& out);

// `layers` with every "fileId" replaced by the file's bytes as base64 "file" (the engine's form).
// An id the store does not hold leaves the layer without a file (the engine then refuses it).
std::vector<nlohmann::json> resolvedLayers(const std::vector<nlohmann::json>& layers,
                                           const LayerFileStore& files);
// `settings` with its layers resolved.
ConversionSettings resolvedSettings(ConversionSettings settings, const LayerFileStore& files);

// Which editor a change goes to.
enum class LayerScope { kFile = 1, kBatch };

// The kinds of new layers ("text", "image", "audio", "subtitles").
// A new layer of `kind` as the editor makes it, spanning [0, durationSeconds): the common fields
// of newLayerBase and the kind's defaults. `name` is the file's name for file layers; `fileId`
// names an image or audio layer's file; `cues` are a subtitle layer's cues (JSON list).
nlohmann::json newEditorLayer(std::string_view kind, double durationSeconds,
                              const std::string& name, const std::optional<std::string>& fileId,
                              const nlohmann::json& cues);

// Checks a layer file before it is kept, off the strand (pure): too large ->
// kLayerFileTooLargeMessage; an image that is not PNG, JPEG or WebP, an audio file whose type is
// not audio/*, a subtitle file not named .srt or .vtt -> the kind's type message; a subtitle
// file is read as text into cues (parseSubtitles' messages). Answers the cues for subtitles,
// else null.
nlohmann::json checkLayerFile(std::string_view kind, const std::string& name,
                              const std::string& type, ByteView bytes);

// The editor's inputs for the place shown now: the current item's File Editor (not while
// exporting), else the Batch Editor with selected files; nullopt when neither is shown.
struct LayersEditorContext {
  LayerScope scope = LayerScope::kFile;
  std::string itemId;              // kFile
  std::string mediaKind = "video";  // "video", "image", "audio"
  bool visual = true;
  bool audio = true;
  bool trim = true;
  std::string scopeText = "Applied to this file";
  double duration = 0;
  bool disabled = false;
  std::vector<nlohmann::json> layers;
};
std::optional<LayersEditorContext> layersEditorContext(const Workspace& workspace);

// The section as data for the page (derived.layersEditor), or null when it is not shown.
nlohmann::json layersEditorJson(const Workspace& workspace);

// The texts the editor shows for one layer (pure).
std::string layerTitle(const nlohmann::json& layer);
std::string layerTrimTitle(const nlohmann::json& layer, double duration);
std::string layerAudioTitle(const nlohmann::json& layer);
std::string layerPositionTitle(const nlohmann::json& layer);
std::string layerAppearanceTitle(const nlohmann::json& layer);

// Adds a new layer of `kind` to the editor shown now (scope must match it): file layers keep
// `file` in the store. Refused while exporting or busy, and at 12 layers. Answers the new
// layer's id.
std::string addLayer(Workspace& workspace, LayerScope scope, std::string_view kind,
                     const std::string& name, SharedBytes file, const nlohmann::json& cues);

// One change in the editor: `action` is "enable" (value: flag), "up", "down", "remove", "set"
// (field, value: the control's value), "align", "manual", "anchor" (value: one of the nine).
// Field changes that move the layer's start seek the preview there, else those that move its end
// seek to the end.
void changeLayer(Workspace& workspace, LayerScope scope, const std::string& id,
                 std::string_view action, const std::string& field, const nlohmann::json& value);

// Releases the layer files nothing refers to any more.
void releaseUnusedLayerFiles(Workspace& workspace);

// The batch layers placed on one item exported file by file (pure): the visual layers when the
// item is not audio and its output not an audio format, the audio layers when the item is not an
// image and its output is "mp3", "m4a", "wav", "ogg", "mp4" or "webm"; moved onto the item's span
// (images: 0 for `stillSeconds`, else its trim): with `whole` (more than one file selected) each
// spans the whole span, else keeps its own times clipped to the span's length and shifted to its
// start. Works on resolved or unresolved layers alike (file fields stay).
std::vector<nlohmann::json> placedBatchLayers(const WorkspaceItem& item,
                                              const ConversionSettings& settings,
                                              const std::vector<nlohmann::json>& batchLayers,
                                              bool whole, double stillSeconds);

// The settings an export run converts `item` with: its own settings, with the batch layers placed
// after its own in the Batch Editor outside the join and combine-images modes, every layer file
// resolved.
ConversionSettings exportSettingsFor(const Workspace& workspace, const WorkspaceItem& item);

}  // namespace zezido::workspace
