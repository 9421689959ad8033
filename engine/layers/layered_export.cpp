/*
 * Turns one item and its layers into a finished file in memory, at most 60 seconds long at a fixed
 * 30 frames per second. exportLayered validates the layers and the range, opens a memory muxer,
 * and adds a video track fed either by the decoded source video or by rendered frames, plus an
 * audio track fed by the whole mix from mixLayeredSound. Both streams are added before the header
 * is written; the entire audio track is then encoded before the first video frame, and overlays
 * are drawn onto each frame. The result is probed to check its tracks and duration.
 */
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
#include "engine/layers/yuv_frames.h"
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

// Output frames are always 1/30 s apart, whatever the source rate.
constexpr int kFrameRate = 30;
constexpr double kMaxSpanSeconds = 60;
// Allowed gap between the probed duration and the span.
constexpr double kDurationSlackSeconds = 0.15;
// At 30 fps each frame lasts 90000 / 30 = 3000 ticks.
constexpr AVRational kVideoTimeBase{1, 90000};
// Samples per audio chunk when the encoder reports no fixed frame size.
constexpr int kPcmChunkSamples = 1024;
constexpr const char* kUnreadableMessage = "Input has an unsupported or unrecognizable format.";

// Only these items are decoded frame by frame; GIFs, images and items with no width go through the
// rendered frame sequence.
bool isVideoSource(const image::SourceItem& item) {
  return item.facts.kind == ItemKind::kVideo && !image::isGifSource(item) && item.facts.width > 0;
}


// ---- the output --------------------------------------------------------------------------------

void encodeSound(const LayeredSound& sound, media::Encoder& encoder, media::MemoryMuxer& muxer,
                 int streamIndex, AVPacket* scratch) {
  const AVCodecContext* context = encoder.context();
  media::SwrPtr resampler;
  {
    // The resampler turns interleaved floats at the mix's rate, with a default layout for its
    // channel count, into the encoder's rate, sample format and layout.
    SwrContext* raw = nullptr;
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, sound.channels);
    int code = swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(&context->ch_layout), context->sample_fmt,
                                   context->sample_rate, &layout, AV_SAMPLE_FMT_FLT,
                                   sound.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    resampler.reset(raw);
    // swr_init runs only when allocation succeeded; either failure is reported as out of memory.
    if (code >= 0) code = swr_init(resampler.get());
    if (code < 0) fail("Out of memory.");
  }
  const int chunk = context->frame_size > 0 ? context->frame_size : kPcmChunkSamples;
  // Sample frames are the interleaved count divided by channels, the max guarding against zero
  // channels.
  const std::int64_t total =
      static_cast<std::int64_t>(sound.samples.size()) / std::max(1, sound.channels);
  std::int64_t pts = 0;
  // For example, 48000 frames in 1024-sample chunks give 46 full chunks and a last one of 896.
  for (std::int64_t at = 0; at < total; at += chunk) {
    const int count = static_cast<int>(std::min<std::int64_t>(chunk, total - at));
    media::FramePtr frame = media::makeFrame();
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) fail("Out of memory.");
    frame->nb_samples = count;
    if (av_frame_get_buffer(frame.get(), 0) < 0) fail("Out of memory.");
    // Interleaved input is a single plane; the chunk at frame `at` starts `at * channels` floats
    // in.
    const std::uint8_t* in[1] = {
        reinterpret_cast<const std::uint8_t*>(sound.samples.data() + at * sound.channels)};
    const int made = swr_convert(resampler.get(), frame->extended_data, count, in, count);
    if (made < 0) fail("Out of memory.");
    // The resampler may return fewer samples than asked, so the frame and the next pts use `made`.
    frame->nb_samples = made;
    // Timestamps count the samples produced so far.
    frame->pts = pts;
    pts += made;
    encoder.sendFrame(frame.get());
    media::pumpEncoder(encoder, muxer, streamIndex, scratch, 0);
  }
}

}  // namespace

