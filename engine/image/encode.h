#pragma once
// Encoding surfaces as image files. Thread-safe (no shared state).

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

}  // namespace zezido::image
