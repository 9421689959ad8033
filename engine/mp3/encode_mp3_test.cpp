#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/common/error.h"
#include "engine/mp3/encode_mp3.h"
#include "engine/mp3/pcm_decode.h"

namespace zezido::mp3 {
namespace {

// A 16-bit PCM WAV file of `seconds` with a sine of leftHz on channel 0 and rightHz on channel 1.
SharedBytes sineWav(int rate, int channels, double seconds, double leftHz, double rightHz) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  Bytes out(44 + static_cast<std::size_t>(frames) * channels * 2);
  auto put = [&](std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  std::copy_n("RIFF", 4, out.begin());
  put(4, static_cast<std::uint32_t>(out.size() - 8), 4);
  std::copy_n("WAVEfmt ", 8, out.begin() + 8);
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, static_cast<std::uint32_t>(channels), 2);
  put(24, static_cast<std::uint32_t>(rate), 4);
  put(28, static_cast<std::uint32_t>(rate * channels * 2), 4);
  put(32, static_cast<std::uint32_t>(channels * 2), 2);
  put(34, 16, 2);
  std::copy_n("data", 4, out.begin() + 36);
  put(40, frames * channels * 2, 4);
  std::size_t at = 44;
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (int k = 0; k < channels; ++k) {
      const double hz = k == 0 ? leftHz : rightHz;
      const auto sample = static_cast<std::int16_t>(
          std::lround(0.4 * 32767 * std::sin(2 * std::numbers::pi * hz * i / rate)));
      put(at, static_cast<std::uint16_t>(sample), 2);
      at += 2;
    }
  }
  return shareBytes(std::move(out));
}

ItemFacts audioFacts(double seconds, int rate, int channels) {
  ItemFacts facts;
  facts.kind = ItemKind::kAudio;
  facts.durationSeconds = seconds;
  facts.audio = true;
  facts.audioRate = rate;
  facts.audioChannels = channels;
  return facts;
}

ConversionSettings mp3Settings(double end) {
  ConversionSettings settings;
  settings.format = OutputFormat::kMp3;
  settings.start = 0;
  settings.end = end;
  return settings;
}

std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& error) {
    return error.printed();
  }
  return "(no failure)";
}

TEST(Mp3Bitrate, NearestWithTiesToTheLower) {
  const struct {
    double target;
    int chosen;
  } cases[] = {{144, 128}, {150, 160}, {128, 128}, {10, 32}, {36, 32}, {500, 320}, {176, 160}, {177, 192}};
  for (const auto& c : cases) EXPECT_EQ(nearestMp3BitrateKbps(c.target), c.chosen) << c.target;
}

TEST(EncodeMp3, RefusesWithTheRuleMessages) {
  const SharedBytes wav = sineWav(44100, 2, 1, 440, 660);
  ItemFacts silent = audioFacts(1, 44100, 2);
  silent.audio = false;
  ItemFacts tooLong = audioFacts(301, 44100, 2);
  ConversionSettings layered = mp3Settings(1);
  layered.layers = std::vector<nlohmann::json>{{{"type", "text"}, {"enabled", true}}};
  ConversionSettings lowRateHighBitrate = mp3Settings(1);
  lowRateHighBitrate.audioSampleRate = 22050;
  lowRateHighBitrate.audioBitrate = 192000;
  ConversionSettings sixChannels = mp3Settings(1);
  sixChannels.audioChannels = 6;
  ConversionSettings trimTooFar = mp3Settings(1.03);
  ConversionSettings shortTrimOfLongSource = mp3Settings(10);

  const struct {
    const char* name;
    ItemFacts facts;
    ConversionSettings settings;
    std::string message;
  } cases[] = {
      {"no audio", silent, mp3Settings(1), "Error: This source has no audio track."},
      {"301 s even when trimmed to 10 s", tooLong, shortTrimOfLongSource,
       "Error: MP3 export currently supports source files up to 5 minutes and 32 MB."},
      {"layers", audioFacts(1, 44100, 2), layered,
       "Error: MP3 export does not yet mix added layers. Remove the layers or choose another audio "
       "format."},
      {"trim past the end", audioFacts(1, 44100, 2), trimTooFar, "Error: Choose a valid audio trim range."},
      {"22.05 kHz at 192 kb/s", audioFacts(1, 44100, 2), lowRateHighBitrate,
       "Error: MP3 below 32 kHz requires a bitrate of 160 kb/s or less. Choose a lower bitrate or "
       "higher sample rate."},
      {"six channels", audioFacts(1, 44100, 2), sixChannels, "Error: Choose mono or stereo for MP3 output."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { encodeMp3(c.facts, c.settings, wav, {}, CancelToken()); }), c.message);
  }
}

