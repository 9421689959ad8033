/*
 * Computes where a trim handle lands and builds the context strip behind the trim timeline.
 * sourceContextStrip picks the route: a visual source goes to thumbnailStrip, which grabs eight
 * frames on parallel threads and paints them into one JPEG, and every other source goes to
 * waveformStrip, which decodes the primary audio track through AudioTrack and reduces its samples
 * to bucket peaks via sampleMagnitude. AudioTrack owns the demuxer, decoder and packet, and a seek
 * must come before calls to next, because seek resets the end and draining flags that next relies
 * on.
 */
#include "workspace/trim_timeline.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <vector>

#include "engine/common/cairo_handles.h"
#include "engine/common/error.h"
#include "engine/image/encode.h"
#include "engine/media/codec.h"
#include "engine/media/memory_io.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

namespace zezido::workspace {

std::optional<double> clampTrim(TrimHandle handle, double proposed, double start, double end,
                                double duration) {
  // NaN and both infinities return nullopt before any arithmetic, so they never reach std::clamp.
  if (!std::isfinite(proposed)) return std::nullopt;
  // A zero or negative duration counts as 0.01 s. Because total is then at least 0.01, step always
  // comes out as 0.01.
  const double total = std::max(0.01, duration);
  // Rounds to hundredths, with halves going away from zero: 3.456 becomes 3.46 and 6.1234 becomes
  // 6.12.
  const double value = std::round(proposed * 100) / 100;
  const double step = std::min(0.01, total);
  // The start stays in [0, end - step]. The max keeps the upper bound from dropping below 0, as
  // std::clamp requires. A start of 9 with an end of 8 lands at 7.99.
  if (handle == TrimHandle::kStart) return std::clamp(value, 0.0, std::max(0.0, end - step));
  const double low = start + step;
  // The end stays in [start + step, total], and the lower bound is capped at total so it cannot
  // pass the upper one. A 0.004 s source with start 0 gives a total of 0.01, so the end lands at
  // 0.01.
  return std::clamp(value, std::min(low, total), total);
}

namespace {

// ---- Thumbnails ---------------------------------------------------------------------------------

// The eight frames are grabbed side by side, each on its own thread: every grab seeks to the key
// frame before its time and decodes up to it, and those decodes are independent.
ContextStrip thumbnailStrip(const image::SourceItem& item, double from, double to,
                            const CancelToken& cancel) {
  const double duration = item.facts.durationSeconds;
  std::vector<std::future<image::Surface>> grabs;
  grabs.reserve(kStripTiles);
  for (int tile = 0; tile < kStripTiles; ++tile) {
    // If this throws, the futures already made by std::async still block in their destructors. So
    // no grab outlives item or cancel, which the lambdas hold by reference.
    cancel.throwIfCancelled();
    // This is the middle of the tile's share of the window, kept in [0, duration - 0.02]. In the
    // window 0–10, tile 0 is at 0.625 s and tile 7 is at 9.375 s.
    const double middle = from + (tile + 0.5) / kStripTiles * (to - from);
    const double time = std::max(0.0, std::min(duration - 0.02, middle));
    grabs.push_back(std::async(std::launch::async, [&item, time, &cancel] {
      cancel.throwIfCancelled();
      return image::grabFrame(item, time, kStripGrabWidth, image::GifFrameTiming::kPlayback,
                              cancel);
    }));
  }
  std::vector<image::Surface> frames;
  frames.reserve(kStripTiles);
  // Waits on every grab even after one fails and keeps only the first exception. It rethrows that
  // exception once all threads are done.
  std::exception_ptr failure;
  for (std::future<image::Surface>& grab : grabs) {  // every grab ends before this returns
    try {
      frames.push_back(grab.get());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);

  image::Surface strip = image::Surface::create(kStripTiles * kStripTileWidth, kStripTileHeight);
  strip.fill(image::Rgb{0, 0, 0});
  for (int tile = 0; tile < kStripTiles; ++tile) {
    const image::Surface& frame = frames[static_cast<std::size_t>(tile)];
    // Each frame is scaled to cover its 96 × 60 tile and centred in it. A 144 × 81 frame scales by
    // max(0.667, 0.741) = 0.741 to about 107 × 60, and the clip crops the roughly 5 px overhang on
    // each side.
    const double scale = std::max(static_cast<double>(kStripTileWidth) / frame.width(),
                                  static_cast<double>(kStripTileHeight) / frame.height());
    const double left = tile * kStripTileWidth;
    // Each tile gets a fresh context, so the previous tile's clip and transform don't carry over.
    CairoPtr context = strip.context();
    cairo_rectangle(context.get(), left, 0, kStripTileWidth, kStripTileHeight);
    cairo_clip(context.get());
    cairo_translate(context.get(), left + (kStripTileWidth - frame.width() * scale) / 2,
                    (kStripTileHeight - frame.height() * scale) / 2);
    cairo_scale(context.get(), scale, scale);
    cairo_set_source_surface(context.get(), frame.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(context.get()), image::kResampleFilter);
    cairo_paint(context.get());
  }
  // Flushes Cairo's pending drawing so the encoder reads finished pixels.
  strip.flush();
  cancel.throwIfCancelled();
  image::EncodedImage encoded = image::encodeSurface(strip, OutputFormat::kJpg, kStripJpegQuality);
  ContextStrip result;
  result.kind = ContextStrip::Kind::kThumbnails;
  result.image = std::move(encoded.bytes);
  result.start = from;
  result.end = to;
  return result;
}

// ---- Waveform -----------------------------------------------------------------------------------

// The absolute value of sample `index` of `channel`, as a fraction of full scale (at most 1).
double sampleMagnitude(const AVFrame* frame, int channel, int index) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  // Planar formats keep one plane per channel, while packed ones interleave the channels. In
  // packed stereo, sample 5 of channel 1 sits at position 11 of plane 0.
  const int plane = planar ? channel : 0;
  const int position = planar ? index : index * channels + channel;
  const std::uint8_t* data = frame->extended_data[plane];
  double value = 0;
  // Mapping to the packed form lets one switch read both layouts of each sample type. Any other
  // format reads as 0.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned 8-bit samples are centred on 128. The signed formats divide by their full-scale
      // magnitude, so the most negative value reads as exactly 1.
      value = (data[position] - 128.0) / 128.0;
      break;
    case AV_SAMPLE_FMT_S16:
      value = reinterpret_cast<const std::int16_t*>(data)[position] / 32768.0;
      break;
    case AV_SAMPLE_FMT_S32:
      value = reinterpret_cast<const std::int32_t*>(data)[position] / 2147483648.0;
      break;
    case AV_SAMPLE_FMT_S64:
      value = static_cast<double>(reinterpret_cast<const std::int64_t*>(data)[position]) /
              9223372036854775808.0;
      break;
    case AV_SAMPLE_FMT_FLT:
      value = reinterpret_cast<const float*>(data)[position];
      break;
    case AV_SAMPLE_FMT_DBL:
      value = reinterpret_cast<const double*>(data)[position];
      break;
    default:
      return 0;
  }
  // Float samples can be non-finite or beyond full scale, so those read as 0 or are capped at 1.
  if (!std::isfinite(value)) return 0;
  return std::min(1.0, std::fabs(value));
}

// The primary audio track of a source, opened for decoding.
class AudioTrack {
 public:
  AudioTrack(const SharedBytes& bytes, const CancelToken& cancel)
      : input_(bytes, kWaveformUndecodableMessage, cancel) {
    AVFormatContext* format = input_.context();
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A source with no audio stream fails with kWaveformUndecodableMessage.
    if (index < 0) fail(kWaveformUndecodableMessage);
    stream_ = format->streams[index];
    decoder_.emplace(stream_, kWaveformUndecodableMessage, 1);
  }

