// Animated GIF inputs: the structure parse and checks of the source, then playback (forward,
// then a jump back that replays from the first frame), which decodes and composites every frame.
#include <cstddef>
#include <cstdint>

#include "engine/gif/gif_source.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zezido;
  const SharedBytes file = shareBytes(Bytes(data, data + size));
  const gif::GifTiming timing = size % 2 == 0 ? gif::GifTiming::kPlayback : gif::GifTiming::kExact;
  fuzz::expectOnlyEngineErrors("AnimatedGifSource", [&] {
    gif::AnimatedGifSource source(file, timing);
    const double duration = source.durationSeconds();
    RgbaImage surface;
    for (const double time : {0.0, duration / 2, duration, duration + 1, 0.0}) {
      source.draw(surface, time);
      if (surface.width != source.width() || surface.height != source.height()) {
        fuzz::finding("AnimatedGifSource::draw", "the surface is not the screen size");
      }
    }
  });
  return 0;
}
