/*
 * Makes a PNG copy of an image item's first frame with one of two in-place pixel edits: a lighting
 * lift through a lookup table, or clearing a plain background that touches the border. localEdit
 * checks cancellation, grabs the frame at time 0 as RGBA, checks again, applies the chosen edit,
 * and names the file after the item plus the edit's word. A cutout whose cleared share falls
 * outside the percentage band throws CutoutFailure before any alpha is written.
 */
#include "assistant/local_edit.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/image/render.h"
#include "engine/image/still_codecs.h"

namespace zezido::assistant {
namespace {

// Cuts at the last dot only: "a.b.jpg" gives "a.b", and a name with no dot is returned whole.
std::string baseName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

// Any kind other than kCutout maps to "enhance".
std::string_view wordOf(LocalEditKind kind) {
  return kind == LocalEditKind::kCutout ? "cutout" : "enhance";
}

void enhanceLighting(RgbaImage& image) {
  std::array<std::uint8_t, 256> lifted{};
  for (int v = 0; v < 256; ++v) {
    const double f = v / 255.0;
    // The added term vanishes at 0 and 255, and the curve rises monotonically, so entries stay
    // within 0..255. For example, v = 128 gives f ≈ 0.502, a lift of about 0.0349, and floor(136.9
    // + 0.5) = 137.
    lifted[v] = static_cast<std::uint8_t>(std::floor((f + 0.28 * f * (1 - f) * (1 - f)) * 255 + 0.5));
  }
  // The k + 3 bound skips a trailing partial pixel, and the inner loop leaves each alpha byte
  // alone.
  for (std::size_t k = 0; k + 3 < image.pixels.size(); k += 4) {
    for (std::size_t c = 0; c < 3; ++c) image.pixels[k + c] = lifted[image.pixels[k + c]];
  }
}

void cutOutBackground(RgbaImage& image) {
  const int width = image.width;
  const int height = image.height;
  if (image.empty()) throw CutoutFailure();
  const std::uint8_t* reference = image.at(0, 0);
  const int r0 = reference[0], g0 = reference[1], b0 = reference[2];
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // A pixel is marked when it is first offered, whether or not it matches, so each pixel's colour
  // is tested once.
  std::vector<std::uint8_t> seen(pixels, 0);
  std::vector<std::uint32_t> queue;  // pixel indices; every pixel enters at most once
  const auto offer = [&](int x, int y) {
    const std::size_t index = static_cast<std::size_t>(y) * width + x;
    if (seen[index]) return;
    seen[index] = 1;
    const std::uint8_t* p = image.at(x, y);
    const int dr = p[0] - r0, dg = p[1] - g0, db = p[2] - b0;
    // Squared distance is compared with 42² = 1764. A difference of (30, 30, 0) gives 1800, so
    // that pixel stays.
    if (dr * dr + dg * dg + db * db <= kCutoutTolerance * kCutoutTolerance) {
      queue.push_back(static_cast<std::uint32_t>(index));
    }
  };
  // Seeding only from the four edges means a same-coloured area enclosed by the subject is kept.
  for (int x = 0; x < width; ++x) {
    offer(x, 0);
    offer(x, height - 1);
  }
  for (int y = 0; y < height; ++y) {
    offer(0, y);
    offer(width - 1, y);
  }
  // The queue doubles as the breadth-first list: next walks it while offer appends new matches.
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const int x = static_cast<int>(queue[next] % width);
    const int y = static_cast<int>(queue[next] / width);
    if (x > 0) offer(x - 1, y);
    if (x + 1 < width) offer(x + 1, y);
    if (y > 0) offer(x, y - 1);
    if (y + 1 < height) offer(x, y + 1);
  }
  // For example, a 100×100 image with 150 cleared pixels gives 1.5 %, which is below the 2 %
  // minimum, so the cutout fails.
  const double share = 100.0 * static_cast<double>(queue.size()) / static_cast<double>(pixels);
  if (share < kCutoutMinimumPercent || share > kCutoutMaximumPercent) throw CutoutFailure();
  // Cleared only once the band is known, so that a refused cutout leaves the picture as it was.
  for (std::uint32_t index : queue) image.pixels[static_cast<std::size_t>(index) * 4 + 3] = 0;
}

EditedFile localEdit(const ExportItem& item, LocalEditKind kind, const CancelToken& cancel) {
  cancel.throwIfCancelled();
  const image::SourceItem source{item.facts, item.file, item.mimeType, nullptr, item.gifFrames};
  RgbaImage frame =
      image::grabFrame(source, 0, std::nullopt, image::GifFrameTiming::kPlayback, cancel).toRgba();
  cancel.throwIfCancelled();
  if (kind == LocalEditKind::kCutout) {
    cutOutBackground(frame);
  } else {
    enhanceLighting(frame);
  }
  EditedFile file;
  // For example, "beach.jpg" with a cutout becomes "beach-cutout.png".
  file.name = baseName(item.name) + "-" + std::string(wordOf(kind)) + ".png";
  file.bytes = shareBytes(image::encodePng(frame));
  return file;
}

}  // namespace zezido::assistant
