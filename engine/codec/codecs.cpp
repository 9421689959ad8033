/*
 * Wraps libwebp and libavif for RGBA pictures. Before encoding, the pixels are checked and loaded
 * into the library's own picture: ARGB or YUV for WebP, 8-bit YUV 4:2:0 for AVIF. Then the
 * `imported` callback runs, which lets the rvalue overloads free the source pixels before encoding
 * starts. Both AVIF paths, from RGBA and from YUV planes, share encodeAvifImage's settings.
 * Decoders read the header, call `checkSize` before allocating the RgbaImage, and decode straight
 * into it. The RAII wrappers release every library object on every path, including when fail()
 * throws.
 */
#include "engine/codec/codecs.h"

#include <avif/avif.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/common/error.h"

namespace zezido::codec {
namespace {

constexpr const char* kEncodeFailed = "Image encoding failed.";

// Frees the picture's internal buffers and then the heap-allocated struct itself.
struct WebpPictureDeleter {
  void operator()(WebPPicture* picture) const noexcept {
    WebPPictureFree(picture);
    delete picture;
  }
};
using WebpPicturePtr = std::unique_ptr<WebPPicture, WebpPictureDeleter>;

// The picture is owned from the start, so it is freed even if WebPPictureInit fails and fail()
// throws.
WebpPicturePtr makeWebpPicture() {
  auto picture = WebpPicturePtr(new WebPPicture);
  if (!WebPPictureInit(picture.get())) fail(kEncodeFailed);
  return picture;
}

struct AvifImageDeleter {
  void operator()(avifImage* image) const noexcept { avifImageDestroy(image); }
};
using AvifImagePtr = std::unique_ptr<avifImage, AvifImageDeleter>;

struct AvifEncoderDeleter {
  void operator()(avifEncoder* encoder) const noexcept { avifEncoderDestroy(encoder); }
};
using AvifEncoderPtr = std::unique_ptr<avifEncoder, AvifEncoderDeleter>;

struct AvifDecoderDeleter {
  void operator()(avifDecoder* decoder) const noexcept { avifDecoderDestroy(decoder); }
};
using AvifDecoderPtr = std::unique_ptr<avifDecoder, AvifDecoderDeleter>;

// Owns the bytes libavif wrote.
struct AvifRwData {
  // Copying is deleted so that avifRWDataFree runs once, from the single owner.
  avifRWData data = AVIF_DATA_EMPTY;
  AvifRwData() = default;
  AvifRwData(const AvifRwData&) = delete;
  AvifRwData& operator=(const AvifRwData&) = delete;
  ~AvifRwData() { avifRWDataFree(&data); }
};

// libwebp writer that appends straight into our buffer.
int appendToBytes(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
  // `custom_ptr` is set to the output buffer just before WebPEncode. Returning 1 tells libwebp to
  // keep writing.
  auto* out = static_cast<Bytes*>(picture->custom_ptr);
  out->insert(out->end(), data, data + size);
  return 1;
}

// Refuses empty images and pixel buffers not exactly width × height × 4 bytes. For example,
// 160×120 needs 76800 bytes.
void checkPixels(const RgbaImage& image) {
  if (image.empty() || image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    fail(kEncodeFailed);
  }
}

}  // namespace

// Rounds (100 − quality) × 63 / 100 to the nearest integer. Quality 100 gives 0, 50 gives (3150 +
// 50) / 100 = 32, 1 gives (6237 + 50) / 100 = 62, and anything at or below 0 gives 63.
int avifQuantizerForQuality(int quality) {
  const int clamped = std::clamp(quality, 0, 100);
  return ((100 - clamped) * 63 + 50) / 100;
}

namespace {

// `imported` runs once the encoder holds its own copy of the picture (the caller may then free
// the pixels).
Bytes encodeWebpPicture(const RgbaImage& image, int quality, Compression compression,
                        const std::function<void()>& imported) {
  checkPixels(image);
  WebPConfig config;
  if (!WebPConfigInit(&config)) fail(kEncodeFailed);
  config.quality = static_cast<float>(std::clamp(quality, 0, 100));
  config.lossless = compression == Compression::kLossless ? 1 : 0;
  config.exact = 1;
  if (!WebPValidateConfig(&config)) fail(kEncodeFailed);

  WebpPicturePtr picture = makeWebpPicture();
  picture->width = image.width;
  picture->height = image.height;
  // Lossless works on ARGB; lossy imports straight to YUV (what cwebp does too).
  picture->use_argb = config.lossless;
  // After a successful import the picture holds its own ARGB or YUV copy, so `imported` may free
  // the source pixels.
  if (!WebPPictureImportRGBA(picture.get(), image.pixels.data(), static_cast<int>(image.stride()))) {
    fail(kEncodeFailed);
  }
  imported();
  Bytes out;
  picture->writer = appendToBytes;
  picture->custom_ptr = &out;
  // An encode that succeeds but writes no bytes counts as a failure as well.
  if (!WebPEncode(&config, picture.get()) || out.empty()) fail(kEncodeFailed);
  return out;
}

// Encodes `yuv` with the product's AVIF settings.
Bytes encodeAvifImage(const avifImage* yuv, int quality) {
  AvifEncoderPtr encoder(avifEncoderCreate());
  if (!encoder) fail(kEncodeFailed);
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->speed = 8;
  const int quantizer = avifQuantizerForQuality(quality);
  // Setting the minimum and maximum quantizer equal pins the colour quantizer to the one value
  // derived from the quality.
  encoder->minQuantizer = quantizer;
  encoder->maxQuantizer = quantizer;
  encoder->minQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;  // alpha quality 100
  encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  encoder->tileRowsLog2 = 0;
  encoder->tileColsLog2 = 0;

  AvifRwData output;
  // `output` frees libavif's buffer when it leaves scope, after its bytes were copied into the
  // returned Bytes.
  if (avifEncoderWrite(encoder.get(), yuv, &output.data) != AVIF_RESULT_OK || output.data.size == 0) {
    fail(kEncodeFailed);
  }
  return Bytes(output.data.data, output.data.data + output.data.size);
}

Bytes encodeAvifPicture(const RgbaImage& image, int quality, const std::function<void()>& imported) {
  checkPixels(image);
  AvifImagePtr yuv(avifImageCreate(static_cast<std::uint32_t>(image.width),
                                   static_cast<std::uint32_t>(image.height), 8, AVIF_PIXEL_FORMAT_YUV420));
  if (!yuv) fail(kEncodeFailed);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, yuv.get());
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.pixels = const_cast<std::uint8_t*>(image.pixels.data());  // read only by RGBToYUV
  rgb.rowBytes = static_cast<std::uint32_t>(image.stride());
  // After conversion the YUV image holds all the samples the encoder needs. That is why `imported`
  // runs only here.
  if (avifImageRGBToYUV(yuv.get(), &rgb) != AVIF_RESULT_OK) fail(kEncodeFailed);
  imported();
  return encodeAvifImage(yuv.get(), quality);
}

}  // namespace

