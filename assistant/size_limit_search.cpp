/*
 * Finds settings whose encoded image output stays under a byte limit. It renders the output frame
 * once, then test-encodes it down a quality ladder until one encode is small enough.
 * sizeLimitSearch merges the caller's patch into the item's settings, picking a format from the
 * frame's transparency when a limit is given and the patch names none. It then hands the rendered
 * surface to a FrameEncoder, which prepares the pixels once for that format. The first passing
 * encode's bytes, size and patch are returned, and running off the ladder fails.
 */
#include "assistant/size_limit_search.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/common/error.h"
#include "engine/image/encode.h"
#include "engine/image/collaborators.h"
#include "engine/image/render.h"
#include "engine/image/still_codecs.h"
#include "engine/layers/overlays.h"

namespace zezido::assistant {
namespace {

image::SourceItem sourceOf(const ExportItem& item) {
  return image::SourceItem{item.facts, item.file, item.mimeType, nullptr, item.gifFrames};
}

// A JPEG picture is opaque; anything else is looked at pixel by pixel.
bool frameHasTransparency(const image::SourceItem& source, const CancelToken& cancel) {
  // JPG input skips decoding. Otherwise a single pixel with alpha below 255 in the first frame is
  // enough.
  if (source.facts.inputFormat == "JPG") return false;
  const RgbaImage frame = image::grabFrame(source, 0, std::nullopt,
                                           image::GifFrameTiming::kPlayback, cancel).toRgba();
  for (std::size_t k = 3; k < frame.pixels.size(); k += 4) {
    if (frame.pixels[k] != 255) return true;
  }
  return false;
}

// Encodes one rendered frame at several qualities, giving exactly the bytes encodeSurface gives
// (and so an export), but with the per-picture work done once: flattening on white for JPEG and
// unpremultiplying the pixels, which for a 12-megapixel photo costs about as much as an encode.
class FrameEncoder {
 public:
  // JPEG stores no alpha, so the frame is painted over white first; transparent areas come out
  // white in the test encode.
  FrameEncoder(const image::Surface& frame, OutputFormat format,
               image::WebpCompression compression)
      : format_(format), compression_(compression) {
    if (format == OutputFormat::kJpg) {
      image::Surface flattened = image::Surface::create(frame.width(), frame.height());
      flattened.fill(image::kWhite);
      {
        CairoPtr cr = flattened.context();
        // The source surface is flushed before cairo reads it. The braces release the drawing
        // context before the flattened pixels are copied out.
        frame.flush();
        cairo_set_source_surface(cr.get(), frame.get(), 0, 0);
        cairo_paint(cr.get());
      }
      pixels_ = flattened.toRgba();
    } else {
      pixels_ = frame.toRgba();
    }
  }

  // JPEG and PNG encode in process. WebP and AVIF go to the codec worker, which takes the cancel
  // token and a 1..100 quality.
  image::EncodedImage encode(double quality, const CancelToken& cancel) const {
    image::EncodedImage result;
    switch (format_) {
      case OutputFormat::kJpg:
        result = {inProcess([&] { return image::encodeJpeg(pixels_, quality); }), "image/jpeg"};
        break;
      case OutputFormat::kPng:
        result = {inProcess([&] { return image::encodePng(pixels_); }), "image/png"};
        break;
      case OutputFormat::kWebp:
        result = {image::encodeWithCodecWorker(pixels_, image::WebImageFormat::kWebp,
                                               percent(quality), compression_, cancel),
                  "image/webp"};
        break;
      case OutputFormat::kAvif:
        result = {image::encodeWithCodecWorker(pixels_, image::WebImageFormat::kAvif,
                                               percent(quality), compression_, cancel),
                  "image/avif"};
        break;
      default: fail(image::kCannotEncodeMessage);
    }
    // An empty result counts as a failed encode.
    if (result.bytes.empty()) fail(image::kCannotEncodeMessage);
    return result;
  }

 private:
  // The in-process encoders' own failure texts become the one message encoders share.
  template <class Encode>
  static Bytes inProcess(Encode&& encode) {
    try {
      return encode();
    } catch (const EngineError&) {
      fail(image::kCannotEncodeMessage);
    }
  }
  // Quality arrives as a fraction: 0.85 gives 85. NaN or infinity falls back to the default, and
  // 0.001 rounds to 0 and is clamped to 1.
  static int percent(double quality) {
    const double value = std::isfinite(quality) ? quality : image::kDefaultEncodeQuality;
    return std::clamp(static_cast<int>(std::floor(value * 100 + 0.5)), 1, 100);
  }

