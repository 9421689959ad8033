/*
 * Probes demuxed media for the engine. openSource opens a MemoryInput, runs FFmpeg's stream
 * analysis only when headers leave streams undescribed, and rejects demuxers that are no media
 * container or that bring no picture or sound FFmpeg knows. Container words combine FFmpeg's
 * demuxer name with the MP4 major brand or the Matroska DocType read straight from the bytes.
 * Packet statistics come from the MP4 sample index when no top-level moof box exists, or else from
 * a full demux pass, and both feed StatsBuilder. Duration and the primary-track choice are derived
 * from those statistics; functions that read packets move the input's shared read position.
 */
#include "engine/media/media_info.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "engine/common/error.h"

extern "C" {
#include <libavutil/display.h>
}

namespace zezido::media {
namespace {

bool isAudioOrVideo(const AVStream* stream) {
  const auto type = stream->codecpar->codec_type;
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

std::string_view formatName(const MemoryInput& input) {
  const AVInputFormat* format = input.context()->iformat;
  return format && format->name ? std::string_view(format->name) : std::string_view();
}

// The ISO-media demuxer's name is a comma-joined list beginning "mov,", so a prefix test matches
// it whichever brand the file carries.
bool isIsoMedia(const MemoryInput& input) { return formatName(input).starts_with("mov,"); }

// Reads four bytes, most significant first; the caller must already have checked that four bytes
// remain.
std::uint32_t bigEndian32(const std::uint8_t* data) {
  return (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
         (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
}

// True when a top-level "moof" box exists: a fragmented file whose sample index FFmpeg only
// learns while demuxing. Reads box headers only.
bool hasMovieFragments(ByteView bytes) {
  // Walks the top-level boxes. Each header is a 32-bit size followed by a four-character type, and
  // the size includes the header, so adding it lands on the next box. For example, a 24-byte
  // "ftyp" box at offset 0 moves the offset to 24.
  std::uint64_t offset = 0;
  const std::uint64_t size = bytes.size();
  while (offset + 8 <= size) {
    std::uint64_t boxSize = bigEndian32(bytes.data() + offset);
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + offset + 4), 4);
    if (type == "moof") return true;
    // Size 1 means a 64-bit size follows the type, giving a 16-byte header; a size under 16 cannot
    // cover its own header, so the walk stops.
    if (boxSize == 1) {
      if (offset + 16 > size) break;
      boxSize = (std::uint64_t{bigEndian32(bytes.data() + offset + 8)} << 32) |
                bigEndian32(bytes.data() + offset + 12);
      if (boxSize < 16) break;
    } else if (boxSize == 0) {
      // Size 0 means the box runs to the end of the file, so no further top-level box can follow.
      break;
    } else if (boxSize < 8) {
      // A size under 8 cannot hold its own header and would not move past it, so the walk ends and
      // reports no fragments.
      break;
    }
    offset += boxSize;
  }
  return false;
}

// EBML variable-length integers. An element ID keeps its length marker; a size drops it.
bool readVint(ByteView bytes, std::size_t& offset, bool keepMarker, std::uint64_t& value) {
  if (offset >= bytes.size()) return false;
  const std::uint8_t first = bytes[offset];
  // The length is the position of the first set bit of the first byte: 0x81 is one byte, 0x40
  // starts a two-byte number and 0x1A a four-byte one. A first byte of 0 has no marker, so the
  // read fails.
  int length = 1;
  while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
  if (length > 8 || offset + length > bytes.size()) return false;
  // IDs keep the marker bit, so 1A 45 DF A3 reads as 0x1A45DFA3. Sizes mask it off, so 0x81 reads
  // as 1 and 40 02 reads as 2.
  value = keepMarker ? first : (first & (0xFF >> length));
  for (int i = 1; i < length; ++i) value = (value << 8) | bytes[offset + i];
  offset += length;
  return true;
}

// The DocType of the EBML header at the start of the file ("matroska", "webm"), or empty.
std::string matroskaDocType(ByteView bytes) {
  constexpr std::uint64_t kEbmlHeader = 0x1A45DFA3;
  constexpr std::uint64_t kDocType = 0x4282;
  std::size_t offset = 0;
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  if (!readVint(bytes, offset, true, id) || id != kEbmlHeader) return {};
  if (!readVint(bytes, offset, false, size)) return {};
  // Children are searched only inside the header's declared size, clipped to the bytes present.
  const std::size_t end = std::min<std::uint64_t>(bytes.size(), offset + size);
  while (offset < end) {
    if (!readVint(bytes, offset, true, id) || !readVint(bytes, offset, false, size)) return {};
    // A child that claims more than the header has left ends the search with no DocType.
    if (size > end - offset) return {};
    if (id == kDocType) {
      std::string docType(reinterpret_cast<const char*>(bytes.data() + offset), size);
      // Everything from the first zero byte on is dropped, so "webm" padded with zeros compares
      // equal to "webm".
      docType.erase(std::find(docType.begin(), docType.end(), '\0'), docType.end());
      return docType;
    }
    offset += size;
  }
  return {};
}

// Streams that only announce themselves while packets are read, or whose parameters come from a
// parser, need FFmpeg's stream analysis; headers describe everything else.
bool needsStreamAnalysis(const AVFormatContext* format) {
  // A context with no streams yet, or one flagged AVFMTCTX_NOHEADER, learns its streams only from
  // packets, so analysis is required.
  if (format->nb_streams == 0 || (format->ctx_flags & AVFMTCTX_NOHEADER)) return true;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* params = format->streams[i]->codecpar;
    if (params->codec_id == AV_CODEC_ID_NONE) continue;  // analysis would not name it either
    // A non-positive width or height (video), or sample rate or channel count (audio), means the
    // header did not carry the parameters. Streams of other types never trigger analysis.
    if (params->codec_type == AVMEDIA_TYPE_VIDEO && (params->width <= 0 || params->height <= 0)) {
      return true;
    }
    if (params->codec_type == AVMEDIA_TYPE_AUDIO &&
        (params->sample_rate <= 0 || params->ch_layout.nb_channels <= 0)) {
      return true;
    }
  }
  return false;
}

// Read errors in a row after which the rest of an input counts as unreadable.
constexpr int kMaxReadErrors = 64;

void throwReadError(int code) { failWithFfmpegCode(code, FfmpegSide::kInput); }

// Folds one stream's packets into PacketStats in arrival order. The end is the largest start plus
// that packet's duration; when the duration is zero, the last positive gap between consecutive
// starts is used instead. For example, starts 0, 0.04 and 0.08 with no durations give an end of
// 0.08 + 0.04 = 0.12.
struct StatsBuilder {
  PacketStats stats;
  // NaN means no packet has come yet, so the first packet cannot set a step.
  double lastStart = std::numeric_limits<double>::quiet_NaN();
  double lastStep = 0;  // spacing of the last two packets, for a final packet without duration
  bool seen = false;

