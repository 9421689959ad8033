// GIF inputs: the checks and messages, the timing and background rules, and drawing
// frames with every disposal method, transparency, local tables and interlace.
#include "engine/gif/gif_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/gif/gif_encode.h"
#include "engine/gif/gif_palette.h"
#include "engine/gif/gif_test_support.h"
#include "engine/media/memory_io.h"

namespace zezido::gif {

// Found by GoogleTest through argument-dependent lookup.
void PrintTo(const GifRgba& c, std::ostream* out) {
  *out << "rgba(" << int(c.red) << "," << int(c.green) << "," << int(c.blue) << "," << int(c.alpha)
       << ")";
}

namespace {

using testing::buildTestGif;
using testing::TestFrame;

// Colours written as 0xRRGGBB.
constexpr std::uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff;
// The shared test palette: index 0 black, 1 red, 2 green, 3 blue.
const std::vector<std::uint32_t> kPalette = {0x000000, kRed, kGreen, kBlue};  // indices 0..3

// A rectangle filled with one palette index. The defaults are disposal 0 and a delay of 10
// centiseconds, which is 0.1 s per frame.
TestFrame solid(int left, int top, int width, int height, std::uint8_t index, int disposal = 0,
                int delay = 10) {
  TestFrame frame;
  frame.left = left;
  frame.top = top;
  frame.width = width;
  frame.height = height;
  frame.indices.assign(static_cast<std::size_t>(width * height), index);
  frame.disposal = disposal;
  frame.delayCentiseconds = delay;
  return frame;
}

GifRgba pixelAt(const RgbaImage& image, int x, int y) {
  const std::uint8_t* p = image.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}
// Splits 0xRRGGBB into its bytes with full alpha.
GifRgba opaque(std::uint32_t rgb) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
          static_cast<std::uint8_t>(rgb), 255};
}
// What clearing writes when the source has no background colour.
const GifRgba kClear{0, 0, 0, 0};

std::shared_ptr<AnimatedGifSource> openSource(SharedBytes file,
                                              GifTiming timing = GifTiming::kPlayback) {
  return std::make_shared<AnimatedGifSource>(std::move(file), timing);
}

// The delays are 0, 1, 2 and 25 centiseconds. Playback turns the first two into 0.1 s, giving ends
// of 0.1, 0.2, 0.22 and 0.47. Exact timing keeps 0, 0.01, 0.02 and 0.25, giving ends of 0, 0.01,
// 0.03 and 0.28.
TEST(OpenGifSource, ShortDelaysCountAsATenthUnlessTimingIsExact) {
  const auto file =
      shareBytes(buildTestGif(4, 4, kPalette, 0,
                              {solid(0, 0, 4, 4, 1, 0, 0), solid(0, 0, 4, 4, 2, 0, 1),
                               solid(0, 0, 4, 4, 3, 0, 2), solid(0, 0, 4, 4, 1, 0, 25)}));
  const auto playback = openSource(file);
  ASSERT_EQ(playback->frameCount(), 4);
  EXPECT_EQ(playback->width(), 4);
  const double playbackEnds[] = {0.1, 0.2, 0.22, 0.47};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(playback->frames()[k].endSeconds, playbackEnds[k], 1e-9);
  EXPECT_NEAR(playback->durationSeconds(), 0.47, 1e-9);

  const auto exact = openSource(file, GifTiming::kExact);
  const double exactEnds[] = {0, 0.01, 0.03, 0.28};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(exact->frames()[k].endSeconds, exactEnds[k], 1e-9);
  EXPECT_NEAR(exact->durationSeconds(), 0.28, 1e-9);

  // The frame shown: the first whose end is later than the time, else the last.
  EXPECT_EQ(playback->frameIndexAt(0), 0);
  // A time equal to a frame's end already shows the next frame, because the comparison is strict.
  EXPECT_EQ(playback->frameIndexAt(0.1), 1);
  // 0.21 falls between frame 1's end of 0.2 and frame 2's end of 0.22.
  EXPECT_EQ(playback->frameIndexAt(0.21), 2);
  // Times past the duration hold the last frame.
  EXPECT_EQ(playback->frameIndexAt(99), 3);
  EXPECT_EQ(exact->frameIndexAt(0), 1);  // frame 0 ends at 0: never shown
}

