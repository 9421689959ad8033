/*
 * Drives the zezido command line end to end and checks its helpers in isolation. Most tests write
 * a synthetic clip into a temporary folder, call runCli with an argument list, and judge the
 * returned status, standard output and standard error. They then probe the written bytes and list
 * the folder with namesIn to prove that no stray or partial file is left. The interrupt tests call
 * run directly on a thread, read its output through a pipe and send SIGINT to their own process
 * mid-conversion. Other tests call the option parser, the batch sizing, the job slots and the
 * output writer directly, with no conversion.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
}

#include "cli/batch.h"
#include "cli/convert_options.h"
#include "cli/output_file.h"
#include "engine/common/error.h"
#include "engine/export/export_item.h"
#include "engine/export/item_from_file.h"
#include "engine/gif/gif_writer.h"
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

using cli_testing::CliResult;
using cli_testing::readAll;
using cli_testing::runCli;

// Reads the whole file into Bytes through a stream iterator. A file that cannot be opened yields
// empty Bytes instead of an error, so a later size or content check is what catches it.
Bytes readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Truncates any existing file and writes the bytes in one call. The cast is needed because
// ofstream writes char while Bytes holds unsigned bytes.
void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Lists every entry below the folder, recursively, as a path relative to it. A subfolder shows up
// both as itself and through its files: an out-dir run gives "out" and "out/clip.mp4". Tests
// compare this set to prove that nothing extra was written.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

// The shared source clip has 320×240 video with 25 frames and one second of 44.1 kHz audio. That
// is why conversions are expected to last about 1.0 s and why unscaled outputs report 320×240 and
// 44100.
const ClipSpec kClip{.muxer = "mp4",
                     .video = {VideoTrackSpec{.width = 320, .height = 240, .frameCount = 25}},
                     .audio = {AudioTrackSpec{.sampleRate = 44100, .seconds = 1.0}}};

// Gives each test a fresh temporary folder that holds only clip.mp4 made from kClip.
// Folder-content checks therefore start from the single name "clip.mp4".
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, so builds without the needed encoders report skips
    // rather than failures.
    if (!media::testing::encodersAvailable(kClip)) GTEST_SKIP() << "encoder missing";
    source_ = dir_ / "clip.mp4";
    writeFile(source_, media::testing::makeClip(kClip));
  }

  // Members are initialised in declaration order, so temp_ must stay above dir_. dir_ reads
  // temp_.path(), and swapping the two lines would read a folder that is not yet made.
  TempFolder temp_{"zezido-cli-"};
  fs::path dir_ = temp_.path();
  fs::path source_;
};

// One row of the format table. outputName is where the output should land, and inputFormat is the
// container name the probe should report. A width or sampleRate of 0 means that kind of track must
// be absent.
struct ConversionCase {
  std::string label;
  std::vector<std::string> flags;
  std::string outputName;  // relative to the test folder
  std::string inputFormat;
  int width;  // 0: no video track expected
  int height;
  int sampleRate;  // 0: no audio track expected
};

// Combines the clip-making fixture with gtest's parameter access, so each ConversionCase runs
// against its own fresh folder.
class CliConversionTest : public CliTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(CliConversionTest, ConvertsAndWritesAProbeableOutput) {
  // The expected sizes follow the flags. webm_by_flag asks for width 160 only, and the 4:3 source
  // gives 160×120. mp4_by_output_name asks for 160×160 with cover fit and --mute, so it expects a
  // square picture and no audio track (sampleRate 0).
  const ConversionCase& c = GetParam();
  std::vector<std::string> args = {"convert", source_.string(), "--quiet"};
  for (const std::string& flag : c.flags) {
    // Replaces the four characters "@dir" with the test folder and keeps the rest. For example,
    // "@dir/small.mp4" becomes "<folder>/small.mp4". Other flags pass through unchanged.
    args.push_back(flag.starts_with("@dir") ? dir_.string() + flag.substr(4) : flag);
  }
  const CliResult result = runCli(args);
  // A build that lacks this output converter prints kConverterUnavailableMessage; that counts as a
  // skip, not a failure.
  if (result.err.find(kConverterUnavailableMessage) != std::string::npos) {
    GTEST_SKIP() << "converter not in this build: " << result.err;
  }
  ASSERT_EQ(result.status, kExitOk) << result.err;
  const fs::path output = dir_ / c.outputName;
  // On success, standard output carries exactly the written path and a newline, and nothing else,
  // even with --quiet.
  EXPECT_EQ(result.out, output.string() + "\n");
  ASSERT_TRUE(fs::exists(output)) << output;

  const ProbeResult probe = probeMedia(shareBytes(readFile(output)));
  EXPECT_EQ(probe.inputFormat, c.inputFormat);
  // The 0.15 s tolerance allows for encoder padding and frame rounding around the one-second
  // source.
  EXPECT_NEAR(probe.duration, 1.0, 0.15);
  bool sawVideo = false;
  bool sawAudio = false;
  // Every track that is not video counts as audio. The two flags then show whether each kind
  // appeared at all.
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
  // These ties make a missing or unexpected track fail: a case with width 0 must produce no video
  // track.
  EXPECT_EQ(sawVideo, c.width > 0);
  EXPECT_EQ(sawAudio, c.sampleRate > 0);
  // Nothing but the source and the one output (no part files).
  std::set<std::string> expected = {"clip.mp4", c.outputName};
  // namesIn lists a subfolder as its own entry, so an output under "out/" also adds "out" to the
  // expected set.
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
  // The header must be longer than the signature plus the IHDR width bytes, so that indexes 16 to
  // 19 below are in range.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(asText(ByteView(png).first(8)), "\x89PNG\r\n\x1a\n");
  // The IHDR width (bytes 16-19, big endian).
  EXPECT_EQ((png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19], 64);
}

// Without a format the item keeps the output intake chose, and the notice says why.
TEST_F(CliTest, WithoutAFormatUsesTheIntakeChoiceAndItsNotice) {
  // Same tracks as kClip but in a Matroska container. Without --format, the tool keeps what intake
  // chose, here MP4, and explains the change on standard error.
  const ClipSpec matroska{.muxer = "matroska", .video = kClip.video, .audio = kClip.audio};
  const fs::path source = dir_ / "take.mkv";
  writeFile(source, media::testing::makeClip(matroska));
  const CliResult result = runCli({"convert", source.string()});
  ASSERT_EQ(result.status, kExitOk) << result.err;
  // The output takes the input stem with the chosen format's extension, next to the input.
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
  // A failed conversion leaves no partial file next to the source.
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"clip.mp4"});

  // A missing input fails with the system's message; the other input still converts.
  const CliResult mixed = runCli({"convert", source_.string(), (dir_ / "missing.mov").string(),
                                  "--format", "wav", "--quiet"});
  EXPECT_EQ(mixed.status, kExitFailed);
  EXPECT_EQ(mixed.out, (dir_ / "clip.wav").string() + "\n");
  EXPECT_EQ(mixed.err,
            (dir_ / "missing.mov").string() + ": Error: No such file or directory (os error 2)\n");
}

TEST_F(CliTest, NeverOverwritesWithoutForceNorTheInputAtAll) {
  const fs::path target = dir_ / "clip.wav";
  // Placeholder content that must survive the refused run byte for byte.
  writeFile(target, bytesFromString("keep me"));
  const CliResult refused = runCli({"convert", source_.string(), "--format", "wav"});
  EXPECT_EQ(refused.status, kExitFailed);
  // Without --force, an existing target is an error reported against the input, using the same
  // existsMessage text that writeOutputFile throws.
  EXPECT_EQ(refused.err, source_.string() + ": Error: " + existsMessage(target) + "\n");
  EXPECT_EQ(readFile(target), bytesFromString("keep me"));

  // With --force the same target is replaced, and -q is the short form of --quiet.
  const CliResult forced = runCli({"convert", source_.string(), "--format", "wav", "--force", "-q"});
  ASSERT_EQ(forced.status, kExitOk) << forced.err;
  EXPECT_EQ(probeMedia(shareBytes(readFile(target))).inputFormat, "WAVE");

  const Bytes before = readFile(source_);
  // clip.mp4 converted to mp4 would land on clip.mp4 itself. This is refused even with --force,
  // and the source bytes are compared afterwards to prove they were not touched.
  const CliResult self = runCli({"convert", source_.string(), "--format", "mp4", "--force"});
  EXPECT_EQ(self.status, kExitFailed);
  EXPECT_NE(self.err.find("The output would replace the input file"), std::string::npos) << self.err;
  EXPECT_EQ(readFile(source_), before);
  // The folder still holds only the source and the forced WAV, so the refused self-overwrite left
  // nothing behind.
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"clip.mp4", "clip.wav"}));
}

TEST_F(CliTest, GifEditsChangeTheGifAndSayWhat) {
  // Edits apply in the given order and each reports a line. Cropping 320×240 to 16:9 keeps the
  // width and gives 320×9/16 = 180 rows; "zoom in" reports 125%.
  const CliResult result = runCli({"convert", source_.string(), "--format", "gif", "--gif-edit",
                                   "crop to 16:9", "--gif-edit", "zoom in"});
  if (result.err.find(kConverterUnavailableMessage) != std::string::npos) {
    GTEST_SKIP() << "GIF output not in this build";
  }
  ASSERT_EQ(result.status, kExitOk) << result.err;
  EXPECT_NE(result.err.find(source_.string() + ": Centered crop · 320 × 180\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(source_.string() + ": Centered zoom · 125%\n"), std::string::npos);
  const Bytes gif = readFile(dir_ / "clip.gif");
  ASSERT_GT(gif.size(), 10u);
  EXPECT_EQ(asText(ByteView(gif).first(6)), "GIF89a");
  // The logical screen size (little endian).
  EXPECT_EQ(gif[6] | (gif[7] << 8), 320);
  EXPECT_EQ(gif[8] | (gif[9] << 8), 180);

  // --gif-edit needs a GIF output, and the default format here is not GIF, so the conversion fails
  // for that input.
  const CliResult notGif = runCli({"convert", source_.string(), "--gif-edit", "zoom in"});
  EXPECT_EQ(notGif.status, kExitFailed);
  EXPECT_EQ(notGif.err,
            source_.string() + ": Error: --gif-edit applies to GIF outputs (choose --format gif)\n");
  // The edit phrase is parsed at conversion time; an unrecognised phrase is quoted back in the
  // error.
  const CliResult unknown =
      runCli({"convert", source_.string(), "-f", "gif", "--gif-edit", "do a barrel roll"});
  EXPECT_EQ(unknown.status, kExitFailed);
  EXPECT_EQ(unknown.err,
            source_.string() + ": Error: --gif-edit: not a GIF edit command: \"do a barrel roll\"\n");
  // A recognised command with an unknown colour name gets the colour parser's own message.
  const CliResult badColor = runCli(
      {"convert", source_.string(), "-f", "gif", "--gif-edit", "set the background to mauve"});
  EXPECT_EQ(badColor.status, kExitFailed);
  EXPECT_EQ(badColor.err,
            source_.string() + ": Error: Use a named color or a hex color like #0055ff.\n");
}

TEST_F(CliTest, ProbePrintsTheProbeResultAsJson) {
  const CliResult result = runCli({"probe", source_.string()});
  ASSERT_EQ(result.status, kExitOk) << result.err;
  // Round-trips the printed JSON through ProbeResult's JSON conversion. It must equal a direct
  // probeMedia of the same bytes, so the command adds or loses nothing.
  const ProbeResult parsed = nlohmann::json::parse(result.out).get<ProbeResult>();
  EXPECT_EQ(parsed, probeMedia(shareBytes(readFile(source_))));
  EXPECT_EQ(parsed.inputFormat, "MP4");
  // One video track and one audio track, matching kClip.
  EXPECT_EQ(parsed.tracks.size(), 2u);

  const fs::path junk = dir_ / "junk.bin";
  // Plain text that no reader recognises; the probe must fail with no standard output.
  writeFile(junk, bytesFromString("nothing to see here, only words"));
  const CliResult failed = runCli({"probe", junk.string()});
  EXPECT_EQ(failed.status, kExitFailed);
  EXPECT_EQ(failed.err, junk.string() + ": Error: Input has an unsupported or unrecognizable format.\n");
  EXPECT_EQ(failed.out, "");
}

TEST_F(CliTest, ProgressIsALinePerTenPercentOffATerminal) {
  // runCli captures standard error, so no terminal is attached. Progress is then expected as whole
  // lines ending in a newline, with no carriage-return redraws.
  const CliResult result = runCli({"convert", source_.string(), "--format", "wav"});
  ASSERT_EQ(result.status, kExitOk) << result.err;
  EXPECT_NE(result.err.find("clip.mp4: 100%\n"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find('\r'), std::string::npos);
}

TEST(CliUsage, WrongCommandLinesExitWithUsageStatus) {
  // Each of these command lines has a flaw the parser can see alone: a missing value, a bad
  // number, an unknown flag or choice, or a conflict such as -o with two inputs. Each must exit
  // with kExitUsage and a non-empty message.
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
      {"convert", "a.mp4", "--jobs", "0"},
      {"convert", "a.mp4", "-j", "two"},
      {"convert", "a.mp4", "--meme", "a|b|c|d|e"},
      {"convert", "a.mp4", "--meme", "top||bottom"},
      {"convert", "a.mp4", "--gif-edit"},
      {"probe"},
      {"probe", "a.mp4", "b.mp4"},
      {"transmogrify"},
  };
  for (const auto& args : cases) {
    const CliResult result = runCli(args);
    // PrintToString shows which argument list failed, since all cases share one assertion.
    EXPECT_EQ(result.status, kExitUsage) << ::testing::PrintToString(args) << result.err;
    EXPECT_FALSE(result.err.empty());
  }
  // --help is not an error: it exits with kExitOk and prints usage for that command on standard
  // output.
  for (const std::string command : {"convert", "probe"}) {
    const CliResult help = runCli({command, "--help"});
    EXPECT_EQ(help.status, kExitOk);
    EXPECT_NE(help.out.find("Usage: zezido " + command), std::string::npos);
  }
}

TEST(CliOptions, FlagsBecomePatchesInOrder) {
  // The flags produce three patches, in order: the format implied by -o, then the --settings JSON,
  // then the explicit flags. Later patches win. The upper-case "out.GIF" still yields the GIF
  // format.
  const ConvertOptions options = parseConvertOptions(
      {"in.mov", "-o", "out.GIF", "--width=320", "--height", "200", "--fit", "cover", "--start",
       "1:02.5", "--end", "70", "--video-bitrate", "2.5M", "--audio-bitrate", "96k", "--mute",
       "--settings", R"({"gifFps": 12, "quality": null})"});
  const std::vector<SettingsPatch> patches = settingsPatches(options);
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].values, ConversionSettings{.format = OutputFormat::kGif});
  EXPECT_EQ(patches[1].values.gifFps, 12);
  // A JSON null clears a field instead of setting it, so "quality": null appears in cleared and
  // not in values.
  EXPECT_EQ(patches[1].cleared, std::vector<SettingsField>{SettingsField::kQuality});
  const ConversionSettings& flags = patches[2].values;
  // Giving both --width and --height selects the mode that resizes both dimensions.
  EXPECT_EQ(flags.resizeMode, ResizeMode::kBoth);
  EXPECT_EQ(flags.width, 320);
  EXPECT_EQ(flags.height, 200);
  EXPECT_EQ(flags.fit, FrameFit::kCover);
  // "1:02.5" is read as minutes and seconds: 60 + 2.5 = 62.5 s.
  EXPECT_EQ(flags.start, 62.5);
  EXPECT_EQ(flags.end, 70);
  EXPECT_EQ(flags.videoBitrateMode, VideoBitrateMode::kCustom);
  // "2.5M" scales by a million, giving 2,500,000; "96k" scales by a thousand, giving 96,000. A
  // bitrate flag also switches the video bitrate mode to custom.
  EXPECT_EQ(flags.videoBitrate, 2'500'000);
  EXPECT_EQ(flags.audioBitrate, 96'000);
  EXPECT_EQ(flags.mute, true);
  // jobs stays empty unless -j or --jobs is given, which leaves the choice to batchShape.
  EXPECT_EQ(options.jobs, std::nullopt);
  EXPECT_EQ(parseConvertOptions({"a.mov", "b.mov", "-j", "3"}).jobs, 3);

  // Three fields are hours, minutes and seconds: 3600 + 120 + 3.5 = 3723.5. Negative values and
  // four fields are rejected as nullopt.
  EXPECT_EQ(parseTime("1:02:03.5"), 3723.5);
  EXPECT_EQ(parseTime("-1"), std::nullopt);
  EXPECT_EQ(parseTime("1:2:3:4"), std::nullopt);
  EXPECT_EQ(parseBitrate("2500k"), 2'500'000);
  EXPECT_EQ(parseBitrate("fast"), std::nullopt);
  // Only the last extension is replaced: "b.c.mov" becomes "b.c.mp4". --out-dir replaces the
  // input's folder, while without it the output stays beside the input.
  EXPECT_EQ(plannedOutput(parseConvertOptions({"a/b.c.mov", "--out-dir", "x"}), "a/b.c.mov", "mp4"),
            fs::path("x/b.c.mp4"));
  EXPECT_EQ(plannedOutput(parseConvertOptions({"a/b.mov"}), "a/b.mov", "webm"), fs::path("a/b.webm"));
}

TEST(CliOptions, MemeCaptionsAndGifEditsApplyAfterTheFlags) {
  ItemFacts video;
  video.kind = ItemKind::kVideo;
  video.width = 320;
  video.height = 240;
  video.durationSeconds = 30;
  video.audio = true;
  // Starting settings as intake might give them: MP4, trimmed to the whole 30 s.
  ConversionSettings settings{.format = OutputFormat::kMp4, .start = 0, .end = 30};
  const ConvertOptions options =
      parseConvertOptions({"in.mp4", "--end", "20", "--meme", " Top | Bottom line|More",
                           "--gif-edit", "crop to 16:9", "--gif-edit", "Zoom in!"});
  EXPECT_EQ(options.memeCaptions, (std::vector<std::string>{"Top", "Bottom line", "More"}));
  // Flag patches are applied first, one by one through settingsAfterPatch. applyItemEdits runs
  // after them and returns the lines it reports.
  for (const SettingsPatch& patch : settingsPatches(options)) {
    settings = settingsAfterPatch(video, settings, patch);
  }
  EXPECT_EQ(applyItemEdits(options, video, settings),
            (std::vector<std::string>{"the trim is longer than 15 s: the meme keeps its first 6 s",
                                      "Centered crop · 320 × 180", "Centered zoom · 125%"}));
  EXPECT_EQ(settings.format, OutputFormat::kGif);
  EXPECT_EQ(settings.end, 6);
  EXPECT_EQ(settings.mute, true);
  EXPECT_EQ(settings.gifZoom, 1.25);
  EXPECT_EQ(targetFrame(video, settings), (TargetFrame{320, 180, FrameFit::kCover}));
  ASSERT_TRUE(settings.layers);
  ASSERT_EQ(settings.layers->size(), 2u);
  // Two text layers come from three captions. The first caption is the top text, and the rest are
  // joined with a newline into the second layer.
  EXPECT_EQ(settings.layers->at(1).at("text"), "Bottom line\nMore");

  ConversionSettings mp4{.format = OutputFormat::kMp4, .start = 0, .end = 30};
  // The same GIF edit on an MP4 target throws CliError rather than returning messages.
  EXPECT_THROW(applyItemEdits(parseConvertOptions({"in.mp4", "--gif-edit", "zoom in"}), video, mp4),
               CliError);
}

TEST(CliOutputFile, WritesWholeFilesAndRefusesExistingNames) {
  const TempFolder temp("zezido-out-");
  const fs::path dir = temp.path();
  const fs::path target = dir / "a.bin";
  // Writes a new file when the name is free.
  writeOutputFile(target, bytesFromString("first"), Overwrite::kRefuse);
  EXPECT_EQ(readFile(target), bytesFromString("first"));
  try {
    // Reaching the next line means the refused write did not throw.
    writeOutputFile(target, bytesFromString("second"), Overwrite::kRefuse);
    ADD_FAILURE() << "overwrote";
  } catch (const CliError& error) {
    EXPECT_EQ(std::string(error.what()), existsMessage(target));
  }
  EXPECT_EQ(readFile(target), bytesFromString("first"));
  // kReplace overwrites the existing file.
  writeOutputFile(target, bytesFromString("third"), Overwrite::kReplace);
  EXPECT_EQ(readFile(target), bytesFromString("third"));
  // A parent folder that does not exist is reported as CliError, and the check after it shows no
  // file was created anywhere.
  EXPECT_THROW(writeOutputFile(dir / "no-such-folder" / "x", bytesFromString("x"), Overwrite::kRefuse),
               CliError);
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"a.bin"});
}

// Ctrl-C in the middle of a conversion: the conversion is cancelled, nothing is written and the
// exit status says "interrupted".
TEST(CliInterrupt, SigintCancelsAndLeavesNothing) {
  // 300 frames at 640×480 with 12 s of audio, so the conversion is still running when the first
  // progress line appears.
  const ClipSpec longClip{.muxer = "mp4",
                          .video = {VideoTrackSpec{.width = 640, .height = 480, .frameCount = 300}},
                          .audio = {AudioTrackSpec{.seconds = 12}}};
  if (!media::testing::encodersAvailable(longClip)) GTEST_SKIP() << "encoder missing";
  const TempFolder temp("zezido-int-");
  const fs::path dir = temp.path();
  const fs::path source = dir / "long.mp4";
  writeFile(source, media::testing::makeClip(longClip));

  // Standard error goes into a pipe so the test can read progress lines while run is still
  // working.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* err = ::fdopen(fds[1], "w");
  // Standard output is discarded into an anonymous temporary file, because this test judges only
  // the messages.
  std::FILE* out = std::tmpfile();
  int status = -1;
  std::thread conversion([&] {
    // run takes a full argument vector with the program name first, unlike runCli.
    status = run({"zezido", "convert", source.string(), "--format", "webm"}, out, err);
    // Closing the write end once run returns ends the read loop below with end of file; without it
    // the loop would block forever.
    std::fclose(err);
  });
  // Wait for the first progress line (the handlers are installed before the conversion starts),
  // then interrupt the process as a terminal's Ctrl-C would.
  std::string seen;
  char c = 0;
  bool signalled = false;
  // Reads one byte at a time so a signal can be sent right after the first complete line.
  while (::read(fds[0], &c, 1) == 1) {
    seen.push_back(c);
    // Fires once, on the first full line containing '%', which is a progress line.
    if (!signalled && c == '\n' && seen.find('%') != std::string::npos) {
      ::kill(::getpid(), SIGINT);
      signalled = true;
    }
  }
  conversion.join();
  ::close(fds[0]);
  std::fclose(out);
  EXPECT_TRUE(signalled) << seen;
  // Cancellation must give the interrupted status, not the ordinary failure status.
  EXPECT_EQ(status, kExitInterrupted) << seen;
  EXPECT_NE(seen.find("long.mp4: AbortError: "), std::string::npos) << seen;
  // Neither an output nor any temporary file remains; only the source is left.
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"long.mp4"});
}

// Splits on newlines. A trailing newline adds no empty final line, so "a\nb\n" gives two lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A multiset lets batch output be compared regardless of the order in which parallel jobs finish,
// while still counting repeated lines.
std::multiset<std::string> lineSet(const std::string& text) {
  const std::vector<std::string> lines = linesOf(text);
  return {lines.begin(), lines.end()};
}

// How a batch shares the cores: jobs × threads never exceeds the cores, and a lone conversion
// keeps the engine's own threading.
TEST(CliBatch, SharesTheCoresAmongTheJobs) {
  // The cases cover how cores are split among jobs. 3 inputs on 8 cores give 3 jobs with 8/3
  // rounded down to 2 threads each. 2 inputs with --jobs 5 are capped at 2 jobs, with 8/2 = 4
  // threads each. A thread count of 0 marks a lone job that keeps the engine's own threading. That
  // covers one input, --jobs 1, one core and even zero inputs.
  struct Case {
    std::size_t inputs;
    int cores;
    std::optional<int> jobs;
    BatchShape expected;
  };
  const std::vector<Case> cases = {
      {1, 8, std::nullopt, {1, 0}},  // a single input: as before, every core for its codecs
      {8, 8, std::nullopt, {8, 1}},
      {20, 8, std::nullopt, {8, 1}},
      {3, 8, std::nullopt, {3, 2}},
      {4, 8, std::nullopt, {4, 2}},
      {8, 8, 4, {4, 2}},
      {8, 8, 1, {1, 0}},   // --jobs 1: one after another, as before
      {2, 8, 5, {2, 4}},   // never more jobs than inputs
      {8, 4, 16, {8, 1}},  // more jobs than cores only when asked, one thread each
      {3, 1, std::nullopt, {1, 0}},
      {0, 8, std::nullopt, {1, 0}},
  };
  for (const Case& c : cases) {
    const BatchShape shape = batchShape(c.inputs, c.cores, c.jobs);
    EXPECT_EQ(shape, c.expected) << c.inputs << " inputs, " << c.cores << " cores, jobs "
                                 << c.jobs.value_or(0) << ": got " << shape.jobs << " x "
                                 << shape.threads;
    // The product bound is checked only where the requested jobs did not exceed the cores. For
    // example, 16 jobs on 4 cores legitimately gives 8 jobs × 1 thread.
    if (shape.jobs > 1 && c.jobs.value_or(0) <= c.cores) {
      EXPECT_LE(shape.jobs * shape.threads, c.cores);
    }
  }
  // A 100 MiB source must be estimated at more than twice its size, since the source, the output
  // and the codecs are all held at once.
  EXPECT_GT(jobMemoryEstimate(100 << 20), 200u << 20);  // the source, its output, the codecs
  EXPECT_GT(batchMemoryBudget(), 0u);
}

// A job starts only while the jobs and their memory fit; a lone job always runs.
TEST(CliBatch, SlotsBoundTheJobsAndTheirMemory) {
  // The arguments give two slots and a memory budget of 100, in the same units as the acquire and
  // release amounts.
  JobSlots slots(2, 100);
  // This acquire returns at once, because no other job holds anything.
  slots.acquire(500);  // larger than the budget, but nothing else runs
  std::atomic<int> started{0};
  std::thread second([&] {
    slots.acquire(10);
    ++started;
  });
  // The 100 ms pause gives the second thread time to acquire if it wrongly could. The check can
  // only catch a start, not prove the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(started.load(), 0) << "a second job started beside one that holds all the memory";
  // Releasing the large job frees the budget, so the waiting acquire of 10 goes through.
  slots.release(500);
  second.join();
  EXPECT_EQ(started.load(), 1);

  // The second thread's 10 is still held, so this fills both slots while using only 20 of the 100
  // budget. The third job therefore waits for a slot, not for memory.
  slots.acquire(10);  // two small jobs fit; a third waits for a free slot
  std::thread third([&] {
    slots.acquire(10);
    ++started;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(started.load(), 1) << "a third job started with --jobs 2";
  // Freeing one slot lets the third acquire go through.
  slots.release(10);
  third.join();
  EXPECT_EQ(started.load(), 2);
  // These two releases return the last two holdings, so waitIdle returns instead of blocking.
  slots.release(10);
  slots.release(10);
  slots.waitIdle();
}

// The same conversion as the command line plans it, run alone through the engine with a given
// thread budget.
Bytes convertAlone(const fs::path& input, const std::vector<std::string>& flags, int threads) {
  // parseConvertOptions takes the arguments after the command word, so the list starts with the
  // input. The function repeats the command line's planning by hand: intake from the file bytes,
  // flag patches in order, then export with an explicit thread count. Passing 0 threads leaves
  // threading to the engine, as for a lone job.
  std::vector<std::string> args = {input.string()};
  args.insert(args.end(), flags.begin(), flags.end());
  const ConvertOptions options = parseConvertOptions(args);
  const IntakeItem intake = itemFromFile(shareBytes(readFile(input)), input.filename().string(),
                                         std::string(), EncodeCapabilities{});
  ConversionSettings settings = intake.settings;
  for (const SettingsPatch& patch : settingsPatches(options)) {
    settings = settingsAfterPatch(intake.item.facts, settings, patch);
  }
  const ConversionOutput output = exportItemWith(intake.item, settings, ExportOptions{threads});
  return Bytes(output.blob->begin(), output.blob->end());
}

// Several inputs in one call give the outputs each input gives alone. With a bitrate, x264's
// rate control (VBV) reads the other frame threads' progress as it happens, so with two or more
// threads not even two runs alone agree byte for byte; with one thread it is deterministic. The
// batch here has more inputs than half the cores, so each job gets one thread and its bytes are
// compared with the same conversion alone on one thread; against a one-at-a-time run with every
// core (a different bitstream) the tracks, picture sizes and duration agree.
TEST_F(CliTest, ABatchWritesWhatEachInputWritesAlone) {
  // Three sources that differ in container, picture size and audio. The third has no audio track,
  // so the batch mixes track layouts.
  const std::vector<ClipSpec> clips = {
      kClip,
      ClipSpec{.muxer = "matroska",
               .video = {VideoTrackSpec{.width = 352, .height = 288, .frameCount = 40}},
               .audio = {AudioTrackSpec{.sampleRate = 48000, .channels = 1, .seconds = 1.6}}},
      ClipSpec{.muxer = "mp4",
               .video = {VideoTrackSpec{.width = 256, .height = 144, .frameCount = 30}}},
  };
  const std::vector<std::string> extensions = {".mp4", ".mkv", ".mp4"};
  // Uses more inputs than half the cores, so batchShape gives each job one thread. With 8 cores
  // that is 8/2 + 1 = 5 inputs and 5 jobs × 1 thread.
  const std::size_t count = static_cast<std::size_t>(av_cpu_count()) / 2 + 1;
  std::vector<fs::path> inputs;
  for (std::size_t i = 0; i < count; ++i) {
    // Inputs cycle through the three clips, and the extension list follows the same index so each
    // container gets its usual extension.
    const ClipSpec& clip = clips[i % clips.size()];
    // Skips the whole test if any needed encoder is missing, before anything is run.
    if (!media::testing::encodersAvailable(clip)) GTEST_SKIP() << "encoder missing";
    inputs.push_back(dir_ / ("input" + std::to_string(i) + extensions[i % clips.size()]));
    writeFile(inputs.back(), media::testing::makeClip(clip));
  }
  const std::vector<std::string> flags = {"--format", "mp4", "--video-bitrate", "400k"};

  std::vector<std::string> batchArgs = {"convert"};
  for (const fs::path& input : inputs) batchArgs.push_back(input.string());
  batchArgs.insert(batchArgs.end(), flags.begin(), flags.end());
  batchArgs.insert(batchArgs.end(), {"--out-dir", (dir_ / "batch").string()});
  const CliResult batch = runCli(batchArgs);
  ASSERT_EQ(batch.status, kExitOk) << batch.err;
  // Several inputs off a terminal print no progress, so any standard error output here is a
  // failure message.
  EXPECT_EQ(batch.err, "");  // several at once off a terminal: no progress lines
  std::multiset<std::string> expectedOut;
  for (const fs::path& input : inputs) {
    expectedOut.insert((dir_ / "batch" / input.stem()).string() + ".mp4");
  }
  EXPECT_EQ(lineSet(batch.out), expectedOut);

  const BatchShape shape = batchShape(inputs.size(), av_cpu_count(), std::nullopt);
  // Guards the premise above: if the shape differed, the per-thread byte comparison would compare
  // different bitstreams.
  ASSERT_EQ(shape.jobs, static_cast<int>(count));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const fs::path& input = inputs[i];
    const Bytes batchBytes = readFile(dir_ / "batch" / (input.stem().string() + ".mp4"));
    // Byte equality is expected only because both sides use the same thread count from
    // shape.threads.
    EXPECT_TRUE(batchBytes == convertAlone(input, flags, shape.threads)) << input;
    // Only the first input of each clip kind is also converted alone with every core; the repeats
    // add nothing new to that comparison.
    if (i >= clips.size()) continue;

    std::vector<std::string> aloneArgs = {"convert", input.string(), "--out-dir",
                                          (dir_ / "alone").string(), "--quiet"};
    aloneArgs.insert(aloneArgs.end(), flags.begin(), flags.end());
    const CliResult alone = runCli(aloneArgs);
    ASSERT_EQ(alone.status, kExitOk) << alone.err;
    const ProbeResult batchProbe = probeMedia(shareBytes(Bytes(batchBytes)));
    const ProbeResult aloneProbe =
        probeMedia(shareBytes(readFile(dir_ / "alone" / (input.stem().string() + ".mp4"))));
    // The alone run uses a different thread count and so a different bitstream. Only its structure
    // is compared: duration, then per track the codec, size and sample rate.
    EXPECT_NEAR(batchProbe.duration, aloneProbe.duration, 1e-6) << input;
    ASSERT_EQ(batchProbe.tracks.size(), aloneProbe.tracks.size()) << input;
    for (std::size_t t = 0; t < batchProbe.tracks.size(); ++t) {
      EXPECT_EQ(batchProbe.tracks[t].codec, aloneProbe.tracks[t].codec) << input;
      EXPECT_EQ(batchProbe.tracks[t].width, aloneProbe.tracks[t].width) << input;
      EXPECT_EQ(batchProbe.tracks[t].height, aloneProbe.tracks[t].height) << input;
      EXPECT_EQ(batchProbe.tracks[t].sampleRate, aloneProbe.tracks[t].sampleRate) << input;
    }
  }
}

// The command line reads a still's size from its header and leaves the decoding to the export
// (for a JPEG written as WebP or AVIF, to the codec worker); its outputs are the bytes the window's
// full intake and export give for the same settings.
TEST_F(CliTest, AStillConvertsToTheBytesOfTheFullIntakeAndExport) {
  // A JPEG and a PNG made by the converter itself from a frame of the clip.
  for (const char* format : {"jpg", "png"}) {
    const CliResult frame = runCli({"convert", source_.string(), "--format", format, "--quiet",
                                    "--settings", R"({"framePosition": "time", "frameTime": 0.5})"});
    if (frame.err.find(kConverterUnavailableMessage) != std::string::npos) {
      GTEST_SKIP() << "image output not in this build";
    }
    ASSERT_EQ(frame.status, kExitOk) << frame.err;
  }
  struct Case {
    const char* input;
    std::vector<std::string> flags;
  };
  // Each case lists the format at index 1 and a value at index 2, which the trace and the output
  // name use. For example, the first case writes out.webp.
  const Case cases[] = {
      {"clip.jpg", {"--format", "webp", "--quality", "70"}},
      {"clip.jpg", {"--format", "avif", "--quality", "60"}},
      {"clip.jpg", {"--format", "webp", "--width", "200"}},
      {"clip.png", {"--format", "webp", "--quality", "80"}},
  };
  for (const Case& c : cases) {
    const fs::path input = dir_ / c.input;
    SCOPED_TRACE(input.string() + " " + c.flags[1] + " " + c.flags[2]);
    std::vector<std::string> args = {"convert", input.string(), "--quiet", "--force", "-o",
                                      (dir_ / ("out." + c.flags[1])).string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const CliResult result = runCli(args);
    ASSERT_EQ(result.status, kExitOk) << result.err;
    // Threads 0 matches a single-input run, which keeps the engine's own threading, so the bytes
    // must be identical.
    EXPECT_TRUE(readFile(dir_ / ("out." + c.flags[1])) == convertAlone(input, c.flags, 0));
  }
}

// Inputs that fail, while planning or while converting, are named with the engine's message;
// the others still convert and the exit status says that something failed.
TEST_F(CliTest, AFailingInputAmongSeveralIsNamedAndTheOthersConvert) {
  // Ten frames and 0.4 s of audio, so the shared --end 0.8 goes past this input's end and the
  // engine refuses it.
  const ClipSpec shortClip{.muxer = "mp4",
                           .video = {VideoTrackSpec{.width = 320, .height = 240, .frameCount = 10}},
                           .audio = {AudioTrackSpec{.seconds = 0.4}}};
  const fs::path shortInput = dir_ / "short.mp4";
  writeFile(shortInput, media::testing::makeClip(shortClip));
  const fs::path junk = dir_ / "junk.mov";
  writeFile(junk, bytesFromString("nothing to see here, only words"));
  const fs::path missing = dir_ / "missing.mov";
  fs::create_directories(dir_ / "other");
  // The same stem going into the same --out-dir means both would write out/clip.webm. The expected
  // errors show that the later input, the twin, is the one refused.
  const fs::path twin = dir_ / "other" / "clip.mp4";  // writes the same output as clip.mp4
  fs::copy_file(source_, twin);
  const fs::path second = dir_ / "second.mp4";
  // A byte copy with a different name, which converts to its own second.webm.
  fs::copy_file(source_, second);
  const fs::path out = dir_ / "out";

  const CliResult result =
      runCli({"convert", source_.string(), junk.string(), shortInput.string(), missing.string(),
              twin.string(), second.string(), "--format", "webm", "--end", "0.8", "--out-dir",
              out.string(), "--jobs", "4"});
  // Any failed input makes the status kExitFailed, even though two outputs were written.
  EXPECT_EQ(result.status, kExitFailed);
  EXPECT_EQ(lineSet(result.out), (std::multiset<std::string>{(out / "clip.webm").string(),
                                                             (out / "second.webm").string()}));
  EXPECT_EQ(
      lineSet(result.err),
      (std::multiset<std::string>{
          junk.string() + ": Error: Input has an unsupported or unrecognizable format.",
          shortInput.string() + ": Error: Trim range exceeds source duration.",
          missing.string() + ": Error: No such file or directory (os error 2)",
          twin.string() + ": Error: Another input of this run writes " + (out / "clip.webm").string(),
      }));
  // The output folder holds only the two successes, with no part files from the refused or failed
  // inputs.
  EXPECT_EQ(namesIn(out), (std::set<std::string>{"clip.webm", "second.webm"}));
  for (const std::string name : {"clip.webm", "second.webm"}) {
    EXPECT_EQ(probeMedia(shareBytes(readFile(out / name))).inputFormat, "WebM") << name;
  }
}

// Ctrl-C while several conversions run cancels all of them: what finished before stays, nothing
// partial or temporary is left, and the status says "interrupted".
TEST(CliInterrupt, SigintCancelsEveryRunningConversionOfABatch) {
  // The long clip keeps the two long jobs busy while the quick one, made from kClip, finishes
  // first.
  const ClipSpec longClip{.muxer = "mp4",
                          .video = {VideoTrackSpec{.width = 640, .height = 480, .frameCount = 300}},
                          .audio = {AudioTrackSpec{.seconds = 12}}};
  if (!media::testing::encodersAvailable(longClip)) GTEST_SKIP() << "encoder missing";
  const TempFolder temp("zezido-bint-");
  const fs::path dir = temp.path();
  const Bytes longBytes = media::testing::makeClip(longClip);
  writeFile(dir / "long1.mp4", longBytes);
  writeFile(dir / "long2.mp4", longBytes);
  writeFile(dir / "quick.mp4", media::testing::makeClip(kClip));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // This time standard output is piped, because a written output path is the sign that the quick
  // job is done.
  std::FILE* out = ::fdopen(fds[1], "w");
  std::FILE* err = std::tmpfile();
  int status = -1;
  std::thread conversion([&] {
    status = run({"zezido", "convert", (dir / "long1.mp4").string(), (dir / "quick.mp4").string(),
                  (dir / "long2.mp4").string(), "--format", "webm", "--jobs", "3"},
                 out, err);
    // Closing standard output lets the read loop see end of file once run returns.
    std::fclose(out);
  });
  // The quick input's output path appears while the long ones still convert: interrupt then.
  std::string seen;
  char c = 0;
  bool signalled = false;
  while (::read(fds[0], &c, 1) == 1) {
    seen.push_back(c);
    // The first complete line on standard output is the first finished output, which is expected
    // to be quick's path.
    if (!signalled && c == '\n') {
      ::kill(::getpid(), SIGINT);
      signalled = true;
    }
  }
  conversion.join();
  ::close(fds[0]);
  // Reads back everything written to the temporary standard error file.
  const std::string messages = readAll(err);
  std::fclose(err);
  EXPECT_TRUE(signalled);
  // Exactly one path reached standard output, so neither long job finished before the signal.
  EXPECT_EQ(seen, (dir / "quick.webm").string() + "\n");
  EXPECT_EQ(status, kExitInterrupted) << messages;
  EXPECT_NE(messages.find((dir / "long1.mp4").string() + ": AbortError: "), std::string::npos)
      << messages;
  EXPECT_NE(messages.find((dir / "long2.mp4").string() + ": AbortError: "), std::string::npos)
      << messages;
  // The output that finished before the interrupt stays, and the two cancelled jobs leave nothing.
  EXPECT_EQ(namesIn(dir),
            (std::set<std::string>{"long1.mp4", "long2.mp4", "quick.mp4", "quick.webm"}));
}

}  // namespace
}  // namespace zezido::cli

namespace zezido::cli {
namespace {

// Layers from the command line: --text, --subtitles and layer files named by path in --settings.
TEST_F(CliTest, LayersComeFromShortcutsAndFilesByPath) {
  // Two plain SRT cues covering the first second, for --subtitles.
  std::ofstream(dir_ / "captions.srt") << "1\n00:00:00,000 --> 00:00:00,500\nFirst\n\n"
                                          "2\n00:00:00,500 --> 00:00:01,000\nSecond\n";
  // A WebVTT file with a STYLE block, which the subtitle reader refuses below.
  std::ofstream(dir_ / "styled.vtt") << "WEBVTT\n\nSTYLE\n::cue { color: red }\n\n"
                                        "00:00.000 --> 00:01.000\nx\n";
  // A one-second WAV of PCM audio, used both as a replacement audio layer and as a wrong-type file
  // in the refusals.
  writeFile(dir_ / "tone.wav",
            media::testing::makeClip(ClipSpec{
                .muxer = "wav", .audio = {AudioTrackSpec{.encoder = "pcm_s16le", .seconds = 1}}}));
  // A layer file is named by path inside the --settings JSON. The path is spliced between raw
  // string pieces.
  const std::string settings = R"({"layers": [{"kind": "audio", "file": ")" +
                               (dir_ / "tone.wav").string() + R"(", "mode": "replace"}]})";
  const CliResult made =
      runCli({"convert", source_.string(), "--quiet", "-o", (dir_ / "out.mp4").string(), "--text",
              "Hello", "--subtitles", (dir_ / "captions.srt").string(), "--settings", settings});
  ASSERT_EQ(made.status, kExitOk) << made.err;
  const ProbeResult probe = probeMedia(shareBytes(readFile(dir_ / "out.mp4")));
  // Text and subtitles are burned into the picture, and the audio layer replaces the sound, so two
  // tracks remain: one video and one audio.
  ASSERT_EQ(probe.tracks.size(), 2u);
  EXPECT_NEAR(probe.duration, 1, 0.15);

  struct Refusal {
    std::vector<std::string> flags;
    std::string message;
  };
  // Each refusal pairs flags with the message expected after "Error: ". They cover a styled
  // WebVTT, a non-subtitle file, a non-image file for an image layer, an unreadable path, and a
  // visual layer on an audio-only output.
  const std::vector<Refusal> refusals = {
      {{"--subtitles", (dir_ / "styled.vtt").string()},
       "Only plain SRT or WebVTT cues are supported (no styles or regions)."},
      {{"--subtitles", (dir_ / "tone.wav").string()}, "Subtitle layers take .srt or .vtt files."},
      {{"--settings", R"({"layers": [{"kind": "image", "file": ")" + (dir_ / "tone.wav").string() +
                          R"("}]})"},
       "Image layers take PNG, JPEG or WebP files."},
      {{"--settings", R"({"layers": [{"kind": "image", "file": ")" + (dir_ / "none.png").string() +
                          R"("}]})"},
       "Cannot read layer file " + (dir_ / "none.png").string() + "."},
      {{"--text", "Hi", "-f", "mp3"}, "Visual layers require a video or image output."},
  };
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args = {"convert", source_.string(), "--quiet", "--force", "-o",
                                     (dir_ / "refused.mp4").string()};
    args.insert(args.end(), refusal.flags.begin(), refusal.flags.end());
    // args[5] is the -o value. For the mp3 case it is renamed to .mp3 so that the name matches the
    // format and the layer check, not the extension check, produces the error.
    if (refusal.flags.back() == "mp3") args[5] = (dir_ / "refused.mp3").string();
    const CliResult result = runCli(args);
    EXPECT_EQ(result.status, kExitFailed) << refusal.message;
    // Only the message is matched, not the whole line, since the path prefix differs between
    // cases.
    EXPECT_NE(result.err.find("Error: " + refusal.message), std::string::npos) << result.err;
  }

  // The help names the shortcuts.
  const CliResult help = runCli({"convert", "--help"});
  EXPECT_NE(help.out.find("--text \"WORDS\""), std::string::npos);
  EXPECT_NE(help.out.find("--subtitles FILE"), std::string::npos);
}

}  // namespace
}  // namespace zezido::cli

namespace zezido::cli {
namespace {

// Builds a GIF whose frame n fills every pixel with palette index n % 4, each shown for 10
// centiseconds. Five frames therefore last 0.5 s.
Bytes gifBytes(int width, int height, int frames) {
  const std::vector<std::uint32_t> palette = {0x000000, 0xff0000, 0x00ff00, 0x0000ff};
  gif::GifWriter writer(width, height, palette, 0, gif::kGifMaxBufferBytes);
  for (int frame = 0; frame < frames; ++frame) {
    // The product is formed in size_t so that large dimensions do not overflow int.
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(width) * height,
                                      static_cast<std::uint8_t>(frame % 4));
    writer.addFrame(indices, {.delayCentiseconds = 10});
  }
  return writer.finish();
}

// `zezido probe` describes whatever `convert` takes: stills and GIFs by the intake's readers,
// and they fail the same way the intake fails them.
TEST_F(CliTest, ProbeDescribesStillsAndGifs) {
  // A 40×30 picture with every byte, alpha included, set to 180.
  RgbaImage picture(40, 30);
  std::fill(picture.pixels.begin(), picture.pixels.end(), std::uint8_t{180});
  writeFile(dir_ / "still.png", image::encodePng(picture));
  // The upper-case extension shows that the probe reports "JPG" for this name.
  writeFile(dir_ / "photo.JPG", image::encodeJpeg(picture, 0.8));
  writeFile(dir_ / "moving.gif", gifBytes(24, 16, 5));
  writeFile(dir_ / "single.gif", gifBytes(24, 16, 1));
  writeFile(dir_ / "fake.png", bytesFromString("not a picture"));
  struct Case {
    std::string file;
    nlohmann::json expected;  // null: the probe fails with `message`
    std::string message;
  };
  // A null expected value selects the failure branch and its message. A GIF with 5 frames at 10 cs
  // each is a video of 0.5 s, while a single-frame GIF is an image with duration 0.
  const std::vector<Case> cases = {
      {"still.png",
       {{"inputFormat", "PNG"}, {"kind", "image"}, {"width", 40}, {"height", 30}, {"duration", 0}},
       ""},
      {"photo.JPG",
       {{"inputFormat", "JPG"}, {"kind", "image"}, {"width", 40}, {"height", 30}, {"duration", 0}},
       ""},
      {"moving.gif",
       {{"inputFormat", "GIF"}, {"kind", "video"}, {"width", 24}, {"height", 16},
        {"duration", 0.5}, {"frames", 5}},
       ""},
      {"single.gif",
       {{"inputFormat", "GIF"}, {"kind", "image"}, {"width", 24}, {"height", 16},
        {"duration", 0}, {"frames", 1}},
       ""},
      {"fake.png", nullptr, "Error: Choose a static PNG, JPEG, WebP, AVIF or HEIC image."},
      {"absent.png", nullptr, "Error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = dir_ / c.file;
    const CliResult result = runCli({"probe", path.string()});
    if (c.expected.is_null()) {
      EXPECT_EQ(result.status, kExitFailed);
      EXPECT_EQ(result.out, "");
      // A failure prints nothing on standard output and exactly one line on standard error: the
      // path, then the message.
      EXPECT_EQ(result.err, path.string() + ": " + c.message + "\n");
      continue;
    }
    ASSERT_EQ(result.status, kExitOk) << result.err;
    // The JSON is compared as a value, so key order in the printed output does not matter.
    EXPECT_EQ(nlohmann::json::parse(result.out), c.expected);
  }
}

// Containers the converter reads but never writes, through the real command line: the probe
// names them, and they convert to MP4 (the output name's extension choosing the format).
TEST_F(CliTest, ReadOnlyContainersProbeAndConvert) {
  for (const auto& clip : media::testing::readOnlyContainerClips()) {
    SCOPED_TRACE(clip.name);
    // continue rather than skip, so a missing encoder for one container still leaves the others
    // tested.
    if (!media::testing::encodersAvailable(clip.spec)) continue;
    const fs::path input = dir_ / ("movie" + clip.extension);
    writeFile(input, media::testing::makeClip(clip.spec));
    const CliResult probe = runCli({"probe", input.string()});
    ASSERT_EQ(probe.status, kExitOk) << probe.err;
    EXPECT_EQ(nlohmann::json::parse(probe.out).at("inputFormat"), clip.containerName);

    const fs::path output = dir_ / (clip.name + ".mp4");
    // No --format is given; the .mp4 extension of -o alone picks the output format.
    const CliResult convert = runCli({"convert", input.string(), "-q", "-o", output.string()});
    ASSERT_EQ(convert.status, kExitOk) << convert.err;
    const ProbeResult converted = probeMedia(shareBytes(readFile(output)));
    EXPECT_EQ(converted.inputFormat, "MP4");
    EXPECT_EQ(converted.tracks.size(), 2u);
    EXPECT_NEAR(converted.duration, 1.0, 0.15);
  }
}

// The output name must say what the output is: an extension that disagrees with the format, or
// names none, is refused before anything is converted, and nothing is written.
TEST_F(CliTest, OutputNameMustMatchTheFormat) {
  struct Case {
    std::vector<std::string> flags;  // "@" stands for the test folder
    int status;
    std::string err;  // the whole standard error; "@" stands for the test folder
  };
  const std::string clip = source_.string();
  // Mismatches visible from the flags alone are usage errors, with the usage hint. Mismatches
  // known only once settings, JSON patches or a meme decide the format are failures reported
  // against the output path. A missing folder, or a file used as a folder, is reported before any
  // conversion starts.
  const std::vector<Case> cases = {
      // Settled by the command line alone: usage errors.
      {{"-o", "@/out.mp4", "--format", "webm"},
       kExitUsage,
       "zezido convert: Error: -o @/out.mp4: the extension says mp4 but --format says webm\n"
       "Try 'zezido convert --help'.\n"},
      {{"-o", "@/out.mkv"},
       kExitUsage,
       "zezido convert: Error: -o @/out.mkv: the extension does not name an output format (mp4, "
       "webm, gif, png, jpg, webp, avif, ico, mp3, wav, m4a, ogg); add --format\n"
       "Try 'zezido convert --help'.\n"},
      {{"-o", "@/out"},
       kExitUsage,
       "zezido convert: Error: -o @/out: the extension does not name an output format (mp4, "
       "webm, gif, png, jpg, webp, avif, ico, mp3, wav, m4a, ogg); add --format\n"
       "Try 'zezido convert --help'.\n"},
      // Settled by the item's settings: against the output file.
      {{"-o", "@/out.xyz", "--format", "wav"},
       kExitFailed,
       "@/out.xyz: Error: The output would be wav but its name ends in .xyz; name it .wav or "
       "choose the format with --format\n"},
      {{"-o", "@/out.mp4", "--settings", R"({"format": "ogg"})"},
       kExitFailed,
       "@/out.mp4: Error: The output would be ogg but its name ends in .mp4; name it .ogg or "
       "choose the format with --format\n"},
      {{"-o", "@/frames.zip", "--format", "png"},
       kExitFailed,
       "@/frames.zip: Error: The output would be png but its name ends in .zip; name it .png or "
       "choose the format with --format\n"},
      {{"-o", "@/meme.mp4", "--meme", "top|bottom"},
       kExitFailed,
       "@/meme.mp4: Error: The output would be gif but its name ends in .mp4; name it .gif or "
       "choose the format with --format\n"},
      // A folder that is not there: against the output, before converting.
      {{"-o", "@/missing/out.wav"},
       kExitFailed,
       "@/missing/out.wav: Error: No such file or directory (os error 2)\n"},
      {{"-o", "@/clip.mp4/out.wav"},
       kExitFailed,
       "@/clip.mp4/out.wav: Error: Not a directory (os error 20)\n"},
  };
  // Replaces each '@' with the test folder, so flags and expected messages can name paths without
  // knowing the folder.
  const auto expand = [&](std::string text) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
      text.replace(at, 1, dir_.string());
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"convert", clip, "-q"};
    for (const std::string& flag : c.flags) args.push_back(expand(flag));
    const CliResult result = runCli(args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, expand(c.err));
    EXPECT_EQ(result.out, "");
    // Every refused case leaves the folder with only the source.
    EXPECT_EQ(namesIn(dir_), std::set<std::string>{"clip.mp4"});
  }

  // Names that match, in any case, with .jpeg for JPEG and .zip for an image sequence.
  const std::vector<std::vector<std::string>> accepted = {
      {"-o", "@/a.WAV"},
      {"-o", "@/b.jpeg", "--settings", R"({"framePosition": "time", "frameTime": 0.5})"},
      {"-o", "@/c.m4a", "--format", "m4a"},
      {"-o", "@/d.zip", "--format", "png", "--settings", R"({"imageMode": "sequence"})"},
  };
  for (const auto& flags : accepted) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    std::vector<std::string> args = {"convert", clip, "-q"};
    for (const std::string& flag : flags) args.push_back(expand(flag));
    const CliResult result = runCli(args);
    EXPECT_EQ(result.status, kExitOk) << result.err;
    // The printed path is the -o value as given, extension case included.
    EXPECT_EQ(result.out, expand(flags[1]) + "\n");
  }
}

// Values of --settings outside the settings model's ranges are refused with the model's own
// messages, whatever the output format, so that none of them reaches an encoder that would
// take it as it is (a GIF zoomed 10 times, a 3-colour palette, a 1 Mb/s MP3 target).
TEST_F(CliTest, SettingsOutsideTheModelRangesAreRefused) {
  struct Case {
    std::string patch;
    std::string message;
  };
  // Each value lies just outside a range. videoBitrate 39999 is below 40 kb/s (40000), and
  // audioBitrate 15999 is below 16 kb/s. gifFps 2.5 is not an integer, and 3 colours is not a
  // power of two from the listed set.
  const std::vector<Case> cases = {
      {R"({"quality": 0})", "Quality must be between 1 and 100."},
      {R"({"quality": 100.5})", "Quality must be between 1 and 100."},
      {R"({"start": -1})", "Start must be zero or greater."},
      {R"({"start": 0.5, "end": 0.5})", "End must be greater than start."},
      {R"({"videoBitrate": 39999})", "Video bitrate must be between 40 and 20000 kb/s."},
      {R"({"videoBitrate": 50000.5})", "Video bitrate must be between 40 and 20000 kb/s."},
      {R"({"audioBitrate": 1000000})", "Audio bitrate must be between 16 and 320 kb/s."},
      {R"({"audioBitrate": 15999})", "Audio bitrate must be between 16 and 320 kb/s."},
      {R"({"audioSampleRate": 44000})", "Unsupported audio sample rate."},
      {R"({"audioChannels": 6})", "Choose mono or stereo."},
      {R"({"gifFps": 31})", "GIF frame rate must be an integer from 1 to 30."},
      {R"({"gifFps": 2.5})", "GIF frame rate must be an integer from 1 to 30."},
      {R"({"gifColors": 3})", "Choose 2, 4, 8, 16, 32, 64, 128 or 256 GIF colors."},
      {R"({"gifColors": 512})", "Choose 2, 4, 8, 16, 32, 64, 128 or 256 GIF colors."},
      {R"({"gifRepeat": 0})", "GIF repeat count must be 1–100."},
      {R"({"gifZoom": 10})", "Choose a GIF zoom from 100% to 400%."},
      {R"({"gifZoom": 0.5})", "Choose a GIF zoom from 100% to 400%."},
      {R"({"sequenceFps": 0.05})", "Use 0.1–30 images per second."},
      {R"({"iconSizes": [16, 20]})", "Choose icon sizes from 16–256 pixels."},
      {R"({"iconSizes": []})", "Choose icon sizes from 16–256 pixels."},
      {R"({"colorEdit": {"mode": "transparent", "source": "#ffffff", "replacement": "#000000",
                         "tolerance": 150, "feather": 0}})",
       "Color tolerance and feather must be 0–100%."},
      {R"({"frameNumber": -1})", "Choose a frame time within the source video."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    const CliResult result =
        runCli({"convert", source_.string(), "-q", "--format", "gif", "--settings", c.patch});
    // Range errors are usage errors, and the model's message follows the "--settings: " prefix.
    EXPECT_EQ(result.status, kExitUsage);
    EXPECT_EQ(result.err, "zezido convert: Error: --settings: " + c.message +
                              "\nTry 'zezido convert --help'.\n");
    EXPECT_EQ(namesIn(dir_), std::set<std::string>{"clip.mp4"});
  }

  // The ends of every range are values like any other.
  const CliResult edges = runCli(
      {"convert", source_.string(), "-q", "--format", "gif", "--settings",
       R"({"quality": 1, "gifFps": 30, "gifColors": 2, "gifZoom": 4, "gifRepeat": 100,
           "gifLoop": "repeat", "audioBitrate": 320000, "audioSampleRate": 11025})"});
  // The limits themselves are accepted. gifZoom 4 is the 400% top, audioBitrate 320000 is the 320
  // kb/s top, and gifColors 2 is the smallest palette.
  EXPECT_EQ(edges.status, kExitOk) << edges.err;
  EXPECT_TRUE(fs::exists(dir_ / "clip.gif"));
}

}  // namespace
}  // namespace zezido::cli
