/*
 * Decodes PNG, JPEG, WebP, AVIF and HEIC stills into RGBA buffers, enforces size limits, builds
 * PNG thumbnails and picks the preview that is sent on. inspectImage sniffs the format, fully
 * decodes through decodeStill, downscales to a thumbnail with scaleDown and encodes it with
 * encodePngRgba. inspectImageHeader reads only the header for PNG and for JPEG that is not CMYK or
 * YCCK, and hands every other file to inspectImage. JPEG pixels are rotated after decoding
 * according to the EXIF orientation found by exifOrientation. Errors go through fail, most with
 * kUndecodable.
 */
#include "engine/still/inspect.h"

#include <libheif/heif.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "engine/codec/codecs.h"
#include "engine/common/error.h"
#include "engine/media/heif_handles.h"

namespace zezido::still {
namespace {

constexpr const char* kUndecodable = "Image cannot be decoded.";

// The pixel product is computed in 64 bits so that large sides cannot overflow int. A 20000 × 100
// image fails on the side limit even though its area is small.
void checkInspectLimits(int width, int height) {
  if (static_cast<std::int64_t>(width) * height > kMaxInspectPixels || width > kMaxInspectSide ||
      height > kMaxInspectSide) {
    fail("This image is " + std::to_string(width) + " \u00d7 " + std::to_string(height) +
         " pixels. Choose a photo up to 64 megapixels and 16,384 pixels per side.");
  }
}

// --- PNG (libpng's simplified API) --------------------------------------------------------------

struct PngImageDeleter {
  // png_image_free releases libpng's internal state and must run before delete frees the struct
  // allocated in makePngImage.
  void operator()(png_image* image) const noexcept {
    png_image_free(image);
    delete image;
  }
};
using PngImagePtr = std::unique_ptr<png_image, PngImageDeleter>;

// libpng's simplified API needs a zeroed png_image with version set before any begin-read or write
// call.
PngImagePtr makePngImage() {
  auto image = PngImagePtr(new png_image);
  std::memset(image.get(), 0, sizeof(png_image));
  image->version = PNG_IMAGE_VERSION;
  return image;
}

// Only the header is read first, so the limits are checked before the full RGBA buffer is
// allocated. Setting PNG_FORMAT_RGBA makes libpng convert gray, palette and 16-bit input to 8-bit
// RGBA rows of image.stride() bytes.
RgbaImage decodePng(ByteView file) {
  PngImagePtr png = makePngImage();
  if (!png_image_begin_read_from_memory(png.get(), file.data(), file.size())) fail(kUndecodable);
  checkInspectLimits(static_cast<int>(png->width), static_cast<int>(png->height));
  png->format = PNG_FORMAT_RGBA;
  RgbaImage image(static_cast<int>(png->width), static_cast<int>(png->height));
  if (!png_image_finish_read(png.get(), nullptr, image.pixels.data(), static_cast<png_int_32>(image.stride()),
                             nullptr)) {
    fail(kUndecodable);
  }
  return image;
}

// --- JPEG (TurboJPEG) -------------------------------------------------------------------------

struct TurboJpegDeleter {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using TurboJpegPtr = std::unique_ptr<void, TurboJpegDeleter>;

// Example: bytes 01 12 give 0x0112 big-endian and 0x1201 little-endian.
std::uint16_t readU16(const std::uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}
std::uint32_t readU32(const std::uint8_t* p, bool bigEndian) {
  return bigEndian ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]
                   : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// The EXIF orientation (1 to 8) of a JPEG, 1 when absent or unreadable.
int exifOrientation(ByteView file) {
  // Starts past the two-byte start-of-image marker. Each segment is FF, a marker byte and a
  // big-endian length that counts its own two bytes, so the next segment begins at offset + 2 +
  // length. The walk stops at the first byte that is not FF.
  std::size_t offset = 2;
  while (offset + 4 <= file.size() && file[offset] == 0xFF) {
    const std::uint8_t marker = file[offset + 1];
    const std::size_t length = readU16(&file[offset + 2], true);
    if (marker == 0xDA || length < 2) break;  // start of scan: no more metadata
    const std::size_t body = offset + 4;
    const std::size_t end = offset + 2 + length;
    if (end > file.size()) break;
    // An APP1 body must hold the 6-byte "Exif\0\0" identifier plus an 8-byte TIFF header: a
    // byte-order mark ('M' for big-endian, otherwise little-endian) and, at byte 4, the offset of
    // the first IFD. Only the first Exif segment is read.
    if (marker == 0xE1 && end - body >= 14 && asText(file.subspan(body, 6)) == std::string_view("Exif\0\0", 6)) {
      const ByteView tiff = file.subspan(body + 6, end - body - 6);
      const bool big = tiff[0] == 'M';
      const std::size_t ifd = readU32(&tiff[4], big);
      if (ifd + 2 > tiff.size()) return 1;
      const std::size_t count = readU16(&tiff[ifd], big);
      // Each IFD entry is 12 bytes: tag, type, count, then a 4-byte value field whose first two
      // bytes hold a SHORT. Tag 0x0112 is the EXIF orientation.
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + i * 12;
        if (entry + 12 > tiff.size()) break;
        if (readU16(&tiff[entry], big) == 0x0112) {
          const int value = readU16(&tiff[entry + 8], big);
          return value >= 1 && value <= 8 ? value : 1;
        }
      }
      return 1;
    }
    offset = end;
  }
  return 1;
}

// Maps each source pixel (x, y) to (ox, oy) in the output, whose width and height are swapped for
// orientations 5 to 8. Example: orientation 6 on a 4 × 2 image gives a 2 × 4 output, and source
// (0, 0) lands at (1, 0), the top-right, which is a clockwise quarter turn.
RgbaImage orient(RgbaImage image, int orientation) {
  if (orientation <= 1) return image;
  const bool swap = orientation >= 5;
  RgbaImage out(swap ? image.height : image.width, swap ? image.width : image.height);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      int ox = x;
      int oy = y;
      const int w = image.width - 1;
      const int h = image.height - 1;
      switch (orientation) {
        case 2: ox = w - x; break;
        case 3: ox = w - x; oy = h - y; break;
        case 4: oy = h - y; break;
        case 5: ox = y; oy = x; break;
        case 6: ox = h - y; oy = x; break;
        case 7: ox = h - y; oy = w - x; break;
        case 8: ox = y; oy = w - x; break;
        default: break;
      }
      std::memcpy(out.at(ox, oy), image.at(x, y), 4);
    }
  }
  return out;
}

