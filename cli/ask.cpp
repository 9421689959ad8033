/*
 * Runs `zezido ask`: parses the words after "ask", prints how the built-in rules read the request,
 * loads INPUT as one intake item, and dispatches on the interpretation's kind to a size-limit
 * search, a local edit or a GIF meme export. The result stays in memory and is written to OUTPUT
 * only after every step succeeded, so a failure leaves OUTPUT untouched. Errors are caught in ask
 * and printed after the input path.
 */
#include "cli/ask.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "assistant/interpret.h"
#include "assistant/local_edit.h"
#include "assistant/meme_plan.h"
#include "assistant/size_limit_search.h"
#include "cli/cli.h"
#include "cli/interrupt.h"
#include "cli/output_file.h"
#include "engine/common/error.h"
#include "engine/export/export_item.h"
#include "engine/export/item_from_file.h"

extern "C" {
#include <libavutil/log.h>
}

namespace zezido::cli {
namespace {

namespace fs = std::filesystem;


constexpr std::string_view kAskHelp = R"(Usage: zezido ask INPUT "REQUEST" -o OUTPUT [--force]

Carries out one plain-language request on INPUT with the assistant's built-in rules, on this
machine, and writes the result to OUTPUT. The requests the rules understand:
  size limits, widths, formats and original dimensions (images), for example
      "under 250 KB, keep the original dimensions"   "800px wide as JPEG"   "under 2 MB as webp"
    A size limit is decimal (1 MB is 1,000,000 bytes). The image is test-encoded at qualities
    95, 85, 75, 60, 45, 25 and 1, highest first, and exported at the first that stays under the
    limit (JPEG for opaque pictures and WebP for transparent ones unless a format is named).
  "enhance the lighting", "brighten" (images): a local lighting lift, written as PNG
  "remove the white background" (images): a local cutout of a plain background, written as PNG
  "make it a gif with text: TOP LINE" (videos and GIFs): an animated GIF meme with the captions
    (one to four lines after the colon)
Generative edits ("replace the sky with a sunset") need the Zezido window and your
confirmation before anything is uploaded; they are refused here.

Options:
  -o, --output PATH   where the result is written (required)
      --force         replace PATH when it exists
  -h, --help          show this help

The interpretation's summary and what was measured are printed on standard error, the output
path on standard output. A failure prints "<input>: Error: <message>" and writes nothing.
Exit status: 0 done, 1 failed or not understood, 2 wrong command line, 130 interrupted.
)";

// These messages are passed to fail by carryOut; a user sees them after "<input>: Error: ", as the
// tests check.
constexpr std::string_view kNeedsImageMessage =
    "That request needs an image. For video, try making an animated GIF with caption text.";
constexpr std::string_view kGenerativeHereMessage =
    "Generative edits run only in the Zezido window, after you confirm the upload.";
constexpr std::string_view kNotUnderstoodMessage =
    "No supported rule matched. Try a size limit, a width, a format, a GIF meme, a lighting fix "
    "or a background removal.";

// Flushes after every line so that the summary, the measured line and the output path keep their
// order when standard error and standard output share one pipe.
void printLine(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}


struct AskOptions {
  std::vector<std::string> words;  // INPUT and REQUEST
  std::optional<fs::path> output;
  bool force = false;
  bool help = false;
};

AskOptions parseAskOptions(const std::vector<std::string>& args) {
  AskOptions options;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "-o" || arg == "--output") {
      // A trailing -o with nothing after it is a usage error rather than an empty path.
      if (k + 1 >= args.size()) throw CliError(arg + " needs a path");
      options.output = args[++k];
    } else if (arg.starts_with("--output=")) {
      // Nine is the length of "--output=", so "--output=out.jpg" gives "out.jpg"; a repeated -o or
      // --output keeps the last path.
      options.output = arg.substr(9);
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      throw CliError("unknown option " + arg);
    } else {
      options.words.push_back(arg);
    }
  }
  // --help skips the count and output checks, so "ask --help" alone succeeds.
  if (options.help) return options;
  if (options.words.size() != 2) throw CliError("give one INPUT and one REQUEST");
  if (!options.output) throw CliError("give the output path with -o");
  return options;
}

// The quality part appears only when the found settings carry a quality, and "encode" is plural
// unless testEncodes is 1, so 3 gives "3 test encodes".
std::string measuredLine(const assistant::SizeTestResult& result) {
  std::string line = "Measured: " + std::string(wordOf(result.format));
  if (result.patch.values.quality) {
    line += " at quality " + assistant::groupDigits(*result.patch.values.quality, "");
  }
  line += ", " + assistant::groupDigits(static_cast<double>(result.bytes)) + " bytes, " +
          std::to_string(result.width) + " × " + std::to_string(result.height) + ", " +
          std::to_string(result.testEncodes) + " test encode" +
          (result.testEncodes == 1 ? "" : "s") + ".";
  return line;
}

