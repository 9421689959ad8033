/*
 * Renders a three-second test clip in memory. Each of the 90 frames is painted with cairo and
 * pango onto an ARGB surface, converted to YUV 4:2:0 by a swscale context and sent to a VP8
 * encoder. At the same time a 440 Hz float sine is cut into mono frames of the encoder's size for
 * Opus. One loop interleaves the two streams by presentation time and, after each send, calls
 * pumpEncoder with the muxer and that stream's index. Both streams are added before the WebM
 * header is written, each stream ends with a null frame, and only then is the muxer finished.
 */
#include "engine/probe/synthetic_clip.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>

#include "engine/common/cairo_handles.h"
#include "engine/common/error.h"
#include "engine/media/codec.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace zezido {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrameRate = 30;
constexpr int kFrameCount = 90;
constexpr std::int64_t kVideoBitrateBps = 700'000;
constexpr std::int64_t kAudioBitrateBps = 64'000;
constexpr int kSampleRate = 48'000;
constexpr int kSampleCount = 144'000;
constexpr double kToneHz = 440;
constexpr double kToneAmplitude = 0.15;

struct Rgb {
  double red, green, blue;
};

// CSS hsl(): hue in degrees, saturation and lightness as fractions.
Rgb hslToRgb(double hueDegrees, double saturation, double lightness) {
  // The inner fmod can return a negative value, so 360 is added and the result taken modulo 360
  // again. For example, -30 degrees becomes 330, or 0.9167 of a turn.
  const double hue = std::fmod(std::fmod(hueDegrees, 360.0) + 360.0, 360.0) / 360.0;
  const auto channel = [&](double offset) {
    const double k = std::fmod(offset + hue * 12.0, 12.0);
    const double a = saturation * std::min(lightness, 1 - lightness);
    return lightness - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0}));
  };
  // Offsets 0, 8 and 4 give red, green and blue in that order. At saturation 0 every channel
  // equals the lightness, which is a grey.
  return {channel(0), channel(8), channel(4)};
}

void drawFrame(cairo_t* cairo, PangoLayout* layout, int n) {
  // The hue advances 4 degrees per frame, so frame 89 reaches 356 degrees and the 90 frames cover
  // almost a full colour wheel.
  const Rgb fill = hslToRgb(4.0 * n, 0.60, 0.25);
  cairo_set_source_rgb(cairo, fill.red, fill.green, fill.blue);
  // The paint covers every pixel with an opaque colour, so alpha is 1 everywhere. This keeps
  // cairo's premultiplied pixels equal to plain BGRA for the scaler.
  cairo_paint(cairo);
  cairo_set_source_rgb(cairo, 1, 1, 1);
  const std::string text = "Zezido \u2022 frame " + std::to_string(n);
  pango_layout_set_text(layout, text.c_str(), -1);
  // Text is placed by its baseline at (30, 100), as a canvas draws it.
  const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
  cairo_move_to(cairo, 30, 100 - baseline);
  pango_cairo_show_layout(cairo, layout);
  // The 40-pixel square moves 6 pixels per frame: frame 0 starts at x 0 and frame 89 at x 534, so
  // it stays inside the 640-pixel width.
  cairo_rectangle(cairo, 6.0 * n, 220, 40, 40);
  cairo_fill(cairo);
}

// Cairo's ARGB32 is B, G, R, A in memory on little-endian machines: FFmpeg's BGRA.
void surfaceToFrame(cairo_surface_t* surface, SwsContext* scaler, AVFrame* frame) {
  // Cairo requires a flush before its pixel data is read directly; otherwise pending drawing may
  // not yet be in memory.
  cairo_surface_flush(surface);
  const std::uint8_t* source[1] = {cairo_image_surface_get_data(surface)};
  const int stride[1] = {cairo_image_surface_get_stride(surface)};
  // The slice spans rows 0 to kHeight, so one call converts the whole image into the frame's three
  // YUV planes.
  sws_scale(scaler, source, stride, 0, kHeight, frame->data, frame->linesize);
}

AVSampleFormat floatFormatOf(const AVCodec* codec) {
  // A null sample_fmts list and a list without packed float both give AV_SAMPLE_FMT_NONE. Packed
  // float is needed because the tone is written as one float array in data[0].
  for (const AVSampleFormat* format = codec->sample_fmts; format && *format != AV_SAMPLE_FMT_NONE;
       ++format) {
    if (*format == AV_SAMPLE_FMT_FLT) return AV_SAMPLE_FMT_FLT;
  }
  return AV_SAMPLE_FMT_NONE;
}

}  // namespace

