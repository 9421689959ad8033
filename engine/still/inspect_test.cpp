/*
 * Tests inspectImage and inspectImageHeader on files the fixtures encode from a synthetic
 * gradient: PNG through encodePngRgba, JPEG through TurboJPEG, WebP and AVIF through the codec
 * module, and HEIC through libheif. A fixture returns empty bytes when its encoder is missing or
 * fails, and the tests skip that case instead of failing. Thumbnails are read back with
 * decodeStill, so the thumbnail checks depend on that helper too. pngClaiming and
 * withExifOrientation patch encoded files to reach the header-driven paths: the size limits and
 * the EXIF turn.
 */
#include "engine/still/inspect.h"

#include <avif/avif.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <turbojpeg.h>

#include <cstring>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "engine/codec/codecs.h"
#include "engine/common/error.h"
#include "engine/common/error_test_support.h"

namespace zezido::still {
namespace {

// Red rises with x and green with y, each from 0 to 255, while blue and alpha stay fixed, so a
// scaled copy can be checked point by point. Both sides must be at least 2, because the divisors
// are width − 1 and height − 1.
RgbaImage gradient(int width, int height) {
  RgbaImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
      p[2] = 96;
      p[3] = 255;
    }
  }
  return image;
}

// Encodes at quality 90 with 4:2:0 chroma from RGBA rows at the image's own stride. A non-zero
// status leaves the result empty, which the tests read as no encoder.
Bytes encodeJpeg(const RgbaImage& image) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(handle, image.pixels.data(), image.width, static_cast<int>(image.stride()),
                                 image.height, TJPF_RGBA, &out, &size, TJSAMP_420, 90, 0);
  Bytes bytes;
  if (status == 0) bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

// The JPEG with an EXIF APP1 segment carrying `orientation`, inserted after SOI.
Bytes withExifOrientation(const Bytes& jpeg, int orientation) {
  const std::uint8_t tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8,  // big-endian, IFD at 8
                               0, 1,                          // one entry
                               0x01, 0x12, 0, 3, 0, 0, 0, 1,  // orientation, SHORT, count 1
                               0, static_cast<std::uint8_t>(orientation), 0, 0,
                               0, 0, 0, 0};                   // no next IFD
  // The length field counts itself: 2, plus 6 for "Exif" and its two zero bytes, plus 26 TIFF
  // bytes, makes 34. That fits in the low length byte, so the high byte stays 0.
  Bytes segment = {0xFF, 0xE1, 0, static_cast<std::uint8_t>(2 + 6 + sizeof tiff), 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), std::begin(tiff), std::end(tiff));
  // The first two bytes are the SOI marker, so the new segment comes right after it and ahead of
  // every segment the encoder wrote.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes encodeHeic(const RgbaImage& image) {
  Bytes result;
#if defined(__SANITIZE_ADDRESS__)
  // x265 (behind libheif's HEVC encoder) keeps a few process-wide allocations it never frees;
  // they are the fixture's, not the code under test's.
  __lsan_disable();
#endif
  // heif_init and heif_deinit bracket every path here, the failing ones included.
  heif_init(nullptr);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* picture = nullptr;
  // The three steps short-circuit: a missing HEVC encoder or a failed image or plane allocation
  // skips encoding and leaves the result empty.
  if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok &&
      heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &picture).code ==
          heif_error_Ok &&
      heif_image_add_plane(picture, heif_channel_interleaved, image.width, image.height, 8).code == heif_error_Ok) {
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
    // Copies one row at a time because libheif picks its own plane stride, which may be wider than
    // the source's 4 × width bytes.
    for (int y = 0; y < image.height; ++y) std::memcpy(plane + y * stride, image.at(0, y), image.stride());
    heif_encoder_set_lossy_quality(encoder, 80);
    if (heif_context_encode_image(context, picture, encoder, nullptr, nullptr).code == heif_error_Ok) {
      heif_writer writer{};
      writer.writer_api_version = 1;
      writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
        auto* out = static_cast<Bytes*>(userdata);
        out->insert(out->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
      };
      heif_context_write(context, &writer, &result);
    }
  }
  if (picture) heif_image_release(picture);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(context);
  heif_deinit();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return result;
}