TEST(OpenGifSource, BackgroundOnlyWithoutTransparencyAndWithAValidIndex) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> global;
    int backgroundIndex;
    bool transparentFrame;
    std::optional<GifRgba> background;
  };
  // Index 2 names green in the 4-entry table. Index 9 is beyond the table, and an empty global
  // list writes no table at all.
  const Case cases[] = {
      {"named colour", kPalette, 2, false, opaque(kGreen)},
      {"frames use transparency", kPalette, 2, true, std::nullopt},
      {"index beyond the table", kPalette, 9, false, std::nullopt},
      {"no global table", {}, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both frames carry a local table, so each case still decodes when the global table is
    // missing.
    TestFrame first = solid(0, 0, 2, 2, 1);
    first.localPalette = kPalette;
    TestFrame second = solid(0, 0, 2, 2, 1);
    second.localPalette = kPalette;
    // Transparency on any frame, even the second, removes the background.
    if (c.transparentFrame) second.transparentIndex = 3;
    const auto source =
        openSource(shareBytes(buildTestGif(2, 2, c.global, c.backgroundIndex, {first, second})));
    EXPECT_EQ(source->background(), c.background) << c.name;
  }
}

// A GIF whose one frame record (everything between the 4-colour global table and the trailer)
// is repeated `count` times: large frame counts without encoding each frame again.
Bytes repeatedFrame(int width, int height, int count) {
  const Bytes single = buildTestGif(width, height, kPalette, 0, {solid(0, 0, width, height, 1)});
  // The 13 bytes of header and screen descriptor, then 4 colours of 3 bytes each.
  constexpr std::size_t kHeaderBytes = 13 + 4 * 3;
  Bytes out(single.begin(), single.begin() + kHeaderBytes);
  for (int i = 0; i < count; ++i)
    out.insert(out.end(), single.begin() + kHeaderBytes, single.end() - 1);
  out.push_back(';');
  return out;
}

TEST(OpenGifSource, RefusesOversizedAndInvalidInputsAndKeepsFailing) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view message;
  };
  // The cases cover each limit and each kind of invalid input, each paired with the message it
  // must produce.
  const Case cases[] = {
      {"screen too large", buildTestGif(2001, 2000, kPalette, 0, {solid(0, 0, 1, 1, 1)}),
       kGifSourceLimitsMessage},
      {"601 frames", repeatedFrame(2, 2, 601), kGifSourceLimitsMessage},
      {"no frames", buildTestGif(2, 2, kPalette, 0, {}), kGifSourceLimitsMessage},
      {"frame beyond the screen", buildTestGif(4, 4, kPalette, 0, {solid(2, 2, 3, 2, 1)}),
       kGifInvalidFramesMessage},
      {"164 M pixels in all", repeatedFrame(2000, 2000, 41), kGifInvalidFramesMessage},
      {"not a GIF", bytesFromString("PNG? no, just text"), kGifInvalidFramesMessage},
  };
  for (const Case& c : cases) {
    const auto file = shareBytes(Bytes(c.bytes));
    // Opening the same bytes twice must fail the same way, so a failed construction leaves no
    // state that changes the next result.
    EXPECT_EQ(failureOf([&] { openSource(file); }), c.message) << c.name;
    EXPECT_EQ(failureOf([&] { openSource(file); }), c.message) << c.name << " (again)";
  }
  // 600 frames, and 160 M pixels over 40 frames, are within the limits.
  EXPECT_EQ(openSource(shareBytes(repeatedFrame(2, 2, 600)))->frameCount(), 600);
  // 40 frames of 2000 × 2000 total exactly 160 M pixels, which equals the limit and is not over
  // it.
  EXPECT_EQ(openSource(shareBytes(repeatedFrame(2000, 2000, 40)))->frameCount(), 40);
}

TEST(OpenGifSource, KeepsTheCompleteFramesOfACutStream) {
  const Bytes whole = buildTestGif(
      8, 8, kPalette, 0, {solid(0, 0, 8, 8, 1), solid(0, 0, 8, 8, 2), solid(0, 0, 8, 8, 3)});
  // Dropping the final byte removes the trailer, and all three frames are still complete.
  const Bytes noTrailer(whole.begin(), whole.end() - 1);
  EXPECT_EQ(openSource(shareBytes(Bytes(noTrailer)))->frameCount(), 3);
  // Cutting 4 bytes lands inside the last frame's data, so only two frames remain.
  const Bytes cutInLastFrame(whole.begin(), whole.end() - 4);
  const auto cut = openSource(shareBytes(Bytes(cutInLastFrame)));
  EXPECT_EQ(cut->frameCount(), 2);
  // At a late time the last kept frame is frame 1, which is green.
  EXPECT_EQ(pixelAt(cut->frameAt(99), 7, 7), opaque(kGreen));
}

