// WebP and AVIF through the image codec worker of engine/codec.
#include "engine/codec/image_codec.h"
#include "engine/common/error.h"
#include "engine/image/collaborators.h"

namespace zezido::image {
namespace {

// encodeJpegPicture compares against kMaxWorkerEncodePixels before calling the worker, so that
// value must equal the worker's own ceiling. The build fails if the two ever differ.
static_assert(kMaxWorkerEncodePixels == codec::kMaxEncodePixels);

// Every value other than kAvif maps to WebP; WebImageFormat has only these two values.
codec::CodecFormat codecFormat(WebImageFormat format) {
  return format == WebImageFormat::kAvif ? codec::CodecFormat::kAvif : codec::CodecFormat::kWebp;
}

codec::Compression codecCompression(WebpCompression compression) {
  return compression == WebpCompression::kLossless ? codec::Compression::kLossless
                                                   : codec::Compression::kLossy;
}

}  // namespace

Bytes encodeWithCodecWorker(const RgbaImage& picture, WebImageFormat format, int qualityPercent,
                            WebpCompression compression, const CancelToken& cancel) {
  // Only the encoded bytes of the worker's result are returned.
  return codec::encodeWithCodecWorker(picture, codecFormat(format), qualityPercent,
                                      codecCompression(compression), cancel)
      .bytes;
}

Bytes encodeJpegFileWithCodecWorker(const SharedBytes& file, WebImageFormat format,
                                    int qualityPercent, WebpCompression compression,
                                    const CancelToken& cancel) {
  // A null file gets the decode message here, before it is dereferenced.
  if (!file) fail("Image cannot be decoded.");
  return codec::encodeJpegFileWithCodecWorker(*file, codecFormat(format), qualityPercent,
                                              codecCompression(compression), cancel)
      .bytes;
}

RgbaImage decodeWithCodecWorker(const SharedBytes& file, WebImageFormat format,
                                const CancelToken& cancel) {
  // The file is dereferenced without a check. decodeImage, the caller shown, rejects null and
  // empty files before it gets here.
  return codec::decodeWithCodecWorker(*file, codecFormat(format), cancel);
}

}  // namespace zezido::image
