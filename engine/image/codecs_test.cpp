// Still-image decoding and encoding: in-process PNG/JPEG/HEIC/ICO and the codec worker's
// WebP/AVIF, always compared as decoded pictures, never as bytes.
#include <gtest/gtest.h>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/image/decode.h"
#include "engine/image/encode.h"
#include "engine/image/ico.h"
#include "engine/image/image_test_support.h"
#include "engine/image/still_codecs.h"

namespace zezido::image {
namespace {

using testing::Pixel;
using testing::pixelAt;
using testing::pixelNear;
using testing::setPixel;
using testing::solidImage;

// Left half red, right half blue, 16 × 8.
RgbaImage twoColourPicture() {
  // The red and blue halves let the tests tell where the left side ended up after flipping,
  // rotating or re-encoding.
  RgbaImage image = solidImage(16, 8, {255, 0, 0, 255});
  for (int y = 0; y < 8; ++y) {
    for (int x = 8; x < 16; ++x) setPixel(image, x, y, {0, 0, 255, 255});
  }
  return image;
}

TEST(StillCodecs, PngKeepsEveryPixelIncludingAlpha) {
  RgbaImage image = solidImage(5, 3, {10, 20, 30, 255});
  setPixel(image, 0, 0, {0, 0, 0, 0});
  // A partly transparent pixel and a fully transparent one check that alpha survives exactly, not
  // only opaque colour.
  setPixel(image, 4, 2, {200, 100, 50, 77});
  const RgbaImage back = decodePng(encodePng(image));
  EXPECT_EQ(back.width, 5);
  EXPECT_EQ(back.height, 3);
  EXPECT_EQ(back.pixels, image.pixels);
  // Fully opaque pictures are written without an alpha channel and still read back the same.
  const RgbaImage opaque = solidImage(4, 4, {1, 2, 3, 255});
  EXPECT_EQ(decodePng(encodePng(opaque)).pixels, opaque.pixels);
}

TEST(StillCodecs, JpegRoundTripStaysCloseAndQualityMatters) {
  const RgbaImage image = twoColourPicture();
  const RgbaImage back = decodeJpeg(encodeJpeg(image, 0.9));
  ASSERT_EQ(back.width, 16);
  EXPECT_TRUE(pixelNear(pixelAt(back, 2, 4), {255, 0, 0, 255}, 12));
  EXPECT_TRUE(pixelNear(pixelAt(back, 13, 4), {0, 0, 255, 255}, 12));
  // Every fourth byte (alpha) is 255 and the colour bytes vary, so the picture has detail that
  // lower quality visibly discards.
  RgbaImage noise(64, 64);
  for (std::size_t i = 0; i < noise.pixels.size(); ++i) {
    noise.pixels[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : (i * 7919) % 251);
  }
  // A lower quality must give a smaller file.
  EXPECT_LT(encodeJpeg(noise, 0.2).size(), encodeJpeg(noise, 1.0).size());
}

TEST(StillCodecs, JpegIsTurnedUprightByItsExifOrientation) {
  // Where the red half of the 16 × 8 picture ends up once shown upright.
  struct Case {
    int orientation;
    int width;
    int height;
    int redX, redY, blueX, blueY;
  };
  // Each row gives the upright size and a point inside each half. For orientation 6, a quarter
  // turn clockwise, the left edge becomes the top, so the 16 × 8 picture becomes 8 × 16 with red
  // at (4, 3) and blue at (4, 12).
  const Case cases[] = {
      {1, 16, 8, 3, 4, 12, 4},  {2, 16, 8, 12, 4, 3, 4},  {3, 16, 8, 12, 4, 3, 4},
      {4, 16, 8, 3, 4, 12, 4},  {5, 8, 16, 4, 3, 4, 12},  {6, 8, 16, 4, 3, 4, 12},
      {7, 8, 16, 4, 12, 4, 3},  {8, 8, 16, 4, 12, 4, 3},
  };
  // Each orientation is written in both TIFF byte orders of the EXIF block, little-endian ("II")
  // and big-endian ("MM").
  for (const bool bigEndian : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << (bigEndian ? " MM" : " II"));
      const Bytes jpeg = testing::jpegWithOrientation(twoColourPicture(), c.orientation, bigEndian);
      EXPECT_EQ(jpegExifOrientation(jpeg), c.orientation);
      const RgbaImage upright = decodeJpeg(jpeg);
      ASSERT_EQ(upright.width, c.width);
      ASSERT_EQ(upright.height, c.height);
      EXPECT_TRUE(pixelNear(pixelAt(upright, c.redX, c.redY), {255, 0, 0, 255}, 16));
      EXPECT_TRUE(pixelNear(pixelAt(upright, c.blueX, c.blueY), {0, 0, 255, 255}, 16));
    }
  }
}

