/*
 * Checks the settings model end to end: the output frame a record asks for, quality and bitrate
 * derivation, GIF and icon rules, defaults and first settings per source, patch merging, the
 * format table and menu catalogue, and the JSON form. Most tests are tables of cases run in a loop
 * under SCOPED_TRACE, with failures compared as exact user messages through errorOf. The item
 * helpers build video, still and audio sources, and sized builds a record with only format, resize
 * mode and sides set, so each case states just what it varies.
 */
#include "engine/settings/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/error.h"

namespace zezido {
namespace {

using nlohmann::json;

// A quiet NaN serves both as an input that must be refused and, in the quality table, as the mark
// of an expected failure. std::isnan tests for it, since NaN compares unequal to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A video source 12.5 seconds long, with sound by default. The container is named as a display
// word such as "MP4" or "QuickTime File Format", and other facts keep their ItemFacts defaults.
ItemFacts videoItem(int width, int height, std::string container = "MP4", bool audio = true) {
  ItemFacts item;
  item.kind = ItemKind::kVideo;
  item.width = width;
  item.height = height;
  item.durationSeconds = 12.5;
  item.audio = audio;
  item.inputFormat = std::move(container);
  return item;
}

// A still sets no duration or sound, so those facts stay at their ItemFacts defaults.
ItemFacts stillItem(int width, int height, std::string type = "PNG") {
  ItemFacts item;
  item.kind = ItemKind::kImage;
  item.width = width;
  item.height = height;
  item.inputFormat = std::move(type);
  return item;
}

// An audio source sets no width or height, which the "audio has no frame" case relies on. It is 30
// seconds of 44.1 kHz stereo.
ItemFacts audioItem() {
  ItemFacts item;
  item.kind = ItemKind::kAudio;
  item.durationSeconds = 30;
  item.audio = true;
  item.audioRate = 44100;
  item.audioChannels = 2;
  item.inputFormat = "MP3";
  return item;
}

// The message of the EngineError that `call` throws, or "" when it returns.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kError);
    return error.message();
  }
  return "";
}

// Messages are compared whole, so the wording in the engine and here must change together.
constexpr const char* kStillLimit =
    "JPEG and PNG output supports up to 16,384px per side and 64 megapixels. Choose a smaller "
    "output size.";
constexpr const char* kVideoLimit = "Use valid dimensions up to 7680px and 24 megapixels.";
constexpr const char* kOdd = "Video dimensions must be even numbers.";

// Sets only the format, the resize mode and the two sides; everything else stays absent.
ConversionSettings sized(OutputFormat format, ResizeMode mode, std::optional<double> width,
                         std::optional<double> height = std::nullopt) {
  ConversionSettings settings;
  settings.format = format;
  settings.resizeMode = mode;
  settings.width = width;
  settings.height = height;
  return settings;
}

// ---- target frame ---------------------------------------------------------------------------

struct FrameCase {
  const char* name;
  ItemFacts item;
  ConversionSettings settings;
  TargetFrame expected;  // when message is empty
  std::string message;   // the expected failure
};

TEST(TargetFrameTest, Cases) {
  using F = OutputFormat;
  using M = ResizeMode;
  // Takes the record by value, so one base call can be reused with different fits.
  auto withFit = [](ConversionSettings settings, FrameFit fit) {
    settings.fit = fit;
    return settings;
  };
  auto noUpscale = [](ConversionSettings settings) {
    settings.preventUpscale = true;
    return settings;
  };
  // An ICO record whose sizes and fit may each be absent, so the defaults are covered. The frame
  // is the largest chosen size whatever the source, so a 20000 x 20000 still gets 256 x 256 and
  // the still limit never applies.
  auto icon = [](std::optional<std::vector<int>> sizes, std::optional<IconFit> fit) {
    ConversionSettings settings;
    settings.format = OutputFormat::kIco;
    settings.iconSizes = std::move(sizes);
    settings.iconFit = fit;
    return settings;
  };
  // Worked numbers: 1080 * 1080 / 1920 = 607.5 becomes 608 for both mp4 and png. 1000 * 1080 /
  // 1920 = 562.5 becomes 563 for png but 562 for mp4, because even formats round the half side
  // (281.25 to 281) and double it. The still limit allows 16384 * 3906 = 63,995,904 pixels and
  // refuses 16384 * 3907 = 64,012,288. The general limit allows exactly 7680 * 3125 = 24,000,000
  // and refuses one more row.
  const std::vector<FrameCase> cases = {
      {"width 1080 of 1920x1080 to mp4 rounds 607.5 up to even 608",
       videoItem(1920, 1080),
       sized(F::kMp4, M::kWidth, 1080),
       {1080, 608, FrameFit::kContain},
       ""},
      {"width 1080 of 1920x1080 to png rounds 607.5 up",
       videoItem(1920, 1080),
       sized(F::kPng, M::kWidth, 1080),
       {1080, 608, FrameFit::kContain},
       ""},
      {"half up, not to even: 562.5 gives 563",
       videoItem(1920, 1080),
       sized(F::kPng, M::kWidth, 1000),
       {1000, 563, FrameFit::kContain},
       ""},
      {"height mode derives the width",
       videoItem(1920, 1080),
       sized(F::kWebm, M::kHeight, 1000, 720),
       {1280, 720, FrameFit::kContain},
       ""},
      {"both mode derives a missing height, even",
       videoItem(1920, 1080),
       sized(F::kMp4, M::kBoth, 1000),
       {1000, 562, FrameFit::kContain},
       ""},
      {"both mode keeps its fit",
       videoItem(1920, 1080),
       withFit(sized(F::kMp4, M::kBoth, 640, 640), FrameFit::kFill),
       {640, 640, FrameFit::kFill},
       ""},
      {"fit is contain outside both mode",
       videoItem(1920, 1080),
       withFit(sized(F::kMp4, M::kWidth, 640), FrameFit::kCover),
       {640, 360, FrameFit::kContain},
       ""},
      {"absent resize mode means width",
       videoItem(1920, 1080),
       sized(F::kPng, ResizeMode{}, 960),
       {},
       kVideoLimit},
      {"original of an odd source to mp4 fails",
       videoItem(1279, 720),
       sized(F::kMp4, M::kOriginal, 1080),
       {},
       kOdd},
      {"original of an odd source to png is fine",
       videoItem(1279, 720),
       sized(F::kPng, M::kOriginal, 1080),
       {1279, 720, FrameFit::kContain},
       ""},
      {"an odd given width is not rounded",
       videoItem(1920, 1080),
       sized(F::kWebm, M::kWidth, 1081),
       {},
       kOdd},
      {"a fractional width fails",
       videoItem(1920, 1080),
       sized(F::kPng, M::kBoth, 100.5, 100),
       {},
       kVideoLimit},
      {"a missing width fails",
       videoItem(1920, 1080),
       sized(F::kPng, M::kWidth, std::nullopt),
       {},
       kVideoLimit},
      {"preventUpscale caps the width",
       videoItem(640, 360),
       noUpscale(sized(F::kMp4, M::kWidth, 1080)),
       {640, 360, FrameFit::kContain},
       ""},
      {"preventUpscale caps the height",
       videoItem(640, 360),
       noUpscale(sized(F::kMp4, M::kHeight, 0, 1080)),
       {640, 360, FrameFit::kContain},
       ""},
      {"preventUpscale does nothing in both mode",
       videoItem(640, 360),
       noUpscale(sized(F::kMp4, M::kBoth, 1280, 720)),
       {1280, 720, FrameFit::kContain},
       ""},
      {"20,000 px still to png hits the still limit",
       stillItem(20000, 100),
       sized(F::kPng, M::kOriginal, 1080),
       {},
       kStillLimit},
      {"20,000 px still to webp hits the general limit",
       stillItem(20000, 100),
       sized(F::kWebp, M::kOriginal, 1080),
       {},
       kVideoLimit},
      {"16,384 px still to jpg is allowed",
       stillItem(16384, 3906),
       sized(F::kJpg, M::kOriginal, 1080),
       {16384, 3906, FrameFit::kContain},
       ""},
      {"still over 64 megapixels fails",
       stillItem(16384, 3907),
       sized(F::kJpg, M::kOriginal, 1080),
       {},
       kStillLimit},
      {"a video frame to png keeps the general limit",
       videoItem(8000, 100),
       sized(F::kPng, M::kOriginal, 1080),
       {},
       kVideoLimit},
      {"exactly 24 megapixels is allowed",
       videoItem(7680, 3125),
       sized(F::kPng, M::kOriginal, 1080),
       {7680, 3125, FrameFit::kContain},
       ""},
      {"one row more is not",
       videoItem(7680, 3126),
       sized(F::kPng, M::kOriginal, 1080),
       {},
       kVideoLimit},
      {"audio has no frame", audioItem(), sized(F::kMp4, M::kOriginal, 1080), {}, kVideoLimit},
      {"an unknown mode fails",
       videoItem(1920, 1080),
       sized(F::kPng, ResizeMode(0), 640, 360),
       {},
       kVideoLimit},
      {"an unknown fit fails",
       videoItem(1920, 1080),
       withFit(sized(F::kPng, M::kWidth, 640), FrameFit(0)),
       {},
       "Choose fit, crop or stretch."},
      {"icon frame is the largest size",
       videoItem(1920, 1080),
       icon(std::vector<int>{256, 16, 16}, std::nullopt),
       {256, 256, FrameFit::kContain},
       ""},
      {"icon default sizes with cover",
       stillItem(20000, 20000),
       icon(std::nullopt, IconFit::kCover),
       {256, 256, FrameFit::kCover},
       ""},
      {"bad icon sizes fail the icon frame",
       stillItem(64, 64),
       icon(std::vector<int>{}, std::nullopt),
       {},
       "Choose icon sizes from 16–256 pixels."},
  };
  // For a passing case the frame is captured inside the lambda, so both "no error" and the exact
  // frame are checked. For a failing case the return value is discarded.
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      TargetFrame frame;
      EXPECT_EQ(errorOf([&] { frame = targetFrame(c.item, c.settings); }), "");
      EXPECT_EQ(frame, c.expected);
    } else {
      EXPECT_EQ(errorOf([&] { targetFrame(c.item, c.settings); }), c.message);
    }
  }
}

