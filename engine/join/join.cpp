/*
 * Joins video, audio, still and GIF items into one output (a video container, an audio container
 * or an animated GIF), and also builds single-item visual clips and still-image slideshows.
 * joinMedia lays the items end to end on a timeline, cuts it to the requested window, and walks
 * each item's overlapping part in order. For each part, the item's sound is mixed and handed to
 * AudioTrack, which re-chunks it into encoder-sized frames; pictures come from PartPictures,
 * either straight as YUV frames or drawn on a Cairo surface with item and shared overlays on top.
 * After the last part, the encoders are flushed and the container is finished, then probed and
 * decoded again so that its tracks and duration can be checked against what was asked. MP3 output
 * runs the whole join as WAV first and then encodes that; encodeVisualClip and combineImages reuse
 * the same encoders and checks.
 */
#include "engine/join/join.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "engine/common/error.h"
#include "engine/gif/gif_encode.h"
#include "engine/gif/gif_palette.h"
#include "engine/gif/gif_source.h"
#include "engine/gif/gif_writer.h"
#include "engine/image/frame_reader.h"
#include "engine/image/render.h"
#include "engine/image/surface.h"
#include "engine/image/video_frame.h"
#include "engine/layers/mix_audio.h"
#include "engine/layers/overlays.h"
#include "engine/layers/shift_layers.h"
#include "engine/layers/yuv_frames.h"
#include "engine/media/codec.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/media_info.h"
#include "engine/mp3/encode_mp3.h"
#include "engine/probe/probe.h"
#include "engine/transcode/encoder_settings.h"
#include "engine/transcode/export_job.h"
#include "engine/transcode/moov_first.h"

namespace zezido::join {
namespace {

// Tolerance for comparing seconds, so that values such as 2.9999999 neither fail a limit nor add
// an extra frame when counts are rounded up.
constexpr double kEpsilon = 1e-8;
// 90 kHz clock for video timestamps; at 30 fps one frame is 90000 / 30 = 3000 ticks.
constexpr AVRational kVideoTimeBase{1, 90000};
// Every part's sound is mixed to 48 kHz stereo planar float, and AudioTrack resamples from there
// into the encoder's own format.
constexpr int kMixRate = 48000;
constexpr int kMixChannels = 2;
// Used both as the audio encoder's bitrate and as the amount taken out of the video bitrate budget
// when the output has sound.
constexpr std::int64_t kAudioTrackBitrate = 128'000;
// Largest allowed gap, in seconds, between the probed duration of a finished video or audio output
// and the requested length.
constexpr double kJoinDurationSlack = 0.15;
// Largest allowed gap between a written GIF's played-back length and the requested length, i.e.
// two centiseconds.
constexpr double kGifDurationSlack = 0.02;
// 1920 × 1080 pixels; slideshow frames may have any shape within this area and within 1920 on each
// side.
constexpr std::int64_t kMaxSlideshowPixels = 2'073'600;
constexpr int kMaxSlideshowSide = 1920;
constexpr double kMaxSlideshowSeconds = 60;
// 100 × 1024 × 1024 bytes, the cap that the "100 MB" slideshow message refers to.
constexpr std::int64_t kMaxSlideshowBytes = 104'857'600;
constexpr const char* kUnreadableMessage = "Input has an unsupported or unrecognizable format.";

bool isStill(const ExportItem& item) { return item.facts.kind == ItemKind::kImage; }
// GIF files report the video kind, so isVideoSource leaves them out; they take the GIF picture
// path instead of the decoder paths.
bool isGifFile(const ExportItem& item) { return item.facts.inputFormat == "GIF"; }
bool isVideoSource(const ExportItem& item) {
  return item.facts.kind == ItemKind::kVideo && !isGifFile(item);
}

// Upper-cases a format word for error messages; each char goes through unsigned char first,
// because toupper is undefined for negative values other than EOF.
std::string upper(std::string_view word) {
  std::string text(word);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

image::SourceItem sourceOf(const ExportItem& item) {
  return image::SourceItem{item.facts, item.file, item.mimeType, nullptr, item.gifFrames};
}

// #rgb or #rrggbb → colour.
std::optional<image::Rgb> parseColour(std::string_view text) {
  // Widens the short form before parsing, e.g. "#f0a" becomes "#ff00aa"; any other text is handed
  // to parseHexColour unchanged.
  if (text.size() == 4 && text[0] == '#') {
    const std::string wide{'#', text[1], text[1], text[2], text[2], text[3], text[3]};
    return image::parseHexColour(wide);
  }
  return image::parseHexColour(text);
}

// No background, or one that does not parse, counts as black; this decides whether video parts may
// take the YUV path, which fills gaps with black instead of drawing a background.
bool isBlack(const std::optional<std::string>& background) {
  if (!background) return true;
  const std::optional<image::Rgb> colour = parseColour(*background);
  return !colour || *colour == image::kBlack;
}

// A layer with no enabled flag is treated as enabled.
bool enabled(const layers::Layer& layer) { return layer.enabled.value_or(true); }

bool hasEnabledAudioLayer(const std::vector<layers::Layer>& list) {
  return std::any_of(list.begin(), list.end(), [](const layers::Layer& layer) {
    return layer.kind == layers::LayerKind::kAudio && enabled(layer);
  });
}

// Draws `picture` into `target` fitted (contain: whole picture, cover: the frame filled, fill:
// stretched), centred.
void drawFitted(image::Surface& target, const image::Surface& picture, FrameFit fit) {
  // An empty picture draws nothing, which also keeps the scale divisions below from dividing by
  // zero.
  if (picture.width() <= 0 || picture.height() <= 0) return;
  const double sx = static_cast<double>(target.width()) / picture.width();
  const double sy = static_cast<double>(target.height()) / picture.height();
  double scaleX = sx;
  double scaleY = sy;
  // Contain takes the smaller scale and cover the larger, while fill keeps both. For a 1000×500
  // picture in a 640×640 frame, sx = 0.64 and sy = 1.28: contain draws 640×320 at y = 160, and
  // cover draws 1280×640 at x = −320, which crops the sides.
  if (fit == FrameFit::kContain) scaleX = scaleY = std::min(sx, sy);
  if (fit == FrameFit::kCover) scaleX = scaleY = std::max(sx, sy);
  const double width = picture.width() * scaleX;
  const double height = picture.height() * scaleY;
  // Pending drawing on the picture is flushed before it is used as a Cairo source.
  picture.flush();
  CairoPtr cr = target.context();
  cairo_translate(cr.get(), (target.width() - width) / 2, (target.height() - height) / 2);
  cairo_scale(cr.get(), scaleX, scaleY);
  cairo_set_source_surface(cr.get(), picture.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr.get()), image::kResampleFilter);
  // PAD repeats the edge pixels past the picture, so the resampling filter does not blend
  // transparent pixels into the borders.
  cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
  // The rectangle is given in picture units because the scale is already on the context.
  cairo_rectangle(cr.get(), 0, 0, picture.width(), picture.height());
  cairo_fill(cr.get());
}

// The size a video picture is handed out at to be drawn fitted into the frame.
image::PictureSize fittedSize(image::PictureSize display, const TargetFrame& frame) {
  // Fill, or an unknown display size, asks for pictures at exactly the frame size.
  if (frame.fit == FrameFit::kFill || display.width <= 0 || display.height <= 0) {
    return {frame.width, frame.height};
  }
  const double sx = static_cast<double>(frame.width) / display.width;
  const double sy = static_cast<double>(frame.height) / display.height;
  const double scale = frame.fit == FrameFit::kCover ? std::max(sx, sy) : std::min(sx, sy);
  // Each side is rounded and kept at least 1 px. Example: 1920×1080 into a 640×640 contain frame
  // gives scale 1/3, so 640×360.
  return {std::max(1, static_cast<int>(std::lround(display.width * scale))),
          std::max(1, static_cast<int>(std::lround(display.height * scale)))};
}

// ---- the audio track ---------------------------------------------------------------------------

// Planar float mixes at 48 kHz stereo, appended one after another and encoded in the encoder's
// frame size; the last partial frame goes out at the end.
class AudioTrack {
 public:
  // The encoder, the muxer and the scratch packet are borrowed, and all three must outlive the
  // track; the scratch packet is the same one the video stream uses.
  AudioTrack(media::Encoder& encoder, media::MemoryMuxer& muxer, int streamIndex,
             AVPacket* scratch)
      : encoder_(encoder), muxer_(muxer), streamIndex_(streamIndex), scratch_(scratch) {
    const AVCodecContext* context = encoder.context();
    SwrContext* raw = nullptr;
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, kMixChannels);
    // The resampler's output side takes the encoder's layout, sample format and rate, and its
    // input side takes the fixed 48 kHz stereo planar-float mix.
    int code = swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(&context->ch_layout),
                                   context->sample_fmt, context->sample_rate, &layout,
                                   AV_SAMPLE_FMT_FLTP, kMixRate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    // The context is handed to resampler_ before the result is checked, so the smart pointer also
    // owns one that was allocated but failed to initialise.
    resampler_.reset(raw);
    if (code >= 0) code = swr_init(resampler_.get());
    if (code < 0) fail("Out of memory.");
    // Encoders that report no fixed frame size get 1024-sample chunks.
    chunk_ = context->frame_size > 0 ? context->frame_size : 1024;
    pending_.resize(kMixChannels);
  }