TEST(StillCodecs, BrokenExifIsIgnored) {
  Bytes jpeg = testing::jpegWithOrientation(twoColourPicture(), 6, false);
  // These bytes are the length field of the first segment after the start marker. The value 0xffff
  // runs past the end of the file.
  jpeg[4] = 0xff;  // segment length past the end of the file
  jpeg[5] = 0xff;
  // An unreadable EXIF block falls back to orientation 1, meaning no change.
  EXPECT_EQ(jpegExifOrientation(jpeg), 1);
  // A file holding only the start marker also gives 1.
  EXPECT_EQ(jpegExifOrientation(Bytes{0xff, 0xd8}), 1);
}

TEST(DecodeImage, ReadsEveryInProcessFormatByItsBytes) {
  const RgbaImage image = twoColourPicture();
  const Bytes png = encodePng(image);
  // The entry listed as 32 holds the two-colour picture and the 16 one is plain green. Seeing red
  // and blue therefore shows the larger entry was chosen.
  const IcoEntry entries[] = {{16, encodePng(solidImage(16, 16, {0, 255, 0, 255}))},
                              {32, png}};
  struct Case {
    const char* name;
    Bytes bytes;
    std::string mime;  // deliberately wrong in places: the bytes decide
  };
  const Case cases[] = {
      {"png", png, "image/jpeg"},
      {"jpeg", encodeJpeg(image, 0.95), ""},
      {"ico", layoutIco(entries), "image/vnd.microsoft.icon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The PNG is labelled as JPEG and the JPEG has no media type. Both still decode, because the
    // bytes decide.
    const Surface surface = imageToSurface(shareBytes(Bytes(c.bytes)), c.mime);
    ASSERT_EQ(surface.width(), 16);
    ASSERT_EQ(surface.height(), 8);
    EXPECT_TRUE(pixelNear(pixelAt(surface, 2, 2), {255, 0, 0, 255}, 16));
    EXPECT_TRUE(pixelNear(pixelAt(surface, 13, 5), {0, 0, 255, 255}, 16));
  }
}

TEST(DecodeImage, FailuresCarryTheirMessages) {
  Bytes truncatedPng = encodePng(twoColourPicture());
  truncatedPng.resize(40);
  // These bytes begin with a file-type box naming heic but hold no picture. They are recognised as
  // HEIC yet cannot decode, so the HEIC message is expected whether or not HEVC decoding is
  // available.
  Bytes heic = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0,
                'm', 'i', 'f', '1', 'h', 'e', 'i', 'c', 1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes bytes;
    std::string mime;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, "image/png", kImageDecodeMessage},
      {"garbage", bytesFromString("not a picture at all"), "image/png", kImageDecodeMessage},
      {"truncated png", truncatedPng, "image/png", kImageDecodeMessage},
      {"heic", heic, "image/heic", kHeicMessage},
      {"heic by type only", bytesFromString("????"), "image/heif", kHeicMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { decodeImage(shareBytes(Bytes(c.bytes)), c.mime); }), c.message);
  }
}

