/*
 * Builds an animated GIF from an item's trim. gifTimeline turns the span and the frame rate into a
 * frame count and per-frame delays. encodeGif checks the source, trim and size, then asks the
 * renderer for each frame at start + k ÷ rate. Each frame is flattened onto white, or marked for
 * transparency, then quantised to the fixed palette and appended through GifWriter. gifFrameTimes
 * repeats the same checks and times without rendering, and returns an empty list where encodeGif
 * would fail. Cancellation is polled before every frame and once more before the writer finishes.
 */
#include "engine/gif/gif_encode.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/gif/gif_palette.h"
#include "engine/gif/gif_writer.h"

namespace zezido::gif {
namespace {

// Absorbs floating-point error in the frame-count ceiling and in the 15-second limit.
constexpr double kEpsilon = 0.00000001;

// Halves round up: 2.5 gives 3 and −2.5 gives −2.
long long roundHalfUp(double value) { return static_cast<long long>(std::floor(value + 0.5)); }

// The source time of frame k.
double frameTime(double start, int k, int rate) { return start + k / static_cast<double>(rate); }

// Straight RGBA over opaque white, in place: partial transparency blends with white and every
// pixel ends opaque.
void flattenOnWhite(RgbaImage& image) {
  std::uint8_t* pixel = image.pixels.data();
  const std::size_t count = image.pixels.size() / 4;
  for (std::size_t i = 0; i < count; ++i, pixel += 4) {
    const unsigned alpha = pixel[3];
    // Opaque pixels are left as they are.
    if (alpha == 255) continue;
    // Example: a channel of 100 at alpha 128 becomes (12800 + 32385 + 127) ÷ 255 = 177. The 127
    // rounds the division.
    const unsigned white = 255 * (255 - alpha);
    for (int c = 0; c < 3; ++c)
      pixel[c] = static_cast<std::uint8_t>((pixel[c] * alpha + white + 127) / 255);
    pixel[3] = 255;
  }
}

}  // namespace

// Example: 0.25 s at 10 fps gives ceil(2.5) = 3 frames with delays 10, 10 and 5 cs, because the
// last frame ends at the span, not at 0.3 s.
GifTimeline gifTimeline(double spanSeconds, int framesPerSecond) {
  const double rate = framesPerSecond;
  // The epsilon keeps a product that lands a hair above a whole number from adding a frame. max(1,
  // …) gives a zero span one frame.
  const double frames = std::max(1.0, std::ceil(spanSeconds * rate - kEpsilon));
  // Written as a negation so that a NaN count also fails.
  if (!(frames <= kGifMaxFrames))
    fail("GIF exports are limited to 300 frames; shorten the trim or lower FPS.");
  GifTimeline timeline;
  timeline.frameCount = static_cast<int>(frames);
  timeline.delaysCentiseconds.reserve(static_cast<std::size_t>(timeline.frameCount));
  for (int k = 0; k < timeline.frameCount; ++k) {
    const long long end = roundHalfUp(std::min(spanSeconds, (k + 1) / rate) * 100);
    const long long begin = roundHalfUp(k / rate * 100);
    // The minimum of 1 cs covers rounded boundaries that coincide. At 200 fps, frame 1 runs from
    // round(0.5) = 1 to round(1.0) = 1, so it gets 1 cs rather than 0.
    timeline.delaysCentiseconds.push_back(static_cast<int>(std::max(1LL, end - begin)));
  }
  return timeline;
}

std::vector<double> gifFrameTimes(const ItemFacts& item, const ConversionSettings& settings) {
  const double start = settings.start.value_or(0);
  const double end = settings.end.value_or(item.durationSeconds);
  const double span = end - start;
  if (!std::isfinite(span) || span <= 0 || span > kGifMaxSeconds + kEpsilon || start < 0 ||
      end > item.durationSeconds + 0.01)
    return {};
  // Failures from the frame-rate setting or the 300-frame limit become an empty list instead of an
  // exception.
  try {
    const int rate = gifFrameRate(settings);
    const GifTimeline timeline = gifTimeline(span, rate);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(timeline.frameCount));
    for (int k = 0; k < timeline.frameCount; ++k) times.push_back(frameTime(start, k, rate));
    return times;
  } catch (const EngineError&) {
    return {};
  }
}

