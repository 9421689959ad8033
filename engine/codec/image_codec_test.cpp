#include "engine/codec/image_codec.h"

#include <avif/avif.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

#include "engine/codec/jpeg.h"
#include "engine/common/error.h"

namespace zezido::codec {
namespace {

bool avifEncoderPresent() { return avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr; }

// A smooth picture with a fully transparent band whose hidden colour is distinctive.
RgbaImage testPicture(int width, int height) {
  RgbaImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.at(x, y);
      const bool hidden = y < height / 4;
      p[0] = hidden ? 200 : static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = hidden ? 40 : static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
      p[2] = hidden ? 90 : 128;
      p[3] = hidden ? 0 : 255;
    }
  }
  return image;
}

double meanAbsDifference(const RgbaImage& a, const RgbaImage& b, int rowBegin, int rowEnd, int channels) {
  double total = 0;
  std::size_t count = 0;
  for (int y = rowBegin; y < rowEnd; ++y) {
    for (int x = 0; x < a.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        total += std::abs(int{a.at(x, y)[c]} - int{b.at(x, y)[c]});
        ++count;
      }
    }
  }
  return total / static_cast<double>(count);
}

std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EngineError& error) {
    return error.printed();
  }
  return "(no failure)";
}

TEST(ImageCodec, EncodeLimitIsSixteenMegapixels) {
  // 4000 × 4000 is exactly the limit and encodes; one more column is refused for either format.
  const RgbaImage allowed(4000, 4000);
  const EncodedImage encoded = encodeWithCodecWorker(allowed, CodecFormat::kWebp, 75, Compression::kLossy, {});
  EXPECT_EQ(encoded.mimeType, "image/webp");
  EXPECT_FALSE(encoded.bytes.empty());

  const RgbaImage tooLarge(4001, 4000);
  for (CodecFormat format : {CodecFormat::kWebp, CodecFormat::kAvif}) {
    EXPECT_EQ(failureOf([&] { encodeWithCodecWorker(tooLarge, format, 75, Compression::kLossy, {}); }),
              "Error: Web image encoding is limited to 16 megapixels; resize the image first.");
  }
}

TEST(ImageCodec, WebpExactModeKeepsColourUnderTransparentPixels) {
  const RgbaImage source = testPicture(64, 48);
  // Lossless keeps every value; lossy keeps the hidden colour approximately (without exact mode
  // the encoder would flatten it).
  struct Case {
    Compression compression;
    double tolerance;
  };
  for (const Case& c : {Case{Compression::kLossless, 0.0}, Case{Compression::kLossy, 6.0}}) {
    const EncodedImage encoded = encodeWithCodecWorker(source, CodecFormat::kWebp, 90, c.compression, {});
    const RgbaImage decoded = decodeWithCodecWorker(encoded.bytes, CodecFormat::kWebp);
    ASSERT_EQ(decoded.width, 64);
    ASSERT_EQ(decoded.height, 48);
    EXPECT_LE(meanAbsDifference(source, decoded, 0, 12, 3), c.tolerance);
    EXPECT_LE(meanAbsDifference(source, decoded, 0, 48, 4), c.tolerance + 2.0);
  }
}

TEST(ImageCodec, AvifRoundTripKeepsSizeAndAlpha) {
  if (!avifEncoderPresent()) GTEST_SKIP() << "libavif has no AOM encoder here";
  const RgbaImage source = testPicture(96, 64);
  const EncodedImage encoded = encodeWithCodecWorker(source, CodecFormat::kAvif, 80, Compression::kLossy, {});
  EXPECT_EQ(encoded.mimeType, "image/avif");
  const RgbaImage decoded = decodeWithCodecWorker(encoded.bytes, CodecFormat::kAvif);
  ASSERT_EQ(decoded.width, 96);
  ASSERT_EQ(decoded.height, 64);
  EXPECT_LE(meanAbsDifference(source, decoded, 16, 64, 3), 6.0);
  // Alpha is coded losslessly.
  for (int y = 0; y < 64; ++y) EXPECT_EQ(decoded.at(5, y)[3], source.at(5, y)[3]) << y;
}

