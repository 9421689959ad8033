/*
 * Tests itemFromFile, which turns a file's bytes, name and MIME type into an item with its facts,
 * its first conversion settings and an optional notice about the video format. Fixtures are made
 * in memory by the clip maker, the test GIF builder and the PNG encoder, or are read as reproducer
 * files from a folder. A parameterised table covers the routing of containers, GIFs and stills.
 * Separate tests cover the GIF-specific settings and frames, the refusal messages, and the case
 * with no encoders. A last table runs damaged inputs through intake and then exportItem, and
 * compares the printed outcome with the expected one.
 */
#include "engine/export/item_from_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

// Frames alternate palette indices 0 and 1 (black and white), 20 cs each, so 2 frames last 0.4 s
// and 3 frames last 0.6 s. The 1200-pixel width is above the 640-pixel GIF output limit, which is
// what makes intake narrow the settings.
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

// Every byte is 200, alpha included, so the picture is a uniform, partly transparent grey.
Bytes pngOf(int width, int height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 200);
  return still::encodePngRgba(image);
}

// Claims all four encoders, so the chosen output format depends only on the input and not on the
// machine. The no-encoder test passes {} instead.
const EncodeCapabilities kEverything{.h264 = true, .vp9 = true, .aac = true, .opus = true};

struct IntakeCase {
  std::string label;
  std::function<Bytes()> make;
  // The file name handed to intake. The item must keep it unchanged.
  std::string name;
  std::string mimeType;
  ClipSpec needs;  // encoders the fixture needs (empty: none)
  ItemKind kind;
  std::string inputFormat;
  OutputFormat format;
  int width;
  int height;
  bool audio;
  // The MIME type the item must end with. An empty input type can be replaced by the sniffed one,
  // or stay empty.
  std::string mimeTypeAfter;
  // The expected videoFormatNotice; std::nullopt means no notice.
  std::optional<std::string> notice;
};

// One instance per IntakeCase; GetParam supplies the row.
class ItemFromFileTest : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(ItemFromFileTest, BuildsFactsAndInitialSettings) {
  const IntakeCase& c = GetParam();
  // Rows whose clip needs a muxer or encoder this build lacks are skipped, not failed.
  if (!media::testing::encodersAvailable(c.needs)) GTEST_SKIP() << "encoder missing";
  const IntakeItem intake = itemFromFile(shareBytes(c.make()), c.name, c.mimeType, kEverything);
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
  // Stills report a duration of exactly 0. Timed media must exceed 0.5 s; the 3-frame GIF, for
  // example, lasts 0.6 s.
  if (c.kind == ItemKind::kImage) {
    EXPECT_EQ(facts.durationSeconds, 0);
  } else {
    EXPECT_GT(facts.durationSeconds, 0.5);
  }
}

// Each ClipSpec serves twice: to make the fixture and, as `needs`, to decide whether the row can
// run.
const ClipSpec kMp4Clip{.muxer = "mp4",
                        .video = {VideoTrackSpec{.width = 320, .height = 240}},
                        .audio = {AudioTrackSpec{.sampleRate = 44100}}};
const ClipSpec kMkvClip{.muxer = "matroska",
                        .video = {VideoTrackSpec{.width = 320, .height = 240}},
                        .audio = {AudioTrackSpec{}}};
const ClipSpec kWavClip{.muxer = "wav", .audio = {AudioTrackSpec{.encoder = "pcm_s16le"}}};

