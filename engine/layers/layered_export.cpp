#include "engine/layers/layered_export.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "engine/common/error.h"
#include "engine/image/video_frame.h"
#include "engine/layers/mix_audio.h"
#include "engine/layers/overlays.h"
#include "engine/media/codec.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/media_info.h"
#include "engine/media/memory_io.h"
#include "engine/probe/probe.h"
#include "engine/transcode/encoder_settings.h"
#include "engine/transcode/export_job.h"
#include "engine/transcode/moov_first.h"
#include "engine/transcode/picture.h"

namespace zezido::layers {
namespace {

constexpr int kFrameRate = 30;
constexpr double kMaxSpanSeconds = 60;
constexpr double kDurationSlackSeconds = 0.15;
constexpr AVRational kVideoTimeBase{1, 90000};
constexpr int kPcmChunkSamples = 1024;
constexpr const char* kUnreadableMessage = "Input has an unsupported or unrecognizable format.";

bool isVideoSource(const image::SourceItem& item) {
  return item.facts.kind == ItemKind::kVideo && !image::isGifSource(item) && item.facts.width > 0;
}

// ---- blending patches into YUV pictures -------------------------------------------------------

// Limited-range coefficients ×2^16 of one matrix: Y, U, V from R, G, B.
struct YuvMatrix {
  int yr, yg, yb;
  int ur, ug, ub;
  int vr, vg, vb;
};
constexpr YuvMatrix kBt601{16829, 33039, 6416, -9714, -19070, 28784, 28784, -24103, -4681};
constexpr YuvMatrix kBt709{11966, 40254, 4064, -6596, -22189, 28784, 28784, -26145, -2639};

// Blends premultiplied ARGB `patch` at (px, py) into a yuv420p `frame`:
// out = in × (1 − α) + (offset × α + M × premultiplied colour), per plane; chroma from the 2 × 2
// average.
void blendPatch(AVFrame* frame, const image::Surface& patch, int px, int py, const YuvMatrix& m) {
  patch.flush();
  const int width = std::min(patch.width(), frame->width - px);
  const int height = std::min(patch.height(), frame->height - py);
  if (width <= 0 || height <= 0) return;
  auto* surface = const_cast<image::Surface*>(&patch);
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* in = surface->row(y);
    std::uint8_t* out = frame->data[0] + static_cast<std::ptrdiff_t>(py + y) * frame->linesize[0] + px;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = in[x];
      const int a = static_cast<int>(p >> 24);
      if (a == 0) continue;
      const int r = static_cast<int>((p >> 16) & 0xff);
      const int g = static_cast<int>((p >> 8) & 0xff);
      const int b = static_cast<int>(p & 0xff);
      const int colour = ((m.yr * r + m.yg * g + m.yb * b + 32768) >> 16) + ((16 * a + 127) / 255);
      out[x] = static_cast<std::uint8_t>(std::clamp((out[x] * (255 - a) + 127) / 255 + colour, 0, 255));
    }
  }
  // Chroma: each sample covers a 2 × 2 block of the luma grid, aligned on even frame positions.
  const int cx0 = px / 2;
  const int cy0 = py / 2;
  const int cx1 = (px + width + 1) / 2;
  const int cy1 = (py + height + 1) / 2;
  for (int cy = cy0; cy < cy1; ++cy) {
    std::uint8_t* uRow = frame->data[1] + static_cast<std::ptrdiff_t>(cy) * frame->linesize[1];
    std::uint8_t* vRow = frame->data[2] + static_cast<std::ptrdiff_t>(cy) * frame->linesize[2];
    for (int cx = cx0; cx < cx1; ++cx) {
      int a = 0, r = 0, g = 0, b = 0;
      for (int dy = 0; dy < 2; ++dy) {
        const int y = cy * 2 + dy - py;
        if (y < 0 || y >= height) continue;
        const std::uint32_t* in = surface->row(y);
        for (int dx = 0; dx < 2; ++dx) {
          const int x = cx * 2 + dx - px;
          if (x < 0 || x >= width) continue;
          const std::uint32_t p = in[x];
          a += static_cast<int>(p >> 24);
          r += static_cast<int>((p >> 16) & 0xff);
          g += static_cast<int>((p >> 8) & 0xff);
          b += static_cast<int>(p & 0xff);
        }
      }
      if (a == 0) continue;
      a = (a + 2) / 4;
      r = (r + 2) / 4;
      g = (g + 2) / 4;
      b = (b + 2) / 4;
      const int offset = (128 * a + 127) / 255;
      const int u = ((m.ur * r + m.ug * g + m.ub * b) >> 16) + offset;
      const int v = ((m.vr * r + m.vg * g + m.vb * b) >> 16) + offset;
      uRow[cx] = static_cast<std::uint8_t>(std::clamp((uRow[cx] * (255 - a) + 127) / 255 + u, 0, 255));
      vRow[cx] = static_cast<std::uint8_t>(std::clamp((vRow[cx] * (255 - a) + 127) / 255 + v, 0, 255));
    }
  }
}