// Mixes the source sound with the audio layers, then interleaves the mix's per-channel buffers
// into one float array.
LayeredSound mixLayeredSound(const image::SourceItem& item, const ConversionSettings& settings,
                             const std::vector<Layer>& layers) {
  // Computed whole, without a cancel signal: the mix cannot stop half-way.
  const MixedAudio mix = mixAudio(item.facts, item.file, settings, layers);
  LayeredSound sound;
  sound.sampleRate = mix.rateHz;
  // At least one channel: with a mix of no channels the array stays zeroed and the copy loop does
  // nothing.
  sound.channels = static_cast<int>(std::max<std::size_t>(1, mix.channels.size()));
  const std::size_t frames = mix.frames();
  sound.samples.resize(frames * static_cast<std::size_t>(sound.channels));
  for (std::size_t c = 0; c < mix.channels.size(); ++c) {
    const std::vector<float>& channel = mix.channels[c];
    // Stereo example: frame 3 of channel 1 lands at 3 × 2 + 1 = 7.
    for (std::size_t f = 0; f < frames; ++f) sound.samples[f * mix.channels.size() + c] = channel[f];
  }
  return sound;
}

SharedBytes exportLayered(const image::SourceItem& item, const ConversionSettings& settings,
                          const LayeredExportOptions& options, const CancelToken& signal) {
  // 1. Layers and the source's tracks.
  const std::vector<Layer> layers = layersOf(settings);
  // Every layer, disabled ones included, is checked before any media is opened.
  validateLayers(layers);
  // Only sources with bytes that are neither images nor GIFs are opened, to refuse more than one
  // video or audio track.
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
  // The negated test also refuses a NaN span; start 5 and end 70 give 65 s, which fails.
  if (!(span > 0) || span > kMaxSpanSeconds) {
    fail("Layered exports currently support selections up to 60 seconds.");
  }
  // 3. The container.
  const OutputFormat format = settings.format.value_or(OutputFormat::kMp4);
  // Audio-only containers may hold no visual layer; apart from them only mp4 and webm pass, so the
  // lookup below sees one of five formats.
  const bool audioOnly =
      format == OutputFormat::kWav || format == OutputFormat::kM4a || format == OutputFormat::kOgg;
  if (audioOnly && hasEnabledVisual(layers)) fail("Visual layers require a video or image output.");
  if (format != OutputFormat::kMp4 && format != OutputFormat::kWebm && !audioOnly) {
    fail("Unsupported layered container.");
  }
  const TranscodeFormat container = *transcodeFormatOf(format);

  // 4. The output and its video track.
  media::MemoryMuxer muxer(transcode::muxerName(container));
  // Encoders are told to use global headers when the container wants them.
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
    // The rendered path gets settings without layers, since overlays draw them onto each frame
    // later.
    ConversionSettings plain = settings;
    plain.layers.reset();
    if (isVideoSource(item)) {
      decoded.emplace(item.file, target, options.threads, signal);
      decoded->seek(start);
      frameWidth = decoded->layout().outputWidth;
      frameHeight = decoded->layout().outputHeight;
    } else {
      rendered.emplace(item, plain, nullptr, signal);
      // The first frame is rendered now to learn the size, and reused as frame 0.
      firstFrame = rendered->render(start);
      // Odd sizes grow by one for 4:2:0 chroma, so 641 × 361 becomes 642 × 362; the extra row and
      // column are filled black in step 7.
      frameWidth = firstFrame->width() + firstFrame->width() % 2;
      frameHeight = firstFrame->height() + firstFrame->height() % 2;
    }
    transcode::VideoEncoderParams params;
    params.width = frameWidth;
    params.height = frameHeight;
    params.timeBase = kVideoTimeBase;
    params.frameRate = AVRational{kFrameRate, 1};
    // A zero or negative bitrate leaves the encoder's default.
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
          // Colour tags are copied only from a decoded source; the range is always limited.
          if (source) {
            context->color_primaries = source->color_primaries;
            context->color_trc = source->color_trc;
            context->colorspace = source->color_space;
          }
          context->color_range = AVCOL_RANGE_MPEG;
        },
        &encoderOptions);
    // blendPatch uses BT.709 only when the source is tagged so, else BT.601.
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
    // Takes a rate the codec supports, falling back to 48000 Hz when none is given.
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
    // The samples are no longer needed once encoded and are released.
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
    // A 2 s span gives 60 frames, the 1e-9 keeping float noise such as 60.0000001 from making 61;
    // 2.01 s gives 61.
    const auto count = static_cast<int>(std::ceil(span * kFrameRate - 1e-9));
    const std::int64_t frameTicks = kVideoTimeBase.den / kFrameRate;
    for (int i = 0; i < count; ++i) {
      signal.throwIfCancelled();
      const double a = static_cast<double>(i) / kFrameRate;
      const double at = start + a;
      if (decoded) {
        // Decoded frames are written straight into the YUV picture, and overlay patches are
        // blended there in YUV.
        decoded->pictureAt(at, picture.get());
        for (const OverlayPatch& patch : overlays->patchesAt(frameWidth, frameHeight, at)) {
          blendPatch(picture.get(), *patch.surface, patch.x, patch.y, matrix);
        }
      } else {
        // Frame 0 takes the surface rendered in step 4; resetting it leaves later frames to
        // render.
        image::Surface frame = i == 0 && firstFrame ? std::move(*firstFrame) : rendered->render(at);
        firstFrame.reset();
        // A smaller frame is painted at the top-left of a black surface of the even size.
        if (frame.width() != frameWidth || frame.height() != frameHeight) {
          image::Surface padded = image::Surface::create(frameWidth, frameHeight);
          padded.fill(image::kBlack);
          CairoPtr cr = padded.context();
          frame.flush();
          cairo_set_source_surface(cr.get(), frame.get(), 0, 0);
          cairo_paint(cr.get());
          // The drawing context is released before its surface is used.
          cr.reset();
          frame = std::move(padded);
        }
        overlays->draw(frame, at);
        converter->convert(frame, picture.get());
      }
      // Frame i's pts is i × 3000 in the 90 kHz base.
      picture->pts = av_rescale_q(i, AVRational{1, kFrameRate}, kVideoTimeBase);
      videoEncoder->sendFrame(picture.get());
      media::pumpEncoder(*videoEncoder, muxer, videoIndex, scratch.get(), frameTicks);
      // Progress is the frame's offset over the span and stays below 1 in the loop; 1.0 is sent
      // only after the file is finished.
      if (options.onProgress) options.onProgress(a / span);
    }
  }

  // 8. Close the tracks and finish.
  if (videoEncoder) {
    // A null frame drains the encoder; the remaining packets are then written.
    videoEncoder->sendFrame(nullptr);
    media::pumpEncoder(*videoEncoder, muxer, videoIndex, scratch.get(), kVideoTimeBase.den / kFrameRate);
  }
  if (audioEncoder) {
    audioEncoder->sendFrame(nullptr);
    media::pumpEncoder(*audioEncoder, muxer, audioIndex, scratch.get(), 0);
  }
  // Overlays and the frame sources are released once the muxer has finished.
  Bytes bytes = muxer.finish();
  overlays->close();
  decoded.reset();
  rendered.reset();
  if (bytes.empty()) fail("No layered output generated.");
  // MP4 and M4A files get their index moved to the front.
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
  // The probed tracks must match the encoders made, and the duration must be within 0.15 s of the
  // span: for 10 s, 9.85 to 10.15 passes.
  if (hasVideo != videoEncoder.has_value() || hasAudio != audioEncoder.has_value()) {
    fail("Layered output is missing a requested track.");
  }
  if (std::fabs(probe.duration - span) > kDurationSlackSeconds) {
    fail("Layered output duration does not match the selected range.");
  }
  return shared;
}

}  // namespace zezido::layers
