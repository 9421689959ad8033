#pragma once
// The two steps of the image pipeline that other subsystems carry out: frames of animated GIF
// sources (engine/gif) and WebP/AVIF through the image codec worker (engine/codec). Kept behind
// this small interface so the pipeline reads the same whichever way they are provided.

#include <cstdint>
#include <memory>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/common/rgba.h"

namespace zezido::image {

enum class GifFrameTiming {
  kPlayback = 1,  // delays below 2 centiseconds count as 0.1 s, as browsers play them
  kExact = 2,     // the stored delays as they are
};

// The frames of one opened GIF file. Intake opens the file once and the item carries this
// object, so every frame drawn for the item reads that one source (a later time continues from
// the frame already drawn). Thread-safe: frameAt may be called from any thread.
class GifFrameSource {
 public:
  virtual ~GifFrameSource() = default;
  // The frame shown at `timeSeconds`, at the GIF's screen size.
  virtual RgbaImage frameAt(double timeSeconds, GifFrameTiming timing) const = 0;
};

// The frame of a GIF file shown at `timeSeconds`, at the GIF's screen size, from a source opened
// for this call only (for single reads of files that carry no GifFrameSource).
RgbaImage gifFrameAt(const SharedBytes& file, double timeSeconds, GifFrameTiming timing);

enum class WebImageFormat { kWebp = 1, kAvif };
enum class WebpCompression { kLossy = 1, kLossless };

// Encodes straight RGBA as WebP or AVIF in the codec worker. `qualityPercent` is 1–100;
// `compression` applies to WebP only. Fails with the worker's messages; AbortError "Aborted" on
// cancel.
Bytes encodeWithCodecWorker(const RgbaImage& picture, WebImageFormat format, int qualityPercent,
                            WebpCompression compression, const CancelToken& cancel);
// Encodes the picture of a JPEG file as WebP or AVIF in the codec worker, which decodes the file
// itself (upright, as decodeJpeg): the same bytes as encodeWithCodecWorker(decodeJpeg(file)),
// without the decoded pixels in this process. Fails as encodeWithCodecWorker, and with "Image
// cannot be decoded." for bytes that do not decode.
Bytes encodeJpegFileWithCodecWorker(const SharedBytes& file, WebImageFormat format,
                                    int qualityPercent, WebpCompression compression,
                                    const CancelToken& cancel);
// The most pixels the codec worker encodes.
inline constexpr std::int64_t kMaxWorkerEncodePixels = 16'000'000;

// Decodes a WebP or AVIF file in the codec worker.
RgbaImage decodeWithCodecWorker(const SharedBytes& file, WebImageFormat format,
                                const CancelToken& cancel);

}  // namespace zezido::image
