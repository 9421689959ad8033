/*
 * Tests mixAudio end to end on generated files. WAVs of 32-bit floats, written byte by byte, give
 * exactly known samples, and clips from the media test helper cover compressed and multi-track
 * input. Helpers build an audio ItemFacts, trimmed WAV settings and an enabled audio Layer. Each
 * test checks the buffer's rate, channel count, length and samples, or the failure text from
 * failureOf. Tests that need an encoder the build lacks are skipped.
 */
#include "engine/layers/mix_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/media/testing/clip_maker.h"

namespace zezido::layers {
namespace {

using SampleAt = std::function<float(int channel, std::int64_t frame)>;

// A 32-bit float WAV file: every sample is exactly what `sample` gives, so that the mix can be
// compared sample by sample.
SharedBytes floatWav(int rateHz, int channels, double seconds, const SampleAt& sample) {
  // llround keeps frame counts whole: 0.5 s at 8000 Hz is exactly 4000 frames.
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * rateHz));
  // Four bytes per sample for each channel of each frame.
  const auto dataBytes = static_cast<std::uint32_t>(frames * channels * 4);
  Bytes out;
  // WAV fields are little-endian, so u32 and u16 write the low byte first; text writes a
  // four-letter chunk tag.
  const auto text = [&](const char* word) { out.insert(out.end(), word, word + 4); };
  const auto u32 = [&](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
  };
  text("RIFF");
  // The RIFF size counts everything after this field: the 4-byte WAVE tag, the 24-byte fmt chunk
  // and the 8-byte data header make 36, plus the samples.
  u32(36 + dataBytes);
  text("WAVE");
  text("fmt ");
  // A 16-byte fmt chunk holds the format tag, channels, rate, byte rate (rate × channels × 4),
  // block align (channels × 4) and 32 bits per sample.
  u32(16);
  u16(3);  // IEEE float
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rateHz));
  u32(static_cast<std::uint32_t>(rateHz * channels * 4));
  u16(static_cast<std::uint16_t>(channels * 4));
  u16(32);
  text("data");
  u32(dataBytes);
  // Samples are interleaved frame by frame, and each float's bits are written unchanged.
  for (std::int64_t i = 0; i < frames; ++i) {
    for (int k = 0; k < channels; ++k) {
      const float value = sample(k, i);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &value, 4);
      u32(bits);
    }
  }
  return shareBytes(std::move(out));
}

SharedBytes constantWav(int rateHz, int channels, double seconds, float value) {
  return floatWav(rateHz, channels, seconds, [=](int, std::int64_t) { return value; });
}

// A source whose every sample differs, so a misplaced sample shows: frame i of channel k.
float ramp(int channel, std::int64_t frame) {
  // Values rise by 1 ÷ 200000 per frame and repeat every 100000 frames, and channel 1 adds 0.5.
  // The two channels therefore differ, and no value reaches the clamp at 1.
  return static_cast<float>(frame % 100000) / 200000.0f + (channel == 0 ? 0.0f : 0.5f);
}

ItemFacts audioItem(int rateHz, int channels, double seconds) {
  ItemFacts item;
  item.kind = ItemKind::kAudio;
  item.durationSeconds = seconds;
  item.audio = true;
  item.audioRate = rateHz;
  item.audioChannels = channels;
  return item;
}

ConversionSettings trim(double start, double end) {
  // The output is WAV, so the item's rate and channels apply unless a test sets them.
  return ConversionSettings{.format = OutputFormat::kWav, .start = start, .end = end};
}

// Every field is set explicitly, so each layer's window, gain, offset and mode are exactly what
// the test states.
Layer audioLayer(SharedBytes file, double start, double end, double gain = 1,
                 std::string mode = "mix", double offset = 0) {
  Layer layer;
  layer.kind = LayerKind::kAudio;
  layer.enabled = true;
  layer.start = start;
  layer.end = end;
  layer.file = std::move(file);
  layer.gain = gain;
  layer.offset = offset;
  layer.mode = std::move(mode);
  return layer;
}

