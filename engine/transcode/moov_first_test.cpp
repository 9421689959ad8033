/*
 * Builds minimal MP4 layouts in memory from big-endian, size-prefixed boxes and runs
 * moveIndexToFront on them. The first test puts the index after the media data, with a stco or a
 * co64 table. It checks that the index lands before mdat, the file size is kept and the last chunk
 * offset grows by the index size. The second test checks that an index already in front is
 * accepted untouched. It also checks that an overflowing 32-bit offset and a truncated file are
 * refused with the bytes unchanged, and that a duplicate index is refused.
 */
#include "engine/transcode/moov_first.h"

#include <gtest/gtest.h>

#include <string>

namespace zezido::transcode {
namespace {

// Writes the low `size` bytes of `value`, most significant first. Higher bytes are dropped.
void putBig(Bytes& out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putBox(Bytes& out, const char* type, const Bytes& content) {
  // The size counts the 8-byte header plus the content, always in the 32-bit form, never the
  // 64-bit extended size.
  putBig(out, 8 + content.size(), 4);
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), content.begin(), content.end());
}

Bytes box(const char* type, const Bytes& content) {
  Bytes out;
  putBox(out, type, content);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One chunk-offset table (stco or co64) with the given offsets, inside trak/mdia/minf/stbl.
Bytes index(const char* table, std::initializer_list<std::uint64_t> offsets) {
  Bytes content;
  putBig(content, 0, 4);
  putBig(content, offsets.size(), 4);
  // co64 entries take eight bytes and stco entries four, matching the width moveIndexToFront
  // reads.
  const int width = std::string(table) == "co64" ? 8 : 4;
  for (std::uint64_t offset : offsets) putBig(content, offset, width);
  // This nesting is the chain of containers shiftChunkOffsets descends through to reach the table.
  return box("moov", box("trak", box("mdia", box("minf", box("stbl", box(table, content))))));
}

// The table is the innermost, last box, so its last entry is the final `width` bytes of the index.
std::uint64_t lastOffset(const Bytes& file, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | file[file.size() - width + i];
  return value;
}

TEST(MoveIndexToFront, MovesTheIndexAndShiftsChunkOffsets) {
  for (const char* table : {"stco", "co64"}) {
    SCOPED_TRACE(table);
    const Bytes ftyp = box("ftyp", Bytes(8, 'a'));
    const Bytes mdat = box("mdat", Bytes(100, 7));
    // ftyp is 16 bytes, so the offsets are 24 (the first byte of mdat's content) and 74.
    const Bytes moov = index(table, {ftyp.size() + 8, ftyp.size() + 58});
    Bytes file = concat({ftyp, mdat, moov});
    ASSERT_TRUE(moveIndexToFront(file));
    ASSERT_EQ(file.size(), ftyp.size() + mdat.size() + moov.size());
    EXPECT_EQ(std::string(file.begin() + ftyp.size() + 4, file.begin() + ftyp.size() + 8),
              "moov");
    const std::size_t mdatAt = ftyp.size() + moov.size();
    EXPECT_EQ(std::string(file.begin() + mdatAt + 4, file.begin() + mdatAt + 8), "mdat");
    // The moved index now sits before mdat; its last offset points 58 bytes past ftyp as before,
    // plus the index size.
    Bytes movedIndex(file.begin() + ftyp.size(), file.begin() + mdatAt);
    // With stco the index is 64 bytes, so the result is 16 + 58 + 64 = 138. With co64 it is 72
    // bytes, giving 146.
    EXPECT_EQ(lastOffset(movedIndex, std::string(table) == "co64" ? 8 : 4),
              ftyp.size() + 58 + moov.size());
    EXPECT_EQ(file[mdatAt + 8], 7);
  }
}

TEST(MoveIndexToFront, LeavesOtherLayoutsAlone) {
  const Bytes ftyp = box("ftyp", Bytes(8, 'a'));
  const Bytes mdat = box("mdat", Bytes(16, 7));
  const Bytes moov = index("stco", {24});
  Bytes inFront = concat({ftyp, moov, mdat});
  const Bytes inFrontBefore = inFront;
  EXPECT_TRUE(moveIndexToFront(inFront));
  EXPECT_EQ(inFront, inFrontBefore);

  // 0xfffffff0 plus the 64-byte index exceeds 32 bits, so the shift is refused.
  Bytes overflowing = concat({ftyp, mdat, index("stco", {0xfffffff0ULL})});
  const Bytes overflowingBefore = overflowing;
  EXPECT_FALSE(moveIndexToFront(overflowing));
  EXPECT_EQ(overflowing, overflowingBefore);

  Bytes truncated = concat({ftyp, mdat, moov});
  // Cutting 3 bytes leaves moov's declared size running past the end, so the top-level parse
  // fails.
  truncated.resize(truncated.size() - 3);
  const Bytes truncatedBefore = truncated;
  EXPECT_FALSE(moveIndexToFront(truncated));
  EXPECT_EQ(truncated, truncatedBefore);

  Bytes twoIndexes = concat({ftyp, mdat, moov, moov});
  EXPECT_FALSE(moveIndexToFront(twoIndexes));
}

}  // namespace
}  // namespace zezido::transcode
