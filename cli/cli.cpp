#include "cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/ask.h"
#include "cli/batch.h"
#include "cli/convert_options.h"
#include "cli/interrupt.h"
#include "cli/join.h"
#include "cli/output_file.h"
#include "cli/preview_command.h"
#include "engine/common/error.h"
#include "engine/export/export_item.h"
#include "engine/export/item_from_file.h"
#include "engine/media/mapped_file.h"
#include "engine/probe/capabilities.h"
#include "engine/probe/probe.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

namespace zezido::cli {
namespace {

namespace fs = std::filesystem;

// The same per-file limit as files opened in the window: the engine holds every source in memory.

constexpr std::string_view kConvertHelp = R"(Usage: zezido convert INPUT... [options]

Converts each INPUT as the Zezido window would: the file is read and probed, it gets the
settings a new item starts with (video keeps MP4 or WebM when it can, audio becomes WAV,
animated GIFs stay GIF, stills become PNG, WebP or AVIF), then the options below change them.

Output:
  -o, --output FILE      write here (one INPUT only); its extension picks the format
                         when --format is not given, and must match the output's format
                         (.jpeg counts as .jpg, .zip for an image sequence)
  --out-dir DIR          write each output into DIR (created when missing)
                         default: next to the input, named <input stem>.<format>
  --force                replace an existing output file (never the input itself)
  -j, --jobs N           convert at most N inputs at once (default: one per core, fewer when
                         memory is short); the cores are shared out among them
  -q, --quiet            no progress

Settings (applied in this order: format, --settings, the flags):
  -f, --format F         mp4, webm, gif, png, jpg, webp, avif, ico, mp3, wav, m4a, ogg
  --settings JSON|FILE   a settings patch as a JSON object, or a file holding one, with the
                         field names of the settings record, e.g.
                         '{"gifFps": 15, "gifColors": 64, "imageMode": "sequence"}';
                         null makes a field absent
  --width N              output width in pixels (height follows the picture's aspect)
  --height N             output height in pixels (with --width: both sides, see --fit)
  --fit F                with --width and --height: contain (letterbox on black),
                         cover (crop the centre) or fill (stretch)
  --start T, --end T     trim range; seconds (12.5) or clock time (1:05.0)
  --quality Q            1 to 100: still images, GIFs and the video bitrate in quality mode
  --video-bitrate B      bits per second for the video encoder: 2500000, 2500k or 2.5M
  --audio-bitrate B      bits per second for the audio encoder: 192000 or 192k
  --sample-rate HZ       8000, 16000, 22050, 24000, 32000, 44100 or 48000
  --channels N           1 (mono) or 2 (stereo)
  --mute                 drop the source's sound from a video output
  --meme "TOP|BOTTOM"    make a GIF meme of a video or animated GIF: 1 to 4 captions
                         separated by |, the first at the top, the others at the bottom;
                         a GIF of the trim, 480 pixels wide at most, 10 frames/s (a trim
                         longer than 15 s keeps its first 6 s); applied after the flags above
  --gif-edit COMMAND     edit a GIF output with a short command, applied last (repeatable):
                         "crop to 16:9", "crop to a square", "zoom in", "zoom out",
                         "zoom to 150%", "reset zoom", "replace white background with
                         black", "make the background transparent", "set the background
                         to #0055ff"; prints what it changed

Layers (burned into the output; any output but MP3 takes text, subtitles and images, MP3 and
the audio formats take audio layers):
  --text "WORDS"         a caption at the bottom centre for the whole item (white, 6 % of
                         the frame height, with a shadow); \n in a shell's $'...' breaks lines
  --subtitles FILE       the cues of an SRT or WebVTT file at the bottom centre (plain cues
                         only: no styles, regions or cue settings)
  --settings '{"layers": [...]}' gives any layer with the fields of the layer record; an
                         image, audio or subtitles layer names its file by path, e.g.
                         '{"layers": [{"kind": "image", "file": "logo.png", "width": 20,
                         "anchor": "top-right"}, {"kind": "audio", "file": "song.wav",
                         "gain": 0.8, "mode": "replace"}]}'; fields left out take a new
                         layer's values (the whole item, enabled, opacity 1, ...)
  At most 12 layers; layer files must be smaller than 16 MB; layered video and audio
  outputs are limited to 60 seconds (trim with --start and --end).

