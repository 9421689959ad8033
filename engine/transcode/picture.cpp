/*
 * planPicture turns a request into a layout. It normalises the rotation, derives the display size
 * from the pixel aspect, swaps sides for quarter turns, fixes the output size, then places the
 * content (contain) or crops the storage picture (cover). FrameShaper applies one layout to every
 * frame. shape crops the source, ensureScaler keeps a swscale context for the cropped size and
 * format, and the scaler writes into a view of the target's content rectangle. With a rotation,
 * the scaler writes into unturned_ instead and turnPlane copies each plane into the target turned.
 * Black borders are painted first whenever the content is smaller than the output.
 */
#include "engine/transcode/picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/common/error.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "engine/transcode/encoder_settings.h"

namespace zezido::transcode {
namespace {

// Snaps to a whole number only within 1e-6, otherwise rounds up, then up to even, at least 2. For
// example, 1080 * 1080 / 1920 = 607.5 becomes 608, and 321 becomes 322.
int roundUpEven(double value) {
  const double nearest = std::round(value);
  const double whole = std::abs(value - nearest) < 1e-6 ? nearest : std::ceil(value);
  return std::max(2, static_cast<int>(std::ceil(whole / 2)) * 2);
}

// Nearest even number. For example, 112.5 gives lround(56.25) * 2 = 112.
int roundEven(double value) { return static_cast<int>(std::lround(value / 2)) * 2; }

// Clears the low bit, so non-negative values round down to even.
int evenDown(int value) { return value & ~1; }

// Copies one 8-bit plane turned clockwise by `rotate` degrees. `width` × `height` is the source.
void turnPlane(const std::uint8_t* source, int sourceStride, int width, int height,
               std::uint8_t* target, int targetStride, int rotate) {
  // Half turn: target row y is source row height-1-y, read right to left.
  if (rotate == 180) {
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* from = source + (height - 1 - y) * sourceStride + (width - 1);
      std::uint8_t* to = target + y * targetStride;
      for (int x = 0; x < width; ++x) to[x] = *(from - x);
    }
    return;
  }
  // Quarter turns: the target is height × width.
  const int targetWidth = height;
  const int targetHeight = width;
  for (int y = 0; y < targetHeight; ++y) {
    std::uint8_t* to = target + y * targetStride;
    if (rotate == 90) {
      // target (x, y) shows source (y, height - 1 - x)
      const std::uint8_t* column = source + y;
      // Walks down source column y from the bottom row up.
      for (int x = 0; x < targetWidth; ++x) to[x] = column[(height - 1 - x) * sourceStride];
    } else {
      // 270: target (x, y) shows source (width - 1 - y, x)
      const std::uint8_t* column = source + (width - 1 - y);
      for (int x = 0; x < targetWidth; ++x) to[x] = column[x * sourceStride];
    }
  }
}

// Fills yuv420p with video-range black (Y 16, neutral chroma 128). Chroma sizes round up for odd
// frame sizes.
void fillBlack(AVFrame* frame) {
  const int chromaHeight = (frame->height + 1) / 2;
  const int chromaWidth = (frame->width + 1) / 2;
  for (int y = 0; y < frame->height; ++y) {
    std::memset(frame->data[0] + y * frame->linesize[0], 16, frame->width);
  }
  for (int plane = 1; plane <= 2; ++plane) {
    for (int y = 0; y < chromaHeight; ++y) {
      std::memset(frame->data[plane] + y * frame->linesize[plane], 128, chromaWidth);
    }
  }
}

}  // namespace

