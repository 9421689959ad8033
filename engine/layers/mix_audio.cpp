/*
 * Builds the layered-export sound as one planar float buffer. mixAudio sizes the buffer from the
 * trim and output settings and marks the output frames that enabled "replace" layers silence. It
 * then hands the item's own file and each enabled audio layer to a Mixer as a MixSource, one after
 * another. Mixer::add opens each file with a ChunkReader, which demuxes and decodes the single
 * audio track into Chunks of planar float stamped in file time. place adds each chunk's samples at
 * the output frames it covers, applying gain and channel mapping; samples are clamped only after
 * every source is summed.
 */
#include "engine/layers/mix_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "engine/common/error.h"
#include "engine/media/codec.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/memory_io.h"

namespace zezido::layers {
namespace {

// Times are turned into sample positions with this allowance (a millionth of a sample), so
// that a chunk stamped exactly on a sample boundary lands on that sample despite rounding in
// the seconds it was converted through.
constexpr double kSampleEpsilon = 1e-6;
// Read errors in a row after which the rest of a file counts as unreadable.
constexpr int kMaxReadErrors = 64;

// "60", "0.5": a number as the messages show it.
std::string numberText(double value) {
  // %.15g drops trailing zeros, so 60 prints as "60" and 2.5 as "2.5", as the limit message in
  // mixAudio shows them.
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// The first output frame at or after `seconds` of item time, for a mix starting at `start`.
std::int64_t frameAtOrAfter(double seconds, double start, int rateHz) {
  // Subtracting the epsilon before ceil keeps an exact boundary from rounding up one frame too
  // far: seconds 2, start 1 and rate 48000 give 47999.999999, whose ceil is 48000.
  const double position = (seconds - start) * rateHz - kSampleEpsilon;
  // Times before the mix start, and NaN, map to frame 0; callers clamp the other end to the buffer
  // length.
  if (!(position > 0)) return 0;
  // An infinite time, such as a layer without an end, saturates here instead of overflowing the
  // cast.
  if (position >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(std::ceil(position));
}

// One file added to the mix, and how its time maps onto the item's timeline.
struct MixSource {
  // Points at an empty SharedBytes for a layer without a file, which the reader then refuses.
  const SharedBytes* file = nullptr;
  double gain = 1;
  double shiftSeconds = 0;  // item time = file time + shift
  double activeStart = 0;   // item time range where the file may sound
  double activeEnd = 0;
  double readStart = 0;  // file time range to decode
  double readEnd = 0;
  bool ownSound = false;  // the item's own sound: silenced under "replace" layers
};

// One decoded chunk as planar float at the file's own rate.
struct Chunk {
  double seconds = 0;  // file time of the first sample
  int rateHz = 0;
  std::vector<std::vector<float>> channels;
  std::size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

// The samples of `frame`, planar float, whatever its sample format.
void convertSamples(const AVFrame* frame, Chunk& chunk) {
  const int channelCount = frame->ch_layout.nb_channels;
  const int frames = frame->nb_samples;
  const auto format = static_cast<AVSampleFormat>(frame->format);
  // Planar formats keep one buffer per channel. Packed ones interleave every channel in
  // extended_data[0], so channel k of frame i sits at k + i × channels.
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  chunk.channels.assign(static_cast<std::size_t>(channelCount),
                        std::vector<float>(static_cast<std::size_t>(frames)));
  for (int k = 0; k < channelCount; ++k) {
    const std::uint8_t* base = frame->extended_data[planar ? k : 0];
    const int step = planar ? 1 : channelCount;
    const int first = planar ? 0 : k;
    float* out = chunk.channels[static_cast<std::size_t>(k)].data();
    for (int i = 0; i < frames; ++i) {
      const int at = first + i * step;
      // av_get_packed_sample_fmt folds planar variants onto their packed ones, so one case per
      // sample type covers both layouts. Each signed integer type is divided by 2^(bits − 1), and
      // U8 is first offset by 128, giving values from -1 to just under 1.
      switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
          out[i] = (static_cast<float>(base[at]) - 128.0f) / 128.0f;
          break;
        case AV_SAMPLE_FMT_S16:
          out[i] = static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[at]) / 32768.0f;
          break;
        case AV_SAMPLE_FMT_S32:
          out[i] =
              static_cast<float>(reinterpret_cast<const std::int32_t*>(base)[at] / 2147483648.0);
          break;
        case AV_SAMPLE_FMT_S64:
          out[i] = static_cast<float>(
              static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[at]) /
              9223372036854775808.0);
          break;
        case AV_SAMPLE_FMT_FLT:
          out[i] = reinterpret_cast<const float*>(base)[at];
          break;
        case AV_SAMPLE_FMT_DBL:
          out[i] = static_cast<float>(reinterpret_cast<const double*>(base)[at]);
          break;
        // Any other sample type is reported as damaged input and ends the whole mix.
        default:
          fail(std::string(media::kDamagedInputMessage));
      }
    }
  }
}

// Opens a file's one audio track and hands its decoded chunks, in order, from about
// `readStart` on until a chunk starts at or after `readEnd`.
class ChunkReader {
 public:
  // Construction alone checks the file. An empty or absent file, no audio track, a second audio
  // track, one the decoder cannot open, or more than two channels fail here, before any sample is
  // read.
  ChunkReader(const SharedBytes& file, const CancelToken& signal)
      : signal_(signal),
        input_(checkedFile(file), kAudioTrackMessage.data(), signal),
        packet_(media::makePacket()),
        frame_(media::makeFrame()) {
    AVFormatContext* format = input_.context();
    if (avformat_find_stream_info(format, nullptr) < 0) {
      // A failed probe may come from the cancel token firing, so cancellation is reported as
      // AbortError rather than as a track error.
      signal_.throwIfCancelled();
      fail(std::string(kAudioTrackMessage));
    }
    const AVStream* audio = nullptr;
    // Chunk times are made relative to the earliest start among audio streams and video streams
    // that are not attached pictures. This way a layer's offset and the item's trim count from the
    // same zero.
    double origin = std::numeric_limits<double>::infinity();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      const AVStream* stream = format->streams[i];
      const AVMediaType type = stream->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_AUDIO) {
        // A second audio stream fails at once instead of one being picked.
        if (audio) fail(std::string(kAudioTrackMessage));
        audio = stream;
      }
      const bool picture =
          type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
      if ((type == AVMEDIA_TYPE_AUDIO || picture) && stream->start_time != AV_NOPTS_VALUE) {
        origin =
            std::min(origin, static_cast<double>(stream->start_time) * av_q2d(stream->time_base));
      }
    }
    if (!audio || !media::Decoder::canOpen(audio->codecpar)) {
      fail(std::string(kAudioTrackMessage));
    }
    if (audio->codecpar->ch_layout.nb_channels > 2) fail(std::string(kSurroundMixMessage));
    // With no stream start time the origin is still infinity, and it falls back to 0.
    originSeconds_ = std::isfinite(origin) ? origin : 0;
    stream_ = audio;
    // One thread, as FFmpeg's default for audio.
    decoder_.emplace(audio, kAudioTrackMessage, 1);
  }

