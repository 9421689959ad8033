#pragma once
// The in-process still-image codecs (the "platform" decoders and encoders of this system): PNG
// through libpng, JPEG through libjpeg-turbo. WebP and AVIF go through the codec worker instead
// (engine/codec). All functions are thread-safe (no shared state) and work on straight RGBA.

#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/rgba.h"

namespace zezido::image {

// Failure text of the in-process decoders when the bytes are not a picture they can read.
inline constexpr const char* kImageDecodeMessage = "Image cannot be decoded.";

// Still-image types recognised from the first bytes of a file.
enum class StillFormat { kUnknown = 0, kPng, kJpeg, kGif, kWebp, kAvif, kHeic, kIco, kBmp };
StillFormat sniffStillFormat(ByteView bytes) noexcept;
// The MIME type of a sniffed format ("image/png", …); empty for kUnknown.
std::string_view stillFormatMime(StillFormat format) noexcept;
// The format named by a MIME type ("image/heif" counts as HEIC); kUnknown otherwise.
StillFormat stillFormatFromMime(std::string_view mime) noexcept;

// PNG → straight RGBA (any bit depth, palette, grey, tRNS). Fails with kImageDecodeMessage, or
// with the image-dimensions message when the picture exceeds the surface limits.
RgbaImage decodePng(ByteView bytes);
// How hard the PNG writer compresses: the smallest file (outputs), or fast (pictures shown
// once, such as previews: several times faster on large pictures, somewhat larger).
enum class PngEffort { kSmallest = 1, kFast };
// Straight RGBA → PNG (RGB when every pixel is opaque, else RGBA).
Bytes encodePng(const RgbaImage& image, PngEffort effort = PngEffort::kSmallest);

// JPEG → straight RGBA (alpha 255), turned upright according to its EXIF orientation, as
// browsers and image viewers show it. Same failures as decodePng.
RgbaImage decodeJpeg(ByteView bytes);
// Straight RGBA → baseline JPEG with 4:2:0 chroma; alpha is ignored (callers flatten first).
// `quality` is 0 to 1 and maps to libjpeg's 1–100 scale.
Bytes encodeJpeg(const RgbaImage& image, double quality);

// The EXIF orientation (1–8) stored in a JPEG's APP1 segment; 1 when absent or unreadable.
int jpegExifOrientation(ByteView bytes) noexcept;
// Applies an EXIF orientation (1–8) to a picture; other values leave it unchanged.
RgbaImage applyExifOrientation(RgbaImage image, int orientation);

}  // namespace zezido::image
