/*
 * Reads still images: it identifies the format from the leading bytes, maps formats to and from
 * media types, and decodes and encodes PNG and JPEG. PNG goes through libpng's simplified read and
 * write API. JPEG decoding and EXIF orientation are passed to the JPEG codec module, and encoding
 * goes through TurboJPEG. Decoded sizes are checked to be positive and within the image limits
 * before pixels are allocated or returned. The RAII holders here free the libpng and TurboJPEG
 * state on every path, including failures.
 */
#include "engine/image/still_codecs.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "engine/codec/jpeg.h"
#include "engine/common/error.h"
#include "engine/image/surface.h"

namespace zezido::image {
namespace {

// ---- sniffing ------------------------------------------------------------------------------

bool startsWith(ByteView bytes, std::size_t offset, std::string_view text) noexcept {
  // The length check comes first, so a short buffer returns false without reading past its end.
  return bytes.size() >= offset + text.size() &&
         std::memcmp(bytes.data() + offset, text.data(), text.size()) == 0;
}

// Big-endian 32-bit value; the caller must guarantee four readable bytes.
std::uint32_t readBe32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// ISO base media files: the major and compatible brands of the 'ftyp' box.
StillFormat sniffIsoBrands(ByteView bytes) noexcept {
  // 16 bytes cover the box size, "ftyp", the major brand and the minor version. The box size is
  // clamped to the buffer so the scan never reads past it; a size under 12 scans nothing.
  if (!startsWith(bytes, 4, "ftyp") || bytes.size() < 16) return StillFormat::kUnknown;
  const std::size_t boxSize = std::min<std::size_t>(readBe32(bytes.data()), bytes.size());
  bool heic = false;
  // Brands sit every 4 bytes: the major brand at offset 8, the minor version at 12 (skipped) and
  // compatible brands from 16. An AVIF brand anywhere returns at once, so a file listing both
  // "heic" and "avif" is AVIF.
  for (std::size_t offset = 8; offset + 4 <= boxSize; offset += 4) {
    if (offset == 12) continue;  // minor version
    const std::string_view brand(reinterpret_cast<const char*>(bytes.data() + offset), 4);
    if (brand == "avif" || brand == "avis") return StillFormat::kAvif;
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" ||
        brand == "heim" || brand == "heis") {
      heic = true;
    }
  }
  return heic ? StillFormat::kHeic : StillFormat::kUnknown;
}

void checkDecodedSize(std::int64_t width, std::int64_t height) {
  // Zero or negative sides count as a decode failure; sizes that fitsImageLimits rejects get the
  // dimensions message instead.
  if (width <= 0 || height <= 0) fail(kImageDecodeMessage);
  if (!fitsImageLimits(width, height)) fail(kImageDimensionsMessage);
}

// ---- PNG -----------------------------------------------------------------------------------

// png_image owns libpng's internal state until png_image_free; this guard frees it on every path.
struct PngImageGuard {
  png_image image{};
  // libpng's simplified API needs a zeroed png_image with its version set before any call.
  PngImageGuard() { image.version = PNG_IMAGE_VERSION; }
  ~PngImageGuard() { png_image_free(&image); }
  PngImageGuard(const PngImageGuard&) = delete;
  PngImageGuard& operator=(const PngImageGuard&) = delete;
};

// ---- JPEG ----------------------------------------------------------------------------------

struct TurboJpegDeleter {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using TurboJpegPtr = std::unique_ptr<void, TurboJpegDeleter>;
// Frees the output buffer that tjCompress2 allocates.
struct TurboJpegBufferDeleter {
  void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};
using TurboJpegBufferPtr = std::unique_ptr<unsigned char, TurboJpegBufferDeleter>;

}  // namespace

StillFormat sniffStillFormat(ByteView bytes) noexcept {
  static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) return StillFormat::kPng;
  // A JPEG starts with the FF D8 start-of-image marker, followed by the FF of the next marker.
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    return StillFormat::kJpeg;
  }
  if (startsWith(bytes, 0, "GIF87a") || startsWith(bytes, 0, "GIF89a")) return StillFormat::kGif;
  if (startsWith(bytes, 0, "RIFF") && startsWith(bytes, 8, "WEBP")) return StillFormat::kWebp;
  if (const StillFormat iso = sniffIsoBrands(bytes); iso != StillFormat::kUnknown) return iso;
  // Reserved zero followed by type 1 is the icon directory header. It is tried after the ISO
  // check.
  if (bytes.size() >= 6 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0) {
    return StillFormat::kIco;
  }
  // A two-byte match, so it is tried last.
  if (startsWith(bytes, 0, "BM")) return StillFormat::kBmp;
  return StillFormat::kUnknown;
}

std::string_view stillFormatMime(StillFormat format) noexcept {
  switch (format) {
    case StillFormat::kPng: return "image/png";
    case StillFormat::kJpeg: return "image/jpeg";
    case StillFormat::kGif: return "image/gif";
    case StillFormat::kWebp: return "image/webp";
    case StillFormat::kAvif: return "image/avif";
    case StillFormat::kHeic: return "image/heic";
    case StillFormat::kIco: return "image/vnd.microsoft.icon";
    case StillFormat::kBmp: return "image/bmp";
    case StillFormat::kUnknown: break;
  }
  // Unknown formats give an empty view.
  return {};
}

