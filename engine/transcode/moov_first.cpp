#include "engine/transcode/moov_first.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace zezido::transcode {
namespace {

struct Box {
  std::string_view type;
  std::size_t start = 0;
  std::size_t content = 0;
  std::size_t end = 0;
};

std::uint64_t readBig(const std::uint8_t* at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | at[i];
  return value;
}

void writeBig(std::uint8_t* at, int size, std::uint64_t value) {
  for (int i = size - 1; i >= 0; --i) {
    at[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// The boxes from `from` to `to`; nullopt when one is malformed.
std::optional<std::vector<Box>> boxesIn(const Bytes& bytes, std::size_t from, std::size_t to) {
  std::vector<Box> boxes;
  std::size_t at = from;
  while (at + 8 <= to) {
    Box box;
    box.start = at;
    std::uint64_t size = readBig(bytes.data() + at, 4);
    box.type = std::string_view(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    box.content = at + 8;
    if (size == 1) {
      if (at + 16 > to) return std::nullopt;
      size = readBig(bytes.data() + at + 8, 8);
      box.content = at + 16;
    } else if (size == 0) {
      size = to - at;
    }
    if (size < box.content - at || size > to - at) return std::nullopt;
    box.end = at + size;
    boxes.push_back(box);
    at = box.end;
  }
  if (at != to) return std::nullopt;
  return boxes;
}

// Adds `delta` to every chunk offset inside `container`. False when a 32-bit offset overflows
// or a box is malformed.
bool shiftChunkOffsets(Bytes& bytes, const Box& container, std::uint64_t delta) {
  const auto children = boxesIn(bytes, container.content, container.end);
  if (!children) return false;
  for (const Box& box : *children) {
    if (box.type == "trak" || box.type == "mdia" || box.type == "minf" || box.type == "stbl") {
      if (!shiftChunkOffsets(bytes, box, delta)) return false;
      continue;
    }
    const bool wide = box.type == "co64";
    if (box.type != "stco" && !wide) continue;
    // version and flags (4 bytes), entry count (4 bytes), entries
    if (box.content + 8 > box.end) return false;
    const std::uint64_t count = readBig(bytes.data() + box.content + 4, 4);
    const int width = wide ? 8 : 4;
    if (box.content + 8 + count * width > box.end) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint8_t* entry = bytes.data() + box.content + 8 + i * width;
      const std::uint64_t shifted = readBig(entry, width) + delta;
      if (!wide && shifted > 0xffffffffULL) return false;
      writeBig(entry, width, shifted);
    }
  }
  return true;
}

}  // namespace

bool moveIndexToFront(Bytes& mp4) {
  const auto top = boxesIn(mp4, 0, mp4.size());
  if (!top) return false;
  const Box* moov = nullptr;
  const Box* mdat = nullptr;
  for (const Box& box : *top) {
    if (box.type == "moov") {
      if (moov) return false;
      moov = &box;
    } else if (box.type == "mdat") {
      if (mdat) return false;
      mdat = &box;
    }
  }
  if (!moov || !mdat) return false;
  if (moov->start < mdat->start) return true;  // already in front
  if (moov->end != mp4.size()) return false;   // something follows the index

  // The index is small; the media data is most of the file. Only the index is copied: the media
  // data slides back in place, so the rewrite needs no second buffer of the file's size.
  Bytes index(mp4.begin() + static_cast<std::ptrdiff_t>(moov->start), mp4.end());
  const Box moved{moov->type, 0, moov->content - moov->start, index.size()};
  if (!shiftChunkOffsets(index, moved, index.size())) return false;

  // [... up to mdat] [mdat] [moov]  ->  [... up to mdat] [moov] [mdat]
  const auto mdatBegin = mp4.begin() + static_cast<std::ptrdiff_t>(mdat->start);
  const auto moovBegin = mp4.begin() + static_cast<std::ptrdiff_t>(moov->start);
  std::move_backward(mdatBegin, moovBegin, mp4.end());
  std::copy(index.begin(), index.end(), mdatBegin);
  return true;
}

}  // namespace zezido::transcode
