#include "cli/cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/convert_options.h"
#include "cli/output_file.h"
#include "engine/common/error.h"
#include "engine/export/export_item.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/probe/probe.h"

namespace zezido::cli {
namespace {

namespace fs = std::filesystem;
using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readAll(std::FILE* stream) {
  std::string text;
  std::rewind(stream);
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
  return text;
}

CliResult runCli(std::vector<std::string> args) {
  args.insert(args.begin(), "zezido");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CliResult result;
  result.status = run(args, out, err);
  result.out = readAll(out);
  result.err = readAll(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

Bytes readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

const ClipSpec kClip{.muxer = "mp4",
                     .video = {VideoTrackSpec{.width = 320, .height = 240, .frameCount = 25}},
                     .audio = {AudioTrackSpec{.sampleRate = 44100, .seconds = 1.0}}};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!media::testing::encodersAvailable(kClip)) GTEST_SKIP() << "encoder missing";
    char pattern[] = "/tmp/zezido-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    source_ = dir_ / "clip.mp4";
    writeFile(source_, media::testing::makeClip(kClip));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  fs::path source_;
};

struct ConversionCase {
  std::string label;
  std::vector<std::string> flags;
  std::string outputName;  // relative to the test folder
  std::string inputFormat;
  int width;  // 0: no video track expected
  int height;
  int sampleRate;  // 0: no audio track expected
};

class CliConversionTest : public CliTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(CliConversionTest, ConvertsAndWritesAProbeableOutput) {
  const ConversionCase& c = GetParam();
  std::vector<std::string> args = {"convert", source_.string(), "--quiet"};
  for (const std::string& flag : c.flags) {
    args.push_back(flag.starts_with("@dir") ? dir_.string() + flag.substr(4) : flag);
  }
  const CliResult result = runCli(args);
  if (result.err.find(kConverterUnavailableMessage) != std::string::npos) {
    GTEST_SKIP() << "converter not in this build: " << result.err;
  }
  ASSERT_EQ(result.status, kExitOk) << result.err;
  const fs::path output = dir_ / c.outputName;
  EXPECT_EQ(result.out, output.string() + "\n");
  ASSERT_TRUE(fs::exists(output)) << output;

