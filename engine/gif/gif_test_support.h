/*
 * Encodes and decodes GIFs in memory through giflib's callback interfaces, for tests. buildTestGif
 * turns a list of TestFrame descriptions into giflib encoder calls, and appendBytes appends the
 * encoder's output to a Bytes vector. readWithGiflib gives a byte vector to giflib's decoder
 * through slurpRead, slurps the whole stream and copies the result into ReadGif and ReadFrame
 * values that stay valid after the decoder is closed. Both paths hand their buffer to giflib as
 * UserData, so the buffer must outlive the handle. Palettes travel as 0xRRGGBB integers in both
 * directions.
 */
#pragma once
// Test-only helpers: build GIFs with giflib's low-level writer (frames at any position, local
// tables, interlace, any control block) and read GIFs back with giflib's own reader, so the
// code under test is checked against the library rather than against itself.

#include <gif_lib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/gif/gif_handles.h"

namespace zezido::gif::testing {

// Frame description for buildTestGif; indices stay in natural row order even when interlace is
// set, because the builder reorders the rows itself.
struct TestFrame {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> indices;  // width × height, row by row (natural order)
  int delayCentiseconds = 0;
  int disposal = 0;
  int transparentIndex = NO_TRANSPARENT_COLOR;
  std::vector<std::uint32_t> localPalette;  // empty: use the global table
  bool interlace = false;
  bool control = true;  // write a graphic control extension
};

// giflib's output callback: UserData must be the Bytes passed to EGifOpen, and returning size
// reports the whole chunk as written.
inline int appendBytes(GifFileType* file, const GifByteType* bytes, int size) {
  auto* out = static_cast<Bytes*>(file->UserData);
  out->insert(out->end(), bytes, bytes + size);
  return size;
}

// Copies 0xRRGGBB entries into a giflib map; giflib refuses sizes that are not powers of two,
// which surfaces here as the runtime_error.
inline GifColorMapPtr testColorMap(const std::vector<std::uint32_t>& palette) {
  GifColorMapPtr map(GifMakeMapObject(static_cast<int>(palette.size()), nullptr));
  if (!map) throw std::runtime_error("GifMakeMapObject");
  for (std::size_t i = 0; i < palette.size(); ++i) {
    map->Colors[i].Red = static_cast<GifByteType>(palette[i] >> 16);
    map->Colors[i].Green = static_cast<GifByteType>(palette[i] >> 8);
    map->Colors[i].Blue = static_cast<GifByteType>(palette[i]);
  }
  return map;
}

// `globalPalette` may be empty (no global table).
inline Bytes buildTestGif(int width, int height, const std::vector<std::uint32_t>& globalPalette,
                          int backgroundIndex, const std::vector<TestFrame>& frames) {
  // out is declared outside the inner block, so the encoder handle, which writes the trailer when
  // it closes at the block's end, is gone before out is returned.
  Bytes out;
  {
    int error = 0;
    GifEncoderPtr gif(EGifOpen(&out, &appendBytes, &error));
    if (!gif) throw std::runtime_error("EGifOpen");
    // GIF89a is selected because graphic control and application extensions do not exist in
    // GIF87a.
    EGifSetGifVersion(gif.get(), true);
    GifColorMapPtr global = globalPalette.empty() ? nullptr : testColorMap(globalPalette);
    // Colour resolution is declared as 8 bits whatever the palette size.
    if (EGifPutScreenDesc(gif.get(), width, height, 8, backgroundIndex, global.get()) == GIF_ERROR)
      throw std::runtime_error("EGifPutScreenDesc");
    for (const TestFrame& frame : frames) {
      // The control extension goes before the image descriptor because it applies to the image
      // that follows it.
      if (frame.control) {
        GraphicsControlBlock control{};
        control.DisposalMode = frame.disposal;
        control.DelayTime = frame.delayCentiseconds;
        control.TransparentColor = frame.transparentIndex;
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, extension);
      }
      GifColorMapPtr local =
          frame.localPalette.empty() ? nullptr : testColorMap(frame.localPalette);
      if (EGifPutImageDesc(gif.get(), frame.left, frame.top, frame.width, frame.height,
                           frame.interlace, local.get()) == GIF_ERROR)
        throw std::runtime_error("EGifPutImageDesc");
      std::vector<int> rows;
      // GIF interlace stores rows in four passes: every 8th from 0, every 8th from 4, every 4th
      // from 2, every 2nd from 1; a height of 5 gives rows 0, 4, 2, 1, 3, and lines are written in
      // the order they are given.
      if (frame.interlace) {
        for (int pass = 0; pass < 4; ++pass) {
          static constexpr int kStart[4] = {0, 4, 2, 1};
          static constexpr int kStep[4] = {8, 8, 4, 2};
          for (int row = kStart[pass]; row < frame.height; row += kStep[pass]) rows.push_back(row);
        }
      } else {
        for (int row = 0; row < frame.height; ++row) rows.push_back(row);
      }
      for (int row : rows) {
        // EGifPutLine takes a non-const pointer, so each row is copied out of the const frame.
        std::vector<GifPixelType> line(frame.indices.begin() + row * frame.width,
                                       frame.indices.begin() + (row + 1) * frame.width);
        if (EGifPutLine(gif.get(), line.data(), frame.width) == GIF_ERROR)
          throw std::runtime_error("EGifPutLine");
      }
      // giflib 5.2 drops (without freeing) its copy of a local table when the next descriptor
      // has none; release it here once the frame is written.
      if (gif->Image.ColorMap) {
        GifFreeMapObject(gif->Image.ColorMap);
        gif->Image.ColorMap = nullptr;
      }
    }
  }  // closing writes the trailer
  return out;
}

