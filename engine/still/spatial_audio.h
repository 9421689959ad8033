#pragma once
// Repair of phone recordings that hold a spatial-audio track ("apac") beside a stereo AAC track
// ("mp4a") in the same alternate group: the spatial track's "trak" box is renamed "free" so that
// readers skip it, and the stereo track is marked enabled. A small MP4 box reader does the work;
// it reads only box headers (at most 16 bytes each) and track headers (at most 48 bytes each).
// Thread-safe: no shared state.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/bytes.h"

namespace zezido::still {

// One file as the workspace holds it.
struct MediaFile {
  std::string name;
  std::string mimeType;  // may be empty
  SharedBytes bytes;
  std::int64_t lastModifiedMs = 0;
};

// An ISO base media box: `type`, `start` (offset of the box), `content` (offset after the 8- or
// 16-byte header) and `end` (start + size).
struct Box {
  std::string type;
  std::uint64_t start = 0;
  std::uint64_t content = 0;
  std::uint64_t end = 0;
  bool operator==(const Box&) const = default;
};

// The boxes one after another from `from` while 8 header bytes remain before `to`. Size 1 means a
// 64-bit size follows the type; size 0 means the box runs to `to`. Stops (without error) when a
// header cannot be read whole, a 64-bit size is above 2^53, or a size is smaller than the header
// or larger than the space left before `to`.
std::vector<Box> iterateBoxes(ByteView bytes, std::uint64_t from, std::uint64_t to);

struct TrackHeader {
  Box trak;                     // the "trak" box holding the header
  std::uint16_t alternateGroup = 0;
  std::uint64_t flagsOffset = 0;  // file offset of the last flags byte (bit 0 = track enabled)
  std::uint8_t flagsByte = 0;
};

// Reads the first "tkhd" of every "trak" inside every top-level "moov" and keeps those whose track
// ID is wanted. A wanted ID seen twice makes the whole result empty (the layout is ambiguous).
std::map<std::uint32_t, TrackHeader> readTrackHeaders(ByteView bytes, std::span<const std::uint32_t> wantedIds);

// The box-level rewrite: given the two track IDs, returns the repaired bytes, or an empty result
// when either track is missing or the two are not in the same non-zero alternate group.
std::optional<Bytes> rewriteSpatialAudioTracks(ByteView bytes, std::uint32_t spatialTrackId,
                                               std::uint32_t stereoTrackId);

struct SpatialAudioRepair {
  MediaFile file;         // the same file (same bytes) or the rewritten copy
  bool repaired = false;  // the workspace shows its notice only then
};

// Only .mov/.mp4/.m4v names or QuickTime/MP4/M4V MIME types are considered. The file must open as
// MP4 or QuickTime with exactly 1 video track and 2 audio tracks, one with sample entry "apac" and
// one "mp4a" that is decodable stereo AAC. Never fails: any other layout returns the file as it
// is. The rewritten copy keeps the name, the MIME type (the container's when the file had none)
// and the modification time.
SpatialAudioRepair disableSpatialAudioTrack(const MediaFile& file);

}  // namespace zezido::still