  OutputFormat format_;
  image::WebpCompression compression_;
  RgbaImage pixels_;
};

// Only PNG, and WebP with webpLossless set, count as lossless here.
bool isLossy(OutputFormat format, const ConversionSettings& settings) {
  if (format == OutputFormat::kPng) return false;
  return !(format == OutputFormat::kWebp && settings.webpLossless.value_or(false));
}

}  // namespace

SizeTestResult sizeLimitSearch(const ExportItem& item, const ConversionSettings& settings,
                               const SettingsPatch& patch, std::optional<double> target,
                               const CancelToken& cancel) {
  // Written as !(x >= 1), the check also rejects a NaN limit.
  if (target && !(*target >= 1)) fail(std::string(kPositiveLimitMessage));
  const image::SourceItem source = sourceOf(item);

  SettingsPatch chosen = patch;
  // The automatic format applies only when a limit is given and the patch names no format, even if
  // the current settings name one.
  if (!chosen.values.format && target) {
    chosen.values.format =
        frameHasTransparency(source, cancel) ? OutputFormat::kWebp : OutputFormat::kJpg;
  }
  const ConversionSettings merged = settingsAfterPatch(item.facts, settings, chosen);
  // With no format in either the patch or the settings, the search treats the output as PNG.
  const OutputFormat format = merged.format.value_or(OutputFormat::kPng);
  if (format != OutputFormat::kJpg && format != OutputFormat::kPng &&
      format != OutputFormat::kWebp && format != OutputFormat::kAvif) {
    fail(std::string(kSearchFormatMessage));
  }

  // The frame an export of these settings draws, layers included, rendered once.
  std::unique_ptr<image::FrameOverlays> overlays;
  // Overlays are prepared only when a visible layer is enabled; otherwise a null pointer reaches
  // the renderer.
  if (image::hasEnabledVisualLayer(merged)) {
    overlays = layers::overlayPreparer()(item.facts, merged, targetFrame(item.facts, merged));
  }
  const image::Surface frame = image::renderOutputFrame(source, merged, 0, overlays.get(), cancel);
  const image::WebpCompression compression = merged.webpLossless.value_or(false)
                                                 ? image::WebpCompression::kLossless
                                                 : image::WebpCompression::kLossy;

  const FrameEncoder encoder(frame, format, compression);
  const bool lossy = isLossy(format, merged);
  std::vector<double> qualities;
  // A lossless format or a missing limit gets a single encode, because trying other qualities
  // could not change its size or would have nothing to meet.
  if (target && lossy) {
    qualities.assign(kQualityLadder.begin(), kQualityLadder.end());
  } else {
    qualities.push_back(merged.quality.value_or(75));
  }

  SizeTestResult result;
  result.target = target;
  result.width = frame.width();
  result.height = frame.height();
  result.format = format;
  for (double quality : qualities) {
    cancel.throwIfCancelled();
    ConversionSettings trial = merged;
    trial.quality = quality;
    // trial carries the ladder value, and encoderQuality(trial) gives the quality the encoder
    // receives.
    image::EncodedImage encoded = encoder.encode(encoderQuality(trial), cancel);
    ++result.testEncodes;
    cancel.throwIfCancelled();
    const auto bytes = static_cast<std::int64_t>(encoded.bytes.size());
    // The limit is strict. For example, with a 250,000-byte target, 310,000 bytes at 95 fails and
    // 240,000 at 85 passes after two encodes. Without a target, the one encode is accepted
    // whatever its size.
    if (!target || static_cast<double>(bytes) < *target) {
      result.bytes = bytes;
      result.mimeType = std::string(encoded.mimeType);
      result.output = shareBytes(std::move(encoded.bytes));
      result.patch = chosen;
      // The found quality is written into the patch only when quality affected the bytes.
      if (lossy) result.patch.values.quality = quality;
      return result;
    }
  }
  // Reached only when every rung of the ladder gave a size at or above the limit.
  fail(std::string(kMissedLimitMessage));
}

}  // namespace zezido::assistant
