/*
 * Repairs an MP4 or QuickTime file that holds one video track and two audio tracks: a spatial
 * "apac" track and a stereo AAC "mp4a" track in the same alternate group. The repair disables the
 * spatial track and enables the stereo one. The media toolkit, over libavformat, identifies the
 * streams and their track IDs. iterateBoxes and readTrackHeaders then read the ISO box tree
 * directly to find both tkhd boxes. The rewrite patches a copy in two places and changes no
 * length, so no offset in the file moves. Any mismatch, or any EngineError, returns the input
 * unchanged with the changed flag false.
 */
#include "engine/still/spatial_audio.h"

#include <algorithm>
#include <cctype>

#include "engine/common/error.h"
#include "engine/media/codec.h"
#include "engine/media/media_info.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace zezido::still {
namespace {

std::uint64_t readBe(ByteView bytes, std::uint64_t offset, int count) {
  std::uint64_t value = 0;
  // Reads count bytes big-endian; the caller keeps offset + count within the view.
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[static_cast<std::size_t>(offset) + i];
  return value;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Case-insensitive: either the name's extension or the MIME type qualifies the file.
bool isCandidate(const MediaFile& file) {
  const std::string name = lowerCase(file.name);
  for (const char* extension : {".mov", ".mp4", ".m4v"}) {
    if (name.ends_with(extension)) return true;
  }
  const std::string mime = lowerCase(file.mimeType);
  return mime == "video/quicktime" || mime == "video/mp4" || mime == "video/x-m4v";
}

std::string fourcc(std::uint32_t tag) {
  // FFmpeg keeps codec tags little-endian: the first character is the low byte.
  std::string text(4, ' ');
  // For example, 'a' in the low byte and 'c' in the high byte gives "apac".
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(tag >> (8 * i) & 0xFF);
  return text;
}

struct Layout {
  std::uint32_t spatialTrackId = 0;
  std::uint32_t stereoTrackId = 0;
  std::string containerMime;
};

// What the media toolkit says about the file; nullopt for any layout other than the one repaired.
std::optional<Layout> findLayout(const SharedBytes& bytes) {
  std::unique_ptr<media::MemoryInput> input;
  try {
    input = media::openMedia(bytes, "Input has an unsupported or unrecognizable format.");
  } catch (const EngineError&) {
    return std::nullopt;
  }
  const std::optional<std::string> container = media::containerName(*input);
  if (!container || (*container != "MP4" && *container != "QuickTime File Format")) return std::nullopt;
  // Needs exactly one video stream and two audio streams; any other mix is left alone.
  if (media::streamCount(*input, AVMEDIA_TYPE_VIDEO) != 1 || media::streamCount(*input, AVMEDIA_TYPE_AUDIO) != 2) {
    return std::nullopt;
  }
  Layout layout;
  layout.containerMime = *container == "MP4" ? "video/mp4" : "video/quicktime";
  bool spatialSeen = false;
  bool stereoSeen = false;
  const AVFormatContext* format = input->context();
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    const AVCodecParameters* params = stream->codecpar;
    if (params->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    const std::string entry = fourcc(params->codec_tag);
    // Only the first track of each kind counts; a second apac or mp4a track is ignored.
    if (entry == "apac" && !spatialSeen) {
      spatialSeen = true;
      // The stream id serves as the MP4 track ID that readTrackHeaders later matches inside tkhd.
      layout.spatialTrackId = static_cast<std::uint32_t>(stream->id);
    } else if (entry == "mp4a" && !stereoSeen) {
      // A stereo track that is not two-channel AAC, or that the media decoder cannot open, leaves
      // the whole file unchanged.
      if (params->codec_id != AV_CODEC_ID_AAC || params->ch_layout.nb_channels != 2 ||
          !media::Decoder::canOpen(params)) {
        return std::nullopt;
      }
      stereoSeen = true;
      layout.stereoTrackId = static_cast<std::uint32_t>(stream->id);
    }
  }
  if (!spatialSeen || !stereoSeen) return std::nullopt;
  return layout;
}

}  // namespace

std::vector<Box> iterateBoxes(ByteView bytes, std::uint64_t from, std::uint64_t to) {
  std::vector<Box> boxes;
  to = std::min<std::uint64_t>(to, bytes.size());
  std::uint64_t offset = from;
  while (offset + 8 <= to) {
    Box box;
    box.start = offset;
    box.type = std::string(asText(bytes.subspan(static_cast<std::size_t>(offset) + 4, 4)));
    // A size of 1 means a 64-bit size follows the type, which makes the header 16 bytes; a size of
    // 0 means the box runs to `to`.
    std::uint64_t size = readBe(bytes, offset, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (offset + 16 > to) break;
      size = readBe(bytes, offset + 8, 8);
      header = 16;
      if (size > (std::uint64_t{1} << 53)) break;  // not an exact integer for the size arithmetic
    } else if (size == 0) {
      size = to - offset;  // runs to the end of its parent
    }
    // A size smaller than its own header, or one reaching past the parent's end, stops the walk;
    // the boxes read before it are still returned. For example, size 24 at offset 100 gives
    // content 108 and end 124.
    if (size < header || size > to - offset) break;
    box.content = offset + header;
    box.end = offset + size;
    boxes.push_back(box);
    offset = box.end;
  }
  return boxes;
}

std::map<std::uint32_t, TrackHeader> readTrackHeaders(ByteView bytes, std::span<const std::uint32_t> wantedIds) {
  std::map<std::uint32_t, TrackHeader> found;
  for (const Box& moov : iterateBoxes(bytes, 0, bytes.size())) {
    if (moov.type != "moov") continue;
    for (const Box& trak : iterateBoxes(bytes, moov.content, moov.end)) {
      if (trak.type != "trak") continue;
      const std::vector<Box> children = iterateBoxes(bytes, trak.content, trak.end);
      const auto tkhd = std::find_if(children.begin(), children.end(), [](const Box& box) { return box.type == "tkhd"; });
      if (tkhd == children.end()) continue;
      // Reads at most 48 bytes: version 0 needs 36 and version 1 needs 48. The ID and group
      // offsets depend on the version: 12 and 34, or 20 and 42.
      const std::uint64_t available = std::min<std::uint64_t>(48, tkhd->end - tkhd->content);
      if (available == 0) continue;
      const ByteView content = bytes.subspan(static_cast<std::size_t>(tkhd->content), static_cast<std::size_t>(available));
      const int version = content[0];
      if (version > 1) continue;
      if (available < (version == 0 ? 36u : 48u)) continue;
      const std::uint64_t idOffset = version == 0 ? 12 : 20;
      const std::uint64_t groupOffset = version == 0 ? 34 : 42;
      const auto trackId = static_cast<std::uint32_t>(readBe(content, idOffset, 4));
      if (std::find(wantedIds.begin(), wantedIds.end(), trackId) == wantedIds.end()) continue;
      // A wanted ID found in two trak boxes empties the result, so the rewrite finds neither track
      // and declines.
      if (found.contains(trackId)) return {};
      TrackHeader header;
      header.trak = trak;
      header.alternateGroup = static_cast<std::uint16_t>(readBe(content, groupOffset, 2));
      // The tkhd content starts with a version byte and three flag bytes. Offset 3 is the lowest
      // flag byte, and its low bit is track_enabled.
      header.flagsOffset = tkhd->content + 3;
      header.flagsByte = content[3];
      found.emplace(trackId, header);
    }
  }
  return found;
}

std::optional<Bytes> rewriteSpatialAudioTracks(ByteView bytes, std::uint32_t spatialTrackId,
                                               std::uint32_t stereoTrackId) {
  if (spatialTrackId == stereoTrackId) return std::nullopt;
  const std::uint32_t wanted[] = {spatialTrackId, stereoTrackId};
  const auto headers = readTrackHeaders(bytes, wanted);
  const auto spatial = headers.find(spatialTrackId);
  const auto stereo = headers.find(stereoTrackId);
  if (spatial == headers.end() || stereo == headers.end()) return std::nullopt;
  // Both tracks must share a non-zero alternate group, since group 0 means no group.
  if (spatial->second.alternateGroup == 0 || spatial->second.alternateGroup != stereo->second.alternateGroup) {
    return std::nullopt;
  }
  Bytes out(bytes.begin(), bytes.end());
  // Renames the spatial trak's type at start + 4 to "free" and keeps its size, so the box stays in
  // place but is no longer a trak.
  std::copy_n("free", 4, out.begin() + static_cast<std::ptrdiff_t>(spatial->second.trak.start + 4));
  // Sets the stereo track's enabled bit and keeps its other flags.
  out[static_cast<std::size_t>(stereo->second.flagsOffset)] = stereo->second.flagsByte | 1;
  return out;
}

SpatialAudioRepair disableSpatialAudioTrack(const MediaFile& file) {
  SpatialAudioRepair unchanged{file, false};
  if (!file.bytes || !isCandidate(file)) return unchanged;
  try {
    const std::optional<Layout> layout = findLayout(file.bytes);
    if (!layout) return unchanged;
    std::optional<Bytes> rewritten = rewriteSpatialAudioTracks(*file.bytes, layout->spatialTrackId, layout->stereoTrackId);
    if (!rewritten) return unchanged;
    SpatialAudioRepair repair{file, true};
    repair.file.bytes = shareBytes(std::move(*rewritten));
    // Takes the MIME type from the container only when the input had none.
    if (repair.file.mimeType.empty()) repair.file.mimeType = layout->containerMime;
    return repair;
  } catch (const EngineError&) {
    return unchanged;  // the repair never fails: an unexpected layout keeps the file as it is
  }
}

}  // namespace zezido::still