  // Moves to a little before `seconds` of file time when that is past the beginning.
  void seek(double seconds) {
    // Non-positive and NaN targets read from the beginning without seeking.
    if (!(seconds > 0)) return;
    const double timeBase = av_q2d(stream_->time_base);
    // Adds back the origin that chunk times had removed, converting to the stream's time base.
    const auto target =
        static_cast<std::int64_t>(std::floor((seconds + originSeconds_) / timeBase));
    // BACKWARD lands at or before the target, so the first chunks may start early; place drops
    // what falls before the active range. A failed seek leaves the decoder untouched, and reading
    // goes on from the current position.
    if (av_seek_frame(input_.context(), stream_->index, target, AVSEEK_FLAG_BACKWARD) >= 0) {
      decoder_->flush();
    }
  }

  // The next chunk; false at the end of the track.
  bool next(Chunk& chunk) {
    // Alternates between draining the decoder while pending_ is set and feeding it packets. At the
    // end of input, a null packet drains the decoder until it reports kEnded.
    for (;;) {
      if (pending_) {
        const media::DecodeStatus status = decoder_->receiveFrame(frame_.get());
        if (status == media::DecodeStatus::kFrame) {
          // Empty or rate-less frames are skipped, since they cannot be placed.
          if (frame_->nb_samples <= 0 || frame_->sample_rate <= 0) continue;
          // The open-time check covers the stream parameters; this one covers every decoded frame
          // that place will read.
          if (frame_->ch_layout.nb_channels > 2) fail(std::string(kSurroundMixMessage));
          const std::int64_t stamp = frame_->best_effort_timestamp;
          // A frame without a timestamp continues where the previous chunk ended. For example,
          // after a 1024-sample chunk at 48000 Hz stamped 0.5 s, the next one starts at 0.5 + 1024
          // ÷ 48000 s.
          chunk.seconds =
              stamp != AV_NOPTS_VALUE
                  ? static_cast<double>(stamp) * av_q2d(stream_->time_base) - originSeconds_
                  : nextSeconds_;
          chunk.rateHz = frame_->sample_rate;
          convertSamples(frame_.get(), chunk);
          nextSeconds_ = chunk.seconds + static_cast<double>(frame_->nb_samples) / chunk.rateHz;
          return true;
        }
        if (status == media::DecodeStatus::kEnded) return false;
        pending_ = false;  // kNeedsInput
      }
      if (inputEnded_) return false;
      signal_.throwIfCancelled();
      const int status = av_read_frame(input_.context(), packet_.get());
      if (status < 0) {
        signal_.throwIfCancelled();
        // Damage codes are skipped and the read retried, up to 64 in a row and only while the
        // input is not at its end. Past that, the rest of the file is treated as absent instead of
        // failing.
        if (media::isDamageCode(status) && ++readErrors_ <= kMaxReadErrors &&
            !avio_feof(input_.context()->pb)) {
          continue;
        }
        // Any other read error fails the mix with the input-side message.
        if (status != AVERROR_EOF && !media::isDamageCode(status)) {
          media::failWithFfmpegCode(status, media::FfmpegSide::kInput);
        }
        inputEnded_ = true;
        // The null packet makes the decoder give out its buffered frames before kEnded.
        decoder_->sendPacket(nullptr);
        pending_ = true;
        continue;
      }
      // Only consecutive errors count: each good packet resets the run.
      readErrors_ = 0;
      // Packets of other streams, such as video, are dropped undecoded.
      if (packet_->stream_index == stream_->index) {
        decoder_->sendPacket(packet_.get());
        pending_ = true;
      }
      // Every packet is unreferenced, used or not, so the one packet can be reused.
      av_packet_unref(packet_.get());
    }
  }

