#pragma once
// Drawing surfaces over cairo. A Surface owns one ARGB32 image surface: cairo keeps its pixels
// premultiplied by alpha, in native-endian 32-bit words. Everything outside this folder sees
// straight (non-premultiplied) RGBA through toRgba()/fromRgba(): the colour edit, the codec
// worker, the GIF encoder and the PNG/JPEG writers all want straight values.
//
// Thread rules: a Surface is not shared; one thread draws into it at a time. Different surfaces
// may be used on different threads at once (cairo image surfaces are independent).

#include <cairo.h>

#include <cstdint>
#include <memory>

#include "engine/common/cairo_handles.h"
#include "engine/common/rgba.h"

namespace zezido::image {

// The cairo owners (engine/common/cairo_handles.h), also reachable as image::.
using zezido::CairoPtr;
using zezido::CairoSurfacePtr;

// Limits of every surface created here: at most 16,384 pixels per side, 64,000,000 pixels.
struct ImageLimits {
  int maxSidePixels = 16384;
  std::int64_t maxPixels = 64'000'000;
};
inline constexpr ImageLimits kImageLimits{};
inline constexpr const char* kImageDimensionsMessage =
    "Image dimensions must fit within 16,384px per side and 64 megapixels.";

// True when width × height may be created (whole sides from 1 to 16,384, at most 64 MP).
bool fitsImageLimits(std::int64_t width, std::int64_t height) noexcept;

// An opaque colour, 0–255 per channel.
struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kBlack{0, 0, 0};

class Surface {
 public:
  // A fully transparent surface. Fails with the image-dimensions message outside the limits.
  static Surface create(int width, int height);
  // A surface holding `image` (straight RGBA); the same limits apply.
  static Surface fromRgba(const RgbaImage& image);

  Surface(Surface&&) noexcept = default;
  Surface& operator=(Surface&&) noexcept = default;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  cairo_surface_t* get() const noexcept { return surface_.get(); }

  // A new drawing context on this surface; the surface must outlive it.
  CairoPtr context() const;

  // Straight RGBA copy of the pixels (flushes pending drawing first).
  RgbaImage toRgba() const;
  // An independent copy.
  Surface clone() const;

  // Fills every pixel with an opaque colour.
  void fill(Rgb colour);
  // Paints an opaque colour behind what is already on the surface: it shows exactly where the
  // surface is not fully opaque.
  void fillBehind(Rgb colour);

  // Raw premultiplied access for code that works pixel by pixel. Call flush() before reading and
  // markDirty() after writing, as cairo requires.
  std::uint32_t* row(int y) noexcept;
  const std::uint32_t* row(int y) const noexcept;
  void flush() const noexcept { cairo_surface_flush(surface_.get()); }
  void markDirty() noexcept { cairo_surface_mark_dirty(surface_.get()); }

 private:
  Surface(CairoSurfacePtr surface, int width, int height)
      : surface_(std::move(surface)), width_(width), height_(height) {}

  CairoSurfacePtr surface_;
  int width_ = 0;
  int height_ = 0;
};

// How drawing scales a picture: kGood is cairo's box-filtered downscale and bilinear upscale.
// Used for every resize and for frame rendering.
inline constexpr cairo_filter_t kResampleFilter = CAIRO_FILTER_GOOD;

// Pixel conversion between cairo's premultiplied ARGB32 word and straight RGBA.
std::uint32_t premultipliedPixel(std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                 std::uint8_t alpha) noexcept;
void straightFromPremultiplied(std::uint32_t pixel, std::uint8_t* rgbaOut) noexcept;

// Draws `picture` scaled to exactly width × height into a new surface (filled white first when
// `background` says so). Fails with kImageDimensionsMessage outside the limits or when a side is
// not a whole number (the checks run before the surface is made).
enum class ResizeBackground { kTransparent = 1, kWhite = 2 };
Surface resizeSurface(const Surface& picture, double width, double height,
                      ResizeBackground background = ResizeBackground::kTransparent);

}  // namespace zezido::image