PictureLayout planPicture(const PictureRequest& request) {
  PictureLayout layout;
  // Maps any multiple of 90 into 0..359. For example, -90 gives ((-90 % 360) + 360) % 360 = 270.
  layout.rotate = ((request.rotate % 360) + 360) % 360;
  const bool turned = layout.rotate == 90 || layout.rotate == 270;

  // Display size: a wide pixel widens the picture, a tall pixel heightens it.
  const double aspect = request.pixelAspect.num > 0 && request.pixelAspect.den > 0
                            ? av_q2d(request.pixelAspect)
                            : 1.0;
  // Non-positive sizes become 1, so the divisions below never divide by zero.
  const int storageWidth = std::max(1, request.storageWidth);
  const int storageHeight = std::max(1, request.storageHeight);
  // An aspect of 1 or more widens the picture, below 1 heightens it. For example, 720 * 16/15 =
  // 768.
  const int displayWidth = std::max(
      1, static_cast<int>(std::lround(aspect >= 1 ? storageWidth * aspect : storageWidth)));
  const int displayHeight = std::max(
      1, static_cast<int>(std::lround(aspect >= 1 ? storageHeight : storageHeight / aspect)));
  const double turnedWidth = turned ? displayHeight : displayWidth;
  const double turnedHeight = turned ? displayWidth : displayHeight;

  const bool both = request.width && request.height;
  if (both) {
    layout.outputWidth = *request.width;
    layout.outputHeight = *request.height;
  } else if (request.width) {
    layout.outputWidth = *request.width;
    // A turned picture swaps the ratio. For example, 270 degrees with width 540 gives 540 * 1920 /
    // 1080 = 960.
    layout.outputHeight = roundUpEven(*request.width * turnedHeight / turnedWidth);
  } else if (request.height) {
    layout.outputHeight = *request.height;
    layout.outputWidth = roundUpEven(*request.height * turnedWidth / turnedHeight);
  } else {
    layout.outputWidth = roundUpEven(turnedWidth);
    layout.outputHeight = roundUpEven(turnedHeight);
  }
  layout.contentWidth = layout.outputWidth;
  layout.contentHeight = layout.outputHeight;
  // Only contain and cover with both sides given place or crop the content. Otherwise it fills the
  // whole output.
  if (!both || request.fit == FrameFit::kFill) return layout;

  const double width = layout.outputWidth;
  const double height = layout.outputHeight;
  if (request.fit == FrameFit::kContain) {
    // For example, 1920x1080 into 640x640 gives scale 1/3, content 640x360 and contentY (640 -
    // 360) / 2 = 140.
    const double scale = std::min(width / turnedWidth, height / turnedHeight);
    // The clamp keeps the rounded content inside the output and at least 2 pixels.
    layout.contentWidth = std::clamp(roundEven(turnedWidth * scale), 2, layout.outputWidth);
    layout.contentHeight = std::clamp(roundEven(turnedHeight * scale), 2, layout.outputHeight);
    layout.contentX = evenDown((layout.outputWidth - layout.contentWidth) / 2);
    layout.contentY = evenDown((layout.outputHeight - layout.contentHeight) / 2);
    return layout;
  }

  // Cover: the visible part of the turned picture, mapped back to storage pixels.
  const double scale = std::max(width / turnedWidth, height / turnedHeight);
  const double visibleTurnedWidth = width / scale;
  const double visibleTurnedHeight = height / scale;
  const double visibleDisplayWidth = turned ? visibleTurnedHeight : visibleTurnedWidth;
  const double visibleDisplayHeight = turned ? visibleTurnedWidth : visibleTurnedHeight;
  const double visibleStorageWidth = visibleDisplayWidth * storageWidth / displayWidth;
  const double visibleStorageHeight = visibleDisplayHeight * storageHeight / displayHeight;
  // The clamp always leaves at least one storage pixel.
  const int cropX = std::clamp(static_cast<int>(std::lround(storageWidth - visibleStorageWidth)), 0,
                               storageWidth - 1);
  const int cropY = std::clamp(static_cast<int>(std::lround(storageHeight - visibleStorageHeight)),
                               0, storageHeight - 1);
  // The left and top crops are kept even, and the odd remainder goes right or bottom. For example,
  // cropX 842 gives 420 and 422.
  layout.cropLeft = evenDown(cropX / 2);
  layout.cropRight = cropX - layout.cropLeft;
  layout.cropTop = evenDown(cropY / 2);
  layout.cropBottom = cropY - layout.cropTop;
  return layout;
}

// For a rotation, unturned_ is allocated once at the pre-turn content size and reused for every
// frame.
FrameShaper::FrameShaper(const PictureLayout& layout, int threads)
    : layout_(layout), threads_(threads) {
  if (layout_.rotate != 0) {
    unturned_ = media::makeFrame();
    const bool turned = layout_.rotate == 90 || layout_.rotate == 270;
    unturned_->format = AV_PIX_FMT_YUV420P;
    unturned_->width = turned ? layout_.contentHeight : layout_.contentWidth;
    unturned_->height = turned ? layout_.contentWidth : layout_.contentHeight;
    if (av_frame_get_buffer(unturned_.get(), 0) < 0) fail("Out of memory.");
  }
}