  // Appends one part's mix to both channels. The channel index is clamped to the mix's last
  // channel, so a mono mix fills both left and right, and a mix with no channels adds nothing to
  // either.
  void add(const layers::MixedAudio& mix) {
    for (int c = 0; c < kMixChannels; ++c) {
      const std::vector<float>& source =
          mix.channels.empty()
              ? std::vector<float>()
              : mix.channels[std::min<std::size_t>(static_cast<std::size_t>(c), mix.channels.size() - 1)];
      pending_[static_cast<std::size_t>(c)].insert(pending_[static_cast<std::size_t>(c)].end(),
                                                   source.begin(), source.end());
    }
    // Both channels always grow by the same amount, so the left channel's length stands for both.
    // Whole chunks are encoded from the front and then erased, and the rest waits for the next
    // add. Example: chunk 1024 and 2500 pending gives encodes at offsets 0 and 1024, leaving 452
    // samples.
    std::size_t used = 0;
    const std::size_t available = pending_[0].size();
    while (available - used >= static_cast<std::size_t>(chunk_)) {
      encode(used, chunk_);
      used += static_cast<std::size_t>(chunk_);
    }
    for (std::vector<float>& channel : pending_) {
      channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }

  // Must run once, after the last add and before the muxer is finished: it encodes the short
  // leftover frame, then sends a null frame so that the encoder drains into the muxer.
  void finish() {
    if (!pending_[0].empty()) encode(0, static_cast<int>(pending_[0].size()));
    for (std::vector<float>& channel : pending_) channel.clear();
    encoder_.sendFrame(nullptr);
    media::pumpEncoder(encoder_, muxer_, streamIndex_, scratch_, 0);
  }

 private:
  // Converts count samples starting at `at` in each pending channel into one encoder frame. The
  // timestamp counts samples and advances by what the resampler actually produced, which can be
  // fewer than count.
  void encode(std::size_t at, int count) {
    const AVCodecContext* context = encoder_.context();
    media::FramePtr frame = media::makeFrame();
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) fail("Out of memory.");
    frame->nb_samples = count;
    if (av_frame_get_buffer(frame.get(), 0) < 0) fail("Out of memory.");
    const std::uint8_t* in[kMixChannels];
    for (int c = 0; c < kMixChannels; ++c) {
      in[c] = reinterpret_cast<const std::uint8_t*>(pending_[static_cast<std::size_t>(c)].data() + at);
    }
    // The call is made as output buffer and capacity first, then input planes and input sample
    // count.
    const int made = swr_convert(resampler_.get(), frame->extended_data, count, in, count);
    if (made < 0) fail("Out of memory.");
    frame->nb_samples = made;
    frame->pts = pts_;
    pts_ += made;
    encoder_.sendFrame(frame.get());
    media::pumpEncoder(encoder_, muxer_, streamIndex_, scratch_, 0);
  }

  media::Encoder& encoder_;
  media::MemoryMuxer& muxer_;
  int streamIndex_;
  AVPacket* scratch_;
  media::SwrPtr resampler_;
  int chunk_ = 1024;
  std::int64_t pts_ = 0;
  std::vector<std::vector<float>> pending_;
};

// ---- the timeline ------------------------------------------------------------------------------

struct Entry {
  // Points into the caller's item span, which must outlive the timeline.
  const JoinItem* item = nullptr;
  double from = 0;        // joined time
  double to = 0;
  double rangeStart = 0;  // the item's own time at `from`
};

// Places each item right after the previous one. Stills last their sequenceSeconds, or the
// default, within the still limits; other items use their trim start and end, with end allowed to
// pass the duration by up to 0.02 s. Example: a video trimmed 2–5 s and then a 3 s still give
// [0,3) with rangeStart 2 and [3,6) with rangeStart 0.
std::vector<Entry> timelineOf(std::span<const JoinItem> items, double defaultStillSeconds) {
  std::vector<Entry> entries;
  double at = 0;
  for (const JoinItem& joined : items) {
    const ExportItem& item = joined.item;
    double start = 0;
    double end = 0;
    bool valid = true;
    if (isStill(item)) {
      const double seconds = item.facts.sequenceSeconds.value_or(defaultStillSeconds);
      end = seconds;
      valid = std::isfinite(seconds) && seconds >= kMinStillSeconds - kEpsilon &&
              seconds <= kMaxStillSeconds + kEpsilon;
    } else {
      start = joined.settings.start.value_or(0);
      end = joined.settings.end.value_or(item.facts.durationSeconds);
      valid = end <= item.facts.durationSeconds + 0.02;
    }
    // Rejects a bad still length, non-finite bounds, a negative start, or an empty or reversed
    // trim.
    if (!valid || !std::isfinite(start) || !std::isfinite(end) || start < 0 || end <= start) {
      fail("Invalid trim range for " + item.name + ".");
    }
    entries.push_back(Entry{&joined, at, at + (end - start), start});
    at += end - start;
  }
  return entries;
}

// Opens the whole file to look at its streams. The file may hold only video and audio streams:
// exactly one video stream for video sources and none for other items, at most one audio stream,
// and audio present exactly when the item's facts say it has audio.
void checkTrackLayout(const ExportItem& item, const CancelToken& signal) {
  const std::unique_ptr<media::MemoryInput> input =
      media::openMedia(item.file, kUnreadableMessage, signal);
  const int videoTracks = media::streamCount(*input, AVMEDIA_TYPE_VIDEO);
  const int audioTracks = media::streamCount(*input, AVMEDIA_TYPE_AUDIO);
  const bool onlyMedia =
      static_cast<unsigned>(videoTracks + audioTracks) == input->context()->nb_streams;
  const bool video = isVideoSource(item);
  if (!onlyMedia || videoTracks != (video ? 1 : 0) || audioTracks > 1 ||
      (audioTracks == 1) != item.facts.audio) {
    fail(item.name + " has an unsupported track layout.");
  }
}

// ---- the pictures of one part ------------------------------------------------------------------

// Where the pictures of an item come from during its part.
class PartPictures {
 public:
  // Picks one picture source per item kind. A still is rendered once at the frame size; a GIF uses
  // its pre-decoded frames or else opens its own player; a video either decodes straight to YUV or
  // gets an RGBA reader prepared for the part's frame times. Audio items get no source, so draw
  // leaves the surface as the caller filled it.
  PartPictures(const JoinItem& joined, const TargetFrame& frame, bool yuvVideo,
               std::vector<double> times, int threads, const CancelToken& signal)
      : item_(joined.item), frame_(frame) {
    if (isStill(item_)) {
      ConversionSettings still = joined.settings;
      still.format = OutputFormat::kPng;
      still.resizeMode = ResizeMode::kBoth;
      still.width = frame.width;
      still.height = frame.height;
      still.fit = frame.fit;
      // Background and item layers are dropped here because the caller fills the background and
      // draws the item's layers as overlays for each frame; rendering them here as well would draw
      // them twice.
      still.outputBackground.reset();
      still.preventUpscale = false;
      still.layers.reset();
      still_ = image::renderOutputFrame(sourceOf(item_), still, 0, nullptr, signal);
    } else if (isGifFile(item_)) {
      if (!item_.gifFrames) {
        gif_ = std::make_unique<gif::AnimatedGifSource>(item_.file, gif::GifTiming::kPlayback);
      }
    } else if (item_.facts.kind == ItemKind::kVideo) {
      if (yuvVideo) {
        yuv_.emplace(item_.file, frame, threads, signal);
        // Decoding starts at the part's first frame time instead of the file's start.
        if (!times.empty()) yuv_->seek(times.front());
      } else {
        reader_ = std::make_unique<image::VideoFrameReader>(
            item_.file, item_.facts.durationSeconds > 0 ? std::optional<double>(item_.facts.durationSeconds)
                                                        : std::nullopt,
            signal);
        // The sizer is kept as a member so that prepare and frameAt use the same sizing function.
        sizer_ = [frame](image::PictureSize display) { return fittedSize(display, frame); };
        reader_->prepare(std::move(times), sizer_);
      }
    }
  }

