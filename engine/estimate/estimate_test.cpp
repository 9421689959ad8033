/*
 * Pins the estimator down with exact byte counts. Small helpers build item facts and trimmed
 * settings, and table-driven cases feed them to formatBytes and estimateSize. The cases check the
 * low and high bounds, the method string, and which inputs yield no estimate at all. Expected
 * numbers are written as derivations from duration, sample rate, channels and bitrate, so a
 * changed formula shows up as a specific mismatch.
 */
#include "engine/estimate/estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace zezido {
namespace {

// A 1280×720 video with a 48 kHz stereo audio track; cases clear the audio or set a measured
// bitrate as they need.
ItemFacts videoFacts(double duration) {
  ItemFacts item;
  item.kind = ItemKind::kVideo;
  item.width = 1280;
  item.height = 720;
  item.durationSeconds = duration;
  item.audio = true;
  item.audioRate = 48000;
  item.audioChannels = 2;
  return item;
}

// An audio-only item; width and height keep their defaults.
ItemFacts audioFacts(double duration, int rate, int channels) {
  ItemFacts item;
  item.kind = ItemKind::kAudio;
  item.durationSeconds = duration;
  item.audio = true;
  item.audioRate = rate;
  item.audioChannels = channels;
  return item;
}

// Settings with only the format and an explicit [start, end) trim, so every other field keeps its
// default.
ConversionSettings trim(OutputFormat format, double start, double end) {
  ConversionSettings settings;
  settings.format = format;
  settings.start = start;
  settings.end = end;
  return settings;
}

// Below 1,048,576 bytes the text is KB with one decimal: 51 ÷ 1024 ≈ 0.0498 prints 0.0 and 52 ÷
// 1024 ≈ 0.0508 prints 0.1, while 1,048,575 still reads 1024.0 KB. From exactly one mebibyte the
// text switches to MB with two decimals, and the two rows near 1.005 MB pin the rounding edge.
TEST(FormatBytes, KilobytesBelowOneMebibyteAndMegabytesFromIt) {
  const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 KB"},
      {1, "0.0 KB"},
      {51, "0.0 KB"},
      {52, "0.1 KB"},
      {524'288, "512.0 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.00 MB"},
      {1'572'864, "1.50 MB"},
      {1'053'818, "1.00 MB"},  // 1.004999 MB
      {1'053'819, "1.01 MB"},  // 1.005000… MB
      {157'286'400, "150.00 MB"},
      {1'234'567.891, "1.18 MB"},
  };
  // Streaming the byte count into the failure message identifies which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
  }
}

// Each WAV case is samples × channels × 2 bytes plus the header: 10 s × 48000 × 2 × 2 = 1,920,000,
// giving 1,920,044 low with 44 header bytes and 1,921,024 high with 1024.
TEST(EstimateSize, WavCountsSamplesAndHeaderOverhead) {
  const struct {
    const char* name;
    ItemFacts item;
    ConversionSettings settings;
    double low, high;
  } cases[] = {
      {"10 s of 48 kHz stereo", audioFacts(10, 48000, 2), trim(OutputFormat::kWav, 0, 10),
       1'920'044, 1'921'024},
      // A partial sample still takes a whole one: ceil(0.00001 × 44100) = 1 per channel.
      {"one sample", audioFacts(1, 44100, 1), trim(OutputFormat::kWav, 0.5, 0.50001), 2 + 44,
       2 + 1024},
      {"settings rate and channels win",
       audioFacts(10, 44100, 2),
       [] {
         // A 2–4 s trim at 8000 Hz mono is 2 × 8000 × 1 × 2 = 32,000 sample bytes, replacing the
         // source's 44.1 kHz stereo.
         ConversionSettings s = trim(OutputFormat::kWav, 2, 4);
         s.audioSampleRate = 8000;
         s.audioChannels = 1;
         return s;
       }(),
       16000 * 2 + 44, 16000 * 2 + 1024},
  };
  for (const auto& c : cases) {
    const std::optional<SizeEstimate> estimate = estimateSize(c.item, c.settings);
    ASSERT_TRUE(estimate) << c.name;
    EXPECT_EQ(estimate->low, c.low) << c.name;
    EXPECT_EQ(estimate->high, c.high) << c.name;
    EXPECT_EQ(estimate->method, kWavFormulaMethod) << c.name;
  }
}

// Every compressed audio format gives one value: trim length × bitrate ÷ 8 + 1024, here 10 × 96000
// ÷ 8 + 1024 = 121,024, with low equal to high.
TEST(EstimateSize, CompressedAudioUsesTheTargetBitrate) {
  for (OutputFormat format : {OutputFormat::kM4a, OutputFormat::kOgg, OutputFormat::kMp3}) {
    ConversionSettings settings = trim(format, 1, 11);
    settings.audioBitrate = 96000;
    const std::optional<SizeEstimate> estimate = estimateSize(audioFacts(20, 44100, 2), settings);
    ASSERT_TRUE(estimate) << wordOf(format);
    EXPECT_EQ(estimate->low, 10 * 96000 / 8 + 1024) << wordOf(format);
    EXPECT_EQ(estimate->high, estimate->low) << wordOf(format);
    EXPECT_EQ(estimate->method, kAudioFormulaMethod) << wordOf(format);
  }
  // Without a setting or a measured bitrate the target is 128 kb/s; 0.3 s gives 4800 + 1024.
  const std::optional<SizeEstimate> fallback =
      estimateSize(audioFacts(1, 44100, 2), trim(OutputFormat::kM4a, 0, 0.3));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->low, 5824);
}