// Exact equality holds because both files are float WAVs at the output rate. Each output frame
// receives exactly one sample added to zero.
TEST(MixAudio, ReplaceLayerSilencesTheSourceOnlyWhileActive) {
  const int rate = 48000;
  const SharedBytes source = floatWav(rate, 2, 6, ramp);
  const SharedBytes voice = floatWav(
      rate, 1, 3, [](int, std::int64_t i) { return -0.25f - static_cast<float>(i) * 1e-6f; });
  // The item plays from 1 s to 5 s; the voice replaces its sound from 2 s to 4 s.
  const MixedAudio mix =
      mixAudio(audioItem(rate, 2, 6), source, trim(1, 5), {audioLayer(voice, 2, 4, 1, "replace")});
  ASSERT_EQ(mix.rateHz, rate);
  ASSERT_EQ(mix.channels.size(), 2u);
  ASSERT_EQ(mix.frames(), 4u * rate);
  int misplaced = 0;
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::int64_t j = 0; j < 4 * rate; ++j) {
      // Output frame j is item time 1 + j ÷ rate, so 2 to 4 s is frames rate to 3 × rate, and the
      // voice's file starts at frame j − rate.
      const bool replaced = j >= rate && j < 3 * rate;  // item time 2 s ... 4 s
      const float expected = replaced ? -0.25f - static_cast<float>(j - rate) * 1e-6f
                                      : ramp(static_cast<int>(k), j + rate);
      // Only the first few mismatches are reported; the total is checked below.
      if (mix.channels[k][static_cast<std::size_t>(j)] != expected && ++misplaced < 5) {
        ADD_FAILURE() << "channel " << k << " frame " << j << ": "
                      << mix.channels[k][static_cast<std::size_t>(j)] << " instead of " << expected;
      }
    }
  }
  EXPECT_EQ(misplaced, 0);
}

TEST(MixAudio, LayerOffsetAndWindowPlaceItsFileSampleExactly) {
  const int rate = 48000;
  const SharedBytes music = floatWav(rate, 1, 4, ramp);
  ItemFacts item = audioItem(rate, 1, 10);
  // Muted item; the layer plays [1 s, 3 s) of the item from 0.5 s into its file, and the trim
  // starts at 2 s: the mix starts 1.5 s into the file and stops at 3 s of item time.
  ConversionSettings settings = trim(2, 4);
  settings.mute = true;
  // The item is muted, so its file is never opened and nullptr is accepted.
  const MixedAudio mix =
      mixAudio(item, nullptr, settings, {audioLayer(music, 1, 3, 0.5, "mix", 0.5)});
  ASSERT_EQ(mix.frames(), 2u * rate);
  int misplaced = 0;
  for (std::int64_t j = 0; j < 2 * rate; ++j) {
    // Frame j reads file frame j + 1.5 × rate at half gain until item time 3 s (j = rate), then
    // silence.
    const float expected = j < rate ? ramp(0, j + rate * 3 / 2) * 0.5f : 0.0f;
    if (mix.channels[0][static_cast<std::size_t>(j)] != expected && ++misplaced < 5) {
      ADD_FAILURE() << "frame " << j << ": " << mix.channels[0][static_cast<std::size_t>(j)]
                    << " instead of " << expected;
    }
  }
  EXPECT_EQ(misplaced, 0);
}

TEST(MixAudio, LoudSourcesClipAtOneInsteadOfBeingNormalised) {
  const int rate = 8000;
  const SharedBytes loud =
      floatWav(rate, 2, 3, [](int k, std::int64_t) { return k == 0 ? 0.8f : -0.8f; });
  const SharedBytes louder =
      floatWav(rate, 2, 3, [](int k, std::int64_t) { return k == 0 ? 0.35f : -0.35f; });
  // Gain 2 doubles the layer to ±0.7; with the item's ±0.8 that is ±1.5 from 1 s to 2 s.
  const MixedAudio mix =
      mixAudio(audioItem(rate, 2, 3), loud, trim(0, 3), {audioLayer(louder, 1, 2, 2)});
  ASSERT_EQ(mix.frames(), 3u * rate);
  // Frames rate − 1 and rate, and 2 × rate − 1 and 2 × rate, sit on either side of the layer's
  // edges, so the window is checked to the frame.
  for (const auto& [frame, left] : std::vector<std::pair<std::size_t, float>>{
           {0, 0.8f}, {rate - 1, 0.8f}, {rate, 1.0f}, {2 * rate - 1, 1.0f}, {2 * rate, 0.8f}}) {
    EXPECT_FLOAT_EQ(mix.channels[0][frame], left) << frame;
    EXPECT_FLOAT_EQ(mix.channels[1][frame], -left) << frame;
  }
}