TEST(ImageCodec, UndecodableFilesGiveTheDecodeMessage) {
  Bytes validWebp = encodeWithCodecWorker(testPicture(8, 8), CodecFormat::kWebp, 75, Compression::kLossless, {}).bytes;
  // The same lossless WebP claiming 5000 × 5000 (25 MP, over the 24 MP limit) in its VP8L header.
  Bytes hugeWebp = validWebp;
  ASSERT_EQ(asText(ByteView(hugeWebp).subspan(12, 4)), "VP8L");
  const std::uint32_t side = 5000 - 1;
  const std::uint32_t bits = side | (side << 14) | (std::uint32_t{hugeWebp[24]} >> 4 & 0x1) << 28;
  for (int i = 0; i < 4; ++i) hugeWebp[21 + i] = static_cast<std::uint8_t>(bits >> (8 * i));

  Bytes corruptAvif = bytesFromString(std::string("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf", 28));
  corruptAvif.resize(400, 0x5a);

  struct Case {
    const char* name;
    Bytes file;
    CodecFormat format;
  };
  const Case cases[] = {
      {"corrupt avif", corruptAvif, CodecFormat::kAvif},
      {"empty avif", Bytes{}, CodecFormat::kAvif},
      {"png bytes as webp", bytesFromString("\x89PNG\r\n\x1a\n not really"), CodecFormat::kWebp},
      {"truncated webp", Bytes(validWebp.begin(), validWebp.begin() + 20), CodecFormat::kWebp},
      {"webp over 24 MP", hugeWebp, CodecFormat::kWebp},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { decodeWithCodecWorker(c.file, c.format); }),
              "Error: Image decode failed or exceeds 24 megapixels.")
        << c.name;
  }
}

// `image` as a baseline JPEG (quality 90, 4:2:0 unless told).
Bytes jpegOf(const RgbaImage& image, int subsampling = TJSAMP_420) {
  tjhandle handle = tjInitCompress();
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(handle, image.pixels.data(), image.width, 0, image.height, TJPF_RGBA, &raw,
                                 &size, subsampling, 90, 0);
  Bytes out = status == 0 ? Bytes(raw, raw + size) : Bytes();
  tjFree(raw);
  tjDestroy(handle);
  return out;
}

// The stored size in a baseline JPEG's SOF0 segment, rewritten (the scan is left as it is).
Bytes withStoredSize(Bytes jpeg, int width, int height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xff);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xff);
      break;
    }
  }
  return jpeg;
}

TEST(ImageCodec, JpegFileEncodesToTheBytesOfItsDecodedPicture) {
  RgbaImage picture = testPicture(60, 40);
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 255;
  const Bytes jpeg = jpegOf(picture);
  ASSERT_FALSE(jpeg.empty());
  const RgbaImage decoded = decodeJpeg(jpeg, [](int, int) {}, "undecodable");
  struct Case {
    CodecFormat format;
    Compression compression;
  };
  // (AVIF from an upright YCbCr file takes the JPEG's own planes: see the next test.)
  const std::vector<Case> cases = {{CodecFormat::kWebp, Compression::kLossy},
                                   {CodecFormat::kWebp, Compression::kLossless}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(codecFormatWord(c.format)) +
                 (c.compression == Compression::kLossless ? " lossless" : ""));
    const EncodedImage fromFile = encodeJpegFileWithCodecWorker(jpeg, c.format, 70, c.compression, {});
    const EncodedImage fromPixels = encodeWithCodecWorker(decoded, c.format, 70, c.compression, {});
    EXPECT_EQ(fromFile.mimeType, fromPixels.mimeType);
    EXPECT_TRUE(fromFile.bytes == fromPixels.bytes);
  }

  // Refusals: a header that does not read (no worker needed), and a header beyond the encode
  // limit (refused by the worker before it decodes anything).
  const Bytes unreadable = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x02, 0x01};
  EXPECT_EQ(failureOf([&] {
              encodeJpegFileWithCodecWorker(unreadable, CodecFormat::kWebp, 70, Compression::kLossy, {});
            }),
            std::string("Error: ") + kSourceDecodeFailedMessage);
  const Bytes huge = withStoredSize(jpeg, 5000, 4000);
  ASSERT_EQ(readJpegHeader(huge)->width, 5000);
  EXPECT_EQ(failureOf([&] {
              encodeJpegFileWithCodecWorker(huge, CodecFormat::kWebp, 70, Compression::kLossy, {});
            }),
            std::string("Error: ") + kEncodeLimitMessage);
}

