// `zezido join`: the inputs in the order given become one output through the engine's join, or
// its slideshow when every input is a still.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "engine/common/bytes.h"
#include "engine/common/rgba.h"
#include "engine/gif/gif_source.h"
#include "engine/image/still_codecs.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/probe/probe.h"
#include "cli/testing/run_cli.h"
#include "tests/support/temp_folder.h"

namespace zezido::cli {
namespace {

namespace fs = std::filesystem;
using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

using JoinRun = cli_testing::CliResult;

// Puts the subcommand in front, so each row lists only the arguments of join itself; the result
// holds the exit status and what went to out and err.
JoinRun runJoin(std::vector<std::string> args) {
  args.insert(args.begin(), "join");
  return cli_testing::runCli(std::move(args));
}

// Writes the bytes as they are in binary mode, replacing any file at the path; the test inputs and
// the old.wav placeholder are both made this way.
void writeBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file into the shared bytes that probeMedia and AnimatedGifSource take; a file
// that cannot be opened gives empty bytes.
SharedBytes readBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return shareBytes(Bytes(std::istreambuf_iterator<char>(file), {}));
}

// Gives names only, as a set, so the check ignores order; every entry in the folder is listed, so
// any output or leftover from a failed join would show up.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The pixels are RGBA, four bytes each, so i steps by 4 and alpha 255 makes every pixel opaque; an
// 80 by 60 image is 4800 pixels, or 19200 bytes.
Bytes solidPng(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  RgbaImage image(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = red;
    image.pixels[i + 1] = green;
    image.pixels[i + 2] = blue;
    image.pixels[i + 3] = 255;
  }
  return image::encodePng(image);
}

// A 160 by 120 MP4 with sound; the first table expects it to last 1 s and to set the width of the
// joined frame.
const ClipSpec kVideo{.muxer = "mp4",
                      .video = {VideoTrackSpec{.width = 160, .height = 120, .frameCount = 25}},
                      .audio = {AudioTrackSpec{.sampleRate = 44100, .seconds = 1.0}}};
// A 1.5 s mono WAV; its length is what makes the totals 3.5 s and 2.5 s below.
const ClipSpec kTone{.muxer = "wav",
                     .audio = {AudioTrackSpec{.encoder = "pcm_s16le", .sampleRate = 8000,
                                              .channels = 1, .seconds = 1.5}}};

class CliJoinTest : public ::testing::Test {
 protected:
  // Skips before writing anything when an encoder that either spec needs is missing; otherwise it
  // writes the four inputs that the failure test expects to be the only files left.
  void SetUp() override {
    if (!media::testing::encodersAvailable(kVideo) || !media::testing::encodersAvailable(kTone)) {
      GTEST_SKIP() << "encoder missing";
    }
    writeBytes(dir_ / "clip.mp4", media::testing::makeClip(kVideo));
    writeBytes(dir_ / "tone.wav", media::testing::makeClip(kTone));
    writeBytes(dir_ / "red.png", solidPng(80, 60, 255, 0, 0));
    writeBytes(dir_ / "green.png", solidPng(40, 30, 0, 255, 0));
  }

  // An input or output path inside this test's own temporary folder.
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  // temp_ is declared before dir_, so it is built first; dir_ is set from temp_.path(), which
  // needs that order.
  TempFolder temp_{"zezido-cli-join-"};
  fs::path dir_ = temp_.path();
};

TEST_F(CliJoinTest, JoinsInTheOrderGivenIntoTheFormatOfTheOutput) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string output;
    double duration;
    int width;  // 0: no video track
    bool audio;
  };
  // Each expected duration is the sum of the inputs: still 1 s + clip 1 s + tone 1.5 s = 3.5 s,
  // and clip 1 s + tone 1.5 s = 2.5 s.
  const std::vector<Row> rows = {
      // still (1 s) + video (1 s) + tone (1.5 s): the tone is audible, the still is silent.
      {"mp4 from the extension", {at("red.png"), at("clip.mp4"), at("tone.wav"), "-o", at("a.mp4")},
       at("a.mp4"), 3.5, 160, true},  // the video sets the frame, though the still comes first
      {"wav of the same files", {at("red.png"), at("clip.mp4"), at("tone.wav"), "-o", at("b.out"),
                                 "--format", "wav"},
       at("b.out"), 3.5, 0, true},
      // --settings applies to every input: the video muted and the tone muted leave no sound.
      {"muted webm", {at("clip.mp4"), at("tone.wav"), "-o", at("c.webm"), "--settings",
                      R"({"mute": true})", "-q"},
       at("c.webm"), 2.5, 160, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const JoinRun result = runJoin(row.args);
    ASSERT_EQ(result.status, kExitOk) << result.err;
    EXPECT_EQ(result.out, row.output + "\n");
    const ProbeResult probe = probeMedia(readBytes(row.output));
    // Allows 0.15 s either way, because encoded lengths do not add up exactly.
    EXPECT_NEAR(probe.duration, row.duration, 0.15);
    int width = 0;
    bool audio = false;
    for (const TrackInfo& track : probe.tracks) {
      // A video track with no width counts as -1, so it cannot pass as 0, which means no video
      // track.
      if (track.type == TrackType::kVideo) width = track.width.value_or(-1);
      audio = audio || track.type == TrackType::kAudio;
    }
    EXPECT_EQ(width, row.width);
    EXPECT_EQ(audio, row.audio);
  }
}