// Damaged bytes either open and play (possibly with missing pixels) or fail with one of the
// two messages; nothing else may happen (the sanitizer build checks the memory side).
TEST(OpenGifSource, SurvivesDamagedBytes) {
  // An interlaced frame with a local table and restore-to-previous disposal. Together with the
  // other two frames, this covers disposal 2, disposal 3, interlace and local tables under damage.
  TestFrame interlaced = solid(1, 1, 6, 6, 2, 3);
  interlaced.interlace = true;
  interlaced.localPalette = kPalette;
  const Bytes original = buildTestGif(
      8, 8, kPalette, 1, {solid(0, 0, 8, 8, 1, 2), interlaced, solid(2, 2, 3, 3, 3, 1)});
  // A fixed seed makes every run damage the bytes the same way.
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = original;
    for (int flips = 0; flips < 3; ++flips)
      damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    // Every third round also truncates the file at a random length.
    if (round % 3 == 0) damaged.resize(random() % damaged.size());
    try {
      auto source =
          std::make_shared<AnimatedGifSource>(shareBytes(std::move(damaged)), GifTiming::kExact);
      RgbaImage surface;
      // Times run forward and then back to 0, so both the incremental path and the replay path run
      // on damaged data.
      for (double t : {0.0, 0.5, 99.0, 0.0}) source->draw(surface, t);
      EXPECT_EQ(surface.width, source->width());
    } catch (const EngineError& error) {
      EXPECT_TRUE(error.message() == kGifSourceLimitsMessage ||
                  error.message() == kGifInvalidFramesMessage)
          << error.message();
    }
  }
}

// Frame 0: the whole 4 × 4 screen red. Then a disposal test frame over (0, 0)-(1, 1), then a
// blue dot at (3, 3) whose drawing applies the previous frame's disposal.
std::shared_ptr<AnimatedGifSource> disposalSource(int disposal,
                                                  std::optional<int> backgroundIndex) {
  // With the default delays, the frames end at 0.1, 0.2 and 0.3 s, so 0.15 shows the green frame
  // and 0.25 shows the blue dot.
  std::vector<TestFrame> frames = {solid(0, 0, 4, 4, 1, 1), solid(0, 0, 2, 2, 2, disposal),
                                   solid(3, 3, 1, 1, 3, 1)};
  return std::make_shared<AnimatedGifSource>(
      shareBytes(buildTestGif(4, 4, kPalette, backgroundIndex.value_or(0), frames)),
      GifTiming::kPlayback);
}

TEST(AnimatedGifSourceDraw, AppliesEachDisposalMethod) {
  struct Case {
    const char* name;
    int disposal;
    GifRgba corner;  // (0, 0) when the third frame shows
  };
  // Restore to background uses index 3, which is blue. Restore to previous brings back the red
  // first frame, because the copy was taken before the green frame drew.
  const Case cases[] = {
      {"unspecified keeps", 0, opaque(kGreen)},
      {"keep", 1, opaque(kGreen)},
      {"restore to background (the header's colour)", 2, opaque(kBlue)},
      {"restore to previous", 3, opaque(kRed)},
  };
  for (const Case& c : cases) {
    auto source = disposalSource(c.disposal, 3);
    ASSERT_EQ(source->background(), opaque(kBlue));
    RgbaImage surface;
    source->draw(surface, 0.15);
    EXPECT_EQ(pixelAt(surface, 0, 0), opaque(kGreen)) << c.name;
    source->draw(surface, 0.25);
    EXPECT_EQ(surface.width, 4);
    EXPECT_EQ(pixelAt(surface, 0, 0), c.corner) << c.name;
    EXPECT_EQ(pixelAt(surface, 1, 1), c.corner) << c.name;
    // Pixel (2, 2) lies outside the green frame's 2 × 2 rectangle, so it keeps the red of frame 0
    // in every case.
    EXPECT_EQ(pixelAt(surface, 2, 2), opaque(kRed)) << c.name;  // outside the disposed rect
    EXPECT_EQ(pixelAt(surface, 3, 3), opaque(kBlue)) << c.name;
  }
}