// Rows worth noting: Matroska with no MIME type keeps its empty type, gets MP4 output and a
// notice. A one-frame GIF named "still" with no extension becomes an image with PNG output. An
// animated "loop.GIF" is a muted video item. The last lambda turns each row's label into the test
// name.
INSTANTIATE_TEST_SUITE_P(
    Routes, ItemFromFileTest,
    ::testing::Values(
        IntakeCase{"mp4", [] { return media::testing::makeClip(kMp4Clip); }, "clip.mp4",
                   "video/mp4", kMp4Clip, ItemKind::kVideo, "MP4", OutputFormat::kMp4, 320, 240,
                   true, "video/mp4", std::nullopt},
        IntakeCase{"matroska", [] { return media::testing::makeClip(kMkvClip); }, "clip.mkv", "",
                   kMkvClip, ItemKind::kVideo, "Matroska", OutputFormat::kMp4, 320, 240, true, "",
                   "Original Matroska output is unavailable here; MP4 was selected instead."},
        IntakeCase{"wav", [] { return media::testing::makeClip(kWavClip); }, "tone.wav",
                   "audio/wav", kWavClip, ItemKind::kAudio, "WAVE", OutputFormat::kWav, 0, 0, true,
                   "audio/wav", std::nullopt},
        // Animated GIF by name only: a muted "gif" item, 640 wide at most.
        IntakeCase{"animated_gif",
                   [] { return gifWithFrames(3); },
                   "loop.GIF",
                   "",
                   {},
                   ItemKind::kVideo,
                   "GIF",
                   OutputFormat::kGif,
                   1200,
                   300,
                   false,
                   "image/gif",
                   std::nullopt},
        IntakeCase{"single_frame_gif",
                   [] { return gifWithFrames(1); },
                   "still",
                   "image/gif",
                   {},
                   ItemKind::kImage,
                   "GIF",
                   OutputFormat::kPng,
                   1200,
                   300,
                   false,
                   "image/gif",
                   std::nullopt},
        // A still labelled by its name only is re-labelled with its sniffed type.
        IntakeCase{"png",
                   [] { return pngOf(64, 48); },
                   "picture.PNG",
                   "",
                   {},
                   ItemKind::kImage,
                   "PNG",
                   OutputFormat::kPng,
                   64,
                   48,
                   false,
                   "image/png",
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

// The item carries the frames of the source opened at intake; they are the frames a freshly
// opened source draws, for both timing rules and for times that go back.
TEST(ItemFromFile, GifItemCarriesTheFramesOfItsSource) {
  // Indices 1, 2, 1 make the middle frame differ from its neighbours, so a wrong frame choice
  // shows in the pixels.
  std::vector<gif::testing::TestFrame> frames;
  for (std::uint8_t index : {1, 2, 1}) {
    gif::testing::TestFrame frame;
    frame.width = 2;
    frame.height = 2;
    frame.indices.assign(4, index);
    frame.delayCentiseconds = 1;  // 0.1 s when played, 0.01 s exactly
    frames.push_back(frame);
  }
  // A four-colour palette gives indices 1 and 2 distinct colours.
  const SharedBytes file =
      shareBytes(gif::testing::buildTestGif(2, 2, {0x000000, 0xff0000, 0x0000ff, 0xffffff}, 0, frames));
  const IntakeItem intake = itemFromFile(file, "a.gif", "image/gif", kEverything);
  ASSERT_TRUE(intake.item.gifFrames);
  // Both timing rules are checked, because 0.015 s and 0.15 s fall in different frames depending
  // on whether a delay counts as 0.01 s or 0.1 s.
  for (const image::GifFrameTiming timing :
       {image::GifFrameTiming::kPlayback, image::GifFrameTiming::kExact}) {
    for (const double time : {0.0, 0.015, 0.15, 0.25, 0.05, 0.0}) {
      // The reference is gifFrameAt on the same bytes, so the item's stored frames must match a
      // fresh read at every time.
      EXPECT_EQ(intake.item.gifFrames->frameAt(time, timing).pixels,
                image::gifFrameAt(file, time, timing).pixels)
          << time << " s, timing " << static_cast<int>(timing);
    }
  }
}

// Each input must throw EngineError with exactly the reader's message. Any other exception type
// escapes and fails the test.
TEST(ItemFromFile, RefusesWithTheReadersMessages) {
  struct Refusal {
    Bytes bytes;
    std::string name;
    std::string mimeType;
    std::string message;
  };
  // The routes are: text labelled text/plain gets the generic refusal; a GIF made of the header
  // alone gets the GIF reader's invalid-frames message; a ".png" name with no MIME type goes to
  // the still reader and gets its message.
  const std::vector<Refusal> refusals = {
      {bytesFromString("not media at all, just some words"), "notes.txt", "text/plain",
       "Input has an unsupported or unrecognizable format."},
      {bytesFromString("GIF89a"), "cut.gif", "image/gif",
       std::string(gif::kGifInvalidFramesMessage)},
      {bytesFromString("plain text pretending"), "fake.png", "",
       "Choose a static PNG, JPEG, WebP, AVIF or HEIC image."},
  };
  for (const Refusal& refusal : refusals) {
    try {
      itemFromFile(shareBytes(Bytes(refusal.bytes)), refusal.name, refusal.mimeType, kEverything);
      // Reached only when itemFromFile returned instead of throwing.
      ADD_FAILURE() << refusal.name << " was taken in";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.message(), refusal.message) << refusal.name;
    }
  }
}

// With empty capabilities, an MP4 source falls back to WebM output and carries the notice that no
// video encoder is available.
TEST(ItemFromFile, VideoWithoutEncodersGetsTheNoEncoderNotice) {
  if (!media::testing::encodersAvailable(kMp4Clip)) GTEST_SKIP() << "encoder missing";
  const IntakeItem intake =
      itemFromFile(shareBytes(media::testing::makeClip(kMp4Clip)), "clip.mp4", "video/mp4", {});
  EXPECT_EQ(intake.settings.format, OutputFormat::kWebm);
  EXPECT_EQ(intake.videoFormatNotice,
            "No compatible video encoder is available here. Try an image, GIF, or supported "
            "audio output.");
}

// Damaged inputs, converted the way the command line and the window convert a file: intake, then
// export. Each ends with a correct output or with one of the engine's own messages, never with
// FFmpeg's description of an error code and never with a signal.
Bytes truncated(Bytes bytes, double kept) {
  // Keeps floor(size × kept) bytes; 0.3 of a 1000-byte clip keeps 300.
  bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * kept));
  return bytes;
}
// Overwrites `length` bytes from `at` (a fraction of the size) with a fixed noise.
Bytes scrambled(Bytes bytes, double at, std::size_t length) {
  // A fixed seed makes the noise identical on every run, so a failure reproduces.
  std::uint32_t state = 12345;
  const auto from = static_cast<std::size_t>(static_cast<double>(bytes.size()) * at);
  // The end is clipped to the buffer size; a start past the end changes nothing.
  for (std::size_t i = from; i < std::min(bytes.size(), from + length); ++i) {
    // One linear congruential step. Its top byte is the noise, because the high bits vary more
    // than the low ones.
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}
// Inverts every `step`-th byte.
Bytes sprinkled(Bytes bytes, std::size_t step) {
  // With step 97, bytes 0, 97, 194 and so on are inverted.
  for (std::size_t i = 0; i < bytes.size(); i += step) bytes[i] ^= 0xff;
  return bytes;
}

// The folder comes from ZEZIDO_SHARED_REPRO when it is set, otherwise from a fixed default. A file
// that cannot be opened gives std::nullopt.
std::optional<Bytes> reproducer(const char* name) {
  const char* folder = std::getenv("ZEZIDO_SHARED_REPRO");
  std::ifstream in(std::filesystem::path(folder ? folder : "/work/shared/repro") / name,
                   std::ios::binary);
  if (!in) return std::nullopt;
  // Reads the whole file as binary.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Returns "" when the export produced a positive byte count, "no bytes" when it produced none, and
// otherwise the error's printed form. An empty MIME type makes routing rely on the name and the
// contents alone.
std::string conversionOutcome(const Bytes& bytes, const std::string& name, OutputFormat format) {
  try {
    const IntakeItem intake = itemFromFile(shareBytes(Bytes(bytes)), name, "", kEverything);
    ConversionSettings settings = intake.settings;
    // Only the format is overridden; every other intake setting, such as the trim, carries into
    // the export.
    settings.format = format;
    const ConversionOutput output = exportItem(intake.item, settings, {});
    return output.bytes > 0 ? "" : "no bytes";
  } catch (const EngineError& error) {
    return error.printed();
  }
}

TEST(DamagedInput, EndsWithTheEngineMessages) {
  const ClipSpec h264Aac{.muxer = "mp4",
                         .video = {VideoTrackSpec{.frameCount = 50}},
                         .audio = {AudioTrackSpec{.seconds = 2}}};
  ClipSpec transport = h264Aac;
  transport.muxer = "mpegts";
  const ClipSpec adts{.muxer = "adts", .audio = {AudioTrackSpec{.seconds = 2}}};
  const ClipSpec wave{.muxer = "wav", .audio = {AudioTrackSpec{.encoder = "pcm_s16le"}}};
  const ClipSpec flac{.muxer = "flac", .audio = {AudioTrackSpec{.encoder = "flac", .seconds = 2}}};
  // Expected outcomes are in printed form, so they carry the "Error: " prefix.
  const std::string unsupported = "Error: Input has an unsupported or unrecognizable format.";
  const std::string lost = "Error: Cannot export all requested tracks: undecodable_source_codec";
  struct Row {
    std::string label;
    std::optional<ClipSpec> spec;  // absent: the reproducer named by `name`
    std::function<Bytes(Bytes)> damage;
    std::string name;
    std::vector<OutputFormat> formats;
    std::string outcome;  // "" converts
  };
  // No damage; used for the reproducers, which are already damaged.
  const auto keep = [](Bytes bytes) { return bytes; };
  // Expected results: MP4 with noise in its header, and MP4 cut to 30%, are refused at intake.
  // MPEG-TS with every 97th byte inverted reaches export but loses a track. Every other row must
  // convert for each listed format.
  const std::vector<Row> rows = {
      {"AAC whose decoder answers with a private error code",
       std::nullopt,
       keep,
       "raw-error-number.aac",
       {OutputFormat::kMp3, OutputFormat::kWav, OutputFormat::kM4a},
       ""},
      {"WebM whose index refuses the seek",
       std::nullopt,
       keep,
       "seek-failure.webm",
       {OutputFormat::kWebm, OutputFormat::kMp4, OutputFormat::kMp3},
       ""},
      {"ADTS with every 97th byte inverted",
       adts,
       [](Bytes b) { return sprinkled(b, 97); },
       "tone.aac",
       {OutputFormat::kWav, OutputFormat::kMp3},
       ""},
      {"ADTS with noise in the middle",
       adts,
       [](Bytes b) { return scrambled(b, 0.5, 2000); },
       "tone.aac",
       {OutputFormat::kWav, OutputFormat::kMp3},
       ""},
      {"MP4 with noise in its media data",
       h264Aac,
       [](Bytes b) { return scrambled(b, 0.5, 3000); },
       "clip.mp4",
       {OutputFormat::kMp4, OutputFormat::kWebm, OutputFormat::kWav, OutputFormat::kMp3},
       ""},
      {"MP4 with noise in its header",
       h264Aac,
       [](Bytes b) { return scrambled(b, 0, 400); },
       "clip.mp4",
       {OutputFormat::kMp4, OutputFormat::kMp3},
       unsupported},
      {"MP4 cut short",
       h264Aac,
       [](Bytes b) { return truncated(b, 0.3); },
       "clip.mp4",
       {OutputFormat::kMp4, OutputFormat::kWav},
       unsupported},
      {"MPEG-TS cut short",
       transport,
       [](Bytes b) { return truncated(b, 0.5); },
       "clip.ts",
       {OutputFormat::kMp4, OutputFormat::kWav, OutputFormat::kMp3},
       ""},
      {"MPEG-TS with every 97th byte inverted",
       transport,
       [](Bytes b) { return sprinkled(b, 97); },
       "clip.ts",
       {OutputFormat::kMp4},
       lost},
      {"WAVE cut short",
       wave,
       [](Bytes b) { return truncated(b, 0.3); },
       "tone.wav",
       {OutputFormat::kWav, OutputFormat::kMp3},
       ""},
      {"FLAC cut short",
       flac,
       [](Bytes b) { return truncated(b, 0.6); },
       "tone.flac",
       {OutputFormat::kWav, OutputFormat::kMp3},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::optional<Bytes> source;
    if (row.spec) {
      // A row whose clip cannot be made here is skipped silently.
      if (!media::testing::encodersAvailable(*row.spec)) continue;
      source = row.damage(media::testing::makeClip(*row.spec));
    } else {
      source = reproducer(row.name.c_str());
      if (!source) {
        // A missing reproducer is recorded as a failure rather than a skip, so an unset or empty
        // folder does not pass unnoticed.
        ADD_FAILURE() << "reproducer absent: " << row.name << " (set ZEZIDO_SHARED_REPRO)";
        continue;
      }
    }
    for (const OutputFormat format : row.formats) {
      // The format's word labels any failure for that format.
      SCOPED_TRACE(std::string(formatInfo(format).word));
      EXPECT_EQ(conversionOutcome(*source, row.name, format), row.outcome);
    }
  }
}

}  // namespace
}  // namespace zezido