Several inputs are converted at once, each with a share of the cores. Each output path is
printed on standard output when it is written, so with several inputs the paths (and failures)
come in the order the conversions finish, not the order of the inputs. Progress goes to standard
error: one redrawn line on a terminal (for the whole run when several inputs convert at once),
otherwise a line per 10 % when one input converts at a time and none with several. A failure
prints "<file>: Error: <message>" with the converter's own message (against the output file
when writing it failed or its folder is missing) and leaves no output file;
the other inputs still convert. Ctrl-C cancels every running conversion and leaves nothing
behind.

Exit status: 0 all converted, 1 some conversion failed, 2 wrong command line, 130 interrupted.
)";

constexpr std::string_view kProbeHelp = R"(Usage: zezido probe FILE

Prints what the converter knows about a file as JSON. A video or audio file (any container
FFmpeg reads: MP4, QuickTime, Matroska, WebM, MPEG-TS and MPEG-PS, AVI, FLV, WMV, MP3, WAVE,
Ogg, FLAC, ...): the container ("inputFormat"), its duration in seconds and its video and audio
tracks (codec, whether it can be decoded here, bitrate, frame rate, sample rate, channels,
display size). A still image (.png, .jpg, .webp, .avif, .heic) or a GIF: its format
("inputFormat": "PNG", "JPG", ..., "GIF"), "kind" ("image", or "video" for an animated GIF),
"width", "height", "duration" in seconds and, for a GIF, its "frames".

Exit status: 0 probed, 1 the file could not be read or probed, 2 wrong command line.
)";

constexpr std::string_view kTopHelp = R"(Usage: zezido convert INPUT... [options]   convert files (zezido convert --help)
       zezido join INPUT... -o OUTPUT      join files into one video, GIF or audio file
                                           (zezido join --help)
       zezido probe FILE                   print a file's probe result as JSON
       zezido preview INPUT [options]      the measured preview and size estimate of one
                                           file (zezido preview --help)
       zezido ask INPUT "REQUEST" -o OUT   carry out a plain-language request such as
                                           "under 2 MB" (zezido ask --help)

Captions and layers: zezido convert clip.mp4 --text "Hello" burns in a caption,
--subtitles captions.srt burns in subtitles, and --settings '{"layers": [...]}' adds text,
image, subtitle and audio layers (see zezido convert --help).
)";

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void printLine(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}


// The source for `zezido probe`: mapped, not read, so probing a file with a sample index costs its
// headers. The same refusals as readSource.
std::shared_ptr<const media::MappedFile> mapSource(const fs::path& path) {
  std::shared_ptr<const media::MappedFile> file;
  try {
    file = std::make_shared<const media::MappedFile>(path);
  } catch (const std::system_error& error) {
    throw CliError(osErrorMessage(error.code().value()));
  }
  if (file->size() > kMaxSourceBytes) throw CliError(std::string(kSourceTooLargeMessage));
  return file;
}

bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

// Everything a convert run prints, from whichever thread a conversion reports on. Lines are
// written whole under one lock, so that messages of conversions running at once never mix.
//
// One conversion at a time: its progress is one redrawn line on a terminal, else a line per
// 10 %. Several at once: a terminal shows one redrawn line for the whole run ("Converting: 3 of
// 8 finished, 41%"); elsewhere progress is not printed, and each input's result is its one line
// (the output path on `out`, or the failure on `err`).
class Console {
 public:
  Console(std::FILE* out, std::FILE* err, bool quiet, std::size_t inputs, bool together)
      : out_(out),
        err_(err),
        quiet_(quiet),
        together_(together),
        terminal_(::isatty(::fileno(err)) == 1),
        fractions_(inputs, 0.0) {}

  // A result line on `out` (an output path).
  void result(std::string_view line) {
    std::lock_guard lock(mutex_);
    clearLocked();
    printLine(out_, line);
    drawLocked();
  }

  // A message line on `err` (a notice or a failure).
  void message(std::string_view line) {
    std::lock_guard lock(mutex_);
    clearLocked();
    printLine(err_, line);
    drawLocked();
  }