  bool isYuv() const { return yuv_.has_value(); }
  // True when the picture cannot change during the part (a still, or the black of an audio item),
  // which lets video output convert it once and resend it.
  bool isConstant() const { return still_.has_value() || item_.facts.kind == ItemKind::kAudio; }
  bool decodedAny() const { return decoded_; }

  // YUV path: the picture at `seconds` into `target`; black when no frame decodes.
  void yuvPicture(double seconds, AVFrame* target) {
    // decoded_ records that at least one real frame arrived; a video source with none fails the
    // join after its part.
    if (yuv_->tryPictureAt(seconds, target)) {
      decoded_ = true;
      return;
    }
    // The frame may still share its buffer with an earlier encoder reference, so it is made
    // writable, copying if needed, before it is painted black.
    if (av_frame_make_writable(target) < 0) fail("Out of memory.");
    fillBlack(target);
  }

  // Surface path: draws the picture at `seconds` onto `surface` (already cleared).
  void draw(image::Surface& surface, double seconds) {
    if (still_) {
      still_->flush();
      CairoPtr cr = surface.context();
      cairo_set_source_surface(cr.get(), still_->get(), 0, 0);
      cairo_paint(cr.get());
      return;
    }
    if (isGifFile(item_)) {
      const RgbaImage picture =
          item_.gifFrames ? item_.gifFrames->frameAt(seconds, image::GifFrameTiming::kPlayback)
                          : gif_->frameAt(seconds);
      drawFitted(surface, image::Surface::fromRgba(picture), frame_.fit);
      return;
    }
    if (reader_) {
      RgbaImage picture;
      try {
        picture = reader_->frameAt(seconds, sizer_);
      } catch (const EngineError& error) {
        // Only a missing frame at this time is tolerated, and it leaves the cleared surface as it
        // is; cancellation and every other error propagate.
        if (error.isAbort() || error.message() != image::kNoFrameAtTimeMessage) throw;
        return;  // no picture at this time
      }
      decoded_ = true;
      drawFitted(surface, image::Surface::fromRgba(picture), frame_.fit);
    }
  }

  // Limited-range YUV 4:2:0 black: luma 16 and chroma 128. The chroma planes are half size rounded
  // up, so a width of 641 fills 321 chroma samples per row.
  static void fillBlack(AVFrame* target) {
    for (int y = 0; y < target->height; ++y) {
      std::fill_n(target->data[0] + static_cast<std::ptrdiff_t>(y) * target->linesize[0], target->width, 16);
    }
    for (int plane = 1; plane < 3; ++plane) {
      for (int y = 0; y < (target->height + 1) / 2; ++y) {
        std::fill_n(target->data[plane] + static_cast<std::ptrdiff_t>(y) * target->linesize[plane],
                    (target->width + 1) / 2, 128);
      }
    }
  }

 private:
  const ExportItem& item_;
  TargetFrame frame_;
  std::optional<image::Surface> still_;
  std::unique_ptr<gif::AnimatedGifSource> gif_;
  std::optional<layers::DecodedVideo> yuv_;
  std::unique_ptr<image::VideoFrameReader> reader_;
  image::PictureSizer sizer_;
  bool decoded_ = false;
};

std::unique_ptr<layers::Overlays> overlaysOf(const std::vector<layers::Layer>& list,
                                             const CancelToken& signal) {
  // Returns null when no visual layer is enabled, so callers test the pointer instead of a flag.
  if (!layers::hasEnabledVisual(list)) return nullptr;
  return layers::prepareOverlays(list, signal);
}

// Closes and releases the overlays; on null it only resets the pointer.
void closeOverlays(std::unique_ptr<layers::Overlays>& overlays) {
  if (overlays) overlays->close();
  overlays.reset();
}

// Releases the shared overlays however the join ends.
struct OverlaysGuard {
  // Refers to the caller's pointer, which must outlive the guard.
  std::unique_ptr<layers::Overlays>& overlays;
  ~OverlaysGuard() { closeOverlays(overlays); }
};

bool hasTrack(const ProbeResult& probe, TrackType type) {
  return std::any_of(probe.tracks.begin(), probe.tracks.end(),
                     [type](const TrackInfo& track) { return track.type == type; });
}

}  // namespace

// ---- selection rules -------------------------------------------------------------------------

std::optional<JoinKind> selectionJoinKind(std::span<const ItemFacts> items) {
  // Two to kMaxJoinItems items, each one video, audio or image. An all-audio selection joins as
  // audio, and any video or image makes it a video join.
  if (items.size() < 2 || items.size() > static_cast<std::size_t>(kMaxJoinItems)) return std::nullopt;
  bool allAudio = true;
  for (const ItemFacts& item : items) {
    if (item.kind != ItemKind::kVideo && item.kind != ItemKind::kAudio &&
        item.kind != ItemKind::kImage) {
      return std::nullopt;
    }
    allAudio = allAudio && item.kind == ItemKind::kAudio;
  }
  return allAudio ? JoinKind::kAudio : JoinKind::kVideo;
}

// Copies each item's facts so the facts-only rule applies.
std::optional<JoinKind> selectionJoinKind(std::span<const JoinItem> items) {
  std::vector<ItemFacts> facts;
  facts.reserve(items.size());
  for (const JoinItem& item : items) facts.push_back(item.item.facts);
  return selectionJoinKind(std::span<const ItemFacts>(facts));
}

// An item sounds when it has unmuted audio, or when it has an enabled audio layer, even while
// muted.
bool joinedAudio(const ItemFacts& item, const ConversionSettings& settings) {
  if (item.audio && !settings.mute.value_or(false)) return true;
  return hasEnabledAudioLayer(layers::layersOf(settings));
}

