#pragma once
// The fixed GIF palettes and the per-pixel quantiser. Because every palette is a regular grid
// (grey ramp for 2 and 4 colours, an RGB cube of 3/3/2 bits and smaller otherwise), a pixel's
// index is computed arithmetically: no colour search, no per-image palette. The joined GIF and
// the image slideshow use these same functions. All functions are pure and thread-safe.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/rgba.h"

namespace zezido::gif {

// Bit counts of a palette: total = log2(colours); red/green/blue are the channel splits used
// for 8 colours or more (0 for the grey palettes of 2 and 4 colours).
struct GifColorBits {
  int total = 0;
  int red = 0;
  int green = 0;
  int blue = 0;
};

enum class GifTransparency {
  kOpaque = 1,
  kTransparent = 2,  // index 0 is transparent, index 1 is forced to black
};

enum class GifDither {
  kNone = 1,
  kOrdered = 2,  // the 4 × 4 ordered-dither matrix
};

inline constexpr int kGifDefaultColors = 256;
// The 4 × 4 ordered-dither matrix, row by row.
inline constexpr int kGifDitherMatrix[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

// Fails with "Choose 2, 4, 8, 16, 32, 64, 128 or 256 GIF colors." for any other count.
GifColorBits gifColorBits(int colors);

// One 0xRRGGBB entry per colour. Fails like gifColorBits, and with
// "Transparent GIFs require at least 4 colors." for a transparent palette of 2 colours.
std::vector<std::uint32_t> gifPalette(int colors = kGifDefaultColors,
                                      GifTransparency transparency = GifTransparency::kOpaque);

// One palette index per pixel of a straight RGBA picture (alpha is ignored). `rgba` holds
// width × height × 4 bytes. Fails like gifColorBits for a bad colour count.
std::vector<std::uint8_t> quantizeFrame(ByteView rgba, int width, int height,
                                        int colors = kGifDefaultColors,
                                        GifDither dither = GifDither::kOrdered);
inline std::vector<std::uint8_t> quantizeFrame(const RgbaImage& image,
                                               int colors = kGifDefaultColors,
                                               GifDither dither = GifDither::kOrdered) {
  return quantizeFrame(image.pixels, image.width, image.height, colors, dither);
}

// Same as quantizeFrame, writing into `indices` (width × height entries); lets a frame loop
// reuse one buffer.
void quantizeFrameInto(ByteView rgba, int width, int height, int colors, GifDither dither,
                       std::span<std::uint8_t> indices);

// For a transparent GIF, after quantising: alpha below 128 → index 0; otherwise index 0 → 1
// (black) and index 1 → 2. `rgba` holds 4 bytes per index.
void markTransparent(std::span<std::uint8_t> indices, ByteView rgba);

}  // namespace zezido::gif
