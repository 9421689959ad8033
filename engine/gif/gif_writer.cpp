/*
 * Writes a GIF89a stream into an in-memory buffer with a fixed byte cap, using giflib's encoder
 * with the static write callback as its only output. The constructor checks size, loop count and
 * palette, then writes the screen descriptor with the global table and, when asked, the
 * NETSCAPE2.0 loop block. addFrame may then be called any number of times and finish once, after
 * which both throw logic_error. The callback appends to data_ but sets overflowed_ instead of
 * growing past the cap, and failWrite and finish consult that flag so a write failure caused by
 * the cap becomes the shared buffer-limit message.
 */
#include "engine/gif/gif_writer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/common/error.h"

namespace zezido::gif {
namespace {

// Accepts powers of two only: 8 & 7 is 0 and passes, 6 & 5 is 4 and fails; entries are 0xRRGGBB,
// and bits above the low 24 are masked off.
GifColorMapPtr makeColorMap(std::span<const std::uint32_t> palette) {
  const auto count = static_cast<int>(palette.size());
  if (count < 2 || count > 256 || (count & (count - 1)) != 0)
    throw std::invalid_argument("GifWriter: palette size must be a power of two from 2 to 256");
  GifColorMapPtr map(GifMakeMapObject(count, nullptr));
  if (!map) fail("Out of memory.");
  for (int i = 0; i < count; ++i) {
    map->Colors[i].Red = static_cast<GifByteType>(palette[i] >> 16 & 0xff);
    map->Colors[i].Green = static_cast<GifByteType>(palette[i] >> 8 & 0xff);
    map->Colors[i].Blue = static_cast<GifByteType>(palette[i] & 0xff);
  }
  return map;
}

}  // namespace

GifWriter::GifWriter(int width, int height, std::span<const std::uint32_t> palette,
                     std::optional<int> loopCount, std::size_t capacityBytes)
    : width_(width), height_(height), capacity_(capacityBytes) {
  // GIF stores screen sizes and the loop count in 16 bits, hence the 65535 ceilings.
  if (width < 1 || height < 1 || width > 65535 || height > 65535)
    throw std::invalid_argument("GifWriter: screen size out of range");
  if (loopCount && (*loopCount < 0 || *loopCount > 65535))
    throw std::invalid_argument("GifWriter: loop count out of range");
  // Building the map first means a bad palette throws before any giflib handle exists.
  GifColorMapPtr map = makeColorMap(palette);
  int error = 0;
  // giflib keeps this pointer as UserData, and the write callback recovers the writer from it.
  gif_.reset(EGifOpen(this, &GifWriter::write, &error));
  if (!gif_) failWrite("open");
  EGifSetGifVersion(gif_.get(), true);
  // The map's bit depth is declared as colour resolution; the background index is 0.
  if (EGifPutScreenDesc(gif_.get(), width, height, map->BitsPerPixel, 0, map.get()) == GIF_ERROR)
    failWrite("screen");
  if (loopCount) {
    static constexpr char kNetscape[] = "NETSCAPE2.0";
    // Sub-block id 1, then the count low byte first: 300 is written as {1, 0x2c, 0x01}.
    const GifByteType loop[3] = {1, static_cast<GifByteType>(*loopCount & 0xff),
                                 static_cast<GifByteType>(*loopCount >> 8 & 0xff)};
    if (EGifPutExtensionLeader(gif_.get(), APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif_.get(), 11, kNetscape) == GIF_ERROR ||
        EGifPutExtensionBlock(gif_.get(), 3, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(gif_.get()) == GIF_ERROR)
      failWrite("loop");
  }
}

GifWriter::~GifWriter() = default;

// Takes a chunk only whole: with capacity 2 000 and 1 990 bytes stored, a 20-byte chunk is
// refused, so data_ never exceeds the cap; once overflowed, every later chunk is refused too.
int GifWriter::write(GifFileType* file, const GifByteType* bytes, int size) {
  auto* self = static_cast<GifWriter*>(file->UserData);
  if (size <= 0) return 0;
  const auto count = static_cast<std::size_t>(size);
  if (self->overflowed_ || self->data_.size() + count > self->capacity_) {
    self->overflowed_ = true;
    return 0;  // giflib reports E_GIF_ERR_WRITE_FAILED
  }
  self->data_.insert(self->data_.end(), bytes, bytes + count);
  return size;
}

// The overflow flag wins because giflib only sees a generic write failure; otherwise giflib's
// error text is attached, using code 0 when no handle exists.
void GifWriter::failWrite(const char* step) const {
  if (overflowed_) fail(std::string(kGifBufferLimitMessage));
  const int code = gif_ ? gif_->Error : 0;
  const char* text = GifErrorString(code);
  throw std::runtime_error(std::string("GIF writer failed at ") + step + ": " +
                           (text ? text : "unknown error"));
}

void GifWriter::addFrame(std::span<std::uint8_t> indices, const GifFrameOptions& options) {
  if (!gif_) throw std::logic_error("GifWriter: frame after finish");
  // Counted in size_t because 65535 × 65535 exceeds the range of int.
  const auto pixels = static_cast<std::size_t>(width_) * height_;
  // Larger buffers are accepted; only the first width × height indices are written.
  if (indices.size() < pixels) throw std::invalid_argument("GifWriter: frame smaller than screen");
  if (options.delayCentiseconds < 0 || options.delayCentiseconds > 65535)
    throw std::invalid_argument("GifWriter: delay out of range");
  const bool transparent = options.transparentIndex.has_value();
  // Zero delay, unspecified disposal and no transparency together produce no control block.
  if (options.delayCentiseconds != 0 || options.disposal != GifDisposal::kUnspecified ||
      transparent) {
    GraphicsControlBlock control{};
    control.DisposalMode = static_cast<int>(options.disposal);
    control.UserInputFlag = false;
    control.DelayTime = options.delayCentiseconds;
    control.TransparentColor = transparent ? *options.transparentIndex : NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    const auto length = EGifGCBToExtension(&control, extension);
    if (EGifPutExtension(gif_.get(), GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) ==
        GIF_ERROR)
      failWrite("control");
  }
  if (EGifPutImageDesc(gif_.get(), 0, 0, width_, height_, false, nullptr) == GIF_ERROR)
    failWrite("descriptor");
  // giflib takes the whole picture as one "line": it only counts pixels.
  if (EGifPutLine(gif_.get(), indices.data(), static_cast<int>(pixels)) == GIF_ERROR)
    failWrite("image");
  // Demands at least two free bytes after each frame, so at capacity 2 000 a total of 1 999
  // already fails.
  if (data_.size() + 1 >= capacity_) fail(std::string(kGifBufferLimitMessage));
}

Bytes GifWriter::finish() {
  if (!gif_) throw std::logic_error("GifWriter: finished twice");
  // EGifCloseFile writes the trailer and frees the handle whatever the write gave, so the
  // trailer's fate is read from our own buffer.
  int error = 0;
  // gif_ is left empty afterwards, so a later addFrame or finish throws logic_error.
  EGifCloseFile(gif_.release(), &error);
  if (overflowed_) fail(std::string(kGifBufferLimitMessage));
  // The trailer is the single byte ';' and must be the last one stored.
  if (data_.empty() || data_.back() != ';')
    throw std::runtime_error("GIF writer failed at trailer");
  // The buffer is moved out; the writer holds no data afterwards.
  return std::move(data_);
}

}  // namespace zezido::gif
