/*
 * Builds the same measured preview the window shows for one input file, and prints it. The
 * command's own flags (--position, and -o, --out-dir or --output) are taken out, and every other
 * word is parsed as convert would parse it. The source is then read, the settings patches are
 * applied to the item's defaults, and measuredPreview encodes a section. The output is the
 * Estimate, Formula, Section and Note lines, plus the optional pictures and clip written into a
 * folder. Command-line mistakes exit with 2, failures with 1, and an interrupted engine call with
 * 130.
 */
#include "cli/preview_command.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <optional>

extern "C" {
#include <libavutil/log.h>
}

#include "cli/cli.h"
#include "cli/convert_options.h"
#include "cli/interrupt.h"
#include "cli/output_file.h"
#include "engine/common/error.h"
#include "engine/estimate/estimate.h"
#include "engine/export/item_from_file.h"
#include "engine/probe/capabilities.h"

namespace zezido::cli {

// -h/--help prints this text unchanged, and the help test compares the whole output with it byte
// for byte.
const std::string_view kPreviewHelp = R"(Usage: zezido preview INPUT [options]

Makes the measured preview the Zezido window shows before exporting: a short section of the
output is really encoded (about 2 s of video, 5 s of audio, 1 s of GIF, one picture of an
image output, plus up to two 0.75 s sections of a longer trim), and the output size of the
whole trim is estimated from the bytes it measured. Prints:
  Estimate: <size> (<how it was obtained>)
  Formula: <low> – <high> (<method>)       the instant estimate from bitrates, when there is one
  Section: <start>–<end> s                 the encoded section on the source timeline
  Note: <text>                             audio outputs
A conversion failure prints "<input>: Error: <message>" and exits with 1.

Options:
  --position S           the preview position on the source timeline, seconds (12.5) or clock
                         time (1:05.0); default: the trim start
  -o, --out-dir DIR      also write original.png (the source at the position), output.<ext>
                         (the output's picture: PNG, or the encoded JPEG/PNG) and clip.<ext>
                         (the encoded section: mp4, webm, gif, wav, m4a, mp3) into DIR,
                         replacing files of those names
  -f, --format F and every settings flag of zezido convert (--settings, --width, --height,
  --fit, --start, --end, --quality, --video-bitrate, --audio-bitrate, --sample-rate,
  --channels, --mute, --text, --subtitles, --meme, --gif-edit) set the output as there.

Exit status: 0 previewed, 1 the preview or a write failed, 2 wrong command line, 130
interrupted.
)";

namespace {

namespace fs = std::filesystem;


// Each line is flushed at once, so that lines sent to `out` and `err` appear in the order they
// were produced.
void printLine(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}


// Two decimals always, so 3.0 prints as "3.00", as in "Section: 0.00–3.00 s".
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A range whose ends are equal prints as one size. Otherwise the two sizes are joined by an en
// dash.
std::string rangeText(const SizeEstimate& estimate) {
  if (estimate.low == estimate.high) return formatBytes(estimate.low);
  return formatBytes(estimate.low) + " – " + formatBytes(estimate.high);
}

// Maps an output MIME type to the file extension used for the written files. Both WAV spellings
// give "wav", and any type not listed gives "bin".
std::string extensionOf(std::string_view mimeType) {
  if (mimeType == "image/png") return "png";
  if (mimeType == "image/jpeg") return "jpg";
  if (mimeType == "image/webp") return "webp";
  if (mimeType == "image/avif") return "avif";
  if (mimeType == "image/gif") return "gif";
  if (mimeType == "video/mp4") return "mp4";
  if (mimeType == "video/webm") return "webm";
  if (mimeType == "audio/wav" || mimeType == "audio/x-wav") return "wav";
  if (mimeType == "audio/mp4") return "m4a";
  if (mimeType == "audio/mpeg") return "mp3";
  if (mimeType == "audio/ogg") return "ogg";
  return "bin";
}

// A still's own file is its displayable preview, as in the window; HEIC is shown decoded.
std::optional<PreviewMedia> stillPreviewOf(const ExportItem& item) {
  // Non-images, HEIC/HEIF and items without a MIME type get no still preview from here.
  if (item.facts.kind != ItemKind::kImage) return std::nullopt;
  if (item.mimeType == "image/heic" || item.mimeType == "image/heif" || item.mimeType.empty()) {
    return std::nullopt;
  }
  return PreviewMedia{item.file, item.mimeType};
}

}  // namespace

int previewCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // --position and -o/--out-dir are ours; every other word is read as convert reads it.
  std::optional<double> position;
  std::optional<fs::path> outDir;
  std::vector<std::string> convertArgs;
  ConvertOptions options;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (word == "-h" || word == "--help") {
        std::fwrite(kPreviewHelp.data(), 1, kPreviewHelp.size(), out);
        std::fflush(out);
        return kExitOk;
      }
      // The value is taken from the next word, and `i` skips past it. A flag at the very end has
      // no value, so it becomes a usage error (exit 2).
      if (word == "--position" || word == "-o" || word == "--out-dir" || word == "--output") {
        if (i + 1 >= args.size()) throw CliError(word + " needs a value");
        const std::string& value = args[++i];
        if (word == "--position") {
          position = parseTime(value);
          if (!position) {
            throw CliError("--position needs seconds (12.5) or a clock time (1:05.0), not \"" +
                           value + "\"");
          }
        } else {
          outDir = value;
        }
        continue;
      }
      // These convert flags have no meaning for a preview and are refused. The test expects
      // "unknown option --force".
      if (word == "--force" || word == "-q" || word == "--quiet" || word == "-j" ||
          word == "--jobs") {
        throw CliError("unknown option " + word);
      }
      convertArgs.push_back(word);
    }
    // parseConvertOptions reports a missing input itself ("no input files"). This line adds the
    // check against more than one input.
    options = parseConvertOptions(convertArgs);
    if (options.inputs.size() != 1) throw CliError("give exactly one input file");
  } catch (const CliError& error) {
    printLine(err, std::string("zezido preview: ") + error.what());
    printLine(err, "Try 'zezido preview --help'.");
    return kExitUsage;
  } catch (const EngineError& error) {
    printLine(err, "zezido preview: --settings: " + error.printed());
    return kExitUsage;
  }

  // libav logging is silenced so that its messages do not mix into the printed lines on `err`.
  av_log_set_level(AV_LOG_QUIET);
  const std::string input = options.inputs.front();
  CancelSource cancelSource;
  // The watch cancels `cancelSource` on an interrupt. An EngineError caught below after that
  // becomes exit 130 with no message.
  InterruptWatch interrupts(cancelSource);
  try {
    const std::vector<SettingsPatch> patches = settingsPatches(options);
    // Encode capabilities are queried only when no patch sets a format. Otherwise an empty
    // EncodeCapabilities is passed.
    const bool chosen = std::any_of(patches.begin(), patches.end(), [](const SettingsPatch& p) {
      return p.values.format.has_value();
    });
    Capabilities capabilities;
    // readSourceFile throws CliError for a missing file. The handler below prints it with the
    // input prefix, for example "/nonexistent/clip.mp4: No such file or directory (os error 2)",
    // and exits with 1.
    IntakeItem intake = itemFromFile(
        readSourceFile(input), fs::path(input).filename().string(), std::string(),
        chosen ? EncodeCapabilities{} : queryEncodeCapabilities(capabilities),
        cancelSource.token(), StillIntake::kSizeOnly);
    ConversionSettings settings = intake.settings;
    // Patches are applied in order, so a later patch overrides an earlier one.
    for (const SettingsPatch& patch : patches) {
      settings = settingsAfterPatch(intake.item.facts, settings, patch);
    }
    completeLayers(settings, intake.item.facts.durationSeconds, options.layers);
    for (const std::string& note : applyItemEdits(options, intake.item.facts, settings)) {
      printLine(err, input + ": " + note);
    }
    // The position is the one given, else the trim start, else 0. For example, with no --position
    // and a start of 4, the preview is at 4. The item's facts carry the same position as their
    // cursor.
    const double at = position.value_or(settings.start.value_or(0));
    intake.item.facts.cursorSeconds = at;

    PreviewOptions previewOptions;
    previewOptions.stillPreview = stillPreviewOf(intake.item);
    const PreviewResult result =
        measuredPreview(intake.item, settings, at, cancelSource.token(), previewOptions);

    if (result.estimate) {
      printLine(out, "Estimate: " + rangeText(*result.estimate) + " (" + result.estimate->method + ")");
    }
    if (const std::optional<SizeEstimate> formula = estimateSize(intake.item.facts, settings)) {
      printLine(out, "Formula: " + rangeText(*formula) + " (" + formula->method + ")");
    }
    if (result.start && result.end) {
      printLine(out, "Section: " + seconds(*result.start) + "–" + seconds(*result.end) + " s");
    }
    if (result.note) printLine(out, "Note: " + *result.note);

    // The folder is created together with any missing parents, and an existing folder is not an
    // error. Each media that has bytes is written with kReplace and its path is printed. Media
    // without bytes are skipped.
    if (outDir) {
      std::error_code error;
      fs::create_directories(*outDir, error);
      if (error) throw CliError(outDir->string() + ": " + osErrorMessage(error.value()));
      const auto write = [&](const std::optional<PreviewMedia>& media, const std::string& stem) {
        if (!media || !media->bytes) return;
        const fs::path target = *outDir / (stem + "." + extensionOf(media->mimeType));
        writeOutputFile(target, *media->bytes, Overwrite::kReplace);
        printLine(out, target.string());
      };
      write(result.original, "original");
      write(result.output, "output");
      write(result.clip, "clip");
    }
    // A preview error arrives in the result rather than as a throw. It is printed only after the
    // lines and files above, so those stay, and the exit status is 1. An example is a video
    // bitrate of 10, which the test expects to fail this way.
    if (result.error) {
      printLine(err, input + ": Error: " + *result.error);
      return kExitFailed;
    }
    return kExitOk;
  } catch (const EngineError& error) {
    if (interrupts.interrupted()) return kExitInterrupted;
    printLine(err, input + ": " + error.printed());
  } catch (const CliError& error) {
    printLine(err, input + ": " + error.what());
  } catch (const std::exception& error) {
    // Other exceptions get the "Error: " label added here, while EngineError::printed and CliError
    // are printed as they come.
    printLine(err, input + ": Error: " + error.what());
  }
  return kExitFailed;
}

}  // namespace zezido::cli
