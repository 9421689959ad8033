// The GIF encoder: palettes, the quantiser, transparency, the writer, frame timing, encodeGif's
// limits, and proof that our streams decode with giflib and with FFmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/gif/gif_encode.h"
#include "engine/gif/gif_palette.h"
#include "engine/gif/gif_test_support.h"
#include "engine/gif/gif_writer.h"
#include "engine/media/memory_io.h"

namespace zezido::gif {
namespace {

using testing::readWithGiflib;

// Fills every byte, alpha included, with the low 8 bits of successive std::mt19937 outputs, so a
// seed reproduces the same pixels on any platform; random alpha means a pass against the reference
// also shows alpha is ignored.
RgbaImage randomImage(int width, int height, unsigned seed) {
  RgbaImage image(width, height);
  std::mt19937 random(seed);
  for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(random());
  return image;
}

// Colour is 0xRRGGBB: 0x808080 writes 128 into red, green and blue of every pixel; alpha defaults
// to fully opaque.
RgbaImage flatImage(int width, int height, std::uint32_t rgb, std::uint8_t alpha = 255) {
  RgbaImage image(width, height);
  // Four bytes per pixel in red, green, blue, alpha order, row after row, the same layout as the
  // hand-written pixels in the transparency test.
  for (int i = 0; i < width * height; ++i) {
    image.pixels[i * 4] = static_cast<std::uint8_t>(rgb >> 16);
    image.pixels[i * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
    image.pixels[i * 4 + 2] = static_cast<std::uint8_t>(rgb);
    image.pixels[i * 4 + 3] = alpha;
  }
  return image;
}

// ---- palette --------------------------------------------------------------------------------

TEST(GifColorBits, SplitsBitsPerCountAndRefusesOthers) {
  struct Case {
    int colors;
    GifColorBits bits;
  };
  // The bit total is log2 of the count; 2 and 4 colours give no channel bits because they are grey
  // ramps, and from 8 up red takes the spare bit first, then green, so 32 is 2 + 2 + 1 and 256 is
  // 3 + 3 + 2.
  const Case cases[] = {{2, {1, 0, 0, 0}},   {4, {2, 0, 0, 0}},  {8, {3, 1, 1, 1}},
                        {16, {4, 2, 1, 1}},  {32, {5, 2, 2, 1}}, {64, {6, 2, 2, 2}},
                        {128, {7, 3, 2, 2}}, {256, {8, 3, 3, 2}}};
  for (const Case& c : cases) {
    const GifColorBits bits = gifColorBits(c.colors);
    EXPECT_EQ(bits.total, c.bits.total) << c.colors;
    EXPECT_EQ(bits.red, c.bits.red) << c.colors;
    EXPECT_EQ(bits.green, c.bits.green) << c.colors;
    EXPECT_EQ(bits.blue, c.bits.blue) << c.colors;
  }
  // Zero, one, non-powers of two, counts above 256 and negatives all end in the same user-facing
  // message.
  for (int bad : {0, 1, 3, 12, 255, 512, -4}) {
    EXPECT_EQ(failureOf([&] { gifColorBits(bad); }),
              "Choose 2, 4, 8, 16, 32, 64, 128 or 256 GIF colors.")
        << bad;
  }
}

TEST(GifPalette, GreyRampsAndColourCubes) {
  // The grey ramps are evenly spaced: 255 / 3 = 85 = 0x55, so four colours step by 0x55.
  EXPECT_EQ(gifPalette(2), (std::vector<std::uint32_t>{0x000000, 0xffffff}));
  EXPECT_EQ(gifPalette(4), (std::vector<std::uint32_t>{0x000000, 0x555555, 0xaaaaaa, 0xffffff}));
  // With one bit per channel, index bit 2 is red, bit 1 green and bit 0 blue: index 4 (0b100) is
  // pure red.
  EXPECT_EQ(gifPalette(8), (std::vector<std::uint32_t>{0x000000, 0x0000ff, 0x00ff00, 0x00ffff,
                                                       0xff0000, 0xff00ff, 0xffff00, 0xffffff}));
  const auto palette = gifPalette();  // 256: red 3 bits, green 3, blue 2
  ASSERT_EQ(palette.size(), 256u);
  EXPECT_EQ(palette[0], 0x000000u);
  EXPECT_EQ(palette[1], 0x000055u);             // blue level 1 of 3
  EXPECT_EQ(palette[0b001'000'00], 0x240000u);  // red level 1 of 7: round(36.43)
  EXPECT_EQ(palette[0b000'100'00], 0x009200u);  // green level 4 of 7: round(145.7)
  // Each level is round(level × 255 / top): red 5 of 7 gives round(182.14) = 0xb6, green 3 of 7
  // round(109.29) = 0x6d, blue 2 of 3 exactly 170 = 0xaa.
  EXPECT_EQ(palette[0b101'011'10], 0xb66daau);
  EXPECT_EQ(palette[255], 0xffffffu);
  const auto p16 = gifPalette(16);  // red 2 bits, green 1, blue 1
  // Red level 2 of 3 is 0xaa, green 1 of 1 is 0xff, blue 0 of 1 is 0x00.
  EXPECT_EQ(p16[0b10'1'0], 0xaaff00u);
}

// Transparency keeps index 0 for clear pixels and turns index 1 into black so opaque black still
// has an entry; at four colours the table becomes black, black, 0xaaaaaa, 0xffffff.
TEST(GifPalette, TransparentPalettesForceBlackAtOneAndNeedFourColours) {
  for (int colors : {4, 8, 256}) {
    const auto opaque = gifPalette(colors);
    const auto transparent = gifPalette(colors, GifTransparency::kTransparent);
    EXPECT_EQ(transparent[0], 0x000000u);
    EXPECT_EQ(transparent[1], 0x000000u);
    EXPECT_NE(opaque[1], 0x000000u);
    for (int i = 2; i < colors; ++i) EXPECT_EQ(transparent[i], opaque[i]);
  }
  EXPECT_EQ(failureOf([] { gifPalette(2, GifTransparency::kTransparent); }),
            "Transparent GIFs require at least 4 colors.");
  // Six colours meet the at-least-four rule yet still fail, because the count itself must be a
  // power of two from 2 to 256.
  EXPECT_EQ(failureOf([] { gifPalette(6, GifTransparency::kTransparent); }),
            "Choose 2, 4, 8, 16, 32, 64, 128 or 256 GIF colors.");
}

// ---- quantiser ------------------------------------------------------------------------------

// The rule written out plainly, pixel by pixel.
int referenceIndex(const std::uint8_t* pixel, int x, int y, int colors, bool dither) {
  // Entry m of the 4 × 4 matrix, chosen by x and y modulo 4, shifts the scaled value by (m − 7.5)
  // / 16: m = 8 adds 0.03125, m = 7 subtracts 0.03125; without dither the shift is zero.
  const double offset = dither ? (kGifDitherMatrix[(y % 4) * 4 + (x % 4)] - 7.5) / 16 : 0;
  // Rounds halves upward, unlike std::round, which sends −0.5 to −1 where this gives 0.
  const auto roundUp = [](double v) { return static_cast<int>(std::floor(v + 0.5)); };
  // Two and four colours quantise Rec. 709 luminance onto a grey ramp: white scores 255 and lands
  // on colors − 1, black on 0.
  if (colors <= 4) {
    const double luminance = 0.2126 * pixel[0] + 0.7152 * pixel[1] + 0.0722 * pixel[2];
    return std::clamp(roundUp(luminance * (colors - 1) / 255 + offset), 0, colors - 1);
  }
  const GifColorBits bits = gifColorBits(colors);
  // Scales one channel onto 0 to 2ⁿ − 1 and clamps after dithering: red 40 with 3 bits is 40 × 7 /
  // 255 ≈ 1.10, level 1 undithered.
  const auto level = [&](int value, int n) {
    const int top = (1 << n) - 1;
    return std::clamp(roundUp(value * top / 255.0 + offset), 0, top);
  };
  // Red sits above green above blue, the palette's own index order, so with 256 colours red
  // occupies bits 7 to 5.
  return level(pixel[0], bits.red) << (bits.green + bits.blue) |
         level(pixel[1], bits.green) << bits.blue | level(pixel[2], bits.blue);
}

// Compares quantizeFrame with the reference at every pixel of a seeded noise image, for each legal
// count and both dither modes.
TEST(QuantizeFrame, MatchesTheRuleForEveryColourCountWithAndWithoutDither) {
  // 37 × 13: widths and heights that are not multiples of 4 exercise the matrix wrap.
  const RgbaImage image = randomImage(37, 13, 7);
  for (int colors : {2, 4, 8, 16, 32, 64, 128, 256}) {
    for (GifDither dither : {GifDither::kNone, GifDither::kOrdered}) {
      const auto indices = quantizeFrame(image, colors, dither);
      ASSERT_EQ(indices.size(), 37u * 13u);
      int mismatches = 0;
      for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
          mismatches += indices[y * 37 + x] !=
                        referenceIndex(image.at(x, y), x, y, colors, dither == GifDither::kOrdered);
      EXPECT_EQ(mismatches, 0) << colors << " colours, dither " << static_cast<int>(dither);
    }
  }
}

TEST(QuantizeFrame, OrderedDitherSpreadsAFlatColourOverNeighbouringLevels) {
  // Grey 128 with 2 colours: 128/255 + offset rounds to white exactly where the matrix value
  // is 8 or more (offset ≥ 0.03125 pushes 0.502 over 0.5), black elsewhere.
  const RgbaImage grey = flatImage(4, 4, 0x808080);
  const auto dithered = quantizeFrame(grey, 2, GifDither::kOrdered);
  // Dithered, the flat grey block reproduces the matrix as a pattern: 1 where the entry is 8 or
  // more, 0 elsewhere.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dithered[i], kGifDitherMatrix[i] >= 8 ? 1 : 0) << i;
  const auto plain = quantizeFrame(grey, 2, GifDither::kNone);
  // Undithered, 128 / 255 ≈ 0.502 rounds up, so every pixel is white.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(plain[i], 1) << i;
  // Alpha is ignored.
  EXPECT_EQ(quantizeFrame(flatImage(1, 1, 0xffffff, 0), 256, GifDither::kNone)[0], 255);
}

TEST(MarkTransparent, BlackMovesToOneIndexOneMovesToTwoAndClearPixelsToZero) {
  // Pixels: opaque black, opaque (0,0,85) (palette entry 1), alpha 127 white, alpha 128 white,
  // opaque white.
  RgbaImage image(5, 1);
  // Twenty bytes in RGBA order, four per pixel, for the five pixels listed above.
  const std::uint8_t pixels[] = {0,   0,   0,   255, 0,   0,   85,  255, 255, 255,
                                 255, 127, 255, 255, 255, 128, 255, 255, 255, 255};
  std::copy(std::begin(pixels), std::end(pixels), image.pixels.begin());
  auto indices = quantizeFrame(image, 256, GifDither::kNone);
  // Before marking, black is 0, (0, 0, 85) is 1, and each white, whatever its alpha, is 255
  // because quantising ignores alpha.
  EXPECT_EQ(indices, (std::vector<std::uint8_t>{0, 1, 255, 255, 255}));
  // Marking moves black from 0 to 1 and the old index 1 to 2 (blue 0x0000aa in this table), then
  // gives index 0 to pixels with alpha below 128: alpha 127 clears, alpha 128 stays opaque white.
  markTransparent(indices, image.pixels);
  EXPECT_EQ(indices, (std::vector<std::uint8_t>{1, 2, 0, 255, 255}));
}

// ---- writer ---------------------------------------------------------------------------------

TEST(GifWriter, WritesHeaderLoopAndControlBlocksOnlyWhenAsked) {
  const auto palette = gifPalette(4);
  std::vector<std::uint8_t> indices = {0, 1, 2, 3, 3, 2, 1, 0};
  // No loop count, so no NETSCAPE2.0 block, and a 10 000-byte cap that this small image stays far
  // below.
  GifWriter writer(4, 2, palette, std::nullopt, 10'000);
  // Empty options mean zero delay, unspecified disposal and no transparency, which the writer
  // encodes as no control block.
  writer.addFrame(indices, {});                                       // no control block
  // Delay 7 cs, restore-to-background disposal and transparent index 0; any one of these makes the
  // writer emit a control block.
  writer.addFrame(indices, {7, GifDisposal::kRestoreBackground, 0});  // with one
  // A GIF header (6 bytes) plus the logical screen descriptor (7 bytes) is 13 bytes, so a larger
  // position shows frame data was buffered before finish.
  EXPECT_GT(writer.position(), 13u);
  const Bytes bytes = writer.finish();
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
  EXPECT_EQ(bytes.back(), ';');
  const auto read = readWithGiflib(bytes);
  EXPECT_EQ(read.width, 4);
  EXPECT_EQ(read.height, 2);
  EXPECT_EQ(read.backgroundIndex, 0);
  EXPECT_EQ(read.globalPalette, palette);
  EXPECT_FALSE(read.loopCount.has_value());
  ASSERT_EQ(read.frames.size(), 2u);
  EXPECT_FALSE(read.frames[0].hasControl);
  ASSERT_TRUE(read.frames[1].hasControl);
  EXPECT_EQ(read.frames[1].control.DelayTime, 7);
  // Restore-to-background is disposal method 2 in the GIF format.
  EXPECT_EQ(read.frames[1].control.DisposalMode, 2);
  EXPECT_EQ(read.frames[1].control.TransparentColor, 0);
  EXPECT_EQ(read.frames[1].raster, (std::vector<std::uint8_t>{0, 1, 2, 3, 3, 2, 1, 0}));
}

TEST(GifWriter, RefusesDataBeyondItsCapacity) {
  const auto palette = gifPalette();
  RgbaImage noise = randomImage(64, 64, 3);
  // Noise quantised to 256 colours compresses poorly, so one 64 × 64 frame needs far more than the
  // 2 000 bytes allowed.
  auto indices = quantizeFrame(noise, 256, GifDither::kNone);
  GifWriter writer(64, 64, palette, 0, 2'000);
  EXPECT_EQ(failureOf([&] { writer.addFrame(indices, {}); }),
            "GIF exceeds the prototype buffer limit (up to 30 MB).");
  // Although the frame is refused, the buffer never grows past the cap, because over-limit chunks
  // are dropped whole.
  EXPECT_LE(writer.position(), 2'000u);
}

// ---- timing ---------------------------------------------------------------------------------

TEST(GifTimeline, DelaysFollowTheRateAndTheSpan) {
  // 1.25 s at 10 fps is 12.5 frame slots, rounded up to 13: twelve 10 cs delays plus 5 cs for the
  // last half slot.
  const GifTimeline tenFps = gifTimeline(1.25, 10);
  EXPECT_EQ(tenFps.frameCount, 13);
  std::vector<int> expected(12, 10);
  expected.push_back(5);
  EXPECT_EQ(tenFps.delaysCentiseconds, expected);

  const GifTimeline thirtyFps = gifTimeline(1, 30);
  EXPECT_EQ(thirtyFps.frameCount, 30);
  // 100 / 30 cs is not whole, so delays run 3, 4, 3; each group of three sums to 10 cs and the 30
  // frames total exactly 100 cs.
  for (int k = 0; k < 30; ++k)
    EXPECT_EQ(thirtyFps.delaysCentiseconds[k], (k % 3 == 1) ? 4 : 3) << k;

  // 15 s × 20 fps lands exactly on the 300-frame cap, which is allowed.
  EXPECT_EQ(gifTimeline(15, 20).frameCount, 300);
  EXPECT_EQ(gifTimeline(0.001, 10).frameCount, 1);
  // A span far shorter than one frame still yields one frame with a 1 cs delay.
  EXPECT_EQ(gifTimeline(0.001, 10).delaysCentiseconds, std::vector<int>{1});  // never 0
  EXPECT_EQ(failureOf([] { gifTimeline(15, 30); }),
            "GIF exports are limited to 300 frames; shorten the trim or lower FPS.");
}

// ---- encodeGif ------------------------------------------------------------------------------

ItemFacts videoItem(double duration = 10, int width = 320, int height = 180) {
  // Defaults describe a 10-second 320 × 180 video.
  ItemFacts item;
  item.kind = ItemKind::kVideo;
  item.width = width;
  item.height = height;
  item.durationSeconds = duration;
  return item;
}

// Resizing by width from a 320 × 180 source gives 64 × 180 / 320 = 36 rows, the height the
// renderer below also produces.
ConversionSettings gifSettings(double start, double end, int width = 64) {
  ConversionSettings settings;
  settings.format = OutputFormat::kGif;
  settings.start = start;
  settings.end = end;
  settings.resizeMode = ResizeMode::kWidth;
  settings.width = width;
  return settings;
}

// A renderer that records the times it was asked for and returns a flat colour per frame.
struct RecordingRenderer {
  int width = 64;
  int height = 36;
  std::vector<double> times;
  // The returned function captures this, so the renderer must outlive it; each call logs its time
  // and returns a flat frame of the renderer's width and height.
  GifFrameRenderer function() {
    return [this](double time) {
      times.push_back(time);
      // Call k, counted from 0, gets red k × 40 mod 256 with full green and no blue: frame 1 is
      // (40, 255, 0), frame 7 wraps to red 24.
      const auto k = static_cast<std::uint32_t>(times.size() - 1);
      return flatImage(width, height, (k * 40u % 256u) << 16 | 0x00ff00);
    };
  }
};

// Each refusal must carry its own user-facing message and happen before any rendering.
TEST(EncodeGif, RefusesEachLimitWithItsMessage) {
  struct Case {
    const char* name;
    ItemFacts item;
    ConversionSettings settings;
    const char* message;
  };
  ItemFacts still = videoItem(0);
  still.kind = ItemKind::kImage;
  ItemFacts audio = videoItem(10, 0, 0);
  audio.kind = ItemKind::kAudio;
  // Copies the settings, applies one change to the copy and returns it, so each case can adjust a
  // field inline.
  auto with = [](ConversionSettings settings, auto change) {
    change(settings);
    return settings;
  };
  // Each limit is probed just past its edge: 15.01 s of trim, start equal to end, a negative
  // start, an end 0.02 s past a 5 s source, 642 and 1 pixels wide, a 100 × 400 source scaled to
  // 300 wide giving 1 200 rows, and 15 s at 30 fps giving 450 frames.
  const Case cases[] = {
      {"still", still, gifSettings(0, 1), "Animated GIF requires a video or animated GIF source."},
      {"audio", audio, gifSettings(0, 1), "Animated GIF requires a video or animated GIF source."},
      {"over 15 s", videoItem(20), gifSettings(0, 15.01),
       "GIF exports support a valid trim up to 15 seconds."},
      {"empty trim", videoItem(), gifSettings(2, 2),
       "GIF exports support a valid trim up to 15 seconds."},
      {"negative start", videoItem(), gifSettings(-0.5, 1),
       "GIF exports support a valid trim up to 15 seconds."},
      {"past the end", videoItem(5), gifSettings(0, 5.02),
       "GIF exports support a valid trim up to 15 seconds."},
      {"too wide", videoItem(), gifSettings(0, 1, 642),
       "GIF export is limited to 640 pixels wide and 960 pixels high."},
      {"too narrow", videoItem(), gifSettings(0, 1, 1),
       "GIF export is limited to 640 pixels wide and 960 pixels high."},
      {"too high", videoItem(10, 100, 400), gifSettings(0, 1, 300),
       "GIF export is limited to 640 pixels wide and 960 pixels high."},
      {"450 frames", videoItem(20), with(gifSettings(0, 15), [](auto& s) { s.gifFps = 30; }),
       "GIF exports are limited to 300 frames; shorten the trim or lower FPS."},
      {"transparent with 2 colours", videoItem(),
       with(gifSettings(0, 1),
            [](auto& s) {
              s.gifColors = 2;
              // The true flag asks for a transparent background, which two colours cannot hold.
              s.outputBackground = OutputBackground{"#000000", true};
            }),
       "Transparent GIFs require at least 4 colors."},
      {"3 colours", videoItem(), with(gifSettings(0, 1), [](auto& s) { s.gifColors = 3; }),
       "Choose 2, 4, 8, 16, 32, 64, 128 or 256 GIF colors."},
      {"31 fps", videoItem(), with(gifSettings(0, 1), [](auto& s) { s.gifFps = 31; }),
       "GIF frame rate must be an integer from 1 to 30."},
      {"repeat 0", videoItem(),
       with(gifSettings(0, 1),
            [](auto& s) {
              s.gifLoop = GifLoop::kRepeat;
              // Zero is below the smallest allowed repeat count of one.
              s.gifRepeat = 0;
            }),
       "GIF repeat count must be 1–100."},
  };
  for (const Case& c : cases) {
    RecordingRenderer renderer;
    EXPECT_EQ(failureOf([&] { encodeGif(c.item, c.settings, renderer.function()); }), c.message)
        << c.name;
    // No time was requested, so every limit is checked before the first frame is rendered.
    EXPECT_TRUE(renderer.times.empty()) << c.name;
  }
}

TEST(EncodeGif, FifteenSecondsAtTwentyFpsIsAccepted) {
  ConversionSettings settings = gifSettings(0, 15, 8);
  // 15 s × 20 fps is 300 frames, exactly the cap.
  settings.gifFps = 20;
  RecordingRenderer renderer{8, 5};
  const Bytes bytes = encodeGif(videoItem(15, 320, 200), settings, renderer.function());
  // The renderer is called once per frame, and giflib finds each of those frames in the output.
  EXPECT_EQ(renderer.times.size(), 300u);
  EXPECT_EQ(readWithGiflib(bytes).frames.size(), 300u);
}

// Exports plan their frame decoding from these times, so they must be exactly the renderer's.
TEST(GifFrameTimes, AreTheTimesEncodeGifRendersAtOrNoneForRefusedSettings) {
  struct Case {
    const char* name;
    double start, end;
    std::optional<double> fps;
    std::size_t count;  // 0: refused
  };
  // No rate over 1 s yields 10 frames; 1.75 s at 15 fps is 26.25 slots, rounded up to 27; 1.05 s
  // at 7 fps is 7.35, rounded up to 8; 9 to 10.5 s overruns the 10 s source.
  const Case cases[] = {
      {"default rate", 0, 1, std::nullopt, 10},
      {"trimmed at 15 fps", 0.3, 2.05, 15, 27},
      {"7 fps, a third of a frame over", 1, 2.05, 7, 8},
      {"450 frames", 0, 15, 30, 0},
      {"31 fps", 0, 1, 31, 0},
      {"over 15 s", 0, 15.5, 10, 0},
      {"past the end", 9, 10.5, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionSettings settings = gifSettings(c.start, c.end, 8);
    settings.gifFps = c.fps;
    const ItemFacts item = videoItem(10);
    const std::vector<double> times = gifFrameTimes(item, settings);
    EXPECT_EQ(times.size(), c.count);
    // Refused settings give no times and would throw if encoded, so only accepted cases are
    // encoded.
    if (c.count == 0) continue;
    RecordingRenderer renderer{8, 5};
    encodeGif(item, settings, renderer.function());
    // The vectors are compared exactly, not within a tolerance.
    EXPECT_EQ(times, renderer.times);
  }
}

TEST(EncodeGif, WritesFramesDelaysLoopAndPaletteAsSet) {
  struct Case {
    std::optional<GifLoop> loop;
    std::optional<double> repeat;
    std::optional<int> loopCount;
  };
  // No loop setting and kForever both give loop count 0, kRepeat 3 gives 3, and kOnce writes no
  // loop block.
  const Case cases[] = {{std::nullopt, std::nullopt, 0},
                        {GifLoop::kForever, std::nullopt, 0},
                        {GifLoop::kRepeat, 3, 3},
                        {GifLoop::kOnce, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    // 2 s to 3.25 s at the default rate is 1.25 s, hence 13 frames as in the timeline test.
    ConversionSettings settings = gifSettings(2, 3.25);
    settings.gifLoop = c.loop;
    settings.gifRepeat = c.repeat;
    RecordingRenderer renderer;
    std::vector<double> progress;
    const Bytes bytes = encodeGif(videoItem(), settings, renderer.function(),
                                  [&](double fraction) { progress.push_back(fraction); });
    ASSERT_EQ(renderer.times.size(), 13u);
    // Frame k is rendered at start + k / 10, so frame 12 is at 3.2 s.
    for (int k = 0; k < 13; ++k) EXPECT_DOUBLE_EQ(renderer.times[k], 2 + k / 10.0);
    ASSERT_EQ(progress.size(), 13u);
    // Progress comes once per frame as (k + 1) / 13, ending at exactly 1.
    EXPECT_DOUBLE_EQ(progress.front(), 1 / 13.0);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);

    const auto read = readWithGiflib(bytes);
    EXPECT_EQ(read.width, 64);
    EXPECT_EQ(read.height, 36);
    // Without a colour setting the full 256-entry palette is written.
    EXPECT_EQ(read.globalPalette, gifPalette());
    EXPECT_EQ(read.loopCount, c.loopCount);
    ASSERT_EQ(read.frames.size(), 13u);
    for (int k = 0; k < 13; ++k) {
      const auto& frame = read.frames[k];
      // The final delay is the 5 cs remainder, as in the timeline test.
      EXPECT_EQ(frame.control.DelayTime, k == 12 ? 5 : 10);
      // Opaque output sets no transparent index and leaves disposal unspecified; the nonzero delay
      // is what makes the writer emit the control block.
      EXPECT_EQ(frame.control.TransparentColor, NO_TRANSPARENT_COLOR);
      EXPECT_EQ(frame.control.DisposalMode, 0);
      // Each frame covers the whole screen from its top-left corner, without interlace.
      EXPECT_EQ(frame.descriptor.Left, 0);
      EXPECT_EQ(frame.descriptor.Width, 64);
      EXPECT_FALSE(frame.descriptor.Interlace);
    }
    // Frame 1 is (40, 255, 0): exact palette colours need no dithering, except red 40,
    // which sits between levels 36 and 73; check green and blue bits exactly.
    EXPECT_EQ(read.frames[1].raster[0] & 0b000'111'11, 0b000'111'00);
  }
}

TEST(EncodeGif, TransparentGifsUseIndexZeroAndRestoreToBackground) {
  // 0.3 s at 10 fps gives 3 frames.
  ConversionSettings settings = gifSettings(0, 0.3);
  settings.outputBackground = OutputBackground{"#ffffff", true};
  settings.gifDither = false;
  // Left half clear, right half opaque black.
  const GifFrameRenderer render = [](double) {
    RgbaImage image = flatImage(64, 36, 0x000000);
    for (int y = 0; y < 36; ++y)
      for (int x = 0; x < 32; ++x) image.at(x, y)[3] = 0;
    return image;
  };
  const auto read = readWithGiflib(encodeGif(videoItem(), settings, render));
  EXPECT_EQ(read.globalPalette[1], 0x000000u);
  ASSERT_EQ(read.frames.size(), 3u);
  for (const auto& frame : read.frames) {
    // Index 0 marks clear pixels, and disposal 2 restores the background before the next frame.
    EXPECT_EQ(frame.control.TransparentColor, 0);
    EXPECT_EQ(frame.control.DisposalMode, 2);
    // Byte 0 is pixel (0, 0) in the clear half, giving 0; byte 40 is pixel (40, 0) in the black
    // half, which marking moved to index 1.
    EXPECT_EQ(frame.raster[0], 0);
    EXPECT_EQ(frame.raster[40], 1);
  }
}

TEST(EncodeGif, OpaqueGifsBlendPartialTransparencyWithWhite) {
  ConversionSettings settings = gifSettings(0, 0.1);
  settings.gifDither = false;
  // Every pixel is black with alpha 0.
  const GifFrameRenderer render = [](double) { return flatImage(64, 36, 0x000000, 0); };
  const auto read = readWithGiflib(encodeGif(videoItem(), settings, render));
  ASSERT_EQ(read.frames.size(), 1u);
  // quantizeFrame alone ignores alpha and would give black, index 0, so white shows the clear
  // black was composited over white first.
  EXPECT_EQ(read.frames[0].raster[0], 255);  // white
}

TEST(EncodeGif, CancelStopsBeforeTheNextFrame) {
  CancelSource source;
  RecordingRenderer renderer;
  try {
    // 2 s at 10 fps is 20 frames, and progress after frame k is k / 20.
    encodeGif(
        videoItem(), gifSettings(0, 2), renderer.function(),
        [&](double fraction) {
          // Cancellation is requested as soon as the third frame has reported.
          if (fraction >= 3 / 20.0) source.cancel();
        },
        source.token());
    FAIL() << "no cancellation";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.printed(), "AbortError: Cancelled");
  }
  // Only three times were requested, so the cancel check runs before the fourth render.
  EXPECT_EQ(renderer.times.size(), 3u);
}

// FFmpeg's GIF demuxer and decoder read our stream: every frame, the right size, the colours.
TEST(EncodeGif, FfmpegDecodesOurOutput) {
  // 1.25 s at 10 fps gives 13 frames.
  ConversionSettings settings = gifSettings(0, 1.25);
  settings.gifDither = false;
  RecordingRenderer renderer;
  auto bytes = shareBytes(encodeGif(videoItem(), settings, renderer.function()));
  media::MemoryInput input(bytes, "not a GIF");
  ASSERT_GE(avformat_find_stream_info(input.context(), nullptr), 0);
  const int stream = av_find_best_stream(input.context(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(stream, 0);
  const AVCodecParameters* parameters = input.context()->streams[stream]->codecpar;
  ASSERT_EQ(parameters->codec_id, AV_CODEC_ID_GIF);
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  // Builds of FFmpeg without a GIF decoder skip the test rather than fail it.
  if (!codec) GTEST_SKIP() << "FFmpeg has no GIF decoder";
  auto decoder = media::makeCodecContext(codec);
  ASSERT_GE(avcodec_parameters_to_context(decoder.get(), parameters), 0);
  ASSERT_GE(avcodec_open2(decoder.get(), codec, nullptr), 0);
  auto packet = media::makePacket();
  auto frame = media::makeFrame();
  int frames = 0;
  std::int64_t lastPts = -1;
  // Pulls every frame the decoder has ready; frames are flat, so the first pixel stands for all of
  // them, and in BGRA order byte 0 is blue and byte 1 green.
  const auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      EXPECT_EQ(frame->width, 64);
      EXPECT_EQ(frame->height, 36);
      ASSERT_EQ(frame->format, AV_PIX_FMT_BGRA);
      // Green channel of every frame is 255, blue 0.
      const std::uint8_t* pixel = frame->data[0];
      EXPECT_EQ(pixel[0], 0);
      EXPECT_EQ(pixel[1], 255);
      // Presentation timestamps must strictly increase.
      EXPECT_GT(frame->best_effort_timestamp, lastPts);
      lastPts = frame->best_effort_timestamp;
      ++frames;
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input.context(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      ASSERT_GE(avcodec_send_packet(decoder.get(), packet.get()), 0);
      drain();
    }
    // Each packet is released, including ones from other streams, before the next read reuses it.
    av_packet_unref(packet.get());
  }
  // An empty packet flushes the decoder so frames it still holds can be drained.
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  EXPECT_EQ(frames, 13);
  // The demuxer's timestamps are our delays: 12 × 10 + 5 centiseconds ends at 1.25 s.
  const AVRational timeBase = input.context()->streams[stream]->time_base;
  // The last timestamp is where the 13th frame starts, 12 × 10 cs = 1.2 s; its 5 cs delay carries
  // the end to 1.25 s.
  EXPECT_NEAR(lastPts * av_q2d(timeBase), 1.2, 1e-9);
}

}  // namespace
}  // namespace zezido::gif