  void add(double start, double durationSeconds, std::int64_t size, bool key) {
    // The first packet seeds both start and end, so the min and max below compare against a real
    // value.
    if (!seen) {
      stats.startSeconds = start;
      stats.endSeconds = start;
      seen = true;
    }
    // Only a rising start updates the step; reordered or repeated timestamps keep the previous
    // spacing.
    if (!std::isnan(lastStart) && start > lastStart) lastStep = start - lastStart;
    lastStart = start;
    ++stats.packetCount;
    stats.totalBytes += size;
    // keyFramesOnly starts true and stays false from the first non-key packet on.
    stats.keyFramesOnly = stats.keyFramesOnly && key;
    stats.startSeconds = std::min(stats.startSeconds, start);
    const double step = durationSeconds > 0 ? durationSeconds : lastStep;
    stats.endSeconds = std::max(stats.endSeconds, start + step);
  }
  std::optional<PacketStats> result() const {
    if (!seen) return std::nullopt;
    return stats;
  }
};

// MP4/QuickTime without fragments: the sample index holds every sample's size, key flag and
// decode time, so no packet needs to be read. Presentation start and end come from the stream's
// own start time and duration when the demuxer knows them (they include composition offsets).
std::vector<std::optional<PacketStats>> statsFromIndex(const AVFormatContext* format) {
  // One slot per stream, left nullopt when a stream's index yields no entry.
  std::vector<std::optional<PacketStats>> result(format->nb_streams);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    const int count = avformat_index_get_entries_count(stream);
    StatsBuilder builder;
    const double tick = av_q2d(stream->time_base);
    for (int e = 0; e < count; ++e) {
      const AVIndexEntry* entry = avformat_index_get_entry(stream, e);
      // Entries an edit list hides are still packets the demuxer yields (flagged discard), so
      // they count here as they do when demuxing.
      if (!entry) continue;
      // Index entries carry decode timestamps and no durations, so the builder's end comes from
      // packet spacing alone.
      builder.add(static_cast<double>(entry->timestamp) * tick, 0, entry->size,
                  (entry->flags & AVINDEX_KEYFRAME) != 0);
    }
    auto stats = builder.result();
    // Start and end are replaced only when the demuxer reports both a start time and a positive
    // duration; otherwise the decode-time span stands. For example, start_time 1024 and duration
    // 25600 in a 1/12800 time base give 0.08 s to 2.08 s.
    if (stats && stream->start_time != AV_NOPTS_VALUE && stream->duration > 0) {
      stats->startSeconds = static_cast<double>(stream->start_time) * tick;
      stats->endSeconds = static_cast<double>(stream->start_time + stream->duration) * tick;
    }
    result[i] = stats;
  }
  return result;
}

// The containers named by the engine's own words (MP4, Matroska, ...); nullopt for the others.
std::optional<std::string> ownContainerWord(const MemoryInput& input) {
  const std::string_view name = formatName(input);
  // The demuxer stores the ftyp major brand in its metadata. A missing brand (no ftyp box) or "qt
  // " means QuickTime; any other brand means MP4.
  if (isIsoMedia(input)) {
    const AVDictionaryEntry* brand =
        av_dict_get(input.context()->metadata, "major_brand", nullptr, 0);
    if (!brand || std::string_view(brand->value) == "qt  ") return "QuickTime File Format";
    return "MP4";
  }
  if (name == "matroska,webm") {
    // Matroska and WebM share one demuxer, so the EBML DocType at the start of the bytes decides
    // between them.
    return matroskaDocType(input.view()) == "webm" ? "WebM" : "Matroska";
  }
  if (name == "mp3") return "MP3";
  if (name == "wav") return "WAVE";
  if (name == "ogg") return "Ogg";
  if (name == "flac") return "FLAC";
  if (name == "aac") return "ADTS";
  if (name == "mpegts") return "MPEG Transport Stream";
  return std::nullopt;
}

// Demuxers that are no media container of the user's: still-image readers (stills and GIFs have
// readers of their own), text-art renderers, and readers made of references to other files or
// to the network (playlists, manifests, concat lists), which must never reach outside the bytes.
bool isForeignDemuxer(std::string_view name) {
  // Any demuxer whose name ends in "_pipe" counts as foreign without being listed.
  if (name.ends_with("_pipe")) return true;
  constexpr std::string_view kNames[] = {
      "image2", "image2pipe", "gif", "apng", "ico", "alias_pix", "brender_pix", "tty", "bin",
      "idf", "adf", "xbin", "concat", "hls", "dash", "webm_dash_manifest", "imf", "sdp", "rtp",
      "rtsp", "ffmetadata", "lavfi", "data"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// A video (not cover art) or audio stream whose codec FFmpeg names.
bool hasMediaStream(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    // Streams of other types, and streams whose codec FFmpeg cannot name, do not count.
    if (!isAudioOrVideo(stream) || stream->codecpar->codec_id == AV_CODEC_ID_NONE) continue;
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    return true;
  }
  return false;
}

// Shared body of both openMedia overloads; Source is whatever MemoryInput is built from. The steps
// run in order: cancellation check, open, container check, optional stream analysis, and then the
// media-stream check, which needs the analysed parameters.
template <typename Source>
std::unique_ptr<MemoryInput> openSource(Source source, const char* failureMessage,
                                        const CancelToken& cancel) {
  cancel.throwIfCancelled();
  auto input = std::make_unique<MemoryInput>(std::move(source), failureMessage, cancel);
  // A demuxer that containerName rejects fails here, before stream analysis runs.
  if (!containerName(*input)) fail(failureMessage);
  AVFormatContext* format = input->context();
  if (needsStreamAnalysis(format)) {
    // Stream analysis reads packets, so cancellation is checked right after it; a negative status
    // fails with the caller's message.
    const int status = avformat_find_stream_info(format, nullptr);
    cancel.throwIfCancelled();
    if (status < 0) fail(failureMessage);
  }
  // Any other container counts once it holds a picture or sound FFmpeg knows: a demuxer that
  // merely tolerates the bytes (a subtitle or metadata format) brings no media to convert.
  if (!ownContainerWord(*input) && !hasMediaStream(format)) fail(failureMessage);
  return input;
}

}  // namespace

std::unique_ptr<MemoryInput> openMedia(SharedBytes bytes, const char* failureMessage,
                                       const CancelToken& cancel) {
  return openSource(std::move(bytes), failureMessage, cancel);
}

std::unique_ptr<MemoryInput> openMedia(std::shared_ptr<const MappedFile> file,
                                       const char* failureMessage, const CancelToken& cancel) {
  return openSource(std::move(file), failureMessage, cancel);
}

std::optional<std::string> containerName(const MemoryInput& input) {
  // The engine's own words come first. Other demuxers fall back to FFmpeg's long name, and to the
  // short name when the long one is null or empty.
  if (std::optional<std::string> word = ownContainerWord(input)) return word;
  const AVInputFormat* format = input.context()->iformat;
  if (!format || !format->name || isForeignDemuxer(format->name)) return std::nullopt;
  if (format->long_name && *format->long_name) return std::string(format->long_name);
  return std::string(format->name);
}

bool timestampsStartAnywhere(const MemoryInput& input) {
  // MPEG-TS is one of the engine's own containers, yet it answers true by name. Other demuxers
  // answer true through AVFMT_TS_DISCONT, and only when they are not among the own containers.
  if (formatName(input) == "mpegts") return true;
  const AVInputFormat* format = input.context()->iformat;
  return format && (format->flags & AVFMT_TS_DISCONT) && !ownContainerWord(input);
}

std::optional<std::string> codecWord(AVCodecID id) {
  // Only the listed codecs get a word; every other ID, AV_CODEC_ID_NONE included, yields nullopt.
  switch (id) {
    case AV_CODEC_ID_H264:
      return "avc";
    case AV_CODEC_ID_HEVC:
      return "hevc";
    case AV_CODEC_ID_VP8:
      return "vp8";
    case AV_CODEC_ID_VP9:
      return "vp9";
    case AV_CODEC_ID_AV1:
      return "av1";
    case AV_CODEC_ID_AAC:
      return "aac";
    case AV_CODEC_ID_OPUS:
      return "opus";
    case AV_CODEC_ID_MP3:
      return "mp3";
    case AV_CODEC_ID_FLAC:
      return "flac";
    case AV_CODEC_ID_VORBIS:
      return "vorbis";
    case AV_CODEC_ID_PCM_MULAW:
      return "ulaw";
    case AV_CODEC_ID_PCM_ALAW:
      return "alaw";
    case AV_CODEC_ID_PCM_U8:
      return "pcm-u8";
    case AV_CODEC_ID_PCM_S16LE:
      return "pcm-s16";
    case AV_CODEC_ID_PCM_S16BE:
      return "pcm-s16be";
    case AV_CODEC_ID_PCM_S24LE:
      return "pcm-s24";
    case AV_CODEC_ID_PCM_S24BE:
      return "pcm-s24be";
    case AV_CODEC_ID_PCM_S32LE:
      return "pcm-s32";
    case AV_CODEC_ID_PCM_S32BE:
      return "pcm-s32be";
    case AV_CODEC_ID_PCM_F32LE:
      return "pcm-f32";
    case AV_CODEC_ID_PCM_F32BE:
      return "pcm-f32be";
    case AV_CODEC_ID_PCM_F64LE:
      return "pcm-f64";
    case AV_CODEC_ID_PCM_F64BE:
      return "pcm-f64be";
    default:
      return std::nullopt;
  }
}

int rotationDegrees(const AVStream* stream) {
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  // A stream without a display matrix is not rotated.
  if (!matrix) return 0;
  // av_display_rotation_get answers counter-clockwise degrees; players turn clockwise by its
  // negation.
  const double counterClockwise =
      av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  if (std::isnan(counterClockwise)) return 0;
  // Negating gives clockwise degrees, and rounding to quarter turns plus a positive modulo maps
  // them into 0..270. For example, 90 degrees counter-clockwise gives -1 quarter, and (-1 % 4 + 4)
  // % 4 = 3, so 270; a value of 44 rounds to 0.
  const long quarters = std::lround(-counterClockwise / 90.0);
  return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

PictureSize displaySize(const AVFormatContext* format, const AVStream* stream) {
  const AVCodecParameters* params = stream->codecpar;
  PictureSize size{params->width, params->height};
  // av_guess_sample_aspect_ratio takes non-const pointers, hence the casts.
  const AVRational aspect = av_guess_sample_aspect_ratio(const_cast<AVFormatContext*>(format),
                                                         const_cast<AVStream*>(stream), nullptr);
  // An unknown ratio such as 0/1 leaves the coded size. Otherwise only one dimension grows. For
  // example, 720x576 at 16:15 becomes 768x576, and at 8:9 the height becomes lround(576 / 0.888…)
  // = 648.
  if (aspect.num > 0 && aspect.den > 0) {
    const double ratio = av_q2d(aspect);
    if (ratio > 1) size.width = static_cast<int>(std::lround(size.width * ratio));
    if (ratio < 1) size.height = static_cast<int>(std::lround(size.height / ratio));
  }
  // A 90 or 270 degree turn swaps the sides after the stretch, so 768x576 turned 90 degrees shows
  // as 576x768.
  if (rotationDegrees(stream) % 180 != 0) std::swap(size.width, size.height);
  return size;
}

std::optional<double> PacketStats::averageBitrateBps() const {
  const double span = spanSeconds();
  // The negated comparison also rejects a NaN span.
  if (packetCount == 0 || !(span > 0)) return std::nullopt;
  // For example, 250000 bytes over 2 s give 8 × 250000 ÷ 2 = 1,000,000 bits per second.
  return 8.0 * static_cast<double>(totalBytes) / span;
}

std::optional<double> PacketStats::averagePacketRate() const {
  const double span = spanSeconds();
  if (packetCount == 0 || !(span > 0)) return std::nullopt;
  return static_cast<double>(packetCount) / span;
}

std::vector<std::optional<PacketStats>> collectPacketStats(MemoryInput& input,
                                                           const CancelToken& cancel) {
  // Only ISO media without top-level moof boxes uses the index; fragmented files and every other
  // container are demuxed.
  if (isIsoMedia(input) && !hasMovieFragments(input.view())) return statsFromIndex(input.context());
  return scanPacketStats(input, cancel);
}

std::vector<std::optional<PacketStats>> scanPacketStats(MemoryInput& input,
                                                        const CancelToken& cancel) {
  AVFormatContext* format = input.context();
  std::vector<StatsBuilder> builders(format->nb_streams);
  PacketPtr packet = makePacket();
  std::int64_t read = 0;
  while (true) {
    // Cancellation is polled once every 256 packets rather than on every read.
    if ((++read & 255) == 0) cancel.throwIfCancelled();
    int status = av_read_frame(format, packet.get());
    // AVERROR_EXIT becomes an abort instead of being taken as the end of the input.
    if (status == AVERROR_EXIT) failAborted();
    if (status < 0) break;  // the end, or damage: keep what was read
    // The bounds check skips packets of streams added after the builders were sized.
    const auto index = static_cast<unsigned>(packet->stream_index);
    if (index < builders.size()) {
      const AVStream* stream = format->streams[index];
      // Presentation time is preferred and decode time is the fallback; a packet with neither is
      // not counted at all.
      const std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (time != AV_NOPTS_VALUE) {
        const double tick = av_q2d(stream->time_base);
        builders[index].add(static_cast<double>(time) * tick,
                            static_cast<double>(packet->duration) * tick, packet->size,
                            (packet->flags & AV_PKT_FLAG_KEY) != 0);
      }
    }
    // Unreferencing each packet lets the next av_read_frame reuse the same AVPacket.
    av_packet_unref(packet.get());
  }
  // A final check keeps a cancel during the last stretch from passing as a normal end.
  cancel.throwIfCancelled();
  std::vector<std::optional<PacketStats>> result;
  result.reserve(builders.size());
  for (const auto& builder : builders) result.push_back(builder.result());
  return result;
}

double mediaDurationSeconds(const MemoryInput& input,
                            const std::vector<std::optional<PacketStats>>& stats) {
  const AVFormatContext* format = input.context();
  // +inf and -inf let the first counted stream set both values. An end that is still infinite
  // means no audio or video stream had statistics.
  double start = std::numeric_limits<double>::infinity();
  double end = -std::numeric_limits<double>::infinity();
  for (unsigned i = 0; i < format->nb_streams && i < stats.size(); ++i) {
    if (!stats[i] || !isAudioOrVideo(format->streams[i])) continue;
    start = std::min(start, stats[i]->startSeconds);
    end = std::max(end, stats[i]->endSeconds);
  }
  if (std::isfinite(end)) {
    // For example, MPEG-TS streams from 1.4 s to 11.4 s give 10 s, while an MP4 ending at 10 s
    // gives 10 s whatever its start. A negative result is clamped to 0.
    const double origin = timestampsStartAnywhere(input) ? start : 0.0;
    return std::max(0.0, end - origin);
  }
  // The declared duration is in AV_TIME_BASE units; without it the answer is 0.
  if (format->duration > 0) return static_cast<double>(format->duration) / AV_TIME_BASE;
  return 0;
}

int primaryStreamIndex(const std::vector<TrackCandidate>& candidates) {
  const TrackCandidate* best = nullptr;
  for (const auto& candidate : candidates) {
    if (!best) {
      best = &candidate;
      continue;
    }
    // Tuples compare left to right, so a criterion matters only when all earlier ones tie. The
    // strict > keeps the earlier candidate on a full tie.
    const auto rank = [](const TrackCandidate& c) {
      return std::make_tuple(c.markedDefault, c.hasCompanion, !c.keyFramesOnly, c.bitrateBps);
    };
    if (rank(candidate) > rank(*best)) best = &candidate;
  }
  return best ? best->streamIndex : -1;
}

int streamCount(const MemoryInput& input, AVMediaType type) {
  const AVFormatContext* format = input.context();
  int count = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == type) ++count;
  }
  return count;
}