// The scale never exceeds 1, so pictures are never enlarged. GIF frames are capped at 640 wide and
// 960 tall, video frames at maxSide on both sides, and both at kMaxJoinFramePixels through the
// square-root term. Sides round down to even numbers for video and to whole pixels for GIF, with
// at least 2. Example: a 1000×1000 GIF frame gets scale 0.64 and so 640×640, unless the pixel term
// is smaller.
TargetFrame joinFrameSize(const ItemFacts& item, bool gif, int maxSide) {
  const double width = std::max(1, item.width);
  const double height = std::max(1, item.height);
  const double l1 = gif ? 640 : maxSide;
  const double l2 = gif ? 960 : maxSide;
  const double scale = std::min({1.0, l1 / width, l2 / height,
                                 std::sqrt(static_cast<double>(kMaxJoinFramePixels) / (width * height))});
  const int step = gif ? 1 : 2;
  const auto side = [&](double value) {
    return std::max(2, static_cast<int>(std::floor(value * scale / step)) * step);
  };
  return TargetFrame{side(width), side(height), FrameFit::kContain};
}

// The same bounds as joinFrameSize, checked again on frames passed in by the caller.
void joinFrameCheck(const TargetFrame& frame, bool gif, int maxSide) {
  if (gif) {
    if (frame.width < 2 || frame.height < 2 || frame.width > 640 || frame.height > 960) {
      fail("Choose GIF dimensions up to 640 × 960 pixels.");
    }
    return;
  }
  if (frame.width < 2 || frame.height < 2 || frame.width % 2 != 0 || frame.height % 2 != 0 ||
      frame.width > maxSide || frame.height > maxSide ||
      static_cast<std::int64_t>(frame.width) * frame.height > kMaxJoinFramePixels) {
    fail("Choose even video dimensions up to " + std::to_string(maxSide) + "px and 2 megapixels.");
  }
}

