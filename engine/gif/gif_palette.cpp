/*
 * Maps straight RGBA pixels to fixed GIF palettes by arithmetic alone. gifColorBits chooses the
 * split of index bits. gifPalette lays its entries out in the same order the quantiser computes
 * indices: red in the high bits, then green, then blue, or a grey ramp for 2 and 4 colours.
 * quantizeFrameInto picks the grey path or the cube path and adds an ordered-dither offset, taken
 * from the pixel's position in a 4 × 4 tile, before rounding. For transparent output,
 * markTransparent must run after quantising, because it remaps the quantiser's indices.
 */
#include "engine/gif/gif_palette.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "engine/common/error.h"

namespace zezido::gif {
namespace {

// round(x) as the palette and quantiser define it: floor(x + 0.5), also for negative x.
int roundHalfUp(double value) { return static_cast<int>(std::floor(value + 0.5)); }

// Offsets run from −7.5 ÷ 16 to 7.5 ÷ 16. They stay under half a level, so a value that sits
// exactly on a level never moves.
double ditherOffset(int matrixPosition, GifDither dither) {
  if (dither == GifDither::kNone) return 0.0;
  return (kGifDitherMatrix[matrixPosition] - 7.5) / 16.0;
}

// For palettes of 8 colours or more: per matrix position and channel value, the channel's level
// already shifted into its place in the index, so a pixel costs three lookups and two ORs.
struct CubeTables {
  // Indexed by the 4 × 4 matrix position, then by the channel value.
  std::array<std::array<std::uint8_t, 256>, 16> red{};
  std::array<std::array<std::uint8_t, 256>, 16> green{};
  std::array<std::array<std::uint8_t, 256>, 16> blue{};
};

void fillChannel(std::array<std::array<std::uint8_t, 256>, 16>& table, int bits, int shift,
                 GifDither dither) {
  const int maxLevel = (1 << bits) - 1;
  for (int position = 0; position < 16; ++position) {
    const double offset = ditherOffset(position, dither);
    for (int value = 0; value < 256; ++value) {
      // The clamp is needed because a dither offset can push the rounded level below 0 or above
      // maxLevel. Example: 3 bits (maxLevel 7) and value 128 with no dither give 128 × 7 ÷ 255 =
      // 3.51, which rounds to level 4.
      const int level = std::clamp(
          roundHalfUp(value * static_cast<double>(maxLevel) / 255.0 + offset), 0, maxLevel);
      table[position][value] = static_cast<std::uint8_t>(level << shift);
    }
  }
}

void quantizeCube(const std::uint8_t* rgba, int width, int height, const GifColorBits& bits,
                  GifDither dither, std::uint8_t* out) {
  CubeTables tables;
  // The shifts put red above green and blue, which matches how gifPalette splits an index.
  fillChannel(tables.red, bits.red, bits.green + bits.blue, dither);
  fillChannel(tables.green, bits.green, bits.blue, dither);
  fillChannel(tables.blue, bits.blue, 0, dither);
  for (int y = 0; y < height; ++y) {
    // (y & 3) × 4 + (x & 3) is the row-major position in the 4 × 4 matrix.
    const int rowPosition = (y & 3) * 4;
    const std::uint8_t* pixel = rgba + static_cast<std::size_t>(y) * width * 4;
    std::uint8_t* index = out + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x, pixel += 4) {
      const int position = rowPosition + (x & 3);
      index[x] = static_cast<std::uint8_t>(tables.red[position][pixel[0]] |
                                           tables.green[position][pixel[1]] |
                                           tables.blue[position][pixel[2]]);
    }
  }
}

void quantizeGrey(const std::uint8_t* rgba, int width, int height, int colors, GifDither dither,
                  std::uint8_t* out) {
  std::array<double, 16> offsets{};
  for (int position = 0; position < 16; ++position)
    offsets[position] = ditherOffset(position, dither);
  for (int y = 0; y < height; ++y) {
    const int rowPosition = (y & 3) * 4;
    const std::uint8_t* pixel = rgba + static_cast<std::size_t>(y) * width * 4;
    std::uint8_t* index = out + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x, pixel += 4) {
      // The weights sum to 1, so white gives a luminance of 255, which maps to the top level,
      // colors − 1.
      const double luminance = 0.2126 * pixel[0] + 0.7152 * pixel[1] + 0.0722 * pixel[2];
      const int level =
          roundHalfUp(luminance * (colors - 1) / 255.0 + offsets[rowPosition + (x & 3)]);
      index[x] = static_cast<std::uint8_t>(std::clamp(level, 0, colors - 1));
    }
  }
}

}  // namespace

