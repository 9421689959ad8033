// GIF frames come from the animated GIF source of engine/gif (shared per file and timing mode).
#include "engine/gif/gif_source.h"
#include "engine/image/collaborators.h"

namespace zezido::image {

RgbaImage gifFrameAt(const SharedBytes& file, double timeSeconds, GifFrameTiming timing) {
  const auto source = gif::openGifSource(
      file, timing == GifFrameTiming::kExact ? gif::GifTiming::kExact : gif::GifTiming::kPlayback);
  return source->frameAt(timeSeconds);
}

}  // namespace zezido::image