// A decompressor with the file's header read; fails with kUndecodable.
struct OpenedJpeg {
  TurboJpegPtr handle;
  int width = 0;
  int height = 0;
  int colorspace = 0;
};
// Reads only the header. The colorspace is kept so callers can spot CMYK and YCCK, and the
// subsampling is read but discarded.
OpenedJpeg openJpeg(ByteView file) {
  OpenedJpeg jpeg{TurboJpegPtr(tjInitDecompress())};
  if (!jpeg.handle) fail(kUndecodable);
  int subsampling = 0;
  if (tjDecompressHeader3(jpeg.handle.get(), file.data(), static_cast<unsigned long>(file.size()),
                          &jpeg.width, &jpeg.height, &subsampling, &jpeg.colorspace) != 0 ||
      jpeg.width <= 0 || jpeg.height <= 0) {
    fail(kUndecodable);
  }
  return jpeg;
}

RgbaImage decodeJpeg(ByteView file) {
  OpenedJpeg jpeg = openJpeg(file);
  TurboJpegPtr& handle = jpeg.handle;
  const int width = jpeg.width;
  const int height = jpeg.height;
  const int orientation = exifOrientation(file);
  if (orientation >= 5) checkInspectLimits(height, width); else checkInspectLimits(width, height);
  RgbaImage image(width, height);
  // A nonzero return is tolerated unless libjpeg-turbo reports it as fatal, so warnings such as
  // those for damaged data still yield the pixels it decoded.
  if (tjDecompress2(handle.get(), file.data(), static_cast<unsigned long>(file.size()), image.pixels.data(), width,
                    static_cast<int>(image.stride()), height, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(handle.get()) == TJERR_FATAL) {
    fail(kUndecodable);
  }
  // Rotation happens after decoding because TurboJPEG does not apply the EXIF orientation.
  return orient(std::move(image), orientation);
}

// --- HEIC (libheif) ---------------------------------------------------------------------------

// libheif asks every user to bracket its use with heif_init/heif_deinit (reference counted); the
// plugins it loads are released when the last user finishes.
class HeifLibrary {
 public:
  // Copying is deleted so that each object makes exactly one heif_init and one heif_deinit call.
  HeifLibrary() { heif_init(nullptr); }
  HeifLibrary(const HeifLibrary&) = delete;
  HeifLibrary& operator=(const HeifLibrary&) = delete;
  ~HeifLibrary() { heif_deinit(); }
};

RgbaImage decodeHeic(ByteView file) {
  const HeifLibrary library;  // destroyed last, after every handle below
  media::HeifContextPtr context(heif_context_alloc());
  if (!context) fail(kUndecodable);
  // The without-copy read keeps pointing into file, which therefore has to outlive context. Here
  // both last for the whole call.
  if (heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr).code !=
      heif_error_Ok) {
    fail(kUndecodable);
  }
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) fail(kUndecodable);
  media::HeifHandlePtr handle(rawHandle);
  // Checked on the header's size before decoding, so oversized images are rejected without
  // decoding them.
  checkInspectLimits(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
  heif_image* rawImage = nullptr;
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
      heif_error_Ok) {
    fail(kUndecodable);
  }
  media::HeifImagePtr decoded(rawImage);
  const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  if (!plane || width <= 0 || height <= 0) fail(kUndecodable);
  // Checked again on the decoded plane, because these dimensions size the buffer and the copy
  // below.
  checkInspectLimits(width, height);
  RgbaImage image(width, height);
  // libheif's stride may exceed width × 4, so rows are copied one at a time with the destination's
  // packed stride.
  for (int y = 0; y < height; ++y) std::memcpy(image.at(0, y), plane + static_cast<std::size_t>(y) * stride, image.stride());
  return image;
}

