// Built when this program has no GIF reader (engine/gif absent): GIF sources fail clearly.
#include "engine/common/error.h"
#include "engine/image/collaborators.h"

namespace zezido::image {

RgbaImage gifFrameAt(const SharedBytes&, double, GifFrameTiming) {
  fail("GIF sources cannot be read in this build.");
}

}  // namespace zezido::image
