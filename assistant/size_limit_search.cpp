#include "assistant/size_limit_search.h"

#include <memory>
#include <vector>

#include "engine/common/error.h"
#include "engine/image/encode.h"
#include "engine/image/render.h"
#include "engine/layers/overlays.h"

namespace zezido::assistant {
namespace {

image::SourceItem sourceOf(const ExportItem& item) {
  return image::SourceItem{item.facts, item.file, item.mimeType, nullptr, item.gifFrames};
}

// A JPEG picture is opaque; anything else is looked at pixel by pixel.
bool frameHasTransparency(const image::SourceItem& source, const CancelToken& cancel) {
  if (source.facts.inputFormat == "JPG") return false;
  const RgbaImage frame = image::grabFrame(source, 0, std::nullopt,
                                           image::GifFrameTiming::kPlayback, cancel).toRgba();
  for (std::size_t k = 3; k < frame.pixels.size(); k += 4) {
    if (frame.pixels[k] != 255) return true;
  }
  return false;
}

bool isLossy(OutputFormat format, const ConversionSettings& settings) {
  if (format == OutputFormat::kPng) return false;
  return !(format == OutputFormat::kWebp && settings.webpLossless.value_or(false));
}

}  // namespace

SizeTestResult sizeLimitSearch(const ExportItem& item, const ConversionSettings& settings,
                               const SettingsPatch& patch, std::optional<double> target,
                               const CancelToken& cancel) {
  if (target && !(*target >= 1)) fail(std::string(kPositiveLimitMessage));
  const image::SourceItem source = sourceOf(item);

  SettingsPatch chosen = patch;
  if (!chosen.values.format && target) {
    chosen.values.format =
        frameHasTransparency(source, cancel) ? OutputFormat::kWebp : OutputFormat::kJpg;
  }
  const ConversionSettings merged = settingsAfterPatch(item.facts, settings, chosen);
  const OutputFormat format = merged.format.value_or(OutputFormat::kPng);
  if (format != OutputFormat::kJpg && format != OutputFormat::kPng &&
      format != OutputFormat::kWebp && format != OutputFormat::kAvif) {
    fail(std::string(kSearchFormatMessage));
  }

  // The frame an export of these settings draws, layers included, rendered once.
  std::unique_ptr<image::FrameOverlays> overlays;
  if (image::hasEnabledVisualLayer(merged)) {
    overlays = layers::overlayPreparer()(item.facts, merged, targetFrame(item.facts, merged));
  }
  const image::Surface frame = image::renderOutputFrame(source, merged, 0, overlays.get(), cancel);
  const image::WebpCompression compression = merged.webpLossless.value_or(false)
                                                 ? image::WebpCompression::kLossless
                                                 : image::WebpCompression::kLossy;

  const bool lossy = isLossy(format, merged);
  std::vector<double> qualities;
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
    image::EncodedImage encoded =
        image::encodeSurface(frame, format, encoderQuality(trial), compression, cancel);
    ++result.testEncodes;
    cancel.throwIfCancelled();
    const auto bytes = static_cast<std::int64_t>(encoded.bytes.size());
    if (!target || static_cast<double>(bytes) < *target) {
      result.bytes = bytes;
      result.mimeType = std::string(encoded.mimeType);
      result.output = shareBytes(std::move(encoded.bytes));
      result.patch = chosen;
      if (lossy) result.patch.values.quality = quality;
      return result;
    }
  }
  fail(std::string(kMissedLimitMessage));
}

}  // namespace zezido::assistant