// ---- the video source's pictures, shaped in YUV ----------------------------------------------

class DecodedVideo {
 public:
  DecodedVideo(const SharedBytes& bytes, const TargetFrame& target, int threads,
               const CancelToken& cancel)
      : cancel_(cancel) {
    input_ = media::openMedia(bytes, kUnreadableMessage, cancel);
    const int index = media::primaryStream(*input_, AVMEDIA_TYPE_VIDEO, nullptr);
    if (index < 0) fail(image::kNoVideoFrameMessage);
    stream_ = input_->context()->streams[index];
    decoder_.emplace(stream_, image::kNoVideoFrameMessage, transcode::decoderThreadCount(threads));
    transcode::PictureRequest request;
    request.storageWidth = stream_->codecpar->width;
    request.storageHeight = stream_->codecpar->height;
    request.pixelAspect = av_guess_sample_aspect_ratio(input_->context(), stream_, nullptr);
    request.rotate = media::rotationDegrees(stream_);
    request.width = target.width;
    request.height = target.height;
    request.fit = target.fit;
    layout_ = transcode::planPicture(request);
    shaper_.emplace(layout_, threads);
    origin_ = stream_->start_time != AV_NOPTS_VALUE
                  ? static_cast<double>(stream_->start_time) * av_q2d(stream_->time_base)
                  : 0;
    current_ = media::makeFrame();
    next_ = media::makeFrame();
    packet_ = media::makePacket();
  }

  const transcode::PictureLayout& layout() const { return layout_; }
  const AVCodecParameters* parameters() const { return stream_->codecpar; }

  void seek(double seconds) {
    if (seconds > 0) {
      try {
        media::seekToKeyFrame(*input_, stream_->index, seconds + origin_);
        decoder_->flush();
      } catch (const EngineError&) {
        // Read from the start instead; what comes before is decoded and passed over.
      }
    }
  }

  // The picture shown at `seconds` (the last frame not after it; the first frame before the
  // first), shaped into `target`.
  void pictureAt(double seconds, AVFrame* target) {
    if (!nextReady_ && !ended_) nextReady_ = readNext();
    while (nextReady_ && nextSeconds_ <= seconds + 1e-6) {
      std::swap(current_, next_);
      hasCurrent_ = true;
      currentChanged_ = true;
      nextReady_ = readNext();
    }
    AVFrame* shown = hasCurrent_ ? current_.get() : (nextReady_ ? next_.get() : nullptr);
    if (!shown) fail(image::kNoFrameAtTimeMessage);
    if (av_frame_make_writable(target) < 0) fail("Out of memory.");
    // The shaper crops its source in place: it works on a reference of its own.
    media::FramePtr view = media::makeFrame();
    if (av_frame_ref(view.get(), shown) < 0) fail("Out of memory.");
    shaper_->shape(view.get(), target);
  }

