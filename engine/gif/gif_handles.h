#pragma once
// RAII owners for giflib's handles: one named deleter per kind, one factory per owner.

#include <gif_lib.h>

#include <memory>

namespace zezido::gif {

// An encoder opened with EGifOpen. Closing writes the trailer through the output callback, so
// the callback's target must outlive this owner.
struct GifEncoderDeleter {
  void operator()(GifFileType* file) const noexcept {
    int error = 0;
    EGifCloseFile(file, &error);
  }
};
// A decoder opened with DGifOpen. The input callback's source must outlive this owner.
struct GifDecoderDeleter {
  void operator()(GifFileType* file) const noexcept {
    int error = 0;
    DGifCloseFile(file, &error);
  }
};
struct GifColorMapDeleter {
  void operator()(ColorMapObject* map) const noexcept { GifFreeMapObject(map); }
};

using GifEncoderPtr = std::unique_ptr<GifFileType, GifEncoderDeleter>;
using GifDecoderPtr = std::unique_ptr<GifFileType, GifDecoderDeleter>;
using GifColorMapPtr = std::unique_ptr<ColorMapObject, GifColorMapDeleter>;

}  // namespace zezido::gif