  void progress(std::size_t index, std::string_view label, double fraction) {
    if (quiet_ || !std::isfinite(fraction)) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    std::lock_guard lock(mutex_);
    if (together_) {
      fractions_[index] = fraction;
      drawLocked();
      return;
    }
    if (index != current_) {
      current_ = index;
      lastPercent_ = -1;
      lastStep_ = 0;
    }
    const int percent = static_cast<int>(std::floor(fraction * 100));
    if (terminal_) {
      if (percent == lastPercent_) return;
      lastPercent_ = percent;
      std::fprintf(err_, "\r\x1b[K%.*s: %d%%", static_cast<int>(label.size()), label.data(),
                   percent);
      std::fflush(err_);
      drawn_ = true;
    } else {
      const int step = percent / 10;
      if (step <= lastStep_) return;
      lastStep_ = step;
      std::fprintf(err_, "%.*s: %d%%\n", static_cast<int>(label.size()), label.data(), step * 10);
      std::fflush(err_);
    }
  }

  // The input is finished, converted or not.
  void finished(std::size_t index) {
    std::lock_guard lock(mutex_);
    fractions_[index] = 1;
    ++finished_;
    if (together_) {
      drawLocked();
    } else {
      clearLocked();
    }
  }

  // Leaves the terminal on a clean line.
  void close() {
    std::lock_guard lock(mutex_);
    clearLocked();
  }

 private:
  void clearLocked() {
    if (!drawn_) return;
    std::fputs("\r\x1b[K", err_);
    std::fflush(err_);
    drawn_ = false;
    lastStatus_.clear();
  }

  // The run's status line (several conversions at once, on a terminal).
  void drawLocked() {
    if (!together_ || !terminal_ || quiet_ || finished_ == fractions_.size()) return;
    double sum = 0;
    for (const double fraction : fractions_) sum += fraction;
    const int percent =
        static_cast<int>(std::floor(sum / static_cast<double>(fractions_.size()) * 100));
    const std::string status = "Converting: " + std::to_string(finished_) + " of " +
                               std::to_string(fractions_.size()) + " finished, " +
                               std::to_string(percent) + "%";
    if (status == lastStatus_) return;
    std::fprintf(err_, "\r\x1b[K%s", status.c_str());
    std::fflush(err_);
    lastStatus_ = status;
    drawn_ = true;
  }

  std::mutex mutex_;
  std::FILE* out_;
  std::FILE* err_;
  bool quiet_;
  bool together_;
  bool terminal_;
  bool drawn_ = false;
  // One conversion at a time.
  std::size_t current_ = static_cast<std::size_t>(-1);
  int lastPercent_ = -1;
  int lastStep_ = 0;
  // Several at once.
  std::vector<double> fractions_;
  std::size_t finished_ = 0;
  std::string lastStatus_;
};

// The encoder answers of the initial settings, asked on first use. They only choose a video's
// initial format (its own container, MP4 or WebM) and the notice that explains the choice; when
// the command line names the format, the format patch replaces both, so the queries (which open
// four encoders, about 0.1 s and tens of MB) are not made at all.
class LazyCapabilities {
 public:
  const EncodeCapabilities& get() {
    if (!answers_) answers_ = queryEncodeCapabilities(cache_);
    return *answers_;
  }

 private:
  Capabilities cache_;
  std::optional<EncodeCapabilities> answers_;
};

struct ConvertRun {
  const ConvertOptions& options;
  Console& console;
  LazyCapabilities& capabilities;
  const CancelToken& cancel;
  ExportOptions exportOptions;
};

bool formatChosen(const std::vector<SettingsPatch>& patches) {
  return std::any_of(patches.begin(), patches.end(),
                     [](const SettingsPatch& patch) { return patch.values.format.has_value(); });
}

// One input, read, probed and given its settings and output path, ready to convert.
struct PlannedConversion {
  std::size_t index = 0;
  fs::path input;
  ExportItem item;
  ConversionSettings settings;
  fs::path target;
};