 private:
  // Empty and absent files fail with the track message before the demuxer sees them.
  static SharedBytes checkedFile(const SharedBytes& file) {
    if (!file || file->empty()) fail(std::string(kAudioTrackMessage));
    return file;
  }

  CancelToken signal_;
  media::MemoryInput input_;
  const AVStream* stream_ = nullptr;
  double originSeconds_ = 0;
  std::optional<media::Decoder> decoder_;
  media::PacketPtr packet_;
  media::FramePtr frame_;
  // True while the decoder may still hold frames to receive.
  bool pending_ = false;
  // Set once the demuxer is done, at EOF or after too many read errors; after the drain, next
  // returns false.
  bool inputEnded_ = false;
  int readErrors_ = 0;
  // End time of the previous chunk, used for frames without a timestamp.
  double nextSeconds_ = 0;
};

// Sums sources into a buffer that mixAudio owns and has sized. The Mixer keeps a reference, so the
// buffer must outlive it; sums are not clamped here.
class Mixer {
 public:
  Mixer(MixedAudio& out, double startSeconds, std::vector<bool> silenced)
      : out_(out), start_(startSeconds), silenced_(std::move(silenced)) {}

  void add(const MixSource& source, const CancelToken& signal) {
    // The reader is built before the empty-range check, so a bad file fails even when its window
    // lies outside the selection.
    ChunkReader reader(*source.file, signal);
    if (!(source.readEnd > source.readStart)) return;
    reader.seek(source.readStart);
    Chunk chunk;
    for (;;) {
      // Before every chunk; the reader also checks before every packet it reads.
      signal.throwIfCancelled();
      if (!reader.next(chunk)) return;
      // Reading stops at the first chunk starting at or after readEnd. A chunk starting earlier
      // may run past readEnd; place cuts it at activeEnd.
      if (chunk.seconds >= source.readEnd) return;
      place(source, chunk);
    }
  }