TEST(EncodeMp3, FiredSignalAbortsBeforeAnyWork) {
  CancelSource cancel;
  cancel.cancel();
  EXPECT_EQ(failureOf([&] {
              encodeMp3(audioFacts(1, 44100, 2), mp3Settings(1), sineWav(44100, 2, 1, 440, 660), {},
                        cancel.token());
            }),
            "AbortError: Aborted");
}

TEST(EncodeMp3, SampleRateChoice) {
  const struct {
    const char* name;
    int sourceRate;
    std::optional<int> setting;
    std::optional<std::int64_t> bitrate;
    int expectedRate;
  } cases[] = {
      {"44.1 kHz kept", 44100, std::nullopt, std::nullopt, 44100},
      {"96 kHz becomes 48 kHz", 96000, std::nullopt, std::nullopt, 48000},
      {"22.05 kHz at 160 kb/s encodes", 44100, 22050, 160000, 22050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionSettings settings = mp3Settings(1.5);
    settings.audioSampleRate = c.setting;
    settings.audioBitrate = c.bitrate;
    std::vector<double> progress;
    Bytes mp3 = encodeMp3(audioFacts(1.5, c.sourceRate, 2), settings,
                          sineWav(c.sourceRate, 2, 1.5, 440, 660),
                          [&](double p) { progress.push_back(p); }, CancelToken());
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    const PcmAudio decoded = decodePcm(shareBytes(std::move(mp3)), 0, CancelToken());
    EXPECT_EQ(decoded.rateHz, c.expectedRate);
    EXPECT_NEAR(decoded.durationSeconds(), 1.5, 0.1);
  }
}

TEST(EncodeMp3, StereoToMonoIsTheMeanOfBothChannels) {
  // Left and right are the same tone in opposite phase: the mean is silence, either channel alone
  // is loud.
  const int rate = 44100;
  const auto frames = static_cast<std::uint32_t>(rate);
  Bytes wav = *sineWav(rate, 2, 1, 440, 440);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::size_t right = 44 + static_cast<std::size_t>(i) * 4 + 2;
    const auto value = static_cast<std::int16_t>(wav[right] | wav[right + 1] << 8);
    const auto flipped = static_cast<std::uint16_t>(static_cast<std::int16_t>(-value));
    wav[right] = static_cast<std::uint8_t>(flipped);
    wav[right + 1] = static_cast<std::uint8_t>(flipped >> 8);
  }
  ConversionSettings settings = mp3Settings(1);
  settings.audioChannels = 1;
  Bytes mp3 = encodeMp3(audioFacts(1, rate, 2), settings, shareBytes(std::move(wav)), {}, CancelToken());
  const PcmAudio decoded = decodePcm(shareBytes(std::move(mp3)), 0, CancelToken());
  ASSERT_EQ(decoded.sourceChannels, 1);
  double peak = 0;
  for (float sample : decoded.channels[0]) peak = std::max(peak, std::abs(static_cast<double>(sample)));
  EXPECT_LT(peak, 0.02);

  // The same source kept stereo stays loud.
  ConversionSettings stereo = mp3Settings(1);
  Bytes loud = encodeMp3(audioFacts(1, rate, 2), stereo, sineWav(rate, 2, 1, 440, 440), {}, CancelToken());
  const PcmAudio loudDecoded = decodePcm(shareBytes(std::move(loud)), 0, CancelToken());
  double loudPeak = 0;
  for (float sample : loudDecoded.channels[0]) loudPeak = std::max(loudPeak, std::abs(static_cast<double>(sample)));
  EXPECT_GT(loudPeak, 0.3);
}

TEST(EncodeMp3, TrimRangeSetsTheLength) {
  ConversionSettings settings = mp3Settings(2.5);
  settings.start = 1;
  Bytes mp3 = encodeMp3(audioFacts(3, 48000, 2), settings, sineWav(48000, 2, 3, 440, 660), {}, CancelToken());
  const PcmAudio decoded = decodePcm(shareBytes(std::move(mp3)), 0, CancelToken());
  EXPECT_NEAR(decoded.durationSeconds(), 1.5, 0.1);
}

}  // namespace
}  // namespace zezido::mp3