// Only exact powers of two from 2 to 256 are accepted. An extra bit goes to red first, then to
// green: 256 colours split 3/3/2, 16 split 2/1/1, and 8 split 1/1/1.
GifColorBits gifColorBits(int colors) {
  for (int bits = 1; bits <= 8; ++bits) {
    if (colors != (1 << bits)) continue;
    // The 2- and 4-colour palettes are grey ramps, so they have no channel split.
    if (bits <= 2) return {bits, 0, 0, 0};
    return {bits, (bits + 2) / 3, (bits + 1) / 3, bits / 3};
  }
  fail("Choose 2, 4, 8, 16, 32, 64, 128 or 256 GIF colors.");
}

std::vector<std::uint32_t> gifPalette(int colors, GifTransparency transparency) {
  const GifColorBits bits = gifColorBits(colors);
  // Runs after gifColorBits, so a bad colour count fails with that message first.
  if (transparency == GifTransparency::kTransparent && colors == 2)
    fail("Transparent GIFs require at least 4 colors.");
  std::vector<std::uint32_t> palette(static_cast<std::size_t>(colors));
  const auto channel = [](int level, int channelBits) {
    const int maxLevel = (1 << channelBits) - 1;
    return static_cast<std::uint32_t>(roundHalfUp(level * 255.0 / maxLevel));
  };
  for (int i = 0; i < colors; ++i) {
    // The 4-colour ramp is 0, 85, 170 and 255 in each channel.
    if (colors <= 4) {
      const auto grey = static_cast<std::uint32_t>(roundHalfUp(i * 255.0 / (colors - 1)));
      palette[i] = grey << 16 | grey << 8 | grey;
      continue;
    }
    // Splits the index with the same shifts fillChannel used. With 3/3/2 bits, for example, index
    // 0b10110101 is red 5, green 5 and blue 1.
    const int red = i >> (bits.green + bits.blue);
    const int green = (i >> bits.blue) & ((1 << bits.green) - 1);
    const int blue = i & ((1 << bits.blue) - 1);
    palette[i] =
        channel(red, bits.red) << 16 | channel(green, bits.green) << 8 | channel(blue, bits.blue);
  }
  // Index 1 is forced to black because markTransparent moves opaque pixels from index 0 (black in
  // every palette) to index 1.
  if (transparency == GifTransparency::kTransparent) palette[1] = 0x000000;
  return palette;
}

void quantizeFrameInto(ByteView rgba, int width, int height, int colors, GifDither dither,
                       std::span<std::uint8_t> indices) {
  const GifColorBits bits = gifColorBits(colors);
  // Negative dimensions count as 0.
  const auto pixels = static_cast<std::size_t>(std::max(0, width)) * std::max(0, height);
  if (rgba.size() < pixels * 4 || indices.size() < pixels)
    throw std::invalid_argument("quantizeFrame: buffer smaller than width × height");
  // An empty frame returns only after the colour count has been checked, so a bad count still
  // fails.
  if (pixels == 0) return;
  if (colors <= 4)
    quantizeGrey(rgba.data(), width, height, colors, dither, indices.data());
  else
    quantizeCube(rgba.data(), width, height, bits, dither, indices.data());
}

std::vector<std::uint8_t> quantizeFrame(ByteView rgba, int width, int height, int colors,
                                        GifDither dither) {
  std::vector<std::uint8_t> indices(static_cast<std::size_t>(std::max(0, width)) *
                                    std::max(0, height));
  quantizeFrameInto(rgba, width, height, colors, dither, indices);
  return indices;
}

void markTransparent(std::span<std::uint8_t> indices, ByteView rgba) {
  if (rgba.size() < indices.size() * 4)
    throw std::invalid_argument("markTransparent: fewer pixels than indices");
  const std::uint8_t* alpha = rgba.data() + 3;
  for (std::size_t i = 0; i < indices.size(); ++i, alpha += 4) {
    std::uint8_t& index = indices[i];
    // Pixels under half alpha become index 0. Opaque pixels that landed on 0 or 1 move up by one,
    // so no opaque pixel uses the transparent index.
    if (*alpha < 128)
      index = 0;
    else if (index <= 1)
      index = static_cast<std::uint8_t>(index + 1);
  }
}

}  // namespace zezido::gif