// Computes the standard reflected CRC-32 that PNG uses for chunk checksums. It starts from all
// ones and inverts the result at the end.
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The expression 0u − (crc & 1) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is XORed in only on those bits.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(DecodeImage, RefusesPicturesBeyondTheSurfaceLimitsBeforeDecoding) {
  // A PNG header claiming 20,000 × 10 pixels (with a valid IHDR checksum).
  Bytes png = encodePng(solidImage(20, 10, {0, 0, 0, 255}));
  // IHDR's width field occupies bytes 16–19, after the 8-byte signature and the chunk's length and
  // type. These four bytes set it to 20,000.
  png[16] = 0;
  png[17] = 0;
  png[18] = 0x4e;
  png[19] = 0x20;
  // The checksum covers the chunk type and the 13 data bytes, 17 bytes starting at offset 12. It
  // is stored big-endian at bytes 29–32, so the decoder reaches the size check instead of
  // rejecting the file as corrupt.
  const std::uint32_t crc = crc32Of(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  EXPECT_EQ(failureOf([&] { decodeImage(shareBytes(std::move(png))); }), kImageDimensionsMessage);
}

TEST(EncodeSurface, JpegFlattensTransparencyOnWhite) {
  RgbaImage image = solidImage(16, 16, {0, 0, 0, 0});
  for (int y = 0; y < 16; ++y) {
    for (int x = 8; x < 16; ++x) setPixel(image, x, y, {0, 160, 0, 255});
  }
  const EncodedImage jpeg = encodeSurface(Surface::fromRgba(image), OutputFormat::kJpg, 0.95);
  EXPECT_EQ(jpeg.mimeType, "image/jpeg");
  const RgbaImage back = decodeJpeg(jpeg.bytes);
  // This point is in the left half, which was fully transparent and must come back white.
  EXPECT_TRUE(pixelNear(pixelAt(back, 2, 8), {255, 255, 255, 255}, 8));
  EXPECT_TRUE(pixelNear(pixelAt(back, 13, 8), {0, 160, 0, 255}, 12));
}

TEST(EncodeSurface, RoundTripsThroughEveryImageFormat) {
  RgbaImage image = solidImage(32, 32, {200, 40, 40, 255});
  for (int y = 16; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) setPixel(image, x, y, {40, 40, 200, 255});
  }
  const Surface surface = Surface::fromRgba(image);
  struct Case {
    OutputFormat format;
    WebpCompression compression;
    const char* mime;
    double tolerance;  // mean difference per channel
  };
  // A tolerance of 0 means lossless: PNG and lossless WebP must return every pixel exactly.
  const Case cases[] = {
      {OutputFormat::kPng, WebpCompression::kLossy, "image/png", 0},
      {OutputFormat::kJpg, WebpCompression::kLossy, "image/jpeg", 4},
      {OutputFormat::kWebp, WebpCompression::kLossy, "image/webp", 6},
      {OutputFormat::kWebp, WebpCompression::kLossless, "image/webp", 0},
      {OutputFormat::kAvif, WebpCompression::kLossy, "image/avif", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    const EncodedImage encoded = encodeSurface(surface, c.format, 0.9, c.compression);
    EXPECT_EQ(encoded.mimeType, c.mime);
    const RgbaImage back = decodeImage(shareBytes(Bytes(encoded.bytes)));
    ASSERT_EQ(back.width, 32);
    ASSERT_EQ(back.height, 32);
    EXPECT_LE(testing::meanDifference(back, image), c.tolerance);
  }
}

TEST(EncodeSurface, RefusesFormatsThatAreNotStillImages) {
  const Surface surface = Surface::fromRgba(solidImage(2, 2, {0, 0, 0, 255}));
  // These formats reach encodeSurface's default branch.
  for (const OutputFormat format : {OutputFormat::kMp4, OutputFormat::kGif, OutputFormat::kIco}) {
    EXPECT_EQ(failureOf([&] { encodeSurface(surface, format); }), kCannotEncodeMessage);
  }
}

TEST(EncodeSurface, CancelledWebEncodeIsAbortedWithoutOutput) {
  CancelSource source;
  // The token is cancelled before the call, so the worker must abort before producing any output.
  source.cancel();
  const Surface surface = Surface::fromRgba(solidImage(8, 8, {0, 0, 0, 255}));
  try {
    encodeSurface(surface, OutputFormat::kWebp, 0.8, WebpCompression::kLossy, source.token());
    // Reaching this line means encodeSurface returned instead of throwing.
    ADD_FAILURE() << "encode ran";
  } catch (const EngineError& error) {
    EXPECT_TRUE(error.isAbort());
    EXPECT_EQ(error.message(), kAbortedMessage);
  }
}

}  // namespace
}  // namespace zezido::image
