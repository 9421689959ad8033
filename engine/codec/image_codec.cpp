/*
 * Both ends of the image codec worker exchange. runImageCodec sends a JSON header and one buffer
 * through runWorker. In the child process, serveImageCodec parses that header and passes it to
 * serveEncode or serveDecode, which reply with one buffer (decode also sends a JSON header with
 * the picture size). The caller then checks the reply's shape before trusting it. Encode takes raw
 * RGBA or a whole JPEG file. A JPEG bound for AVIF can skip RGB when its samples are upright
 * YCbCr. The three public wrappers only fill in the request.
 */
#include "engine/codec/image_codec.h"

#include <nlohmann/json.hpp>

#include "engine/codec/jpeg.h"
#include "engine/common/error.h"

namespace zezido::codec {
namespace {

using nlohmann::json;

// An unknown format word fails with the decode message, for encode requests as well.
CodecFormat parseFormat(const std::string& word) {
  if (word == "webp") return CodecFormat::kWebp;
  if (word == "avif") return CodecFormat::kAvif;
  fail(kDecodeFailedMessage);
}

// Size, quality and compression are sent only for encode. "source" appears only for a JPEG file,
// and the worker treats its absence as raw RGBA.
json requestHeader(const ImageCodecRequest& request) {
  json header = {{"op", request.op == CodecOp::kEncode ? "encode" : "decode"},
                 {"format", codecFormatWord(request.format)}};
  if (request.op == CodecOp::kEncode) {
    header["width"] = request.width;
    header["height"] = request.height;
    header["quality"] = request.quality;
    header["lossless"] = request.compression == Compression::kLossless;
    if (request.source == EncodeSource::kJpegFile) header["source"] = "jpeg";
  }
  return header;
}

// The picture of a JPEG source, decoded here; the size limit is checked from its header first.
RgbaImage decodeJpegSource(const Bytes& file, int width, int height) {
  // The limit is checked on the size stored in the JPEG header, before decodeJpeg allocates the
  // pixels.
  const auto checkSize = [](int storedWidth, int storedHeight) {
    if (static_cast<std::int64_t>(storedWidth) * storedHeight > kMaxEncodePixels) {
      fail(kEncodeLimitMessage);
    }
  };
  RgbaImage image = decodeJpeg(file, checkSize, kSourceDecodeFailedMessage);
  // The decoded picture must match the width and height sent in the request header.
  if (image.width != width || image.height != height) fail("Image encoding failed.");
  return image;
}

// Worker side of "encode": the size limit comes before anything is allocated or loaded.
worker::Message serveEncode(const json& header, Bytes data) {
  const int width = header.at("width").get<int>();
  const int height = header.at("height").get<int>();
  // The product is taken in 64 bits: 50000 × 50000 = 2.5e9 would overflow an int. A negative
  // dimension gives a negative product and passes here, but it is refused just below.
  if (static_cast<std::int64_t>(width) * height > kMaxEncodePixels) fail(kEncodeLimitMessage);
  const bool jpegSource = header.value("source", std::string()) == "jpeg";
  if (width <= 0 || height <= 0 ||
      (!jpegSource && data.size() != static_cast<std::size_t>(width) * height * 4)) {
    fail("Image encoding failed.");
  }
  const int quality = header.at("quality").get<int>();
  const CodecFormat format = parseFormat(header.at("format").get<std::string>());
  worker::Message reply;
  if (jpegSource && format == CodecFormat::kAvif) {
    // An upright YCbCr JPEG is already in the encoder's colour space: its planes go in as they
    // are decoded (chroma brought to 4:2:0), without the round trip through RGB (what avifenc
    // does with a 4:2:0 file too).
    const std::optional<JpegHeader> stored = readJpegHeader(data);
    // Only an AVIF target with YCbCr samples and orientation 1 takes the plane path. Every other
    // JPEG falls through to the RGBA decode below.
    if (stored && stored->ycbcr && stored->orientation == 1) {
      if (static_cast<std::int64_t>(stored->width) * stored->height > kMaxEncodePixels) {
        fail(kEncodeLimitMessage);
      }
      if (stored->width != width || stored->height != height) fail("Image encoding failed.");
      // The file is freed inside `fill`, after its planes were written and before encodeAvifImage
      // runs.
      reply.buffers.push_back(encodeAvifYuv420(width, height, quality, [&](const Yuv420Planes& planes) {
        decodeJpegYuv420(data, planes, kSourceDecodeFailedMessage);
        Bytes().swap(data);  // the file is no longer needed while the encoder works
      }));
      return reply;
    }
  }
  RgbaImage image;
  if (jpegSource) {
    image = decodeJpegSource(data, width, height);
    Bytes().swap(data);  // the file is no longer needed while the encoder works
  } else {
    image.width = width;
    image.height = height;
    // Raw pixels are moved into the picture, not copied, and the encode overloads then free them
    // early.
    image.pixels = std::move(data);
  }
  // The picture is handed over: its memory is freed as soon as the encoder has its own copy.
  reply.buffers.push_back(format == CodecFormat::kWebp
                              ? encodeWebp(std::move(image), quality,
                                           header.at("lossless").get<bool>() ? Compression::kLossless
                                                                             : Compression::kLossy)
                              : encodeAvif(std::move(image), quality));
  return reply;
}

worker::Message serveDecode(const json& header, const Bytes& file) {
  // Decoding uses its own pixel limit, and an oversized picture fails with the ordinary decode
  // message.
  const auto checkSize = [](int width, int height) {
    if (static_cast<std::int64_t>(width) * height > kMaxDecodePixels) fail(kDecodeFailedMessage);
  };
  const CodecFormat format = parseFormat(header.at("format").get<std::string>());
  RgbaImage image = format == CodecFormat::kWebp ? decodeWebp(file, checkSize, kDecodeFailedMessage)
                                                 : decodeAvif(file, checkSize, kDecodeFailedMessage);
  worker::Message reply;
  // The size travels in the reply header so that runImageCodec can check the buffer length against
  // it.
  reply.header = json{{"width", image.width}, {"height", image.height}}.dump();
  reply.buffers.push_back(std::move(image.pixels));
  return reply;
}

}  // namespace

std::string_view codecFormatWord(CodecFormat format) {
  return format == CodecFormat::kWebp ? "webp" : "avif";
}

// Every request needs exactly one buffer. An "op" other than encode or decode fails as malformed,
// and header.at throws if a required key is missing.
worker::Message serveImageCodec(worker::Message request, worker::ReplyChannel&) {
  const json header = json::parse(request.header);
  if (request.buffers.size() != 1) fail("Image codec request is malformed.");
  if (header.at("op") == "encode") return serveEncode(header, std::move(request.buffers[0]));
  if (header.at("op") == "decode") return serveDecode(header, request.buffers[0]);
  fail("Image codec request is malformed.");
}

ImageCodecResponse runImageCodec(const ImageCodecRequest& request, const CancelToken& cancel,
                                 const ImageCodecCallOptions& options) {
  worker::Request message;
  message.header = requestHeader(request).dump();
  message.buffers.push_back(request.data);

  worker::CallOptions call;
  call.timeout = options.timeout;
  call.timeoutMessage = kTimedOutMessage;
  call.failureMessage = kWorkerFailedMessage;
  call.onStarted = options.onWorkerStarted;
  // The largest legitimate reply: a 24-megapixel RGBA picture, plus room for its header.
  call.maxReplyBytes = static_cast<std::size_t>(kMaxDecodePixels) * 4 + 4096;

  worker::Message reply = worker::runWorker(kImageCodecWorkerKind, message, cancel, call);
  // Both operations must reply with exactly one buffer.
  if (reply.buffers.size() != 1) fail(kWorkerFailedMessage);
  ImageCodecResponse response;
  if (request.op == CodecOp::kEncode) {
    if (reply.buffers[0].empty()) fail("Image encoding failed.");
    response.bytes = std::move(reply.buffers[0]);
    return response;
  }
  // The parse does not throw: a malformed header gives a non-object value and fails as a worker
  // failure.
  const json header = json::parse(reply.header, nullptr, /*allow_exceptions=*/false);
  if (!header.is_object() || !header.contains("width") || !header.contains("height")) {
    fail(kWorkerFailedMessage);
  }
  // A width or height that is not an integer becomes 0 and is refused below. The buffer must then
  // be exactly width × height × 4 bytes, computed in size_t.
  const int width = header["width"].is_number_integer() ? header["width"].get<int>() : 0;
  const int height = header["height"].is_number_integer() ? header["height"].get<int>() : 0;
  if (width <= 0 || height <= 0 ||
      reply.buffers[0].size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    fail(kWorkerFailedMessage);
  }
  response.image.width = width;
  response.image.height = height;
  response.image.pixels = std::move(reply.buffers[0]);
  return response;
}

EncodedImage encodeWithCodecWorker(const RgbaImage& surface, CodecFormat format, int quality,
                                   Compression compression, const CancelToken& cancel,
                                   const ImageCodecCallOptions& options) {
  ImageCodecRequest request;
  request.op = CodecOp::kEncode;
  request.format = format;
  request.width = surface.width;
  request.height = surface.height;
  request.quality = quality;
  request.compression = compression;
  request.data = surface.pixels;
  ImageCodecResponse response = runImageCodec(request, cancel, options);
  return EncodedImage{std::move(response.bytes), "image/" + std::string(codecFormatWord(format))};
}

EncodedImage encodeJpegFileWithCodecWorker(ByteView jpeg, CodecFormat format, int quality,
                                           Compression compression, const CancelToken& cancel,
                                           const ImageCodecCallOptions& options) {
  // The header is read here so that the request carries the upright size. An unreadable JPEG fails
  // before any worker starts.
  const std::optional<JpegHeader> header = readJpegHeader(jpeg);
  if (!header) fail(kSourceDecodeFailedMessage);
  ImageCodecRequest request;
  request.op = CodecOp::kEncode;
  request.format = format;
  request.source = EncodeSource::kJpegFile;
  request.width = header->uprightWidth();
  request.height = header->uprightHeight();
  request.quality = quality;
  request.compression = compression;
  request.data = jpeg;
  ImageCodecResponse response = runImageCodec(request, cancel, options);
  return EncodedImage{std::move(response.bytes), "image/" + std::string(codecFormatWord(format))};
}

RgbaImage decodeWithCodecWorker(ByteView file, CodecFormat format, const CancelToken& cancel,
                                const ImageCodecCallOptions& options) {
  ImageCodecRequest request;
  request.op = CodecOp::kDecode;
  request.format = format;
  request.data = file;
  // The image is moved out of the temporary response rather than copied.
  return std::move(runImageCodec(request, cancel, options).image);
}

}  // namespace zezido::codec