TEST(AnimatedGifSourceDraw, RestoreToBackgroundClearsWhenFramesUseTransparency) {
  std::vector<TestFrame> frames = {solid(0, 0, 4, 4, 1, 1), solid(0, 0, 2, 2, 2, 2),
                                   solid(3, 3, 1, 1, 3, 1)};
  frames[2].transparentIndex = 0;  // any transparency removes the background
  auto source = openSource(shareBytes(buildTestGif(4, 4, kPalette, 3, frames)));
  // At 0.25 the third frame is shown after the second frame's restore-to-background disposal,
  // which here clears to transparent black.
  RgbaImage surface = source->frameAt(0.25);
  EXPECT_EQ(pixelAt(surface, 0, 0), kClear);
  EXPECT_EQ(pixelAt(surface, 2, 2), opaque(kRed));
  // Before the first frame is drawn the screen is transparent black too.
  auto blank =
      openSource(shareBytes(buildTestGif(4, 4, kPalette, 3, {solid(1, 1, 1, 1, 1), frames[2]})));
  EXPECT_EQ(pixelAt(blank->frameAt(0), 0, 0), kClear);
}

TEST(AnimatedGifSourceDraw, TransparentIndexLeavesPixelsUntouched) {
  TestFrame overlay = solid(0, 0, 4, 4, 2);
  overlay.transparentIndex = 0;
  // The even positions in row order hold index 0, so (0, 0) is see-through and (1, 0) is green.
  for (int i = 0; i < 16; i += 2) overlay.indices[i] = 0;  // every other pixel see-through
  auto source = openSource(
      shareBytes(buildTestGif(4, 4, kPalette, 0, {solid(0, 0, 4, 4, 1, 1), overlay})));
  // 0.1 is frame 0's end, so the overlay frame is shown.
  const RgbaImage surface = source->frameAt(0.1);
  EXPECT_EQ(pixelAt(surface, 0, 0), opaque(kRed));
  EXPECT_EQ(pixelAt(surface, 1, 0), opaque(kGreen));
}

TEST(AnimatedGifSourceDraw, ReadsLocalTablesAndInterlacedRows) {
  TestFrame frame;
  frame.width = 3;
  frame.height = 11;  // all four interlace passes
  frame.interlace = true;
  // A 16-entry local table in which row r uses index r, whose colour is green at r × 20.
  frame.localPalette.resize(16);
  for (int row = 0; row < 11; ++row) {
    frame.localPalette[row] = static_cast<std::uint32_t>(row * 20) << 8;  // green ramp
    for (int x = 0; x < 3; ++x) frame.indices.push_back(static_cast<std::uint8_t>(row));
  }
  auto source = openSource(shareBytes(buildTestGif(3, 11, kPalette, 0, {frame})));
  const RgbaImage surface = source->frameAt(0);
  for (int row = 0; row < 11; ++row)
    EXPECT_EQ(pixelAt(surface, 2, row), opaque(static_cast<std::uint32_t>(row * 20) << 8)) << row;
}

TEST(AnimatedGifSourceDraw, EarlierTimesReplayFromTheFirstFrame) {
  auto source = disposalSource(3, std::nullopt);
  // Drawing a late time and then an early one forces the reset and replay path.
  RgbaImage late = source->frameAt(1);
  RgbaImage early = source->frameAt(0.15);
  RgbaImage fresh = disposalSource(3, std::nullopt)->frameAt(0.15);
  // The replayed frame must match a source that never went ahead.
  EXPECT_EQ(early.pixels, fresh.pixels);
  // Going forward again must reproduce the late frame.
  EXPECT_EQ(source->frameAt(1).pixels, late.pixels);
  // A surface of another size is resized to the screen.
  RgbaImage wrong(9, 9);
  source->draw(wrong, 0);
  EXPECT_EQ(wrong.width, 4);
  EXPECT_EQ(wrong.height, 4);
}

