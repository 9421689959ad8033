/*
 * Runs the join subcommand. It parses the words into JoinArguments, reads an optional --settings
 * patch and refuses an existing output unless --force is given. It then reads every input into a
 * JoinItem with its settings. A batch of two or more stills going to a visual format becomes a
 * slideshow through join::combineImages; every other batch goes to join::joinMedia. An
 * InterruptWatch turns Ctrl-C into a cancel, and the result reaches disk only through
 * writeOutputFile, after which the output path is printed on out.
 */
#include "cli/join.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "cli/cli.h"
#include "cli/convert_options.h"
#include "cli/interrupt.h"
#include "cli/layer_files.h"
#include "cli/output_file.h"
#include "engine/common/error.h"
#include "engine/export/item_from_file.h"
#include "engine/join/join.h"

extern "C" {
#include <libavutil/log.h>
}

namespace zezido::cli {
namespace {

namespace fs = std::filesystem;


// Printed as is for -h or --help. None of the limits it lists is checked in this file.
constexpr std::string_view kJoinHelp = R"(Usage: zezido join INPUT... -o OUTPUT [options]

Joins the INPUTs, in the order given, into one output, as the Zezido window's "Join into one
file" does: videos play with their own sound, still images show for 1 second each (their
"sequenceSeconds" when --settings gives one), audio files play over a black picture. Every
input reads as a file of the window would, then --settings changes each one.

  -o, --output FILE      the joined file; its extension picks the format when --format is
                         not given
  -f, --format F         mp4, webm or gif (a picture: the first video decides the frame,
                         else the first still: at most 1920 pixels a side and 2 megapixels,
                         640 × 960 for GIF), or wav, mp3, m4a or ogg (the sound only)
  --settings JSON|FILE   a settings patch applied to every input, with the field names of the
                         settings record, e.g. '{"mute": true}' or '{"gifFps": 15,
                         "gifColors": 64}' (GIF options are the first input's)
  --force                replace an existing output file
  -q, --quiet            no progress

Limits: 2 to 30 inputs; at most 60 seconds of MP4 or WebM, 15 seconds (300 frames) of GIF and
120 seconds of audio; a still lasts 0.1 to 10 seconds.

When every input is a still image and the output is MP4, WebM or GIF, they become a slideshow:
each image fitted into the first image's frame on white, 24 frames/s for video (the GIF frame
rate for GIF), at most 60 seconds in all.

A failure prints "Error: <message>" and leaves no output file.
Exit status: 0 joined, 1 the join or a read failed, 2 wrong command line, 130 interrupted.
)";

// The raw command line. settings stays the unparsed --settings word until join() reads it, so a
// bad patch is reported only after the words have parsed.
struct JoinArguments {
  std::vector<std::string> inputs;
  std::optional<std::string> output;
  std::optional<OutputFormat> format;
  std::optional<std::string> settings;
  bool force = false;
  bool quiet = false;
  bool help = false;
};

// Lower-cases first, so "MP4" or an extension such as "GIF" matches. A word that names an output
// format outside the join's visual and audio sets gives nullopt, just as an unknown word does.
std::optional<OutputFormat> joinFormat(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::optional<OutputFormat> format = parseWord<OutputFormat>(lower);
  if (!format || !(isJoinVisual(*format) || isJoinAudio(*format))) return std::nullopt;
  return format;
}

