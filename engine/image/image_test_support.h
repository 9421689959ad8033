/*
 * Builds test inputs for the image pipeline and checks for its results. It makes solid RGBA
 * pictures, a PNG with a transparent quarter, a JPEG carrying an Exif orientation segment and
 * encoded video clips, and wraps them in SourceItems. Pixel helpers read and write straight RGBA
 * at a coordinate, while pixelNear and meanDifference compare results with a tolerance for gtest
 * assertions. stillItem and videoItem take their facts from the arguments, so callers must pass
 * the size and timing that match the bytes.
 */
#pragma once
// Pictures and items made in code for the image pipeline's tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/common/bytes.h"
#include "engine/common/rgba.h"
#include "engine/image/render.h"
#include "engine/image/still_codecs.h"
#include "engine/image/surface.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/settings/settings.h"

namespace zezido::image::testing {

using Pixel = std::array<int, 4>;  // straight R, G, B, A

// Pixels are four bytes each in R, G, B, A order, hence the step of 4; channel values outside
// 0–255 wrap when cast to a byte.
inline RgbaImage solidImage(int width, int height, Pixel colour) {
  RgbaImage image(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    for (int c = 0; c < 4; ++c) image.pixels[i + c] = static_cast<std::uint8_t>(colour[c]);
  }
  return image;
}

inline void setPixel(RgbaImage& image, int x, int y, Pixel colour) {
  for (int c = 0; c < 4; ++c) image.at(x, y)[c] = static_cast<std::uint8_t>(colour[c]);
}

inline Pixel pixelAt(const RgbaImage& image, int x, int y) {
  const std::uint8_t* p = image.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}
// Converts the whole surface on every call, so tests reading many pixels can convert once and use
// the RgbaImage overload.
inline Pixel pixelAt(const Surface& surface, int x, int y) {
  return pixelAt(surface.toRgba(), x, y);
}

// Fails on the first channel, alpha included, that differs by more than tolerance: (12,20,30,255)
// against (10,20,30,255) passes with tolerance 2 and fails with 1.
inline ::testing::AssertionResult pixelNear(Pixel actual, Pixel expected, int tolerance) {
  for (int c = 0; c < 4; ++c) {
    if (std::abs(actual[c] - expected[c]) > tolerance) {
      return ::testing::AssertionFailure()
             << "pixel (" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", "
             << actual[3] << ") is not within " << tolerance << " of (" << expected[0] << ", "
             << expected[1] << ", " << expected[2] << ", " << expected[3] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Mean absolute difference per channel of two pictures of the same size.
inline double meanDifference(const RgbaImage& a, const RgbaImage& b) {
  // A size mismatch returns 1e9, far above the largest possible mean of 255, so any threshold
  // check fails.
  if (a.width != b.width || a.height != b.height) return 1e9;
  double total = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) total += std::abs(a.pixels[i] - b.pixels[i]);
  return total / static_cast<double>(a.pixels.size());
}

// A 16:9 PNG still: opaque blue with a transparent top-left quarter.
inline SharedBytes pngWithTransparency(int width = 64, int height = 36) {
  RgbaImage image = solidImage(width, height, {0, 0, 255, 255});
  // Integer halving rounds down: the default 64×36 clears a 32×18 block, and 65×37 also clears
  // 32×18.
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) setPixel(image, x, y, {0, 0, 0, 0});
  }
  return shareBytes(encodePng(image));
}

// A JPEG with an Exif APP1 segment carrying `orientation`, placed right after SOI.
inline Bytes jpegWithOrientation(const RgbaImage& image, int orientation, bool bigEndian) {
  const Bytes plain = encodeJpeg(image, 0.95);
  // The orientation is narrowed to one byte; the bigEndian flag picks which TIFF byte order the
  // reader under test must handle.
  Bytes tiff = bigEndian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                                 0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0}
                         : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                 static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
  Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  // A JPEG segment length counts its own two length bytes but not the marker, hence the +2, and it
  // is stored high byte first.
  const std::size_t length = payload.size() + 2;
  Bytes out = {0xff, 0xd8, 0xff, 0xe1, static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length & 0xff)};
  out.insert(out.end(), payload.begin(), payload.end());
  // Skips the encoded JPEG's own SOI marker, since a new one was written at the start.
  out.insert(out.end(), plain.begin() + 2, plain.end());
  return out;
}

// No preview is set, so framePicture in render.cpp decodes this item from its file through
// grabFrame.
inline SourceItem stillItem(SharedBytes png, int width, int height) {
  SourceItem item;
  item.facts.kind = ItemKind::kImage;
  item.facts.width = width;
  item.facts.height = height;
  item.facts.inputFormat = "PNG";
  item.file = std::move(png);
  item.mimeType = "image/png";
  return item;
}

// A video clip made with FFmpeg's encoders: MPEG-4 Part 2 (key frame every 12 frames) in
// Matroska (MP4 when rotated: it carries the display matrix), the clip maker's moving gradient.
// Empty when the encoder is missing.
inline SharedBytes videoClip(int width, int height, int frameRate, int frameCount,
                             int rotationDegrees = 0) {
  media::testing::ClipSpec spec;
  spec.muxer = rotationDegrees == 0 ? "matroska" : "mp4";
  media::testing::VideoTrackSpec video;
  video.encoder = "mpeg4";
  video.width = width;
  video.height = height;
  video.frameRate = frameRate;
  video.frameCount = frameCount;
  video.rotationDegrees = rotationDegrees;
  spec.video.push_back(video);
  if (!media::testing::encodersAvailable(spec)) return nullptr;
  return shareBytes(media::testing::makeClip(spec));
}

inline SourceItem videoItem(SharedBytes clip, int width, int height, double durationSeconds,
                            double frameRate) {
  SourceItem item;
  item.facts.kind = ItemKind::kVideo;
  item.facts.width = width;
  item.facts.height = height;
  item.facts.durationSeconds = durationSeconds;
  item.facts.frameRate = frameRate;
  item.facts.inputFormat = "Matroska";
  item.file = std::move(clip);
  item.mimeType = "video/x-matroska";
  return item;
}

}  // namespace zezido::image::testing
