/*
 * Test helpers. makePictureClip encodes frameCount identical frames, painted by a per-pixel colour
 * callback, into an in-memory Matroska clip using libx264 in yuv444p. firstFrame decodes the first
 * video frame of a file's bytes and converts it to RGBA. Together they let tests paint a known
 * picture and read pixels back.
 */
#include "engine/transcode/testing/picture_clip.h"

#include "engine/common/error.h"
#include "engine/media/codec.h"
#include "engine/media/media_info.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace zezido::transcode::testing {

// `paint` returns 0xRRGGBB. The top byte is ignored.
Bytes makePictureClip(int width, int height, int frameCount,
                      const std::function<std::uint32_t(int x, int y)>& paint) {
  media::MemoryMuxer muxer("matroska");
  media::OptionDictionary options;
  // qp 0 makes x264 lossless and ultrafast keeps encoding quick. In yuv444p, no chroma is
  // subsampled.
  options.set("preset", "ultrafast");
  options.set("qp", "0");
  media::Encoder encoder(
      "libx264", media::GlobalHeader::kWanted,
      [&](AVCodecContext* context) {
        context->width = width;
        context->height = height;
        context->pix_fmt = AV_PIX_FMT_YUV444P;
        // 25 frames per second, with the time base in frame units, so pts n is frame n.
        context->time_base = AVRational{1, 25};
        context->framerate = AVRational{25, 1};
      },
      &options);
  const int stream = muxer.addStream(encoder);
  muxer.writeHeader();

  // Paint in RGB, then let swscale make the encoder's format.
  media::FramePtr rgb = media::makeFrame();
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = width;
  rgb->height = height;
  if (av_frame_get_buffer(rgb.get(), 0) < 0) fail("Out of memory.");
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t colour = paint(x, y);
      std::uint8_t* pixel = rgb->data[0] + y * rgb->linesize[0] + x * 3;
      // The callback's high byte is red, the middle green and the low blue.
      pixel[0] = static_cast<std::uint8_t>(colour >> 16);
      pixel[1] = static_cast<std::uint8_t>(colour >> 8);
      pixel[2] = static_cast<std::uint8_t>(colour);
    }
  }
  media::FramePtr yuv = media::makeFrame();
  yuv->format = AV_PIX_FMT_YUV444P;
  yuv->width = width;
  yuv->height = height;
  // Same size on both sides, so swscale only converts RGB to YUV. Point sampling mixes no
  // neighbours.
  media::SwsPtr scaler(sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height,
                               AV_PIX_FMT_YUV444P, SWS_POINT, nullptr, nullptr, nullptr));
  if (!scaler || sws_scale_frame(scaler.get(), yuv.get(), rgb.get()) < 0) {
    fail("Cannot convert the test picture.");
  }
  media::PacketPtr packet = media::makePacket();
  for (int n = 0; n < frameCount; ++n) {
    // The encoder may still hold a reference to the buffer. Making it writable gives the frame its
    // own copy with the same pixels before pts changes.
    if (av_frame_make_writable(yuv.get()) < 0) fail("Out of memory.");
    yuv->pts = n;
    encoder.sendFrame(yuv.get());
    media::pumpEncoder(encoder, muxer, stream, packet.get());
  }
  // A null frame flushes the encoder, and the pump then drains the packets it held back.
  encoder.sendFrame(nullptr);
  media::pumpEncoder(encoder, muxer, stream, packet.get());
  return muxer.finish();
}

RgbaImage firstFrame(const SharedBytes& bytes) {
  auto input = media::openMedia(bytes, "Unreadable test output.");
  const int index = media::primaryStream(*input, AVMEDIA_TYPE_VIDEO, nullptr);
  if (index < 0) fail("The output has no video.");
  media::Decoder decoder(input->context()->streams[index], "Undecodable test output.");
  media::PacketPtr packet = media::makePacket();
  media::FramePtr frame = media::makeFrame();
  bool draining = false;
  // Tries to receive first. When no frame is ready, it sends the next packet of the video stream,
  // skipping other streams. At the end of input it sends null to drain, then only receives until a
  // frame or the end.
  for (;;) {
    const media::DecodeStatus status = decoder.receiveFrame(frame.get());
    if (status == media::DecodeStatus::kFrame) break;
    if (status == media::DecodeStatus::kEnded) fail("No frame in the test output.");
    if (draining) continue;
    bool more = media::readPacket(*input, packet.get());
    while (more && packet->stream_index != index) more = media::readPacket(*input, packet.get());
    if (!more) {
      draining = true;
      decoder.sendPacket(nullptr);
    } else {
      decoder.sendPacket(packet.get());
    }
  }
  RgbaImage image(frame->width, frame->height);
  media::SwsPtr scaler(sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format),
                               frame->width, frame->height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr,
                               nullptr, nullptr));
  if (!scaler) fail("Cannot convert the test output.");
  std::uint8_t* planes[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(image.stride()), 0, 0, 0};
  // Writes the whole frame into the image's single RGBA plane, using the image's stride.
  sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
  return image;
}

}  // namespace zezido::transcode::testing
