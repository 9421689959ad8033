/*
 * Parses an animated GIF held in memory once, recording each frame's placement, timing, disposal,
 * transparency and descriptor offset without decoding pixels, then composites frames on demand
 * into a screen-sized RGBA buffer. The constructor walks the records with a giflib decoder that
 * reads through readMemory, enforces the screen, frame-count and total-pixel limits, and derives
 * cumulative end times. draw maps a time to a frame with frameIndexAt, then, under the mutex,
 * advances the shared buffer from the last composited frame by applying each predecessor's
 * disposal and calling decodeFrame. decodeFrame opens its own decoder and seeks to the stored
 * offset. Asking for an earlier time clears the buffer and replays from frame 0.
 */
#include "engine/gif/gif_source.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "engine/common/error.h"
#include "engine/gif/gif_handles.h"

namespace zezido::gif {
namespace {

// 2001 × 2000 is 4,002,000 pixels, so that screen is refused while 2000 × 2000 passes.
constexpr std::int64_t kMaxScreenPixels = 4'000'000;
constexpr int kMaxFrames = 600;
// A cumulative limit over all frame rectangles: 40 full 2000 × 2000 frames reach exactly 160 M and
// pass, while 41 frames exceed it.
constexpr std::int64_t kMaxTotalFramePixels = 160'000'000;

// giflib reads through this callback; it does no buffering of its own, so `position` is exactly
// where the stream stands, which is how frames are found again later.
struct MemoryReader {
  const Bytes* bytes = nullptr;
  std::size_t position = 0;
};

// Copies at most `size` bytes from the current position and returns the count. It returns 0 at the
// end of the data or for a non-positive request, and giflib then sees a short read.
int readMemory(GifFileType* file, GifByteType* buffer, int size) {
  auto* reader = static_cast<MemoryReader*>(file->UserData);
  if (size <= 0 || reader->position >= reader->bytes->size()) return 0;
  const auto count =
      std::min(static_cast<std::size_t>(size), reader->bytes->size() - reader->position);
  std::memcpy(buffer, reader->bytes->data() + reader->position, count);
  reader->position += count;
  return static_cast<int>(count);
}

// Opening makes giflib read the header and screen descriptor through `reader`, leaving
// `reader.position` past them. A null result means the header was unreadable; the error code is
// dropped.
GifDecoderPtr openDecoder(MemoryReader& reader) {
  int error = 0;
  return GifDecoderPtr(DGifOpen(&reader, &readMemory, &error));
}

// Skips the LZW data of the image whose descriptor was just read. False when the data ends early.
bool skipImageData(GifFileType* gif) {
  int codeSize = 0;
  GifByteType* block = nullptr;
  // DGifGetCode hands back the first data block, and each DGifGetCodeNext the next one, until a
  // null block marks the end of the image data.
  if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) return false;
  while (block) {
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// The graphic control block that applies to the next image, if one was read.
struct PendingControl {
  GraphicsControlBlock block{0, false, 0, NO_TRANSPARENT_COLOR};
  bool present = false;
};

// Reads an extension, keeping it when it is a graphic control block. False on a read error.
bool readExtension(GifFileType* gif, PendingControl& control) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
  // block[0] is the sub-block length. A graphic control block needs 4 data bytes, so shorter ones
  // are ignored rather than parsed.
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
    GraphicsControlBlock parsed{0, false, 0, NO_TRANSPARENT_COLOR};
    if (DGifExtensionToGCB(block[0], block + 1, &parsed) == GIF_OK) {
      control.block = parsed;
      control.present = true;
    }
  }
  // The remaining sub-blocks must be consumed whatever the extension was, so the next record type
  // is read from the right place.
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

double frameSeconds(int delayCentiseconds, GifTiming timing) {
  // For example, under playback a stored delay of 0 or 1 becomes 0.1 s and a delay of 2 stays 0.02
  // s. Under exact timing a delay of 0 gives a zero-length frame.
  if (timing == GifTiming::kPlayback && delayCentiseconds < 2) return 0.1;
  return delayCentiseconds / 100.0;
}

GifDisposal disposalFrom(int mode) {
  switch (mode) {
    case 1:
      return GifDisposal::kKeep;
    case 2:
      return GifDisposal::kRestoreBackground;
    case 3:
      return GifDisposal::kRestorePrevious;
    default:
      return GifDisposal::kUnspecified;  // 0 and the undefined values 4 to 7
  }
}

}  // namespace

AnimatedGifSource::AnimatedGifSource(SharedBytes file, GifTiming timing)
    : file_(std::move(file)), timing_(timing) {
  // A null file and an unopenable stream both report the invalid-frames message, not the limits
  // message.
  if (!file_) fail(std::string(kGifInvalidFramesMessage));
  MemoryReader reader{file_.get(), 0};
  GifDecoderPtr gif = openDecoder(reader);
  if (!gif) fail(std::string(kGifInvalidFramesMessage));
  width_ = gif->SWidth;
  height_ = gif->SHeight;
  if (width_ < 1 || height_ < 1 || static_cast<std::int64_t>(width_) * height_ > kMaxScreenPixels)
    fail(std::string(kGifSourceLimitsMessage));

  // Walk the records without decoding pixels. A stream that ends early (a missing trailer or a
  // cut last frame) keeps the complete frames before the cut, as browsers show them.
  PendingControl control;
  bool done = false;
  while (!done) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) break;
    switch (type) {
      case IMAGE_DESC_RECORD_TYPE: {
        GifFrameInfo frame;
        // Taken after DGifGetRecordType has read the record's type byte. decodeFrame seeks a fresh
        // decoder back to this offset and calls DGifGetImageDesc from the same point.
        frame.descriptorOffset = reader.position;
        // A descriptor that cannot be read ends the walk without recording the frame.
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
          done = true;
          break;
        }
        frame.left = gif->Image.Left;
        frame.top = gif->Image.Top;
        frame.width = gif->Image.Width;
        frame.height = gif->Image.Height;
        if (control.present) {
          frame.delayCentiseconds = control.block.DelayTime;
          frame.disposal = disposalFrom(control.block.DisposalMode);
          if (control.block.TransparentColor != NO_TRANSPARENT_COLOR)
            frame.transparentIndex = control.block.TransparentColor;
        }
        // A control block applies only to the next image, so it is cleared once that image has
        // taken it.
        control = PendingControl{};
        // A frame whose data is cut short is dropped, which keeps only complete frames.
        if (!skipImageData(gif.get())) {
          done = true;
          break;
        }
        frames_.push_back(frame);
        // Stops as soon as the 601st frame is recorded, so the check below reports the limit
        // without walking the rest of the file.
        if (static_cast<int>(frames_.size()) > kMaxFrames) done = true;
        break;
      }
      case EXTENSION_RECORD_TYPE:
        if (!readExtension(gif.get(), control)) done = true;
        break;
      default:  // the trailer, or bytes that are no record
        done = true;
        break;
    }
  }
  // An empty file, or one cut before its first complete frame, also reports the limits message.
  if (frames_.empty() || static_cast<int>(frames_.size()) > kMaxFrames)
    fail(std::string(kGifSourceLimitsMessage));

  std::int64_t totalPixels = 0;
  bool usesTransparency = false;
  double end = 0;
  for (GifFrameInfo& frame : frames_) {
    // The sum is checked after each frame is added, so the walk fails at the first frame that
    // pushes the total past the limit.
    totalPixels += static_cast<std::int64_t>(frame.width) * frame.height;
    usesTransparency = usesTransparency || frame.transparentIndex.has_value();
    // Each rectangle must lie inside the screen. clearRect and decodeFrame write into buffer_ at
    // these coordinates, so this check keeps their writes in bounds.
    if (frame.width < 1 || frame.height < 1 || frame.left + frame.width > width_ ||
        frame.top + frame.height > height_ || totalPixels > kMaxTotalFramePixels)
      fail(std::string(kGifInvalidFramesMessage));
    end += frameSeconds(frame.delayCentiseconds, timing_);
    frame.endSeconds = end;
  }
  durationSeconds_ = end;

  // The header's background colour, read from the bytes themselves.
  const Bytes& bytes = *file_;
  // In the logical screen descriptor, byte 10 holds the global-table flag (0x80) and its size
  // exponent (low 3 bits), byte 11 holds the background index, and the table starts at byte 13.
  // For example, a packed value with low bits 1 gives a 4-entry table, and index 2 then reads
  // bytes 19 to 21.
  if (!usesTransparency && bytes.size() > 11 && (bytes[10] & 0x80) != 0) {
    const std::size_t tableSize = std::size_t{1} << ((bytes[10] & 7) + 1);
    const std::size_t index = bytes[11];
    const std::size_t at = 13 + 3 * index;
    if (index < tableSize && at + 3 <= bytes.size())
      background_ = GifRgba{bytes[at], bytes[at + 1], bytes[at + 2], 255};
  }
}

