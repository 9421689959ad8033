#pragma once
// What the engine knows about a media file before converting it, and the check that an output
// really decodes. Both open the bytes in memory with the media layer (engine/media) and release
// every FFmpeg handle on every path, also on failure and cancel.
//
// Thread rules: every function here is thread-safe and re-entrant; each call opens its own
// demuxer over the shared, immutable bytes.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"

namespace zezido {

namespace media {
class MappedFile;
}

enum class TrackType {
  kVideo = 1,  // "video"
  kAudio = 2,  // "audio"
};
std::string_view trackTypeWord(TrackType type);

// One video or audio track of a probed file. Fields that do not apply to the track's type, or
// that could not be computed, are absent.
struct TrackInfo {
  TrackType type = TrackType::kVideo;
  // The codec word: "avc", "hevc", "vp8", "vp9", "av1", "aac", "opus", "mp3", "flac", "vorbis",
  // "ulaw", "alaw" or a PCM word ("pcm-s16", "pcm-f32be", ...). Absent for codecs the engine does
  // not name (the track is then also not decodable).
  std::optional<std::string> codec;
  // FFmpeg has a decoder for the track and accepts its decoder configuration.
  bool decodable = false;
  // Average over all packets in bits per second, rounded; absent when zero or when the packet
  // statistics could not be computed.
  std::optional<std::int64_t> bitrate;
  // Video only: average packets per second over the same statistics.
  std::optional<double> frameRate;
  // Audio only.
  std::optional<int> sampleRate;  // Hz
  std::optional<int> channels;
  // Video only: the display size in pixels, after the track's rotation and pixel aspect.
  std::optional<int> width;
  std::optional<int> height;

  bool operator==(const TrackInfo&) const = default;
};

struct ProbeResult {
  // "MP4", "QuickTime File Format", "Matroska", "WebM", "MP3", "WAVE", "Ogg", "FLAC", "ADTS" or
  // "MPEG Transport Stream" for the containers the converter also writes; FFmpeg's long name
  // for every other container it demuxes ("AVI (Audio Video Interleaved)", ...).
  std::string inputFormat;
  // Seconds: the end of the last sample of any track.
  double duration = 0;
  // Video and audio tracks in container order (other streams, such as subtitles, are left out).
  std::vector<TrackInfo> tracks;

  bool operator==(const ProbeResult&) const = default;
};

// The result of verifyDecodable: which of the primary tracks decoded their first frame/chunk.
struct DecodeCheck {
  bool videoDecoded = false;
  bool audioDecoded = false;

  bool operator==(const DecodeCheck&) const = default;
};

// JSON forms with the record's field names; absent fields are left out (not null).
void to_json(nlohmann::json& json, const TrackInfo& track);
void from_json(const nlohmann::json& json, TrackInfo& track);
void to_json(nlohmann::json& json, const ProbeResult& result);
void from_json(const nlohmann::json& json, ProbeResult& result);
void to_json(nlohmann::json& json, const DecodeCheck& check);
void from_json(const nlohmann::json& json, DecodeCheck& check);

inline constexpr std::string_view kUnsupportedInputMessage =
    "Input has an unsupported or unrecognizable format.";

// Reads the container's headers and packet index (no decoding, except the decoder configuration
// check behind `decodable`). Fails with kUnsupportedInputMessage when no container matches (see
// media::openMedia for what counts), and
// with AbortError "Cancelled" when `cancel` fires.
ProbeResult probeMedia(const SharedBytes& bytes, const CancelToken& cancel = CancelToken());
// The same result for a file probed where it lies (engine/media/mapped_file.h): only the parts
// the demuxer needs are read, so a file with a sample index costs its headers, not its size.
ProbeResult probeFile(std::shared_ptr<const media::MappedFile> file,
                      const CancelToken& cancel = CancelToken());

// Opens an output again and decodes the first frame of its primary video track and the first
// chunk of its primary audio track. Fails with "Output has no media tracks.", "Output video
// could not be decoded." or "Output audio could not be decoded.".
DecodeCheck verifyDecodable(const SharedBytes& bytes, const CancelToken& cancel = CancelToken());

}  // namespace zezido