TEST(MixAudio, ChannelRulesAndGain) {
  const int rate = 8000;
  const SharedBytes mono = constantWav(rate, 1, 1, 0.4f);
  const SharedBytes stereo =
      floatWav(rate, 2, 1, [](int k, std::int64_t) { return k == 0 ? 0.2f : 0.6f; });
  struct Case {
    const char* name;
    SharedBytes file;
    int outputChannels;
    double gain;
    std::vector<float> expected;  // per output channel
  };
  // Worked: stereo 0.2 and 0.6 into mono at gain 0.5 is (0.2 + 0.6) ÷ 2 × 0.5 = 0.2; mono 0.4 at
  // gain 1.5 gives 0.6 on both channels.
  const std::vector<Case> cases = {
      {"stereo into mono: the mean", stereo, 1, 0.5, {0.2f}},
      {"stereo into stereo", stereo, 2, 0.5, {0.1f, 0.3f}},
      {"mono into stereo: both channels", mono, 2, 1.5, {0.6f, 0.6f}},
      {"mono into mono", mono, 1, 0, {0.0f}},
  };
  for (const Case& c : cases) {
    ConversionSettings settings = trim(0, 1);
    settings.audioChannels = c.outputChannels;
    settings.mute = true;
    const MixedAudio mix =
        mixAudio(audioItem(rate, 2, 1), nullptr, settings, {audioLayer(c.file, 0, 1, c.gain)});
    ASSERT_EQ(mix.channels.size(), c.expected.size()) << c.name;
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_FLOAT_EQ(mix.channels[k][0], c.expected[k]) << c.name;
      // The first and last frames cover both ends of the one-second layer.
      EXPECT_FLOAT_EQ(mix.channels[k][rate - 1], c.expected[k]) << c.name;
    }
  }
}

TEST(MixAudio, RateChannelsAndLengthFollowTheOutput) {
  struct Case {
    const char* name;
    OutputFormat format;
    std::optional<int> audioSampleRate;
    std::optional<int> audioChannels;
    std::optional<int> itemRate;
    std::optional<int> itemChannels;
    double start, end;
    int rateHz;
    std::size_t channels;
    std::size_t frames;
  };
  // Columns are the format, the rate and channel settings, the item's rate and channels, the trim,
  // then the expected rate, channels and frames. The part-of-a-frame case spans 0.1001 s, which is
  // 800.8 frames at 8000 Hz, rounded up to 801.
  const std::vector<Case> cases = {
      {"setting", OutputFormat::kWav, 22050, 1, 44100, 2, 0, 1, 22050, 1, 22050},
      {"opus outputs are 48 kHz", OutputFormat::kWebm, 22050, {}, 44100, 1, 0, 1, 48000, 1, 48000},
      {"ogg too", OutputFormat::kOgg, {}, {}, 44100, 1, 0, 1, 48000, 1, 48000},
      {"the item's rate", OutputFormat::kMp4, {}, {}, 44100, 1, 0, 2, 44100, 1, 88200},
      {"defaults", OutputFormat::kM4a, {}, {}, {}, {}, 0, 1, 48000, 2, 48000},
      {"part of a frame rounds up",
       OutputFormat::kWav,
       8000,
       {},
       {},
       {},
       0.5,
       0.6001,
       8000,
       2,
       801},
      {"an empty span", OutputFormat::kWav, 8000, {}, {}, {}, 3, 3, 8000, 2, 0},
  };
  for (const Case& c : cases) {
    ItemFacts item = audioItem(8000, 2, 10);
    item.audioRate = c.itemRate;
    item.audioChannels = c.itemChannels;
    ConversionSettings settings{.format = c.format,
                                .start = c.start,
                                .end = c.end,
                                .mute = true,
                                .audioSampleRate = c.audioSampleRate,
                                .audioChannels = c.audioChannels};
    // Muted and without layers, no file is opened and the buffer stays silent; only its shape is
    // checked.
    const MixedAudio mix = mixAudio(item, nullptr, settings, {});
    EXPECT_EQ(mix.rateHz, c.rateHz) << c.name;
    EXPECT_EQ(mix.channels.size(), c.channels) << c.name;
    EXPECT_EQ(mix.frames(), c.frames) << c.name;
  }
}

