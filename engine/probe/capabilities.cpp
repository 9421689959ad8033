/*
 * Answers whether FFmpeg can encode or decode a codec by actually opening a codec context with the
 * queried settings. Each Capabilities query first rejects codec words, sizes and codec strings it
 * does not handle. It then tries the encoder names for the word in turn and caches the yes-or-no
 * answer per query under one mutex. checkCodecSupport probes a fixed list of video and audio
 * codecs concurrently and turns exceptions into error entries, which to_json writes without flags.
 */
#include "engine/probe/capabilities.h"

#include <cmath>
#include <future>
#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "engine/media/codec.h"
#include "engine/media/ffmpeg_handles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace zezido {
namespace {

using media::OptionDictionary;

bool isVideoWord(const std::string& codec) {
  return codec == "avc" || codec == "hevc" || codec == "vp8" || codec == "vp9" || codec == "av1";
}
bool isAudioWord(const std::string& codec) {
  return codec == "aac" || codec == "opus" || codec == "mp3" || codec == "flac";
}

bool codecStringMatches(const std::string& codec, const std::string& codecString) {
  // The family is the text before the first dot, or the whole string when there is no dot.
  const auto family = codecString.substr(0, codecString.find('.'));
  if (codec == "avc") return family == "avc1" || family == "avc3";
  if (codec == "hevc") return family == "hev1" || family == "hvc1";
  if (codec == "vp8") return family == "vp8";
  if (codec == "vp9") return family == "vp09" || family == "vp9";
  if (codec == "av1") return family == "av01";
  return false;
}

// Encoders log their banners and refusals; a capability probe should stay quiet.
void quietOptions(std::string_view encoder, media::OptionDictionary& options) {
  if (encoder == "libx265") options.set("x265-params", "log-level=none");
  if (encoder == "libx264") options.set("preset", "ultrafast");
  if (encoder == "libvpx" || encoder == "libvpx-vp9") options.set("deadline", "realtime");
  if (encoder == "libaom-av1") options.set("cpu-used", "8");
}

bool opensVideoEncoder(std::string_view name, const VideoEncodeQuery& query) {
  const AVCodec* codec = media::Encoder::find(name);
  if (!codec) return false;
  media::CodecContextPtr context = media::makeCodecContext(codec);
  const double frameRate = query.frameRate.value_or(30.0);
  // The !(x > 0) form also rejects NaN.
  if (!(frameRate > 0) || !std::isfinite(frameRate)) return false;
  context->width = query.width;
  context->height = query.height;
  // YUV 4:2:0 is preferred whenever the encoder lists it; otherwise its first listed format is
  // used, and with no list, 4:2:0 is used.
  context->pix_fmt = codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
  for (const AVPixelFormat* format = codec->pix_fmts; format && *format != AV_PIX_FMT_NONE;
       ++format) {
    if (*format == AV_PIX_FMT_YUV420P) context->pix_fmt = AV_PIX_FMT_YUV420P;
  }
  // The rate is approximated as a ratio with a denominator up to 1001000, and the time base is its
  // inverse; for example, 30 gives 30/1 and 1/30.
  const AVRational rate = av_d2q(frameRate, 1001000);
  context->framerate = rate;
  context->time_base = av_inv_q(rate);
  if (query.bitrate) {
    // A non-positive bitrate answers no rather than reaching the encoder.
    if (*query.bitrate <= 0) return false;
    context->bit_rate = *query.bitrate;
  }
  context->thread_count = 1;
  OptionDictionary options;
  quietOptions(name, options);
  return avcodec_open2(context.get(), codec, options.address()) >= 0;
}

bool opensAudioEncoder(std::string_view name, const AudioEncodeQuery& query) {
  const AVCodec* codec = media::Encoder::find(name);
  if (!codec) return false;
  // Checked before a context is allocated.
  if (query.sampleRate <= 0 || query.channels <= 0) return false;
  media::CodecContextPtr context = media::makeCodecContext(codec);
  context->sample_rate = query.sampleRate;
  av_channel_layout_default(&context->ch_layout, query.channels);
  context->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  context->time_base = AVRational{1, query.sampleRate};
  if (query.bitrate) {
    if (*query.bitrate <= 0) return false;
    context->bit_rate = *query.bitrate;
  }
  const bool opened = avcodec_open2(context.get(), codec, nullptr) >= 0;
  return opened;
}

// The decoder is found by codec id, and the type check rejects a word whose decoder is of the
// other media kind. Audio decoders get 48 kHz stereo before opening.
bool opensDecoder(const std::string& word, AVMediaType type) {
  const AVCodec* codec = avcodec_find_decoder(media::codecIdFor(word));
  if (!codec || codec->type != type) return false;
  media::CodecContextPtr context = media::makeCodecContext(codec);
  context->thread_count = 1;
  if (type == AVMEDIA_TYPE_AUDIO) {
    context->sample_rate = 48000;
    av_channel_layout_default(&context->ch_layout, 2);
  }
  return avcodec_open2(context.get(), codec, nullptr) >= 0;
}

// Looks up `key` in `cache` under the lock; otherwise computes without it and stores the answer.
template <typename Key, typename Compute>
bool cached(std::mutex& mutex, std::map<Key, bool>& cache, const Key& key, Compute compute) {
  {
    std::lock_guard lock(mutex);
    if (const auto found = cache.find(key); found != cache.end()) return found->second;
  }
  // The probe runs outside the lock so concurrent queries do not serialise. Two threads may
  // compute the same key; emplace keeps the first stored answer, and both return that one.
  const bool answer = compute();
  std::lock_guard lock(mutex);
  return cache.emplace(key, answer).first->second;
}

}  // namespace