// Reads and plans one input; throws EngineError or CliError. Runs on the run's own thread, in
// the inputs' order, so that which of two inputs claims an output path never depends on timing.
PlannedConversion planConversion(const ConvertRun& run, std::size_t index, const fs::path& input,
                                 std::vector<fs::path>& planned) {
  const SharedBytes bytes = readSourceFile(input);
  const std::vector<SettingsPatch> patches = settingsPatches(run.options);
  const bool chosen = formatChosen(patches);
  // The thumbnail and preview of a still are the window's; a conversion reads only its size
  // here and decodes the picture once, in the export (or not at all in this process: a JPEG
  // encoded as it is goes to the codec worker as its file).
  IntakeItem intake =
      itemFromFile(bytes, input.filename().string(), std::string(),
                   chosen ? EncodeCapabilities{} : run.capabilities.get(), run.cancel,
                   StillIntake::kSizeOnly);
  if (intake.videoFormatNotice && !chosen && !run.options.quiet) {
    run.console.message(input.string() + ": " + *intake.videoFormatNotice);
  }

  ConversionSettings settings = intake.settings;
  for (const SettingsPatch& patch : patches) {
    settings = settingsAfterPatch(intake.item.facts, settings, patch);
  }
  // Layer files named by path are read and checked like the input; --text and --subtitles add
  // their layers spanning the whole item.
  completeLayers(settings, intake.item.facts.durationSeconds, run.options.layers);
  for (const std::string& note : applyItemEdits(run.options, intake.item.facts, settings)) {
    if (!run.options.quiet) run.console.message(input.string() + ": " + note);
  }

  const std::string extension = outputExtension(settings, intake.item.facts.kind);
  const fs::path target = plannedOutput(run.options, input, extension);
  if (run.options.output) checkOutputExtension(target, extension);
  // A folder that is not there fails now, against the output, not after the conversion.
  if (const fs::path folder = target.parent_path(); !folder.empty()) {
    std::error_code folderError;
    const fs::file_status status = fs::status(folder, folderError);
    if (status.type() == fs::file_type::not_found) throw CliError(osErrorMessage(ENOENT), target);
    if (status.type() != fs::file_type::directory) throw CliError(osErrorMessage(ENOTDIR), target);
  }
  if (sameFile(target, input)) {
    throw CliError("The output would replace the input file: " + target.string());
  }
  for (const fs::path& earlier : planned) {
    if (earlier == target) throw CliError("Another input of this run writes " + target.string());
  }
  planned.push_back(target);
  std::error_code error;
  if (!run.options.force && fs::symlink_status(target, error).type() != fs::file_type::not_found) {
    throw CliError(existsMessage(target));
  }
  return PlannedConversion{index, input, std::move(intake.item), std::move(settings), target};
}

// Converts a planned input and writes its output; throws EngineError or CliError.
void convertPlanned(const ConvertRun& run, const PlannedConversion& job) {
  const std::string label = job.input.filename().string();
  const ConversionOutput output = exportItemWith(
      job.item, job.settings, run.exportOptions,
      [&](double fraction) { run.console.progress(job.index, label, fraction); }, run.cancel);
  run.cancel.throwIfCancelled();
  try {
    writeOutputFile(job.target, *output.blob,
                    run.options.force ? Overwrite::kReplace : Overwrite::kRefuse);
  } catch (const CliError& error) {
    throw CliError(error.what(), job.target);  // a write fails against the output's path
  }
  run.console.result(job.target.string());
}

// The line for a failure: "<path>: Error: <message>" (an engine failure keeps the name of its
// kind, "AbortError: Cancelled"), against the CliError's own subject when it has one.
std::string failureLine(const std::string& path) {
  try {
    throw;
  } catch (const EngineError& error) {
    return path + ": " + error.printed();
  } catch (const CliError& error) {
    const std::string subject = error.subject().empty() ? path : error.subject().string();
    return subject + ": Error: " + error.what();
  } catch (const std::exception& error) {
    return path + ": Error: " + error.what();
  }
}

// Prints the exception being handled as a failure of `input`.
void reportFailure(Console& console, const std::string& input) {
  console.message(failureLine(input));
}

// A wrong command line: "zezido <command>: Error: <message>" and where to find the usage.
int usageFailure(std::FILE* err, std::string_view command, const std::string& message) {
  printLine(err, "zezido " + std::string(command) + ": Error: " + message);
  print(err, "Try 'zezido " + std::string(command) + " --help'.\n");
  return kExitUsage;
}