// What giflib's own reader sees in a GIF.
struct ReadFrame {
  // Meaningful only when hasControl is true.
  GraphicsControlBlock control{};
  bool hasControl = false;
  GifImageDesc descriptor{};
  // One palette index per pixel, descriptor width × height long.
  std::vector<std::uint8_t> raster;
};
struct ReadGif {
  int width = 0;
  int height = 0;
  int backgroundIndex = 0;
  std::vector<std::uint32_t> globalPalette;
  std::optional<int> loopCount;  // from a NETSCAPE2.0 extension
  std::vector<ReadFrame> frames;
};

// Read cursor over the input; the vector must outlive the decoder.
struct SlurpReader {
  const Bytes* bytes;
  std::size_t position = 0;
};
// Copies up to size bytes and advances: with 10 bytes left and 16 asked it copies 10, and past the
// end it returns 0, which giflib treats as a failed read.
inline int slurpRead(GifFileType* file, GifByteType* buffer, int size) {
  auto* reader = static_cast<SlurpReader*>(file->UserData);
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(size),
                                                  reader->bytes->size() - reader->position);
  std::memcpy(buffer, reader->bytes->data() + reader->position, count);
  reader->position += count;
  return static_cast<int>(count);
}

// Throws std::runtime_error when the stream cannot be opened or cannot be read through to the end.
inline ReadGif readWithGiflib(const Bytes& bytes) {
  SlurpReader reader{&bytes};
  int error = 0;
  GifDecoderPtr gif(DGifOpen(&reader, &slurpRead, &error));
  if (!gif) throw std::runtime_error("DGifOpen failed");
  if (DGifSlurp(gif.get()) == GIF_ERROR) throw std::runtime_error("DGifSlurp failed");
  ReadGif result;
  result.width = gif->SWidth;
  result.height = gif->SHeight;
  result.backgroundIndex = gif->SBackGroundColor;
  if (gif->SColorMap) {
    for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
      const GifColorType& c = gif->SColorMap->Colors[i];
      result.globalPalette.push_back(std::uint32_t{c.Red} << 16 | std::uint32_t{c.Green} << 8 |
                                     c.Blue);
    }
  }
  // DGifSlurp keeps application extensions with the image that follows them.
  const auto scanLoop = [&](int count, const ExtensionBlock* blocks) {
    for (int i = 0; i + 1 < count; ++i) {
      if (blocks[i].Function == APPLICATION_EXT_FUNC_CODE && blocks[i].ByteCount == 11 &&
          std::memcmp(blocks[i].Bytes, "NETSCAPE2.0", 11) == 0 && blocks[i + 1].ByteCount == 3)
        result.loopCount = blocks[i + 1].Bytes[1] | blocks[i + 1].Bytes[2] << 8;
    }
  };
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    scanLoop(image.ExtensionBlockCount, image.ExtensionBlocks);
    ReadFrame frame;
    frame.descriptor = image.ImageDesc;
    // The colour map belongs to the decoder and is freed when it closes, so the copy must not keep
    // its pointer.
    frame.descriptor.ColorMap = nullptr;
    // Counts as a control block only when giflib decodes one and a graphic control extension is
    // actually stored with this image.
    frame.hasControl = DGifSavedExtensionToGCB(gif.get(), i, &frame.control) == GIF_OK && [&] {
      for (int e = 0; e < image.ExtensionBlockCount; ++e)
        if (image.ExtensionBlocks[e].Function == GRAPHICS_EXT_FUNC_CODE) return true;
      return false;
    }();
    frame.raster.assign(image.RasterBits,
                        image.RasterBits + image.ImageDesc.Width * image.ImageDesc.Height);
    result.frames.push_back(std::move(frame));
  }
  // Extensions after the last image stay on the file rather than on an image, so a loop block
  // placed there is found as well.
  scanLoop(gif->ExtensionBlockCount, gif->ExtensionBlocks);
  return result;
}

}  // namespace zezido::gif::testing