JoinArguments parseJoinArguments(const std::vector<std::string>& args) {
  JoinArguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next word as this flag's value by advancing i. A flag in last place throws instead
    // of reading past the end.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw CliError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
    } else if (arg == "-o" || arg == "--output") {
      parsed.output = value();
    } else if (arg == "-f" || arg == "--format") {
      const std::string& word = value();
      parsed.format = joinFormat(word);
      if (!parsed.format) {
        throw CliError("--format must be mp4, webm, gif, wav, mp3, m4a or ogg, not \"" + word + "\"");
      }
    } else if (arg == "--settings") {
      parsed.settings = value();
    } else if (arg == "--force") {
      parsed.force = true;
    } else if (arg == "-q" || arg == "--quiet") {
      parsed.quiet = true;
    } else if (arg.starts_with("-") && arg != "-") {
      throw CliError("unknown option " + arg);
    } else {
      parsed.inputs.push_back(arg);
    }
  }
  // With --help the remaining checks are skipped, so "join --help" needs no inputs and no -o.
  if (parsed.help) return parsed;
  if (parsed.inputs.empty()) throw CliError("give the files to join");
  if (!parsed.output) throw CliError("give the joined file with -o");
  // Without --format the extension of -o decides. For example, "clip.WebM" gives "WebM", which is
  // lowered to webm. No extension, or a bare ".", has size ≤ 1 and leads to the usage error.
  if (!parsed.format) {
    const std::string extension = fs::path(*parsed.output).extension().string();
    parsed.format = extension.size() > 1 ? joinFormat(extension.substr(1)) : std::nullopt;
    if (!parsed.format) {
      throw CliError("cannot tell the format from " + *parsed.output + "; add --format");
    }
  }
  return parsed;
}


// Flushes after every line so messages stay in order with the progress output on the same stream.
void printLine(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The slideshow the window makes of a batch of stills: the first still's frame, white behind,
// 24 frames/s for video and the GIF options of the first still's settings.
join::SlideshowOptions slideshowOptions(const std::vector<join::JoinItem>& items, OutputFormat format) {
  const bool gif = format == OutputFormat::kGif;
  // The frame comes from the first item alone, so the first still decides the size that every
  // other image is fitted into.
  const TargetFrame frame = join::joinFrameSize(items.front().item.facts, gif);
  const ConversionSettings& first = items.front().settings;
  join::SlideshowOptions options;
  options.format = format;
  options.width = frame.width;
  options.height = frame.height;
  options.fit = frame.fit;
  // GIF falls back to 10 frames/s when the first still's settings give no gifFps; video always
  // uses 24.
  options.fps = gif ? first.gifFps.value_or(10) : 24;
  options.quality = first.quality.value_or(75);
  options.background = "#ffffff";
  options.colors = first.gifColors;
  options.dither = first.gifDither;
  // No loop setting means forever. kOnce turns looping off, and only kRepeat sets a count, which
  // is 1 when gifRepeat is unset.
  const GifLoop loop = first.gifLoop.value_or(GifLoop::kForever);
  options.loop = loop != GifLoop::kOnce;
  if (loop == GifLoop::kRepeat) options.repeat = first.gifRepeat.value_or(1);
  options.seconds = join::kDefaultStillSeconds;
  return options;
}

}  // namespace

