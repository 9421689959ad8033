#pragma once
// The trim timeline's rules: where a proposed handle value lands, and the source context strip
// drawn behind the timeline (real frames of a visual source, or peaks of its decoded audio) for
// one visible window.
//
// Thread rules: everything here is a pure function of its arguments; sourceContextStrip runs on a
// job thread (it decodes) and checks its cancel token before every tile and every audio chunk.

#include <optional>
#include <string>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/image/render.h"

namespace zezido::workspace {

enum class TrimHandle { kStart = 1, kEnd };

// The value a handle takes when `proposed` is offered to it, for a kept part [start, end] of a
// source of `duration` seconds (taken as at least 0.01): the value rounded to hundredths, then
// kept at least one step (min(0.01, duration)) away from the other handle and inside the
// source. nullopt when `proposed` is not a finite number: the handle stays where it is.
std::optional<double> clampTrim(TrimHandle handle, double proposed, double start, double end,
                                double duration);

inline constexpr const char* kWaveformUnavailableMessage = "Waveform unavailable for this source.";
inline constexpr const char* kWaveformUndecodableMessage =
    "This runtime cannot decode the source waveform.";

// Size of the thumbnail strip: eight tiles of 96 × 60 px side by side.
inline constexpr int kStripTiles = 8;
inline constexpr int kStripTileWidth = 96;
inline constexpr int kStripTileHeight = 60;
inline constexpr int kStripGrabWidth = 144;
inline constexpr double kStripJpegQuality = 0.72;
// Peaks of a waveform strip, and the longest window decoded in full (longer ones are sampled).
inline constexpr int kWaveformBuckets = 128;
inline constexpr double kFullDecodeSeconds = 60;

struct ContextStrip {
  enum class Kind { kThumbnails = 1, kWaveform };
  Kind kind = Kind::kThumbnails;
  Bytes image;                // thumbnails: a JPEG of kStripTiles × kStripTileWidth by kStripTileHeight
  std::vector<double> peaks;  // waveform: kWaveformBuckets values from 0 to 1
  double start = 0;
  double end = 0;
  bool sampled = false;  // waveform: one decoded chunk per bucket instead of every sample
};

// The context strip of `item` for the window [from, to] (seconds of the source):
//  - a visual source (not audio, with a width): eight frames at the middles of eight equal parts
//    of the window (kept inside the source), each grabbed 144 px wide, scaled to cover its tile
//    and cropped to it, encoded as JPEG;
//  - an audio source: 128 peaks of the primary audio track, the largest absolute sample value in
//    each 128th of the window. A window longer than 60 s is sampled: each bucket takes the peak of
//    the one decoded chunk at its middle. Fails with kWaveformUnavailableMessage without bytes
//    and kWaveformUndecodableMessage when there is no decodable audio track.
// AbortError "Cancelled" once `cancel` fires.
ContextStrip sourceContextStrip(const image::SourceItem& item, double from, double to,
                                const CancelToken& cancel = CancelToken());

}  // namespace zezido::workspace
