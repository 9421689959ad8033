#pragma once
// Animated GIF inputs: opened once per file and timing mode, then played frame by frame into
// RGBA surfaces. Intake opens a file's source once and the item carries it (as the image
// pipeline's GifFrameSource), so previews, thumbnails, frame grabbing and exports draw from it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/rgba.h"
#include "engine/gif/gif_writer.h"

namespace zezido::gif {

// How stored frame delays become times.
enum class GifTiming {
  kPlayback = 1,  // delays below 2 centiseconds count as 0.1 s, as browsers play them
  kExact = 2,     // the stored delays as they are
};

inline constexpr std::string_view kGifSourceLimitsMessage =
    "GIF inputs support up to 4 megapixels and 600 frames.";
inline constexpr std::string_view kGifInvalidFramesMessage =
    "This GIF has invalid frames or is too large to decode here.";

struct GifRgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  bool operator==(const GifRgba&) const = default;
};

struct GifFrameInfo {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int delayCentiseconds = 0;  // as stored
  GifDisposal disposal = GifDisposal::kUnspecified;
  std::optional<int> transparentIndex;
  double endSeconds = 0;  // the previous frame's end plus this frame's delay (timing rule applied)
  std::size_t descriptorOffset = 0;  // where the image descriptor starts in the file
};

// One opened GIF. The facts are fixed at construction and may be read from any thread; draw()
// is thread-safe (one lock around the working buffer), so a source may be shared by previews,
// thumbnails and exports. It keeps the file's bytes alive.
class AnimatedGifSource {
 public:
  // Parses the whole structure (no pixel decoding) and applies the checks. Fails with
  // kGifSourceLimitsMessage or kGifInvalidFramesMessage.
  AnimatedGifSource(SharedBytes file, GifTiming timing);
  AnimatedGifSource(const AnimatedGifSource&) = delete;
  AnimatedGifSource& operator=(const AnimatedGifSource&) = delete;

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  int frameCount() const noexcept { return static_cast<int>(frames_.size()); }
  double durationSeconds() const noexcept { return durationSeconds_; }
  const std::vector<GifFrameInfo>& frames() const noexcept { return frames_; }
  // The header's background colour, opaque; none when any frame uses transparency or the
  // header names no valid colour ("clear" then means transparent black).
  const std::optional<GifRgba>& background() const noexcept { return background_; }
  GifTiming timing() const noexcept { return timing_; }
  const SharedBytes& file() const noexcept { return file_; }

  // The frame shown at `timeSeconds`: the first whose end time is later, else the last.
  int frameIndexAt(double timeSeconds) const noexcept;

  // Puts the frame shown at `timeSeconds` into `surface`, resizing it to the screen size when it
  // differs. Frames are composited in order (disposal 1, 2 and 3, transparency); requests in time
  // order decode each frame once, an earlier time replays from the first frame.
  void draw(RgbaImage& surface, double timeSeconds);
  RgbaImage frameAt(double timeSeconds);

 private:
  void clearRect(int left, int top, int width, int height);
  void decodeFrame(int index);

  SharedBytes file_;
  GifTiming timing_ = GifTiming::kPlayback;
  int width_ = 0;
  int height_ = 0;
  double durationSeconds_ = 0;
  std::vector<GifFrameInfo> frames_;
  std::optional<GifRgba> background_;

  std::mutex mutex_;  // guards everything below
  RgbaImage buffer_;  // the whole screen; empty until first use
  int heldFrame_ = -1;
  std::optional<RgbaImage> savedCopy_;  // for restore-to-previous (disposal 3)
};

}  // namespace zezido::gif
