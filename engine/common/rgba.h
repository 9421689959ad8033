#pragma once
// Straight (non-premultiplied) 8-bit RGBA pictures: the exchange format between the image
// pipeline, the GIF encoder and the codec worker. Rows are tightly packed (stride = width * 4).

#include <cstddef>
#include <cstdint>

#include "engine/common/bytes.h"

namespace zezido {

struct RgbaImage {
  int width = 0;
  int height = 0;
  Bytes pixels;  // width * height * 4 bytes, R G B A per pixel

  RgbaImage() = default;
  RgbaImage(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4, 0) {}

  std::size_t stride() const noexcept { return static_cast<std::size_t>(width) * 4; }
  std::uint8_t* at(int x, int y) noexcept { return pixels.data() + y * stride() + x * 4; }
  const std::uint8_t* at(int x, int y) const noexcept { return pixels.data() + y * stride() + x * 4; }
  bool empty() const noexcept { return width <= 0 || height <= 0; }
};

}  // namespace zezido