int join(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  JoinArguments arguments;
  std::optional<SettingsPatch> patch;
  try {
    arguments = parseJoinArguments(args);
    // The patch is read once and applied to every input later. A CliError and an EngineError both
    // exit with the usage status; the EngineError is prefixed with "--settings".
    if (arguments.settings) patch = readSettingsPatch(*arguments.settings);
  } catch (const CliError& error) {
    printLine(err, std::string("zezido join: ") + error.what());
    printLine(err, "Try 'zezido join --help'.");
    return kExitUsage;
  } catch (const EngineError& error) {
    printLine(err, "zezido join: --settings: " + error.printed());
    return kExitUsage;
  }
  if (arguments.help) {
    std::fwrite(kJoinHelp.data(), 1, kJoinHelp.size(), out);
    std::fflush(out);
    return kExitOk;
  }
  const fs::path target = *arguments.output;
  std::error_code statError;
  // symlink_status also counts a dangling symlink as existing. Any stat failure other than
  // not-found gives a different type and is refused too. writeOutputFile refuses an existing name
  // again when it writes, in case one appears in between.
  if (!arguments.force && fs::symlink_status(target, statError).type() != fs::file_type::not_found) {
    printLine(err, existsMessage(target));
    return kExitFailed;
  }

  av_log_set_level(AV_LOG_QUIET);  // failures reach the user as the engine's own messages
  CancelSource cancelSource;
  const CancelToken cancel = cancelSource.token();
  // Installed before any input is read, so Ctrl-C also cancels a long read. Its destructor
  // restores the handlers on every return.
  InterruptWatch interrupts(cancelSource);

  // The inputs, read and given their settings in order.
  std::vector<join::JoinItem> items;
  for (const std::string& input : arguments.inputs) {
    try {
      // Compares file identity, not spelling, so a hard link or another path to the input is
      // caught. It only runs when the target exists, which needs --force to reach this point.
      if (fs::exists(target) && fs::equivalent(target, input)) {
        throw CliError("The output would replace the input file: " + target.string());
      }
      // Each input is read with default capabilities and its bare file name; the cancel token lets
      // Ctrl-C stop the read.
      IntakeItem intake = itemFromFile(readSourceFile(input), fs::path(input).filename().string(),
                                       std::string(), EncodeCapabilities{}, cancel,
                                       StillIntake::kSizeOnly);
      ConversionSettings settings = intake.settings;
      // The shared patch acts on each item's own facts, so one patch can give different settings
      // per input.
      if (patch) settings = settingsAfterPatch(intake.item.facts, settings, *patch);
      // Layers are completed only when the settings have some. The item's duration sets a new
      // layer's end, and no shortcuts are passed because join has no --text or --subtitles.
      if (settings.layers) completeLayers(settings, intake.item.facts.durationSeconds, {});
      items.push_back(join::JoinItem{std::move(intake.item), std::move(settings)});
    } catch (const EngineError& error) {
      // A cancel surfaces as an EngineError; when a signal caused it, the command exits as
      // interrupted without printing a message.
      if (interrupts.interrupted()) return kExitInterrupted;
      printLine(err, input + ": " + error.printed());
      return kExitFailed;
    } catch (const CliError& error) {
      printLine(err, input + ": " + error.what());
      return kExitFailed;
    }
  }

  // Progress: a redrawn line on a terminal, else a line per 10 %.
  const bool terminal = ::isatty(::fileno(err)) == 1;
  // On a terminal, shown holds the last percent drawn and starts at -1 so that 0 % draws.
  // Elsewhere it holds the last tenth printed and starts at 0, so the first line says 10 %.
  int shown = terminal ? -1 : 0;
  const auto progress = [&](double fraction) {
    if (arguments.quiet || !std::isfinite(fraction)) return;
    // Clamped and floored: 0.999 shows 99, and an overshoot shows 100.
    const int percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100));
    if (terminal) {
      if (percent == shown) return;
      shown = percent;
      // The carriage return and erase-line sequence redraw the same terminal line.
      std::fprintf(err, "\r\x1b[KJoining: %d%%", percent);
    } else {
      if (percent / 10 <= shown) return;
      shown = percent / 10;
      std::fprintf(err, "Joining: %d%%\n", shown * 10);
    }
    std::fflush(err);
  };
  const auto endProgress = [&] {
    // Erases the line only if progress was drawn (shown moved off -1), so the text that follows
    // starts clean.
    if (terminal && !arguments.quiet && shown >= 0) {
      std::fputs("\r\x1b[K", err);
      std::fflush(err);
    }
  };

  try {
    const OutputFormat format = *arguments.format;
    const bool allStills = std::all_of(items.begin(), items.end(), [](const join::JoinItem& item) {
      return item.item.facts.kind == ItemKind::kImage;
    });
    ConversionOutput output;
    // A single still, or any mix with video or audio, goes to joinMedia, as does an all-still
    // batch going to an audio format.
    if (allStills && items.size() >= 2 && isJoinVisual(format)) {
      output = join::combineImages(items, slideshowOptions(items, format), progress, cancel);
    } else {
      output = join::joinMedia(items, format, progress, cancel);
    }
    // Catches a cancel the engine finished without throwing, so an interrupted join never writes a
    // file.
    cancel.throwIfCancelled();
    endProgress();
    // Refuse mode makes the write fail if the output appeared after the first check.
    writeOutputFile(target, *output.blob, arguments.force ? Overwrite::kReplace : Overwrite::kRefuse);
    printLine(out, target.string());
    return kExitOk;
  } catch (const EngineError& error) {
    // endProgress runs first in each handler so the message is not printed onto the progress line.
    endProgress();
    if (interrupts.interrupted()) return kExitInterrupted;
    printLine(err, error.printed());
  } catch (const CliError& error) {
    endProgress();
    printLine(err, target.string() + ": " + error.what());
  }
  // Reached only after one of the catch blocks.
  return kExitFailed;
}

}  // namespace zezido::cli