TEST(MixAudio, OtherRatesTakeTheSampleBeforeWithoutInterpolation) {
  const SharedBytes slow = floatWav(11025, 1, 1, ramp);
  ConversionSettings settings = trim(0, 1);
  settings.mute = true;
  settings.audioSampleRate = 48000;
  settings.audioChannels = 1;
  const MixedAudio mix =
      mixAudio(audioItem(48000, 1, 1), nullptr, settings, {audioLayer(slow, 0, 1)});
  ASSERT_EQ(mix.frames(), 48000u);
  // Output frame j reads source sample floor(j × 11025 ÷ 48000), the integer division here. Frame
  // 5 reads sample 1, and frame 47999 reads sample 11024.
  for (std::int64_t j : {0, 1, 4, 5, 1000, 47999}) {
    EXPECT_EQ(mix.channels[0][static_cast<std::size_t>(j)], ramp(0, j * 11025 / 48000)) << j;
  }
}

TEST(MixAudio, SelectionsUpToTheMaximum) {
  ItemFacts item = audioItem(8000, 1, 120);
  ConversionSettings settings = trim(0, 60);
  settings.mute = true;
  // A span of exactly 60 s passes and gives 60 × 8000 frames.
  EXPECT_EQ(mixAudio(item, nullptr, settings, {}).frames(), 60u * 8000);
  settings.end = 60.5;
  EXPECT_EQ(failureOf([&] { mixAudio(item, nullptr, settings, {}); }),
            "Audio layer exports currently support selections up to 60 seconds.");
  settings.end = 12;
  // The maximum argument replaces the 60 s default, and the message prints it as given, fractions
  // included.
  EXPECT_EQ(failureOf([&] { mixAudio(item, nullptr, settings, {}, CancelToken(), 10); }),
            "Audio layer exports currently support selections up to 10 seconds.");
  EXPECT_EQ(failureOf([&] { mixAudio(item, nullptr, settings, {}, CancelToken(), 2.5); }),
            "Audio layer exports currently support selections up to 2.5 seconds.");
}

TEST(MixAudio, RefusesFilesWithoutExactlyOneMonoOrStereoTrack) {
  using media::testing::AudioTrackSpec;
  using media::testing::ClipSpec;
  using media::testing::VideoTrackSpec;
  // Each Matroska clip makes one case: no audio track, two audio tracks, or one audio track beside
  // video.
  const ClipSpec silentVideo{.muxer = "matroska", .video = {VideoTrackSpec{.frameCount = 5}}};
  const ClipSpec twoTracks{.muxer = "matroska",
                           .audio = {AudioTrackSpec{.encoder = "pcm_s16le", .seconds = 0.5},
                                     AudioTrackSpec{.encoder = "pcm_s16le", .seconds = 0.5}}};
  const ClipSpec videoWithSound{.muxer = "matroska",
                                .video = {VideoTrackSpec{.frameCount = 5}},
                                .audio = {AudioTrackSpec{.encoder = "pcm_s16le", .seconds = 0.5}}};
  // Skipped when the build cannot encode the test video.
  if (!media::testing::encodersAvailable(silentVideo)) GTEST_SKIP() << "no H.264 encoder";
  const std::string track(kAudioTrackMessage);
  const std::string surround(kSurroundMixMessage);
  struct Case {
    const char* name;
    SharedBytes file;
    std::string expected;
  };
  // An unreadable file and a missing one both fail with the track message; a WAV with three float
  // channels hits the surround check instead.
  const std::vector<Case> cases = {
      {"no audio track", shareBytes(media::testing::makeClip(silentVideo)), track},
      {"two audio tracks", shareBytes(media::testing::makeClip(twoTracks)), track},
      {"not media", shareBytes(bytesFromString("not a sound at all")), track},
      {"no file", nullptr, track},
      {"three channels", constantWav(8000, 3, 0.5, 0.1f), surround},
      {"a video's one audio track is fine", shareBytes(media::testing::makeClip(videoWithSound)),
       "(no failure)"},
  };
  ConversionSettings settings = trim(0, 1);
  settings.mute = true;
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] {
                mixAudio(audioItem(8000, 1, 1), nullptr, settings, {audioLayer(c.file, 0, 1)});
              }),
              c.expected)
        << c.name;
    // A disabled layer is not opened; the item's own sound is checked the same way.
    Layer disabled = audioLayer(c.file, 0, 1);
    disabled.enabled = false;
    EXPECT_EQ(failureOf([&] { mixAudio(audioItem(8000, 1, 1), nullptr, settings, {disabled}); }),
              "(no failure)")
        << c.name;
    // As the item's own unmuted file, each case must fail with the same message as the layer did.
    EXPECT_EQ(failureOf([&] { mixAudio(audioItem(8000, 1, 1), c.file, trim(0, 1), {}); }),
              c.expected)
        << c.name;
  }
}

