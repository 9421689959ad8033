// Writes the small media files the settings-panel end-to-end script feeds the page, made with the
// project's own clip maker and PNG encoder: a 5-second 960 × 540 MP4 with sound, the same as a
// QuickTime (MOV) file, a 1200 × 900 PNG photo with a soft gradient, a 3-second stereo WAV and
// a 90-second mono WAV.
// Usage: zezido_e2e_media <folder>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/common/error.h"
#include "engine/common/rgba.h"
#include "engine/image/still_codecs.h"
#include "engine/media/testing/clip_maker.h"

// Leaks inside third-party libraries that we cannot free (as in the test suites' main).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n"
         "leak:libfontconfig.so\n";
}

namespace {

using namespace zezido;
namespace fs = std::filesystem;

void write(const fs::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

Bytes clip(const std::string& muxer) {
  media::testing::ClipSpec spec;
  spec.muxer = muxer;
  spec.video = {media::testing::VideoTrackSpec{
      .width = 960, .height = 540, .frameRate = 25, .frameCount = 125, .bitrate = 1'500'000}};
  spec.audio = {media::testing::AudioTrackSpec{.seconds = 5, .bitrate = 128'000}};
  return media::testing::makeClip(spec);
}

Bytes photo() {
  RgbaImage image(1200, 900);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::uint8_t* pixel = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(40 + x * 180 / image.width);
      pixel[1] = static_cast<std::uint8_t>(90 + y * 120 / image.height);
      pixel[2] = static_cast<std::uint8_t>(160 - (x + y) * 100 / (image.width + image.height));
      pixel[3] = 255;
    }
  }
  return image::encodePng(image);
}

Bytes tone() {
  media::testing::ClipSpec spec;
  spec.muxer = "wav";
  spec.audio = {media::testing::AudioTrackSpec{
      .encoder = "pcm_s16le", .sampleRate = 44100, .channels = 2, .seconds = 3}};
  return media::testing::makeClip(spec);
}

// 90 seconds of a mono tone at 8 kHz: long enough that its whole waveform is sampled.
Bytes longTone() {
  media::testing::ClipSpec spec;
  spec.muxer = "wav";
  spec.audio = {media::testing::AudioTrackSpec{
      .encoder = "pcm_s16le", .sampleRate = 8000, .channels = 1, .seconds = 90}};
  return media::testing::makeClip(spec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zezido_e2e_media <folder>\n");
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    write(folder / "clip.mp4", clip("mp4"));
    write(folder / "clip.mov", clip("mov"));
    write(folder / "photo.png", photo());
    write(folder / "tone.wav", tone());
    write(folder / "long-tone.wav", longTone());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zezido_e2e_media: %s\n", error.what());
    return 1;
  }
}