 private:
  // Clips the chunk's item-time span [place, placeEnd) to the active range and the buffer, then
  // takes, for each output frame, the chunk sample at or before its time. Example: with start 1, a
  // chunk at item time 1.5 s and both rates 48000, base is −24000 + ε, so output frame 24000 reads
  // chunk sample 0.
  void place(const MixSource& source, const Chunk& chunk) {
    const int rate = out_.rateHz;
    const std::size_t chunkFrames = chunk.frames();
    const double place = chunk.seconds + source.shiftSeconds;
    const double placeEnd = place + static_cast<double>(chunkFrames) / chunk.rateHz;
    const auto total = static_cast<std::int64_t>(out_.frames());
    const std::int64_t first =
        std::min(total, frameAtOrAfter(std::max(place, source.activeStart), start_, rate));
    const std::int64_t end =
        std::min(total, frameAtOrAfter(std::min(placeEnd, source.activeEnd), start_, rate));
    // Sample of output frame j: floor((start + j ÷ rate − place) × chunk rate).
    const double base = (start_ - place) * chunk.rateHz + kSampleEpsilon;
    // Chunk samples per output frame: 11025 ÷ 48000 ≈ 0.23, so several output frames repeat one
    // sample.
    const double step = static_cast<double>(chunk.rateHz) / rate;
    const auto gain = static_cast<float>(source.gain);
    const std::size_t outChannels = out_.channels.size();
    const std::size_t inChannels = chunk.channels.size();
    const bool downmix = outChannels == 1 && inChannels == 2;
    for (std::int64_t j = first; j < end; ++j) {
      // Only the item's own sound obeys the mask; layers, including the replacing one, keep
      // playing.
      if (source.ownSound && silenced_[static_cast<std::size_t>(j)]) continue;
      const double position = std::floor(base + static_cast<double>(j) * step);
      // Rounding at a chunk's edges can point just outside it, and such frames are skipped for
      // this chunk.
      if (position < 0 || position >= static_cast<double>(chunkFrames)) continue;
      const auto index = static_cast<std::size_t>(position);
      const auto at = static_cast<std::size_t>(j);
      if (downmix) {
        // Mono output from a stereo source takes the mean of its two channels.
        out_.channels[0][at] += (chunk.channels[0][index] + chunk.channels[1][index]) / 2 * gain;
        continue;
      }
      for (std::size_t k = 0; k < outChannels; ++k) {
        // Output channel k reads source channel k, or the source's last channel when it has fewer,
        // so a mono source fills both stereo channels.
        out_.channels[k][at] += chunk.channels[std::min(k, inChannels - 1)][index] * gain;
      }
    }
  }

  MixedAudio& out_;
  double start_ = 0;
  std::vector<bool> silenced_;  // per output frame: an enabled "replace" layer is active
};

}  // namespace