bool Capabilities::canEncodeVideo(const VideoEncodeQuery& query) {
  return cached(mutex_, videoEncode_, query, [&] {
    if (!isVideoWord(query.codec) || query.width <= 0 || query.height <= 0) return false;
    if (query.codecString && !codecStringMatches(query.codec, *query.codecString)) return false;
    // H.264 and HEVC at 4:2:0 need even sides. Answering here also spares libx264 a failing
    // open, which leaks inside the library.
    const bool evenSidesOnly = query.codec == "avc" || query.codec == "hevc";
    if (evenSidesOnly && (query.width % 2 != 0 || query.height % 2 != 0)) return false;
    // The first encoder name that opens answers yes.
    for (std::string_view name : media::encoderNamesFor(query.codec)) {
      if (opensVideoEncoder(name, query)) return true;
    }
    return false;
  });
}

bool Capabilities::canDecodeVideo(const std::string& codec) {
  return cached(mutex_, videoDecode_, codec,
                [&] { return isVideoWord(codec) && opensDecoder(codec, AVMEDIA_TYPE_VIDEO); });
}

bool Capabilities::canEncodeAudio(const AudioEncodeQuery& query) {
  return cached(mutex_, audioEncode_, query, [&] {
    if (!isAudioWord(query.codec)) return false;
    for (std::string_view name : media::encoderNamesFor(query.codec)) {
      if (opensAudioEncoder(name, query)) return true;
    }
    return false;
  });
}

bool Capabilities::canDecodeAudio(const std::string& codec) {
  return cached(mutex_, audioDecode_, codec,
                [&] { return isAudioWord(codec) && opensDecoder(codec, AVMEDIA_TYPE_AUDIO); });
}

CapabilityReport checkCodecSupport(Capabilities& capabilities) {
  // An exception clears both flags and records its message; if encode throws, decode is not tried.
  const auto support = [](std::string codec, auto encode, auto decode) {
    CodecSupport entry;
    entry.codec = std::move(codec);
    try {
      entry.encode = encode(entry.codec);
      entry.decode = decode(entry.codec);
    } catch (const std::exception& error) {
      entry.encode = false;
      entry.decode = false;
      entry.error = error.what();
    }
    return entry;
  };
  std::vector<std::future<CodecSupport>> video;
  for (const char* codec : {"avc", "hevc", "vp8", "vp9", "av1"}) {
    // One std::async thread per codec probes encoding at 640×360, at the default 30 fps with no
    // bitrate. The reference capture stays valid because every future is waited on before
    // returning.
    video.push_back(std::async(std::launch::async, [&capabilities, support, codec] {
      return support(
          codec,
          [&](const std::string& word) {
            return capabilities.canEncodeVideo(VideoEncodeQuery{word, 640, 360});
          },
          [&](const std::string& word) { return capabilities.canDecodeVideo(word); });
    }));
  }
  std::vector<std::future<CodecSupport>> audio;
  for (const char* codec : {"aac", "opus", "mp3", "flac"}) {
    audio.push_back(std::async(std::launch::async, [&capabilities, support, codec] {
      return support(
          codec,
          [&](const std::string& word) {
            // Audio is probed at 48 kHz stereo with no bitrate.
            return capabilities.canEncodeAudio(AudioEncodeQuery{word, 48000, 2});
          },
          [&](const std::string& word) { return capabilities.canDecodeAudio(word); });
    }));
  }
  CapabilityReport report;
  // get() waits in list order, so the report keeps the codec order whatever the finishing order.
  for (auto& entry : video) report.video.push_back(entry.get());
  for (auto& entry : audio) report.audio.push_back(entry.get());
  return report;
}

void to_json(nlohmann::json& json, const CodecSupport& support) {
  // An entry with an error carries no encode or decode fields.
  if (support.error) {
    json = nlohmann::json{{"codec", support.codec}, {"error", *support.error}};
  } else {
    json = nlohmann::json{
        {"codec", support.codec}, {"encode", support.encode}, {"decode", support.decode}};
  }
}

void to_json(nlohmann::json& json, const CapabilityReport& report) {
  json = nlohmann::json{{"video", report.video}, {"audio", report.audio}};
}

}  // namespace zezido
