#pragma once
// Intake of one source file: the facts the settings rules read, the settings a new item starts
// with and the notice that explains its output format, built from the file's bytes and name.
// The workspace's intake and the command line both build their items here, so that a file
// converted from a script behaves exactly as the same file dropped on the window.
//
// Which reader takes the file:
// - GIF (media type "image/gif" or a name ending in ".gif", any case): AnimatedGifSource. Several
//   frames make a "video" item (muted "gif" output); one frame makes a still ("png" output).
// - Still images (a media type beginning "image/", or a name ending in .png, .jpg, .jpeg, .webp,
//   .avif, .heic or .heif): sniffImageFormat and inspectImage; the file is re-labelled with the
//   sniffed type's media type.
// - Everything else: the spatial-audio repair, then probeMedia; the file must have a finite
//   duration above 0 and only decodable tracks.
//
// What stays with the caller: the session byte budget, the item id, the source token, the
// playable handles and the video thumbnail (grabFrame). The still inspection's thumbnail and
// preview and the opened GIF source are handed back so that nothing is decoded twice.
//
// Thread rules: pure apart from reading the shared, immutable bytes; safe on any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/export/export_item.h"
#include "engine/gif/gif_source.h"
#include "engine/probe/capabilities.h"
#include "engine/settings/settings.h"
#include "engine/still/inspect.h"

namespace zezido {

inline constexpr std::string_view kNotFiniteMediaMessage = "Choose a finite media file.";
inline constexpr std::string_view kUndecodableHevcMessage =
    "This browser cannot decode this HEVC (H.265) video for editing. Try current Safari on iPhone "
    "or Mac, or use an H.264 copy.";
inline constexpr std::string_view kUndecodableTracksMessage =
    "This browser cannot decode every track in this file.";
inline constexpr std::string_view kSpatialAudioNotice =
    "Using the iPhone recording’s stereo audio. Spatial Audio is not included in exports.";

struct IntakeItem {
  // Facts, the bytes to convert (the repaired copy when the spatial-audio repair applied), the
  // name as received and the media type (re-labelled for stills).
  ExportItem item;
  ConversionSettings settings;  // the initial settings
  // Why the output differs from the source: the spatial-audio notice and the format notice,
  // joined by one space; absent when there is neither.
  std::optional<std::string> videoFormatNotice;
  // Stills: the inspection (size, 160 px PNG thumbnail, displayable preview).
  std::optional<still::InspectedImage> inspected;
  // GIF files: the opened source; item.gifFrames draws from it.
  std::shared_ptr<gif::AnimatedGifSource> gif;
};

// How much of a still the intake inspects: everything (size, thumbnail and preview, as the
// window shows them), or only what converting it needs (the size, read from the header where
// the format allows: still::inspectImageHeader), so that a conversion decodes the picture once.
enum class StillIntake { kFull, kSizeOnly };

// Which reader itemFromFile gives a file of this name and media type (rules above).
enum class SourceRoute { kGif, kStill, kMedia };
SourceRoute sourceRouteOf(std::string_view name, std::string_view mimeType);

// Fails (EngineError) with the readers' own messages (GIF limits, image sniffing and inspection,
// unsupported containers) or with the messages above; AbortError "Cancelled" when `cancel`
// fires during probing.
IntakeItem itemFromFile(SharedBytes file, std::string name, std::string mimeType,
                        const EncodeCapabilities& capabilities,
                        const CancelToken& cancel = CancelToken(),
                        StillIntake stillIntake = StillIntake::kFull);

// The encoder answers the initial settings need: H.264 and VP9 at 1280 × 720, AAC and Opus at
// 48,000 Hz stereo. Asked once per query through the owner's cache; a query that fails counts
// as no.
EncodeCapabilities queryEncodeCapabilities(Capabilities& capabilities);

}  // namespace zezido
