/*
 * Turns a TranscodeFormat and the job's parameters into the FFmpeg encoder to open and the context
 * fields and private options to open it with. Thread counts for the encoders and the scaler derive
 * from the job's budget through budgetedThreads, capped per codec. Audio rates and sample formats
 * come from the encoder's own supported lists.
 */
#include "engine/transcode/encoder_settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

extern "C" {
#include <libavutil/cpu.h>
}

namespace zezido::transcode {
namespace {

constexpr const char* kX264Preset = "faster";
constexpr const char* kVp9Deadline = "realtime";
constexpr int kVp9CpuUsed = 6;
constexpr int kVp9MaxThreads = 16;       // libvpx's own ceiling
constexpr int kVp9MinTileWidth = 256;    // pixels per tile column (VP9 bitstream rule)
constexpr double kKeyFrameSeconds = 5;
constexpr int kX264Crf = 23;
constexpr int kX264MaxThreads = 16;
constexpr int kVp9Crf = 32;
constexpr int kMaxCodecThreads = 16;  // decoders and the scaler

// Floor of log2 for positive values; 0, 1 and negatives give 0. Example: 7 gives 2.
int log2Floor(int value) {
  int result = 0;
  while (value > 1) {
    value >>= 1;
    ++result;
  }
  return result;
}

// The threads a codec may use: the job's budget when it has one, else one per core.
int budgetedThreads(int budget, int ceiling) {
  // A budget of 0 or below falls back to the core count; the clamp keeps at least 1 and at most
  // `ceiling`, so 32 cores with ceiling 16 give 16.
  return std::clamp(budget > 0 ? budget : av_cpu_count(), 1, ceiling);
}

int keyFrameInterval(AVRational frameRate) {
  // An unknown rate counts as 30 fps. 29.97 fps gives lround(149.85) = 150 frames; the clamp caps
  // fast sources, so 240 fps gives 600.
  const double fps = frameRate.num > 0 && frameRate.den > 0 ? av_q2d(frameRate) : 30.0;
  return std::clamp(static_cast<int>(std::lround(fps * kKeyFrameSeconds)), 1, 600);
}

}  // namespace

const AVCodec* findVideoEncoder(TranscodeFormat format) {
  switch (format) {
    case TranscodeFormat::kMp4: return avcodec_find_encoder_by_name("libx264");
    case TranscodeFormat::kWebm: return avcodec_find_encoder_by_name("libvpx-vp9");
    default: return nullptr;
  }
}

const AVCodec* findAudioEncoder(TranscodeFormat format) {
  switch (format) {
    case TranscodeFormat::kMp4:
    case TranscodeFormat::kM4a: return avcodec_find_encoder_by_name("aac");
    case TranscodeFormat::kWebm:
    case TranscodeFormat::kOgg: return avcodec_find_encoder_by_name("libopus");
    case TranscodeFormat::kWav: return avcodec_find_encoder_by_name("pcm_s16le");
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return nullptr;
}

void configureVideoEncoder(AVCodecContext* context, media::OptionDictionary& options,
                           TranscodeFormat format, const VideoEncoderParams& params) {
  context->width = params.width;
  context->height = params.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->sample_aspect_ratio = AVRational{1, 1};
  context->time_base = params.timeBase;
  // The frame rate goes into the context only when known, while the GOP still gets an interval
  // from the 30 fps fallback.
  if (params.frameRate.num > 0 && params.frameRate.den > 0) context->framerate = params.frameRate;
  context->gop_size = keyFrameInterval(params.frameRate);
  context->thread_count = 0;  // auto

  if (format == TranscodeFormat::kMp4) {
    // One frame thread per core rather than x264's 1.5 per core: each thread holds its own
    // pictures, and the source's decoder keeps the cores busy while x264 waits on its threads.
    context->thread_count = budgetedThreads(params.threads, kX264MaxThreads);
    options.set("preset", kX264Preset);
    options.set("profile", "high");
    if (params.bitrateBps) {
      context->bit_rate = *params.bitrateBps;
      context->rc_max_rate = *params.bitrateBps * 2;
      // Example: 2.5 Mb/s gives maxrate 5 Mb/s and a 10 Mb buffer; the clamp keeps the buffer
      // within int once the target passes a quarter of INT_MAX.
      context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(
          *params.bitrateBps * 4, std::numeric_limits<int>::max()));
    } else {
      options.setInt("crf", kX264Crf);
    }
    return;
  }

  // VP9
  const int threads = budgetedThreads(params.threads, kVp9MaxThreads);
  context->thread_count = threads;
  options.set("deadline", kVp9Deadline);
  options.setInt("cpu-used", kVp9CpuUsed);
  options.setInt("row-mt", 1);
  options.setInt("frame-parallel", 0);
  const int tiles =
      std::min(log2Floor(std::max(1, params.width / kVp9MinTileWidth)), log2Floor(threads));
  options.setInt("tile-columns", tiles);
  if (params.bitrateBps) {
    context->bit_rate = *params.bitrateBps;
  } else {
    // bit_rate 0 together with crf selects libvpx's constant-quality mode instead of a quality cap
    // on a target bitrate.
    context->bit_rate = 0;
    options.setInt("crf", kVp9Crf);
  }
}

void configureAudioEncoder(AVCodecContext* context, media::OptionDictionary& options,
                           TranscodeFormat format, const AudioEncoderParams& params) {
  context->sample_rate = params.sampleRate;
  context->sample_fmt = params.sampleFormat;
  av_channel_layout_copy(&context->ch_layout, &params.channelLayout);
  // A 1/sampleRate time base lets timestamps count samples.
  context->time_base = AVRational{1, params.sampleRate};
  context->thread_count = 0;
  switch (format) {
    case TranscodeFormat::kMp4:
    case TranscodeFormat::kM4a:
      context->bit_rate = params.bitrateBps;
      context->profile = FF_PROFILE_AAC_LOW;
      break;
    case TranscodeFormat::kWebm:
    case TranscodeFormat::kOgg:
      context->bit_rate = params.bitrateBps;
      options.set("application", "audio");
      options.set("vbr", "on");
      options.setInt("compression_level", 10);
      break;
    case TranscodeFormat::kWav: break;
  }
}

// Unlike scalerThreadCount, 0 stays 0 so FFmpeg picks the count itself; a budget of 20 gives 16.
int decoderThreadCount(int budget) { return budget > 0 ? std::min(budget, kMaxCodecThreads) : 0; }

int scalerThreadCount(int budget) { return budgetedThreads(budget, kMaxCodecThreads); }

const char* muxerName(TranscodeFormat format) {
  switch (format) {
    case TranscodeFormat::kMp4:
    case TranscodeFormat::kM4a: return "mp4";
    case TranscodeFormat::kWebm: return "webm";
    case TranscodeFormat::kOgg: return "ogg";
    case TranscodeFormat::kWav: return "wav";
  }
  return "mp4";
}

void configureMuxer(media::OptionDictionary& /*options*/, TranscodeFormat /*format*/) {
  // MP4 outputs are not muxed with "faststart" (it re-opens the output by file name); the index
  // is moved to the front afterwards by moveIndexToFront.
}

std::optional<int> encoderSampleRate(const AVCodec* codec, std::optional<int> requested,
                                     int sourceRate) {
  const int* rates = codec->supported_samplerates;
  if (!rates) return requested ? *requested : sourceRate;  // any rate
  auto supported = [rates](int rate) {
    for (const int* r = rates; *r; ++r) {
      if (*r == rate) return true;
    }
    return false;
  };
  // A requested rate is never replaced: nullopt tells the caller the encoder rejects it.
  if (requested) return supported(*requested) ? requested : std::nullopt;
  if (supported(sourceRate)) return sourceRate;
  int above = 0;
  int highest = 0;
  for (const int* r = rates; *r; ++r) {
    if (*r > sourceRate && (above == 0 || *r < above)) above = *r;
    highest = std::max(highest, *r);
  }
  // Example for an encoder listing 48000, 24000, 16000, 12000 and 8000: source 22050 gives 24000,
  // 44100 gives 48000, and 96000 has none above, so it gives the highest, 48000.
  return above ? above : highest;
}

AVSampleFormat encoderSampleFormat(const AVCodec* codec) {
  // A null list falls back to signed 16-bit.
  return codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
}

}  // namespace zezido::transcode