// Reuses the scaler while the source's size and format stay the same. Its target is the content
// size before turning.
void FrameShaper::ensureScaler(const AVFrame* source) {
  if (scaler_ && scalerWidth_ == source->width && scalerHeight_ == source->height &&
      scalerFormat_ == source->format) {
    return;
  }
  const bool turned = layout_.rotate == 90 || layout_.rotate == 270;
  const int targetWidth = turned ? layout_.contentHeight : layout_.contentWidth;
  const int targetHeight = turned ? layout_.contentWidth : layout_.contentHeight;
  media::SwsPtr scaler(sws_alloc_context());
  if (!scaler) fail("Out of memory.");
  av_opt_set_int(scaler.get(), "srcw", source->width, 0);
  av_opt_set_int(scaler.get(), "srch", source->height, 0);
  av_opt_set_int(scaler.get(), "src_format", source->format, 0);
  av_opt_set_int(scaler.get(), "dstw", targetWidth, 0);
  av_opt_set_int(scaler.get(), "dsth", targetHeight, 0);
  av_opt_set_int(scaler.get(), "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(scaler.get(), "sws_flags", SWS_BICUBIC, 0);
  av_opt_set_int(scaler.get(), "threads", scalerThreadCount(threads_), 0);
  if (const int code = sws_init_context(scaler.get(), nullptr, nullptr); code < 0) {
    media::failWithFfmpegCode(code, media::FfmpegSide::kOutput);
  }
  // Keep the source's matrix (the output is tagged with it) and map full range to video range.
  const int colorspace =
      source->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : source->colorspace;
  const int* coefficients = sws_getCoefficients(colorspace);
  // Full range is detected from the range tag or from the YUVJ formats that imply it.
  const bool fullRange =
      source->color_range == AVCOL_RANGE_JPEG || source->format == AV_PIX_FMT_YUVJ420P ||
      source->format == AV_PIX_FMT_YUVJ422P || source->format == AV_PIX_FMT_YUVJ444P;
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(AVPixelFormat(source->format));
  const bool rgb = descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB);
  // The source range is 1 for RGB or full-range input, and the destination range is 0 (video
  // range). Brightness 0 and contrast and saturation 1 << 16 (1.0) leave the picture unchanged.
  sws_setColorspaceDetails(scaler.get(), coefficients, rgb ? 1 : (fullRange ? 1 : 0), coefficients,
                           0, 0, 1 << 16, 1 << 16);
  scaler_ = std::move(scaler);
  scalerWidth_ = source->width;
  scalerHeight_ = source->height;
  scalerFormat_ = source->format;
}

void FrameShaper::shape(AVFrame* source, AVFrame* target) {
  const int cropWidth = layout_.cropLeft + layout_.cropRight;
  const int cropHeight = layout_.cropTop + layout_.cropBottom;
  // Crops only when the layout has one and it leaves some of the picture. The crop moves the
  // caller's frame pointers. The unaligned flag keeps the exact pixel crop.
  if ((cropWidth || cropHeight) && cropWidth < source->width && cropHeight < source->height) {
    source->crop_left = layout_.cropLeft;
    source->crop_right = layout_.cropRight;
    source->crop_top = layout_.cropTop;
    source->crop_bottom = layout_.cropBottom;
    if (const int code = av_frame_apply_cropping(source, AV_FRAME_CROP_UNALIGNED); code < 0) {
      media::failWithFfmpegCode(code, media::FfmpegSide::kOutput);
    }
  }
  // Comes after the crop, so the scaler is keyed on the cropped size.
  ensureScaler(source);

  const bool borders =
      layout_.contentWidth != layout_.outputWidth || layout_.contentHeight != layout_.outputHeight;
  // The scaler writes only the content rectangle, so the borders must be painted beforehand.
  if (borders) fillBlack(target);

  // The scaler writes through a view: a reference to the destination's buffers whose data
  // pointers start at the content rectangle.
  AVFrame* destination = layout_.rotate != 0 ? unturned_.get() : target;
  const int offsetX = layout_.rotate != 0 ? 0 : layout_.contentX;
  const int offsetY = layout_.rotate != 0 ? 0 : layout_.contentY;
  media::FramePtr view = media::makeFrame();
  if (const int code = av_frame_ref(view.get(), destination); code < 0) {
    media::failWithFfmpegCode(code, media::FfmpegSide::kOutput);
  }
  view->data[0] += offsetY * view->linesize[0] + offsetX;
  for (int plane = 1; plane <= 2; ++plane) {
    // 4:2:0 chroma planes are half size. The content offsets are even, so halving them is exact.
    view->data[plane] += (offsetY / 2) * view->linesize[plane] + offsetX / 2;
  }
  const bool turned = layout_.rotate == 90 || layout_.rotate == 270;
  view->width = turned ? layout_.contentHeight : layout_.contentWidth;
  view->height = turned ? layout_.contentWidth : layout_.contentHeight;
  if (const int code = sws_scale_frame(scaler_.get(), view.get(), source); code < 0) {
    media::failWithFfmpegCode(code, media::FfmpegSide::kOutput);
  }
  // Drops the view's extra reference to the destination buffers.
  view.reset();
  if (layout_.rotate == 0) return;

  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    const int width = unturned_->width >> shift;
    const int height = unturned_->height >> shift;
    // The turned plane's top-left corner in the target, with chroma coordinates halved.
    std::uint8_t* to = target->data[plane] + (layout_.contentY >> shift) * target->linesize[plane] +
                       (layout_.contentX >> shift);
    turnPlane(unturned_->data[plane], unturned_->linesize[plane], width, height, to,
              target->linesize[plane], layout_.rotate);
  }
}

}  // namespace zezido::transcode
