#pragma once
// Test helpers for picture placement: a clip whose every frame is one known RGB picture, and the
// first decoded frame of an output as RGB, so tests can check where the picture landed.

#include <functional>

#include "engine/common/bytes.h"
#include "engine/common/rgba.h"

namespace zezido::transcode::testing {

// `paint(x, y)` gives the colour (0xRRGGBB) of each pixel. H.264 (lossless) in Matroska,
// `frameCount` frames at 25 frames/s, no audio.
Bytes makePictureClip(int width, int height, int frameCount,
                      const std::function<std::uint32_t(int x, int y)>& paint);

// The first frame of the primary video track, converted to RGBA.
RgbaImage firstFrame(const SharedBytes& media);

}  // namespace zezido::transcode::testing