// Our encoder's output, read back through the source: frames, timing and colours survive.
TEST(OpenGifSource, ReadsOurEncoderOutput) {
  ItemFacts item;
  item.kind = ItemKind::kVideo;
  item.width = 64;
  item.height = 36;
  item.durationSeconds = 5;
  ConversionSettings settings;
  settings.format = OutputFormat::kGif;
  settings.start = 0;
  settings.end = 1.25;
  settings.resizeMode = ResizeMode::kWidth;
  settings.width = 64;
  const std::uint32_t colours[] = {kRed, kGreen, kBlue, kWhite};
  int calls = 0;
  // The callback gives each call the next colour in turn. The checks below expect frame k to carry
  // colour k mod 4.
  const Bytes bytes = encodeGif(item, settings, [&](double) {
    RgbaImage image(64, 36);
    const std::uint32_t rgb = colours[calls++ % 4];
    for (int i = 0; i < 64 * 36; ++i) {
      image.pixels[i * 4] = static_cast<std::uint8_t>(rgb >> 16);
      image.pixels[i * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
      image.pixels[i * 4 + 2] = static_cast<std::uint8_t>(rgb);
      image.pixels[i * 4 + 3] = 255;
    }
    return image;
  });
  auto source = openSource(shareBytes(Bytes(bytes)));
  EXPECT_EQ(source->frameCount(), 13);
  EXPECT_NEAR(source->durationSeconds(), 1.25, 1e-9);
  EXPECT_EQ(source->background(), opaque(0x000000));  // background index 0 of our palette
  for (int k = 0; k < 13; ++k) {
    // Each frame is sampled 0.05 s into its tenth-of-a-second slot, within the 1.25 s total.
    const RgbaImage frame = source->frameAt(k / 10.0 + 0.05);
    EXPECT_EQ(pixelAt(frame, 10, 10), opaque(colours[k % 4])) << k;
  }
}

// The shared sample animation, compared frame by frame with FFmpeg's own GIF decoder.
TEST(OpenGifSource, PlaysTheSampleAnimationLikeFfmpeg) {
  const char* folder = std::getenv("ZEZIDO_SHARED_MEDIA");
  const std::filesystem::path path =
      std::filesystem::path(folder ? folder : "/work/shared/media") / "cockatoo_3s.gif";
  std::ifstream in(path, std::ios::binary);
  // The comparison is skipped, not failed, when the sample file cannot be read.
  if (!in) GTEST_SKIP() << "sample media absent: " << path;
  const auto file = shareBytes(Bytes(std::istreambuf_iterator<char>(in), {}));
  const auto source = openSource(file);
  EXPECT_EQ(source->width(), 320);
  EXPECT_EQ(source->height(), 180);
  ASSERT_EQ(source->frameCount(), 30);
  EXPECT_NEAR(source->durationSeconds(), 3.0, 0.05);

  media::MemoryInput input(file, "not a GIF");
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_GIF);
  if (!codec) GTEST_SKIP() << "FFmpeg has no GIF decoder";
  auto decoder = media::makeCodecContext(codec);
  ASSERT_GE(avcodec_parameters_to_context(decoder.get(), input.context()->streams[0]->codecpar), 0);
  ASSERT_GE(avcodec_open2(decoder.get(), codec, nullptr), 0);
  auto packet = media::makePacket();
  auto frame = media::makeFrame();
  int index = 0;
  double worstMeanDifference = 0;
  while (av_read_frame(input.context(), packet.get()) >= 0) {
    ASSERT_GE(avcodec_send_packet(decoder.get(), packet.get()), 0);
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      // Frame k first shows at frame k - 1's end time, since frameIndexAt moves past a frame at
      // exactly its end.
      const double time = index == 0 ? 0 : source->frames()[index - 1].endSeconds;
      const RgbaImage ours = source->frameAt(time);
      double difference = 0;
      for (int y = 0; y < 180; ++y) {
        const std::uint8_t* theirs = frame->data[0] + y * frame->linesize[0];  // BGRA
        for (int x = 0; x < 320; ++x) {
          const std::uint8_t* mine = ours.at(x, y);
          // Pixels transparent in both decodes are not compared, because their colour bytes need
          // not agree.
          if (theirs[x * 4 + 3] == 0 && mine[3] == 0) continue;
          difference += std::abs(mine[0] - theirs[x * 4 + 2]) +
                        std::abs(mine[1] - theirs[x * 4 + 1]) + std::abs(mine[2] - theirs[x * 4]);
        }
      }
      // The mean absolute difference per colour channel on the 0 to 255 scale. The worst frame
      // must stay below 1.
      worstMeanDifference = std::max(worstMeanDifference, difference / (320.0 * 180 * 3));
      ++index;
      av_frame_unref(frame.get());
    }
    av_packet_unref(packet.get());
  }
  EXPECT_EQ(index, 30);
  EXPECT_LT(worstMeanDifference, 1.0);
}

}  // namespace
}  // namespace zezido::gif
