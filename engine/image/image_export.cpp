/*
 * Produces the image outputs of one item. exportImage routes to an icon bundle, a ZIP of video
 * frames or a single encoded image. Each path checks for cancellation before it starts, builds
 * layer overlays only when the settings enable a visual layer, and reports progress through the
 * optional callback. Video sources take their frame times from frame_times, while stills use 0. A
 * single JPEG used unchanged skips drawing and goes to the encoder as its file.
 */
#include "engine/image/image_export.h"

#include <memory>
#include <vector>

#include "engine/common/error.h"
#include "engine/image/encode.h"
#include "engine/image/frame_times.h"
#include "engine/image/ico.h"
#include "engine/image/zip_archive.h"

namespace zezido::image {
namespace {

// This ceiling applies to the running total of encoded frame bytes and is checked after each frame
// is encoded.
constexpr std::uint64_t kMaxSequenceBytes = 104'857'600;

// Returns null when no visual layer is enabled, and callers pass that null on as "no overlays".
// Enabled layers with no preparer fail rather than being dropped.
std::unique_ptr<FrameOverlays> prepareOverlays(const SourceItem& item,
                                               const ConversionSettings& settings,
                                               const ImageExportOptions& options) {
  if (!hasEnabledVisualLayer(settings)) return nullptr;
  if (!options.prepareOverlays) fail("Layers cannot be drawn in this build.");
  // The preparer receives the target frame, so the layers are laid out for the output's size and
  // fit.
  return options.prepareOverlays(item.facts, settings, targetFrame(item.facts, settings));
}

bool isVideoSource(const SourceItem& item) { return item.facts.kind == ItemKind::kVideo; }

// Stills always use time 0. For a video, resolveFrameTime can fail on a bad position before any
// rendering.
double frameTimeFor(const SourceItem& item, const ConversionSettings& settings) {
  return isVideoSource(item) ? resolveFrameTime(item.facts, settings) : 0.0;
}

// An absent webpLossless means lossy.
WebpCompression webpCompression(const ConversionSettings& settings) {
  return settings.webpLossless.value_or(false) ? WebpCompression::kLossless
                                               : WebpCompression::kLossy;
}

// The default is PNG. ICO is refused here because it has its own path in exportIconBundle, and so
// are formats that are not images.
OutputFormat requireStillFormat(const ConversionSettings& settings) {
  const OutputFormat format = settings.format.value_or(OutputFormat::kPng);
  if (!isImageFormat(format) || format == OutputFormat::kIco) {
    fail("This browser cannot encode the requested image format.");
  }
  return format;
}

}  // namespace

ImageOutput exportSingleImage(const SourceItem& item, const ConversionSettings& settings,
                              const ImageExportOptions& options, const CancelToken& cancel) {
  cancel.throwIfCancelled();
  // The format is checked before any decoding, so an unsupported format fails cheaply.
  const OutputFormat format = requireStillFormat(settings);
  const double quality = encoderQuality(settings);
  const double time = frameTimeFor(item, settings);
  const std::unique_ptr<FrameOverlays> overlays = prepareOverlays(item, settings, options);
  // A JPEG drawn as it is goes to the codec worker as its file: the worker decodes and encodes
  // it, and the picture never passes through this process or its surfaces (same bytes).
  std::optional<EncodedImage> direct;
  // The direct path needs both no overlays and a size from jpegPictureAsOutputFrame, which
  // supplies the upright picture size.
  if (!overlays) {
    if (const std::optional<PictureSize> size = jpegPictureAsOutputFrame(item, settings)) {
      direct = encodeJpegPicture(item.file, size->width, size->height, format, quality,
                                 webpCompression(settings), cancel);
    }
  }
  // Otherwise the frame is drawn at the resolved time and then encoded. A cancel between drawing
  // and encoding stops before the encoding starts.
  EncodedImage encoded = direct ? std::move(*direct) : [&] {
    Surface frame = renderOutputFrame(item, settings, time, overlays.get(), cancel);
    cancel.throwIfCancelled();
    return encodeSurface(frame, format, quality, webpCompression(settings), cancel);
  }();
  cancel.throwIfCancelled();
  // A single image reports progress once, at 1, after the encoding succeeds.
  if (options.onProgress) options.onProgress(1);
  return {std::move(encoded.bytes), encoded.mimeType};
}

ImageOutput exportIconBundle(const SourceItem& item, const ConversionSettings& settings,
                             const ImageExportOptions& options, const CancelToken& cancel) {
  cancel.throwIfCancelled();
  const std::vector<int> sizes = iconSizeList(settings);
  // The time is resolved once and shared by every size.
  const double time = frameTimeFor(item, settings);
  Bytes ico = writeIco(sizes, [&](int size) {
    cancel.throwIfCancelled();
    // Each size renders from a copy of the settings with iconSizes set to that one size. Overlays
    // are prepared again for each size because the target frame changes with it.
    ConversionSettings single = settings;
    single.format = OutputFormat::kIco;
    single.iconSizes = std::vector<int>{size};
    const std::unique_ptr<FrameOverlays> overlays = prepareOverlays(item, single, options);
    return renderOutputFrame(item, single, time, overlays.get(), cancel);
  });
  cancel.throwIfCancelled();
  if (options.onProgress) options.onProgress(1);
  return {std::move(ico), kIcoMime};
}

ImageOutput exportImageSequence(const SourceItem& item, const ConversionSettings& settings,
                                const ImageExportOptions& options, const CancelToken& cancel) {
  cancel.throwIfCancelled();
  const OutputFormat format = requireStillFormat(settings);
  const double quality = encoderQuality(settings);
  // The frame count is fixed before any decoding, so more than 60 frames fails without touching
  // the video.
  const std::vector<double> times = sequenceTimes(item.facts, settings);
  const std::unique_ptr<FrameOverlays> overlays = prepareOverlays(item, settings, options);

  std::vector<Bytes> frames;
  std::vector<std::string> names;
  frames.reserve(times.size());
  names.reserve(times.size());
  std::uint64_t totalBytes = 0;
  // The times rise: a video source is decoded once, not once per frame.
  OutputFrameSequence sequence(item, settings, overlays.get(), cancel, times);
  for (std::size_t k = 0; k < times.size(); ++k) {
    cancel.throwIfCancelled();
    Surface frame = sequence.render(times[k]);
    EncodedImage encoded = encodeSurface(frame, format, quality, webpCompression(settings), cancel);
    totalBytes += encoded.bytes.size();
    // The total is checked after each frame, so the export stops as soon as the sum passes the
    // ceiling instead of rendering the rest.
    if (totalBytes > kMaxSequenceBytes) {
      fail("Image sequences are limited to 100 MB. Reduce dimensions, quality or frame count.");
    }
    // k counts from 0, and sequenceEntryName adds one, so the first entry is "frame-0001-…".
    names.push_back(sequenceEntryName(static_cast<int>(k), times[k], format));
    frames.push_back(std::move(encoded.bytes));
    // Reports (k + 1) ÷ n after each frame, so six frames give 1/6 through 6/6 and the last report
    // is exactly 1.
    if (options.onProgress) options.onProgress(static_cast<double>(k + 1) / times.size());
  }
  cancel.throwIfCancelled();
  std::vector<ZipEntry> entries;
  entries.reserve(frames.size());
  // The entries are paired by index, since names and frames were pushed together in the loop.
  for (std::size_t k = 0; k < frames.size(); ++k) entries.push_back({names[k], frames[k]});
  return {storedZipArchive(entries), kImageSequenceMimeType};
}

ImageOutput exportImage(const SourceItem& item, const ConversionSettings& settings,
                        const ImageExportOptions& options, const CancelToken& cancel) {
  // ICO is checked first, whatever kind the source is. Sequence mode is honoured only for videos,
  // so a still in sequence mode gives one image.
  const OutputFormat format = settings.format.value_or(OutputFormat::kPng);
  if (format == OutputFormat::kIco) return exportIconBundle(item, settings, options, cancel);
  if (isVideoSource(item) && settings.imageMode == ImageMode::kSequence) {
    return exportImageSequence(item, settings, options, cancel);
  }
  return exportSingleImage(item, settings, options, cancel);
}

}  // namespace zezido::image