Bytes encodeWebp(const RgbaImage& image, int quality, Compression compression) {
  return encodeWebpPicture(image, quality, compression, [] {});
}

Bytes encodeWebp(RgbaImage&& image, int quality, Compression compression) {
  // Swapping with an empty vector releases the pixel memory itself, which clear() would keep as
  // capacity.
  return encodeWebpPicture(image, quality, compression, [&] { Bytes().swap(image.pixels); });
}

Bytes encodeAvif(const RgbaImage& image, int quality) {
  return encodeAvifPicture(image, quality, [] {});
}

Bytes encodeAvif(RgbaImage&& image, int quality) {
  return encodeAvifPicture(image, quality, [&] { Bytes().swap(image.pixels); });
}

Bytes encodeAvifYuv420(int width, int height, int quality,
                       const std::function<void(const Yuv420Planes&)>& fill) {
  // Sizes are checked before the casts to uint32 and before any plane is allocated.
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) fail(kEncodeFailed);
  AvifImagePtr yuv(avifImageCreate(static_cast<std::uint32_t>(width),
                                   static_cast<std::uint32_t>(height), 8, AVIF_PIXEL_FORMAT_YUV420));
  if (!yuv) fail(kEncodeFailed);
  // The colour description stays the library's default, as on the RGB path: full range, matrix
  // unspecified, which libavif and browsers read as BT.601, what JFIF means by YCbCr.
  if (yuv->yuvRange != AVIF_RANGE_FULL) fail(kEncodeFailed);
  if (avifImageAllocatePlanes(yuv.get(), AVIF_PLANES_YUV) != AVIF_RESULT_OK) fail(kEncodeFailed);
  Yuv420Planes planes;
  planes.width = width;
  planes.height = height;
  // The planes start black, so that what `fill` leaves unwritten (the rows after a damaged scan)
  // is the same in every run.
  const int chromaHeight = (height + 1) / 2;
  for (int c = 0; c < 3; ++c) {
    planes.planes[c] = yuv->yuvPlanes[c];
    planes.strides[c] = static_cast<int>(yuv->yuvRowBytes[c]);
    std::memset(planes.planes[c], c == 0 ? 0 : 128,
                static_cast<std::size_t>(planes.strides[c]) * (c == 0 ? height : chromaHeight));
  }
  fill(planes);
  return encodeAvifImage(yuv.get(), quality);
}

