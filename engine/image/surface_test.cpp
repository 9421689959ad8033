/*
 * Checks the straight/premultiplied round trip, fillBehind, the size limits of create and
 * resizeSurface, and the filtering and edge handling of resizes. Each test builds a Surface from a
 * solid or hand-painted RgbaImage. It then reads pixels back through the test helpers and compares
 * them exactly or within a tolerance.
 */
#include "engine/image/surface.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/common/error.h"
#include "engine/image/image_test_support.h"

namespace zezido::image {
namespace {

using testing::Pixel;
using testing::pixelAt;
using testing::pixelNear;
using testing::solidImage;

TEST(SurfacePixels, StraightRgbaSurvivesTheRoundTripThroughPremultiplied) {
  // Opaque and fully transparent pixels come back exactly; partly transparent ones within the
  // precision that premultiplying at that alpha keeps.
  struct Case {
    Pixel colour;
    int tolerance;
  };
  // The tolerance grows as alpha falls. At alpha 16 a premultiplied channel has only 17 levels,
  // each spanning about 15 straight values, hence 8. At alpha 1 any colour can come back, so only
  // alpha is held exact.
  const Case cases[] = {
      {{12, 200, 99, 255}, 0}, {{0, 0, 0, 0}, 0},    {{255, 255, 255, 255}, 0},
      {{200, 100, 50, 128}, 1}, {{255, 0, 128, 16}, 8}, {{90, 180, 30, 1}, 255},
  };
  for (const Case& c : cases) {
    const Surface surface = Surface::fromRgba(solidImage(3, 2, c.colour));
    const Pixel back = pixelAt(surface, 2, 1);
    EXPECT_TRUE(pixelNear(back, c.colour, c.tolerance)) << "alpha " << c.colour[3];
    // Alpha is stored unscaled, so it must match exactly even where the colour tolerance is total.
    EXPECT_EQ(back[3], c.colour[3]);
  }
}

TEST(SurfacePixels, TransparentPixelsComeBackAsTransparentBlack) {
  // The red 250 is meant to vanish: at zero alpha, premultiplying zeroes the colour.
  const Surface surface = Surface::fromRgba(solidImage(2, 2, {250, 10, 10, 0}));
  EXPECT_EQ(pixelAt(surface, 0, 0), (Pixel{0, 0, 0, 0}));
}

TEST(SurfacePixels, FillBehindShowsOnlyWhereTheSurfaceIsNotOpaque) {
  RgbaImage image = solidImage(3, 1, {0, 0, 255, 255});
  testing::setPixel(image, 1, 0, {0, 0, 0, 0});
  testing::setPixel(image, 2, 0, {0, 0, 255, 128});
  Surface surface = Surface::fromRgba(image);
  surface.fillBehind({255, 0, 0});
  EXPECT_EQ(pixelAt(surface, 0, 0), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(pixelAt(surface, 1, 0), (Pixel{255, 0, 0, 255}));
  // Half-transparent blue over red: red shows through at about 255 × 127 / 255 = 127, blue keeps
  // its premultiplied 128, and the result is opaque.
  EXPECT_TRUE(pixelNear(pixelAt(surface, 2, 0), {127, 0, 128, 255}, 1));
}

TEST(SurfaceLimits, CreateAndResizeRefuseSizesOutsideTheLimits) {
  const Surface picture = Surface::fromRgba(solidImage(4, 4, {1, 2, 3, 255}));
  struct Case {
    double width;
    double height;
    bool allowed;
  };
  // 8000 × 8000 sits exactly on the pixel cap and 8000 × 8001 is one row over. The fractional, NaN
  // and infinite cases check that non-whole sides get the dimensions message rather than some
  // other failure.
  const Case cases[] = {
      {1, 1, true},         {16384, 1, true},     {8000, 8000, true},  // exactly 64,000,000
      {0, 10, false},       {10, -1, false},      {16385, 1, false},  {1, 16385, false},
      {8000, 8001, false},  {10.5, 10, false},    {10, 0.25, false},
      {std::numeric_limits<double>::quiet_NaN(), 10, false},
      {std::numeric_limits<double>::infinity(), 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    if (c.allowed) {
      // Allowed cases above a million pixels only check fitsImageLimits; smaller ones are really
      // resized and their sizes compared.
      if (c.width * c.height > 1'000'000) {
        EXPECT_TRUE(fitsImageLimits(static_cast<std::int64_t>(c.width),
                                    static_cast<std::int64_t>(c.height)));
        continue;  // the check is what matters; no need to allocate 256 MB here
      }
      const Surface resized = resizeSurface(picture, c.width, c.height);
      EXPECT_EQ(resized.width(), static_cast<int>(c.width));
      EXPECT_EQ(resized.height(), static_cast<int>(c.height));
    } else {
      // A refused size must throw an EngineError carrying exactly kImageDimensionsMessage;
      // reaching ADD_FAILURE means the resize went through.
      try {
        resizeSurface(picture, c.width, c.height);
        ADD_FAILURE() << "resize was allowed";
      } catch (const EngineError& error) {
        EXPECT_EQ(error.message(), kImageDimensionsMessage);
      }
    }
  }
  // create has its own check: 16385 exceeds the side limit, and 8001 × 8000 exceeds the pixel
  // count.
  EXPECT_THROW(Surface::create(16385, 2), EngineError);
  EXPECT_THROW(Surface::create(8001, 8000), EngineError);
}

TEST(SurfaceResize, BigDownscaleAveragesInsteadOfSampling) {
  // A one-pixel black/white checkerboard shrunk 16 times must come out mid grey everywhere:
  // a point-sampling filter would give pure black or white.
  RgbaImage board(256, 256);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      const int v = (x + y) % 2 ? 255 : 0;
      testing::setPixel(board, x, y, {v, v, v, 255});
    }
  }
  const Surface small = resizeSurface(Surface::fromRgba(board), 16, 16);
  const RgbaImage out = small.toRgba();
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Each 16 × 16 block holds 128 black and 128 white pixels, so an averaging filter lands near
      // 128; the tolerance of 24 allows for uneven filter weights.
      ASSERT_TRUE(pixelNear(pixelAt(out, x, y), {128, 128, 128, 255}, 24)) << x << "," << y;
    }
  }
}

TEST(SurfaceResize, WhiteBackgroundFillsBehindTransparency) {
  const Surface picture = Surface::fromRgba(solidImage(8, 8, {0, 0, 0, 0}));
  const Surface white = resizeSurface(picture, 4, 4, ResizeBackground::kWhite);
  EXPECT_EQ(pixelAt(white, 2, 2), (Pixel{255, 255, 255, 255}));
  // The default background is transparent, so a transparent source stays 0,0,0,0.
  const Surface clear = resizeSurface(picture, 4, 4);
  EXPECT_EQ(pixelAt(clear, 2, 2), (Pixel{0, 0, 0, 0}));
}

TEST(SurfaceResize, EdgesKeepTheirColourAndOpacity) {
  const Surface picture = Surface::fromRgba(solidImage(10, 10, {10, 200, 30, 255}));
  const RgbaImage up = resizeSurface(picture, 37, 23).toRgba();
  // With PAD extension, samples taken past the edge repeat the edge pixels, so even the corners
  // keep their exact colour and full opacity.
  EXPECT_EQ(pixelAt(up, 0, 0), (Pixel{10, 200, 30, 255}));
  EXPECT_EQ(pixelAt(up, 36, 22), (Pixel{10, 200, 30, 255}));
}

}  // namespace
}  // namespace zezido::image