Bytes encodeGif(const ItemFacts& item, const ConversionSettings& settings,
                const GifFrameRenderer& renderFrame, const GifProgress& onProgress,
                const CancelToken& cancel) {
  if (item.kind == ItemKind::kImage || item.kind == ItemKind::kAudio || item.width <= 0 ||
      item.height <= 0)
    fail("Animated GIF requires a video or animated GIF source.");

  const double start = settings.start.value_or(0);
  const double end = settings.end.value_or(item.durationSeconds);
  const double span = end - start;
  const TargetFrame frame = targetFrame(item, settings);
  const int rate = gifFrameRate(settings);

  if (!std::isfinite(span) || span <= 0 || span > kGifMaxSeconds + kEpsilon || start < 0 ||
      end > item.durationSeconds + 0.01)
    fail("GIF exports support a valid trim up to 15 seconds.");
  // The lower bound of 2 applies to the width only.
  if (frame.width < 2 || frame.width > kGifMaxWidth || frame.height > kGifMaxHeight)
    fail("GIF export is limited to 640 pixels wide and 960 pixels high.");
  const GifTimeline timeline = gifTimeline(span, rate);
  const int frameCount = timeline.frameCount;

  const int colors = settings.gifColors.value_or(kGifDefaultColors);
  const bool transparent = settings.outputBackground && settings.outputBackground->transparent;
  const std::vector<std::uint32_t> palette =
      gifPalette(colors, transparent ? GifTransparency::kTransparent : GifTransparency::kOpaque);
  const GifDither dither =
      settings.gifDither.value_or(true) ? GifDither::kOrdered : GifDither::kNone;

  const double pixelsPerFrame = static_cast<double>(frame.width) * frame.height;
  // Estimates 1.5 bytes per pixel per frame plus fixed allowances: 640 × 360 over 10 frames gives
  // 3,456,000 + 20,480 + 1,024 bytes. The estimate is capped at kGifMaxBufferBytes.
  const double wanted = std::ceil(pixelsPerFrame * frameCount * 1.5) + frameCount * 2048.0 + 1024.0;
  const auto capacity =
      static_cast<std::size_t>(std::min(static_cast<double>(kGifMaxBufferBytes), wanted));
  GifWriter writer(frame.width, frame.height, palette, gifLoopCount(settings), capacity);

  // One index buffer is reused for every frame.
  std::vector<std::uint8_t> indices(static_cast<std::size_t>(frame.width) * frame.height);
  GifFrameOptions options;
  // Index 0 is the transparent entry of the transparent palette. Restore-background disposal
  // clears each frame before the next is drawn.
  if (transparent) {
    options.disposal = GifDisposal::kRestoreBackground;
    options.transparentIndex = 0;
  }
  for (int k = 0; k < frameCount; ++k) {
    cancel.throwIfCancelled();
    RgbaImage picture = renderFrame(frameTime(start, k, rate));
    // A size mismatch is the caller's programming error, so it throws std::logic_error rather than
    // an EngineError.
    if (picture.width != frame.width || picture.height != frame.height ||
        picture.pixels.size() != indices.size() * 4)
      throw std::logic_error("encodeGif: the renderer returned a frame of another size");
    // The opaque palette has no transparent entry, so alpha is first folded into the colour.
    if (!transparent) flattenOnWhite(picture);
    quantizeFrameInto(picture.pixels, picture.width, picture.height, colors, dither, indices);
    // Runs after quantising, because it remaps the indices the quantiser chose.
    if (transparent) markTransparent(indices, picture.pixels);
    options.delayCentiseconds = timeline.delaysCentiseconds[static_cast<std::size_t>(k)];
    writer.addFrame(indices, options);
    // Reports (k + 1) ÷ N, so the last frame reports exactly 1.
    if (onProgress) onProgress(static_cast<double>(k + 1) / frameCount);
  }
  cancel.throwIfCancelled();
  return writer.finish();
}

}  // namespace zezido::gif
