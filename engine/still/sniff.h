#pragma once
// Still-image format sniffing from the first bytes of a file. Reads at most the first 64 bytes,
// 8 bytes per PNG chunk header and 4,096 bytes of an "ftyp" box.

#include <string_view>

#include "engine/common/bytes.h"

namespace zezido::still {

enum class StillImageFormat { kJpg = 1, kPng, kWebp, kAvif, kHeic };

// "jpg", "png", "webp", "avif", "heic".
std::string_view stillImageFormatWord(StillImageFormat format);
// "image/jpeg" for jpg, else "image/" + word.
std::string_view stillImageMimeType(StillImageFormat format);

// Fails with "Animated PNG input is not flattened; use a still image.", the same for WebP, AVIF
// and HEIF, or "Choose a static PNG, JPEG, WebP, AVIF or HEIC image." for anything else.
StillImageFormat sniffImageFormat(ByteView bytes);

}  // namespace zezido::still