int AnimatedGifSource::frameIndexAt(double timeSeconds) const noexcept {
  // upper_bound with this comparator finds the first frame whose end is strictly later than the
  // time. With ends {0.1, 0.2}, time 0.1 gives frame 1.
  const auto found = std::upper_bound(
      frames_.begin(), frames_.end(), timeSeconds,
      [](double time, const GifFrameInfo& frame) { return time < frame.endSeconds; });
  if (found == frames_.end()) return frameCount() - 1;
  return static_cast<int>(found - frames_.begin());
}

void AnimatedGifSource::clearRect(int left, int top, int width, int height) {
  // Without a background, clearing writes transparent black.
  const GifRgba clear = background_.value_or(GifRgba{});
  const std::uint8_t pixel[4] = {clear.red, clear.green, clear.blue, clear.alpha};
  for (int y = top; y < top + height; ++y) {
    std::uint8_t* out = buffer_.at(left, y);
    for (int x = 0; x < width; ++x, out += 4) std::memcpy(out, pixel, 4);
  }
}

void AnimatedGifSource::decodeFrame(int index) {
  const GifFrameInfo& frame = frames_[static_cast<std::size_t>(index)];
  // A fresh decoder per frame, positioned at the frame's descriptor: frames decode in any order
  // and no decoder state outlives the call. A frame whose data is damaged keeps the rows that
  // decoded, like a browser.
  MemoryReader reader{file_.get(), 0};
  GifDecoderPtr gif = openDecoder(reader);
  // Any failure here leaves the buffer as the previous frames made it.
  if (!gif) return;
  reader.position = frame.descriptorOffset;
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return;
  const GifImageDesc& image = gif->Image;
  // If the descriptor read at the stored offset disagrees with the one found at construction,
  // nothing is drawn.
  if (image.Left != frame.left || image.Top != frame.top || image.Width != frame.width ||
      image.Height != frame.height)
    return;
  // A local table takes precedence over the global one. If there is neither, every entry stays
  // unpainted and the frame leaves the buffer untouched.
  const ColorMapObject* map = image.ColorMap ? image.ColorMap : gif->SColorMap;
  std::array<std::uint32_t, 256> colors{};
  std::array<bool, 256> paints{};
  if (map) {
    for (int i = 0; i < std::min(map->ColorCount, 256); ++i) {
      const GifColorType& color = map->Colors[i];
      const std::uint8_t rgba[4] = {color.Red, color.Green, color.Blue, 255};
      // The four bytes are copied in RGBA order, so a later copy of this word writes them straight
      // into the buffer in the same order.
      std::memcpy(&colors[static_cast<std::size_t>(i)], rgba, 4);
      paints[static_cast<std::size_t>(i)] = true;
    }
  }
  // Indices that are transparent or outside the table leave the buffer pixel as it was, which is
  // how frames composite over earlier ones.
  if (frame.transparentIndex && *frame.transparentIndex >= 0 && *frame.transparentIndex < 256)
    paints[static_cast<std::size_t>(*frame.transparentIndex)] = false;

  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.width));
  const auto putRow = [&](int row) {
    std::uint8_t* out = buffer_.at(frame.left, frame.top + row);
    for (int x = 0; x < frame.width; ++x, out += 4) {
      const GifPixelType value = line[static_cast<std::size_t>(x)];
      if (paints[value]) std::memcpy(out, &colors[value], 4);
    }
  };
  if (image.Interlace) {
    // These are the four GIF interlace passes. For a height of 11, they give rows 0 and 8; then 4;
    // then 2, 6 and 10; then 1, 3, 5, 7 and 9.
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int row = kStart[pass]; row < frame.height; row += kStep[pass]) {
        if (DGifGetLine(gif.get(), line.data(), frame.width) == GIF_ERROR) return;
        putRow(row);
      }
    }
  } else {
    for (int row = 0; row < frame.height; ++row) {
      if (DGifGetLine(gif.get(), line.data(), frame.width) == GIF_ERROR) return;
      putRow(row);
    }
  }
}

