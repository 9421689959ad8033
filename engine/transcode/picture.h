#pragma once
// The picture path of a transcode: where the source picture lands in the output frame
// (planPicture: rotation first, then the fit), and the per-frame work that puts it there
// (FrameShaper: crop, swscale, quarter turns, black borders).

#include <optional>

#include "engine/media/ffmpeg_handles.h"
#include "engine/settings/settings.h"

namespace zezido::transcode {

// The fit (FrameFit): contain puts the whole picture inside, centred, the rest black; cover fills
// the frame and crops the centre; fill stretches the picture to the frame.

struct PictureRequest {
  int storageWidth = 0;          // decoded picture size
  int storageHeight = 0;
  AVRational pixelAspect{1, 1};  // sample aspect ratio; {0, 1} means square
  int rotate = 0;                // clockwise degrees: 0, 90, 180, 270 (source + job)
  std::optional<int> width;      // requested output size (even)
  std::optional<int> height;
  FrameFit fit = FrameFit::kContain;  // used only when both sides are requested
};

struct PictureLayout {
  int outputWidth = 0;   // the encoded frame
  int outputHeight = 0;
  // The rectangle the turned picture covers in the output frame (even offsets and sizes).
  int contentX = 0;
  int contentY = 0;
  int contentWidth = 0;
  int contentHeight = 0;
  // What is cut off the decoded picture before scaling ("cover" only), in storage pixels, even.
  int cropLeft = 0;
  int cropTop = 0;
  int cropRight = 0;
  int cropBottom = 0;
  int rotate = 0;

  bool operator==(const PictureLayout&) const = default;
};

// Sizes follow the turned display picture: with only one side requested the other follows the
// display aspect; with neither the display size is kept; derived sides are rounded up to even.
PictureLayout planPicture(const PictureRequest& request);

// Turns decoded frames into yuv420p frames of the layout. One shaper per video track; not
// thread-safe. The scaler is rebuilt when the decoded size or pixel format changes mid-stream.
class FrameShaper {
 public:
  // `threads`: the job's thread budget for the scaler (0: one per core).
  explicit FrameShaper(const PictureLayout& layout, int threads = 0);

  // Writes `source` into `target` (a yuv420p frame of the output size that the caller made
  // writable). `source` is cropped in place (its data pointers move).
  void shape(AVFrame* source, AVFrame* target);

 private:
  void ensureScaler(const AVFrame* source);

  PictureLayout layout_;
  int threads_ = 0;
  media::SwsPtr scaler_;
  int scalerWidth_ = 0;
  int scalerHeight_ = 0;
  int scalerFormat_ = -1;
  // Scaled picture before its quarter turn (only used when rotate != 0).
  media::FramePtr unturned_;
};

}  // namespace zezido::transcode
