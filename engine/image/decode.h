#pragma once
// Decoding still images into pictures and surfaces. Thread-safe: no shared state; temporary
// decoder handles are released on every path.

#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/common/rgba.h"
#include "engine/image/surface.h"

namespace zezido::image {

inline constexpr const char* kHeicMessage =
    "This browser cannot decode this HEIC photo. Try current Safari on iPhone or Mac, or use a "
    "JPEG copy.";

// Decodes a still image. The type is taken from the bytes; `mimeType` (the file's media type,
// may be empty) decides only when the bytes are not recognised. PNG, JPEG (upright by its EXIF
// orientation), GIF (first frame), ICO (largest PNG entry) and HEIC (when libheif can decode
// HEVC here) decode in process; WebP and AVIF go to the image codec worker. Fails with:
//  - kHeicMessage for a HEIC/HEIF file that cannot be decoded here;
//  - "Image cannot be decoded." for an unreadable picture or one of zero width or height;
//  - the image-dimensions message for a picture beyond the surface limits;
//  - the codec worker's own failures, and AbortError "Aborted" when `cancel` fires during them.
RgbaImage decodeImage(const SharedBytes& file, std::string_view mimeType = {},
                      const CancelToken& cancel = CancelToken());

// decodeImage drawn into a surface of the picture's natural size.
Surface imageToSurface(const SharedBytes& file, std::string_view mimeType = {},
                       const CancelToken& cancel = CancelToken());

}  // namespace zezido::image
