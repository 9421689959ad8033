/*
 * Builds a complete 16-bit PCM WAV file in memory: a 44-byte RIFF header, then kToneSeconds of
 * samples interleaved by channel. Each sample is a fundamental plus a quieter second harmonic,
 * shaped by linear fades in and out. The three named makers fix the name, channel count, rate and
 * shape.
 */
#include "engine/mp3/tone_wav.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "engine/common/error.h"

namespace zezido::mp3 {
namespace {

// Little-endian writes into bytes that must already exist; out is sized up front.
void putU32(Bytes& out, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void putU16(Bytes& out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<std::uint8_t>(value);
  out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}
// Copies only the four characters, never the terminating null.
void putTag(Bytes& out, std::size_t offset, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(tag[i]);
}

constexpr double kNotesHz[3] = {261.63, 329.63, 392.0};

}  // namespace

GeneratedFile makeToneWav(std::string name, int channels, int rateHz, ToneShape shape) {
  if (channels < 1 || channels > 2 || rateHz <= 0) fail("Choose mono or stereo for MP3 output.");
  // For example, 48000 Hz gives 288000 frames; in stereo that makes 288000 × 2 × 2 = 1152000 data
  // bytes.
  const std::uint32_t frames = static_cast<std::uint32_t>(rateHz) * kToneSeconds;
  const std::uint32_t dataSize = frames * static_cast<std::uint32_t>(channels) * 2;
  Bytes out(44 + static_cast<std::size_t>(dataSize));
  putTag(out, 0, "RIFF");
  // The RIFF size excludes the 8 bytes of the tag and of this field.
  putU32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  putTag(out, 8, "WAVE");
  putTag(out, 12, "fmt ");
  // A 16-byte fmt chunk follows: format 1 (integer PCM), the byte rate as rate × channels × 2,
  // block alignment as channels × 2, and 16 bits per sample.
  putU32(out, 16, 16);
  putU16(out, 20, 1);
  putU16(out, 22, static_cast<std::uint16_t>(channels));
  putU32(out, 24, static_cast<std::uint32_t>(rateHz));
  putU32(out, 28, static_cast<std::uint32_t>(rateHz * channels * 2));
  putU16(out, 32, static_cast<std::uint16_t>(channels * 2));
  putU16(out, 34, 16);
  putTag(out, 36, "data");
  putU32(out, 40, dataSize);

  std::size_t offset = 44;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double d = static_cast<double>(i) / rateHz;
    // 20·d reaches 1 at 0.05 s and 20·(kToneSeconds − d) drops below 1 in the last 0.05 s, giving
    // the 50 ms fades.
    const double envelope = std::min({1.0, 20 * d, 20 * (kToneSeconds - d)});
    // The tone glides between 140 and 220 Hz. The melody steps every half second; for example, d =
    // 1.2 gives floor(2.4) = 2, which is 392 Hz.
    const double base = shape == ToneShape::kTone
                            ? 180 + 40 * std::sin(3 * d)
                            : kNotesHz[static_cast<int>(std::floor(2 * d)) % 3];
    for (int k = 0; k < channels; ++k) {
      const double h = k >= 1 ? base * 1.5 : base;
      // The peak is 0.22 × 1.25 = 0.275, so v × 32767 stays well inside the int16 range.
      const double v = envelope * 0.22 *
                       (std::sin(2 * std::numbers::pi * h * d) +
                        0.25 * std::sin(4 * std::numbers::pi * h * d));
      const auto sample = static_cast<std::int16_t>(std::trunc(v * 32767));
      putU16(out, offset, static_cast<std::uint16_t>(sample));
      offset += 2;
    }
  }
  return GeneratedFile{std::move(name), "audio/wav", std::move(out)};
}

GeneratedFile makeGeneratedStereoMelody() {
  return makeToneWav("Generated stereo melody.wav", 2, 48000, ToneShape::kMelody);
}
GeneratedFile makeGeneratedMonoTone() {
  return makeToneWav("Generated mono tone.wav", 1, 22050, ToneShape::kTone);
}
GeneratedFile makeReplacementStereoMelody() {
  return makeToneWav("Replacement stereo melody.wav", 2, 48000, ToneShape::kMelody);
}

}  // namespace zezido::mp3
