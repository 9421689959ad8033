/*
 * Reads JPEG headers and EXIF orientation, decodes JPEGs to upright RGBA, and decodes YCbCr JPEGs
 * into caller-owned 4:2:0 planes. Each entry point opens its own turbojpeg handle, held by
 * TurboJpegPtr so that it is destroyed on every return and on every fail. Orientation comes from a
 * byte-level walk of the segments before the scan, apart from turbojpeg. decodeJpeg applies that
 * orientation after decoding; decodeJpegYuv420 does not, and it needs the stored size to equal the
 * planes' size. Fatal turbojpeg errors raise the caller's failure message, while warnings leave
 * the partly decoded picture.
 */
#include "engine/codec/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/common/error.h"

namespace zezido::codec {
namespace {

// Lets unique_ptr own a turbojpeg handle, so tjDestroy runs on every exit, including the throws
// from fail().
struct TurboJpegDeleter {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using TurboJpegPtr = std::unique_ptr<void, TurboJpegDeleter>;

std::uint32_t readBe32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
// The TIFF header chooses the byte order; JPEG segment lengths are always read with bigEndian
// true.
std::uint16_t readU16(const std::uint8_t* p, bool bigEndian) noexcept {
  return bigEndian ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
                   : static_cast<std::uint16_t>((p[1] << 8) | p[0]);
}
std::uint32_t readU32(const std::uint8_t* p, bool bigEndian) noexcept {
  return bigEndian ? readBe32(p)
                   : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                         (std::uint32_t{p[1]} << 8) | std::uint32_t{p[0]};
}

// The size test comes first, so memcmp never reads past the end; text that would run past the end
// gives false.
bool startsWith(ByteView bytes, std::size_t offset, std::string_view text) noexcept {
  return bytes.size() >= offset + text.size() &&
         std::memcmp(bytes.data() + offset, text.data(), text.size()) == 0;
}

// Orientation tag 0x0112 in IFD0 of a TIFF block (the payload of an Exif APP1 after "Exif\0\0").
int orientationFromTiff(ByteView tiff) noexcept {
  // A short block, an unknown byte order, an IFD out of range, a truncated entry or a tag that is
  // not a SHORT all give 1, the upright default.
  if (tiff.size() < 8) return 1;
  bool bigEndian = false;
  if (startsWith(tiff, 0, "MM")) {
    bigEndian = true;
  } else if (!startsWith(tiff, 0, "II")) {
    return 1;
  }
  // The IFD0 offset is relative to the start of the TIFF block; the test's block writes 8, right
  // after the 8-byte header.
  const std::uint32_t ifd = readU32(tiff.data() + 4, bigEndian);
  // The offset is checked on its own before the subtraction, so the two-byte entry count can
  // always be read.
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
  const std::uint16_t count = readU16(tiff.data() + ifd, bigEndian);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each entry is 12 bytes (tag, type, count, value); a SHORT value sits in the first two bytes
    // of the value field, at entry + 8.
    const std::size_t entry = ifd + 2 + std::size_t{i} * 12;
    if (entry + 12 > tiff.size()) return 1;
    if (readU16(tiff.data() + entry, bigEndian) != 0x0112) continue;
    const std::uint16_t type = readU16(tiff.data() + entry + 2, bigEndian);
    if (type != 3) return 1;  // SHORT
    const int value = readU16(tiff.data() + entry + 8, bigEndian);
    // Values outside 1 to 8 fall back to 1.
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

// The chroma layouts decodeJpegYuv420 turns into 4:2:0.
bool chromaReadable(int subsampling) noexcept {
  return subsampling == TJSAMP_420 || subsampling == TJSAMP_422 || subsampling == TJSAMP_444 ||
         subsampling == TJSAMP_440;
}

// Averages a chroma plane of `width` × `height` samples over `fx` × `fy` blocks into `out`
// (((width + fx - 1) / fx) × ((height + fy - 1) / fy) samples); a block cut by the right or bottom
// edge repeats the edge's last sample.
void averageChroma(const std::uint8_t* in, int width, int height, int fx, int fy,
                   std::uint8_t* out, int outStride) {
  const int outWidth = (width + fx - 1) / fx;
  const int outHeight = (height + fy - 1) / fy;
  const int count = fx * fy;
  for (int y = 0; y < outHeight; ++y) {
    const std::uint8_t* row0 = in + static_cast<std::size_t>(y * fy) * width;
    const std::uint8_t* row1 = in + static_cast<std::size_t>(std::min(y * fy + fy - 1, height - 1)) * width;
    std::uint8_t* target = out + static_cast<std::size_t>(y) * outStride;
    for (int x = 0; x < outWidth; ++x) {
      const int x0 = x * fx;
      const int x1 = std::min(x0 + fx - 1, width - 1);
      // Edge blocks count their repeated sample twice, so the sum always has fx × fy terms and
      // matches count.
      int sum = row0[x0] + (fy == 2 ? row1[x0] : 0);
      if (fx == 2) sum += row0[x1] + (fy == 2 ? row1[x1] : 0);
      // Adding count / 2 rounds to the nearest value: samples 10, 11, 11, 11 sum to 43, and (43 +
      // 2) / 4 gives 11.
      target[x] = static_cast<std::uint8_t>((sum + count / 2) / count);
    }
  }
}

}  // namespace

int jpegExifOrientation(ByteView bytes) noexcept {
  // Bytes that do not start with SOI give 1.
  if (bytes.size() < 4 || bytes[0] != 0xff || bytes[1] != 0xd8) return 1;
  std::size_t pos = 2;
  while (pos + 4 <= bytes.size()) {
    if (bytes[pos] != 0xff) return 1;
    const std::uint8_t marker = bytes[pos + 1];
    // Marker padding: skip one 0xff and read the marker again at the next byte.
    if (marker == 0xff) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xda || marker == 0xd9) return 1;  // image data starts: no EXIF before it
    // The length counts its own two bytes but not the marker, so the payload starts at pos + 4 and
    // holds length - 2 bytes, and the next marker sits at pos + 2 + length.
    const std::size_t length = readU16(bytes.data() + pos + 2, true);
    if (length < 2 || pos + 2 + length > bytes.size()) return 1;
    const ByteView payload = bytes.subspan(pos + 4, length - 2);
    // Only the first Exif APP1 is read; its result is returned even when it is 1.
    if (marker == 0xe1 && payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
      return orientationFromTiff(payload.subspan(6));
    }
    pos += 2 + length;
  }
  return 1;
}

RgbaImage applyExifOrientation(RgbaImage image, int orientation) {
  // Orientation 1 and out-of-range values return the moved image as it is.
  if (orientation < 2 || orientation > 8) return image;
  const int w = image.width;
  const int h = image.height;
  // Orientations 5 to 8 transpose, so a 30 × 20 picture with orientation 6 becomes 20 × 30.
  const bool swap = orientation >= 5;
  RgbaImage out(swap ? h : w, swap ? w : h);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // (sx, sy) is the source pixel for output (x, y); for orientation 6, output (0, 0) takes
      // source (0, h - 1), the bottom-left pixel.
      int sx = x;
      int sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(out.at(x, y), image.at(sx, sy), 4);
    }
  }
  return out;
}

