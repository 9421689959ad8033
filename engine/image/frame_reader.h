#pragma once
// Reading the frames of a video at a rising series of times (animated GIFs and image sequences):
// the source is opened once and every frame decoded once, in order, instead of one seek and one
// decode forward per time as decodeVideoFrameAt does. Each picture is scaled straight from the
// decoded YUV to the size the caller asks for.
//
// Thread rules: a VideoFrameReader is used by one thread at a time. It decodes ahead on a thread
// of its own (a few frames beyond the one shown, so decoding goes on while the caller renders),
// and the decoder runs on as many threads as FFmpeg picks for the core count; destroying the
// reader stops and joins them. Different readers are independent.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/common/rgba.h"

namespace zezido::image {

struct PictureSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// Picks the size a picture is handed out at from its display size (pixel aspect applied, turned
// upright). Without one, pictures come at their display size.
using PictureSizer = std::function<PictureSize(PictureSize display)>;

class VideoFrameReader {
 public:
  // Opens the primary video track of `bytes`. `durationSeconds` is the media duration known to
  // the caller (the container's when absent), used to clamp times as decodeVideoFrameAt does.
  // Fails with kNoVideoFrameMessage when there is no video track, kNoFrameAtTimeMessage when it
  // cannot be decoded, the format message for unreadable bytes, AbortError "Cancelled".
  VideoFrameReader(SharedBytes bytes, std::optional<double> durationSeconds,
                   CancelToken cancel = CancelToken());
  ~VideoFrameReader();
  VideoFrameReader(const VideoFrameReader&) = delete;
  VideoFrameReader& operator=(const VideoFrameReader&) = delete;

  // The frame shown at `timeSeconds`, chosen by decodeVideoFrameAt's rule (the last frame whose
  // presentation time is not after the clamped time; the first frame before it, the last past
  // the end), upright, at the size `sizer` picks (the display size without one). At its display
  // size the picture is the one decodeVideoFrameAt returns, pixel for pixel; smaller, an area
  // average of it (bicubic where it is larger in a side). Times should rise
  // from call to call: an earlier time than the previous call's decodes again from the start.
  // Fails with kNoFrameAtTimeMessage when nothing decodes, kImageDimensionsMessage for a size
  // outside the image limits, AbortError "Cancelled" (checked between frames).
  RgbaImage frameAt(double timeSeconds, const PictureSizer& sizer = {});

  // Announces the times of the coming frameAt calls (rising) and the sizer they use. The
  // decoding thread then picks and scales those frames ahead of the caller, and frameAt with the
  // next planned time hands out the picture made for it (its `sizer` argument is not called).
  // A call with any other time drops the plan and decodes again from the start. Times that do
  // not rise plan nothing. Replaces an earlier plan and decodes from the start.
  void prepare(std::vector<double> timesSeconds, PictureSizer sizer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zezido::image
