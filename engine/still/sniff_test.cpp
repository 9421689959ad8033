/*
 * Table test for sniffImageFormat built from hand-made headers. Each case names either the
 * expected format word or the failure message, and the loop turns a caught EngineError into its
 * message so both outcomes compare as one string. The builders write only the bytes the sniffer
 * reads and fill the rest with zeros.
 */
#include "engine/still/sniff.h"

#include <gtest/gtest.h>

#include "engine/common/error.h"

namespace zezido::still {
namespace {

void appendBe32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void appendText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// A PNG made of chunk headers with zeroed bodies (the sniffer reads only the headers).
Bytes pngWithChunks(std::initializer_list<std::pair<std::string_view, std::uint32_t>> chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& [type, length] : chunks) {
    appendBe32(out, length);
    appendText(out, type);
    // Adds a zeroed body plus the 4-byte CRC, which the sniffer never checks. A long body, such as
    // 5000 bytes, shows that the walk jumps by the declared length.
    out.resize(out.size() + length + 4, 0);  // body and CRC
  }
  return out;
}

// Lays out "RIFF", a size, "WEBP", the chunk tag at 12, a size at 16 and the flags byte at 20,
// padded to 40 bytes. The sniffer reads only the tags and, inside VP8X, that flags byte, so the
// size values do not matter.
Bytes webp(std::string_view chunk, std::uint8_t flags) {
  Bytes out;
  appendText(out, "RIFF");
  appendBe32(out, 30);
  appendText(out, "WEBP");
  appendText(out, chunk);
  appendBe32(out, 10);
  out.push_back(flags);
  out.resize(40, 0);
  return out;
}

// An "ftyp" box of `size` (as declared) with a major brand and compatible brands at 16 onwards.
Bytes ftyp(std::uint32_t size, std::string_view major, std::initializer_list<std::string_view> compatible) {
  Bytes out;
  appendBe32(out, size);
  appendText(out, "ftyp");
  appendText(out, major);
  // Writes the minor version at 12, which the sniffer skips.
  appendBe32(out, 0);
  for (std::string_view brand : compatible) appendText(out, brand);
  // Padding to 64 bytes makes the declared size, not the file length, the limit on which brands
  // are read.
  out.resize(std::max<std::size_t>(out.size(), 64), 0);
  return out;
}

TEST(SniffImageFormat, Table) {
  constexpr const char* kChoose = "Choose a static PNG, JPEG, WebP, AVIF or HEIC image.";
  struct Case {
    const char* name;
    Bytes bytes;
    const char* expected;  // a format word, or the failure message
  };
  // Brand order does not matter: "avis" and "hevc" fail wherever they appear, because the animated
  // brands are tested first. With a declared size of 16 the brand at offset 16 lies outside the
  // box; with 20 it lies inside.
  const Case cases[] = {
      {"jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, "jpg"},
      {"png still", pngWithChunks({{"IHDR", 13}, {"IDAT", 20}, {"IEND", 0}}), "png"},
      {"apng: acTL before IDAT", pngWithChunks({{"IHDR", 13}, {"acTL", 8}, {"IDAT", 20}}),
       "Animated PNG input is not flattened; use a still image."},
      {"png: acTL after IDAT", pngWithChunks({{"IHDR", 13}, {"IDAT", 20}, {"acTL", 8}, {"IEND", 0}}), "png"},
      {"png: acTL after a long chunk", pngWithChunks({{"IHDR", 13}, {"tEXt", 5000}, {"acTL", 8}}),
       "Animated PNG input is not flattened; use a still image."},
      {"webp lossy", webp("VP8 ", 0x02), "webp"},  // the flag byte only counts inside VP8X
      {"webp extended, alpha only", webp("VP8X", 0x10), "webp"},
      {"webp animated", webp("VP8X", 0x12), "Animated WebP input is not flattened; use a still image."},
      {"avif", ftyp(24, "avif", {"mif1", "miaf"}), "avif"},
      {"avif as compatible brand", ftyp(24, "mif1", {"avif", "miaf"}), "avif"},
      {"avis before avif", ftyp(28, "avif", {"mif1", "avis", "msf1"}),
       "Animated AVIF input is not flattened; use a still image."},
      {"heic", ftyp(24, "heic", {"mif1", "heic"}), "heic"},
      {"heix", ftyp(20, "mif1", {"heix"}), "heic"},
      {"heic with hevc", ftyp(28, "heic", {"mif1", "hevc", "heic"}),
       "Animated HEIF input is not flattened; use a still image."},
      {"brand beyond the box size is not read", ftyp(16, "mif1", {"avif"}), kChoose},
      {"brand inside the box size", ftyp(20, "mif1", {"avif"}), "avif"},
      {"mp4 video", ftyp(24, "isom", {"iso2", "mp41"}), kChoose},
      {"gif", bytesFromString("GIF89a\x01\x00\x01\x00"), kChoose},
      {"short ftyp", bytesFromString(std::string_view("\0\0\0\0ftyp", 8)), kChoose},
      {"empty", Bytes{}, kChoose},
  };
  for (const Case& c : cases) {
    std::string actual;
    try {
      actual = stillImageFormatWord(sniffImageFormat(c.bytes));
    } catch (const EngineError& error) {
      actual = error.message();
    }
    EXPECT_EQ(actual, c.expected) << c.name;
  }
}

TEST(SniffImageFormat, MimeTypes) {
  EXPECT_EQ(stillImageMimeType(StillImageFormat::kJpg), "image/jpeg");
  EXPECT_EQ(stillImageMimeType(StillImageFormat::kHeic), "image/heic");
  EXPECT_EQ(stillImageMimeType(StillImageFormat::kWebp), "image/webp");
}

}  // namespace
}  // namespace zezido::still
