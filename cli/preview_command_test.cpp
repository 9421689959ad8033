/*
 * Runs `zezido preview` in-process on a generated three-second 160×120 MP4 with audio. The tests
 * check the printed lines, the files written into the out folder, and the exit statuses and
 * messages of failures and wrong command lines. Fixture tests are skipped when the encoders the
 * clip needs are missing. The help test needs no clip.
 */
#include "cli/preview_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "engine/common/bytes.h"
#include "engine/estimate/estimate.h"
#include "engine/media/testing/clip_maker.h"
#include "cli/testing/run_cli.h"
#include "tests/support/temp_folder.h"

namespace zezido::cli {
namespace {

namespace fs = std::filesystem;
using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

using PreviewRun = cli_testing::CliResult;

// Prepends the command word. runCli then adds "zezido" in front and captures both streams.
PreviewRun preview(std::vector<std::string> args) {
  args.insert(args.begin(), "preview");
  return cli_testing::runCli(std::move(args));
}

// 30 frames at 10 fps give 3 s of video, matching the 3 s audio track, with a key frame every 10
// frames.
const ClipSpec kClip{.muxer = "mp4",
                     .video = {VideoTrackSpec{.width = 160, .height = 120, .frameRate = 10,
                                              .frameCount = 30, .keyFrameInterval = 10}},
                     .audio = {AudioTrackSpec{.sampleRate = 48000, .seconds = 3.0}}};

class PreviewCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so no clip is written.
    if (!media::testing::encodersAvailable(kClip)) GTEST_SKIP() << "encoder missing";
    source_ = dir_ / "clip.mp4";
    const Bytes bytes = media::testing::makeClip(kClip);
    std::ofstream(source_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  TempFolder temp_{"zezido-preview-"};
  // `dir_` is declared after `temp_` and is initialised from it, so the two declarations must keep
  // this order.
  fs::path dir_ = temp_.path();
  fs::path source_;
};

TEST_F(PreviewCommandTest, PrintsTheEstimateAndWritesThePicturesAndClip) {
  const fs::path out = dir_ / "out";
  const PreviewRun result = preview({source_.string(), "--format", "mp4", "--width", "80", "--position",
                              "1.5", "-o", out.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // The whole 3 s clip is short enough to be encoded in full. The estimate is therefore exactly
  // the clip file's size, and the section is 0.00–3.00 s even though the position is 1.5.
  const std::uintmax_t clipBytes = fs::file_size(out / "clip.mp4");
  EXPECT_NE(result.out.find("Estimate: " + formatBytes(static_cast<double>(clipBytes)) +
                            " (Measured full short-clip preview · approximate until exported)\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Formula: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Section: 0.00–3.00 s\n"), std::string::npos) << result.out;
  // For an MP4 output, both pictures are written as PNG. Each path is also printed on `out`.
  for (const char* name : {"original.png", "output.png", "clip.mp4"}) {
    EXPECT_TRUE(fs::exists(out / name)) << name;
    EXPECT_NE(result.out.find((out / name).string()), std::string::npos) << name;
  }
}

TEST_F(PreviewCommandTest, AudioOutputsPrintTheirNote) {
  const PreviewRun result = preview({source_.string(), "--format", "ogg"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(std::string("Note: ") + std::string(kOggPreviewNote)), std::string::npos)
      << result.out;
}

// "@src" stands for the generated source path and is replaced in each case before the run. `err`
// is checked by substring, so only the expected part of each message is fixed.
TEST_F(PreviewCommandTest, FailuresAndWrongCommandLines) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"preview error", {"@src", "--format", "mp4", "--video-bitrate", "10"}, kExitFailed,
       ": Error: Video bitrate must be between 40 and 20000 kb/s.\n"},
      {"bad position", {"@src", "--position", "soon"}, kExitUsage,
       "zezido preview: --position needs seconds (12.5) or a clock time (1:05.0), not \"soon\""},
      {"no input", {"--format", "mp4"}, kExitUsage, "zezido preview: no input files"},
      {"two inputs", {"@src", "@src"}, kExitUsage, "zezido preview: give exactly one input file"},
      {"unknown flag", {"@src", "--force"}, kExitUsage, "zezido preview: unknown option --force"},
      {"missing file", {"/nonexistent/clip.mp4"}, kExitFailed,
       "/nonexistent/clip.mp4: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(arg == "@src" ? source_.string() : arg);
    const PreviewRun result = preview(args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
}

// This test needs no fixture, so it runs even when the encoders are missing.
TEST(PreviewCommand, HelpDescribesTheCommand) {
  const PreviewRun result = preview({"--help"});
  EXPECT_EQ(result.status, kExitOk);
  EXPECT_EQ(result.out, kPreviewHelp);
}

}  // namespace
}  // namespace zezido::cli