// Computes a bit-at-a-time CRC as PNG chunks carry it: it starts from all ones, folds in each byte
// low bit first, and inverts the result at the end.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// A valid small PNG whose header claims another size (the limits are checked from the header).
Bytes pngClaiming(std::uint32_t width, std::uint32_t height) {
  // A real 4 × 4 PNG keeps the signature, the chunk layout and the pixel data valid; only the size
  // in IHDR is rewritten.
  Bytes png = encodePngRgba(gradient(4, 4));
  auto put = [&](std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) png[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  // IHDR data starts at 16 (8-byte signature, 4-byte length, 4-byte type), with the width first
  // and the height at 20, both big-endian. The CRC follows the 13 data bytes, at 16 + 13 = 29.
  put(16, width);
  put(20, height);
  put(29, crc32(&png[12], 17));  // CRC over the chunk type and the 13 data bytes
  return png;
}

TEST(InspectImage, EveryFormatGivesSizeThumbnailAndPreview) {
  const RgbaImage source = gradient(320, 200);
  struct Case {
    const char* name;
    std::function<Bytes()> encode;
    StillImageFormat format;
    const char* previewMime;
  };
  const Case cases[] = {
      {"png", [&] { return encodePngRgba(source); }, StillImageFormat::kPng, "image/png"},
      {"jpeg", [&] { return encodeJpeg(source); }, StillImageFormat::kJpg, "image/jpeg"},
      {"webp", [&] { return codec::encodeWebp(source, 90, codec::Compression::kLossy); }, StillImageFormat::kWebp,
       "image/webp"},
      {"avif",
       [&] {
         // Encodes only when libavif has the AOM encoder; otherwise the empty bytes make the loop
         // skip this case.
         return avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) ? codec::encodeAvif(source, 90) : Bytes{};
       },
       StillImageFormat::kAvif, "image/avif"},
      {"heic", [&] { return encodeHeic(source); }, StillImageFormat::kHeic, "image/png"},
  };
  for (const Case& c : cases) {
    const Bytes encoded = c.encode();
    if (encoded.empty()) {
      std::printf("[  NOTE    ] no %s encoder here; case skipped\n", c.name);
      continue;
    }
    const SharedBytes file = shareBytes(Bytes(encoded));
    const InspectedImage inspected = inspectImage(file);
    EXPECT_EQ(inspected.format, c.format) << c.name;
    EXPECT_EQ(inspected.width, 320) << c.name;
    EXPECT_EQ(inspected.height, 200) << c.name;
    EXPECT_EQ(inspected.previewMimeType, c.previewMime) << c.name;
    // HEIC is the one format whose preview is a PNG of the decoded pixels, so only the other
    // formats must hand back the input itself.
    if (c.format != StillImageFormat::kHeic) {
      EXPECT_EQ(inspected.preview, file) << c.name;
    }

    const RgbaImage thumbnail = decodeStill(inspected.thumbnailPng, StillImageFormat::kPng);
    ASSERT_EQ(thumbnail.width, 160) << c.name;
    ASSERT_EQ(thumbnail.height, 100) << c.name;
    // The thumbnail shows the same gradient: compare a few points with the source's 2 × 2 mean.
    for (auto [x, y] : {std::pair{10, 10}, std::pair{80, 50}, std::pair{150, 90}}) {
      for (int ch = 0; ch < 3; ++ch) {
        // At a scale of one half, thumbnail pixel (x, y) covers source pixels 2x to 2x+1 and 2y to
        // 2y+1. For a linear gradient, the mean of the two diagonal corners equals the mean of all
        // four. The tolerance of 12 absorbs rounding and lossy coding.
        const int expected = (source.at(2 * x, 2 * y)[ch] + source.at(2 * x + 1, 2 * y + 1)[ch]) / 2;
        EXPECT_NEAR(thumbnail.at(x, y)[ch], expected, 12) << c.name << " at " << x << "," << y;
      }
    }
  }
}

TEST(InspectImage, ThumbnailSidesAreRoundedAndAtLeastOne) {
  struct Case {
    int width, height, thumbWidth, thumbHeight;
  };
  // 1000 × 3 scales by 0.16 to 160 × 0.48, which rounds to 0 and is raised to 1. 100 × 50 is
  // already within 160 and keeps its size. 333 × 1000 scales by 0.16 to 53.28 × 160, which rounds
  // to 53 × 160.
  for (const Case& c : {Case{1000, 3, 160, 1}, Case{100, 50, 100, 50}, Case{333, 1000, 53, 160}}) {
    const InspectedImage inspected = inspectImage(shareBytes(encodePngRgba(gradient(c.width, c.height))));
    const RgbaImage thumbnail = decodeStill(inspected.thumbnailPng, StillImageFormat::kPng);
    EXPECT_EQ(thumbnail.width, c.thumbWidth) << c.width << "x" << c.height;
    EXPECT_EQ(thumbnail.height, c.thumbHeight) << c.width << "x" << c.height;
  }
}