SyntheticClip makeSyntheticClip(const CancelToken& cancel) {
  cancel.throwIfCancelled();
  const std::string videoEncoder = media::preferredEncoderName("vp8");
  const std::string audioEncoder = media::preferredEncoderName("opus");
  // Either encoder name coming back empty means the clip cannot be built, and fail stops the whole
  // call.
  if (videoEncoder.empty() || audioEncoder.empty()) fail("VP8 or Opus encoding is unavailable.");

  media::Encoder video(videoEncoder, media::GlobalHeader::kWanted, [](AVCodecContext* context) {
    context->width = kWidth;
    context->height = kHeight;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, kFrameRate};
    context->framerate = AVRational{kFrameRate, 1};
    context->bit_rate = kVideoBitrateBps;
  });
  const AVSampleFormat sampleFormat = floatFormatOf(media::Encoder::find(audioEncoder));
  if (sampleFormat == AV_SAMPLE_FMT_NONE) fail("VP8 or Opus encoding is unavailable.");
  media::Encoder audio(audioEncoder, media::GlobalHeader::kWanted, [&](AVCodecContext* context) {
    context->sample_rate = kSampleRate;
    av_channel_layout_default(&context->ch_layout, 1);
    context->sample_fmt = sampleFormat;
    context->time_base = AVRational{1, kSampleRate};
    context->bit_rate = kAudioBitrateBps;
  });

  media::MemoryMuxer muxer("webm");
  const int videoStream = muxer.addStream(video);
  const int audioStream = muxer.addStream(audio);
  // The average frame rate is set on the video stream after it is added and before writeHeader, so
  // the header can carry it.
  muxer.context()->streams[videoStream]->avg_frame_rate = AVRational{kFrameRate, 1};
  muxer.writeHeader();

  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight));
  // cairo_image_surface_create reports failure through the surface status rather than a null
  // pointer, so the status is what must be checked.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) fail("Out of memory.");
  CairoPtr cairo(cairo_create(surface.get()));
  // This runs on pool threads: the layout has a font map of its own.
  const TextLayout text = makeTextLayout(cairo.get());
  PangoLayout* const layout = text.layout.get();
  const PangoFontDescriptionPtr font = makeFontDescription();
  pango_font_description_set_family(font.get(), "sans-serif");
  pango_font_description_set_absolute_size(font.get(), 32.0 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font.get());

  media::SwsPtr scaler(sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight,
                                      AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) fail("Out of memory.");

  media::FramePtr frame = media::makeFrame();
  media::PacketPtr packet = media::makePacket();
  // When the encoder does not state a frame size, 960 samples are used, which is 20 ms at 48,000
  // Hz. That makes exactly 150 audio frames.
  const int audioFrameSize = audio.context()->frame_size > 0 ? audio.context()->frame_size : 960;
  int nextFrame = 0;
  int nextSample = 0;
  bool videoFlushed = false;
  bool audioFlushed = false;
  // Interleave by time: whichever stream is behind gets its next frame.
  while (!videoFlushed || !audioFlushed) {
    cancel.throwIfCancelled();
    const double videoTime = static_cast<double>(nextFrame) / kFrameRate;
    const double audioTime = static_cast<double>(nextSample) / kSampleRate;
    // Ties go to video. For example, after frame 1 (0.033 s) and 960 samples (0.02 s), audio is
    // behind, so it goes next. Once one stream is flushed, the other gets every remaining turn.
    const bool videoTurn = !videoFlushed && (audioFlushed || videoTime <= audioTime);
    // Unreferencing drops the previous pass's buffer and fields, so each pass sets its format
    // again and allocates a fresh buffer.
    av_frame_unref(frame.get());
    if (videoTurn) {
      if (nextFrame < kFrameCount) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = kWidth;
        frame->height = kHeight;
        if (av_frame_get_buffer(frame.get(), 0) < 0) fail("Out of memory.");
        drawFrame(cairo.get(), layout, nextFrame);
        surfaceToFrame(surface.get(), scaler.get(), frame.get());
        frame->pts = nextFrame;
        // One tick of the 1/30 time base, matching the pts step of one per frame.
        frame->pkt_duration = 1;
        video.sendFrame(frame.get());
        ++nextFrame;
      } else {
        // A null frame is FFmpeg's end-of-stream signal for the send API. After it, the loop stops
        // choosing video.
        video.sendFrame(nullptr);
        videoFlushed = true;
      }
      media::pumpEncoder(video, muxer, videoStream, packet.get(), 1);
    } else {
      if (nextSample < kSampleCount) {
        // The min trims a final partial frame when kSampleCount is not a multiple of the frame
        // size.
        const int count = std::min(audioFrameSize, kSampleCount - nextSample);
        frame->format = sampleFormat;
        frame->sample_rate = kSampleRate;
        frame->nb_samples = count;
        av_channel_layout_default(&frame->ch_layout, 1);
        if (av_frame_get_buffer(frame.get(), 0) < 0) fail("Out of memory.");
        auto* samples = reinterpret_cast<float*>(frame->data[0]);
        // The phase uses the absolute sample index nextSample + i, so the sine continues without a
        // jump across frame boundaries.
        for (int i = 0; i < count; ++i) {
          samples[i] =
              static_cast<float>(kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz *
                                                           (nextSample + i) / kSampleRate));
        }
        // The audio pts counts samples, which suits the 1/48,000 time base set on the audio
        // encoder.
        frame->pts = nextSample;
        audio.sendFrame(frame.get());
        nextSample += count;
      } else {
        audio.sendFrame(nullptr);
        audioFlushed = true;
      }
      media::pumpEncoder(audio, muxer, audioStream, packet.get());
    }
  }
  SyntheticClip clip;
  clip.bytes = shareBytes(muxer.finish());
  return clip;
}

}  // namespace zezido