// The JPEG with an EXIF APP1 segment carrying `orientation`, inserted after SOI.
Bytes withExifOrientation(const Bytes& jpeg, int orientation) {
  const std::uint8_t tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8,  // big-endian, IFD at 8
                               0, 1,                          // one entry
                               0x01, 0x12, 0, 3, 0, 0, 0, 1,  // orientation, SHORT, count 1
                               0, static_cast<std::uint8_t>(orientation), 0, 0,
                               0, 0, 0, 0};                   // no next IFD
  Bytes segment = {0xFF, 0xE1, 0, static_cast<std::uint8_t>(2 + 6 + sizeof tiff), 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), std::begin(tiff), std::end(tiff));
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// A photo-like picture: smooth gradients with coloured edges and fine detail, opaque.
RgbaImage photoPicture(int width, int height) {
  RgbaImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.at(x, y);
      const bool stripe = (x / 5 + y / 7) % 2 == 0;
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<std::uint8_t>(stripe ? 200 - y * 150 / std::max(1, height - 1) : 60);
      p[2] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
      p[3] = 255;
    }
  }
  return image;
}

TEST(ImageCodec, AvifFromAnUprightYcbcrJpegTakesItsPlanesWithTheQualityOfTheRgbPath) {
  if (!avifEncoderPresent()) GTEST_SKIP() << "libavif has no AOM encoder here";
  // Odd sizes, so that the last chroma column and row cover one luma sample only.
  const RgbaImage picture = photoPicture(61, 41);
  struct Case {
    const char* name;
    int subsampling;
  };
  const Case cases[] = {{"4:2:0", TJSAMP_420}, {"4:2:2", TJSAMP_422}, {"4:4:4", TJSAMP_444},
                        {"4:4:0", TJSAMP_440}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = jpegOf(picture, c.subsampling);
    ASSERT_TRUE(readJpegHeader(jpeg)->ycbcr);
    const RgbaImage source = decodeJpeg(jpeg, [](int, int) {}, "undecodable");
    const EncodedImage fromFile = encodeJpegFileWithCodecWorker(jpeg, CodecFormat::kAvif, 80, Compression::kLossy, {});
    const EncodedImage fromPixels = encodeWithCodecWorker(source, CodecFormat::kAvif, 80, Compression::kLossy, {});
    EXPECT_EQ(fromFile.mimeType, "image/avif");
    // The planes went in as they are: not the RGB path's bytes, but the same picture.
    EXPECT_FALSE(fromFile.bytes == fromPixels.bytes);
    const RgbaImage direct = decodeWithCodecWorker(fromFile.bytes, CodecFormat::kAvif);
    const RgbaImage viaRgb = decodeWithCodecWorker(fromPixels.bytes, CodecFormat::kAvif);
    ASSERT_EQ(direct.width, 61);
    ASSERT_EQ(direct.height, 41);
    // (The stripes are sharp and small: both encodes err by a few levels, each its own way; swapped
    // or shifted chroma would differ by tens.)
    EXPECT_LE(meanAbsDifference(direct, viaRgb, 0, 41, 3), 6.0);
    // Against what the JPEG shows, no worse than the RGB path (within rounding).
    EXPECT_LE(meanAbsDifference(direct, source, 0, 41, 3),
              meanAbsDifference(viaRgb, source, 0, 41, 3) + 0.5);
    for (int y = 0; y < 41; ++y) ASSERT_EQ(direct.at(60, y)[3], 255) << y;
  }

  // A damaged scan still leaves a picture, the same one every time (what the decoder does not
  // reach stays black).
  const Bytes whole = jpegOf(photoPicture(64, 64));
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  const EncodedImage first = encodeJpegFileWithCodecWorker(cut, CodecFormat::kAvif, 80, Compression::kLossy, {});
  const EncodedImage second = encodeJpegFileWithCodecWorker(cut, CodecFormat::kAvif, 80, Compression::kLossy, {});
  EXPECT_TRUE(first.bytes == second.bytes);
  const RgbaImage damaged = decodeWithCodecWorker(first.bytes, CodecFormat::kAvif);
  EXPECT_EQ(damaged.width, 64);
}

