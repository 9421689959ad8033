#include "engine/image/video_frame.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/common/error.h"
#include "engine/image/still_codecs.h"
#include "engine/image/surface.h"
#include "engine/media/codec.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/media_info.h"
#include "engine/media/memory_io.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace zezido::image {
namespace {

struct OpenVideo {
  AVFormatContext* format = nullptr;  // owned by the MemoryInput
  AVStream* stream = nullptr;
  std::optional<media::Decoder> decoder;
};

OpenVideo openVideo(const media::MemoryInput& input) {
  OpenVideo video;
  video.format = input.context();
  // A failure here is not fatal: the streams found so far may still decode.
  avformat_find_stream_info(video.format, nullptr);
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(video.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index == AVERROR_STREAM_NOT_FOUND) fail(kNoVideoFrameMessage);
  if (index < 0 || !codec) fail(kNoFrameAtTimeMessage);
  video.stream = video.format->streams[index];
  for (unsigned i = 0; i < video.format->nb_streams; ++i) {
    if (static_cast<int>(i) != index) video.format->streams[i]->discard = AVDISCARD_ALL;
  }
  // Cover art attached to an audio file is not a video track.
  if (video.stream->disposition & AV_DISPOSITION_ATTACHED_PIC) fail(kNoVideoFrameMessage);
  // FFmpeg picks the thread count from the cores.
  video.decoder.emplace(video.stream, kNoFrameAtTimeMessage, media::kAllCores);
  return video;
}

enum class FrameSearch { kFound, kOvershot };

// Decodes from the current read position and keeps in `best` the last frame whose time is not
// after `targetTs`. When the very first frame decoded is already after it, that frame is kept
// and kOvershot is returned so the caller can retry from the start.
FrameSearch decodeUpTo(OpenVideo& video, std::int64_t targetTs, media::FramePtr& best,
                       const CancelToken& cancel) {
  media::PacketPtr packet = media::makePacket();
  media::FramePtr frame = media::makeFrame();
  bool done = false;
  bool overshot = false;
  auto drain = [&]() {
    while (!done && video.decoder->receiveFrame(frame.get()) == media::DecodeStatus::kFrame) {
      const std::int64_t pts = frame->best_effort_timestamp;
      if (pts != AV_NOPTS_VALUE && pts > targetTs) {
        if (!best) {
          overshot = true;
          best = media::makeFrame();
          av_frame_move_ref(best.get(), frame.get());
        }
        done = true;
        break;
      }
      if (!best) best = media::makeFrame();
      av_frame_unref(best.get());
      av_frame_move_ref(best.get(), frame.get());
    }
  };
  while (!done) {
    cancel.throwIfCancelled();
    const int status = av_read_frame(video.format, packet.get());
    if (status < 0) {
      cancel.throwIfCancelled();
      video.decoder->sendPacket(nullptr);  // flush the decoder's delayed frames
      drain();
      break;
    }
    if (packet->stream_index == video.stream->index) {
      // A corrupt packet is skipped, as players do.
      video.decoder->sendPacket(packet.get());
      av_packet_unref(packet.get());
      drain();
    } else {
      av_packet_unref(packet.get());
    }
  }
  return overshot ? FrameSearch::kOvershot : FrameSearch::kFound;
}

RgbaImage toDisplayPicture(const OpenVideo& video, AVFrame* frame) {
  const int width = frame->width;
  const int height = frame->height;
  if (width <= 0 || height <= 0) fail(kNoFrameAtTimeMessage);
  int displayWidth = width;
  const AVRational aspect = av_guess_sample_aspect_ratio(video.format, video.stream, frame);
  if (aspect.num > 0 && aspect.den > 0 && aspect.num != aspect.den) {
    displayWidth = std::max(1, static_cast<int>(std::lround(width * av_q2d(aspect))));
  }
  if (!fitsImageLimits(displayWidth, height)) fail(kImageDimensionsMessage);
  media::SwsPtr scaler(sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format),
                                      displayWidth, height, AV_PIX_FMT_RGBA,
                                      SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                      nullptr, nullptr));
  if (!scaler) fail(kNoFrameAtTimeMessage);
  // Untagged video follows the usual convention: BT.709 from 720 lines up, BT.601 below.
  int colourspace = frame->colorspace;
  if (colourspace == AVCOL_SPC_UNSPECIFIED || colourspace == AVCOL_SPC_RGB) {
    colourspace = height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
  const int fullRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(colourspace), fullRange,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  RgbaImage picture(displayWidth, height);
  std::uint8_t* planes[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(picture.stride()), 0, 0, 0};
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, planes, strides) <= 0) {
    fail(kNoFrameAtTimeMessage);
  }
  switch (media::rotationDegrees(video.stream)) {
    case 90:
      return applyExifOrientation(std::move(picture), 6);
    case 180:
      return applyExifOrientation(std::move(picture), 3);
    case 270:
      return applyExifOrientation(std::move(picture), 8);
    default:
      return picture;
  }
}

}  // namespace

RgbaImage decodeVideoFrameAt(const SharedBytes& bytes, double timeSeconds,
                             std::optional<double> durationSeconds, const CancelToken& cancel) {
  cancel.throwIfCancelled();
  media::MemoryInput input(bytes, "Input has an unsupported or unrecognizable format.", cancel);
  OpenVideo video = openVideo(input);
  const double timeBase = av_q2d(video.stream->time_base);
  const std::int64_t startTs =
      video.stream->start_time != AV_NOPTS_VALUE ? video.stream->start_time : 0;
  const double first = startTs * timeBase;
  double duration = 0;
  if (durationSeconds) {
    duration = *durationSeconds;
  } else if (video.format->duration != AV_NOPTS_VALUE) {
    duration = static_cast<double>(video.format->duration) / AV_TIME_BASE;
  }
  double target = std::max(0.0, std::isfinite(timeSeconds) ? timeSeconds : 0.0);
  if (durationSeconds || duration > 0) target = std::min(target, std::max(0.0, duration - 0.02));
  target = std::max(first, target);
  // A tiny allowance so a time computed as k ÷ rate lands on the frame stamped at that instant.
  const auto targetTs = static_cast<std::int64_t>(std::floor(target / timeBase + 1e-6));

  media::FramePtr best;
  const bool sought = targetTs > startTs && av_seek_frame(video.format, video.stream->index,
                                                          targetTs, AVSEEK_FLAG_BACKWARD) >= 0;
  if (decodeUpTo(video, targetTs, best, cancel) == FrameSearch::kOvershot && sought) {
    // The demuxer landed after a key frame past the target: decode from the start instead.
    best.reset();
    video.decoder->flush();
    if (av_seek_frame(video.format, video.stream->index, startTs, AVSEEK_FLAG_BACKWARD) >= 0) {
      decodeUpTo(video, targetTs, best, cancel);
    }
  }
  cancel.throwIfCancelled();
  if (!best || !best->data[0]) fail(kNoFrameAtTimeMessage);
  return toDisplayPicture(video, best.get());
}

}  // namespace zezido::image
