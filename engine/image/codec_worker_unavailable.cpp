// Built when this program has no image codec worker (engine/codec absent): WebP and AVIF fail
// clearly instead of pretending to work.
#include "engine/common/error.h"
#include "engine/image/collaborators.h"

namespace zezido::image {

Bytes encodeWithCodecWorker(const RgbaImage&, WebImageFormat, int, WebpCompression,
                            const CancelToken&) {
  fail("This browser cannot encode the requested image format.");
}

Bytes encodeJpegFileWithCodecWorker(const SharedBytes&, WebImageFormat, int, WebpCompression,
                                    const CancelToken&) {
  fail("This browser cannot encode the requested image format.");
}

RgbaImage decodeWithCodecWorker(const SharedBytes&, WebImageFormat, const CancelToken&) {
  fail("Image cannot be decoded.");
}

}  // namespace zezido::image
