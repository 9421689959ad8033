#pragma once
// Inspection of a still image at intake: its size, a small PNG thumbnail and a preview the page
// can show. Decodes in-process (libpng, libjpeg-turbo, libwebp, libavif, libheif).
// Thread-safe: no shared state.

#include <string>

#include "engine/common/bytes.h"
#include "engine/common/rgba.h"
#include "engine/still/sniff.h"

namespace zezido::still {

inline constexpr int kThumbnailSide = 160;
inline constexpr std::int64_t kMaxInspectPixels = 64'000'000;
inline constexpr int kMaxInspectSide = 16'384;

struct InspectedImage {
  StillImageFormat format = StillImageFormat::kPng;
  int width = 0;   // upright size (JPEG EXIF orientation and HEIF transforms applied)
  int height = 0;
  Bytes thumbnailPng;          // scaled by min(1, 160 / longer side), sides rounded, at least 1
  SharedBytes preview;         // the file itself, or a PNG of the decoded pixels for HEIC
  std::string previewMimeType;
};

// Sniffs (failing with the sniffer's messages), decodes and checks the limits: more than
// 64,000,000 pixels or a side above 16,384 fails with "This image is ${width} × ${height} pixels.
// Choose a photo up to 64 megapixels and 16,384 pixels per side." (checked from the file's header,
// before the pixels are decoded). Undecodable bytes fail with "Image cannot be decoded.".
InspectedImage inspectImage(const SharedBytes& file);

// What inspectImage says about the size, read from the header where the format allows it: PNG
// and JPEG (not CMYK) are not decoded, so the result has no thumbnail (empty thumbnailPng) and
// the file as its preview; other formats go through inspectImage. The same limits and messages,
// except that pixel data damaged beyond a readable header fails later, when the picture is
// decoded for a conversion (with the same "Image cannot be decoded."). For callers that only
// convert the file (the command line).
InspectedImage inspectImageHeader(const SharedBytes& file);

// Helpers shared with the tests.
RgbaImage decodeStill(ByteView file, StillImageFormat format);
RgbaImage scaleDown(const RgbaImage& image, int width, int height);
Bytes encodePngRgba(const RgbaImage& image);

}  // namespace zezido::still