TEST_F(CliJoinTest, StillsAloneBecomeASlideshow) {
  // Three stills, so three frames of 1 s each, framed at the size of the first still (80 by 60).
  const JoinRun result = runJoin({at("red.png"), at("green.png"), at("red.png"), "-o", at("s.gif"),
                                  "--settings", R"({"gifLoop": "repeat", "gifRepeat": 2})"});
  ASSERT_EQ(result.status, kExitOk) << result.err;
  gif::AnimatedGifSource gif(readBytes(at("s.gif")), gif::GifTiming::kExact);
  EXPECT_EQ(gif.width(), 80);
  EXPECT_EQ(gif.height(), 60);
  EXPECT_EQ(gif.frameCount(), 3);
  EXPECT_NEAR(gif.durationSeconds(), 3, 0.001);  // 1 s per still
  // The green still is smaller: fitted into the frame, it fills it (same aspect).
  const RgbaImage second = gif.frameAt(1.5);
  EXPECT_GT(second.at(40, 30)[1], 200);
  EXPECT_LT(second.at(40, 30)[0], 60);
}

TEST_F(CliJoinTest, FailuresPrintTheEngineMessageAndLeaveNoFile) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"one input", {at("clip.mp4"), "-o", at("x.mp4")},
       "Error: Select 2–30 video, audio, or image files.\n"},
      {"no sound for wav", {at("red.png"), at("green.png"), "-o", at("x.wav")},
       "Error: The selection contains no audible tracks.\n"},
      {"a missing input", {at("clip.mp4"), at("missing.mov"), "-o", at("x.mp4")},
       at("missing.mov") + ": No such file or directory (os error 2)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const JoinRun result = runJoin(row.args);
    EXPECT_EQ(result.status, kExitFailed);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.out, "");
  }
  // Only the four inputs remain: none of the failed joins left x.mp4, x.wav or any other file.
  EXPECT_EQ(filesIn(dir_), (std::set<std::string>{"clip.mp4", "tone.wav", "red.png", "green.png"}));

  // An existing output is kept unless --force is given.
  writeBytes(dir_ / "old.wav", Bytes{1, 2, 3});
  // Joining the tone with itself gives 1.5 + 1.5 = 3 s, which is checked after --force; without
  // it, the three-byte file stays as it was.
  const JoinRun refused = runJoin({at("tone.wav"), at("tone.wav"), "-o", at("old.wav")});
  EXPECT_EQ(refused.status, kExitFailed);
  EXPECT_EQ(readBytes(at("old.wav"))->size(), 3u);
  const JoinRun forced = runJoin({at("tone.wav"), at("tone.wav"), "-o", at("old.wav"), "--force", "-q"});
  EXPECT_EQ(forced.status, kExitOk) << forced.err;
  EXPECT_NEAR(probeMedia(readBytes(at("old.wav"))).duration, 3, 0.05);
}

// Exit status 2, not the 1 that a missing input gives, shows that these lines are rejected as a
// wrong command line, even though a.mp4 does not exist.
TEST(CliJoinUsage, WrongCommandLinesExitWithUsageStatus) {
  const std::vector<std::vector<std::string>> rows = {
      {},                                       // nothing to join
      {"a.mp4", "b.mp4"},                       // no -o
      {"a.mp4", "b.mp4", "-o", "out.png"},      // not a joined format
      {"a.mp4", "b.mp4", "-o", "out"},          // no format at all
      {"a.mp4", "b.mp4", "-o", "o.mp4", "--format", "avif"},
      {"a.mp4", "b.mp4", "-o", "o.mp4", "--width", "10"},  // not an option of join
      {"a.mp4", "b.mp4", "-o", "o.mp4", "--settings", "[1]"},
      {"a.mp4", "b.mp4", "-o", "o.mp4", "--settings", R"({"nope": 1})"},
  };
  for (const auto& args : rows) {
    const JoinRun result = runJoin(args);
    EXPECT_EQ(result.status, kExitUsage) << testing::PrintToString(args);
    EXPECT_TRUE(result.err.starts_with("zezido join: ")) << result.err;
  }
  // Help prints on out with status 0, and it must mention the usage line and --settings.
  const JoinRun help = runJoin({"--help"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_NE(help.out.find("Usage: zezido join INPUT... -o OUTPUT"), std::string::npos);
  EXPECT_NE(help.out.find("--settings"), std::string::npos);
}

}  // namespace
}  // namespace zezido::cli
