/*
 * Writes and reads ICO containers whose images are PNG files. writeIco renders and encodes one
 * picture per requested size through the caller's renderer. layoutIco then writes the
 * little-endian header and directory and appends the PNGs in the same order, so each directory
 * offset points at its data. readLargestIcoImage checks a directory of up to seven entries and
 * returns a view into the widest entry's bytes.
 */
#include "engine/image/ico.h"

#include "engine/common/error.h"
#include "engine/image/still_codecs.h"

namespace zezido::image {
namespace {

// The header holds reserved, type and count fields of 16 bits each. Each directory entry takes 16
// bytes.
constexpr std::size_t kHeaderBytes = 6;
constexpr std::size_t kEntryBytes = 16;
// The reader accepts only 1 to 7 entries. A larger directory fails as invalid even though
// layoutIco can write one.
constexpr int kMaxReadEntries = 7;

// Writes the low byte first. `out` must already reach at + 1, since no bytes are appended.
void putU16(Bytes& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value & 0xff);
  out[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xff);
}
void putU32(Bytes& out, std::size_t at, std::uint32_t value) {
  putU16(out, at, value & 0xffff);
  putU16(out, at + 2, value >> 16);
}
std::uint32_t getU16(ByteView in, std::size_t at) {
  return std::uint32_t{in[at]} | (std::uint32_t{in[at + 1]} << 8);
}
std::uint32_t getU32(ByteView in, std::size_t at) {
  return getU16(in, at) | (getU16(in, at + 2) << 16);
}

}  // namespace

Bytes layoutIco(std::span<const IcoEntry> entries) {
  // The total counts the header, the directory and every PNG. It is checked before anything is
  // built, so the 16-bit count and 32-bit offsets and lengths cannot overflow.
  std::size_t total = kHeaderBytes + kEntryBytes * entries.size();
  for (const IcoEntry& entry : entries) total += entry.png.size();
  // An empty entry list also fails, since an ICO needs at least one image.
  if (entries.empty() || entries.size() > 0xffff || total > 0xffffffffu) {
    fail("Icon image encoding failed.");
  }
  // The header and directory are filled with zeros up front, so the put calls write in bounds. The
  // PNGs are appended after them.
  Bytes out(kHeaderBytes + kEntryBytes * entries.size(), 0);
  out.reserve(total);
  putU16(out, 0, 0);  // reserved
  putU16(out, 2, 1);  // image type: icon
  putU16(out, 4, static_cast<std::uint32_t>(entries.size()));
  // The first image starts right after the directory: with two entries that is 6 + 2 × 16 = 38.
  std::size_t offset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = kHeaderBytes + kEntryBytes * i;
    const int size = entries[i].sizePixels;
    // Any size of 256 or more is written as 0 in the width and height bytes. Smaller sizes are
    // written as they are.
    const auto side = static_cast<std::uint8_t>(size >= 256 ? 0 : size);
    out[at] = side;      // width
    out[at + 1] = side;  // height
    out[at + 2] = 0;     // colour count
    out[at + 3] = 0;     // reserved
    putU16(out, at + 4, 1);   // colour planes
    putU16(out, at + 6, 32);  // bits per pixel
    putU32(out, at + 8, static_cast<std::uint32_t>(entries[i].png.size()));
    putU32(out, at + 12, static_cast<std::uint32_t>(offset));
    offset += entries[i].png.size();
  }
  // The PNGs are appended in directory order, so the offsets computed in the loop above line up
  // with the data.
  for (const IcoEntry& entry : entries) out.insert(out.end(), entry.png.begin(), entry.png.end());
  return out;
}

Bytes writeIco(std::span<const int> sizes, const IconRenderer& render) {
  std::vector<IcoEntry> entries;
  entries.reserve(sizes.size());
  for (const int size : sizes) {
    // Each size is checked just before it is rendered, so a bad size stops the bundle before any
    // later size is rendered.
    if (size < 1 || size > 256) fail("Choose icon sizes from 16–256 pixels.");
    Surface picture = render(size);
    Bytes png = encodePng(picture.toRgba());
    // An empty encoder result fails here, so no entry with zero length is ever laid out.
    if (png.empty()) fail("Icon image encoding failed.");
    entries.push_back({size, std::move(png)});
  }
  return layoutIco(entries);
}

ByteView readLargestIcoImage(ByteView bytes) {
  if (bytes.size() < kHeaderBytes) fail("Invalid ICO directory.");
  const std::uint32_t count = getU16(bytes, 4);
  // The whole directory must fit within the bytes, for example 6 + 16 = 22 bytes for one entry.
  if (getU16(bytes, 0) != 0 || getU16(bytes, 2) != 1 || count < 1 || count > kMaxReadEntries ||
      bytes.size() < kHeaderBytes + kEntryBytes * count) {
    fail("Invalid ICO directory.");
  }
  std::size_t best = 0;
  // Starting at -1 lets the first entry always win at first, and the strict comparison keeps the
  // first of equal widths.
  int bestWidth = -1;
  for (std::size_t i = 0; i < count; ++i) {
    const int width = bytes[kHeaderBytes + kEntryBytes * i];
    const int effective = width == 0 ? 256 : width;
    if (effective > bestWidth) {
      bestWidth = effective;
      best = i;
    }
  }
  const std::size_t at = kHeaderBytes + kEntryBytes * best;
  // Widened to 64 bits, so offset + length cannot wrap around before it is compared with the size.
  const std::uint64_t length = getU32(bytes, at + 8);
  const std::uint64_t offset = getU32(bytes, at + 12);
  if (offset + length > bytes.size()) fail("Invalid ICO payload.");
  // Returns a view into `bytes`, not a copy, so the caller's buffer must outlive it. The payload
  // is not checked to be a PNG.
  return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace zezido::image