  // Moves to the last point at or before `seconds` where decoding can start.
  void seek(double seconds) {
    const AVRational base = stream_->time_base;
    // Converts seconds to the stream's time base and offsets by its start time: 2.5 s at 1/8000
    // gives 20000 ticks past start_time.
    std::int64_t target = static_cast<std::int64_t>(std::floor(seconds * base.den / base.num));
    if (stream_->start_time != AV_NOPTS_VALUE) target += stream_->start_time;
    av_seek_frame(input_.context(), stream_->index, target, AVSEEK_FLAG_BACKWARD);
    // Flushing the decoder drops frames from before the seek. Clearing both flags lets a track
    // that had ended be read again.
    decoder_->flush();
    ended_ = false;
    draining_ = false;
  }

  // The next decoded chunk and its start in seconds of the source; false at the end of the track.
  bool next(AVFrame* frame, double& startSeconds, const CancelToken& cancel) {
    while (true) {
      cancel.throwIfCancelled();
      if (ended_) return false;
      // Buffered frames are taken before more packets are read. Any status other than a frame or
      // the end leads to reading another packet.
      const media::DecodeStatus status = decoder_->receiveFrame(frame);
      if (status == media::DecodeStatus::kFrame) {
        // Takes the best-effort timestamp first, then pts, then lastEnd_, and makes the start
        // relative to the stream's start time.
        std::int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = frame->pts;
        if (pts == AV_NOPTS_VALUE) pts = lastEnd_;
        if (stream_->start_time != AV_NOPTS_VALUE) pts -= stream_->start_time;
        startSeconds = static_cast<double>(pts) * av_q2d(stream_->time_base);
        // A missing sample rate counts as 1, so the chunk length never divides by zero. lastEnd_
        // moves past this chunk's samples.
        const double rate = frame->sample_rate > 0 ? frame->sample_rate : 1;
        lastEnd_ = pts + static_cast<std::int64_t>(frame->nb_samples / rate /
                                                   av_q2d(stream_->time_base));
        return true;
      }
      if (status == media::DecodeStatus::kEnded) {
        ended_ = true;
        return false;
      }
      // Once the flush packet has been sent, a decoder that yields no more frames ends the track.
      if (draining_) {
        ended_ = true;
        return false;
      }
      const int read = av_read_frame(input_.context(), packet_.get());
      // Any failed read, end of file included, sends a null packet to flush out the buffered
      // frames. An interrupted read checks the token first, so a cancel surfaces as an abort.
      if (read < 0) {
        if (read == AVERROR(EINTR) || read == AVERROR_EXIT) cancel.throwIfCancelled();
        decoder_->sendPacket(nullptr);
        draining_ = true;
        continue;
      }
      // Packets of other streams are dropped, and every packet is unreferenced before the next
      // read.
      if (packet_->stream_index == stream_->index) decoder_->sendPacket(packet_.get());
      av_packet_unref(packet_.get());
    }
  }

