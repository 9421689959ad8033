/*
 * Describes a media input and checks that an output decodes, using the engine's media layer over
 * FFmpeg. probeMedia and probeFile open the input and hand it to probeInput, which gathers
 * optional per-stream packet statistics, the duration and one TrackInfo per audio or non-cover-art
 * video stream. verifyDecodable picks the primary video and audio streams, reopening the bytes
 * when the choice needed packet statistics, and decodeFirstFrames reads packets until each picked
 * stream yields one frame or the input ends. The JSON overloads at the end write optional fields
 * only when set and read them back as absent when missing or null.
 */
#include "engine/probe/probe.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "engine/media/codec.h"
#include "engine/media/media_info.h"

namespace zezido {
namespace {

// kUnsupportedInputMessage views a string literal, so it is terminated.
const char* const kUnsupportedInput = kUnsupportedInputMessage.data();

// Audio streams always count; video counts unless flagged as an attached picture; every other
// stream type, such as subtitles or data, is not a track.
bool isTrack(const AVStream* stream) {
  const auto type = stream->codecpar->codec_type;
  if (type == AVMEDIA_TYPE_AUDIO) return true;
  // Cover art rides along as a one-picture "video" stream; it is not a track of the media.
  return type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// `stats` is the packet statistics of this one stream, or nullopt when none were gathered; without
// them the track carries no bitrate or frame rate.
TrackInfo describeTrack(const AVFormatContext* format, const AVStream* stream,
                        const std::optional<media::PacketStats>& stats) {
  const AVCodecParameters* params = stream->codecpar;
  TrackInfo track;
  track.type = params->codec_type == AVMEDIA_TYPE_VIDEO ? TrackType::kVideo : TrackType::kAudio;
  track.codec = media::codecWord(params->codec_id);
  track.decodable = media::Decoder::canOpen(params);
  if (stats) {
    if (const auto bitrate = stats->averageBitrateBps()) {
      // Rounds half up: 1499.5 bits/s becomes floor(1500.0) = 1500; an average of 0.4 rounds to 0
      // and leaves the bitrate absent.
      const auto rounded = static_cast<std::int64_t>(std::floor(*bitrate + 0.5));
      if (rounded != 0) track.bitrate = rounded;
    }
    // The frame rate is the average packet rate, so it is set only for video and only when
    // statistics exist.
    if (track.type == TrackType::kVideo) track.frameRate = stats->averagePacketRate();
  }
  if (track.type == TrackType::kVideo) {
    // Video gets the display size from media::displaySize, and audio gets sample rate and channel
    // count, so each track has only the fields of its own type.
    const media::PictureSize size = media::displaySize(format, stream);
    track.width = size.width;
    track.height = size.height;
  } else {
    track.sampleRate = params->sample_rate;
    track.channels = params->ch_layout.nb_channels;
  }
  return track;
}

// Decodes until the first frame of each wanted stream arrives (or the input ends).
struct FirstFrames {
  bool video = false;
  bool audio = false;
};
// Returns whether a first frame arrived for the video and the audio stream; a negative index means
// that kind is not wanted and its flag stays false.
FirstFrames decodeFirstFrames(media::MemoryInput& input, int videoStream, int audioStream,
                              const CancelToken& cancel) {
  AVFormatContext* format = input.context();
  struct Wanted {
    int stream;
    std::optional<media::Decoder> decoder;
    bool done = false;
    bool failed = false;
  };
  std::vector<Wanted> wanted;
  const AVMediaType types[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
  // Entry 0 is always video and entry 1 audio; the return statement reads them by that position.
  for (int k = 0; k < 2; ++k) {
    const int index = k == 0 ? videoStream : audioStream;
    Wanted entry{index, std::nullopt};
    // The indices may come from an earlier opening of the same bytes (verifyDecodable opens them
    // twice): an index this opening does not have, or has for another type, decodes nothing.
    if (index < 0 || static_cast<unsigned>(index) >= format->nb_streams ||
        format->streams[index]->codecpar->codec_type != types[k]) {
      entry.failed = true;
    } else {
      try {
        // A decoder that cannot be constructed marks only this entry failed; the other stream is
        // still decoded.
        entry.decoder.emplace(format->streams[index], "", media::kAllCores);
      } catch (const EngineError&) {
        entry.failed = true;
      }
    }
    wanted.push_back(std::move(entry));
  }
  // Every stream but the two picked is set to AVDISCARD_ALL so the demuxer drops its packets; an
  // index of -1 matches no stream.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const bool keep = static_cast<int>(i) == videoStream || static_cast<int>(i) == audioStream;
    format->streams[i]->discard = keep ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }

  media::FramePtr frame = media::makeFrame();
  media::PacketPtr packet = media::makePacket();
  // True while any entry has neither decoded a frame nor failed; reading stops once this turns
  // false.
  const auto open = [&] {
    for (const auto& entry : wanted) {
      if (!entry.done && !entry.failed) return true;
    }
    return false;
  };
  // Feeds one packet (or nullptr to drain) and takes every frame that is ready.
  const auto feed = [&](Wanted& entry, const AVPacket* data) {
    // With a real packet a rejected send just waits for the next packet; with nullptr (draining)
    // the receive still runs so buffered frames can come out.
    try {
      if (!entry.decoder->sendPacket(data) && data) return;  // a damaged packet: try the next
      while (true) {
        const media::DecodeStatus status = entry.decoder->receiveFrame(frame.get());
        if (status == media::DecodeStatus::kFrame) {
          entry.done = true;
          // The one frame buffer is shared by both entries, so it is unreferenced before
          // returning.
          av_frame_unref(frame.get());
          return;
        }
        if (status == media::DecodeStatus::kEnded) {
          entry.failed = true;
          return;
        }
        // Any other status here means the decoder wants more input: with a packet that is simply
        // awaited, while at drain time it means no frame will ever come.
        if (data) return;     // needs the next packet
        entry.failed = true;  // drained without a frame
        return;
      }
    } catch (const EngineError&) {
      entry.failed = true;
    }
  };

  bool ended = false;
  while (open() && !ended) {
    // Cancellation is checked once per packet read, so a long input stops promptly.
    cancel.throwIfCancelled();
    try {
      ended = !media::readPacket(input, packet.get());
    } catch (const EngineError& error) {
      // An abort propagates to the caller; any other read error ends reading as if the input had
      // ended.
      if (error.isAbort()) throw;
      ended = true;  // damage after this point: whatever decoded so far counts
    }
    if (ended) break;
    // A packet is fed only to the still-open entry of its own stream.
    for (auto& entry : wanted) {
      if (!entry.done && !entry.failed && packet->stream_index == entry.stream) {
        feed(entry, packet.get());
      }
    }
  }
  // Draining with nullptr lets decoders that hold frames back (reordering, delay) release the
  // first one.
  for (auto& entry : wanted) {
    if (!entry.done && !entry.failed) feed(entry, nullptr);
  }
  // A cancel that fires during the final drain still surfaces as an abort instead of a result.
  cancel.throwIfCancelled();
  return FirstFrames{wanted[0].done, wanted[1].done};
}

// Statistics failures other than aborts are tolerated: `stats` then stays empty and every track
// lacks bitrate and frame rate.
ProbeResult probeInput(media::MemoryInput& input, const CancelToken& cancel) {
  ProbeResult result;
  // An unnamed container yields an empty inputFormat instead of a failure.
  result.inputFormat = media::containerName(input).value_or("");
  std::vector<std::optional<media::PacketStats>> stats;
  try {
    stats = media::collectPacketStats(input, cancel);
  } catch (const EngineError& error) {
    if (error.isAbort()) throw;
    // No statistics: tracks go without bitrate and frame rate.
  }
  result.duration = media::mediaDurationSeconds(input, stats);
  const AVFormatContext* format = input.context();
  // `stats` is indexed by stream index, not by track, so the size check also covers an empty or
  // shorter statistics vector.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (!isTrack(stream)) continue;
    result.tracks.push_back(
        describeTrack(format, stream, i < stats.size() ? stats[i] : std::nullopt));
  }
  return result;
}

}  // namespace

std::string_view trackTypeWord(TrackType type) {
  return type == TrackType::kVideo ? "video" : "audio";
}

// The opened input lives only until the end of this full expression, after probeInput has
// returned.
ProbeResult probeMedia(const SharedBytes& bytes, const CancelToken& cancel) {
  return probeInput(*media::openMedia(bytes, kUnsupportedInput, cancel), cancel);
}

ProbeResult probeFile(std::shared_ptr<const media::MappedFile> file, const CancelToken& cancel) {
  return probeInput(*media::openMedia(std::move(file), kUnsupportedInput, cancel), cancel);
}

// Checks only the primary video and primary audio tracks, each for its first frame.
DecodeCheck verifyDecodable(const SharedBytes& bytes, const CancelToken& cancel) {
  auto input = media::openMedia(bytes, kUnsupportedInput, cancel);
  // Several tracks of one type: the primary-track rule needs the packet statistics, which move
  // the read position, so the input is opened again for decoding.
  std::vector<std::optional<media::PacketStats>> stats;
  const std::vector<std::optional<media::PacketStats>>* statsPointer = nullptr;
  // With at most one stream of each type the primary choice needs no statistics, so primaryStream
  // gets nullptr and the input is opened only once.
  if (media::streamCount(*input, AVMEDIA_TYPE_VIDEO) > 1 ||
      media::streamCount(*input, AVMEDIA_TYPE_AUDIO) > 1) {
    stats = media::collectPacketStats(*input, cancel);
    statsPointer = &stats;
  }
  const int videoStream = media::primaryStream(*input, AVMEDIA_TYPE_VIDEO, statsPointer);
  const int audioStream = media::primaryStream(*input, AVMEDIA_TYPE_AUDIO, statsPointer);
  if (videoStream < 0 && audioStream < 0) fail("Output has no media tracks.");
  // Collecting statistics moved the read position, so decoding starts from a fresh opening;
  // assigning the new input releases the old one, and the stream indices still refer to the same
  // bytes.
  if (statsPointer) input = media::openMedia(bytes, kUnsupportedInput, cancel);

  const FirstFrames frames = decodeFirstFrames(*input, videoStream, audioStream, cancel);
  // A primary track that exists but produced no frame fails the check; a missing track only leaves
  // its flag false.
  if (videoStream >= 0 && !frames.video) fail("Output video could not be decoded.");
  if (audioStream >= 0 && !frames.audio) fail("Output audio could not be decoded.");
  return DecodeCheck{frames.video, frames.audio};
}

// Starting from an empty object keeps a track with no optional fields an object; decodable and
// type are always written.
void to_json(nlohmann::json& json, const TrackInfo& track) {
  json = nlohmann::json::object();
  json["type"] = trackTypeWord(track.type);
  if (track.codec) json["codec"] = *track.codec;
  json["decodable"] = track.decodable;
  if (track.bitrate) json["bitrate"] = *track.bitrate;
  if (track.frameRate) json["frameRate"] = *track.frameRate;
  if (track.sampleRate) json["sampleRate"] = *track.sampleRate;
  if (track.channels) json["channels"] = *track.channels;
  if (track.width) json["width"] = *track.width;
  if (track.height) json["height"] = *track.height;
}

namespace {
// A missing or null key resets the field, so a previously set value does not survive the read; a
// value of the wrong JSON type throws from get.
template <typename T>
void readOptional(const nlohmann::json& json, const char* key, std::optional<T>& field) {
  const auto found = json.find(key);
  if (found == json.end() || found->is_null()) {
    field.reset();
  } else {
    field = found->get<T>();
  }
}
}  // namespace

// An unknown type word throws nlohmann other_error 501; a missing decodable key reads as false.
void from_json(const nlohmann::json& json, TrackInfo& track) {
  const std::string type = json.at("type").get<std::string>();
  if (type == "video") {
    track.type = TrackType::kVideo;
  } else if (type == "audio") {
    track.type = TrackType::kAudio;
  } else {
    throw nlohmann::json::other_error::create(501, "unknown track type " + type, &json);
  }
  readOptional(json, "codec", track.codec);
  track.decodable = json.value("decodable", false);
  readOptional(json, "bitrate", track.bitrate);
  readOptional(json, "frameRate", track.frameRate);
  readOptional(json, "sampleRate", track.sampleRate);
  readOptional(json, "channels", track.channels);
  readOptional(json, "width", track.width);
  readOptional(json, "height", track.height);
}

// The tracks array is written through the TrackInfo overload above, one object per track in order.
void to_json(nlohmann::json& json, const ProbeResult& result) {
  json = nlohmann::json{{"inputFormat", result.inputFormat},
                        {"duration", result.duration},
                        {"tracks", result.tracks}};
}

// Each key is required: at() throws when one is missing.
void from_json(const nlohmann::json& json, ProbeResult& result) {
  result.inputFormat = json.at("inputFormat").get<std::string>();
  result.duration = json.at("duration").get<double>();
  result.tracks = json.at("tracks").get<std::vector<TrackInfo>>();
}

void to_json(nlohmann::json& json, const DecodeCheck& check) {
  json = nlohmann::json{{"videoDecoded", check.videoDecoded}, {"audioDecoded", check.audioDecoded}};
}

// Both keys are required, matching what to_json writes.
void from_json(const nlohmann::json& json, DecodeCheck& check) {
  check.videoDecoded = json.at("videoDecoded").get<bool>();
  check.audioDecoded = json.at("audioDecoded").get<bool>();
}

}  // namespace zezido
