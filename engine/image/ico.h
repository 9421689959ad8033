#pragma once
// ICO bundles holding PNG images: the writer lays out the 6-byte header, one 16-byte directory
// entry per size and the PNG files back to back; the reader picks the largest entry.

#include <functional>
#include <span>

#include "engine/common/bytes.h"
#include "engine/image/surface.h"

namespace zezido::image {

inline constexpr const char* kIcoMime = "image/vnd.microsoft.icon";

// Renders one icon picture of size × size; writeIco encodes it as PNG.
using IconRenderer = std::function<Surface(int sizePixels)>;

// `sizes` ascending (as iconSizeList gives them), each 1 to 256. Calls `render` once per size in
// that order; an empty PNG fails with "Icon image encoding failed.".
Bytes writeIco(std::span<const int> sizes, const IconRenderer& render);
// Lays out an ICO from already encoded PNG entries (size, bytes), in the order given.
struct IcoEntry {
  int sizePixels = 0;
  Bytes png;
};
Bytes layoutIco(std::span<const IcoEntry> entries);

// The image data of the widest entry (width byte 0 counts as 256; the first of equal widths
// wins), returned as the PNG it holds. Fails with "Invalid ICO directory." (reserved not 0, type
// not 1, count not 1–7, directory past the end) or "Invalid ICO payload." (data past the end).
ByteView readLargestIcoImage(ByteView bytes);

}  // namespace zezido::image