RgbaImage decodeWebp(ByteView file, const SizeCheck& checkSize, const char* failureMessage) {
  int width = 0;
  int height = 0;
  // WebPGetInfo reads only the header. That lets `checkSize` refuse the picture before the
  // RgbaImage allocates its pixels.
  if (file.empty() || !WebPGetInfo(file.data(), file.size(), &width, &height) || width <= 0 || height <= 0) {
    fail(failureMessage);
  }
  checkSize(width, height);
  RgbaImage image(width, height);
  // Decodes into the preallocated buffer with its stride. The call fails if the buffer is smaller
  // than the decoded picture needs.
  if (!WebPDecodeRGBAInto(file.data(), file.size(), image.pixels.data(), image.pixels.size(),
                          static_cast<int>(image.stride()))) {
    fail(failureMessage);
  }
  return image;
}

RgbaImage decodeAvif(ByteView file, const SizeCheck& checkSize, const char* failureMessage) {
  AvifDecoderPtr decoder(avifDecoderCreate());
  if (!decoder || file.empty()) fail(failureMessage);
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  if (avifDecoderSetIOMemory(decoder.get(), file.data(), file.size()) != AVIF_RESULT_OK ||
      avifDecoderParse(decoder.get()) != AVIF_RESULT_OK) {
    fail(failureMessage);
  }
  const avifImage* parsed = decoder->image;
  // The size is bounded before the casts to int that pass it to `checkSize`.
  if (parsed->width == 0 || parsed->height == 0 || parsed->width > 65535 || parsed->height > 65535) {
    fail(failureMessage);
  }
  checkSize(static_cast<int>(parsed->width), static_cast<int>(parsed->height));
  // Decodes the first image. The RGBA buffer is then sized from the decoded image's own width and
  // height.
  if (avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK) fail(failureMessage);

  RgbaImage image(static_cast<int>(decoder->image->width), static_cast<int>(decoder->image->height));
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, decoder->image);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;  // any source depth comes out as 8 bits per channel
  rgb.pixels = image.pixels.data();
  rgb.rowBytes = static_cast<std::uint32_t>(image.stride());
  if (avifImageYUVToRGB(decoder->image, &rgb) != AVIF_RESULT_OK) fail(failureMessage);
  return image;
}

}  // namespace zezido::codec