void AnimatedGifSource::draw(RgbaImage& surface, double timeSeconds) {
  // The frame is chosen outside the lock because frames_ does not change after construction.
  const int target = frameIndexAt(timeSeconds);
  std::lock_guard lock(mutex_);
  if (buffer_.empty()) {
    buffer_ = RgbaImage(width_, height_);
    clearRect(0, 0, width_, height_);
    heldFrame_ = -1;
  }
  // An earlier frame cannot be reached by compositing forward, so the screen is cleared and
  // replayed from frame 0.
  if (target < heldFrame_) {
    clearRect(0, 0, width_, height_);
    heldFrame_ = -1;
    savedCopy_.reset();
  }
  // Frames between the held frame and the target are each composited once. A frame's disposal is
  // applied just before the next frame is drawn.
  for (int k = heldFrame_ + 1; k <= target; ++k) {
    if (k > 0) {
      const GifFrameInfo& previous = frames_[static_cast<std::size_t>(k - 1)];
      if (previous.disposal == GifDisposal::kRestoreBackground) {
        clearRect(previous.left, previous.top, previous.width, previous.height);
      } else if (previous.disposal == GifDisposal::kRestorePrevious && savedCopy_) {
        buffer_.pixels = savedCopy_->pixels;
      }
    }
    // The copy is taken before decoding, so a restore-to-previous disposal returns the screen as
    // it was before this frame.
    if (frames_[static_cast<std::size_t>(k)].disposal == GifDisposal::kRestorePrevious)
      savedCopy_ = buffer_;
    decodeFrame(k);
    heldFrame_ = k;
  }
  if (surface.width != width_ || surface.height != height_) surface = RgbaImage(width_, height_);
  // The surface now has the screen size, so its pixel storage matches the buffer's byte count.
  std::memcpy(surface.pixels.data(), buffer_.pixels.data(), buffer_.pixels.size());
}

// A new surface on each call, sized by draw.
RgbaImage AnimatedGifSource::frameAt(double timeSeconds) {
  RgbaImage surface;
  draw(surface, timeSeconds);
  return surface;
}

}  // namespace zezido::gif