std::optional<JpegHeader> readJpegHeader(ByteView bytes) {
  // Only a failure to create the handle throws; a header that does not read, or one with a size of
  // zero or less, gives nullopt.
  TurboJpegPtr handle(tjInitDecompress());
  if (!handle) fail("Out of memory.");
  JpegHeader header;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                          &header.width, &header.height, &subsampling, &colourspace) != 0 ||
      header.width <= 0 || header.height <= 0) {
    return std::nullopt;
  }
  header.cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
  // True only for the colourspace and chroma layouts that decodeJpegYuv420 accepts; greyscale
  // files are false.
  header.ycbcr = colourspace == TJCS_YCbCr && chromaReadable(subsampling);
  // The width and height are the stored size, not the upright one; orientation is reported apart.
  header.orientation = jpegExifOrientation(bytes);
  return header;
}

RgbaImage decodeJpeg(ByteView bytes, const SizeCheck& checkSize, const char* failureMessage) {
  TurboJpegPtr handle(tjInitDecompress());
  if (!handle) fail("Out of memory.");
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());  // turbojpeg 2 takes non-const
  const auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colourspace) !=
      0) {
    fail(failureMessage);
  }
  // Runs on the stored size before the pixel buffer is allocated.
  checkSize(width, height);
  RgbaImage image(width, height);
  if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
    // turbojpeg cannot turn CMYK into RGB itself. Adobe writes the channels inverted.
    Bytes cmyk(static_cast<std::size_t>(width) * height * 4);
    if (tjDecompress2(handle.get(), data, size, cmyk.data(), width, 0, height, TJPF_CMYK, 0) != 0 &&
        tjGetErrorCode(handle.get()) == TJERR_FATAL) {
      fail(failureMessage);
    }
    for (std::size_t i = 0; i < cmyk.size(); i += 4) {
      const int k = cmyk[i + 3];
      // Each stored channel is scaled by K / 255 with rounding: 255 with K 128 gives (32640 + 127)
      // / 255, which is 128.
      for (int c = 0; c < 3; ++c) image.pixels[i + c] = static_cast<std::uint8_t>((cmyk[i + c] * k + 127) / 255);
      image.pixels[i + 3] = 255;
    }
  } else if (tjDecompress2(handle.get(), data, size, image.pixels.data(), width, 0, height,
                           TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0 &&
             tjGetErrorCode(handle.get()) == TJERR_FATAL) {
    // Warnings (a truncated scan, say) still leave a usable picture, as in browsers.
    fail(failureMessage);
  }
  // The returned size is swapped for orientations 5 to 8.
  return applyExifOrientation(std::move(image), jpegExifOrientation(bytes));
}

