/*
 * Tests the ICO writer and reader. It checks writeIco's header, directory fields, offsets and
 * embedded PNGs for sizes 16 and 256. It checks that the reader picks the widest entry, counting 0
 * as 256 and keeping the first of equal widths. It also checks each rejection message for bad
 * directories and payloads, using little-endian field readers and solid squares whose red channel
 * records their size.
 */
#include "engine/image/ico.h"

#include <gtest/gtest.h>

#include "engine/common/error.h"
#include "engine/image/image_test_support.h"

namespace zezido::image {
namespace {

using testing::solidImage;

// Reads fields little-endian, as layoutIco writes them.
std::uint32_t u16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t u32(const Bytes& b, std::size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); }

// The red channel carries the size, so a decoded PNG shows which render it came from. The check
// below expects size % 256, so 256 gives 0.
Surface squareOf(int size) { return Surface::fromRgba(solidImage(size, size, {size, 0, 0, 255})); }

TEST(WriteIco, SixteenAndTwoFiftySixLayOutHeaderDirectoryAndData) {
  const int sizes[] = {16, 256};
  std::vector<int> rendered;
  // The renderer records each size it is asked for, to prove it is called once per size in the
  // given order.
  const Bytes ico = writeIco(sizes, [&](int size) {
    rendered.push_back(size);
    return squareOf(size);
  });
  EXPECT_EQ(rendered, (std::vector<int>{16, 256}));
  // 38 bytes is the 6-byte header plus two 16-byte entries, the least the checks below read.
  ASSERT_GE(ico.size(), 38u);
  EXPECT_EQ(u16(ico, 0), 0u);  // reserved
  EXPECT_EQ(u16(ico, 2), 1u);  // icon
  EXPECT_EQ(u16(ico, 4), 2u);  // count
  EXPECT_EQ(u32(ico, 6 + 12), 38u);  // the first image data starts at byte 38
  struct Entry {
    int side;
    std::uint8_t sideByte;
  };
  // The 256 entry must be stored with side byte 0.
  const Entry entries[] = {{16, 16}, {256, 0}};
  std::size_t expectedOffset = 38;  // 6 + 2 × 16
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(entries[i].side);
    const std::size_t at = 6 + 16 * i;
    EXPECT_EQ(ico[at], entries[i].sideByte);      // width
    EXPECT_EQ(ico[at + 1], entries[i].sideByte);  // height
    EXPECT_EQ(ico[at + 2], 0);                    // colour count
    EXPECT_EQ(ico[at + 3], 0);                    // reserved
    EXPECT_EQ(u16(ico, at + 4), 1u);              // planes
    EXPECT_EQ(u16(ico, at + 6), 32u);             // bits per pixel
    const std::uint32_t length = u32(ico, at + 8);
    const std::uint32_t offset = u32(ico, at + 12);
    EXPECT_EQ(offset, expectedOffset);
    // Confirms the payload is in bounds before the subspan, so a bad offset fails the test rather
    // than reading past the buffer.
    ASSERT_LE(offset + length, ico.size());
    const RgbaImage png = decodePng(ByteView(ico).subspan(offset, length));
    EXPECT_EQ(png.width, entries[i].side);
    EXPECT_EQ(testing::pixelAt(png, 1, 1), (testing::Pixel{entries[i].side % 256, 0, 0, 255}));
    expectedOffset += length;
  }
  // The PNGs end exactly at the end of the file, with no gaps or trailing bytes.
  EXPECT_EQ(expectedOffset, ico.size());
}

TEST(ReadLargestIcoImage, PicksTheWidestEntryWithZeroMeaning256) {
  const Bytes a = bytesFromString("first-48");
  const Bytes b = bytesFromString("the-256-entry");
  const Bytes c = bytesFromString("second-48");
  // The payloads are plain text, since the reader returns bytes without decoding them. The 256
  // entry, stored with width 0, must beat both 48 entries.
  const IcoEntry entries[] = {{48, a}, {256, b}, {48, c}};
  const Bytes ico = layoutIco(entries);
  const ByteView largest = readLargestIcoImage(ico);
  EXPECT_EQ(asText(largest), "the-256-entry");
  // With no 256 entry, the two 48 entries tie and the first one wins.
  const IcoEntry ties[] = {{48, a}, {32, b}, {48, c}};
  EXPECT_EQ(asText(readLargestIcoImage(layoutIco(ties))), "first-48");
}

TEST(ReadLargestIcoImage, RefusesBadDirectoriesAndPayloads) {
  std::vector<IcoEntry> eight;
  // layoutIco writes eight entries without complaint, but the reader's limit of seven rejects
  // them.
  for (int i = 0; i < 8; ++i) eight.push_back({16 + i, bytesFromString("x")});
  const Bytes eightEntries = layoutIco(eight);
  const IcoEntry one[] = {{16, bytesFromString("payload")}};
  const Bytes good = layoutIco(one);
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes copy = good;
    copy[at] = value;
    return copy;
  };
  Bytes noEntries = good;
  // Setting the count byte to zero makes an empty directory.
  noEntries[4] = 0;
  Bytes truncated = good;
  // Dropping the last byte leaves the directory whole but puts the payload end one byte past the
  // buffer.
  truncated.resize(good.size() - 1);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // "header only" claims one entry but stops before its 16 bytes, and "too short" lacks even the
  // 6-byte header. Setting byte 19, the second byte of the offset field, to 0xff pushes the offset
  // far past the end.
  const Case cases[] = {
      {"eight entries", eightEntries, "Invalid ICO directory."},
      {"no entries", noEntries, "Invalid ICO directory."},
      {"reserved set", patched(0, 1), "Invalid ICO directory."},
      {"cursor type", patched(2, 2), "Invalid ICO directory."},
      {"header only", Bytes(good.begin(), good.begin() + 6), "Invalid ICO directory."},
      {"too short", Bytes{0, 0, 1}, "Invalid ICO directory."},
      {"payload past the end", truncated, "Invalid ICO payload."},
      {"offset past the end", patched(6 + 12 + 1, 0xff), "Invalid ICO payload."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A call that returns normally is reported as a failure instead of passing silently.
    try {
      readLargestIcoImage(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace zezido::image