TEST(ImageCodec, AvifFromATurnedOrGreyJpegTakesTheRgbPath) {
  if (!avifEncoderPresent()) GTEST_SKIP() << "libavif has no AOM encoder here";
  // A JPEG turned by its EXIF orientation, and a greyscale one, are encoded from the decoded
  // picture: the bytes of encoding that picture.
  const RgbaImage picture = photoPicture(30, 20);
  tjhandle handle = tjInitCompress();
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(handle, picture.pixels.data(), picture.width, 0, picture.height, TJPF_RGBA, &raw,
                        &size, TJSAMP_GRAY, 90, 0),
            0);
  const Bytes grey(raw, raw + size);
  tjFree(raw);
  tjDestroy(handle);
  struct Case {
    const char* name;
    Bytes jpeg;
    int width;
    int height;
  };
  const Case cases[] = {{"orientation 6", withExifOrientation(jpegOf(picture), 6), 20, 30},
                        {"orientation 3", withExifOrientation(jpegOf(picture, TJSAMP_444), 3), 30, 20},
                        {"greyscale", grey, 30, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaImage upright = decodeJpeg(c.jpeg, [](int, int) {}, "undecodable");
    ASSERT_EQ(upright.width, c.width);
    ASSERT_EQ(upright.height, c.height);
    const EncodedImage fromFile = encodeJpegFileWithCodecWorker(c.jpeg, CodecFormat::kAvif, 70, Compression::kLossy, {});
    const EncodedImage fromPixels = encodeWithCodecWorker(upright, CodecFormat::kAvif, 70, Compression::kLossy, {});
    EXPECT_TRUE(fromFile.bytes == fromPixels.bytes);
  }
}

TEST(ImageCodec, FiredSignalStartsNoWorker) {
  CancelSource source;
  source.cancel();
  int spawns = 0;
  ImageCodecCallOptions options;
  options.onWorkerStarted = [&](int) { ++spawns; };
  const RgbaImage picture = testPicture(32, 32);
  EXPECT_EQ(failureOf([&] {
              encodeWithCodecWorker(picture, CodecFormat::kWebp, 75, Compression::kLossy, source.token(), options);
            }),
            "AbortError: Aborted");
  EXPECT_EQ(spawns, 0);
}

TEST(ImageCodec, CancelDuringTheCallAborts) {
  CancelSource source;
  ImageCodecCallOptions options;
  options.onWorkerStarted = [&](int) { source.cancel(); };  // fires while the worker runs
  const RgbaImage picture = testPicture(1000, 1000);
  EXPECT_EQ(failureOf([&] {
              encodeWithCodecWorker(picture, CodecFormat::kWebp, 75, Compression::kLossy, source.token(), options);
            }),
            "AbortError: Aborted");
}

TEST(ImageCodec, KilledWorkerIsReportedAsFailed) {
  ImageCodecCallOptions options;
  options.onWorkerStarted = [](int pid) { ::kill(pid, SIGKILL); };
  const RgbaImage picture = testPicture(500, 500);
  EXPECT_EQ(failureOf([&] { encodeWithCodecWorker(picture, CodecFormat::kWebp, 75, Compression::kLossy, {}, options); }),
            "Error: Image codec worker failed.");
}

TEST(ImageCodec, TimeOutStopsTheWorker) {
  ImageCodecCallOptions options;
  options.timeout = std::chrono::milliseconds(1);  // far shorter than starting a process
  const RgbaImage picture = testPicture(1500, 1500);
  EXPECT_EQ(failureOf([&] { encodeWithCodecWorker(picture, CodecFormat::kWebp, 75, Compression::kLossy, {}, options); }),
            "Error: Image codec timed out. Try smaller dimensions.");
}

TEST(ImageCodec, QualityMapsToQuantizer) {
  EXPECT_EQ(avifQuantizerForQuality(100), 0);
  EXPECT_EQ(avifQuantizerForQuality(75), 16);
  EXPECT_EQ(avifQuantizerForQuality(50), 32);
  EXPECT_EQ(avifQuantizerForQuality(1), 62);
}

}  // namespace
}  // namespace zezido::codec