StillFormat stillFormatFromMime(std::string_view mime) noexcept {
  std::string lower(mime);
  // The comparison ignores case. Passing the character through unsigned char keeps std::tolower
  // defined for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "image/png") return StillFormat::kPng;
  if (lower == "image/jpeg" || lower == "image/jpg") return StillFormat::kJpeg;
  if (lower == "image/gif") return StillFormat::kGif;
  if (lower == "image/webp") return StillFormat::kWebp;
  if (lower == "image/avif") return StillFormat::kAvif;
  if (lower == "image/heic" || lower == "image/heif") return StillFormat::kHeic;
  if (lower == "image/vnd.microsoft.icon" || lower == "image/x-icon") return StillFormat::kIco;
  if (lower == "image/bmp") return StillFormat::kBmp;
  return StillFormat::kUnknown;
}

RgbaImage decodePng(ByteView bytes) {
  PngImageGuard guard;
  // This reads only the header, so the size check below runs before any pixel buffer is allocated.
  if (!png_image_begin_read_from_memory(&guard.image, bytes.data(), bytes.size())) {
    fail(kImageDecodeMessage);
  }
  checkDecodedSize(guard.image.width, guard.image.height);
  // Asking for RGBA makes libpng convert every colour type and bit depth to 8-bit RGBA.
  guard.image.format = PNG_FORMAT_RGBA;
  RgbaImage image(static_cast<int>(guard.image.width), static_cast<int>(guard.image.height));
  if (!png_image_finish_read(&guard.image, nullptr, image.pixels.data(),
                             static_cast<png_int_32>(image.stride()), nullptr)) {
    fail(kImageDecodeMessage);
  }
  return image;
}

Bytes encodePng(const RgbaImage& image, PngEffort effort) {
  if (image.empty()) fail("Image encoding failed.");
  bool opaque = true;
  // Scans the alpha bytes, at every fourth byte from offset 3, and stops at the first one that is
  // not 255.
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 255) {
      opaque = false;
      break;
    }
  }
  Bytes rgb;
  const void* source = image.pixels.data();
  png_int_32 stride = static_cast<png_int_32>(image.stride());
  // A fully opaque image is repacked as 3-byte RGB so the file carries no alpha channel.
  if (opaque) {
    rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    for (std::size_t in = 0, out = 0; in < image.pixels.size(); in += 4, out += 3) {
      std::memcpy(rgb.data() + out, image.pixels.data() + in, 3);
    }
    source = rgb.data();
    stride = image.width * 3;
  }
  PngImageGuard guard;
  guard.image.width = static_cast<png_uint_32>(image.width);
  guard.image.height = static_cast<png_uint_32>(image.height);
  guard.image.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  if (effort == PngEffort::kFast) guard.image.flags |= PNG_IMAGE_FLAG_FAST;
  // One pass into a buffer of the largest size the writer can produce (the pixels stored
  // uncompressed plus the format's overhead), instead of a first pass that only measures.
  // The buffer is left uninitialised so that the pages the file does not reach are never touched.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(guard.image);
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
  // The writer replaces `size` with the bytes it actually wrote; zero is treated as a failure.
  if (!png_image_write_to_memory(&guard.image, buffer.get(), &size, 0, source, stride, nullptr) ||
      size == 0) {
    fail("Image encoding failed.");
  }
  return Bytes(buffer.get(), buffer.get() + size);
}

int jpegExifOrientation(ByteView bytes) noexcept { return codec::jpegExifOrientation(bytes); }

RgbaImage applyExifOrientation(RgbaImage image, int orientation) {
  return codec::applyExifOrientation(std::move(image), orientation);
}

RgbaImage decodeJpeg(ByteView bytes) {
  // checkDecodedSize is passed in as the size check, so JPEGs get the same size rules and messages
  // as PNGs.
  return codec::decodeJpeg(bytes, checkDecodedSize, kImageDecodeMessage);
}

Bytes encodeJpeg(const RgbaImage& image, double quality) {
  if (image.empty()) fail("Image encoding failed.");
  // `quality` is a fraction rounded half up to a level from 1 to 100. For example 0.92 gives
  // floor(92.5) = 92, 0 gives 1 and 1.5 gives 100. A non-finite value uses 0.92.
  const int level =
      std::clamp(static_cast<int>(std::floor((std::isfinite(quality) ? quality : 0.92) * 100 + 0.5)),
                 1, 100);
  TurboJpegPtr handle(tjInitCompress());
  if (!handle) fail("Out of memory.");
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  // TJPF_RGBX ignores each pixel's fourth byte, so transparent pixels encode their stored colour.
  // The output uses 4:2:0 chroma subsampling and the accurate DCT.
  const int status = tjCompress2(handle.get(), image.pixels.data(), image.width,
                                 static_cast<int>(image.stride()), image.height, TJPF_RGBX, &raw,
                                 &size, TJSAMP_420, level, TJFLAG_ACCURATEDCT);
  // Takes ownership of the TurboJPEG buffer before the status check, so it is freed even when
  // compression failed.
  TurboJpegBufferPtr buffer(raw);
  if (status != 0 || !buffer || size == 0) fail("Image encoding failed.");
  return Bytes(buffer.get(), buffer.get() + size);
}

}  // namespace zezido::image
