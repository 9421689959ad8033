#pragma once
// RAII owners for libheif's handles, shared by the image decoder and the still inspector. Header
// only: users link libheif themselves.

#include <libheif/heif.h>

#include <memory>

namespace zezido::media {

struct HeifContextDeleter {
  void operator()(heif_context* context) const noexcept { heif_context_free(context); }
};
struct HeifHandleDeleter {
  void operator()(heif_image_handle* handle) const noexcept { heif_image_handle_release(handle); }
};
struct HeifImageDeleter {
  void operator()(heif_image* image) const noexcept { heif_image_release(image); }
};

using HeifContextPtr = std::unique_ptr<heif_context, HeifContextDeleter>;
using HeifHandlePtr = std::unique_ptr<heif_image_handle, HeifHandleDeleter>;
using HeifImagePtr = std::unique_ptr<heif_image, HeifImageDeleter>;

}  // namespace zezido::media
