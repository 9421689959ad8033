/*
 * Encodes surfaces as PNG, JPEG, WebP or AVIF, and returns the bytes together with their media
 * type. PNG and JPEG run in process, and any failure they report is replaced by the one shared
 * message. JPEG first paints the surface over white, because the format has no alpha. WebP and
 * AVIF go to the codec worker with the 0–1 quality turned into a whole percentage, and the
 * worker's own failures and aborts pass through unchanged. encodeJpegPicture sends a JPEG file
 * straight to the worker, or returns nullopt so the caller can decode the file and use
 * encodeSurface.
 */
#include "engine/image/encode.h"

#include <algorithm>
#include <cmath>

#include "engine/common/error.h"
#include "engine/image/still_codecs.h"

namespace zezido::image {
namespace {

// The in-process encoders report their own failure text; callers of encodeSurface see the one
// message every encoder failure shares.
template <class Encode>
Bytes platformEncode(Encode&& encode) {
  // Only EngineError is replaced by the shared message. Other exception types propagate as they
  // are.
  try {
    return encode();
  } catch (const EngineError&) {
    fail(kCannotEncodeMessage);
  }
}

int qualityPercent(double quality) {
  const double value = std::isfinite(quality) ? quality : kDefaultEncodeQuality;
  // For example, 0.9 gives floor(90.5) = 90, 0.004 gives 0, which is clamped to 1, 2.0 gives 200,
  // which is clamped to 100, and NaN falls back to the default 0.9, giving 90.
  return std::clamp(static_cast<int>(std::floor(value * 100 + 0.5)), 1, 100);
}

}  // namespace

EncodedImage encodeSurface(const Surface& surface, OutputFormat format, double quality,
                           WebpCompression compression, const CancelToken& cancel) {
  EncodedImage result;
  switch (format) {
    case OutputFormat::kPng:
      result = {platformEncode([&] { return encodePng(surface.toRgba()); }), "image/png"};
      break;
    case OutputFormat::kJpg: {
      // Painting the source over an opaque white fill makes transparent pixels white and blends
      // partly transparent pixels toward white.
      Surface flattened = Surface::create(surface.width(), surface.height());
      flattened.fill(kWhite);
      {
        CairoPtr cr = flattened.context();
        // The source surface is flushed so that any pending drawing is in its pixels before it is
        // used as a paint source.
        surface.flush();
        cairo_set_source_surface(cr.get(), surface.get(), 0, 0);
        cairo_paint(cr.get());
      }
      // The inner block above has already released the drawing context, so the flattened pixels
      // are complete when they are read here.
      result = {platformEncode([&] { return encodeJpeg(flattened.toRgba(), quality); }),
                "image/jpeg"};
      break;
    }
    case OutputFormat::kWebp:
      result = {encodeWithCodecWorker(surface.toRgba(), WebImageFormat::kWebp,
                                      qualityPercent(quality), compression, cancel),
                "image/webp"};
      break;
    case OutputFormat::kAvif:
      result = {encodeWithCodecWorker(surface.toRgba(), WebImageFormat::kAvif,
                                      qualityPercent(quality), compression, cancel),
                "image/avif"};
      break;
    // Every other format fails here, including video, GIF and ICO.
    default: fail(kCannotEncodeMessage);
  }
  // An encoder that returns no bytes is treated as a failure rather than as an empty file.
  if (result.bytes.empty()) fail(kCannotEncodeMessage);
  return result;
}

std::optional<EncodedImage> encodeJpegPicture(const SharedBytes& jpeg, int width, int height,
                                              OutputFormat format, double quality,
                                              WebpCompression compression,
                                              const CancelToken& cancel) {
  if (format != OutputFormat::kWebp && format != OutputFormat::kAvif) return std::nullopt;
  // The product is taken in 64 bits so that large sides cannot overflow int. For example, 5000 ×
  // 4000 = 20,000,000 exceeds 16,000,000, so this returns nullopt.
  if (width <= 0 || height <= 0 ||
      static_cast<std::int64_t>(width) * height > kMaxWorkerEncodePixels) {
    return std::nullopt;
  }
  const bool webp = format == OutputFormat::kWebp;
  EncodedImage result{
      encodeJpegFileWithCodecWorker(jpeg, webp ? WebImageFormat::kWebp : WebImageFormat::kAvif,
                                    qualityPercent(quality), compression, cancel),
      webp ? "image/webp" : "image/avif"};
  if (result.bytes.empty()) fail(kCannotEncodeMessage);
  return result;
}

}  // namespace zezido::image
