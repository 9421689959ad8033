/*
 * Tests the generated WAV files and the LAME encoder. They check the header bytes, then decode
 * each result with decodePcm and measure its pitch by counting zero crossings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/mp3/lame_encode.h"
#include "engine/mp3/pcm_decode.h"
#include "engine/mp3/tone_wav.h"

namespace zezido::mp3 {
namespace {

// These read little-endian values. The top byte is cast to uint32 before the 24-bit shift, so a
// byte of 0x80 or above does not overflow a signed int.
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// Frequency of a stretch of samples by counting upward zero crossings.
double dominantHz(const std::vector<float>& samples, int rate, double from, double to) {
  // There is one upward crossing per cycle, so the count divided by the seconds measured is the
  // frequency. For example, a 440 Hz tone over 1 s gives about 440.
  int crossings = 0;
  const auto a = static_cast<std::size_t>(from * rate), b = static_cast<std::size_t>(to * rate);
  for (std::size_t i = a + 1; i < b; ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
  return crossings / (to - from);
}

TEST(ToneWav, HeaderFieldsForEachGeneratedFile) {
  struct Case {
    GeneratedFile file;
    std::string name;
    int channels;
    int rate;
  } cases[] = {
      {makeGeneratedStereoMelody(), "Generated stereo melody.wav", 2, 48000},
      {makeGeneratedMonoTone(), "Generated mono tone.wav", 1, 22050},
      {makeReplacementStereoMelody(), "Replacement stereo melody.wav", 2, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& b = c.file.bytes;
    EXPECT_EQ(c.file.name, c.name);
    EXPECT_EQ(c.file.mimeType, "audio/wav");
    // Each file is 6 seconds of 16-bit samples. For example, stereo at 48000 Hz is 48000 × 6 × 2 ×
    // 2 = 1152000 data bytes, after a 44-byte header.
    const std::uint32_t dataSize = static_cast<std::uint32_t>(c.rate) * 6 * c.channels * 2;
    ASSERT_EQ(b.size(), 44 + dataSize);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(u32(b, 4), b.size() - 8);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32(b, 16), 16u);
    // Format 1 is integer PCM. The byte rate and the block alignment below both follow from 2
    // bytes per sample per channel.
    EXPECT_EQ(u16(b, 20), 1);
    EXPECT_EQ(u16(b, 22), c.channels);
    EXPECT_EQ(u32(b, 24), static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(u32(b, 28), static_cast<std::uint32_t>(c.rate * c.channels * 2));
    EXPECT_EQ(u16(b, 32), c.channels * 2);
    EXPECT_EQ(u16(b, 34), 16);
    EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
    EXPECT_EQ(u32(b, 40), dataSize);
    // Starts silent (fade in) and the first sample is exactly zero.
    EXPECT_EQ(u16(b, 44), 0);
  }
}

TEST(ToneWav, MelodyPlaysCEGWithRightChannelAFifthAbove) {
  auto file = makeGeneratedStereoMelody();
  auto audio = decodePcm(shareBytes(std::move(file.bytes)), 0, CancelToken());
  ASSERT_EQ(audio.channels.size(), 2u);
  ASSERT_EQ(audio.rateHz, 48000);
  EXPECT_EQ(audio.frames(), 48000u * 6);
  const double notes[] = {261.63, 329.63, 392.0};
  for (int slot = 0; slot < 6; ++slot) {
    // Measuring 0.1–0.4 s into each half-second slot keeps the note changes out of the count. The
    // six slots cycle through the three notes twice.
    const double from = slot * 0.5 + 0.1, to = slot * 0.5 + 0.4;
    SCOPED_TRACE(slot);
    EXPECT_NEAR(dominantHz(audio.channels[0], 48000, from, to), notes[slot % 3], 8);
    // A fifth is a ratio of 1.5, so G at 392 Hz expects 588 Hz. The tolerance is wider to match
    // the higher frequency.
    EXPECT_NEAR(dominantHz(audio.channels[1], 48000, from, to), notes[slot % 3] * 1.5, 12);
  }
}

TEST(LameEncode, ConstantBitrateStreamDecodesToTheSameLength) {
  const int rate = 44100;
  std::vector<std::vector<float>> channels(2, std::vector<float>(rate * 3));
  for (std::size_t i = 0; i < channels[0].size(); ++i) {
    channels[0][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * i / rate));
    channels[1][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * i / rate));
  }
  std::vector<double> progress;
  Bytes mp3 = encodeWithLame(rate, 128, {channels[0], channels[1]}, [&](double p) { progress.push_back(p); });
  ASSERT_FALSE(progress.empty());
  // The encoder clamps progress, so the last report is exactly 1.0 and can be compared for
  // equality.
  EXPECT_EQ(progress.back(), 1.0);
  // There is one report per chunk. Here 132300 samples round up to 8 chunks of 18432.
  EXPECT_EQ(progress.size(), (channels[0].size() + kChunkSamples - 1) / kChunkSamples);
  // 128 kb/s for 3 s is 48,000 bytes, give or take a frame and the Info tag.
  EXPECT_NEAR(static_cast<double>(mp3.size()), 48000, 2000);
  auto decoded = decodePcm(shareBytes(std::move(mp3)), 0, CancelToken());
  EXPECT_EQ(decoded.rateHz, rate);
  ASSERT_EQ(decoded.channels.size(), 2u);
  // 0.05 s at 44100 Hz is about 2205 samples, roughly two frames of 1152.
  EXPECT_NEAR(decoded.durationSeconds(), 3.0, 0.05);
  EXPECT_NEAR(dominantHz(decoded.channels[0], rate, 1, 2), 440, 4);
  EXPECT_NEAR(dominantHz(decoded.channels[1], rate, 1, 2), 660, 4);
}

}  // namespace
}  // namespace zezido::mp3