// Works in a fixed order: rate and channels, the length check, the replace mask, the item's own
// sound, then each enabled audio layer in list order.
MixedAudio mixAudio(const ItemFacts& item, const SharedBytes& itemFile,
                    const ConversionSettings& settings, const std::vector<Layer>& layers,
                    const CancelToken& signal, double maximumSeconds) {
  const double start = settings.start.value_or(0);
  const double end = settings.end.value_or(item.durationSeconds);
  const double span = end - start;
  // WebM and Ogg outputs always mix at 48000 Hz, ignoring both the setting and the item's rate.
  const bool opus = settings.format == OutputFormat::kWebm || settings.format == OutputFormat::kOgg;
  int rate = 48000;
  if (!opus && settings.audioSampleRate.value_or(0) > 0) {
    rate = *settings.audioSampleRate;
  } else if (!opus && item.audioRate.value_or(0) > 0) {
    rate = *item.audioRate;
  }
  int channels = 2;
  if (settings.audioChannels.value_or(0) > 0) {
    channels = *settings.audioChannels;
  } else if (item.audioChannels.value_or(0) > 0) {
    channels = *item.audioChannels;
  }
  // Written negated so that a NaN span fails too; a span of exactly the maximum passes.
  if (!(span <= maximumSeconds)) {
    fail("Audio layer exports currently support selections up to " + numberText(maximumSeconds) +
         " seconds.");
  }

  MixedAudio out;
  out.rateHz = rate;
  // The epsilon keeps an exact whole number of frames from gaining one. A 0.1001 s span at 8000 Hz
  // is 800.8 frames and rounds up to 801, while 60 s at 8000 Hz stays 480000.
  const double frames = span > 0 ? std::ceil(span * rate - kSampleEpsilon) : 0;
  out.channels.assign(static_cast<std::size_t>(channels),
                      std::vector<float>(static_cast<std::size_t>(std::max(0.0, frames))));
  const auto total = static_cast<std::int64_t>(out.frames());

  std::vector<bool> silenced(static_cast<std::size_t>(total), false);
  // A replace layer silences the item's sound over its own window, whatever its kind; a layer
  // without an end stays active to the end of the buffer.
  for (const Layer& layer : layers) {
    if (!layer.isEnabled() || !layer.replacesSound()) continue;
    const std::int64_t from = std::min(total, frameAtOrAfter(layer.start.value_or(0), start, rate));
    const std::int64_t to = std::min(
        total,
        frameAtOrAfter(layer.end.value_or(std::numeric_limits<double>::infinity()), start, rate));
    for (std::int64_t j = from; j < to; ++j) silenced[static_cast<std::size_t>(j)] = true;
  }
  Mixer mixer(out, start, std::move(silenced));

  // The item's file is opened only when it has audio and is not muted, so a muted item may pass no
  // file.
  if (item.audio && !settings.mute.value_or(false)) {
    mixer.add(MixSource{.file = &itemFile,
                        .gain = 1,
                        .shiftSeconds = 0,
                        .activeStart = start,
                        .activeEnd = end,
                        .readStart = start,
                        .readEnd = end,
                        .ownSound = true},
              signal);
  }
  // An empty SharedBytes that file-less layers point at; opening it fails with the track message.
  const SharedBytes noFile;
  for (const Layer& layer : layers) {
    if (!layer.isEnabled() || layer.kind != LayerKind::kAudio) continue;
    const double layerStart = layer.start.value_or(0);
    const double layerEnd = layer.end.value_or(std::numeric_limits<double>::infinity());
    const double offset = layer.offset.value_or(0);
    // File time t plays at item time t + layer start − offset. With layer [1, 3), offset 0.5 and
    // trim [2, 4), reading covers file time 1.5 to 2.5, which lands on item time 2 to 3.
    mixer.add(MixSource{.file = layer.file ? &*layer.file : &noFile,
                        .gain = layer.gain.value_or(1),
                        .shiftSeconds = layerStart - offset,
                        .activeStart = layerStart,
                        .activeEnd = layerEnd,
                        .readStart = offset + std::max(0.0, start - layerStart),
                        .readEnd = offset + std::min(layerEnd, end) - layerStart,
                        .ownSound = false},
              signal);
  }

  // Clamping happens only after all sources are summed, so ±0.8 plus ±0.7 clips to ±1; NaN samples
  // become silence.
  for (std::vector<float>& channel : out.channels) {
    for (float& sample : channel)
      sample = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
  }
  return out;
}

}  // namespace zezido::layers
