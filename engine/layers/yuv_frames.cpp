/*
 * Produces yuv420p pictures for composed video. blendPatch mixes a premultiplied ARGB overlay into
 * a frame's planes with integer matrix arithmetic. DecodedVideo decodes one video stream forward
 * and hands the shaper the frame on screen at each requested time. SurfaceConverter turns a whole
 * drawn surface into a frame through swscale.
 */
#include "engine/layers/yuv_frames.h"

#include <algorithm>
#include <cstdint>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "engine/common/error.h"
#include "engine/image/video_frame.h"
#include "engine/media/media_info.h"
#include "engine/transcode/encoder_settings.h"

namespace zezido::layers {
namespace {

constexpr const char* kUnreadableMessage = "Input has an unsupported or unrecognizable format.";

}  // namespace

void blendPatch(AVFrame* frame, const image::Surface& patch, int px, int py, const YuvMatrix& m) {
  patch.flush();
  // Clips the patch to the frame's right and bottom edges; nothing is drawn when it lies wholly
  // beyond them.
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
      // Luma is the matrix product of the premultiplied colour, rounded before the 16-bit shift,
      // plus 16 scaled by alpha. Example with kBt601 and opaque white: (56284 × 255 + 32768) >> 16
      // = 219, plus 16 gives 235, and the old value keeps weight 0.
      const int colour = ((m.yr * r + m.yg * g + m.yb * b + 32768) >> 16) + ((16 * a + 127) / 255);
      out[x] = static_cast<std::uint8_t>(std::clamp((out[x] * (255 - a) + 127) / 255 + colour, 0, 255));
    }
  }
  // Chroma: each sample covers a 2 × 2 block of the luma grid, aligned on even frame positions.
  const int cx0 = px / 2;
  const int cy0 = py / 2;
  // Example: px 3 and width 4 cover luma columns 3–6, so cx runs from 1 to 3, and those blocks
  // span columns 2–7.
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
      // Pixels outside the patch add nothing, yet the sum is still divided by 4, so a half-covered
      // block treats its missing pixels as transparent. The +2 rounds to the nearest value.
      a = (a + 2) / 4;
      r = (r + 2) / 4;
      g = (g + 2) / 4;
      b = (b + 2) / 4;
      // This is chroma zero (128) scaled by alpha. For opaque white with kBt601, ur + ug + ub is
      // 0, so U and V come out as 128.
      const int offset = (128 * a + 127) / 255;
      const int u = ((m.ur * r + m.ug * g + m.ub * b) >> 16) + offset;
      const int v = ((m.vr * r + m.vg * g + m.vb * b) >> 16) + offset;
      uRow[cx] = static_cast<std::uint8_t>(std::clamp((uRow[cx] * (255 - a) + 127) / 255 + u, 0, 255));
      vRow[cx] = static_cast<std::uint8_t>(std::clamp((vRow[cx] * (255 - a) + 127) / 255 + v, 0, 255));
    }
  }
}

DecodedVideo::DecodedVideo(const SharedBytes& bytes, const TargetFrame& target, int threads,
                           const CancelToken& cancel)
    : cancel_(cancel) {
  // Plans the output picture from the stored size, sample aspect ratio and rotation, so the shaper
  // fits it to the target as the transcoder would.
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
  // Frame times are reported relative to the stream start, so the first frame sits near 0 even
  // when the container starts later.
  origin_ = stream_->start_time != AV_NOPTS_VALUE
                ? static_cast<double>(stream_->start_time) * av_q2d(stream_->time_base)
                : 0;
  current_ = media::makeFrame();
  next_ = media::makeFrame();
  packet_ = media::makePacket();
}

void DecodedVideo::seek(double seconds) {
  if (seconds > 0) {
    try {
      // Adds origin_ back, since callers give times relative to the stream start.
      media::seekToKeyFrame(*input_, stream_->index, seconds + origin_);
      decoder_->flush();
    } catch (const EngineError&) {
      // Read from the start instead; what comes before is decoded and passed over.
    }
  }
}

void DecodedVideo::pictureAt(double seconds, AVFrame* target) {
  if (!tryPictureAt(seconds, target)) fail(image::kNoFrameAtTimeMessage);
}

bool DecodedVideo::tryPictureAt(double seconds, AVFrame* target) {
  if (!nextReady_ && !ended_) nextReady_ = readNext();
  // Moves forward while the next frame is due, with 1e-6 s of tolerance. Example: for frames at 0,
  // 0.04 and 0.08, a request for 0.05 stops with current at 0.04 and keeps 0.08 as next for later
  // calls.
  while (nextReady_ && nextSeconds_ <= seconds + 1e-6) {
    std::swap(current_, next_);
    hasCurrent_ = true;
    nextReady_ = readNext();
  }
  // Before any frame is due, the next frame stands in for current; false comes only when nothing
  // has decoded.
  AVFrame* shown = hasCurrent_ ? current_.get() : (nextReady_ ? next_.get() : nullptr);
  if (!shown) return false;
  if (av_frame_make_writable(target) < 0) fail("Out of memory.");
  // The shaper crops its source in place: it works on a reference of its own.
  media::FramePtr view = media::makeFrame();
  if (av_frame_ref(view.get(), shown) < 0) fail("Out of memory.");
  shaper_->shape(view.get(), target);
  return true;
}

bool DecodedVideo::readNext() {
  while (true) {
    cancel_.throwIfCancelled();
    // On any status other than a frame or the end, packets are read until one from this stream is
    // sent. At end of input an empty packet is sent instead, and the loop asks again.
    const media::DecodeStatus status = decoder_->receiveFrame(next_.get());
    if (status == media::DecodeStatus::kFrame) {
      const std::int64_t stamp = next_->best_effort_timestamp;
      // A frame without a timestamp takes the previous frame's time, or 0 for the first frame.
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

SurfaceConverter::SurfaceConverter(int width, int height, int threads)
    : width_(width), height_(height) {
  scaler_.reset(sws_alloc_context());
  if (!scaler_) fail("Out of memory.");
  av_opt_set_int(scaler_.get(), "srcw", width, 0);
  av_opt_set_int(scaler_.get(), "srch", height, 0);
  // Source and destination share one size, so only the pixel format changes, from BGRA to yuv420p.
  av_opt_set_int(scaler_.get(), "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(scaler_.get(), "dstw", width, 0);
  av_opt_set_int(scaler_.get(), "dsth", height, 0);
  av_opt_set_int(scaler_.get(), "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(scaler_.get(), "sws_flags", SWS_BICUBIC, 0);
  av_opt_set_int(scaler_.get(), "threads", transcode::scalerThreadCount(threads), 0);
  if (sws_init_context(scaler_.get(), nullptr, nullptr) < 0) fail("Out of memory.");
}

void SurfaceConverter::convert(const image::Surface& surface, AVFrame* target) {
  // The scaler was set up for exactly width_ × height_, so a surface of any other size is refused.
  if (surface.width() != width_ || surface.height() != height_) fail("Image cannot be decoded.");
  surface.flush();
  if (av_frame_make_writable(target) < 0) fail("Out of memory.");
  auto* data = cairo_image_surface_get_data(surface.get());
  const std::uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
  const int strides[4] = {cairo_image_surface_get_stride(surface.get()), 0, 0, 0};
  sws_scale(scaler_.get(), planes, strides, 0, height_, target->data, target->linesize);
}

}  // namespace zezido::layers