 private:
  bool readNext() {
    while (true) {
      cancel_.throwIfCancelled();
      const media::DecodeStatus status = decoder_->receiveFrame(next_.get());
      if (status == media::DecodeStatus::kFrame) {
        const std::int64_t stamp = next_->best_effort_timestamp;
        nextSeconds_ = stamp == AV_NOPTS_VALUE
                           ? lastSeconds_
                           : static_cast<double>(stamp) * av_q2d(stream_->time_base) - origin_;
        lastSeconds_ = nextSeconds_;
        return true;
      }
      if (status == media::DecodeStatus::kEnded) {
        ended_ = true;
        return false;
      }
      bool sent = false;
      while (!sent) {
        if (!media::readPacket(*input_, packet_.get())) {
          decoder_->sendPacket(nullptr);
          break;
        }
        if (packet_->stream_index == stream_->index) {
          decoder_->sendPacket(packet_.get());
          sent = true;
        }
        av_packet_unref(packet_.get());
      }
    }
  }

  CancelToken cancel_;
  std::unique_ptr<media::MemoryInput> input_;
  AVStream* stream_ = nullptr;
  std::optional<media::Decoder> decoder_;
  transcode::PictureLayout layout_;
  std::optional<transcode::FrameShaper> shaper_;
  double origin_ = 0;
  media::FramePtr current_;
  media::FramePtr next_;
  media::PacketPtr packet_;
  bool hasCurrent_ = false;
  bool currentChanged_ = false;
  bool nextReady_ = false;
  bool ended_ = false;
  double nextSeconds_ = 0;
  double lastSeconds_ = 0;
};

// Converts premultiplied ARGB surfaces (other sources) into yuv420p frames.
class SurfaceConverter {
 public:
  SurfaceConverter(int width, int height, int threads) : width_(width), height_(height) {
    scaler_.reset(sws_alloc_context());
    if (!scaler_) fail("Out of memory.");
    av_opt_set_int(scaler_.get(), "srcw", width, 0);
    av_opt_set_int(scaler_.get(), "srch", height, 0);
    av_opt_set_int(scaler_.get(), "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(scaler_.get(), "dstw", width, 0);
    av_opt_set_int(scaler_.get(), "dsth", height, 0);
    av_opt_set_int(scaler_.get(), "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(scaler_.get(), "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(scaler_.get(), "threads", transcode::scalerThreadCount(threads), 0);
    if (sws_init_context(scaler_.get(), nullptr, nullptr) < 0) fail("Out of memory.");
  }

  void convert(const image::Surface& surface, AVFrame* target) {
    if (surface.width() != width_ || surface.height() != height_) fail("Image cannot be decoded.");
    surface.flush();
    if (av_frame_make_writable(target) < 0) fail("Out of memory.");
    auto* data = cairo_image_surface_get_data(surface.get());
    const std::uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
    const int strides[4] = {cairo_image_surface_get_stride(surface.get()), 0, 0, 0};
    sws_scale(scaler_.get(), planes, strides, 0, height_, target->data, target->linesize);
  }

 private:
  int width_;
  int height_;
  media::SwsPtr scaler_;
};

// ---- the output --------------------------------------------------------------------------------

void encodeSound(const LayeredSound& sound, media::Encoder& encoder, media::MemoryMuxer& muxer,
                 int streamIndex, AVPacket* scratch) {
  const AVCodecContext* context = encoder.context();
  media::SwrPtr resampler;
  {
    SwrContext* raw = nullptr;
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, sound.channels);
    int code = swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(&context->ch_layout), context->sample_fmt,
                                   context->sample_rate, &layout, AV_SAMPLE_FMT_FLT,
                                   sound.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    resampler.reset(raw);
    if (code >= 0) code = swr_init(resampler.get());
    if (code < 0) fail("Out of memory.");
  }
  const int chunk = context->frame_size > 0 ? context->frame_size : kPcmChunkSamples;
  const std::int64_t total =
      static_cast<std::int64_t>(sound.samples.size()) / std::max(1, sound.channels);
  std::int64_t pts = 0;
  for (std::int64_t at = 0; at < total; at += chunk) {
    const int count = static_cast<int>(std::min<std::int64_t>(chunk, total - at));
    media::FramePtr frame = media::makeFrame();
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) fail("Out of memory.");
    frame->nb_samples = count;
    if (av_frame_get_buffer(frame.get(), 0) < 0) fail("Out of memory.");
    const std::uint8_t* in[1] = {
        reinterpret_cast<const std::uint8_t*>(sound.samples.data() + at * sound.channels)};
    const int made = swr_convert(resampler.get(), frame->extended_data, count, in, count);
    if (made < 0) fail("Out of memory.");
    frame->nb_samples = made;
    frame->pts = pts;
    pts += made;
    encoder.sendFrame(frame.get());
    media::pumpEncoder(encoder, muxer, streamIndex, scratch, 0);
  }
}

}  // namespace