void decodeJpegYuv420(ByteView bytes, const Yuv420Planes& planes, const char* failureMessage) {
  TurboJpegPtr handle(tjInitDecompress());
  if (!handle) fail("Out of memory.");
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());  // turbojpeg 2 takes non-const
  const auto size = static_cast<unsigned long>(bytes.size());
  // Refuses anything but YCbCr in the four readable layouts, and any stored size that differs from
  // the planes.
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colourspace) !=
          0 ||
      colourspace != TJCS_YCbCr || !chromaReadable(subsampling) || width != planes.width ||
      height != planes.height) {
    fail(failureMessage);
  }
  // turbojpeg writes whole MCUs: the luma plane is padded to the chroma's multiple (62 × 42 for a
  // 4:2:0 picture of 61 × 41). Luma goes straight into the target plane when that fits there, and
  // 4:2:0 chroma always does; otherwise a plane is decoded apart and copied or averaged.
  const int lumaWidth = tjPlaneWidth(0, width, subsampling);
  const int lumaHeight = tjPlaneHeight(0, height, subsampling);
  const int chromaWidth = tjPlaneWidth(1, width, subsampling);
  const int chromaHeight = tjPlaneHeight(1, height, subsampling);
  // For a 4:2:0 picture of odd height the padded luma (42 rows for 41) does not fit, so it is
  // decoded apart.
  const bool lumaDirect = lumaWidth <= planes.strides[0] && lumaHeight <= height;
  const bool chromaDirect = subsampling == TJSAMP_420;
  Bytes luma(lumaDirect ? 0 : static_cast<std::size_t>(lumaWidth) * lumaHeight);
  // One buffer holds both chroma planes, with Cr in its second half.
  Bytes chroma(chromaDirect ? 0 : static_cast<std::size_t>(chromaWidth) * chromaHeight * 2);
  unsigned char* targets[3] = {planes.planes[0], planes.planes[1], planes.planes[2]};
  int strides[3] = {planes.strides[0], planes.strides[1], planes.strides[2]};
  if (!lumaDirect) {
    targets[0] = luma.data();
    strides[0] = lumaWidth;
  }
  if (!chromaDirect) {
    targets[1] = chroma.data();
    targets[2] = chroma.data() + chroma.size() / 2;
    strides[1] = strides[2] = chromaWidth;
  }
  if (tjDecompressToYUVPlanes(handle.get(), data, size, targets, width, strides, height,
                              TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(handle.get()) == TJERR_FATAL) {
    // Warnings (a truncated scan, say) still leave a usable picture, as in browsers.
    fail(failureMessage);
  }
  // Copies only width bytes per row and height rows, dropping the MCU padding.
  if (!lumaDirect) {
    for (int y = 0; y < height; ++y) {
      std::memcpy(planes.planes[0] + static_cast<std::size_t>(y) * planes.strides[0],
                  luma.data() + static_cast<std::size_t>(y) * lumaWidth, static_cast<std::size_t>(width));
    }
  }
  if (chromaDirect) return;
  // A factor is 2 only on an axis where chroma still has full luma resolution. For 61 × 41: 4:4:4
  // gives fx and fy of 2 (61 > 62 is false for halved widths, 122 > 62 here); 4:2:2 gives fx 1 (62
  // > 62 is false) and fy 2; 4:4:0 gives fx 2 and fy 1.
  const int fx = chromaWidth * 2 > width + 1 ? 2 : 1;
  const int fy = chromaHeight * 2 > height + 1 ? 2 : 1;
  for (int c = 1; c <= 2; ++c) {
    averageChroma(targets[c], chromaWidth, chromaHeight, fx, fy, planes.planes[c], planes.strides[c]);
  }
}

}  // namespace zezido::codec
