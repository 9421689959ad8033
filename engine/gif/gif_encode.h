#pragma once
// Animated GIF export of one item: the limits, the frame times and delays, the palette and the
// writer. Rendering each output frame (fit, zoom, background, colour edit, layers) belongs to the
// image pipeline; the caller hands it in as a renderer, so this module does not depend on how a
// frame is made.

#include <functional>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/common/rgba.h"
#include "engine/settings/settings.h"

namespace zezido::gif {

inline constexpr std::string_view kGifMimeType = "image/gif";

// GIF output limits.
inline constexpr double kGifMaxSeconds = 15;
inline constexpr int kGifMaxWidth = 640;
inline constexpr int kGifMaxHeight = 960;
inline constexpr int kGifMaxFrames = 300;

// Renders the output frame at `timeSeconds` (seconds of the source), layers included, as a
// straight RGBA picture of exactly the target frame's size. The renderer owns whatever it
// prepared for the whole GIF (the layers); destroying it releases them, on success and failure.
// Called on the encoding thread, in time order, once per frame.
using GifFrameRenderer = std::function<RgbaImage(double timeSeconds)>;
// Receives the fraction done (0 to 1] after each frame.
using GifProgress = std::function<void(double fraction)>;

// The frames of a GIF export: count and per-frame delays, from the trim span and the rate.
struct GifTimeline {
  int frameCount = 0;
  std::vector<int> delaysCentiseconds;  // one per frame
};
// N = max(1, ceil(span × rate − 1e-8)) frames; frame k lasts
// max(1, round(min(span, (k + 1) ÷ rate) × 100) − round(k ÷ rate × 100)) centiseconds.
// Fails with "GIF exports are limited to 300 frames; shorten the trim or lower FPS.".
GifTimeline gifTimeline(double spanSeconds, int framesPerSecond);

// The source times encodeGif renders its frames at, in order (start + k ÷ rate); empty when the
// settings fail encodeGif's checks of the trim, the frame count or the frame rate.
std::vector<double> gifFrameTimes(const ItemFacts& item, const ConversionSettings& settings);

// The GIF bytes ("image/gif") of `item` under `settings`. Checks, in order: the source has a
// moving picture ("Animated GIF requires a video or animated GIF source."), the trim ("GIF exports
// support a valid trim up to 15 seconds."), the frame size ("GIF export is limited to 640 pixels
// wide and 960 pixels high."), the frame count, then the settings' own validations (frame rate,
// colours, loop). Cancellation is checked before every frame (AbortError "Cancelled"); the
// buffer ceiling fails with "GIF exceeds the prototype buffer limit (up to 30 MB).".
Bytes encodeGif(const ItemFacts& item, const ConversionSettings& settings,
                const GifFrameRenderer& renderFrame, const GifProgress& onProgress = {},
                const CancelToken& cancel = CancelToken());

}  // namespace zezido::gif