// ---- quality and bitrates -------------------------------------------------------------------

TEST(QualityTest, ValidatedQualityAndEncoderQuality) {
  // format is optional only to match the settings field. Every case sets it, since the trace
  // dereferences it.
  struct Case {
    std::optional<OutputFormat> format;
    std::optional<double> quality;
    double expected;  // encoderQuality; NaN = fails
  };
  // An absent JPEG quality gives 0.8. JPEG maps 1 to 0.208 and 100 to 1.0, while WebP and AVIF
  // divide by 100; 50.5 shows that fractional qualities of at least 1 are accepted. 0, 0.5, 100.5,
  // NaN and infinity are refused.
  const std::vector<Case> cases = {
      {OutputFormat::kJpg, std::nullopt, 0.8},
      {OutputFormat::kJpg, 1, 0.208},
      {OutputFormat::kJpg, 100, 1.0},
      {OutputFormat::kWebp, 75, 0.75},
      {OutputFormat::kAvif, 50.5, 0.505},
      {OutputFormat::kPng, 0, kNaN},
      {OutputFormat::kPng, 100.5, kNaN},
      {OutputFormat::kWebp, 0.5, kNaN},
      {OutputFormat::kMp4, kNaN, kNaN},
      {OutputFormat::kMp4, std::numeric_limits<double>::infinity(), kNaN},
  };
  for (const Case& c : cases) {
    // -1 marks an absent quality in the trace.
    SCOPED_TRACE(testing::Message()
                 << wordOf(*c.format) << " quality " << (c.quality ? *c.quality : -1));
    ConversionSettings settings;
    settings.format = c.format;
    settings.quality = c.quality;
    // The encoder mapping and the 1–100 check must both refuse, with the same message.
    if (std::isnan(c.expected)) {
      EXPECT_EQ(errorOf([&] { encoderQuality(settings); }), "Quality must be between 1 and 100.");
      EXPECT_EQ(errorOf([&] { validatedQuality(settings); }), "Quality must be between 1 and 100.");
    } else {
      EXPECT_NEAR(encoderQuality(settings), c.expected, 1e-12);
    }
  }
  // The codec percent passes a WebP 33 through unchanged, and an empty record validates to quality
  // 75.
  ConversionSettings webp;
  webp.format = OutputFormat::kWebp;
  webp.quality = 33;
  EXPECT_EQ(codecQualityPercent(webp), 33);
  EXPECT_EQ(validatedQuality(ConversionSettings{}), 75);
}