TEST(MixAudio, ReplaceLayerOverACompressedSoundtrack) {
  using media::testing::AudioTrackSpec;
  using media::testing::ClipSpec;
  using media::testing::VideoTrackSpec;
  const ClipSpec clip{.muxer = "mp4",
                      .video = {VideoTrackSpec{.frameCount = 50}},
                      .audio = {AudioTrackSpec{.encoder = "aac", .seconds = 2}}};
  if (!media::testing::encodersAvailable(clip)) GTEST_SKIP() << "no H.264 or AAC encoder";
  const SharedBytes file = shareBytes(media::testing::makeClip(clip));
  ItemFacts item;
  item.kind = ItemKind::kVideo;
  item.width = 320;
  item.height = 240;
  item.durationSeconds = 2;
  item.audio = true;
  item.audioRate = 48000;
  item.audioChannels = 2;
  ConversionSettings settings{.format = OutputFormat::kMp4, .start = 0.25, .end = 1.75};
  // The replace layer is a silent mono WAV over 0.5 to 1.5 s. That stretch must be exactly zero,
  // while the AAC sound must be heard on either side of it.
  const MixedAudio mix = mixAudio(
      item, file, settings, {audioLayer(constantWav(48000, 1, 1, 0), 0.5, 1.5, 1, "replace")});
  // The 1.5 s trim at 48000 Hz.
  ASSERT_EQ(mix.frames(), 72000u);
  // Root mean square level over [from, to) seconds of item time, left channel.
  const auto level = [&](double from, double to) {
    double sum = 0;
    const auto first = static_cast<std::size_t>((from - 0.25) * 48000);
    const auto last = static_cast<std::size_t>((to - 0.25) * 48000);
    for (std::size_t j = first; j < last; ++j) sum += mix.channels[0][j] * mix.channels[0][j];
    return std::sqrt(sum / static_cast<double>(last - first));
  };
  EXPECT_GT(level(0.25, 0.5), 0.1);
  // Exactly zero: the item's sound is skipped there, not attenuated, and the layer adds zeros.
  EXPECT_EQ(level(0.5, 1.5), 0);
  EXPECT_GT(level(1.5, 1.75), 0.1);
}

TEST(MixAudio, CancelStopsBeforeTheNextChunk) {
  CancelSource source;
  // Cancelled before the call, so the mix fails at its first cancel check instead of returning a
  // buffer.
  source.cancel();
  const SharedBytes sound = constantWav(8000, 1, 1, 0.5f);
  try {
    mixAudio(audioItem(8000, 1, 1), sound, trim(0, 1), {}, source.token());
    FAIL() << "no failure";
  } catch (const EngineError& error) {
    // Cancellation surfaces as an abort EngineError with the shared cancel message, not as a track
    // or input error.
    EXPECT_TRUE(error.isAbort());
    EXPECT_EQ(error.message(), kCancelledMessage);
  }
}

}  // namespace
}  // namespace zezido::layers
