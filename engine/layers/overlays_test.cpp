/*
 * Checks the overlay layout and drawing from the outside. Anchored text blocks are compared
 * against worked numbers for scale and padding. Frames drawn at chosen times are scanned for
 * bright pixels to confirm timing, placement, squeezing, subtitle cues and image opacity. Last
 * come the failure messages for oversized files, oversized images and invalid layers. Each drawing
 * test paints white or red onto a black frame, so brightBox's red-channel box marks what was
 * drawn.
 */
#include "engine/layers/overlays.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/common/error_test_support.h"
#include "engine/image/image_test_support.h"
#include "engine/image/still_codecs.h"

namespace zezido::layers {
namespace {

// Builds a white text layer at 6% of frame height with the given anchor.
Layer text(std::string words, std::string anchor = "bottom-center") {
  Layer layer = newLayerBase(10);
  layer.kind = LayerKind::kText;
  layer.text = std::move(words);
  layer.size = 6;
  layer.color = "#ffffff";
  layer.anchor = std::move(anchor);
  return layer;
}

struct Box {
  // Starts inverted, so the first matching pixel sets every edge and empty() holds until one is
  // found.
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  bool empty() const { return right < 0; }
};

// The box of pixels whose red channel passes `threshold` (premultiplied ARGB32).
Box brightBox(const image::Surface& surface, int threshold = 128) {
  surface.flush();
  Box box;
  for (int y = 0; y < surface.height(); ++y) {
    // row is reached through a non-const accessor; the loop only reads through it.
    const std::uint32_t* row = const_cast<image::Surface&>(surface).row(y);
    for (int x = 0; x < surface.width(); ++x) {
      if (static_cast<int>((row[x] >> 16) & 0xff) >= threshold) {
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x);
        box.bottom = std::max(box.bottom, y);
      }
    }
  }
  return box;
}

image::Surface blackFrame(int width, int height) {
  image::Surface frame = image::Surface::create(width, height);
  frame.fill(image::kBlack);
  return frame;
}

TEST(AnchoredTextTest, LongTextsShrinkAsABlockShortOnesKeepTheirSize) {
  const Layer shortLayer = text("Hi");
  const TextBlock small = anchoredTextBlock(shortLayer, "Hi", 640, 360);
  EXPECT_EQ(small.scale, 1);  // never enlarged
  // One line at scale 1: 360 × 0.06 × 1.2 = 25.92 px high.
  EXPECT_NEAR(small.height, 2 * 0 + 360 * 0.06 * 1.2, 1e-9);
  EXPECT_NEAR(small.x, (640 - small.width) / 2, 1e-9);
  // 18 is the 5% padding of a 360 px frame.
  EXPECT_NEAR(small.y, 360 - 18 - small.height, 1e-9);

  const std::string words = "A caption far too long to fit on one line of this narrow frame";
  const TextBlock wide = anchoredTextBlock(text(words), words, 320, 360);
  EXPECT_LT(wide.scale, 1);
  // The padded width is 320 × 0.9 = 288, so the widest line decides the scale as 288 divided by
  // its width.
  EXPECT_NEAR(wide.width, 320 * 0.9, 1e-6);  // exactly the padded width
  EXPECT_NEAR(wide.scale, 288 / wide.widestLine, 1e-9);
  // A block that fills the padded width starts at the 16 px padding of a 320 px frame.
  EXPECT_NEAR(wide.x, 16, 1e-6);

  // Many lines: the height decides.
  std::string tall;
  // 21 lines at 25.92 px come to 544.32 px, more than the 324 px padded height, so height sets the
  // scale.
  for (int i = 0; i < 20; ++i) tall += "line\n";
  tall += "end";
  const TextBlock high = anchoredTextBlock(text(tall, "top-left"), tall, 640, 360);
  EXPECT_NEAR(high.height, 360 * 0.9, 1e-6);
  // Top-left sits at the padding: 5% of 640 is 32, and 5% of 360 is 18.
  EXPECT_NEAR(high.x, 32, 1e-9);
  EXPECT_NEAR(high.y, 18, 1e-9);
}

TEST(OverlaysTest, DrawsTextOnlyWhileActiveAndInsideItsBlock) {
  Layer caption = text("HELLO", "top-left");
  caption.start = 1;
  caption.end = 2;
  caption.size = 20;
  const auto overlays = prepareOverlays({caption});
  image::Surface frame = blackFrame(400, 200);
  overlays->draw(frame, 0.5);
  EXPECT_TRUE(brightBox(frame).empty());
  overlays->draw(frame, 1.0);
  const Box box = brightBox(frame);
  ASSERT_FALSE(box.empty());
  const TextBlock block = anchoredTextBlock(caption, "HELLO", 400, 200);
  // A one-pixel slack allows for antialiased glyph edges.
  EXPECT_GE(box.left, static_cast<int>(block.x) - 1);
  EXPECT_GE(box.top, static_cast<int>(block.y) - 1);
  EXPECT_LE(box.right, static_cast<int>(block.x + block.width) + 1);
  EXPECT_LE(box.bottom, static_cast<int>(block.y + block.height) + 1);
  // 20 px is the 5% padding of a 400 px frame.
  EXPECT_LT(box.left, 20 + 20);  // top-left: starts at the padding
  image::Surface later = blackFrame(400, 200);
  overlays->draw(later, 2.0);  // end is exclusive
  EXPECT_TRUE(brightBox(later).empty());
}

TEST(OverlaysTest, FreeTextCentresOnItsPointAndSqueezesToTheFrame) {
  Layer free = text("Free", "");
  // A layer without an anchor is placed freely by its x and y percentages.
  free.anchor.reset();
  free.x = 25;
  free.y = 50;
  free.size = 10;
  image::Surface frame = blackFrame(400, 200);
  prepareOverlays({free})->draw(frame, 0);
  const Box box = brightBox(frame);
  ASSERT_FALSE(box.empty());
  // 25% of 400 and 50% of 200 both give 100, the expected centre.
  EXPECT_NEAR((box.left + box.right) / 2.0, 100, 3);
  EXPECT_NEAR((box.top + box.bottom) / 2.0, 100, 4);

  Layer wide = free;
  wide.text = "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";
  wide.x = 50;
  image::Surface squeezed = blackFrame(400, 200);
  prepareOverlays({wide})->draw(squeezed, 0);
  const Box w = brightBox(squeezed);
  // 188 is half of 0.94 × 400. The squeezed line must stay within 376 px about x = 200, with 2 px
  // of slack.
  EXPECT_GE(w.left, 200 - 188 - 2);
  EXPECT_LE(w.right, 200 + 188 + 2);
  // The squeezed line still spans more than 300 px.
  EXPECT_GT(w.right - w.left, 300);
}

TEST(OverlaysTest, ShowsTheCuesOfTheirTimeAndDrawsImagesAtTheirPlace) {
  Layer subtitles = newLayerBase(10);
  subtitles.kind = LayerKind::kSubtitles;
  subtitles.size = 10;
  subtitles.anchor = "bottom-center";
  subtitles.color = "#ffffff";
  // At 1.5 neither cue is active. At 2.5 only "Two" is.
  subtitles.cues = std::vector<SubtitleCue>{{0, 1, "One"}, {2, 3, "Two"}};
  Layer picture = newLayerBase(10);
  picture.kind = LayerKind::kImage;
  picture.width = 25;
  picture.x = 50;
  picture.y = 25;
  picture.opacity = 0.5;
  // An 8×4 picture: a 2:1 aspect, so 100 px wide gives 50 px high.
  const RgbaImage red = image::testing::solidImage(8, 4, {255, 0, 0, 255});
  picture.file = shareBytes(image::encodePng(red));
  const auto overlays = prepareOverlays({subtitles, picture});

  image::Surface frame = blackFrame(400, 200);
  overlays->draw(frame, 1.5);  // between cues: only the image
  // Threshold 100 because red at half opacity is about 127, below the default 128.
  const Box image = brightBox(frame, 100);
  EXPECT_EQ(image.left, 150);  // 100 × 50 centred on (200, 50)
  EXPECT_EQ(image.right, 249);
  EXPECT_EQ(image.top, 25);
  EXPECT_EQ(image.bottom, 74);
  // Red 255 scaled by 128/256 gives about 127.
  EXPECT_NEAR(static_cast<int>((frame.row(50)[200] >> 16) & 0xff), 128, 2);  // half opacity

  image::Surface withCue = blackFrame(400, 200);
  overlays->draw(withCue, 2.5);
  const Box cue = brightBox(withCue);
  EXPECT_GT(cue.bottom, 150);  // the cue sits at the bottom
}

TEST(OverlaysTest, RefusesLargeImagesAndBrokenLayers) {
  Layer picture = newLayerBase(10);
  picture.kind = LayerKind::kImage;
  picture.width = 25;
  // A file of just over 16 million bytes is refused before decoding.
  picture.file = shareBytes(Bytes(16'000'001, 0));
  EXPECT_EQ(failureOf([&] { prepareOverlays({picture}); }),
            "Overlay images must be smaller than 16 MB.");
  picture.enabled = false;  // disabled images are not read
  EXPECT_EQ(failureOf([&] { prepareOverlays({picture}); }), "(no failure)");
  Layer bad = text("x");
  bad.size = 40;
  // Size 40 is outside the 1–30% range that validation allows.
  EXPECT_EQ(failureOf([&] { prepareOverlays({bad}); }), "Text size must be 1–30% of frame height.");
  picture.enabled = true;
  // 4001 × 4000 = 16,004,000 pixels, just over the 16,000,000 limit; this is caught after
  // decoding.
  picture.file = shareBytes(image::encodePng(image::testing::solidImage(4001, 4000, {0, 0, 0, 255})));
  EXPECT_EQ(failureOf([&] { prepareOverlays({picture}); }),
            "Overlay images must be at most 16 megapixels.");
}

}  // namespace
}  // namespace zezido::layers
