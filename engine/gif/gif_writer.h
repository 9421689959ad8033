#pragma once
// A GIF89a stream written into a buffer of fixed capacity. giflib does the LZW coding and the
// block layout; this class fixes what the format leaves open: one global colour table (the
// palette), background index 0, the loop extension only when a loop count is given, and full
// frames at (0, 0) with no local table. One writer per export; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/gif/gif_handles.h"

namespace zezido::gif {

// The disposal method as stored in the graphic control extension (wire values).
enum class GifDisposal : int {
  kUnspecified = 0,
  kKeep = 1,
  kRestoreBackground = 2,
  kRestorePrevious = 3,
};

struct GifFrameOptions {
  int delayCentiseconds = 0;
  GifDisposal disposal = GifDisposal::kUnspecified;
  std::optional<int> transparentIndex;  // none: the frame is opaque
};

// The message of every failure caused by the buffer ceiling.
inline constexpr std::string_view kGifBufferLimitMessage =
    "GIF exceeds the prototype buffer limit (up to 30 MB).";
inline constexpr std::size_t kGifMaxBufferBytes = 30'000'000;

class GifWriter {
 public:
  // `palette` holds 2 to 256 entries (a power of two) of 0xRRGGBB. `loopCount`: none writes no
  // loop extension (plays once), 0 loops forever, n repeats n times. Writes the header, the
  // screen descriptor, the colour table and the loop extension at once.
  GifWriter(int width, int height, std::span<const std::uint32_t> palette,
            std::optional<int> loopCount, std::size_t capacityBytes);
  GifWriter(const GifWriter&) = delete;
  GifWriter& operator=(const GifWriter&) = delete;
  ~GifWriter();

  // Adds one full-screen frame; `indices` holds width × height palette indices (giflib masks
  // them in place to the palette's bit depth). Fails with kGifBufferLimitMessage when the data
  // would not fit, or when the stream has reached the last byte of the buffer afterwards.
  void addFrame(std::span<std::uint8_t> indices, const GifFrameOptions& options);

  // Bytes written so far.
  std::size_t position() const noexcept { return data_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

  // Writes the trailer and hands over the stream. The writer is finished afterwards.
  Bytes finish();

 private:
  static int write(GifFileType* file, const GifByteType* bytes, int size);
  [[noreturn]] void failWrite(const char* step) const;

  int width_ = 0;
  int height_ = 0;
  std::size_t capacity_ = 0;
  bool overflowed_ = false;
  Bytes data_;  // must outlive gif_ (closing writes through the callback)
  GifEncoderPtr gif_;
};

}  // namespace zezido::gif
