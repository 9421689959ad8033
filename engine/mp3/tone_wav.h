#pragma once
// The small WAV writer behind the generated sample sounds: six seconds of 16-bit PCM, a melody
// (C, E and G in turn, every half second) or a gliding tone, with 50 ms fades.

#include <string>

#include "engine/common/bytes.h"

namespace zezido::mp3 {

enum class ToneShape { kMelody = 1, kTone = 2 };

struct GeneratedFile {
  std::string name;
  std::string mimeType;  // "audio/wav"
  Bytes bytes;
};

inline constexpr int kToneSeconds = 6;

// channels: 1 or 2 (channel 1 and above play a fifth above channel 0); rateHz > 0.
GeneratedFile makeToneWav(std::string name, int channels, int rateHz, ToneShape shape);

// The three generated files the application offers.
GeneratedFile makeGeneratedStereoMelody();    // "Generated stereo melody.wav", 2 ch, 48 kHz
GeneratedFile makeGeneratedMonoTone();        // "Generated mono tone.wav", 1 ch, 22.05 kHz
GeneratedFile makeReplacementStereoMelody();  // "Replacement stereo melody.wav", 2 ch, 48 kHz

}  // namespace zezido::mp3
