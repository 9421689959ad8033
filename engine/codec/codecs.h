#pragma once
// In-process WebP and AVIF encoders and decoders (libwebp, libavif with libaom). The image codec
// worker runs these in its child process; still-image inspection decodes with them directly.
// All functions are thread-safe (no shared state) and throw EngineError on failure.

#include <cstdint>
#include <functional>

#include "engine/common/bytes.h"
#include "engine/common/rgba.h"

namespace zezido::codec {

enum class Compression { kLossy, kLossless };

// WebP with the library's default configuration, quality 1 to 100, exact mode on (RGB under fully
// transparent pixels is kept), lossless when asked. Throws "Image encoding failed." when the
// library produces nothing.
Bytes encodeWebp(const RgbaImage& image, int quality, Compression compression);
// The same bytes; the pixels are freed as soon as the encoder holds its own copy (YUV for lossy,
// ARGB for lossless), so that the picture and the encoder's working memory are not held at once.
Bytes encodeWebp(RgbaImage&& image, int quality, Compression compression);

// AVIF through libaom: speed 8, 8-bit YUV 4:2:0, colour quality 1 to 100 (mapped to a quantizer
// the way libavif maps its quality setting), alpha lossless (quality 100), no tiling.
// Throws "Image encoding failed." when the library produces nothing.
Bytes encodeAvif(const RgbaImage& image, int quality);
// The same bytes; the pixels are freed once converted to YUV, before the encoder starts.
Bytes encodeAvif(RgbaImage&& image, int quality);

// 8-bit YUV 4:2:0 planes as a JFIF JPEG stores its samples: full range, BT.601 matrix, chroma
// planes of (width + 1) / 2 × (height + 1) / 2. Borrowed: the planes belong to the encoder.
struct Yuv420Planes {
  int width = 0;
  int height = 0;
  std::uint8_t* planes[3] = {};
  int strides[3] = {};
};

// AVIF with the same encoder settings as encodeAvif, from YUV 4:2:0 samples that `fill` writes
// into the encoder's own planes, which start black (no RGB step: a JPEG's planes go in as they are decoded). The
// image carries the colour description encodeAvif writes (full range, the matrix left unspecified,
// read as BT.601).
Bytes encodeAvifYuv420(int width, int height, int quality,
                       const std::function<void(const Yuv420Planes&)>& fill);

// Called with the picture's size after its header was read and before any pixel memory is
// allocated; throws to refuse the picture.
using SizeCheck = std::function<void(int width, int height)>;

// Decode a whole file to straight 8-bit RGBA. Throw `failureMessage` when the bytes are not a
// decodable picture of that format; `checkSize` decides about the size.
RgbaImage decodeWebp(ByteView file, const SizeCheck& checkSize, const char* failureMessage);
RgbaImage decodeAvif(ByteView file, const SizeCheck& checkSize, const char* failureMessage);

// libavif's quality → quantizer mapping (quality 100 → 0, lossless quantizer; 1 → 62).
int avifQuantizerForQuality(int quality);

}  // namespace zezido::codec
