// WebP and AVIF through the image codec worker of engine/codec.
#include "engine/codec/image_codec.h"
#include "engine/image/collaborators.h"

namespace zezido::image {
namespace {

codec::CodecFormat codecFormat(WebImageFormat format) {
  return format == WebImageFormat::kAvif ? codec::CodecFormat::kAvif : codec::CodecFormat::kWebp;
}

}  // namespace

Bytes encodeWithCodecWorker(const RgbaImage& picture, WebImageFormat format, int qualityPercent,
                            WebpCompression compression, const CancelToken& cancel) {
  const codec::Compression mode = compression == WebpCompression::kLossless
                                      ? codec::Compression::kLossless
                                      : codec::Compression::kLossy;
  return codec::encodeWithCodecWorker(picture, codecFormat(format), qualityPercent, mode, cancel)
      .bytes;
}

RgbaImage decodeWithCodecWorker(const SharedBytes& file, WebImageFormat format,
                                const CancelToken& cancel) {
  return codec::decodeWithCodecWorker(*file, codecFormat(format), cancel);
}

}  // namespace zezido::image