LayeredSound mixLayeredSound(const image::SourceItem& item, const ConversionSettings& settings,
                             const std::vector<Layer>& layers) {
  // Computed whole, without a cancel signal: the mix cannot stop half-way.
  const MixedAudio mix = mixAudio(item.facts, item.file, settings, layers);
  LayeredSound sound;
  sound.sampleRate = mix.rateHz;
  sound.channels = static_cast<int>(std::max<std::size_t>(1, mix.channels.size()));
  const std::size_t frames = mix.frames();
  sound.samples.resize(frames * static_cast<std::size_t>(sound.channels));
  for (std::size_t c = 0; c < mix.channels.size(); ++c) {
    const std::vector<float>& channel = mix.channels[c];
    for (std::size_t f = 0; f < frames; ++f) sound.samples[f * mix.channels.size() + c] = channel[f];
  }
  return sound;
}

SharedBytes exportLayered(const image::SourceItem& item, const ConversionSettings& settings,
                          const LayeredExportOptions& options, const CancelToken& signal) {
  // 1. Layers and the source's tracks.
  const std::vector<Layer> layers = layersOf(settings);
  validateLayers(layers);
  if (item.file && !item.file->empty() && item.facts.kind != ItemKind::kImage &&
      !image::isGifSource(item)) {
    const std::unique_ptr<media::MemoryInput> input =
        media::openMedia(item.file, kUnreadableMessage, signal);
    if (media::streamCount(*input, AVMEDIA_TYPE_VIDEO) > 1 ||
        media::streamCount(*input, AVMEDIA_TYPE_AUDIO) > 1) {
      fail("Layered export supports one source video and one source audio track.");
    }
  }
  // 2. The span.
  const double start = settings.start.value_or(0);
  const double end = settings.end.value_or(item.facts.durationSeconds);
  const double span = end - start;
  if (!(span > 0) || span > kMaxSpanSeconds) {
    fail("Layered exports currently support selections up to 60 seconds.");
  }
  // 3. The container.
  const OutputFormat format = settings.format.value_or(OutputFormat::kMp4);
  const bool audioOnly =
      format == OutputFormat::kWav || format == OutputFormat::kM4a || format == OutputFormat::kOgg;
  if (audioOnly && hasEnabledVisual(layers)) fail("Visual layers require a video or image output.");
  if (format != OutputFormat::kMp4 && format != OutputFormat::kWebm && !audioOnly) {
    fail("Unsupported layered container.");
  }
  const TranscodeFormat container = *transcodeFormatOf(format);

  // 4. The output and its video track.
  media::MemoryMuxer muxer(transcode::muxerName(container));
  const bool globalHeader = muxer.context()->oformat->flags & AVFMT_GLOBALHEADER;
  const media::GlobalHeader header =
      globalHeader ? media::GlobalHeader::kWanted : media::GlobalHeader::kNotWanted;
  std::optional<DecodedVideo> decoded;
  std::optional<image::OutputFrameSequence> rendered;
  std::optional<image::Surface> firstFrame;
  std::optional<media::Encoder> videoEncoder;
  int videoIndex = -1;
  int frameWidth = 0;
  int frameHeight = 0;
  YuvMatrix matrix = kBt601;
  if (!audioOnly) {
    const TargetFrame target = targetFrame(item.facts, settings);
    ConversionSettings plain = settings;
    plain.layers.reset();
    if (isVideoSource(item)) {
      decoded.emplace(item.file, target, options.threads, signal);
      decoded->seek(start);
      frameWidth = decoded->layout().outputWidth;
      frameHeight = decoded->layout().outputHeight;
    } else {
      rendered.emplace(item, plain, nullptr, signal);
      firstFrame = rendered->render(start);
      frameWidth = firstFrame->width() + firstFrame->width() % 2;
      frameHeight = firstFrame->height() + firstFrame->height() % 2;
    }
    transcode::VideoEncoderParams params;
    params.width = frameWidth;
    params.height = frameHeight;
    params.timeBase = kVideoTimeBase;
    params.frameRate = AVRational{kFrameRate, 1};
    if (options.videoBitrate > 0) params.bitrateBps = options.videoBitrate;
    params.threads = options.threads;
    const AVCodec* codec = transcode::findVideoEncoder(container);
    if (!codec) fail("This output is not available in this build of Zezido.");
    media::OptionDictionary encoderOptions;
    const AVCodecParameters* source = decoded ? decoded->parameters() : nullptr;
    videoEncoder.emplace(
        codec->name, header,
        [&](AVCodecContext* context) {
          transcode::configureVideoEncoder(context, encoderOptions, container, params);
          if (source) {
            context->color_primaries = source->color_primaries;
            context->color_trc = source->color_trc;
            context->colorspace = source->color_space;
          }
          context->color_range = AVCOL_RANGE_MPEG;
        },
        &encoderOptions);
    if (source && source->color_space == AVCOL_SPC_BT709) matrix = kBt709;
    videoIndex = muxer.addStream(*videoEncoder);
  }

  // 5. The audio track.
  const bool itemSound = item.facts.audio && !settings.mute.value_or(false);
  const bool withAudio = itemSound || hasEnabledAudio(layers);
  std::optional<media::Encoder> audioEncoder;
  int audioIndex = -1;
  LayeredSound sound;
  if (withAudio) {
    const AVCodec* codec = transcode::findAudioEncoder(container);
    if (!codec) fail("This output is not available in this build of Zezido.");
    // The mix decides the rate and layout; it is made before the first frame (step 6).
    sound = mixLayeredSound(item, settings, layers);
    transcode::AudioEncoderParams params;
    params.sampleRate = transcode::encoderSampleRate(codec, sound.sampleRate, sound.sampleRate)
                            .value_or(48000);
    params.sampleFormat = transcode::encoderSampleFormat(codec);
    params.bitrateBps = audioBitrateFor(item.facts, settings);
    av_channel_layout_default(&params.channelLayout, sound.channels);
    media::OptionDictionary encoderOptions;
    try {
      audioEncoder.emplace(
          codec->name, header,
          [&](AVCodecContext* context) {
            transcode::configureAudioEncoder(context, encoderOptions, container, params);
          },
          &encoderOptions);
    } catch (...) {
      av_channel_layout_uninit(&params.channelLayout);
      throw;
    }
    av_channel_layout_uninit(&params.channelLayout);
    audioIndex = muxer.addStream(*audioEncoder);
  }

  // 6. Overlays, then the whole mix as one buffer.
  std::unique_ptr<Overlays> overlays = prepareOverlays(layers, signal);
  signal.throwIfCancelled();
  media::OptionDictionary muxerOptions;
  transcode::configureMuxer(muxerOptions, container);
  muxer.writeHeader(&muxerOptions);
  media::PacketPtr scratch = media::makePacket();
  if (audioEncoder) {
    encodeSound(sound, *audioEncoder, muxer, audioIndex, scratch.get());
    sound.samples = {};
  }

  // 7. The frames.
  if (videoEncoder) {
    media::FramePtr picture = media::makeFrame();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = frameWidth;
    picture->height = frameHeight;
    if (av_frame_get_buffer(picture.get(), 0) < 0) fail("Out of memory.");
    std::optional<SurfaceConverter> converter;
    if (rendered) converter.emplace(frameWidth, frameHeight, options.threads);
    const auto count = static_cast<int>(std::ceil(span * kFrameRate - 1e-9));
    const std::int64_t frameTicks = kVideoTimeBase.den / kFrameRate;
    for (int i = 0; i < count; ++i) {
      signal.throwIfCancelled();
      const double a = static_cast<double>(i) / kFrameRate;
      const double at = start + a;
      if (decoded) {
        decoded->pictureAt(at, picture.get());
        for (const OverlayPatch& patch : overlays->patchesAt(frameWidth, frameHeight, at)) {
          blendPatch(picture.get(), *patch.surface, patch.x, patch.y, matrix);
        }
      } else {
        image::Surface frame = i == 0 && firstFrame ? std::move(*firstFrame) : rendered->render(at);
        firstFrame.reset();
        if (frame.width() != frameWidth || frame.height() != frameHeight) {
          image::Surface padded = image::Surface::create(frameWidth, frameHeight);
          padded.fill(image::kBlack);
          CairoPtr cr = padded.context();
          frame.flush();
          cairo_set_source_surface(cr.get(), frame.get(), 0, 0);
          cairo_paint(cr.get());
          cr.reset();
          frame = std::move(padded);
        }
        overlays->draw(frame, at);
        converter->convert(frame, picture.get());
      }
      picture->pts = av_rescale_q(i, AVRational{1, kFrameRate}, kVideoTimeBase);
      videoEncoder->sendFrame(picture.get());
      media::pumpEncoder(*videoEncoder, muxer, videoIndex, scratch.get(), frameTicks);
      if (options.onProgress) options.onProgress(a / span);
    }
  }

  // 8. Close the tracks and finish.
  if (videoEncoder) {
    videoEncoder->sendFrame(nullptr);
    media::pumpEncoder(*videoEncoder, muxer, videoIndex, scratch.get(), kVideoTimeBase.den / kFrameRate);
  }
  if (audioEncoder) {
    audioEncoder->sendFrame(nullptr);
    media::pumpEncoder(*audioEncoder, muxer, audioIndex, scratch.get(), 0);
  }
  Bytes bytes = muxer.finish();
  overlays->close();
  decoded.reset();
  rendered.reset();
  if (bytes.empty()) fail("No layered output generated.");
  if (container == TranscodeFormat::kMp4 || container == TranscodeFormat::kM4a) {
    transcode::moveIndexToFront(bytes);
  }
  if (options.onProgress) options.onProgress(1.0);

  // 9. Probe the result.
  SharedBytes shared = shareBytes(std::move(bytes));
  const ProbeResult probe = probeMedia(shared, signal);
  bool hasVideo = false;
  bool hasAudio = false;
  for (const TrackInfo& track : probe.tracks) {
    hasVideo = hasVideo || track.type == TrackType::kVideo;
    hasAudio = hasAudio || track.type == TrackType::kAudio;
  }
  if (hasVideo != videoEncoder.has_value() || hasAudio != audioEncoder.has_value()) {
    fail("Layered output is missing a requested track.");
  }
  if (std::fabs(probe.duration - span) > kDurationSlackSeconds) {
    fail("Layered output duration does not match the selected range.");
  }
  return shared;
}

}  // namespace zezido::layers