// Example: 2.5 becomes 3 and 2.4 becomes 2.
int roundHalfUp(double value) { return static_cast<int>(std::floor(value + 0.5)); }

}  // namespace

RgbaImage decodeStill(ByteView file, StillImageFormat format) {
  const auto check = [](int width, int height) { checkInspectLimits(width, height); };
  switch (format) {
    case StillImageFormat::kPng: return decodePng(file);
    case StillImageFormat::kJpg: return decodeJpeg(file);
    case StillImageFormat::kWebp: return codec::decodeWebp(file, check, kUndecodable);
    case StillImageFormat::kAvif: return codec::decodeAvif(file, check, kUndecodable);
    case StillImageFormat::kHeic: return decodeHeic(file);
  }
  // Reached only when format matches no case above.
  fail(kUndecodable);
}

// Area-averaging downscale with alpha weighting (transparent pixels do not darken edges).
RgbaImage scaleDown(const RgbaImage& image, int width, int height) {
  RgbaImage out(width, height);
  for (int oy = 0; oy < height; ++oy) {
    // Output row oy averages source rows [y0, y1). Example: 1000 rows scaled to 300 gives rows 0–2
    // for oy 0 and 3–5 for oy 1. The max keeps at least one source row when upscaling.
    const int y0 = static_cast<int>(static_cast<std::int64_t>(oy) * image.height / height);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(oy + 1) * image.height / height));
    for (int ox = 0; ox < width; ++ox) {
      const int x0 = static_cast<int>(static_cast<std::int64_t>(ox) * image.width / width);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(ox + 1) * image.width / width));
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < std::min(y1, image.height); ++y) {
        const std::uint8_t* p = image.at(x0, y);
        for (int x = x0; x < std::min(x1, image.width); ++x, p += 4) {
          // Colour is weighted by alpha, so fully transparent pixels contribute nothing. Example:
          // opaque white beside transparent black gives colour 255 × 255 / 255 = 255 and alpha
          // (255 + 1) / 2 = 128.
          sum[0] += std::uint64_t{p[0]} * p[3];
          sum[1] += std::uint64_t{p[1]} * p[3];
          sum[2] += std::uint64_t{p[2]} * p[3];
          sum[3] += p[3];
        }
      }
      const std::uint64_t count =
          static_cast<std::uint64_t>(std::min(y1, image.height) - y0) * (std::min(x1, image.width) - x0);
      std::uint8_t* q = out.at(ox, oy);
      // Colour is the rounded alpha-weighted mean. An all-transparent block yields black.
      for (int c = 0; c < 3; ++c) q[c] = sum[3] ? static_cast<std::uint8_t>((sum[c] + sum[3] / 2) / sum[3]) : 0;
      q[3] = static_cast<std::uint8_t>((sum[3] + count / 2) / count);
    }
  }
  return out;
}