// Four bits per pixel per second, clamped to 40 kb/s–3 Mb/s. Example: 640×360 gives 921,600 b/s,
// while 1280×720 would give 3,686,400 and is capped at 3,000,000.
std::int64_t joinBitrate(int width, int height) {
  return std::min<std::int64_t>(
      3'000'000, std::max<std::int64_t>(40'000, static_cast<std::int64_t>(width) * height * 4));
}

// GIF is estimated at 0.32 bytes per pixel per frame plus 1024. Other formats add the video
// bitrate and the audio rate over the duration, then 44 header bytes for WAV or 1024 otherwise;
// 1,536,000 b/s is 48000 × 2 channels × 16 bits. Example: 10 s of 640×360 MP4 with sound gives
// (921,600 + 128,000) × 10 / 8 + 1024 = 1,313,024.
std::int64_t joinedSizeEstimate(const JoinedOutputRecord& record) {
  const double duration = record.duration;
  if (record.format == OutputFormat::kGif) {
    const double frames = std::ceil(duration * gifFrameRate(record.settings));
    return std::llround(static_cast<double>(record.width) * record.height * frames * 0.32) + 1024;
  }
  const bool wav = record.format == OutputFormat::kWav;
  const double audio = record.audio ? (wav ? 1'536'000.0 : 128'000.0) : 0.0;
  const double video = isJoinVideo(record.format)
                           ? static_cast<double>(joinBitrate(record.width, record.height))
                           : 0.0;
  return std::llround((video + audio) * duration / 8) + (wav ? 44 : 1024);
}

// ---- joinMedia --------------------------------------------------------------------------------

ConversionOutput joinMedia(std::span<const JoinItem> items, OutputFormat format,
                           const ExportProgress& onProgress, const CancelToken& signal,
                           std::int64_t maxBytes, int maxSide, double defaultStillSeconds,
                           const JoinOptions& options) {
  // Every progress value is clamped to 0–1 before it reaches the callback.
  const auto progress = [&](double fraction) {
    if (onProgress) onProgress(std::clamp(fraction, 0.0, 1.0));
  };
  // 1. The kind of output, the frame rate, the shared layers.
  signal.throwIfCancelled();
  const bool gif = format == OutputFormat::kGif;
  const bool video = isJoinVideo(format);
  const bool visual = video || gif;
  if (!visual && !isJoinAudio(format)) fail("Choose a joined output format.");
  // GIF colours, dither, frame rate and loop count come from options.gif, or else from the first
  // item's settings.
  const ConversionSettings G =
      options.gif ? *options.gif : (items.empty() ? ConversionSettings{} : items.front().settings);
  // Video defaults to 30 fps; options.fps overrides this only for non-GIF output.
  int rate = 30;
  if (gif) {
    rate = gifFrameRate(G);
  } else if (options.fps) {
    const double fps = *options.fps;
    if (!std::isfinite(fps) || fps != std::floor(fps) || fps < 1 || fps > 30) {
      fail("Frame rate must be an integer from 1 to 30.");
    }
    rate = static_cast<int>(fps);
  }
  layers::validateLayers(options.layers);

  // 2. The selection.
  const std::optional<JoinKind> kind =
      options.single && items.size() == 1 ? std::optional(JoinKind::kVideo) : selectionJoinKind(items);
  if (!kind) fail("Select 2–30 video, audio, or image files.");
  if (visual && *kind == JoinKind::kAudio) fail("Select at least one video or image for video output.");

  // 3-4. The timeline and the window.
  const std::vector<Entry> timeline = timelineOf(items, defaultStillSeconds);
  // Without a window the whole timeline is used; the window may end past the timeline only by
  // kEpsilon.
  const double total = timeline.empty() ? 0 : timeline.back().to;
  const double w0 = options.window ? options.window->start : 0;
  const double w1 = options.window ? options.window->end : total;
  const double S = w1 - w0;
  if (!(S > 0) || w0 < 0 || w1 > total + kEpsilon) fail("Choose a valid joined trim.");
  // Each output kind has its own total-length limit.
  const double M = gif ? kMaxJoinGifSeconds : video ? kMaxJoinVideoSeconds : kMaxJoinAudioSeconds;
  if (S > M + kEpsilon) {
    char limit[32];
    // %g prints the limit without trailing zeros, e.g. "60" instead of "60.000000".
    std::snprintf(limit, sizeof limit, "%g", M);
    fail("Join up to " + std::string(limit) + " seconds total for " + upper(wordOf(format)) +
         " output.");
  }
  // Checks the frame count before any work. Example: 10 s at 30 fps is exactly 300 frames and
  // passes, and the epsilon keeps 10.0000000001 s from counting 301.
  if (gif && std::ceil(S * rate - kEpsilon) > gif::kGifMaxFrames) {
    fail("GIF exports are limited to 300 frames. Shorten the trim or lower the frame rate.");
  }

  // 5. Sound.
  bool anyAudible = hasEnabledAudioLayer(options.layers);
  for (const JoinItem& item : items) anyAudible = anyAudible || joinedAudio(item.item.facts, item.settings);
  // GIF never carries sound. Otherwise the output has sound when any item or shared layer sounds,
  // or when a reference is set for an audio-only output.
  const bool audible = !gif && (anyAudible || (options.reference && !visual));
  if (!visual && !audible) fail("The selection contains no audible tracks.");

  // 6. MP3 is encoded from the same join as WAV.
  if (format == OutputFormat::kMp3) {
    // Runs the whole join again as WAV with progress scaled into 0–0.8, then encodes that WAV as
    // one 48 kHz stereo item of length S, with progress 0.8–1. Layers and mute are cleared because
    // they are already mixed into the WAV; items is not empty here because the selection check
    // passed.
    const ConversionOutput wav = joinMedia(
        items, OutputFormat::kWav, [&](double fraction) { progress(fraction * 0.8); }, signal,
        maxBytes, maxSide, defaultStillSeconds, options);
    ItemFacts facts;
    facts.kind = ItemKind::kAudio;
    facts.durationSeconds = S;
    facts.audio = true;
    facts.audioRate = kMixRate;
    facts.audioChannels = kMixChannels;
    facts.inputFormat = "WAVE";
    ConversionSettings settings = items.front().settings;
    settings.format = OutputFormat::kMp3;
    settings.start = 0;
    settings.end = S;
    settings.layers.reset();
    settings.mute = false;
    settings.audioSampleRate = kMixRate;
    settings.audioChannels = kMixChannels;
    Bytes mp3 = mp3::encodeMp3(
        facts, settings, wav.blob, [&](double fraction) { progress(0.8 + fraction * 0.2); }, signal);
    ConversionOutput output;
    output.bytes = static_cast<std::int64_t>(mp3.size());
    output.blob = shareBytes(std::move(mp3));
    output.mimeType = std::string(mp3::kMp3MimeType);
    output.duration = S;
    return output;
  }

  // 7. The frame.
  TargetFrame F{2, 2, FrameFit::kContain};
  if (options.frame) {
    F = *options.frame;
  } else {
    // The first video item sizes the frame, and GIF files count since they report the video kind;
    // failing that, the first still is used.
    const JoinItem* reference = nullptr;
    for (const JoinItem& item : items) {
      if (item.item.facts.kind == ItemKind::kVideo) {
        reference = &item;
        break;
      }
    }
    if (!reference) {
      for (const JoinItem& item : items) {
        if (isStill(item.item)) {
          reference = &item;
          break;
        }
      }
    }
    if (reference) F = joinFrameSize(reference->item.facts, gif, maxSide);
  }
  if (visual) joinFrameCheck(F, gif, maxSide);

  // 8. The video bitrate.
  std::int64_t bitrate =
      options.bitrate ? *options.bitrate : joinBitrate(F.width, F.height) * (options.reference ? 2 : 1);
  bitrate = std::min<std::int64_t>(
      bitrate, static_cast<std::int64_t>(std::floor(static_cast<double>(maxBytes) * 8 * 0.8 / S)) -
                   (audible ? kAudioTrackBitrate : 0));
  bitrate = std::max<std::int64_t>(bitrate, 1);

  // 9-10. The output.
  std::optional<media::MemoryMuxer> muxer;
  std::optional<media::Encoder> videoEncoder;
  std::optional<media::Encoder> audioEncoder;
  std::optional<AudioTrack> audioTrack;
  // Stream indices stay −1 for absent streams.
  int videoIndex = -1;
  int audioIndex = -1;
  // One scratch packet is shared by video pumping and AudioTrack.
  media::PacketPtr scratch = media::makePacket();
  std::optional<TranscodeFormat> container;
  std::optional<gif::GifWriter> writer;
  int colors = 256;
  gif::GifDither dither = gif::GifDither::kOrdered;
  if (!gif) {
    container = transcodeFormatOf(format);
    if (!container) fail("Choose a joined output format.");
    muxer.emplace(transcode::muxerName(*container));
    // The encoders are told to produce global headers when the container asks for them.
    const media::GlobalHeader header = (muxer->context()->oformat->flags & AVFMT_GLOBALHEADER)
                                           ? media::GlobalHeader::kWanted
                                           : media::GlobalHeader::kNotWanted;
    if (video) {
      const AVCodec* codec = transcode::findVideoEncoder(*container);
      transcode::VideoEncoderParams params;
      params.width = F.width;
      params.height = F.height;
      params.timeBase = kVideoTimeBase;
      params.frameRate = AVRational{rate, 1};
      params.bitrateBps = bitrate;
      params.threads = options.threads;
      // A missing codec, and any failure while opening the encoder, end in the same user-facing
      // message through the catch below.
      try {
        if (!codec) fail("no encoder");
        media::OptionDictionary encoderOptions;
        videoEncoder.emplace(
            codec->name, header,
            [&](AVCodecContext* context) {
              transcode::configureVideoEncoder(context, encoderOptions, *container, params);
              // Limited range with BT.470BG matches the kBt601 matrix used when blending overlay
              // patches into YUV frames.
              context->color_range = AVCOL_RANGE_MPEG;
              context->colorspace = AVCOL_SPC_BT470BG;
            },
            &encoderOptions);
      } catch (const EngineError&) {
        fail("This device cannot encode joined " + upper(wordOf(format)) + " video.");
      }
      videoIndex = muxer->addStream(*videoEncoder);
    }
    if (audible) {
      const AVCodec* codec = transcode::findAudioEncoder(*container);
      // Only names the codec in the failure message.
      const char* codecName = format == OutputFormat::kWav ? "PCM-S16"
                              : (format == OutputFormat::kMp4 || format == OutputFormat::kM4a)
                                  ? "AAC"
                                  : "OPUS";
      transcode::AudioEncoderParams params;
      params.sampleRate = kMixRate;
      params.bitrateBps = kAudioTrackBitrate;
      av_channel_layout_default(&params.channelLayout, kMixChannels);
      try {
        // The encoder must accept 48 kHz, because the mix is never converted to another rate
        // before the resampler.
        if (!codec || !transcode::encoderSampleRate(codec, kMixRate, kMixRate)) fail("no encoder");
        params.sampleFormat = transcode::encoderSampleFormat(codec);
        media::OptionDictionary encoderOptions;
        audioEncoder.emplace(
            codec->name, header,
            [&](AVCodecContext* context) {
              transcode::configureAudioEncoder(context, encoderOptions, *container, params);
            },
            &encoderOptions);
      } catch (const EngineError&) {
        // The channel layout is released on both the failure and the success path.
        av_channel_layout_uninit(&params.channelLayout);
        fail("This device cannot encode " + std::string(codecName) + " audio for this output.");
      }
      av_channel_layout_uninit(&params.channelLayout);
      audioIndex = muxer->addStream(*audioEncoder);
    }
    media::OptionDictionary muxerOptions;
    transcode::configureMuxer(muxerOptions, *container);
    // The header is written only after every stream is added, and AudioTrack is created after its
    // encoder exists; the optionals it refers to live until the function returns.
    muxer->writeHeader(&muxerOptions);
    if (audioEncoder) audioTrack.emplace(*audioEncoder, *muxer, audioIndex, scratch.get());
  } else {
    // Colours and dither default from G, and a transparent palette is built when transparency is
    // asked for.
    colors = G.gifColors.value_or(gif::kGifDefaultColors);
    dither = G.gifDither.value_or(true) ? gif::GifDither::kOrdered : gif::GifDither::kNone;
    const std::vector<std::uint32_t> palette = gif::gifPalette(
        colors, options.transparent ? gif::GifTransparency::kTransparent : gif::GifTransparency::kOpaque);
    // One extra frame is allowed per item because each part rounds its frame count up. The wanted
    // capacity is 1.5 bytes per pixel per frame, plus 2048 per frame, plus 1024, and it is capped
    // by maxBytes and the writer's buffer limit.
    const double frames = std::ceil(S * rate) + static_cast<double>(items.size());
    const double wanted = std::ceil(static_cast<double>(F.width) * F.height * frames * 1.5) +
                          frames * 2048 + 1024;
    const auto capacity = static_cast<std::size_t>(
        std::min({static_cast<double>(maxBytes), static_cast<double>(gif::kGifMaxBufferBytes), wanted}));
    writer.emplace(F.width, F.height, palette, gifLoopCount(G), capacity);
  }
  // Shared overlays are prepared only for visual output, and the guard closes them on every exit,
  // including exceptions.
  std::unique_ptr<layers::Overlays> shared =
      visual ? overlaysOf(options.layers, signal) : nullptr;
  OverlaysGuard sharedGuard{shared};
  // Shared audio layers are kept aside so they can be shifted into each part's mix.
  std::vector<layers::Layer> sharedAudio;
  for (const layers::Layer& layer : options.layers) {
    if (layer.kind == layers::LayerKind::kAudio) sharedAudio.push_back(layer);
  }

  // The working surface and the encoder's picture.
  const std::optional<image::Rgb> backgroundColour =
      options.background ? parseColour(*options.background) : std::nullopt;
  const image::Rgb background = backgroundColour.value_or(image::kBlack);
  const bool blackBackground = isBlack(options.background);
  media::FramePtr picture;
  std::optional<layers::SurfaceConverter> converter;
  // One YUV 4:2:0 frame is reused for every frame sent to the video encoder.
  if (videoEncoder) {
    picture = media::makeFrame();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = F.width;
    picture->height = F.height;
    if (av_frame_get_buffer(picture.get(), 0) < 0) fail("Out of memory.");
  }
  std::vector<std::uint8_t> indices;
  // The palette-index buffer is reused for every GIF frame.
  if (gif) indices.resize(static_cast<std::size_t>(F.width) * static_cast<std::size_t>(F.height));
  int gifFrames = 0;
  std::int64_t lastPts = -1;
  // Ticks per frame, kept at least 1.
  const std::int64_t frameTicks = std::max<std::int64_t>(1, kVideoTimeBase.den / rate);

  // 11. The parts.
  for (const Entry& entry : timeline) {
    signal.throwIfCancelled();
    // Clips the entry to the window: o is the part's start in the output, l its length, and s the
    // item's own time at the part start. Example: an entry 3–6 with rangeStart 0 and a window of
    // 4–10 gives a = 4, b = 6, o = 0, l = 2, s = 1.
    const double a = std::max(w0, entry.from);
    const double b = std::min(w1, entry.to);
    if (b <= a + kEpsilon) continue;
    const double o = a - w0;
    const double l = b - a;
    const double s = entry.rangeStart + a - entry.from;
    const JoinItem& joined = *entry.item;
    const ExportItem& item = joined.item;
    // Visual outputs reject colour replacement on moving items; stills are allowed to keep it.
    if (visual && !isStill(item) && joined.settings.colorEdit &&
        joined.settings.colorEdit->mode != ColorEditMode::kNone) {
      fail("Reset color replacement on " + item.name + " before joining.");
    }
    // Video and audio files have their stream layout checked; GIFs and stills are not checked.
    if (!isGifFile(item) && !isStill(item)) checkTrackLayout(item, signal);
    ConversionSettings part = joined.settings;
    part.start = s;
    part.end = s + l;
    const std::vector<layers::Layer> own = layers::layersOf(joined.settings);

    if (audible) {
      ConversionSettings mixSettings = part;
      mixSettings.audioSampleRate = kMixRate;
      mixSettings.audioChannels = kMixChannels;
      std::vector<layers::Layer> mixLayers = own;
      // Shared audio layers are passed the part's position on the shared-layer clock (a −
      // layerOrigin), its source start and its length, so each part mixes only its own slice of
      // them.
      const std::vector<layers::Layer> moved = layers::shiftLayers(
          sharedAudio, a - options.layerOrigin, s, l, layers::LayerSpan::kOwnTiming);
      mixLayers.insert(mixLayers.end(), moved.begin(), moved.end());
      const layers::MixedAudio mix = layers::mixAudio(item.facts, item.file, mixSettings, mixLayers,
                                                      signal, kMaxJoinAudioSeconds);
      audioTrack->add(mix);
    }

    if (visual) {
      // At least one frame per part; the epsilon stops exact products from gaining a frame.
      // Example: l = 2 at 30 fps gives 60, and l = 0.01 gives 1.
      const int count = std::max(1, static_cast<int>(std::ceil(l * rate - kEpsilon)));
      std::vector<double> times;
      times.reserve(static_cast<std::size_t>(count));
      for (int k = 0; k < count; ++k) times.push_back(s + static_cast<double>(k) / rate);
      const bool audioItem = item.facts.kind == ItemKind::kAudio;
      // The YUV path is used only for video output of real video sources over a black background,
      // because its gaps are filled with black instead of the background colour.
      const bool yuvVideo = video && isVideoSource(item) && blackBackground;
      std::unique_ptr<layers::Overlays> ownOverlays = overlaysOf(own, signal);
      PartPictures pictures(joined, F, yuvVideo, times, options.threads, signal);
      const bool anyOverlay = ownOverlays || shared;
      // The surface converter is created the first time a non-YUV video part needs it and reused
      // for later parts.
      if (video && !pictures.isYuv() && !converter) {
        converter.emplace(F.width, F.height, options.threads);
      }
      bool converted = false;
      for (int k = 0; k < count; ++k) {
        signal.throwIfCancelled();
        const double offset = static_cast<double>(k) / rate;
        const double sourceTime = s + offset;
        const double sharedTime = a + offset - options.layerOrigin;
        // Each frame lasts one frame period, or less when the part ends first; only GIF delays use
        // it.
        const double d = std::min(1.0 / rate, l - offset);
        if (pictures.isYuv()) {
          pictures.yuvPicture(sourceTime, picture.get());
          const layers::YuvMatrix& matrix = layers::kBt601;
          if (ownOverlays) {
            for (const layers::OverlayPatch& patch : ownOverlays->patchesAt(F.width, F.height, sourceTime)) {
              layers::blendPatch(picture.get(), *patch.surface, patch.x, patch.y, matrix);
            }
          }
          if (shared) {
            for (const layers::OverlayPatch& patch : shared->patchesAt(F.width, F.height, sharedTime)) {
              layers::blendPatch(picture.get(), *patch.surface, patch.x, patch.y, matrix);
            }
          }
        } else if (!(video && converted && pictures.isConstant() && !anyOverlay)) {
          image::Surface surface = image::Surface::create(F.width, F.height);
          // Transparent GIFs leave the surface clear, except for audio items, which get black;
          // every other case fills with the background.
          if (!(gif && options.transparent && !audioItem)) {
            surface.fill(audioItem ? image::kBlack : background);
          }
          pictures.draw(surface, sourceTime);
          if (ownOverlays) ownOverlays->draw(surface, sourceTime);
          if (shared) shared->draw(surface, sharedTime);
          if (video) {
            converter->convert(surface, picture.get());
            converted = true;
          } else {
            // Delays come from rounded centisecond positions in output time, so rounding does not
            // pile up. At 30 fps from o = 0 the frames get 3, 4 and 3 cs (ends at 3, 7 and 10),
            // and a frame whose delay rounds to 0 is dropped.
            const double t0 = std::round((o + offset) * 100);
            const int delay = static_cast<int>(std::round((o + offset + d) * 100) - t0);
            if (delay > 0) {
              if (++gifFrames > gif::kGifMaxFrames) {
                fail("GIF selection has more than 300 frames. Lower the frame rate.");
              }
              const RgbaImage rgba = surface.toRgba();
              gif::quantizeFrameInto(rgba.pixels, F.width, F.height, colors, dither, indices);
              if (options.transparent) gif::markTransparent(indices, rgba.pixels);
              gif::GifFrameOptions frameOptions;
              frameOptions.delayCentiseconds = delay;
              frameOptions.disposal = gif::GifDisposal::kRestoreBackground;
              if (options.transparent) frameOptions.transparentIndex = 0;
              try {
                writer->addFrame(indices, frameOptions);
              } catch (const EngineError& error) {
                // The writer's buffer-limit error becomes the 30 MB message, and every other error
                // propagates unchanged.
                if (error.message() == gif::kGifBufferLimitMessage) {
                  fail("Joined GIF exceeds the 30 MB output limit.");
                }
                throw;
              }
              // Gives up the thread every fourth frame written.
              if (gifFrames % 4 == 0) std::this_thread::yield();
            }
          }
        }
        if (video) {
          // Parts shorter than a tick would repeat a timestamp: keep them rising.
          picture->pts = std::max<std::int64_t>(lastPts + 1, std::llround((o + offset) * kVideoTimeBase.den));
          lastPts = picture->pts;
          videoEncoder->sendFrame(picture.get());
          media::pumpEncoder(*videoEncoder, *muxer, videoIndex, scratch.get(), frameTicks);
        }
        progress((o + offset) / S);
      }
      // A video source that produced no decoded frame anywhere in its part fails the join.
      if (isVideoSource(item) && !pictures.decodedAny()) {
        fail("No video frames decoded from " + item.name + ".");
      }
      // The item's overlays are closed when its part ends, and the next part prepares its own.
      closeOverlays(ownOverlays);
    }
    progress((b - w0) / S);
  }

  // 12. GIF: the written bytes, played back for the duration check.
  signal.throwIfCancelled();
  ConversionOutput output;
  output.duration = S;
  if (gif) {
    // The written GIF is played back with exact timing; it needs at least one frame and a length
    // within 0.02 s of S.
    SharedBytes bytes = shareBytes(writer->finish());
    const gif::AnimatedGifSource check(bytes, gif::GifTiming::kExact);
    if (check.frameCount() < 1 || std::fabs(check.durationSeconds() - S) > kGifDurationSlack) {
      fail("Joined GIF did not pass the duration check.");
    }
    output.bytes = static_cast<std::int64_t>(bytes->size());
    output.blob = std::move(bytes);
    output.mimeType = std::string(gif::kGifMimeType);
    return output;
  }

  // 13. Finish the container and check it.
  if (videoEncoder) {
    // Video is drained first, then audio, and the muxer is finished only after both.
    videoEncoder->sendFrame(nullptr);
    media::pumpEncoder(*videoEncoder, *muxer, videoIndex, scratch.get(), frameTicks);
  }
  if (audioTrack) audioTrack->finish();
  Bytes bytes = muxer->finish();
  signal.throwIfCancelled();
  // An empty container, or one over maxBytes, is rejected; the message gives maxBytes in whole
  // megabytes.
  if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > maxBytes) {
    fail("Joined export exceeds the " +
         std::to_string(std::llround(static_cast<double>(maxBytes) / 1'000'000)) +
         " MB output limit.");
  }
  // MP4 and M4A get their index moved to the front of the file.
  if (*container == TranscodeFormat::kMp4 || *container == TranscodeFormat::kM4a) {
    transcode::moveIndexToFront(bytes);
  }
  SharedBytes shared_bytes = shareBytes(std::move(bytes));
  // Probe and decode checks must find video exactly when video was asked for and audio exactly
  // when the output is audible, with the duration within 0.15 s of S.
  const ProbeResult probe = probeMedia(shared_bytes, signal);
  const DecodeCheck decodes = verifyDecodable(shared_bytes, signal);
  const bool videoOk = hasTrack(probe, TrackType::kVideo) == video && decodes.videoDecoded == video;
  const bool audioOk = hasTrack(probe, TrackType::kAudio) == audible && decodes.audioDecoded == audible;
  if (!videoOk || !audioOk || std::fabs(probe.duration - S) > kJoinDurationSlack) {
    fail("Joined output failed the track or duration check.");
  }
  progress(1);
  output.bytes = static_cast<std::int64_t>(shared_bytes->size());
  output.blob = std::move(shared_bytes);
  output.mimeType = std::string(transcodeMimeType(*container));
  return output;
}

// ---- visual clips -----------------------------------------------------------------------------

ConversionOutput encodeVisualClip(const ExportItem& item, const ConversionSettings& settings,
                                  const ExportProgress& onProgress, const CancelToken& signal,
                                  int threads) {
  // Wraps joinMedia as a one-item join, with the frame taken from the item's own settings and the
  // default byte, side and still limits; the output defaults to MP4.
  const OutputFormat format = settings.format.value_or(OutputFormat::kMp4);
  if (!isJoinVideo(format)) fail("Choose MP4 or WebM output.");
  JoinOptions options;
  options.single = true;
  options.frame = targetFrame(item.facts, settings);
  // With no output background, black is passed, so video sources may take the YUV path.
  options.background = settings.outputBackground ? settings.outputBackground->color : "#000000";
  options.threads = threads;
  const JoinItem joined{item, settings};
  return joinMedia(std::span<const JoinItem>(&joined, 1), format, onProgress, signal,
                   kDefaultMaxBytes, kDefaultMaxSide, kDefaultStillSeconds, options);
}

// ---- slideshows -------------------------------------------------------------------------------

ConversionOutput combineImages(std::span<const JoinItem> items, const SlideshowOptions& options,
                               const ExportProgress& onProgress, const CancelToken& signal) {
  // 1. The stills and their durations.
  if (items.size() < 2 || items.size() > static_cast<std::size_t>(kMaxJoinItems) ||
      !std::all_of(items.begin(), items.end(), [](const JoinItem& item) { return isStill(item.item); })) {
    // Only 2 to kMaxJoinItems items are accepted, and every one must be a still.
    fail("Choose 2–30 still images.");
  }
  std::vector<double> durations;
  double total = 0;
  for (const JoinItem& item : items) {
    // Each still lasts its own sequenceSeconds, or else options.seconds, within the still limits;
    // the sum is checked against 60 s below.
    const double seconds = item.item.facts.sequenceSeconds.value_or(options.seconds);
    if (!std::isfinite(seconds) || seconds < kMinStillSeconds - kEpsilon ||
        seconds > kMaxStillSeconds + kEpsilon) {
      fail("Use 0.1–10 seconds per image, up to 60 seconds total.");
    }
    durations.push_back(seconds);
    total += seconds;
  }
  if (total > kMaxSlideshowSeconds + kEpsilon) {
    fail("Use 0.1–10 seconds per image, up to 60 seconds total.");
  }

  // 2. The settings.
  const auto whole = [](double value, double low, double high) {
    return std::isfinite(value) && value == std::floor(value) && value >= low && value <= high;
  };
  // 1920×1080 = 2,073,600 px passes, while 1920×1200 fails the area check.
  if (!whole(options.width, 2, kMaxSlideshowSide) || !whole(options.height, 2, kMaxSlideshowSide) ||
      options.width * options.height > static_cast<double>(kMaxSlideshowPixels)) {
    fail("Choose dimensions up to 1920px and 2 megapixels.");
  }
  const std::optional<image::Rgb> background = image::parseHexColour(options.background);
  const bool knownFormat = options.format == OutputFormat::kMp4 ||
                           options.format == OutputFormat::kWebm ||
                           options.format == OutputFormat::kGif;
  if (!knownFormat || !whole(options.fps, 1, 30) || !std::isfinite(options.quality) ||
      options.quality < 1 || options.quality > 100 ||
      (options.fit != FrameFit::kContain && options.fit != FrameFit::kCover &&
       options.fit != FrameFit::kFill) ||
      !background) {
    fail("Choose valid slideshow settings.");
  }
  for (const JoinItem& item : items) {
    // Any enabled audio layer on a still rejects the whole slideshow.
    if (hasEnabledAudioLayer(layers::layersOf(item.settings))) {
      fail("Image slideshows do not currently include audio layers.");
    }
  }
  const int W = static_cast<int>(options.width);
  const int H = static_cast<int>(options.height);
  const int fps = static_cast<int>(options.fps);
  const bool gif = options.format == OutputFormat::kGif;
  const auto progress = [&](double fraction) {
    if (onProgress) onProgress(std::clamp(fraction, 0.0, 1.0));
  };

  // 3. A slide: the still's output frame with its layers, over the background.
  const auto slide = [&](std::size_t index) {
    signal.throwIfCancelled(kAbortedMessage);
    const JoinItem& item = items[index];
    ConversionSettings settings = item.settings;
    settings.format = OutputFormat::kPng;
    settings.resizeMode = ResizeMode::kBoth;
    settings.width = W;
    settings.height = H;
    settings.fit = options.fit;
    settings.outputBackground.reset();
    settings.preventUpscale = false;
    std::unique_ptr<layers::Overlays> overlays = overlaysOf(layers::layersOf(item.settings), signal);
    image::Surface frame =
        image::renderOutputFrame(sourceOf(item.item), settings, 0, overlays.get(), signal);
    closeOverlays(overlays);
    // fillBehind keeps the rendered pixels and puts the background only under their transparent
    // parts.
    if (!(gif && options.transparent)) frame.fillBehind(*background);
    return frame;
  };

  ConversionOutput output;
  output.duration = total;
  const std::size_t n = items.size();
  // 4. GIF.
  if (gif) {
    // GIF slides have their own size caps on top of the general dimension rule.
    if (W > gif::kGifMaxWidth || H > gif::kGifMaxHeight) {
      fail("GIF slideshows are limited to 640 × 960 pixels.");
    }
    const int colors = options.colors.value_or(gif::kGifDefaultColors);
    std::optional<int> loopCount;
    // A repeat count must be whole and 1–100; loop alone sets 0; with neither, loopCount stays
    // empty.
    if (options.repeat) {
      if (!whole(*options.repeat, 1, 100)) fail("GIF repeat count must be 1–100.");
      loopCount = static_cast<int>(*options.repeat);
    } else if (options.loop) {
      loopCount = 0;
    }
    const std::vector<std::uint32_t> palette = gif::gifPalette(
        colors, options.transparent ? gif::GifTransparency::kTransparent : gif::GifTransparency::kOpaque);
    // Sizes the buffer for one frame per slide, at 1.5 bytes per pixel plus 2048 per frame and
    // 1024 overall, capped by the writer's limit.
    const double wanted = std::ceil(static_cast<double>(W) * H * static_cast<double>(n) * 1.5) +
                          static_cast<double>(n) * 2048 + 1024;
    gif::GifWriter writer(W, H, palette, loopCount,
                          static_cast<std::size_t>(std::min(static_cast<double>(gif::kGifMaxBufferBytes), wanted)));
    const gif::GifDither dither =
        options.dither.value_or(true) ? gif::GifDither::kOrdered : gif::GifDither::kNone;
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(W) * static_cast<std::size_t>(H));
    for (std::size_t i = 0; i < n; ++i) {
      const RgbaImage rgba = slide(i).toRgba();
      gif::quantizeFrameInto(rgba.pixels, W, H, colors, dither, indices);
      if (options.transparent) gif::markTransparent(indices, rgba.pixels);
      gif::GifFrameOptions frameOptions;
      // One GIF frame per slide, with its duration in centiseconds and at least 1; e.g. 1.5 s
      // becomes 150.
      frameOptions.delayCentiseconds = std::max(1, static_cast<int>(std::lround(durations[i] * 100)));
      frameOptions.disposal = gif::GifDisposal::kRestoreBackground;
      if (options.transparent) frameOptions.transparentIndex = 0;
      writer.addFrame(indices, frameOptions);
      progress(static_cast<double>(i + 1) / static_cast<double>(n));
      std::this_thread::yield();
    }
    Bytes bytes = writer.finish();
    output.bytes = static_cast<std::int64_t>(bytes.size());
    output.blob = shareBytes(std::move(bytes));
    output.mimeType = std::string(gif::kGifMimeType);
    return output;
  }

  // 5. Video.
  if (W % 2 != 0 || H % 2 != 0) fail("Video dimensions must be even numbers.");
  // The format is MP4 or WebM here, since GIF returned above and other formats were rejected.
  const TranscodeFormat container = *transcodeFormatOf(options.format);
  media::MemoryMuxer muxer(transcode::muxerName(container));
  const media::GlobalHeader header = (muxer.context()->oformat->flags & AVFMT_GLOBALHEADER)
                                         ? media::GlobalHeader::kWanted
                                         : media::GlobalHeader::kNotWanted;
  // Quality maps to bits per pixel per frame as 0.015 + 0.22·q², clamped to 40 kb/s–20 Mb/s.
  // Example: 1280×720 at 30 fps and quality 50 gives 0.07 × 27,648,000 = 1,935,360 b/s.
  const double q = options.quality / 100;
  transcode::VideoEncoderParams params;
  params.width = W;
  params.height = H;
  params.timeBase = kVideoTimeBase;
  params.frameRate = AVRational{fps, 1};
  params.bitrateBps = std::llround(std::min(
      20'000'000.0, std::max(40'000.0, static_cast<double>(W) * H * fps * (0.015 + q * q * 0.22))));
  params.threads = options.threads;
  std::optional<media::Encoder> encoder;
  try {
    const AVCodec* codec = transcode::findVideoEncoder(container);
    if (!codec) fail("no encoder");
    media::OptionDictionary encoderOptions;
    encoder.emplace(
        codec->name, header,
        [&](AVCodecContext* context) {
          transcode::configureVideoEncoder(context, encoderOptions, container, params);
          context->color_range = AVCOL_RANGE_MPEG;
          context->colorspace = AVCOL_SPC_BT470BG;
        },
        &encoderOptions);
  } catch (const EngineError&) {
    fail("This browser cannot encode the selected video format.");
  }
  const int index = muxer.addStream(*encoder);
  media::OptionDictionary muxerOptions;
  transcode::configureMuxer(muxerOptions, container);
  muxer.writeHeader(&muxerOptions);
  media::PacketPtr scratch = media::makePacket();
  media::FramePtr picture = media::makeFrame();
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = W;
  picture->height = H;
  if (av_frame_get_buffer(picture.get(), 0) < 0) fail("Out of memory.");
  layers::SurfaceConverter converter(W, H, options.threads);
  // fps is 1–30 here, so this is at least 3000 ticks.
  const std::int64_t frameTicks = kVideoTimeBase.den / fps;
  double slideStart = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Each slide is rendered and converted once, and the same YUV frame is sent for all of that
    // slide's frames.
    converter.convert(slide(i), picture.get());
    const double duration = durations[i];
    // 0.1 s at 30 fps gives 3 frames, and 2.5 s at 24 fps gives 60.
    const int frames = static_cast<int>(std::ceil(duration * fps - kEpsilon));
    for (int j = 0; j < frames; ++j) {
      signal.throwIfCancelled(kAbortedMessage);
      // Timestamps start from the sum of the exact slide durations, so each slide begins at its
      // own start even when frame counts round up.
      const double at = slideStart + static_cast<double>(j) / fps;
      picture->pts = std::llround(at * kVideoTimeBase.den);
      encoder->sendFrame(picture.get());
      media::pumpEncoder(*encoder, muxer, index, scratch.get(), frameTicks);
      progress(at / total);
    }
    slideStart += duration;
  }
  encoder->sendFrame(nullptr);
  media::pumpEncoder(*encoder, muxer, index, scratch.get(), frameTicks);
  Bytes bytes = muxer.finish();
  // The size is checked before the index move and the verification steps.
  if (static_cast<std::int64_t>(bytes.size()) > kMaxSlideshowBytes) {
    fail("Combined output exceeds the 100 MB limit.");
  }
  // Only MP4 gets its index moved to the front; WebM is kept as written.
  if (container == TranscodeFormat::kMp4) transcode::moveIndexToFront(bytes);
  SharedBytes shared = shareBytes(std::move(bytes));
  const ProbeResult probe = probeMedia(shared, signal);
  const DecodeCheck decodes = verifyDecodable(shared, signal);
  // The result must hold exactly one video track that decodes, with a duration within 0.15 s of
  // the stills' total.
  if (probe.tracks.size() != 1 || probe.tracks.front().type != TrackType::kVideo ||
      !decodes.videoDecoded || std::fabs(probe.duration - total) > kJoinDurationSlack) {
    fail("Combined video did not pass independent output checks.");
  }
  progress(1);
  output.bytes = static_cast<std::int64_t>(shared->size());
  output.blob = std::move(shared);
  output.mimeType = std::string(transcodeMimeType(container));
  return output;
}

}  // namespace zezido::join
