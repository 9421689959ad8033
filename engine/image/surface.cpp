/*
 * Converts between straight RGBA and cairo's premultiplied ARGB32 words, and builds, copies, fills
 * and resizes Surfaces on that basis. fromRgba and toRgba run every pixel through
 * premultipliedPixel and straightFromPremultiplied. Direct row writes sit between flush() and
 * markDirty(), so cairo's own drawing and raw pixel access stay in step. Surfaces here are made
 * through create, so fitsImageLimits guards their allocation, and resizeSurface repeats the checks
 * on doubles before it casts.
 */
#include "engine/image/surface.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/common/error.h"

namespace zezido::image {

// The product is taken in 64 bits and only after both sides pass, so it cannot overflow; 8,000 ×
// 8,000 is exactly 64,000,000 and passes, while 8,000 × 8,001 fails.
bool fitsImageLimits(std::int64_t width, std::int64_t height) noexcept {
  return width >= 1 && height >= 1 && width <= kImageLimits.maxSidePixels &&
         height <= kImageLimits.maxSidePixels && width * height <= kImageLimits.maxPixels;
}

std::uint32_t premultipliedPixel(std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                 std::uint8_t alpha) noexcept {
  auto scale = [alpha](std::uint8_t channel) -> std::uint32_t {
    // Rounds to nearest: red 200 at alpha 128 gives (25600 + 127) / 255 = 100.
    return (static_cast<std::uint32_t>(channel) * alpha + 127) / 255;
  };
  return (static_cast<std::uint32_t>(alpha) << 24) | (scale(red) << 16) | (scale(green) << 8) |
         scale(blue);
}

void straightFromPremultiplied(std::uint32_t pixel, std::uint8_t* rgbaOut) noexcept {
  const std::uint32_t alpha = pixel >> 24;
  // A zero alpha carries no colour, so the result is transparent black whatever the colour bits of
  // the word hold.
  if (alpha == 0) {
    rgbaOut[0] = rgbaOut[1] = rgbaOut[2] = rgbaOut[3] = 0;
    return;
  }
  auto unscale = [alpha](std::uint32_t channel) -> std::uint8_t {
    // This undoes the rounding of premultipliedPixel: channel 100 at alpha 128 gives (25500 + 64)
    // / 128 = 199. The clamp keeps a colour byte larger than alpha from going past 255.
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
  };
  rgbaOut[0] = unscale((pixel >> 16) & 0xff);
  rgbaOut[1] = unscale((pixel >> 8) & 0xff);
  rgbaOut[2] = unscale(pixel & 0xff);
  rgbaOut[3] = static_cast<std::uint8_t>(alpha);
}

Surface Surface::create(int width, int height) {
  // The limits are checked before cairo allocates, so an oversized request fails with the
  // dimensions message rather than as an allocation error.
  if (!fitsImageLimits(width, height)) fail(kImageDimensionsMessage);
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  // cairo returns a surface in an error state rather than null, so only its status reveals a
  // failed allocation.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) fail("Out of memory.");
  // cairo zero-fills new image surfaces: fully transparent.
  return Surface(std::move(surface), width, height);
}

Surface Surface::fromRgba(const RgbaImage& image) {
  // A pixel buffer shorter than width × height × 4 is reported as undecodable rather than read
  // past its end.
  if (image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    fail("Image cannot be decoded.");
  }
  Surface result = create(image.width, image.height);
  // The surface is flushed before the raw writes and marked dirty after them, so cairo picks up
  // the pixels written through row().
  result.flush();
  for (int y = 0; y < image.height; ++y) {
    std::uint32_t* out = result.row(y);
    const std::uint8_t* in = image.at(0, y);
    for (int x = 0; x < image.width; ++x, in += 4) {
      out[x] = premultipliedPixel(in[0], in[1], in[2], in[3]);
    }
  }
  result.markDirty();
  return result;
}

CairoPtr Surface::context() const {
  CairoPtr context(cairo_create(surface_.get()));
  if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) fail("Out of memory.");
  return context;
}

std::uint32_t* Surface::row(int y) noexcept {
  auto* data = cairo_image_surface_get_data(surface_.get());
  // Rows are addressed by cairo's stride, which can exceed width × 4, so rows are not assumed to
  // be contiguous.
  return reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) *
                                                     cairo_image_surface_get_stride(surface_.get()));
}

const std::uint32_t* Surface::row(int y) const noexcept {
  const auto* data = cairo_image_surface_get_data(surface_.get());
  return reinterpret_cast<const std::uint32_t*>(
      data + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface_.get()));
}

RgbaImage Surface::toRgba() const {
  flush();
  RgbaImage image(width_, height_);
  for (int y = 0; y < height_; ++y) {
    const std::uint32_t* in = row(y);
    std::uint8_t* out = image.at(0, y);
    for (int x = 0; x < width_; ++x, out += 4) straightFromPremultiplied(in[x], out);
  }
  return image;
}

Surface Surface::clone() const {
  flush();
  Surface copy = create(width_, height_);
  copy.flush();
  // Only width × 4 bytes of each row are copied; any stride padding in the copy keeps the zeros
  // from create.
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
  for (int y = 0; y < height_; ++y) std::memcpy(copy.row(y), row(y), rowBytes);
  copy.markDirty();
  return copy;
}

void Surface::fill(Rgb colour) {
  CairoPtr cr = context();
  // SOURCE replaces every pixel, alpha included, instead of blending over what is already there.
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgb(cr.get(), colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0);
  cairo_paint(cr.get());
}

void Surface::fillBehind(Rgb colour) {
  CairoPtr cr = context();
  // DEST_OVER paints beneath the existing content. An opaque pixel keeps its value and a
  // transparent one takes the colour. A half-alpha blue, stored premultiplied as 0,0,128,128,
  // becomes opaque with about 127 red and 128 blue.
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_DEST_OVER);
  cairo_set_source_rgb(cr.get(), colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0);
  cairo_paint(cr.get());
}

Surface resizeSurface(const Surface& picture, double width, double height,
                      ResizeBackground background) {
  // NaN and infinity fail isfinite and fractions fail the floor comparison, all before anything is
  // cast to an integer.
  const bool whole = std::isfinite(width) && std::isfinite(height) && width == std::floor(width) &&
                     height == std::floor(height);
  // The sides are bounded as doubles first, so the int64 casts below only see values in range.
  if (!whole || width < 1 || height < 1 || width > kImageLimits.maxSidePixels ||
      height > kImageLimits.maxSidePixels ||
      !fitsImageLimits(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height))) {
    fail(kImageDimensionsMessage);
  }
  Surface result = Surface::create(static_cast<int>(width), static_cast<int>(height));
  // The white fill goes down before the picture is painted, so it shows wherever the scaled
  // picture is transparent.
  if (background == ResizeBackground::kWhite) result.fill(kWhite);
  picture.flush();
  CairoPtr cr = result.context();
  // Scaling the context stretches the source over the whole result; for example, 10 → 37 gives a
  // factor of 3.7.
  cairo_scale(cr.get(), width / picture.width(), height / picture.height());
  cairo_set_source_surface(cr.get(), picture.get(), 0, 0);
  // PAD keeps the edges from fading into transparency when the filter samples past them.
  cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr.get()), kResampleFilter);
  cairo_paint(cr.get());
  return result;
}

}  // namespace zezido::image
