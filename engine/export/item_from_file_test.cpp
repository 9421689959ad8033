#include "engine/export/item_from_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/gif/gif_test_support.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/still/inspect.h"

namespace zezido {
namespace {

using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

Bytes gifWithFrames(int frameCount) {
  std::vector<gif::testing::TestFrame> frames;
  for (int i = 0; i < frameCount; ++i) {
    gif::testing::TestFrame frame;
    frame.width = 1200;
    frame.height = 300;
    frame.indices.assign(1200 * 300, static_cast<std::uint8_t>(i % 2));
    frame.delayCentiseconds = 20;
    frames.push_back(std::move(frame));
  }
  return gif::testing::buildTestGif(1200, 300, {0x000000, 0xffffff}, 0, frames);
}

Bytes pngOf(int width, int height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 200);
  return still::encodePngRgba(image);
}

const EncodeCapabilities kEverything{.h264 = true, .vp9 = true, .aac = true, .opus = true};

struct IntakeCase {
  std::string label;
  std::function<Bytes()> make;
  std::string name;
  std::string mimeType;
  ClipSpec needs;  // encoders the fixture needs (empty: none)
  ItemKind kind;
  std::string inputFormat;
  OutputFormat format;
  int width;
  int height;
  bool audio;
  std::string mimeTypeAfter;
  std::optional<std::string> notice;
};

class ItemFromFileTest : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(ItemFromFileTest, BuildsFactsAndInitialSettings) {
  const IntakeCase& c = GetParam();
  if (!media::testing::encodersAvailable(c.needs)) GTEST_SKIP() << "encoder missing";
  const IntakeItem intake =
      itemFromFile(shareBytes(c.make()), c.name, c.mimeType, kEverything);
  const ItemFacts& facts = intake.item.facts;
  EXPECT_EQ(facts.kind, c.kind);
  EXPECT_EQ(facts.inputFormat, c.inputFormat);
  EXPECT_EQ(intake.settings.format, c.format);
  EXPECT_EQ(facts.width, c.width);
  EXPECT_EQ(facts.height, c.height);
  EXPECT_EQ(facts.audio, c.audio);
  EXPECT_EQ(intake.item.name, c.name);
  EXPECT_EQ(intake.item.mimeType, c.mimeTypeAfter);
  EXPECT_EQ(intake.videoFormatNotice, c.notice);
  if (c.kind == ItemKind::kImage) {
    EXPECT_EQ(facts.durationSeconds, 0);
  } else {
    EXPECT_GT(facts.durationSeconds, 0.5);
  }
}

const ClipSpec kMp4Clip{.muxer = "mp4",
                        .video = {VideoTrackSpec{.width = 320, .height = 240}},
                        .audio = {AudioTrackSpec{.sampleRate = 44100}}};
const ClipSpec kMkvClip{.muxer = "matroska",
                        .video = {VideoTrackSpec{.width = 320, .height = 240}},
                        .audio = {AudioTrackSpec{}}};
const ClipSpec kWavClip{.muxer = "wav", .audio = {AudioTrackSpec{.encoder = "pcm_s16le"}}};

INSTANTIATE_TEST_SUITE_P(
    Routes, ItemFromFileTest,
    ::testing::Values(
        IntakeCase{"mp4", [] { return media::testing::makeClip(kMp4Clip); }, "clip.mp4",
                   "video/mp4", kMp4Clip, ItemKind::kVideo, "MP4", OutputFormat::kMp4, 320, 240,
                   true, "video/mp4", std::nullopt},
        IntakeCase{"matroska", [] { return media::testing::makeClip(kMkvClip); }, "clip.mkv",
                   "", kMkvClip, ItemKind::kVideo, "Matroska", OutputFormat::kMp4, 320, 240, true,
                   "", "Original Matroska output is unavailable here; MP4 was selected instead."},
        IntakeCase{"wav", [] { return media::testing::makeClip(kWavClip); }, "tone.wav",
                   "audio/wav", kWavClip, ItemKind::kAudio, "WAVE", OutputFormat::kWav, 0, 0,
                   true, "audio/wav", std::nullopt},
        // Animated GIF by name only: a muted "gif" item, 640 wide at most.
        IntakeCase{"animated_gif", [] { return gifWithFrames(3); }, "loop.GIF", "", {},
                   ItemKind::kVideo, "GIF", OutputFormat::kGif, 1200, 300, false, "image/gif",
                   std::nullopt},
        IntakeCase{"single_frame_gif", [] { return gifWithFrames(1); }, "still", "image/gif",
                   {}, ItemKind::kImage, "GIF", OutputFormat::kPng, 1200, 300, false,
                   "image/gif", std::nullopt},
        // A still labelled by its name only is re-labelled with its sniffed type.
        IntakeCase{"png", [] { return pngOf(64, 48); }, "picture.PNG", "", {},
                   ItemKind::kImage, "PNG", OutputFormat::kPng, 64, 48, false, "image/png",
                   std::nullopt}),
    [](const ::testing::TestParamInfo<IntakeCase>& param) { return param.param.label; });

TEST(ItemFromFile, AnimatedGifStartsMutedAndNarrowed) {
  const IntakeItem intake = itemFromFile(shareBytes(gifWithFrames(2)), "a.gif", "", kEverything);
  EXPECT_EQ(intake.settings.mute, true);
  EXPECT_EQ(intake.settings.resizeMode, ResizeMode::kWidth);
  EXPECT_EQ(intake.settings.width, 640);
  ASSERT_TRUE(intake.gif);
  EXPECT_EQ(intake.gif->frameCount(), 2);
  EXPECT_NEAR(intake.item.facts.durationSeconds, 0.4, 1e-9);
}

TEST(ItemFromFile, RefusesWithTheReadersMessages) {
  struct Refusal {
    Bytes bytes;
    std::string name;
    std::string mimeType;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {bytesFromString("not media at all, just some words"), "notes.txt", "text/plain",
       "Input has an unsupported or unrecognizable format."},
      {bytesFromString("GIF89a"), "cut.gif", "image/gif", std::string(gif::kGifInvalidFramesMessage)},
      {bytesFromString("plain text pretending"), "fake.png", "",
       "Choose a static PNG, JPEG, WebP, AVIF or HEIC image."},
  };
  for (const Refusal& refusal : refusals) {
    try {
      itemFromFile(shareBytes(Bytes(refusal.bytes)), refusal.name, refusal.mimeType, kEverything);
      ADD_FAILURE() << refusal.name << " was taken in";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.message(), refusal.message) << refusal.name;
    }
  }
}

TEST(ItemFromFile, VideoWithoutEncodersGetsTheNoEncoderNotice) {
  if (!media::testing::encodersAvailable(kMp4Clip)) GTEST_SKIP() << "encoder missing";
  const IntakeItem intake =
      itemFromFile(shareBytes(media::testing::makeClip(kMp4Clip)), "clip.mp4", "video/mp4", {});
  EXPECT_EQ(intake.settings.format, OutputFormat::kWebm);
  EXPECT_EQ(intake.videoFormatNotice,
            "No compatible video encoder is available here. Try an image, GIF, or supported "
            "audio output.");
}

}  // namespace
}  // namespace zezido