  const ProbeResult probe = probeMedia(shareBytes(readFile(output)));
  EXPECT_EQ(probe.inputFormat, c.inputFormat);
  EXPECT_NEAR(probe.duration, 1.0, 0.15);
  bool sawVideo = false;
  bool sawAudio = false;
  for (const TrackInfo& track : probe.tracks) {
    if (track.type == TrackType::kVideo) {
      sawVideo = true;
      EXPECT_EQ(track.width, c.width);
      EXPECT_EQ(track.height, c.height);
    } else {
      sawAudio = true;
      EXPECT_EQ(track.sampleRate, c.sampleRate);
    }
  }
  EXPECT_EQ(sawVideo, c.width > 0);
  EXPECT_EQ(sawAudio, c.sampleRate > 0);
  // Nothing but the source and the one output (no part files).
  std::set<std::string> expected = {"clip.mp4", c.outputName};
  if (fs::path(c.outputName).has_parent_path()) {
    expected.insert(fs::path(c.outputName).parent_path().string());
  }
  EXPECT_EQ(namesIn(dir_), expected);
}

// "@dir" in a flag list stands for the test folder.
INSTANTIATE_TEST_SUITE_P(
    Formats, CliConversionTest,
    ::testing::Values(
        ConversionCase{"webm_by_flag", {"--format", "webm", "--width", "160"}, "clip.webm", "WebM",
                       160, 120, 48000},
        ConversionCase{"mp4_by_output_name", {"-o", "@dir/small.mp4", "--width", "160", "--height",
                       "160", "--fit", "cover", "--mute"}, "small.mp4", "MP4", 160, 160, 0},
        ConversionCase{"mp4_into_out_dir", {"--out-dir", "@dir/out", "--format", "mp4",
                       "--video-bitrate", "300k"}, "out/clip.mp4", "MP4", 320, 240, 44100},
        ConversionCase{"m4a_resampled", {"--format", "m4a", "--sample-rate", "22050", "--channels",
                       "1"}, "clip.m4a", "MP4", 0, 0, 22050},
        ConversionCase{"mp3", {"--format", "mp3", "--audio-bitrate", "128k"}, "clip.mp3", "MP3", 0,
                       0, 44100}),
    [](const ::testing::TestParamInfo<ConversionCase>& param) { return param.param.label; });

TEST_F(CliTest, ConvertsAFrameToPng) {
  const CliResult result = runCli({"convert", source_.string(), "--format", "png", "--width", "64",
                                   "--settings", R"({"framePosition": "time", "frameTime": 0.5})"});
  if (result.err.find(kConverterUnavailableMessage) != std::string::npos) {
    GTEST_SKIP() << "image output not in this build";
  }
  ASSERT_EQ(result.status, kExitOk) << result.err;
  const Bytes png = readFile(dir_ / "clip.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(asText(ByteView(png).first(8)), "\x89PNG\r\n\x1a\n");
  // The IHDR width (bytes 16-19, big endian).
  EXPECT_EQ((png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19], 64);
}

// Without a format the item keeps the output intake chose, and the notice says why.
TEST_F(CliTest, WithoutAFormatUsesTheIntakeChoiceAndItsNotice) {
  const ClipSpec matroska{.muxer = "matroska", .video = kClip.video, .audio = kClip.audio};
  const fs::path source = dir_ / "take.mkv";
  writeFile(source, media::testing::makeClip(matroska));
  const CliResult result = runCli({"convert", source.string()});
  ASSERT_EQ(result.status, kExitOk) << result.err;
  EXPECT_EQ(result.out, (dir_ / "take.mp4").string() + "\n");
  EXPECT_NE(result.err.find(source.string() +
                            ": Original Matroska output is unavailable here; MP4 was selected "
                            "instead.\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(probeMedia(shareBytes(readFile(dir_ / "take.mp4"))).inputFormat, "MP4");
}

TEST_F(CliTest, FailureShowsTheEngineMessageAndLeavesNoFile) {
  // A trim end past the source: the transcoder's own refusal.
  const CliResult result = runCli({"convert", source_.string(), "--format", "webm", "--end", "10"});
  EXPECT_EQ(result.status, kExitFailed);
  EXPECT_EQ(result.err, source_.string() + ": Error: Trim range exceeds source duration.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"clip.mp4"});

  // A missing input fails with the system's message; the other input still converts.
  const CliResult mixed = runCli({"convert", source_.string(), (dir_ / "missing.mov").string(),
                                  "--format", "wav", "--quiet"});
  EXPECT_EQ(mixed.status, kExitFailed);
  EXPECT_EQ(mixed.out, (dir_ / "clip.wav").string() + "\n");
  EXPECT_EQ(mixed.err,
            (dir_ / "missing.mov").string() + ": No such file or directory (os error 2)\n");
}

TEST_F(CliTest, NeverOverwritesWithoutForceNorTheInputAtAll) {
  const fs::path target = dir_ / "clip.wav";
  writeFile(target, bytesFromString("keep me"));
  const CliResult refused = runCli({"convert", source_.string(), "--format", "wav"});
  EXPECT_EQ(refused.status, kExitFailed);
  EXPECT_EQ(refused.err, source_.string() + ": " + existsMessage(target) + "\n");
  EXPECT_EQ(readFile(target), bytesFromString("keep me"));

  const CliResult forced = runCli({"convert", source_.string(), "--format", "wav", "--force", "-q"});
  ASSERT_EQ(forced.status, kExitOk) << forced.err;
  EXPECT_EQ(probeMedia(shareBytes(readFile(target))).inputFormat, "WAVE");

  const Bytes before = readFile(source_);
  const CliResult self = runCli({"convert", source_.string(), "--format", "mp4", "--force"});
  EXPECT_EQ(self.status, kExitFailed);
  EXPECT_NE(self.err.find("The output would replace the input file"), std::string::npos) << self.err;
  EXPECT_EQ(readFile(source_), before);
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"clip.mp4", "clip.wav"}));
}

TEST_F(CliTest, ProbePrintsTheProbeResultAsJson) {
  const CliResult result = runCli({"probe", source_.string()});
  ASSERT_EQ(result.status, kExitOk) << result.err;
  const ProbeResult parsed = nlohmann::json::parse(result.out).get<ProbeResult>();
  EXPECT_EQ(parsed, probeMedia(shareBytes(readFile(source_))));
  EXPECT_EQ(parsed.inputFormat, "MP4");
  EXPECT_EQ(parsed.tracks.size(), 2u);

  const fs::path junk = dir_ / "junk.bin";
  writeFile(junk, bytesFromString("nothing to see here, only words"));
  const CliResult failed = runCli({"probe", junk.string()});
  EXPECT_EQ(failed.status, kExitFailed);
  EXPECT_EQ(failed.err, junk.string() + ": Error: Input has an unsupported or unrecognizable format.\n");
  EXPECT_EQ(failed.out, "");
}

TEST_F(CliTest, ProgressIsALinePerTenPercentOffATerminal) {
  const CliResult result = runCli({"convert", source_.string(), "--format", "wav"});
  ASSERT_EQ(result.status, kExitOk) << result.err;
  EXPECT_NE(result.err.find("clip.mp4: 100%\n"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find('\r'), std::string::npos);
}

TEST(CliUsage, WrongCommandLinesExitWithUsageStatus) {
  const std::vector<std::vector<std::string>> cases = {
      {"convert"},
      {"convert", "a.mp4", "--bogus"},
      {"convert", "a.mp4", "--width"},
      {"convert", "a.mp4", "--width", "wide"},
      {"convert", "a.mp4", "--fit", "squash"},
      {"convert", "a.mp4", "--format", "mkv"},
      {"convert", "a.mp4", "b.mp4", "-o", "c.mp4"},
      {"convert", "a.mp4", "-o", "c.mp4", "--out-dir", "d"},
      {"convert", "a.mp4", "--settings", "{not json"},
      {"convert", "a.mp4", "--settings", R"({"noSuchField": 1})"},
      {"convert", "a.mp4", "--mute=yes"},
      {"probe"},
      {"probe", "a.mp4", "b.mp4"},
      {"transmogrify"},
  };
  for (const auto& args : cases) {
    const CliResult result = runCli(args);
    EXPECT_EQ(result.status, kExitUsage) << ::testing::PrintToString(args) << result.err;
    EXPECT_FALSE(result.err.empty());
  }
  for (const std::string command : {"convert", "probe"}) {
    const CliResult help = runCli({command, "--help"});
    EXPECT_EQ(help.status, kExitOk);
    EXPECT_NE(help.out.find("Usage: zezido " + command), std::string::npos);
  }
}

TEST(CliOptions, FlagsBecomePatchesInOrder) {
  const ConvertOptions options = parseConvertOptions(
      {"in.mov", "-o", "out.GIF", "--width=320", "--height", "200", "--fit", "cover", "--start",
       "1:02.5", "--end", "70", "--video-bitrate", "2.5M", "--audio-bitrate", "96k", "--mute",
       "--settings", R"({"gifFps": 12, "quality": null})"});
  const std::vector<SettingsPatch> patches = settingsPatches(options);
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].values, ConversionSettings{.format = OutputFormat::kGif});
  EXPECT_EQ(patches[1].values.gifFps, 12);
  EXPECT_EQ(patches[1].cleared, std::vector<SettingsField>{SettingsField::kQuality});
  const ConversionSettings& flags = patches[2].values;
  EXPECT_EQ(flags.resizeMode, ResizeMode::kBoth);
  EXPECT_EQ(flags.width, 320);
  EXPECT_EQ(flags.height, 200);
  EXPECT_EQ(flags.fit, FrameFit::kCover);
  EXPECT_EQ(flags.start, 62.5);
  EXPECT_EQ(flags.end, 70);
  EXPECT_EQ(flags.videoBitrateMode, VideoBitrateMode::kCustom);
  EXPECT_EQ(flags.videoBitrate, 2'500'000);
  EXPECT_EQ(flags.audioBitrate, 96'000);
  EXPECT_EQ(flags.mute, true);

  EXPECT_EQ(parseTime("1:02:03.5"), 3723.5);
  EXPECT_EQ(parseTime("-1"), std::nullopt);
  EXPECT_EQ(parseTime("1:2:3:4"), std::nullopt);
  EXPECT_EQ(parseBitrate("2500k"), 2'500'000);
  EXPECT_EQ(parseBitrate("fast"), std::nullopt);
  EXPECT_EQ(plannedOutput(parseConvertOptions({"a/b.c.mov", "--out-dir", "x"}), "a/b.c.mov", "mp4"),
            fs::path("x/b.c.mp4"));
  EXPECT_EQ(plannedOutput(parseConvertOptions({"a/b.mov"}), "a/b.mov", "webm"), fs::path("a/b.webm"));
}

TEST(CliOutputFile, WritesWholeFilesAndRefusesExistingNames) {
  char pattern[] = "/tmp/zezido-out-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path target = dir / "a.bin";
  writeOutputFile(target, bytesFromString("first"), Overwrite::kRefuse);
  EXPECT_EQ(readFile(target), bytesFromString("first"));
  try {
    writeOutputFile(target, bytesFromString("second"), Overwrite::kRefuse);
    ADD_FAILURE() << "overwrote";
  } catch (const CliError& error) {
    EXPECT_EQ(std::string(error.what()), existsMessage(target));
  }
  EXPECT_EQ(readFile(target), bytesFromString("first"));
  writeOutputFile(target, bytesFromString("third"), Overwrite::kReplace);
  EXPECT_EQ(readFile(target), bytesFromString("third"));
  EXPECT_THROW(writeOutputFile(dir / "no-such-folder" / "x", bytesFromString("x"), Overwrite::kRefuse),
               CliError);
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"a.bin"});
  fs::remove_all(dir);
}

// Ctrl-C in the middle of a conversion: the conversion is cancelled, nothing is written and the
// exit status says "interrupted".
TEST(CliInterrupt, SigintCancelsAndLeavesNothing) {
  const ClipSpec longClip{.muxer = "mp4",
                          .video = {VideoTrackSpec{.width = 640, .height = 480, .frameCount = 300}},
                          .audio = {AudioTrackSpec{.seconds = 12}}};
  if (!media::testing::encodersAvailable(longClip)) GTEST_SKIP() << "encoder missing";
  char pattern[] = "/tmp/zezido-int-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path source = dir / "long.mp4";
  writeFile(source, media::testing::makeClip(longClip));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* err = ::fdopen(fds[1], "w");
  std::FILE* out = std::tmpfile();
  int status = -1;
  std::thread conversion([&] {
    status = run({"zezido", "convert", source.string(), "--format", "webm"}, out, err);
    std::fclose(err);
  });
  // Wait for the first progress line (the handlers are installed before the conversion starts),
  // then interrupt the process as a terminal's Ctrl-C would.
  std::string seen;
  char c = 0;
  bool signalled = false;
  while (::read(fds[0], &c, 1) == 1) {
    seen.push_back(c);
    if (!signalled && c == '\n' && seen.find('%') != std::string::npos) {
      ::kill(::getpid(), SIGINT);
      signalled = true;
    }
  }
  conversion.join();
  ::close(fds[0]);
  std::fclose(out);
  EXPECT_TRUE(signalled) << seen;
  EXPECT_EQ(status, kExitInterrupted) << seen;
  EXPECT_NE(seen.find("long.mp4: AbortError: "), std::string::npos) << seen;
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"long.mp4"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zezido::cli
