#pragma once
// Video pictures in YUV for the exports that burn layers or join clips: a source video decoded
// once in order and shaped to the output frame in yuv420p (as the transcoder shapes it), drawn
// surfaces turned into yuv420p frames, and overlay patches blended straight into yuv420p
// pictures, so a frame whose picture comes from a video never goes through RGB.
//
// Thread rules: each object is used by one thread at a time; different objects are independent.

#include <memory>
#include <optional>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/image/surface.h"
#include "engine/media/codec.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/memory_io.h"
#include "engine/settings/settings.h"
#include "engine/transcode/picture.h"

namespace zezido::layers {

// Limited-range coefficients ×2^16 of one matrix: Y, U, V from R, G, B.
struct YuvMatrix {
  int yr, yg, yb;
  int ur, ug, ub;
  int vr, vg, vb;
};
inline constexpr YuvMatrix kBt601{16829, 33039, 6416, -9714, -19070, 28784, 28784, -24103, -4681};
inline constexpr YuvMatrix kBt709{11966, 40254, 4064, -6596, -22189, 28784, 28784, -26145, -2639};

// Blends premultiplied ARGB `patch` at (px, py) into a yuv420p `frame`:
// out = in × (1 − α) + (offset × α + M × premultiplied colour), per plane; chroma from the 2 × 2
// average.
void blendPatch(AVFrame* frame, const image::Surface& patch, int px, int py, const YuvMatrix& m);

// The pictures of a source's primary video track at rising times, shaped into `target` (size
// and fit) in yuv420p: the picture is scaled and placed as planPicture says, margins black.
class DecodedVideo {
 public:
  // Fails with image::kNoVideoFrameMessage without a decodable video track, the input message
  // for unreadable bytes, AbortError "Cancelled".
  DecodedVideo(const SharedBytes& bytes, const TargetFrame& target, int threads,
               const CancelToken& cancel);

  const transcode::PictureLayout& layout() const { return layout_; }
  const AVCodecParameters* parameters() const { return stream_->codecpar; }

  // Starts reading at the key frame before `seconds` (from the start when that fails).
  void seek(double seconds);

  // The picture shown at `seconds` (the last frame not after it; the first frame before the
  // first), shaped into `target`. Fails with image::kNoFrameAtTimeMessage when no frame decodes.
  void pictureAt(double seconds, AVFrame* target);
  // The same, answering false (and leaving `target` as it is) when no frame decodes.
  bool tryPictureAt(double seconds, AVFrame* target);

 private:
  bool readNext();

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
  bool nextReady_ = false;
  bool ended_ = false;
  double nextSeconds_ = 0;
  double lastSeconds_ = 0;
};

// Converts premultiplied ARGB surfaces of one size into yuv420p frames of that size.
class SurfaceConverter {
 public:
  SurfaceConverter(int width, int height, int threads);
  void convert(const image::Surface& surface, AVFrame* target);

 private:
  int width_;
  int height_;
  media::SwsPtr scaler_;
};

}  // namespace zezido::layers