// The case comments derive B over the 10 s trim. With audio present it is video 1,000,000 plus
// audio 128,000 b/s. When muted, or when the source has no audio track, it is the video alone, so
// the last two rows expect the same bounds.
TEST(EstimateSize, VideoSpreadsTheTargetBitratesAroundTheMiddle) {
  const struct {
    const char* name;
    bool sourceAudio;
    bool mute;
    double low, high;
  } cases[] = {
      // B = 10 × 1,128,000 ÷ 8 = 1,410,000.
      {"video and audio", true, false, 917'524, 1'907'596},
      // B = 10 × 1,000,000 ÷ 8 = 1,250,000.
      {"muted", true, true, 813'524, 1'691'596},
      {"no audio track", false, false, 813'524, 1'691'596},
  };
  // MP4 and WebM must give identical bounds for the same bitrates.
  for (OutputFormat format : {OutputFormat::kMp4, OutputFormat::kWebm}) {
    for (const auto& c : cases) {
      ItemFacts item = videoFacts(12);
      item.audio = c.sourceAudio;
      ConversionSettings settings = trim(format, 1, 11);
      settings.videoBitrateMode = VideoBitrateMode::kCustom;
      settings.videoBitrate = 1'000'000;
      settings.audioBitrate = 128'000;
      settings.mute = c.mute;
      const std::optional<SizeEstimate> estimate = estimateSize(item, settings);
      ASSERT_TRUE(estimate) << c.name;
      EXPECT_EQ(estimate->low, c.low) << c.name << " " << wordOf(format);
      EXPECT_EQ(estimate->high, c.high) << c.name << " " << wordOf(format);
      EXPECT_EQ(estimate->method, kVideoFormulaMethod);
    }
  }
}

// Each row must give no estimate: non-finite or negative trims, empty or reversed ranges, an end
// more than 0.05 s past the probed duration, a video bitrate the export rejects, WAV without a
// known source rate, and picture formats without a size formula.
TEST(EstimateSize, NothingForImpossibleTrimsBadBitratesAndFormatsWithoutAFormula) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ConversionSettings badBitrate = trim(OutputFormat::kMp4, 0, 5);
  badBitrate.videoBitrateMode = VideoBitrateMode::kCustom;
  badBitrate.videoBitrate = 10;  // below 40 kb/s: the export refuses it
  ItemFacts unknownRate = audioFacts(10, 44100, 2);
  // Neither the settings nor the source give a rate, so no sample count can be formed.
  unknownRate.audioRate.reset();
  const struct {
    const char* name;
    ItemFacts item;
    ConversionSettings settings;
  } cases[] = {
      {"start not finite", videoFacts(10), trim(OutputFormat::kMp4, nan, 5)},
      {"end not finite", videoFacts(10), trim(OutputFormat::kMp4, 0, inf)},
      {"negative start", videoFacts(10), trim(OutputFormat::kMp4, -0.1, 5)},
      {"empty trim", videoFacts(10), trim(OutputFormat::kMp4, 5, 5)},
      {"reversed trim", videoFacts(10), trim(OutputFormat::kMp4, 6, 5)},
      {"end past the duration", videoFacts(10), trim(OutputFormat::kMp4, 0, 10.051)},
      {"bad video bitrate", videoFacts(10), badBitrate},
      {"wav with an unknown rate", unknownRate, trim(OutputFormat::kWav, 0, 5)},
      {"gif", videoFacts(10), trim(OutputFormat::kGif, 0, 5)},
      {"png", videoFacts(10), trim(OutputFormat::kPng, 0, 5)},
      {"webp", videoFacts(10), trim(OutputFormat::kWebp, 0, 5)},
      {"ico", videoFacts(10), trim(OutputFormat::kIco, 0, 5)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(estimateSize(c.item, c.settings)) << c.name;
  }
  // Up to 0.05 s of slack past the probed duration is accepted.
  ItemFacts measured = videoFacts(10);
  // With a measured bitrate set, only the end decides: 10.04 s lies within 0.05 s of the 10 s
  // duration, while 10.06 s does not.
  measured.videoBitrate = 2'000'000;
  EXPECT_TRUE(estimateSize(measured, trim(OutputFormat::kMp4, 0, 10.04)));
  EXPECT_FALSE(estimateSize(measured, trim(OutputFormat::kMp4, 0, 10.06)));
}

// The method string embeds the section count in its text.
TEST(MeasuredSectionsMethod, NamesTheCount) {
  EXPECT_EQ(measuredSectionsMethod(3),
            "Measured 3 encoded sections · approximate; scene complexity varies");
}

}  // namespace
}  // namespace zezido
