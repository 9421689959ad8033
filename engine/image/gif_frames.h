#pragma once
// The GifFrameSource of an opened animated GIF source (engine/gif).

#include <memory>

#include "engine/gif/gif_source.h"
#include "engine/image/collaborators.h"

namespace zezido::image {

// Frames drawn from `playback` (a source opened with GifTiming::kPlayback). Exact-timing frames
// come from a second source over the same bytes, opened on first use and kept with the first.
std::shared_ptr<const GifFrameSource> gifFrameSource(
    std::shared_ptr<gif::AnimatedGifSource> playback);

}  // namespace zezido::image