// Carries out the request; returns the bytes to write. Throws EngineError or CliError.
Bytes carryOut(const IntakeItem& intake, const assistant::Interpretation& request,
               std::FILE* err, const CancelToken& cancel) {
  using assistant::InterpretationKind;
  const bool image = intake.item.facts.kind == ItemKind::kImage;
  switch (request.kind) {
    case InterpretationKind::kSettings: {
      // Anything whose kind is not kImage is refused before any test encode.
      if (!image) fail(std::string(kNeedsImageMessage));
      // The search ends in an error when no tried quality fits the target, as the test's "under 1
      // KB" request shows.
      const assistant::SizeTestResult result = assistant::sizeLimitSearch(
          intake.item, intake.settings, request.patch, request.target, cancel);
      printLine(err, measuredLine(result));
      // The accepted test encode is the export of the found settings: it is written as it is.
      return *result.output;
    }
    case InterpretationKind::kEnhance:
    case InterpretationKind::kCutout: {
      if (!image) fail(std::string(kNeedsImageMessage));
      const auto kind = request.kind == InterpretationKind::kCutout
                            ? assistant::LocalEditKind::kCutout
                            : assistant::LocalEditKind::kEnhance;
      return *assistant::localEdit(intake.item, kind, cancel).bytes;
    }
    // There is no image check here: the test shows a still PNG refused further on, with a message
    // about opening an animated GIF or a video.
    case InterpretationKind::kMeme: {
      const assistant::MemePlan plan =
          assistant::memePlan(intake.item.facts, intake.settings, request.captions);
      printLine(err, plan.summary);
      // The plan's patch is applied over the intake's settings, and a normal export with them
      // gives the bytes written.
      const ConversionSettings settings =
          settingsAfterPatch(intake.item.facts, intake.settings, plan.patch);
      return *exportItem(intake.item, settings, {}, cancel).blob;
    }
    // Refused because nothing may be uploaded from the command line.
    case InterpretationKind::kPremium: fail(std::string(kGenerativeHereMessage));
    case InterpretationKind::kUnknown: break;
  }
  fail(std::string(kNotUnderstoodMessage));
}

}  // namespace

int ask(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  AskOptions options;
  try {
    options = parseAskOptions(args);
  } catch (const CliError& error) {
    printLine(err, std::string("zezido ask: ") + error.what());
    printLine(err, "Try 'zezido ask --help'.");
    return kExitUsage;
  }
  if (options.help) {
    std::fwrite(kAskHelp.data(), 1, kAskHelp.size(), out);
    return kExitOk;
  }
  // Silences libav's own log before any file is read, so standard error holds only this command's
  // lines.
  av_log_set_level(AV_LOG_QUIET);
  const fs::path input = options.words[0];
  // The request is interpreted and summarised before INPUT is opened, so the summary appears even
  // when INPUT is missing.
  const assistant::Interpretation request = assistant::interpretPrompt(options.words[1]);
  printLine(err, assistant::summarizeInterpretation(request));

  // Every engine call below gets this token; after a Ctrl-C the failure is reported with exit
  // status 130 instead of 1.
  CancelSource cancel;
  InterruptWatch interrupts(cancel);
  try {
    const SharedBytes bytes = readSourceFile(input);
    const IntakeItem intake = itemFromFile(bytes, input.filename().string(), std::string(),
                                           EncodeCapabilities{}, cancel.token(),
                                           StillIntake::kSizeOnly);
    const Bytes result = carryOut(intake, request, err, cancel.token());
    std::error_code error;
    // equivalent returns false with an error set when OUTPUT does not exist yet, so only an OUTPUT
    // that is INPUT itself is refused, and this happens before anything is written.
    if (fs::equivalent(*options.output, input, error)) {
      throw CliError("The output would replace the input file: " + options.output->string());
    }
    writeOutputFile(*options.output, result,
                    options.force ? Overwrite::kReplace : Overwrite::kRefuse);
    printLine(out, options.output->string());
    return kExitOk;
  } catch (const EngineError& error) {
    // EngineError formats its own message, while CliError messages get the "Error: " prefix here.
    printLine(err, input.string() + ": " + error.printed());
  } catch (const CliError& error) {
    printLine(err, input.string() + ": Error: " + error.what());
  }
  return interrupts.interrupted() ? kExitInterrupted : kExitFailed;
}

}  // namespace zezido::cli