TEST(InspectImage, JpegSizeIsUpright) {
  const Bytes jpeg = encodeJpeg(gradient(120, 40));
  // The header-only inspection reads the same upright size without decoding.
  for (const auto inspect : {&inspectImage, &inspectImageHeader}) {
    // Orientation 6 turns the picture a quarter turn, so the stored 120 × 40 reports as 40 × 120;
    // orientation 1 leaves it as stored.
    const InspectedImage turned = inspect(shareBytes(withExifOrientation(jpeg, 6)));
    EXPECT_EQ(turned.width, 40);
    EXPECT_EQ(turned.height, 120);
    const InspectedImage plain = inspect(shareBytes(withExifOrientation(jpeg, 1)));
    EXPECT_EQ(plain.width, 120);
    EXPECT_EQ(plain.height, 40);
  }
}

TEST(InspectImage, HeaderInspectionGivesTheSizeFormatAndPreviewWithoutAThumbnail) {
  const RgbaImage picture = gradient(90, 30);
  const Bytes png = encodePngRgba(picture);
  const Bytes jpeg = withExifOrientation(encodeJpeg(picture), 8);
  const Bytes webp = codec::encodeWebp(picture, 80, codec::Compression::kLossy);
  struct Case {
    const char* name;
    const Bytes& file;
    bool thumbnail;  // formats without a header-only path are inspected in full
  };
  // PNG and JPEG are read from the header and come back without a thumbnail. WebP has no
  // header-only path, so it goes through full inspection and keeps its thumbnail.
  const Case cases[] = {{"png", png, false}, {"jpeg", jpeg, false}, {"webp", webp, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedBytes file = shareBytes(Bytes(c.file));
    const InspectedImage full = inspectImage(file);
    const InspectedImage header = inspectImageHeader(file);
    EXPECT_EQ(header.format, full.format);
    EXPECT_EQ(header.width, full.width);
    EXPECT_EQ(header.height, full.height);
    EXPECT_EQ(header.preview, file);
    EXPECT_EQ(header.previewMimeType, full.previewMimeType);
    EXPECT_EQ(header.thumbnailPng.empty(), !c.thumbnail);
  }
}

TEST(InspectImage, LimitsAndUndecodableFiles) {
  struct Case {
    const char* name;
    Bytes file;
    std::string message;
  };
  // 8001 × 8000 = 64,008,000 pixels passes the side limit but exceeds 64,000,000. 16385 × 1 has
  // few pixels, but one side is above 16,384. The corrupt PNG ends after the IHDR chunk header
  // with no data. The corrupt WebP has valid RIFF and chunk tags over garbage.
  const Case cases[] = {
      {"over 64 MP", pngClaiming(8001, 8000),
       "This image is 8001 \u00d7 8000 pixels. Choose a photo up to 64 megapixels and 16,384 pixels per side."},
      {"side over 16,384", pngClaiming(16385, 1),
       "This image is 16385 \u00d7 1 pixels. Choose a photo up to 64 megapixels and 16,384 pixels per side."},
      {"corrupt png", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'},
       "Image cannot be decoded."},
      {"corrupt webp", bytesFromString(std::string_view("RIFF\x10\0\0\0WEBPVP8 garbage!", 23)), "Image cannot be decoded."},
      {"not an image", bytesFromString("hello"), "Choose a static PNG, JPEG, WebP, AVIF or HEIC image."},
  };
  for (const Case& c : cases) {
    // Both entry points must fail with the same message for every case, sniffer failures included.
    EXPECT_EQ(failureOf([&] { inspectImage(shareBytes(Bytes(c.file))); }), c.message) << c.name;
    EXPECT_EQ(failureOf([&] { inspectImageHeader(shareBytes(Bytes(c.file))); }), c.message) << c.name;
  }
}

}  // namespace
}  // namespace zezido::still