 private:
  media::MemoryInput input_;
  AVStream* stream_ = nullptr;
  std::optional<media::Decoder> decoder_;
  media::PacketPtr packet_ = media::makePacket();
  std::int64_t lastEnd_ = 0;
  bool ended_ = false;
  bool draining_ = false;
};

// Returns the largest magnitude of any sample on any channel of the chunk, or 0 for an empty
// chunk.
double framePeak(const AVFrame* frame) {
  double peak = 0;
  const int channels = frame->ch_layout.nb_channels;
  for (int channel = 0; channel < channels; ++channel) {
    for (int index = 0; index < frame->nb_samples; ++index) {
      peak = std::max(peak, sampleMagnitude(frame, channel, index));
    }
  }
  return peak;
}

ContextStrip waveformStrip(const image::SourceItem& item, double from, double to,
                           const CancelToken& cancel) {
  if (!item.file || item.file->empty()) fail(kWaveformUnavailableMessage);
  std::optional<AudioTrack> opened;
  try {
    opened.emplace(item.file, cancel);
  } catch (const EngineError& error) {
    // Aborts pass through so that cancelling stays an abort. Every other engine error while
    // opening becomes kWaveformUndecodableMessage.
    if (error.isAbort()) throw;
    fail(kWaveformUndecodableMessage);
  }
  AudioTrack& track = *opened;
  ContextStrip result;
  result.kind = ContextStrip::Kind::kWaveform;
  // Peaks start at 0, so buckets that no chunk reaches, such as those past the end of the source,
  // stay silent.
  result.peaks.assign(kWaveformBuckets, 0.0);
  result.start = from;
  result.end = to;
  const double span = to - from;
  media::FramePtr frame = media::makeFrame();
  double chunkStart = 0;
  // Each bucket seeks to its middle and takes the peak of the first chunk ending after it. In the
  // window 0–180 over a 90 s source, bucket 63's middle (89.3 s) reads audio, while bucket 64's
  // (90.7 s) finds no chunk and stays 0.
  if (span > kFullDecodeSeconds) {
    result.sampled = true;
    for (int bucket = 0; bucket < kWaveformBuckets; ++bucket) {
      cancel.throwIfCancelled();
      const double time = from + (bucket + 0.5) / kWaveformBuckets * span;
      track.seek(time);
      while (track.next(frame.get(), chunkStart, cancel)) {
        const double rate = frame->sample_rate > 0 ? frame->sample_rate : 1;
        const double chunkEnd = chunkStart + frame->nb_samples / rate;
        if (chunkEnd > time) {
          result.peaks[bucket] = framePeak(frame.get());
          break;
        }
      }
      av_frame_unref(frame.get());
    }
    return result;
  }
  // An empty or reversed window returns all zeros, which also keeps a zero span out of the
  // division below.
  if (span <= 0) return result;
  // The seek can land before from. Samples there map to negative places and are skipped.
  track.seek(from);
  while (track.next(frame.get(), chunkStart, cancel)) {
    if (chunkStart >= to) break;
    const double rate = frame->sample_rate > 0 ? frame->sample_rate : 1;
    const int channels = frame->ch_layout.nb_channels;
    for (int index = 0; index < frame->nb_samples; ++index) {
      const double time = chunkStart + index / rate;
      // Each sample goes to the bucket that covers its time. In the window 12.5–22.5, a sample at
      // 15 s lands in floor(2.5 / 10 × 128) = 32.
      const double place = std::floor((time - from) / span * kWaveformBuckets);
      if (place < 0 || place >= kWaveformBuckets) continue;
      double& peak = result.peaks[static_cast<std::size_t>(place)];
      for (int channel = 0; channel < channels; ++channel) {
        peak = std::max(peak, sampleMagnitude(frame.get(), channel, index));
      }
    }
    av_frame_unref(frame.get());
  }
  return result;
}

}  // namespace

ContextStrip sourceContextStrip(const image::SourceItem& item, double from, double to,
                                const CancelToken& cancel) {
  cancel.throwIfCancelled();
  // A source gets thumbnails only if it is not audio and reports a width. Every other source,
  // including a video whose width is 0, gets a waveform.
  if (item.facts.kind != ItemKind::kAudio && item.facts.width > 0) {
    return thumbnailStrip(item, from, to, cancel);
  }
  return waveformStrip(item, from, to, cancel);
}

}  // namespace zezido::workspace