// The first call, made with a null buffer, only reports the needed size. The second writes into a
// buffer of that size, and the resize trims it to the bytes actually written.
Bytes encodePngRgba(const RgbaImage& image) {
  PngImagePtr png = makePngImage();
  png->width = static_cast<png_uint_32>(image.width);
  png->height = static_cast<png_uint_32>(image.height);
  png->format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(png.get(), nullptr, &size, 0, image.pixels.data(),
                                 static_cast<png_int_32>(image.stride()), nullptr)) {
    fail("Image encoding failed.");
  }
  Bytes out(size);
  if (!png_image_write_to_memory(png.get(), out.data(), &size, 0, image.pixels.data(),
                                 static_cast<png_int_32>(image.stride()), nullptr)) {
    fail("Image encoding failed.");
  }
  out.resize(size);
  return out;
}

// For PNG and for JPEG that is not CMYK or YCCK, reports the dimensions without decoding and uses
// the file itself as preview. No thumbnail is made. A null file is sniffed as an empty view.
InspectedImage inspectImageHeader(const SharedBytes& file) {
  const ByteView bytes = file ? ByteView(*file) : ByteView();
  InspectedImage result;
  result.format = sniffImageFormat(bytes);
  if (result.format == StillImageFormat::kPng) {
    PngImagePtr png = makePngImage();
    if (!png_image_begin_read_from_memory(png.get(), bytes.data(), bytes.size())) fail(kUndecodable);
    result.width = static_cast<int>(png->width);
    result.height = static_cast<int>(png->height);
    checkInspectLimits(result.width, result.height);
  } else if (result.format == StillImageFormat::kJpg) {
    const OpenedJpeg jpeg = openJpeg(bytes);
    // CMYK pictures are decoded at intake, as inspectImage does.
    if (jpeg.colorspace == TJCS_CMYK || jpeg.colorspace == TJCS_YCCK) return inspectImage(file);
    // Orientations 5 to 8 turn the picture a quarter, so the reported width and height are those
    // after rotation.
    const bool swap = exifOrientation(bytes) >= 5;
    result.width = swap ? jpeg.height : jpeg.width;
    result.height = swap ? jpeg.width : jpeg.height;
    checkInspectLimits(result.width, result.height);
  } else {
    return inspectImage(file);
  }
  // Catches zero or negative dimensions, which the limit check lets through.
  if (result.width <= 0 || result.height <= 0) fail(kUndecodable);
  result.preview = file;
  result.previewMimeType = stillImageMimeType(result.format);
  return result;
}

InspectedImage inspectImage(const SharedBytes& file) {
  const ByteView bytes = file ? ByteView(*file) : ByteView();
  InspectedImage result;
  result.format = sniffImageFormat(bytes);
  const RgbaImage image = decodeStill(bytes, result.format);
  if (image.empty()) fail(kUndecodable);
  result.width = image.width;
  result.height = image.height;

  // Example: a 3000 × 2000 image gets scale kThumbnailSide / 3000, so the thumbnail is
  // kThumbnailSide wide and two thirds of that tall. Images no larger than kThumbnailSide keep
  // scale 1.
  const double scale = std::min(1.0, static_cast<double>(kThumbnailSide) / std::max(image.width, image.height));
  // The max of 1 keeps very thin images, such as 10000 × 1, from rounding to a zero side.
  const int thumbWidth = std::max(1, roundHalfUp(image.width * scale));
  const int thumbHeight = std::max(1, roundHalfUp(image.height * scale));
  result.thumbnailPng = encodePngRgba(scale < 1.0 ? scaleDown(image, thumbWidth, thumbHeight) : image);

  if (result.format == StillImageFormat::kHeic) {
    // The page cannot show HEIC itself; it gets the decoded pixels.
    result.preview = shareBytes(encodePngRgba(image));
    result.previewMimeType = "image/png";
  } else {
    result.preview = file;
    result.previewMimeType = stillImageMimeType(result.format);
  }
  return result;
}

}  // namespace zezido::still
