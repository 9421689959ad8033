#pragma once
// Facts about opened media, read from container headers and the packet index without decoding:
// container and codec words, display sizes, packet statistics, duration, and the primary-track
// rule. Every function is thread-safe as long as each thread uses its own MemoryInput.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/cancel.h"
#include "engine/media/memory_io.h"

namespace zezido::media {

// Opens `bytes` and makes sure every stream's codec parameters are known. Container headers are
// enough for MP4, QuickTime, Matroska, WebM, Ogg, FLAC, WAVE and MP3; only inputs that announce
// streams lazily (MPEG-TS) or leave parameters to a parser (ADTS) pay for FFmpeg's stream
// analysis. Fails with `failureMessage` when no demuxer recognises the bytes, when the demuxer is
// no media container (see containerName), when a container other than the converter's own
// output containers holds no video or audio stream of a codec FFmpeg knows, and with AbortError
// when `cancel` fires.
std::unique_ptr<MemoryInput> openMedia(SharedBytes bytes, const char* failureMessage,
                                       const CancelToken& cancel = CancelToken());
// The same over a mapped file: the demuxer reads only what it needs, with positioned reads.
std::unique_ptr<MemoryInput> openMedia(std::shared_ptr<const MappedFile> file,
                                       const char* failureMessage,
                                       const CancelToken& cancel = CancelToken());

// "MP4", "QuickTime File Format", "Matroska", "WebM", "MP3", "WAVE", "Ogg", "FLAC", "ADTS" or
// "MPEG Transport Stream" for the containers the converter also writes (MP4 and QuickTime are
// told apart by the "ftyp" major brand, "qt  " or no "ftyp" = QuickTime; Matroska and WebM by
// the EBML DocType); FFmpeg's long name of the demuxer for every other container ("MPEG-PS
// (MPEG-2 Program Stream)", "AVI (Audio Video Interleaved)", "FLV (Flash Video)", ...).
// nullopt for demuxers that are no media container: still-image readers, text-art renderers
// and readers that follow references to other files or the network.
std::optional<std::string> containerName(const MemoryInput& input);

// True for containers whose timestamps begin at an arbitrary clock value (MPEG transport and
// program streams and others that FFmpeg marks as having timestamp discontinuities): their
// time origin is the earliest picture or sound, not zero.
bool timestampsStartAnywhere(const MemoryInput& input);

// The engine's codec word for an FFmpeg codec: "avc", "hevc", "vp8", "vp9", "av1", "aac", "opus",
// "mp3", "flac", "vorbis", "ulaw", "alaw" and PCM words "pcm-u8", "pcm-s16", "pcm-s16be",
// "pcm-s24", "pcm-s24be", "pcm-s32", "pcm-s32be", "pcm-f32", "pcm-f32be", "pcm-f64",
// "pcm-f64be". nullopt for codecs the engine does not name.
std::optional<std::string> codecWord(AVCodecID id);

// The clockwise rotation (0, 90, 180 or 270 degrees) a player applies to the stream's pictures,
// from its display matrix side data (rounded to the nearest quarter turn).
int rotationDegrees(const AVStream* stream);

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};
// The size a player shows: the coded size stretched by the pixel aspect (never shrunk: a wide
// pixel widens, a tall pixel heightens), then swapped for quarter turns.
PictureSize displaySize(const AVFormatContext* format, const AVStream* stream);

// Per-stream packet statistics over every packet of the stream (metadata only).
struct PacketStats {
  std::int64_t packetCount = 0;
  std::int64_t totalBytes = 0;
  double startSeconds = 0;  // earliest presentation time
  double endSeconds = 0;    // latest presentation time + that packet's duration
  bool keyFramesOnly = true;

  double spanSeconds() const { return endSeconds - startSeconds; }
  // 8 × bytes ÷ span, and packets ÷ span; nullopt when there are no packets or no span.
  std::optional<double> averageBitrateBps() const;
  std::optional<double> averagePacketRate() const;
};

// Statistics for every stream of the input (indexed like the input's streams; nullopt for a
// stream that yielded no packets). Uses the complete sample index where the container has one
// (MP4/QuickTime), else demuxes packets without decoding. Moves the read position: call before
// reading packets, or seek back afterwards. Fails with AbortError when `cancel` fires; a demuxing
// error ends the walk early with what was read.
std::vector<std::optional<PacketStats>> collectPacketStats(MemoryInput& input,
                                                           const CancelToken& cancel);
// The same by demuxing every packet, whatever index the container has.
std::vector<std::optional<PacketStats>> scanPacketStats(MemoryInput& input,
                                                        const CancelToken& cancel);

// The end of the last sample of any video or audio stream, in seconds from the container's time
// origin (see timestampsStartAnywhere: there the earliest sample is the origin). Falls
// back to the container's declared duration when no stream has statistics.
double mediaDurationSeconds(const MemoryInput& input,
                            const std::vector<std::optional<PacketStats>>& stats);

// What the primary-track rule looks at for one candidate stream.
struct TrackCandidate {
  int streamIndex = -1;
  bool markedDefault = false;  // the container marks it as the default track
  bool hasCompanion = false;   // the file has a track of the other type (video ↔ audio)
  bool keyFramesOnly = false;  // every packet is a key frame
  double bitrateBps = 0;
};
// Preference, in order: marked default, has a companion, not only key frames, highest bitrate;
// ties keep container order. Returns -1 for an empty list.
int primaryStreamIndex(const std::vector<TrackCandidate>& candidates);

// The primary stream of `type` (AVMEDIA_TYPE_VIDEO or AVMEDIA_TYPE_AUDIO) of an opened input, or
// -1 when it has none. `stats` (from collectPacketStats) may be null; it only matters when there
// is more than one candidate, and without it those compare by the first two rules only.
int primaryStream(const MemoryInput& input, AVMediaType type,
                  const std::vector<std::optional<PacketStats>>* stats);

// How many streams of `type` the input has.
int streamCount(const MemoryInput& input, AVMediaType type);

// Reads the next packet into `packet` (unreferencing what it held). Returns false at the end of
// the input, or where damage ends what can be read (damaged stretches the demuxer can skip are
// skipped). Throws AbortError when cancelled, EngineError "Out of memory." when memory runs out.
bool readPacket(MemoryInput& input, AVPacket* packet);

// Seeks so that the next packet read for `streamIndex` is the key frame at or before `seconds`.
// Throws EngineError "Input has an unsupported or unrecognizable format." when the container
// cannot seek there.
void seekToKeyFrame(MemoryInput& input, int streamIndex, double seconds);

// A timestamp of the stream in seconds (nullopt for AV_NOPTS_VALUE).
std::optional<double> timestampSeconds(const AVStream* stream, std::int64_t timestamp);

}  // namespace zezido::media