int primaryStream(const MemoryInput& input, AVMediaType type,
                  const std::vector<std::optional<PacketStats>>* stats) {
  const AVFormatContext* format = input.context();
  // For every type except video, the companion type is video.
  const AVMediaType other = type == AVMEDIA_TYPE_VIDEO ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
  // hasCompanion is the same for every candidate of one call, so within a call it never changes
  // which candidate wins.
  const bool hasCompanion = streamCount(input, other) > 0;
  std::vector<TrackCandidate> candidates;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type != type) continue;
    // Cover art is a picture attached to an audio file, not a video track.
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    TrackCandidate candidate;
    candidate.streamIndex = static_cast<int>(i);
    candidate.markedDefault = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    candidate.hasCompanion = hasCompanion;
    // Without statistics, keyFramesOnly and bitrateBps stay false and 0, so candidates differ only
    // by the default mark.
    if (stats && i < stats->size() && (*stats)[i]) {
      candidate.keyFramesOnly = (*stats)[i]->keyFramesOnly;
      candidate.bitrateBps = (*stats)[i]->averageBitrateBps().value_or(0);
    }
    candidates.push_back(candidate);
  }
  return primaryStreamIndex(candidates);
}

bool readPacket(MemoryInput& input, AVPacket* packet) {
  for (int errors = 0;; ++errors) {
    // Unreferencing before each attempt releases the caller's previous packet and leaves no stale
    // data after a failed read.
    av_packet_unref(packet);
    const int status = av_read_frame(input.context(), packet);
    if (status >= 0) return true;
    if (status == AVERROR_EOF) return false;
    // Errors other than damage codes are thrown through failWithFfmpegCode; damage is retried up
    // to kMaxReadErrors times or until end of file.
    if (!isDamageCode(status)) throwReadError(status);
    // A damaged stretch: demuxers resynchronise on the next packet they can make sense of. When
    // nothing follows that they can, the damage ends the input, and what was read stands.
    if (errors == kMaxReadErrors || avio_feof(input.context()->pb)) return false;
  }
}

void seekToKeyFrame(MemoryInput& input, int streamIndex, double seconds) {
  AVFormatContext* format = input.context();
  // The index is checked here because it selects format->streams before FFmpeg sees it.
  if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= format->nb_streams) {
    fail("Invalid stream index.");
  }
  const AVStream* stream = format->streams[streamIndex];
  // Seconds become stream ticks rounded down, so 1.0 s in a 1/1000 time base is tick 1000;
  // AVSEEK_FLAG_BACKWARD picks the key frame at or before that tick.
  const auto target = static_cast<std::int64_t>(std::floor(seconds / av_q2d(stream->time_base)));
  const int status = av_seek_frame(format, streamIndex, target, AVSEEK_FLAG_BACKWARD);
  if (status < 0) throwReadError(status);
}

std::optional<double> timestampSeconds(const AVStream* stream, std::int64_t timestamp) {
  if (timestamp == AV_NOPTS_VALUE) return std::nullopt;
  return static_cast<double>(timestamp) * av_q2d(stream->time_base);
}

}  // namespace zezido::media