TEST(BitrateTest, VideoBitrateFor) {
  // Both mode with both sides fixes the frame at exactly width x height, so the formula sees that
  // area.
  auto quality = [](int width, int height, double q, VideoBitrateMode mode) {
    ConversionSettings settings = sized(OutputFormat::kMp4, ResizeMode::kBoth, width, height);
    settings.quality = q;
    settings.videoBitrateMode = mode;
    return settings;
  };
  // Original size of the 1920x1080 source; only the custom bitrate varies.
  auto custom = [](std::optional<double> bitrate) {
    ConversionSettings settings = sized(OutputFormat::kMp4, ResizeMode::kOriginal, 640);
    settings.videoBitrateMode = VideoBitrateMode::kCustom;
    settings.videoBitrate = bitrate;
    return settings;
  };
  auto measured = [](std::int64_t bitrate) {
    ItemFacts item = videoItem(1920, 1080);
    item.videoBitrate = bitrate;
    return item;
  };
  struct Case {
    const char* name;
    ItemFacts item;
    ConversionSettings settings;
    // 0 can mark a failure because no passing case expects a zero bitrate.
    std::int64_t expected;  // 0 = fails with the bitrate message
  };
  const ItemFacts plain = videoItem(1920, 1080);
  // In the formula cases, 3,836,160 / (1280 * 720) and 8,631,360 / (1920 * 1080) both equal 4.1625
  // per pixel at quality 75, and 483,840 / (640 * 360) is 2.1 at 50. Results clamp to 40,000 and
  // 20,000,000, the same bounds a custom bitrate must lie within. Original mode keeps a measured
  // bitrate up to 20 Mb/s and otherwise uses the formula. VideoBitrateMode{} behaves as original.
  const std::vector<Case> cases = {
      {"1280x720 at 75", plain, quality(1280, 720, 75, VideoBitrateMode::kQuality), 3'836'160},
      {"1920x1080 at 75", plain, quality(1920, 1080, 75, VideoBitrateMode::kQuality), 8'631'360},
      {"640x360 at 50", plain, quality(640, 360, 50, VideoBitrateMode::kQuality), 483'840},
      {"original without a measurement uses the formula", plain,
       quality(1280, 720, 75, VideoBitrateMode::kOriginal), 3'836'160},
      {"original keeps a measured bitrate", measured(2'000'000),
       quality(1280, 720, 75, VideoBitrateMode::kOriginal), 2'000'000},
      {"absent mode is original", measured(40'000), quality(1280, 720, 75, VideoBitrateMode{}),
       40'000},
      {"original over 20 Mb/s falls back to the formula", measured(30'000'000),
       quality(1280, 720, 75, VideoBitrateMode::kOriginal), 3'836'160},
      {"quality ignores the measurement", measured(2'000'000),
       quality(1920, 1080, 75, VideoBitrateMode::kQuality), 8'631'360},
      {"tiny frames clamp up", plain, quality(16, 16, 1, VideoBitrateMode::kQuality), 40'000},
      {"huge frames clamp down", plain, quality(7680, 3124, 100, VideoBitrateMode::kQuality),
       20'000'000},
      {"custom", measured(2'000'000), custom(5'000'000), 5'000'000},
      {"custom lowest", plain, custom(40'000), 40'000},
      {"custom too low", plain, custom(39'999), 0},
      {"custom too high", plain, custom(20'000'001), 0},
      {"custom fractional", plain, custom(5'000'000.5), 0},
      {"custom missing", plain, custom(std::nullopt), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected == 0) {
      EXPECT_EQ(errorOf([&] { videoBitrateFor(c.item, c.settings); }),
                "Video bitrate must be between 40 and 20000 kb/s.");
    } else {
      EXPECT_EQ(videoBitrateFor(c.item, c.settings), c.expected);
    }
  }
  // The formula path also carries the frame's failures.
  EXPECT_EQ(
      errorOf([&] { videoBitrateFor(plain, quality(1281, 720, 75, VideoBitrateMode::kQuality)); }),
      kOdd);
}

TEST(BitrateTest, AudioBitrateFor) {
  struct Case {
    std::optional<std::int64_t> setting;
    std::optional<std::int64_t> measured;
    std::int64_t expected;
  };
  // The setting wins over the measurement. A measured bitrate from 16,000 to 320,000 is kept; one
  // outside that range, or none at all, gives 128,000.
  const std::vector<Case> cases = {
      {96'000, 192'000, 96'000},
      {std::nullopt, 192'000, 192'000},
      {std::nullopt, 16'000, 16'000},
      {std::nullopt, 320'000, 320'000},
      {std::nullopt, 400'000, 128'000},
      {std::nullopt, 15'999, 128'000},
      {std::nullopt, std::nullopt, 128'000},
  };
  // Each case starts from the same audio source and varies only the measurement and the setting.
  for (const Case& c : cases) {
    ItemFacts item = audioItem();
    item.audioBitrate = c.measured;
    ConversionSettings settings;
    settings.audioBitrate = c.setting;
    EXPECT_EQ(audioBitrateFor(item, settings), c.expected);
  }
}

// ---- GIF and icons --------------------------------------------------------------------------

TEST(GifTest, FrameRate) {
  // An absent rate gives 10. Only whole numbers from 1 to 30 pass, and -1 marks an expected
  // failure.
  const std::vector<std::pair<std::optional<double>, int>> cases = {
      {std::nullopt, 10}, {1, 1}, {30, 30}, {0, -1}, {31, -1}, {12.5, -1}, {kNaN, -1}};
  for (const auto& [fps, expected] : cases) {
    ConversionSettings settings;
    settings.gifFps = fps;
    if (expected < 0) {
      EXPECT_EQ(errorOf([&] { gifFrameRate(settings); }),
                "GIF frame rate must be an integer from 1 to 30.");
    } else {
      EXPECT_EQ(gifFrameRate(settings), expected);
    }
  }
}

TEST(GifTest, LoopCount) {
  struct Case {
    std::optional<GifLoop> loop;
    std::optional<double> repeat;
    std::optional<int> expected;
    bool fails;
  };
  // An absent loop and forever both give 0, whatever the repeat. Once gives no count. Repeat gives
  // its count, 1 when the count is absent, and only whole counts from 1 to 100 pass. An unknown
  // loop value fails with the repeat message.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0, false},
      {GifLoop::kForever, 7, 0, false},
      {GifLoop::kOnce, 7, std::nullopt, false},
      {GifLoop::kRepeat, std::nullopt, 1, false},
      {GifLoop::kRepeat, 5, 5, false},
      {GifLoop::kRepeat, 100, 100, false},
      {GifLoop::kRepeat, 0, std::nullopt, true},
      {GifLoop::kRepeat, 101, std::nullopt, true},
      {GifLoop::kRepeat, 2.5, std::nullopt, true},
      {GifLoop(0), 3, std::nullopt, true},
  };
  for (const Case& c : cases) {
    ConversionSettings settings;
    settings.gifLoop = c.loop;
    settings.gifRepeat = c.repeat;
    if (c.fails) {
      EXPECT_EQ(errorOf([&] { gifLoopCount(settings); }), "GIF repeat count must be 1–100.");
    } else {
      EXPECT_EQ(gifLoopCount(settings), c.expected);
    }
  }
}

TEST(IconTest, SizeList) {
  // Absent sizes give 16, 32, 48 and 256, and a given list comes back sorted with repeats dropped.
  // 20 is refused even though it lies between 16 and 256, while 24, 64 and 128 pass, so the
  // accepted sizes are not every value in that range. An empty expected list marks a failure.
  const std::vector<std::pair<std::optional<std::vector<int>>, std::vector<int>>> cases = {
      {std::nullopt, {16, 32, 48, 256}},
      {std::vector<int>{256, 16, 16}, {16, 256}},
      {std::vector<int>{128, 24, 64}, {24, 64, 128}},
      {std::vector<int>{}, {}},
      {std::vector<int>{16, 20}, {}},
      {std::vector<int>{512}, {}},
  };
  for (const auto& [sizes, expected] : cases) {
    ConversionSettings settings;
    settings.iconSizes = sizes;
    if (expected.empty()) {
      EXPECT_EQ(errorOf([&] { iconSizeList(settings); }), "Choose icon sizes from 16–256 pixels.");
    } else {
      EXPECT_EQ(iconSizeList(settings), expected);
    }
  }
}

// ---- defaults and initial settings ----------------------------------------------------------

TEST(DefaultsTest, DefaultSettings) {
  // The default record for a 12.5 s source 1920 wide: end is the duration, width 1080 and quality
  // 75. Fields not set here, such as height, must stay absent.
  ConversionSettings expected;
  expected.format = OutputFormat::kWebm;
  expected.start = 0;
  expected.end = 12.5;
  expected.mute = false;
  expected.resizeMode = ResizeMode::kOriginal;
  expected.width = 1080;
  expected.fit = FrameFit::kContain;
  expected.quality = 75;
  expected.gifFps = 10;
  expected.gifColors = 256;
  expected.gifDither = true;
  expected.gifLoop = GifLoop::kForever;
  expected.gifRepeat = 1;
  EXPECT_EQ(defaultSettings(12.5, 1920), expected);

  // The width follows the source width: absent or 0 gives 640, 641 gives 640, 1079 gives 1078,
  // 1081 gives 1080, and 1 gives 2.
  const std::vector<std::pair<std::optional<int>, double>> widths = {
      {std::nullopt, 640}, {0, 640}, {1, 2}, {641, 640}, {1081, 1080}, {1079, 1078}};
  for (const auto& [source, width] : widths) {
    EXPECT_EQ(defaultSettings(1, source).width, width);
  }
}

TEST(DefaultsTest, InitialSettingsPerSourceKind) {
  const EncodeCapabilities all{.h264 = true, .vp9 = true, .aac = true, .opus = true};
  const EncodeCapabilities none{};
  // An animated GIF source: a video item with container "GIF", no sound, 2.4 seconds long.
  auto gif = [](int width, int height) {
    ItemFacts item = videoItem(width, height, "GIF", false);
    item.durationSeconds = 2.4;
    return item;
  };
  struct Case {
    const char* name;
    ItemFacts item;
    EncodeCapabilities capabilities;
    OutputFormat format;
    double width;
    std::optional<std::string> notice;
  };
  const std::string noEncoder =
      "No compatible video encoder is available here. Try an image, GIF, or supported audio "
      "output.";
  ItemFacts silentMp4 = videoItem(1280, 720, "MP4", false);
  // A wide GIF is capped at width 640. A tall one is capped at 960 high, so 333 * 960 / 1000 =
  // 319.68 gives width 319. A single-frame GIF is a still and goes to PNG, and a JPG 801 wide
  // defaults to 800. A container without its encoder falls back with a notice naming both formats,
  // and a silent MP4 needs only H.264. With no encoder at all the format stays WebM and the notice
  // points to other outputs.
  const std::vector<Case> cases = {
      {"animated GIF keeps its width", gif(500, 400), all, OutputFormat::kGif, 500, std::nullopt},
      {"wide GIF capped at 640", gif(1001, 300), all, OutputFormat::kGif, 640, std::nullopt},
      {"tall GIF capped at 960 high", gif(333, 1000), all, OutputFormat::kGif, 319, std::nullopt},
      {"single-frame GIF", stillItem(300, 200, "GIF"), all, OutputFormat::kPng, 300, std::nullopt},
      {"PNG still", stillItem(4000, 3000, "PNG"), none, OutputFormat::kPng, 1080, std::nullopt},
      {"JPG still", stillItem(801, 600, "JPG"), none, OutputFormat::kPng, 800, std::nullopt},
      {"WebP still", stillItem(800, 600, "WEBP"), none, OutputFormat::kWebp, 800, std::nullopt},
      {"AVIF still", stillItem(800, 600, "AVIF"), none, OutputFormat::kAvif, 800, std::nullopt},
      {"HEIC still", stillItem(800, 600, "HEIC"), all, OutputFormat::kPng, 800, std::nullopt},
      {"audio", audioItem(), all, OutputFormat::kWav, 640, std::nullopt},
      {"MP4 stays MP4", videoItem(1920, 1080, "MP4"), all, OutputFormat::kMp4, 1080, std::nullopt},
      {"WebM stays WebM", videoItem(1920, 1080, "WebM"), all, OutputFormat::kWebm, 1080,
       std::nullopt},
      {"QuickTime goes to MP4", videoItem(1920, 1080, "QuickTime File Format"), all,
       OutputFormat::kMp4, 1080,
       "Original QuickTime File Format output is unavailable here; MP4 was selected instead."},
      {"MP4 with sound but no AAC goes to WebM",
       videoItem(1920, 1080, "MP4"),
       {.h264 = true, .vp9 = true, .aac = false, .opus = true},
       OutputFormat::kWebm,
       1080,
       "Original MP4 output is unavailable here; WEBM was selected instead."},
      {"silent MP4 needs no AAC",
       silentMp4,
       {.h264 = true},
       OutputFormat::kMp4,
       1080,
       std::nullopt},
      {"WebM without VP9 goes to MP4",
       videoItem(640, 360, "WebM"),
       {.h264 = true, .vp9 = false, .aac = true, .opus = true},
       OutputFormat::kMp4,
       640,
       "Original WebM output is unavailable here; MP4 was selected instead."},
      {"no encoder at all", videoItem(640, 360, "Matroska"), none, OutputFormat::kWebm, 640,
       noEncoder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InitialSettings initial = initialSettings(c.item, c.capabilities);
    EXPECT_EQ(initial.settings.format, c.format);
    EXPECT_EQ(initial.settings.width, c.width);
    // The notice is compared as an optional, so cases without a notice must produce none.
    EXPECT_EQ(initial.formatNotice, c.notice);
    // Every initial record ends at the source's full duration.
    EXPECT_EQ(initial.settings.end, c.item.durationSeconds);
  }
  // An animated source starts in width mode and muted, while a video keeps its original size.
  const ConversionSettings animated = initialSettings(gif(500, 400), all).settings;
  EXPECT_EQ(animated.resizeMode, ResizeMode::kWidth);
  EXPECT_EQ(animated.mute, true);
  EXPECT_EQ(initialSettings(videoItem(1920, 1080), all).settings.resizeMode, ResizeMode::kOriginal);
}

// ---- patches --------------------------------------------------------------------------------

TEST(PatchTest, MergeWritesAndClearsFields) {
  const ItemFacts item = videoItem(1920, 1080);
  ConversionSettings current = defaultSettings(10, 1920);
  current.audioBitrate = 96'000;
  current.audioSampleRate = 44'100;

  // Writes quality 50 and clears two fields in one patch.
  SettingsPatch patch(ConversionSettings{.quality = 50},
                      {SettingsField::kAudioBitrate, SettingsField::kAudioSampleRate});
  patch.values.audioSampleRate = 22'050;  // a value wins over a clear of the same field
  const ConversionSettings next = settingsAfterPatch(item, current, patch);
  ConversionSettings expected = current;
  expected.quality = 50;
  expected.audioBitrate.reset();
  expected.audioSampleRate = 22'050;
  EXPECT_EQ(next, expected);

  // An empty patch changes nothing; an unlocked width edit leaves the height alone.
  EXPECT_EQ(settingsAfterPatch(item, current, SettingsPatch{}), current);
  current.height = 500;
  current.resizeMode = ResizeMode::kBoth;
  // In both mode without an aspect lock, the new width leaves the stored height of 500.
  EXPECT_EQ(settingsAfterPatch(item, current, ConversionSettings{.width = 800}).height, 500);
}

TEST(PatchTest, AspectLock) {
  const ItemFacts item = videoItem(1920, 1080);
  ConversionSettings base = sized(OutputFormat::kWebm, ResizeMode::kBoth, 1280, 720);

  // Locking remembers the current frame's ratio; a width edit then derives the height.
  const ConversionSettings locked =
      settingsAfterPatch(item, base, ConversionSettings{.aspectLocked = true});
  ASSERT_TRUE(locked.aspectRatio);
  // 1280 / 720 is taken from the frame that the base record produces.
  EXPECT_DOUBLE_EQ(*locked.aspectRatio, 1280.0 / 720.0);
  // 1000 / (16/9) = 562.5: even formats give 562 (281.25 rounds to 281), others 563 (half up).
  EXPECT_EQ(settingsAfterPatch(item, locked, ConversionSettings{.width = 1000}).height, 562);
  ConversionSettings lockedPng = locked;
  lockedPng.format = OutputFormat::kPng;
  EXPECT_EQ(settingsAfterPatch(item, lockedPng, ConversionSettings{.width = 1000}).height, 563);
  // 360 * 16/9 = 640.
  EXPECT_EQ(settingsAfterPatch(item, locked, ConversionSettings{.height = 360}).width, 640);
  // Both sides in one patch: nothing is derived; a zero side derives nothing.
  const ConversionSettings both =
      settingsAfterPatch(item, locked, ConversionSettings{.width = 500, .height = 500});
  EXPECT_EQ(both.width, 500);
  EXPECT_EQ(both.height, 500);
  // The zero width derives nothing, so the height stays at the base's 720.
  EXPECT_EQ(settingsAfterPatch(item, locked, ConversionSettings{.width = 0}).height, 720);

  // The given frame wins over the computed one; sides in the locking patch win over the frame.
  EXPECT_DOUBLE_EQ(*settingsAfterPatch(item, base, ConversionSettings{.aspectLocked = true},
                                       TargetFrame{400, 300, FrameFit::kContain})
                        .aspectRatio,
                   4.0 / 3.0);
  const ConversionSettings lockWithSides = settingsAfterPatch(
      item, base, ConversionSettings{.width = 300, .height = 100, .aspectLocked = true});
  // 300 / 100 = 3, taken from the sides given with the lock rather than from the computed 1280 x
  // 720.
  EXPECT_DOUBLE_EQ(*lockWithSides.aspectRatio, 3.0);

  // Switching a locked record to "both" remembers the frame it showed in "width" mode.
  ConversionSettings widthMode = sized(OutputFormat::kPng, ResizeMode::kWidth, 960);
  widthMode.aspectLocked = true;
  const ConversionSettings switched =
      settingsAfterPatch(item, widthMode, ConversionSettings{.resizeMode = ResizeMode::kBoth});
  // Width mode at 960 of a 1920x1080 source shows 960 x 540, so 960/540 is remembered.
  EXPECT_DOUBLE_EQ(*switched.aspectRatio, 960.0 / 540.0);

  // Without a remembered ratio the source's own ratio is used.
  ConversionSettings noRatio = sized(OutputFormat::kPng, ResizeMode::kBoth, 100, 100);
  noRatio.aspectLocked = true;
  // 1000 / 500 = 2, so width 300 derives height 150.
  EXPECT_EQ(
      settingsAfterPatch(videoItem(1000, 500), noRatio, ConversionSettings{.width = 300}).height,
      150);

  // A frame that cannot be computed and a record without sizes give no ratio to remember.
  ConversionSettings sizeless;
  sizeless.format = OutputFormat::kPng;
  sizeless.resizeMode = ResizeMode::kBoth;
  sizeless.aspectRatio = 2;
  const ConversionSettings unknown =
      settingsAfterPatch(item, sizeless, ConversionSettings{.aspectLocked = true});
  // The lock is kept, but the earlier ratio of 2 is dropped rather than carried over.
  EXPECT_EQ(unknown.aspectLocked, true);
  EXPECT_FALSE(unknown.aspectRatio);
}

TEST(PatchTest, FormatRules) {
  const ItemFacts item = videoItem(1920, 1080);
  ConversionSettings wide = defaultSettings(10, 1920);  // width 1080, mode original
  wide.imageMode = ImageMode::kSequence;

  // Switching to GIF caps the width at 640, moves to width mode and mutes; a narrower width is
  // kept as it is.
  const ConversionSettings gif =
      settingsAfterPatch(item, wide, ConversionSettings{.format = OutputFormat::kGif});
  EXPECT_EQ(gif.width, 640);
  EXPECT_EQ(gif.resizeMode, ResizeMode::kWidth);
  EXPECT_EQ(gif.mute, true);
  ConversionSettings narrow = wide;
  narrow.width = 320;
  EXPECT_EQ(
      settingsAfterPatch(item, narrow, ConversionSettings{.format = OutputFormat::kGif}).width,
      320);

  // ICO forces a single image, while PNG keeps the sequence mode.
  EXPECT_EQ(
      settingsAfterPatch(item, wide, ConversionSettings{.format = OutputFormat::kIco}).imageMode,
      ImageMode::kSingle);
  EXPECT_EQ(
      settingsAfterPatch(item, wide, ConversionSettings{.format = OutputFormat::kPng}).imageMode,
      ImageMode::kSequence);

  // An odd source switched to a video container leaves "original" for an even width.
  const ItemFacts odd = videoItem(1279, 720);
  ConversionSettings oddPng = defaultSettings(10, 1279);
  oddPng.format = OutputFormat::kPng;
  const ConversionSettings mp4 =
      settingsAfterPatch(odd, oddPng, ConversionSettings{.format = OutputFormat::kMp4});
  EXPECT_EQ(mp4.resizeMode, ResizeMode::kWidth);
  EXPECT_EQ(mp4.width, 1278);
  // 720 * 1278 / 1279 is about 719.44. The half side, 359.72, rounds to 360 and doubles to 720,
  // giving 1278 x 720.
  EXPECT_EQ(targetFrame(odd, mp4), (TargetFrame{1278, 720, FrameFit::kContain}));
  // An odd source height also triggers the switch, and the even source width is used.
  const ConversionSettings webm =
      settingsAfterPatch(videoItem(1280, 719), defaultSettings(10, 1280),
                         ConversionSettings{.format = OutputFormat::kWebm});
  EXPECT_EQ(webm.resizeMode, ResizeMode::kWidth);
  EXPECT_EQ(webm.width, 1280);  // the source width, not the default's 1080
  // Even sources, and odd sources already resized, keep their mode.
  EXPECT_EQ(
      settingsAfterPatch(item, oddPng, ConversionSettings{.format = OutputFormat::kMp4}).resizeMode,
      ResizeMode::kOriginal);
  ConversionSettings oddWidth = oddPng;
  oddWidth.resizeMode = ResizeMode::kWidth;
  oddWidth.width = 640;
  // An odd source already in width mode at the even width 640 keeps that width.
  EXPECT_EQ(
      settingsAfterPatch(odd, oddWidth, ConversionSettings{.format = OutputFormat::kMp4}).width,
      640);
}

// The fit words: the one mapping that the settings JSON and the export job's report use.
TEST(WordsTest, FrameFit) {
  for (const auto& [fit, word] :
       {std::pair{FrameFit::kContain, "contain"}, std::pair{FrameFit::kCover, "cover"},
        std::pair{FrameFit::kFill, "fill"}}) {
    EXPECT_EQ(parseWord<FrameFit>(word), fit);
    EXPECT_EQ(wordOf(fit), word);
  }
  // The JSON words are contain, cover and fill. "stretch" is refused, even though the frame error
  // message uses it.
  EXPECT_FALSE(parseWord<FrameFit>("stretch"));
}

// ---- format groups and catalogue ------------------------------------------------------------

TEST(FormatTest, TableAndGroups) {
  // Twelve formats in menu order. Each word round-trips through parseWord, wordOf and JSON, and
  // formatInfo returns a reference into the same table, checked by address.
  ASSERT_EQ(outputFormats().size(), 12u);
  std::string words;
  for (const OutputFormatInfo& info : outputFormats()) {
    words += std::string(info.word) + " ";
    EXPECT_EQ(parseWord<OutputFormat>(info.word), info.format);
    EXPECT_EQ(wordOf(info.format), info.word);
    EXPECT_EQ(&formatInfo(info.format), &info);
    EXPECT_EQ(json(info.format), info.word);
    EXPECT_EQ(json(info.word).get<OutputFormat>(), info.format);
  }
  EXPECT_EQ(words, "mp4 webm gif png jpg webp avif ico mp3 wav m4a ogg ");
  EXPECT_EQ(formatInfo(OutputFormat::kIco).mimeType, "image/vnd.microsoft.icon");
  EXPECT_EQ(formatInfo(OutputFormat::kGif).menuLabel, "Animated GIF · no audio");
  // Words must match exactly: uppercase and "jpeg" are refused. A JSON read reports the refusal
  // under record "word" and key "OutputFormat".
  EXPECT_FALSE(parseWord<OutputFormat>("MP4"));
  EXPECT_FALSE(parseWord<OutputFormat>("jpeg"));
  EXPECT_EQ(errorOf([] { json("jpeg").get<OutputFormat>(); }),
            "Invalid word field \"OutputFormat\": unknown value \"jpeg\".");

  // Lists, in table order, the words of the formats a predicate accepts, so a whole group is
  // compared as one string.
  auto members = [](bool (*group)(OutputFormat)) {
    std::string out;
    for (const OutputFormatInfo& info : outputFormats()) {
      if (group(info.format)) out += std::string(info.word) + " ";
    }
    return out;
  };
  EXPECT_EQ(members(isImageFormat), "png jpg webp avif ico ");
  EXPECT_EQ(members(isJoinVideo), "mp4 webm ");
  EXPECT_EQ(members(isJoinVisual), "mp4 webm gif ");
  EXPECT_EQ(members(isJoinAudio), "mp3 wav m4a ogg ");
  EXPECT_EQ(members(isAudioOnlyContainer), "wav m4a ogg ");
}

// "Video: mp4 (Original), webm, gif | Image: ..." for compact comparisons.
std::string describe(const FormatCatalogue& catalogue) {
  // The placeholder comes first as "[Per-file formats]", and groups are joined with " | ",
  // matching the expected strings.
  std::string out = catalogue.perFileFormats ? "[Per-file formats]" : "";
  for (const FormatGroup& group : catalogue.groups) {
    out += (out.empty() ? "" : " | ") + group.label + ":";
    for (const FormatChoice& choice : group.choices) {
      out += " " + std::string(wordOf(choice.format));
      // A trailing star marks the choice labelled as the source's original format.
      if (choice.label.ends_with(" (Original)")) out += "*";
    }
  }
  return out;
}

TEST(FormatTest, Catalogue) {
  const EncodeCapabilities all{.h264 = true, .vp9 = true, .aac = true, .opus = true};
  const EncodeCapabilities noAac{.h264 = true, .vp9 = true, .aac = false, .opus = true};
  // The menu entry of one item, with the format it currently has chosen.
  auto entry = [](const ItemFacts& item, OutputFormat format) {
    ConversionSettings settings;
    settings.format = format;
    return catalogueItem(item, settings);
  };
  const CatalogueItem soundMp4 = entry(videoItem(1920, 1080, "MP4"), OutputFormat::kMp4);
  const CatalogueItem silentWebm = entry(videoItem(640, 360, "WebM", false), OutputFormat::kMp4);
  const CatalogueItem still = entry(stillItem(800, 600), OutputFormat::kPng);
  const CatalogueItem otherStill = entry(stillItem(400, 300, "JPG"), OutputFormat::kPng);
  const CatalogueItem song = entry(audioItem(), OutputFormat::kMp4);
  const CatalogueItem songWav = entry(audioItem(), OutputFormat::kWav);
  const std::string image = "Image: png jpg webp avif ico";

  struct Case {
    const char* name;
    std::vector<CatalogueItem> items;
    MenuScope scope;
    EncodeCapabilities capabilities;
    std::string expected;
  };
  // Without AAC, M4A drops out of the audio group. A silent source gets no audio group, and the
  // source container is starred. A single still offers no GIF, but a selection of stills does; the
  // focused scope looks at one item only. Video mixed with a still loses GIF and audio. Different
  // kinds bring the per-file placeholder, with an audio group in these cases only when every item
  // has sound. MP4 and WebM sources together star nothing, and an empty selection gives nothing.
  const std::vector<Case> cases = {
      {"video with sound",
       {soundMp4},
       MenuScope::kFocusedItem,
       all,
       "Video: mp4* webm gif | " + image + " | Audio: mp3 wav m4a ogg"},
      {"without AAC",
       {soundMp4},
       MenuScope::kFocusedItem,
       noAac,
       "Video: mp4* webm gif | " + image + " | Audio: mp3 wav ogg"},
      {"silent WebM",
       {silentWebm},
       MenuScope::kFocusedItem,
       all,
       "Video: mp4 webm* gif | " + image},
      {"still", {still}, MenuScope::kFocusedItem, all, "Video: mp4 webm | " + image},
      {"slideshow of stills",
       {still, otherStill},
       MenuScope::kSelection,
       all,
       "Video: mp4 webm gif | " + image},
      {"two stills but one focused",
       {still, otherStill},
       MenuScope::kFocusedItem,
       all,
       "Video: mp4 webm | " + image},
      {"video and still",
       {entry(videoItem(640, 360), OutputFormat::kPng), still},
       MenuScope::kSelection,
       all,
       "Video: mp4 webm | " + image},
      {"audio", {songWav}, MenuScope::kFocusedItem, all, "Audio: mp3 wav m4a ogg"},
      {"different formats",
       {soundMp4, songWav},
       MenuScope::kSelection,
       all,
       "[Per-file formats] | Audio: mp3 wav m4a ogg"},
      {"neither all pictures nor all sound",
       {silentWebm, song},
       MenuScope::kSelection,
       all,
       "[Per-file formats]"},
      {"MP4 and WebM sources share no original",
       {soundMp4, entry(videoItem(640, 360, "WebM"), OutputFormat::kMp4)},
       MenuScope::kSelection,
       all,
       "Video: mp4 webm gif | " + image + " | Audio: mp3 wav m4a ogg"},
      {"nothing selected", {}, MenuScope::kSelection, all, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(formatCatalogue(c.items, c.scope, c.capabilities)), c.expected);
  }
  const FormatCatalogue catalogue =
      formatCatalogue(std::vector<CatalogueItem>{soundMp4}, MenuScope::kFocusedItem, all);
  // The groups come as video, image and audio, and the third audio choice is M4A.
  EXPECT_EQ(catalogue.groups[0].choices[0].label, "MP4 video · H.264 (Original)");
  EXPECT_EQ(catalogue.groups[2].choices[2].label, "M4A audio · AAC");
}

// ---- JSON -----------------------------------------------------------------------------------

ConversionSettings everyFieldPresent() {
  ConversionSettings s;
  s.format = OutputFormat::kAvif;
  s.start = 0;
  s.end = 3.25;
  s.mute = false;
  s.resizeMode = ResizeMode::kBoth;
  s.width = 0;
  s.height = 607.5;
  s.fit = FrameFit::kFill;
  s.preventUpscale = false;
  s.aspectLocked = true;
  s.aspectRatio = 1920.0 / 1080.0;
  s.quality = 0.1 + 0.2;  // a real that needs every digit to come back
  s.webpLossless = false;
  s.videoBitrateMode = VideoBitrateMode::kCustom;
  s.videoBitrate = 2'500'000;
  s.audioPreset = AudioPreset::kBalanced;
  s.audioBitrate = 128'000;
  s.audioSampleRate = 11'025;
  s.audioChannels = 1;
  s.gifFps = 0;
  s.gifColors = 16;
  s.gifDither = false;
  s.gifLoop = GifLoop::kRepeat;
  s.gifRepeat = 3;
  s.gifZoom = 1.5;
  s.outputBackground = OutputBackground{"#123456", true};
  s.colorEdit = ColorEdit{ColorEditMode::kReplace, "#ff0000", "#00ff00", 12.5, 0};
  s.imageMode = ImageMode::kSequence;
  s.framePosition = FramePosition::kNumber;
  s.frameTime = 0;
  s.frameNumber = 0;
  s.sequenceFps = 0.1;
  s.iconSizes = std::vector<int>{256, 16, 16};
  s.iconFit = IconFit::kCover;
  s.layers = std::vector<json>{
      json{{"id", "a"}, {"kind", "text"}, {"text", "Hi\nthere"}, {"anchor", nullptr}},
      json{{"kind", "subtitles"}, {"cues", json::array({json{{"start", 0}, {"end", 1.5}}})}}};
  return s;
}

TEST(SettingsJsonTest, RoundTripKeepsAbsentAndPresentApart) {
  const ConversionSettings full = everyFieldPresent();
  const json written = full;
  EXPECT_EQ(written.size(), 35u);  // one key per field, none dropped for being zero or false
  EXPECT_EQ(written.at("format"), "avif");
  EXPECT_EQ(written.at("mute"), false);
  EXPECT_EQ(written.at("width"), 0);
  // Width 0 is whole, so numberJson writes an integer, while height 607.5 stays a real.
  EXPECT_TRUE(written.at("width").is_number_integer());
  EXPECT_TRUE(written.at("videoBitrate").is_number_integer());
  EXPECT_TRUE(written.at("height").is_number_float());
  EXPECT_EQ(written.at("iconSizes"), json::array({256, 16, 16}));  // kept as given
  // Through text and back: exactly the same record, every bit of every real.
  EXPECT_EQ(json::parse(written.dump()).get<ConversionSettings>(), full);

  // Every field absent, one at a time present: each reads back alone.
  EXPECT_EQ(json::object().get<ConversionSettings>(), ConversionSettings{});
  EXPECT_EQ(json(ConversionSettings{}), json::object());
  // Each key on its own must read back as a non-empty record and write back exactly that one key.
  // So every field has its own key, and no present value is dropped on writing.
  for (const auto& [key, value] : written.items()) {
    SCOPED_TRACE(key);
    const json single = {{key, value}};
    const auto back = single.get<ConversionSettings>();
    EXPECT_NE(back, ConversionSettings{});
    EXPECT_EQ(json(back), single);
  }

  // Defaults: the keys that are set, no others.
  const json defaults = defaultSettings(12.5, 1920);
  EXPECT_EQ(defaults, json::parse(R"({"format":"webm","start":0,"end":12.5,"mute":false,
      "resizeMode":"original","width":1080,"fit":"contain","quality":75,"gifFps":10,
      "gifColors":256,"gifDither":true,"gifLoop":"forever","gifRepeat":1})"));
  // Reading the defaults back gives the same record.
  EXPECT_EQ(defaults.get<ConversionSettings>(), defaultSettings(12.5, 1920));

  // In a record, null is the same as a missing key.
  EXPECT_EQ(json::parse(R"({"width":null,"mute":false})").get<ConversionSettings>(),
            ConversionSettings{.mute = false});
}

TEST(SettingsJsonTest, PatchNullClearsAField) {
  // In a patch, a null lists its field as cleared instead of being ignored.
  const auto patch = json::parse(R"({"audioPreset":"original","audioBitrate":null,"width":640})")
                         .get<SettingsPatch>();
  EXPECT_EQ(patch.values.audioPreset, AudioPreset::kOriginal);
  EXPECT_EQ(patch.values.width, 640);
  EXPECT_FALSE(patch.values.audioBitrate);
  EXPECT_EQ(patch.cleared, std::vector<SettingsField>{SettingsField::kAudioBitrate});
  // Written back, the cleared field returns as null beside the values.
  EXPECT_EQ(json(patch),
            json::parse(R"({"audioPreset":"original","audioBitrate":null,"width":640})"));
  EXPECT_EQ(json(patch).get<SettingsPatch>(), patch);

  ConversionSettings current = defaultSettings(1, 640);
  current.audioBitrate = 256'000;
  // The merge removes the current 256,000 bitrate and applies the new preset.
  const ConversionSettings next = settingsAfterPatch(videoItem(640, 360), current, patch);
  EXPECT_FALSE(next.audioBitrate);
  EXPECT_EQ(next.audioPreset, AudioPreset::kOriginal);
}

TEST(SettingsJsonTest, MalformedInputIsRefused) {
  // The cases cover each source of a message: an unknown key, the wrong JSON kind, a word outside
  // the mapping, and a real that is not whole. They also cover 1e12, read as a whole real and then
  // refused by the int narrowing; a bad list element, named by the list's key; nested records,
  // which name themselves; and a top level that is not an object.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"colour":"red"})", "Invalid settings field \"colour\": unknown field."},
      {R"({"width":"640"})", "Invalid settings field \"width\": expected a number."},
      {R"({"mute":1})", "Invalid settings field \"mute\": expected true or false."},
      {R"({"fit":"zoom"})", "Invalid settings field \"fit\": unknown value \"zoom\"."},
      {R"({"format":"MP4"})", "Invalid settings field \"format\": unknown value \"MP4\"."},
      {R"({"frameNumber":1.5})",
       "Invalid settings field \"frameNumber\": expected a whole number."},
      {R"({"audioSampleRate":1e12})",
       "Invalid settings field \"audioSampleRate\": number out of range."},
      {R"({"iconSizes":[16,"32"]})",
       "Invalid settings field \"iconSizes\": expected a whole number."},
      {R"({"layers":[1]})", "Invalid settings field \"layers\": expected a list of objects."},
      {R"({"outputBackground":{"color":"#000000"}})",
       "Invalid outputBackground field \"transparent\": missing."},
      {R"({"colorEdit":{"mode":"none","source":"#ffffff","replacement":"#000000","tolerance":8,
          "feather":0,"extra":1}})",
       "Invalid colorEdit field \"extra\": unknown field."},
      {R"([1,2])", "Invalid settings: expected a JSON object."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(errorOf([&] { json::parse(text).get<ConversionSettings>(); }), message);
  }
  // Whole reals are accepted where whole numbers are expected.
  EXPECT_EQ(json::parse(R"({"frameNumber":2.0})").get<ConversionSettings>().frameNumber, 2);
  // A patch names its record "settings patch", and a null for an unknown key is refused like any
  // other unknown key.
  EXPECT_EQ(errorOf([] { json::parse(R"({"nope":null})").get<SettingsPatch>(); }),
            "Invalid settings patch field \"nope\": unknown field.");
}

TEST(SettingsJsonTest, OtherRecords) {
  const TargetFrame frame{1080, 608, FrameFit::kCover};
  EXPECT_EQ(json(frame), json::parse(R"({"width":1080,"height":608,"fit":"cover"})"));
  EXPECT_EQ(json(frame).get<TargetFrame>(), frame);

  ItemFacts item = videoItem(1920, 1080, "MP4");
  item.audioBitrate = 128'000;
  item.frameRate = 29.97;
  item.cursorSeconds = 1.5;
  json itemJson = item;
  // Duration and cursor travel under their short keys, and an absent video bitrate writes no key.
  EXPECT_EQ(itemJson.at("duration"), 12.5);
  EXPECT_EQ(itemJson.at("cursor"), 1.5);
  EXPECT_FALSE(itemJson.contains("videoBitrate"));
  itemJson["name"] = "clip.mp4";  // other keys of the item record are not facts
  EXPECT_EQ(itemJson.get<ItemFacts>(), item);

  const EncodeCapabilities capabilities{.h264 = true, .opus = true};
  // vp9 and aac, left false, still round-trip, since all four flags are always written.
  EXPECT_EQ(json(capabilities).get<EncodeCapabilities>(), capabilities);

  // Matroska with H.264 but no VP9 falls back to MP4, and the notice appears in the JSON.
  const InitialSettings initial =
      initialSettings(videoItem(640, 360, "Matroska"), {.h264 = true, .aac = true});
  const json initialJson = initial;
  EXPECT_EQ(initialJson.at("formatNotice"),
            "Original Matroska output is unavailable here; MP4 was selected instead.");
  EXPECT_EQ(initialJson.at("settings").get<ConversionSettings>(), initial.settings);

  FormatCatalogue catalogue;
  catalogue.perFileFormats = true;
  catalogue.groups.push_back({"Audio", {{OutputFormat::kMp3, "MP3 audio"}}});
  // The per-file flag adds the disabled placeholder, with an empty value, beside the groups.
  EXPECT_EQ(json(catalogue), json::parse(R"({
      "placeholder": {"value": "", "label": "Per-file formats", "disabled": true},
      "groups": [{"label": "Audio", "options": [{"value": "mp3", "label": "MP3 audio"}]}]})"));
}

}  // namespace
}  // namespace zezido
