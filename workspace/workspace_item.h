#pragma once
// The workspace's records: one queued source file (WorkspaceItem) and the smaller records the
// workspace state is built from. Plain data; the Workspace class owns every instance and changes
// them only on its strand.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/export/export_item.h"
#include "engine/settings/settings.h"
#include "engine/still/spatial_audio.h"

namespace zezido::workspace {

// One file as the workspace holds it: name, media type (may be empty) and shared bytes.
using MediaFile = still::MediaFile;

enum class ItemStatus { kReady = 1, kQueued, kExporting, kComplete, kFailed, kCancelled };
// "Ready", "Queued", "Exporting", "Complete", "Failed", "Cancelled".
std::string_view statusWord(ItemStatus status);

// A temporary handle the page can load: bytes registered with the media registry under an opaque
// id. An empty id means "not published" (items built off the strand carry bytes only; the
// workspace publishes them when it takes the item in). Whoever replaces or drops a handle
// withdraws its id (Workspace does this for every handle it holds).
struct MediaHandle {
  std::string id;
  SharedBytes bytes;
  std::string mimeType;
  bool empty() const noexcept { return !bytes; }
};

// A low/high byte range and the text that says how it was obtained.
struct SizeEstimate {
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::string method;
  bool operator==(const SizeEstimate&) const = default;
};

// The last successful output of an item: the engine's output and a playable handle on it.
struct ItemResult {
  ConversionOutput output;
  MediaHandle url;
};

struct WorkspaceItem {
  std::string id;  // random version-4 UUID, lower-case 8-4-4-4-12
  std::optional<std::string> sourceToken;
  std::string name;
  MediaFile file;
  std::optional<std::string> videoFormatNotice;
  ItemKind kind = ItemKind::kVideo;
  std::optional<std::string> inputFormat;
  double cursor = 0;                         // seconds, source time
  std::optional<std::int64_t> audioBitrate;  // bits/s
  std::optional<std::int64_t> videoBitrate;  // bits/s
  std::optional<double> frameRate;
  std::optional<int> audioRate;  // Hz
  std::optional<int> audioChannels;
  double duration = 0;  // seconds; 0 for stills
  int width = 0;
  int height = 0;
  bool audio = false;
  MediaHandle preview;    // stills: displayable rendition; video/audio: the file itself
  MediaHandle thumbnail;  // 160 px queue thumbnail (PNG, or JPEG for videos)
  ConversionSettings settings;
  ItemStatus status = ItemStatus::kReady;
  double progress = 0;  // 0-1
  std::optional<ItemResult> result;
  std::optional<std::string> error;  // printed form ("Error: ...")
  std::optional<SizeEstimate> estimate;
  std::optional<double> sequenceSeconds;
  // GIF files: the frames of the source opened at intake.
  std::shared_ptr<const image::GifFrameSource> gifFrames;
};

// The facts the settings rules and the converters read.
ItemFacts factsOf(const WorkspaceItem& item);
ExportItem exportItemOf(const WorkspaceItem& item);

// Defaults for still images in joined and combined outputs.
struct SequenceDefaults {
  double seconds = 1;
  std::string background = "#ffffff";
  bool transparent = false;
  double fps = 24;
  bool operator==(const SequenceDefaults&) const = default;
};

struct JoinedTrim {
  double start = 0;
  std::optional<double> end;
  bool operator==(const JoinedTrim&) const = default;
};

struct JoinedGifOptions {
  std::optional<double> gifFps;
  std::optional<int> gifColors;
  std::optional<GifLoop> gifLoop;
  std::optional<double> gifRepeat;
  bool operator==(const JoinedGifOptions&) const = default;
};

// A resize configuration of the joined output's dimension control.
struct ResizeConfig {
  std::string mode;  // "width", "height", "fit", "fill", "stretch"
  std::optional<double> width;
  std::optional<double> height;
  std::optional<double> aspectRatio;
  bool operator==(const ResizeConfig&) const = default;
};

// The batch export mode and the joined output's options.
struct JoinState {
  bool joinSelected = false;
  std::optional<OutputFormat> joinVideoFormat;
  bool individualSlides = false;
  JoinedTrim joinedTrim;
  JoinedGifOptions joinedGif;
  std::optional<OutputBackground> joinedBackground;
  std::optional<ResizeConfig> joinedVideoResize;
  std::optional<ResizeConfig> joinedGifResize;
  bool joinedAspectLocked = true;
  bool operator==(const JoinState&) const = default;
};

// Results kept for the joined output, each valid only while the key it was made under equals
// the current one (joined.h): the combined GIF preview (legacy key) and the audio comparison
// (joined key).
struct CombinedGifPreview {
  std::string legacyKey;
  ConversionOutput output;
};
struct AudioComparisonState {
  std::string joinedKey;  // the key it is prepared (or being prepared) for
  bool preparing = false;
  double progress = 0;  // 0-1
  std::optional<std::string> error;
  std::optional<ConversionOutput> output;  // the joined output, once prepared
  MediaHandle original;                    // playable whole original sequence (WAV)
  MediaHandle outputHandle;                // playable whole output sequence
};
struct JoinedCaches {
  double previewPosition = 0;  // seconds on the joined timeline
  std::optional<CombinedGifPreview> gifPreview;
  AudioComparisonState audio;
};

struct BatchAssistDraft {
  std::string prompt;
  std::vector<std::string> ids;
  bool operator==(const BatchAssistDraft&) const = default;
};

inline constexpr std::string_view kOnDevicePlace = "On device";
inline constexpr std::size_t kActivityLimit = 100;
struct ActivityEntry {
  std::int64_t id = 0;  // previous id + 1, from 1
  std::string time;     // local time of day, "HH:MM:SS"
  std::string place;    // "On device" or "AI API"
  std::string detail;
  bool operator==(const ActivityEntry&) const = default;
};

// A removed item waiting for its final deletion (undo is possible until the deadline).
struct PendingDeletion {
  WorkspaceItem item;
  std::size_t formerIndex = 0;
  std::optional<std::string> beforeId;  // the item queued before it
  std::optional<std::string> afterId;   // the item queued after it
  bool wasSelected = false;
  std::int64_t deadlineMs = 0;  // clock time of the final deletion
  bool noticeDismissed = false;
};

// While the assistant shows an edited image: its source item and the edited output.
struct EditedImagePreview {
  std::string sourceItemId;
  MediaHandle output;
};

// The File Editor tab the workspace starts on and returns to when the queue empties.
inline constexpr std::string_view kDefaultTab = "Trim";

}  // namespace zezido::workspace
