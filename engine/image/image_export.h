#pragma once
// The image exports of one item: a single image, an ICO icon bundle, or an image-sequence ZIP
// of a video. exportItem routes "ico" and the other image formats here. Thread-safe; nothing is
// kept between calls, and a failed or cancelled export returns nothing.

#include <functional>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/image/render.h"
#include "engine/settings/settings.h"

namespace zezido::image {

struct ImageOutput {
  Bytes bytes;
  std::string_view mimeType;  // "image/png", …, "image/vnd.microsoft.icon", "application/zip"
};

struct ImageExportOptions {
  // Prepares the item's visual layers (the layers feature). Without it, settings holding an
  // enabled visual layer fail instead of silently dropping the layers.
  OverlayPreparer prepareOverlays;
  // Fractions from 0 to 1 (image sequences report after every frame).
  std::function<void(double fraction)> onProgress;
};

// Single image ("png", "jpg", "webp", "avif"): the output frame with layers at the frame time
// (resolveFrameTime for a video, 0 for a still), encoded at encoderQuality with webpLossless.
ImageOutput exportSingleImage(const SourceItem& item, const ConversionSettings& settings,
                              const ImageExportOptions& options = {},
                              const CancelToken& cancel = CancelToken());

// Icon bundle ("ico"): one PNG per size of iconSizeList, each the output frame rendered with
// iconSizes set to that one size, at the frame time (video) or 0 (still).
ImageOutput exportIconBundle(const SourceItem& item, const ConversionSettings& settings,
                             const ImageExportOptions& options = {},
                             const CancelToken& cancel = CancelToken());

// Image sequence (a video, an image format other than "ico", imageMode "sequence"): one encoded
// frame per sequenceTimes entry, stored in a ZIP under "frame-0001-0-000s.png"-style names.
// Fails with "Image sequences are limited to 100 MB. Reduce dimensions, quality or frame
// count." once the encoded frames pass 104,857,600 bytes.
ImageOutput exportImageSequence(const SourceItem& item, const ConversionSettings& settings,
                                const ImageExportOptions& options = {},
                                const CancelToken& cancel = CancelToken());

// Routes to the three above: "ico" → icon bundle; a video source with imageMode "sequence" →
// image sequence; any other image format → single image.
ImageOutput exportImage(const SourceItem& item, const ConversionSettings& settings,
                        const ImageExportOptions& options = {},
                        const CancelToken& cancel = CancelToken());

}  // namespace zezido::image
