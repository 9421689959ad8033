#pragma once
// The image codec worker: WebP and AVIF encoding and decoding in a child process (see
// engine/worker), so that a long encode can be abandoned at any time and a codec crash cannot
// take the application down. One worker per call; nothing is cached between calls.
//
// Failures (EngineError):
//   "Web image encoding is limited to 16 megapixels; resize the image first."  encode > 16 MP
//   "Image decode failed or exceeds 24 megapixels."                              decode
//   "Image encoding failed."                                                     empty result
//   "Image codec timed out. Try smaller dimensions."                             after 90 s
//   AbortError "Aborted"                                                         cancel (before or during)
//   "Image codec worker failed." (or the crash's own text)                       worker crash
//   "Image cannot be decoded."                          encode of a JPEG file that does not decode

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/codec/codecs.h"
#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/common/rgba.h"
#include "engine/worker/worker.h"

namespace zezido::codec {

inline constexpr std::string_view kImageCodecWorkerKind = "image-codec";
inline constexpr std::chrono::milliseconds kImageCodecTimeout{90'000};
inline constexpr std::int64_t kMaxEncodePixels = 16'000'000;
inline constexpr std::int64_t kMaxDecodePixels = 24'000'000;

inline constexpr const char* kEncodeLimitMessage =
    "Web image encoding is limited to 16 megapixels; resize the image first.";
inline constexpr const char* kDecodeFailedMessage = "Image decode failed or exceeds 24 megapixels.";
inline constexpr const char* kTimedOutMessage = "Image codec timed out. Try smaller dimensions.";
inline constexpr const char* kWorkerFailedMessage = "Image codec worker failed.";
// The image pipeline's own decode failure, for a JPEG source the worker decodes.
inline constexpr const char* kSourceDecodeFailedMessage = "Image cannot be decoded.";

enum class CodecFormat { kWebp, kAvif };
std::string_view codecFormatWord(CodecFormat format);  // "webp", "avif"

enum class CodecOp { kEncode, kDecode };

// What an encode request carries: the picture's RGBA pixels, or a JPEG file that the worker
// decodes (upright, as decodeJpeg in jpeg.h) and encodes as it is.
enum class EncodeSource { kRgba, kJpegFile };

struct ImageCodecRequest {
  CodecOp op = CodecOp::kEncode;
  CodecFormat format = CodecFormat::kWebp;
  int width = 0;   // encode
  int height = 0;  // encode
  int quality = 75;                                 // encode, 1 to 100
  Compression compression = Compression::kLossy;   // encode; AVIF ignores it
  EncodeSource source = EncodeSource::kRgba;       // encode
  // encode: width × height × 4 bytes of RGBA, or the JPEG file (whose upright size must be
  // width × height); decode: the file. Borrowed for the call: written to the worker straight from
  // this memory, so it must stay valid until the call returns.
  ByteView data;
};

struct ImageCodecResponse {
  Bytes bytes;      // encode: the encoded file
  RgbaImage image;  // decode: the picture
};

// How a call is run. The defaults are the product's; tests shorten the time-out and watch spawns.
struct ImageCodecCallOptions {
  std::chrono::milliseconds timeout = kImageCodecTimeout;
  std::function<void(int pid)> onWorkerStarted;
};

// Starts a worker, sends the request, returns its response. Thread-safe; calls run in parallel,
// each in its own worker.
ImageCodecResponse runImageCodec(const ImageCodecRequest& request, const CancelToken& cancel,
                                 const ImageCodecCallOptions& options = {});

struct EncodedImage {
  Bytes bytes;
  std::string mimeType;  // "image/webp" or "image/avif"
};

// Encodes the surface's RGBA pixels (sent to the worker straight from `surface`).
EncodedImage encodeWithCodecWorker(const RgbaImage& surface, CodecFormat format, int quality,
                                   Compression compression, const CancelToken& cancel,
                                   const ImageCodecCallOptions& options = {});

// Encodes a JPEG file's picture (decoded in the worker, upright by its EXIF orientation): the
// same bytes as encodeWithCodecWorker on codec::decodeJpeg's picture, but the decoded pixels
// never pass through the calling process. The size limit is checked from the header before the
// pixels are decoded; bytes that do not decode fail with kSourceDecodeFailedMessage.
EncodedImage encodeJpegFileWithCodecWorker(ByteView jpeg, CodecFormat format, int quality,
                                           Compression compression, const CancelToken& cancel,
                                           const ImageCodecCallOptions& options = {});

// Decodes a WebP or AVIF file into a new picture of the decoded size.
RgbaImage decodeWithCodecWorker(ByteView file, CodecFormat format, const CancelToken& cancel = {},
                                const ImageCodecCallOptions& options = {});

// Worker side: serves one request inside the child (listed in the worker kinds table).
worker::Message serveImageCodec(worker::Message request, worker::ReplyChannel& channel);

}  // namespace zezido::codec
