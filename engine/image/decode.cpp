/*
 * Decodes still images by choosing a decoder from the file's own bytes, falling back to the media
 * type only when the bytes are not recognised. PNG, JPEG, ICO and HEIC decode in process, GIF
 * takes the first frame through gifFrameAt, and WebP and AVIF go to the codec worker. HEIC uses
 * libheif through owning handles, so every early failure releases what was allocated. Sizes are
 * checked against the image limits both before and after decoding, and any picture with a zero
 * side is refused.
 */
#include "engine/image/decode.h"

#include <libheif/heif.h>

#include <cstring>
#include <memory>

#include "engine/common/error.h"
#include "engine/image/collaborators.h"
#include "engine/image/ico.h"
#include "engine/image/still_codecs.h"
#include "engine/media/heif_handles.h"

namespace zezido::image {
namespace {

using media::HeifContextPtr;
using media::HeifHandlePtr;
using media::HeifImagePtr;

// HEIC through libheif when it has an HEVC decoder here; otherwise the HEIC message.
RgbaImage decodeHeic(ByteView bytes) {
  // The decoder check comes first, so a build without HEVC support gives the HEIC message without
  // parsing the file.
  if (!heif_have_decoder_for_format(heif_compression_HEVC)) fail(kHeicMessage);
  HeifContextPtr context(heif_context_alloc());
  if (!context) fail("Out of memory.");
  // The context reads `bytes` without copying them, so the context must not outlive the caller's
  // buffer; it is released when this function returns.
  if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr)
          .code != heif_error_Ok) {
    fail(kHeicMessage);
  }
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) {
    fail(kHeicMessage);
  }
  HeifHandlePtr handle(rawHandle);
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  // The header size is checked before decoding, so an oversized picture is refused before any
  // pixel memory is allocated.
  if (width <= 0 || height <= 0) fail(kImageDecodeMessage);
  if (!fitsImageLimits(width, height)) fail(kImageDimensionsMessage);
  heif_image* rawImage = nullptr;
  // The default options apply the file's rotation and mirroring, so the picture comes upright.
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                        heif_chroma_interleaved_RGBA, nullptr)
          .code != heif_error_Ok) {
    fail(kHeicMessage);
  }
  HeifImagePtr image(rawImage);
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int outWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int outHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
  // Rows are copied one at a time because libheif's stride may include padding past width × 4. A
  // stride smaller than a full RGBA row would make each copy read past its row.
  if (!plane || outWidth <= 0 || outHeight <= 0 || stride < outWidth * 4) fail(kHeicMessage);
  // The size is checked again because the decoded image's size is taken from the image itself, not
  // from the handle.
  if (!fitsImageLimits(outWidth, outHeight)) fail(kImageDimensionsMessage);
  RgbaImage picture(outWidth, outHeight);
  for (int y = 0; y < outHeight; ++y) {
    std::memcpy(picture.at(0, y), plane + static_cast<std::ptrdiff_t>(y) * stride,
                picture.stride());
  }
  return picture;
}

}  // namespace

RgbaImage decodeImage(const SharedBytes& file, std::string_view mimeType,
                      const CancelToken& cancel) {
  // A null or empty file fails here, before sniffing reads any bytes.
  if (!file || file->empty()) fail(kImageDecodeMessage);
  const ByteView bytes(*file);
  StillFormat format = sniffStillFormat(bytes);
  // For example, PNG bytes labelled "image/jpeg" still decode as PNG. The media type matters only
  // when sniffing gives kUnknown.
  if (format == StillFormat::kUnknown) format = stillFormatFromMime(mimeType);
  RgbaImage picture;
  switch (format) {
    case StillFormat::kPng: picture = decodePng(bytes); break;
    case StillFormat::kJpeg: picture = decodeJpeg(bytes); break;
    // Time 0 selects the GIF's first frame.
    case StillFormat::kGif: picture = gifFrameAt(file, 0, GifFrameTiming::kPlayback); break;
    case StillFormat::kIco: {
      // Only a PNG entry is decoded. A largest entry in any other format fails with the decode
      // message.
      const ByteView entry = readLargestIcoImage(bytes);
      if (sniffStillFormat(entry) != StillFormat::kPng) fail(kImageDecodeMessage);
      picture = decodePng(entry);
      break;
    }
    case StillFormat::kWebp:
      picture = decodeWithCodecWorker(file, WebImageFormat::kWebp, cancel);
      break;
    case StillFormat::kAvif:
      picture = decodeWithCodecWorker(file, WebImageFormat::kAvif, cancel);
      break;
    case StillFormat::kHeic: picture = decodeHeic(bytes); break;
    // BMP is recognised but has no decoder here, so it fails like unknown bytes.
    case StillFormat::kBmp:
    case StillFormat::kUnknown: fail(kImageDecodeMessage);
  }
  // This also catches a decoder that returns an empty picture without failing.
  if (picture.width <= 0 || picture.height <= 0) fail(kImageDecodeMessage);
  return picture;
}

Surface imageToSurface(const SharedBytes& file, std::string_view mimeType,
                       const CancelToken& cancel) {
  return Surface::fromRgba(decodeImage(file, mimeType, cancel));
}

}  // namespace zezido::image
