#pragma once
// Encoding surfaces as image files. Thread-safe (no shared state).

#include <optional>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/image/collaborators.h"
#include "engine/image/surface.h"
#include "engine/settings/settings.h"

namespace zezido::image {

inline constexpr const char* kCannotEncodeMessage =
    "This browser cannot encode the requested image format.";
inline constexpr double kDefaultEncodeQuality = 0.9;

struct EncodedImage {
  Bytes bytes;
  std::string_view mimeType;  // "image/png", "image/jpeg", "image/webp", "image/avif"
};

// Encodes `surface` as "png", "jpg", "webp" or "avif"; any other format fails with
// kCannotEncodeMessage, as does an encoder that yields nothing.
//  - "jpg": drawn over white first (transparency becomes white); `quality` 0–1.
//  - "png": lossless; `quality` unused.
//  - "webp"/"avif": the codec worker at round(quality × 100) (kept within 1–100), `compression`
//    for WebP only; the cancel token aborts the worker (AbortError "Aborted").
EncodedImage encodeSurface(const Surface& surface, OutputFormat format,
                           double quality = kDefaultEncodeQuality,
                           WebpCompression compression = WebpCompression::kLossy,
                           const CancelToken& cancel = CancelToken());

// What encodeSurface gives for a surface holding exactly the picture of the JPEG file `jpeg`
// (decodeJpeg's pixels, `width` × `height` upright), made without decoding the picture in this
// process: "webp" and "avif" hand the file to the codec worker, which decodes and encodes it.
// nullopt for other formats and for pictures beyond the worker's limit (the caller then decodes
// the picture and calls encodeSurface, which reports the limit as before).
std::optional<EncodedImage> encodeJpegPicture(const SharedBytes& jpeg, int width, int height,
                                              OutputFormat format,
                                              double quality = kDefaultEncodeQuality,
                                              WebpCompression compression = WebpCompression::kLossy,
                                              const CancelToken& cancel = CancelToken());

}  // namespace zezido::image
