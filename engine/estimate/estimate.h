#pragma once
// Size estimates and measured previews of one item.
//
// Two ways to tell the user what an output will weigh before it is exported:
//  - estimateSize: instant, from the settings and the probed facts (bitrates, sample counts);
//    nothing for image, icon and GIF outputs.
//  - measuredPreview: encodes a short section of the real output through exportItem, returns a
//    picture (or a playable clip) of it next to the original, and extrapolates the size from the
//    bytes it measured (measureSections).
//
// Thread rules: every function runs on the calling thread (a job thread, never the workspace
// strand) and keeps no state between calls. The cancel token may fire from any thread; it
// reaches the running transcode and the codec workers, and a cancelled preview fails with
// AbortError "Cancelled".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/export/export_item.h"
#include "engine/settings/settings.h"

namespace zezido {

// A low/high byte range and the text that says how it was obtained. low == high for exact and
// measured estimates; a measured estimate is an unrounded extrapolation.
struct SizeEstimate {
  double low = 0;
  double high = 0;
  std::string method;
  bool operator==(const SizeEstimate&) const = default;
};

// The method texts.
inline constexpr std::string_view kWavFormulaMethod =
    "PCM 16-bit audio · calculated samples plus WAV header overhead";
inline constexpr std::string_view kAudioFormulaMethod =
    "Target audio bitrate · approximate; encoder and container affect size";
inline constexpr std::string_view kVideoFormulaMethod =
    "Target bitrate · approximate; content and encoder affect size";
inline constexpr std::string_view kStillVideoMethod = "Encoded still-image video · exact";
inline constexpr std::string_view kIconMethod = "Encoded icon bundle · exact";
inline constexpr std::string_view kSequenceMethod =
    "Sampled frame × frame count · estimated image sequence, excluding ZIP overhead";
inline constexpr std::string_view kStillImageMethod = "Encoded image · exact";
inline constexpr std::string_view kVideoFrameImageMethod =
    "Encoded selected frame · exact for this frame";
inline constexpr std::string_view kShortClipMethod =
    "Measured full short-clip preview · approximate until exported";
// "Measured <count> encoded sections · approximate; scene complexity varies"
std::string measuredSectionsMethod(int count);

// The notes of audio previews.
inline constexpr std::string_view kOggPreviewNote =
    "Audio output only · no video track. Opus preview plays decoded encoded output as PCM for "
    "browser compatibility.";
inline constexpr std::string_view kAudioPreviewNote =
    "Audio output only · no video track. Play to hear the encoded output.";

// Preview failures shown as the preview's error.
inline constexpr std::string_view kGifLimitMessage =
    "GIF exports support up to 15 seconds and 300 frames; shorten the trim or reduce FPS.";
inline constexpr std::string_view kPreviewPositionMessage =
    "Choose a preview position before the trim end.";

// The formula estimate of `item`'s output under `settings`. Nothing when the trim is not a
// valid range within the source (start or end not finite, start < 0, end <= start, end past
// duration + 0.05 s), when the format has no formula (images, icons, GIFs), or when a bitrate
// cannot be computed. A still's duration is its sequenceSeconds. Never throws.
std::optional<SizeEstimate> estimateSize(const ItemFacts& item, const ConversionSettings& settings);

// "512.0 KB" below 1,048,576 bytes (bytes / 1024, one decimal), else "1.50 MB" (bytes /
// 1,048,576, two decimals).
std::string formatBytes(double bytes);

// Bytes with their MIME type: a picture ("image/png", or a still's own preview as it is) or an
// encoded clip ("video/mp4", "audio/wav", "image/gif", ...).
struct PreviewMedia {
  SharedBytes bytes;
  std::string mimeType;
  bool operator==(const PreviewMedia&) const = default;
};

// What measuredPreview returns. On a conversion failure only `original` and `error` are set.
struct PreviewResult {
  // The source at the preview position as PNG, or a still's own preview; absent for items
  // without a picture (audio files).
  std::optional<PreviewMedia> original;
  // The output at the same position as a picture (PNG, or the encoded JPEG/PNG itself); absent
  // for audio outputs.
  std::optional<PreviewMedia> output;
  // The encoded section to play: audio (an Ogg section as its WAV copy), GIF and video outputs.
  std::optional<PreviewMedia> clip;
  // The section's place on the source timeline, seconds (audio, GIF and video outputs).
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> note;  // audio outputs
  std::optional<SizeEstimate> estimate;
  std::optional<std::string> error;  // the failure's message, without its kind
};

// How the preview converts. The converter is exportItemWith by default; a caller may wrap it
// (to watch which sections are encoded, or to share the machine differently).
using PreviewConverter = std::function<ConversionOutput(
    const ExportItem& item, const ConversionSettings& settings, const CancelToken& signal)>;

struct PreviewOptions {
  // A still's displayable rendition made at intake; when present it is the `original`.
  std::optional<PreviewMedia> stillPreview;
  // Passed to exportItemWith by the default converter.
  ExportOptions exportOptions;
  // Null: exportItemWith(item, settings, exportOptions, {}, signal).
  PreviewConverter convert;
};

// Encodes a short section of `item`'s output at `position` (seconds on the source timeline) and
// returns it with the original picture and a size estimate. A conversion failure is returned as
// `error` beside `original`; the call itself fails only with AbortError "Cancelled" when
// `signal` fired, or with the original picture's own failure (grabFrame).
PreviewResult measuredPreview(const ExportItem& item, const ConversionSettings& settings,
                              double position, const CancelToken& signal = CancelToken(),
                              const PreviewOptions& options = {});

// One encoded section of the output: its place on the source timeline and its size.
struct MeasuredSection {
  double start = 0;
  double end = 0;
  std::int64_t bytes = 0;
};

// The measured size of the whole trim. When the trim is at most 4 s the `first` measurement
// covers it. Otherwise up to two more sections (1 s for GIF, 0.75 s otherwise) are encoded at
// the trim start, its middle and its end, skipping places within half a section of one already
// measured, and the bytes per second of all of them are extrapolated to the trim. Fails with the
// converter's messages and AbortError "Cancelled".
SizeEstimate measureSections(const ExportItem& item, const ConversionSettings& settings,
                             const MeasuredSection& first, const CancelToken& signal = CancelToken(),
                             const PreviewOptions& options = {});

}  // namespace zezido