int convert(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  ConvertOptions options;
  try {
    options = parseConvertOptions(args);
  } catch (const CliError& error) {
    return usageFailure(err, "convert", error.what());
  } catch (const EngineError& error) {
    return usageFailure(err, "convert", "--settings: " + error.message());
  }
  if (options.help) {
    print(out, kConvertHelp);
    return kExitOk;
  }
  if (options.outDir) {
    std::error_code error;
    fs::create_directories(*options.outDir, error);
    if (error) {
      printLine(err, *options.outDir + ": Error: " + osErrorMessage(error.value()));
      return kExitFailed;
    }
  }

  av_log_set_level(AV_LOG_QUIET);  // failures reach the user as the engine's own messages
  const BatchShape shape = batchShape(options.inputs.size(), av_cpu_count(), options.jobs);
  Console console(out, err, options.quiet, options.inputs.size(), shape.jobs > 1);
  LazyCapabilities capabilities;
  CancelSource cancelSource;
  const CancelToken cancel = cancelSource.token();
  InterruptWatch interrupts(cancelSource);
  const ConvertRun run{options, console, capabilities, cancel, ExportOptions{shape.threads}};
  JobSlots slots(shape.jobs, batchMemoryBudget());
  std::atomic<bool> failed{false};

  // Inputs are planned one after another here; each conversion then runs on its own thread
  // once a slot (its share of the cores and of the memory) is free.
  std::vector<fs::path> planned;
  std::vector<std::jthread> conversions;
  for (std::size_t index = 0; index < options.inputs.size(); ++index) {
    const std::string& input = options.inputs[index];
    if (interrupts.interrupted()) break;
    std::error_code sizeError;
    const std::uintmax_t size = fs::file_size(input, sizeError);
    const std::uint64_t reserved = jobMemoryEstimate(sizeError ? 0 : size);
    slots.acquire(reserved);
    if (interrupts.interrupted()) {
      slots.release(reserved);
      break;
    }
    try {
      auto job =
          std::make_shared<const PlannedConversion>(planConversion(run, index, input, planned));
      conversions.emplace_back([&run, &slots, &failed, &console, job, input, reserved] {
        try {
          convertPlanned(run, *job);
        } catch (...) {
          reportFailure(console, input);
          failed = true;
        }
        console.finished(job->index);
        slots.release(reserved);
      });
    } catch (...) {
      reportFailure(console, input);
      failed = true;
      console.finished(index);
      slots.release(reserved);
    }
  }
  slots.waitIdle();
  conversions.clear();
  console.close();
  if (interrupts.interrupted()) return kExitInterrupted;
  return failed ? kExitFailed : kExitOk;
}

// What `zezido probe` prints for a still image or a GIF: the facts the intake reads, with the
// probe's field names where they mean the same.
nlohmann::json pictureDescription(const fs::path& path) {
  const IntakeItem intake = itemFromFile(readSourceFile(path), path.filename().string(), std::string(),
                                         EncodeCapabilities{}, CancelToken(), StillIntake::kSizeOnly);
  const ItemFacts& facts = intake.item.facts;
  nlohmann::json json = nlohmann::json::object();
  json["inputFormat"] = facts.inputFormat.value_or("");
  json["kind"] = std::string(wordOf(facts.kind));
  json["width"] = facts.width;
  json["height"] = facts.height;
  json["duration"] = facts.durationSeconds;
  if (intake.gif) json["frames"] = intake.gif->frameCount();
  return json;
}

int probe(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      print(out, kProbeHelp);
      return kExitOk;
    }
    if (arg.starts_with("-") && arg != "-") return usageFailure(err, "probe", "unknown option " + arg);
    files.push_back(arg);
  }
  if (files.size() != 1) return usageFailure(err, "probe", "give exactly one file");
  av_log_set_level(AV_LOG_QUIET);
  const fs::path path = files.front();
  try {
    // Stills and GIFs take the readers a conversion takes them with (by name, like the window);
    // everything else is probed where it lies.
    if (sourceRouteOf(path.filename().string(), "") != SourceRoute::kMedia) {
      printLine(out, pictureDescription(path).dump(2));
    } else {
      printLine(out, nlohmann::json(probeFile(mapSource(path))).dump(2));
    }
    return kExitOk;
  } catch (...) {
    printLine(err, failureLine(files.front()));
  }
  return kExitFailed;
}

}  // namespace

int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() < 2) {
    print(err, kTopHelp);
    return kExitUsage;
  }
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  if (args[1] == "convert") return convert(rest, out, err);
  if (args[1] == "probe") return probe(rest, out, err);
  if (args[1] == "preview") return previewCommand(rest, out, err);
  if (args[1] == "ask") return ask(rest, out, err);
  if (args[1] == "join") return join(rest, out, err);
  print(err, kTopHelp);
  return kExitUsage;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return run(args, stdout, stderr);
}

}  // namespace zezido::cli
