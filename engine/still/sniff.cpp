/*
 * Identifies a still image's format from its leading bytes and rejects animations.
 * sniffImageFormat matches magic numbers in the first 64 bytes and then hands PNG files to a walk
 * over the chunk headers, which looks for an animation control chunk. ISO "ftyp" files go to a
 * brand check that tells AVIF, HEIC and their animated forms apart. Every rejection goes through
 * fail with a message for the user, which the tests catch as an EngineError.
 */
#include "engine/still/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/common/error.h"

namespace zezido::still {
namespace {

// The caller keeps offset + 4 within the view.
std::uint32_t readBe32(ByteView bytes, std::size_t offset) {
  return std::uint32_t{bytes[offset]} << 24 | std::uint32_t{bytes[offset + 1]} << 16 |
         std::uint32_t{bytes[offset + 2]} << 8 | std::uint32_t{bytes[offset + 3]};
}

bool textAt(ByteView bytes, std::size_t offset, std::string_view text) {
  return offset + text.size() <= bytes.size() && asText(bytes.subspan(offset, text.size())) == text;
}

StillImageFormat sniffPng(ByteView bytes) {
  // Walk the chunk headers up to the image data: an animation control chunk before it means APNG.
  std::uint64_t offset = 8;
  // Only the 8-byte header must be in range, so a length pointing past the end simply ends the
  // walk. The 64-bit offset keeps 12 plus a length near 2^32 from wrapping.
  while (offset + 8 <= bytes.size()) {
    const std::uint32_t length = readBe32(bytes, offset);
    const std::string_view type = asText(bytes.subspan(offset + 4, 4));
    if (type == "acTL") fail("Animated PNG input is not flattened; use a still image.");
    // Chunks after the image data are never read, so an acTL there does not count as animation.
    if (type == "IDAT" || type == "IEND") break;
    offset += 12 + std::uint64_t{length};
  }
  return StillImageFormat::kPng;
}

StillImageFormat sniffFtyp(ByteView bytes) {
  const std::uint64_t boxSize = readBe32(bytes, 0);
  // Brands are read only up to the smallest of the declared box size, 4,096 bytes and the file
  // length. For example, a box declaring 16 bytes yields only the major brand.
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>({boxSize, 4096, bytes.size()}));
  std::vector<std::string_view> brands;
  if (bytes.size() >= 12) brands.push_back(asText(bytes.subspan(8, 4)));
  // Offset 12 holds the minor version, not a brand, so the compatible brands start at 16.
  for (std::size_t offset = 16; offset + 4 <= end; offset += 4) brands.push_back(asText(bytes.subspan(offset, 4)));
  const auto has = [&](std::initializer_list<std::string_view> wanted) {
    return std::any_of(brands.begin(), brands.end(), [&](std::string_view brand) {
      return std::find(wanted.begin(), wanted.end(), brand) != wanted.end();
    });
  };
  // Animated brands are checked before the still ones: a sequence that also lists the still
  // brand is still an animation.
  if (has({"avis"})) fail("Animated AVIF input is not flattened; use a still image.");
  if (has({"avif"})) return StillImageFormat::kAvif;
  if (has({"hevc", "hevx"})) fail("Animated HEIF input is not flattened; use a still image.");
  if (has({"heic", "heix", "heim", "heis"})) return StillImageFormat::kHeic;
  fail("Choose a static PNG, JPEG, WebP, AVIF or HEIC image.");
}

}  // namespace

std::string_view stillImageFormatWord(StillImageFormat format) {
  switch (format) {
    case StillImageFormat::kJpg: return "jpg";
    case StillImageFormat::kPng: return "png";
    case StillImageFormat::kWebp: return "webp";
    case StillImageFormat::kAvif: return "avif";
    case StillImageFormat::kHeic: return "heic";
  }
  // Reached only for values outside the enum.
  return "";
}

std::string_view stillImageMimeType(StillImageFormat format) {
  switch (format) {
    case StillImageFormat::kJpg: return "image/jpeg";
    case StillImageFormat::kPng: return "image/png";
    case StillImageFormat::kWebp: return "image/webp";
    case StillImageFormat::kAvif: return "image/avif";
    case StillImageFormat::kHeic: return "image/heic";
  }
  return "";
}

StillImageFormat sniffImageFormat(ByteView bytes) {
  const ByteView head = bytes.first(std::min<std::size_t>(bytes.size(), 64));
  if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8) return StillImageFormat::kJpg;
  if (head.size() >= 4 && head[0] == 0x89 && textAt(head, 1, "PNG")) return sniffPng(bytes);
  if (textAt(head, 0, "RIFF") && textAt(head, 8, "WEBP")) {
    // Offset 20 is the first byte of the VP8X payload, its flags byte, where the flag with value 2
    // marks animation. The other chunk types have no such byte.
    if (textAt(head, 12, "VP8X") && head.size() > 20 && (head[20] & 2) != 0) {
      fail("Animated WebP input is not flattened; use a still image.");
    }
    return StillImageFormat::kWebp;
  }
  if (textAt(head, 4, "ftyp")) return sniffFtyp(bytes);
  fail("Choose a static PNG, JPEG, WebP, AVIF or HEIC image.");
}

}  // namespace zezido::still
