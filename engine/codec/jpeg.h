#pragma once
// JPEG decoding through libjpeg-turbo, shared by the image pipeline (engine/image) and the image
// codec worker, which decodes a JPEG source itself when the output frame is the picture as it
// is (so the parent never holds the decoded pixels). Both sides use this one decoder, so they
// see the same pixels. Thread-safe (no shared state).

#include <optional>

#include "engine/codec/codecs.h"
#include "engine/common/bytes.h"
#include "engine/common/rgba.h"

namespace zezido::codec {

// The EXIF orientation (1–8) stored in a JPEG's APP1 segment; 1 when absent or unreadable.
int jpegExifOrientation(ByteView bytes) noexcept;
// Applies an EXIF orientation (1–8) to a picture; other values leave it unchanged.
RgbaImage applyExifOrientation(RgbaImage image, int orientation);

// What a JPEG's header says, without decoding the pixels.
struct JpegHeader {
  int width = 0;   // as stored
  int height = 0;
  int orientation = 1;  // EXIF, 1–8
  bool cmyk = false;    // CMYK or YCCK: converted to RGB by decodeJpeg
  bool ycbcr = false;   // YCbCr in a layout decodeJpegYuv420 reads (4:2:0, 4:2:2, 4:4:0, 4:4:4)
  int uprightWidth() const noexcept { return orientation >= 5 ? height : width; }
  int uprightHeight() const noexcept { return orientation >= 5 ? width : height; }
};
// nullopt when the bytes do not start a readable JPEG.
std::optional<JpegHeader> readJpegHeader(ByteView bytes);

// JPEG → straight RGBA (alpha 255), turned upright according to its EXIF orientation, as
// browsers and image viewers show it. `checkSize` sees the stored size before any pixel memory
// is allocated; undecodable bytes fail with `failureMessage` (a damaged scan that still leaves a
// picture is decoded, as in browsers).
RgbaImage decodeJpeg(ByteView bytes, const SizeCheck& checkSize, const char* failureMessage);

// A YCbCr JPEG's own samples (as stored, without its EXIF orientation) into `planes`, whose size
// must be the stored size, without the round trip through RGB: 4:2:0 chroma is copied as it is,
// denser chroma is averaged over the 2 × 2 (4:4:4), 1 × 2 (4:2:2) or 2 × 1 (4:4:0) samples each
// 4:2:0 sample covers. Undecodable bytes (or a JPEG whose header says otherwise than
// readJpegHeader's `ycbcr`) fail with `failureMessage`; a damaged scan that still leaves a
// picture is decoded, as in decodeJpeg.
void decodeJpegYuv420(ByteView bytes, const Yuv420Planes& planes, const char* failureMessage);

}  // namespace zezido::codec
