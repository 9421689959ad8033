// GIF frames come from the animated GIF sources of engine/gif.
#include "engine/image/gif_frames.h"

#include <mutex>
#include <utility>

namespace zezido::image {
namespace {

// Holds the item's sources. The sources serialise their own drawing; the mutex guards only the
// lazily opened exact-timing source.
class OpenedGifFrames final : public GifFrameSource {
 public:
  explicit OpenedGifFrames(std::shared_ptr<gif::AnimatedGifSource> playback)
      : playback_(std::move(playback)) {}

  RgbaImage frameAt(double timeSeconds, GifFrameTiming timing) const override {
    if (timing != GifFrameTiming::kExact) return playback_->frameAt(timeSeconds);
    std::shared_ptr<gif::AnimatedGifSource> exact;
    {
      std::lock_guard lock(mutex_);
      if (!exact_)
        exact_ = std::make_shared<gif::AnimatedGifSource>(playback_->file(), gif::GifTiming::kExact);
      exact = exact_;
    }
    return exact->frameAt(timeSeconds);
  }

 private:
  std::shared_ptr<gif::AnimatedGifSource> playback_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<gif::AnimatedGifSource> exact_;
};

gif::GifTiming gifTiming(GifFrameTiming timing) {
  return timing == GifFrameTiming::kExact ? gif::GifTiming::kExact : gif::GifTiming::kPlayback;
}

}  // namespace

std::shared_ptr<const GifFrameSource> gifFrameSource(
    std::shared_ptr<gif::AnimatedGifSource> playback) {
  return std::make_shared<const OpenedGifFrames>(std::move(playback));
}

RgbaImage gifFrameAt(const SharedBytes& file, double timeSeconds, GifFrameTiming timing) {
  gif::AnimatedGifSource source(file, gifTiming(timing));
  return source.frameAt(timeSeconds);
}

}  // namespace zezido::image
