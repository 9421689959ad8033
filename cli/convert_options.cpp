/*
 * Parses the convert command's argument list into ConvertOptions, then turns those options into
 * settings patches, per-item edits and output paths. parseConvertOptions walks the arguments once
 * and sends each flag's value through small parsers for numbers, clock times, bitrates, captions
 * and settings JSON. The first bad value throws CliError through usage; cross-flag checks and
 * checkOutputName run only after the loop. settingsPatches then lists a format patch, the
 * --settings patch and the flag values in that order. applyItemEdits layers meme and GIF edits
 * over one item's settings, and outputExtension with plannedOutput decide the name of the result.
 */
#include "cli/convert_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/output_file.h"
#include "engine/common/error.h"
#include "engine/meme/gif_commands.h"
#include "engine/meme/meme_captions.h"
#include "engine/meme/meme_patch.h"

namespace zezido::cli {
namespace {

// Accepts only a string that std::from_chars reads completely as a finite double. A leading '+',
// leading spaces, trailing characters, "inf" and "nan" all give nullopt, while a leading '-'
// passes: "-2.5" gives -2.5, but "2.5s" gives nothing.
std::optional<double> parseNumber(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Each char goes to std::tolower as unsigned char, so bytes above 127 never reach it as negative
// values.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Case is folded first, so "JPG" and "Jpeg" both give kJpg; the "jpeg" spelling is matched here
// before parseWord sees the word.
std::optional<OutputFormat> formatFromWord(std::string_view word) {
  const std::string lower = lowerCase(word);
  if (lower == "jpeg") return OutputFormat::kJpg;
  return parseWord<OutputFormat>(lower);
}

// Never returns: every bad argument ends parsing by throwing CliError with a message meant for the
// user.
[[noreturn]] void usage(const std::string& message) { throw CliError(message); }

double numberFlag(const std::string& flag, std::string_view value) {
  const std::optional<double> number = parseNumber(value);
  if (!number) usage(flag + " needs a number, not \"" + std::string(value) + "\"");
  return *number;
}

// Fractions and magnitudes above 1e9 are refused before the cast, so static_cast<int> cannot
// overflow; "48000.0" gives 48000, but "44.1" is refused.
int integerFlag(const std::string& flag, std::string_view value) {
  const double number = numberFlag(flag, value);
  if (number != std::floor(number) || std::abs(number) > 1e9) {
    usage(flag + " needs a whole number, not \"" + std::string(value) + "\"");
  }
  return static_cast<int>(number);
}

// The captions of --meme: the value split at "|".
std::vector<std::string> memeCaptionsFlag(const std::string& value) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = value.find('|', start);
    // Empty pieces are kept, so "a||b" gives "a", "", "b". On the last piece bar is npos, so bar -
    // start is huge and substr takes the rest of the string.
    parts.push_back(value.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::optional<std::vector<std::string>> captions = meme::validMemeCaptions(parts);
  if (!captions) {
    usage("--meme needs 1 to 4 captions separated by |, each 1 to 180 characters on one line, "
          "not \"" + value + "\"");
  }
  return std::move(*captions);
}

}  // namespace

// A value whose first non-space character is '{' is parsed as inline JSON; anything else,
// including an empty or all-space value, is opened as a file path and read whole. The text must be
// a JSON object, and the resulting patch then goes through checkSettingsRanges.
SettingsPatch readSettingsPatch(const std::string& value) {
  std::string text = value;
  const auto first = std::find_if(value.begin(), value.end(),
                                  [](unsigned char c) { return !std::isspace(c); });
  if (first == value.end() || *first != '{') {
    std::ifstream file(value, std::ios::binary);
    if (!file) usage("--settings: cannot read " + value);
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
  }
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    usage(std::string("--settings is not valid JSON: ") + error.what());
  }
  if (!json.is_object()) usage("--settings must be a JSON object");
  SettingsPatch patch = json.get<SettingsPatch>();  // EngineError for keys or values the model refuses
  checkSettingsRanges(patch);
  return patch;
}

namespace {

// Used only in checkOutputName's message; parseConvertOptions spells out the same list in its own
// --format error.
constexpr std::string_view kFormatList = "mp4, webm, gif, png, jpg, webp, avif, ico, mp3, wav, m4a, ogg";

// The lower-case extension of a path without its dot ("" when it has none).
std::string extensionWord(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  // "clip.MP4" gives "mp4"; a name ending in a bare dot has the extension ".", which has size 1,
  // so it gives "".
  return extension.size() > 1 ? lowerCase(std::string_view(extension).substr(1)) : std::string();
}

// For settings held as double that must still be integers; NaN and infinities fail even though
// floor(inf) equals inf.
bool isWhole(double value) { return std::isfinite(value) && value == std::floor(value); }

}  // namespace

// Reads up to three colon-separated fields, multiplying the running total by 60 before each is
// added: "1:05.0" gives 65 and "1:02:03" gives 3723. Only the last field may have a fraction, and
// no field may be empty or negative. Middle fields are not capped at 59, so "0:90" gives 90.
std::optional<double> parseTime(std::string_view text) {
  double seconds = 0;
  std::size_t parts = 0;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    const std::optional<double> value = parseNumber(part);
    if (!value || *value < 0) return std::nullopt;
    ++parts;
    if (colon == std::string_view::npos) {
      seconds = seconds * 60 + *value;
      break;
    }
    // A fraction before a colon, or a colon after the third field, rejects the whole time.
    if (*value != std::floor(*value) || parts >= 3) return std::nullopt;
    seconds = seconds * 60 + *value;
    text.remove_prefix(colon + 1);
  }
  return seconds;
}

// One trailing k/K or m/M scales the number, and the result is rounded to thousandths: "2.5M"
// gives 2500000 and "192k" gives 192000. A bare "k" leaves empty text, which parseNumber refuses.
std::optional<double> parseBitrate(std::string_view text) {
  double scale = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    scale = 1e3;
    text.remove_suffix(1);
  } else if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) {
    scale = 1e6;
    text.remove_suffix(1);
  }
  const std::optional<double> value = parseNumber(text);
  if (!value || *value < 0) return std::nullopt;
  return std::round(*value * scale * 1000) / 1000;
}

// Any argument that is empty, a lone "-", or not starting with '-' is an input, as is every
// argument after "--". Width and height are only collected during the loop and are turned into a
// resize mode afterwards.
ConvertOptions parseConvertOptions(const std::vector<std::string>& args) {
  ConvertOptions options;
  std::optional<double> width;
  std::optional<double> height;
  bool onlyInputs = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    if (onlyInputs || flag.empty() || flag == "-" || flag.front() != '-') {
      options.inputs.push_back(flag);
      continue;
    }
    if (flag == "--") {
      onlyInputs = true;
      continue;
    }
    std::optional<std::string> inlineValue;
    // Only "--" forms split at '=': "--output=a.gif" works, but "-o=a.gif" stays whole and ends as
    // an unknown option.
    if (const std::size_t equals = flag.find('='); flag.starts_with("--") && equals != std::string::npos) {
      inlineValue = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
    }
    // Takes the next argument and advances i past it, so a value starting with '-' is still taken
    // as the value: "-o -x" sets the output to "-x".
    const auto takeValue = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) usage(flag + " needs a value");
      return args[++i];
    };
    // Switch flags refuse an inline value, so "--mute=1" is an error rather than being silently
    // ignored.
    const auto noValue = [&] {
      if (inlineValue) usage(flag + " takes no value");
    };

    if (flag == "-h" || flag == "--help") {
      noValue();
      options.help = true;
    } else if (flag == "-o" || flag == "--output") {
      options.output = takeValue();
    } else if (flag == "--out-dir") {
      options.outDir = takeValue();
    } else if (flag == "-f" || flag == "--format") {
      const std::string value = takeValue();
      options.format = formatFromWord(value);
      if (!options.format) {
        usage("--format must be one of mp4, webm, gif, png, jpg, webp, avif, ico, mp3, wav, m4a, "
              "ogg, not \"" + value + "\"");
      }
    } else if (flag == "--settings") {
      options.settings = readSettingsPatch(takeValue());
    } else if (flag == "--meme") {
      options.memeCaptions = memeCaptionsFlag(takeValue());
    } else if (flag == "--gif-edit") {
      options.gifEdits.push_back(takeValue());
    } else if (flag == "--width") {
      width = numberFlag(flag, takeValue());
    } else if (flag == "--height") {
      height = numberFlag(flag, takeValue());
    } else if (flag == "--fit") {
      const std::string value = takeValue();
      options.flags.fit = parseWord<FrameFit>(value);
      if (!options.flags.fit) usage("--fit must be contain, cover or fill, not \"" + value + "\"");
    } else if (flag == "--start" || flag == "--end") {
      const std::string value = takeValue();
      const std::optional<double> seconds = parseTime(value);
      if (!seconds) usage(flag + " needs seconds (12.5) or a clock time (1:05.0), not \"" + value + "\"");
      (flag == "--start" ? options.flags.start : options.flags.end) = seconds;
    } else if (flag == "--quality") {
      options.flags.quality = numberFlag(flag, takeValue());
    } else if (flag == "--video-bitrate") {
      const std::string value = takeValue();
      const std::optional<double> bitrate = parseBitrate(value);
      if (!bitrate) usage("--video-bitrate needs bits per second (2500000, 2500k, 2.5M), not \"" + value + "\"");
      // Giving a bitrate also sets the mode to kCustom; --audio-bitrate below does the same with
      // the audio preset.
      options.flags.videoBitrateMode = VideoBitrateMode::kCustom;
      options.flags.videoBitrate = bitrate;
    } else if (flag == "--audio-bitrate") {
      const std::string value = takeValue();
      const std::optional<double> bitrate = parseBitrate(value);
      // After scaling, the bitrate must be whole: "192.5k" gives 192500 and passes, while "1.5" is
      // refused.
      if (!bitrate || *bitrate != std::floor(*bitrate) || *bitrate > 1e9) {
        usage("--audio-bitrate needs whole bits per second (192000, 192k), not \"" + value + "\"");
      }
      options.flags.audioPreset = AudioPreset::kCustom;
      options.flags.audioBitrate = static_cast<std::int64_t>(*bitrate);
    } else if (flag == "--sample-rate") {
      options.flags.audioSampleRate = integerFlag(flag, takeValue());
    } else if (flag == "--channels") {
      options.flags.audioChannels = integerFlag(flag, takeValue());
    } else if (flag == "--text") {
      const std::string text = takeValue();
      if (text.empty()) usage("--text needs the words to show");
      options.layers.texts.push_back(text);
    } else if (flag == "--subtitles") {
      options.layers.subtitleFiles.emplace_back(takeValue());
    } else if (flag == "--mute") {
      noValue();
      options.flags.mute = true;
    } else if (flag == "--force") {
      noValue();
      options.force = true;
    } else if (flag == "-j" || flag == "--jobs") {
      const std::string value = takeValue();
      const int jobs = integerFlag(flag, value);
      if (jobs < 1) usage(flag + " needs at least 1, not \"" + value + "\"");
      options.jobs = jobs;
    } else if (flag == "-q" || flag == "--quiet") {
      noValue();
      options.quiet = true;
    } else {
      usage("unknown option " + flag);
    }
  }
  // --help skips every later check, so "--help" alone, with no inputs, still succeeds.
  if (options.help) return options;

  // If neither dimension was given, resizeMode keeps its default value.
  if (width && height) {
    options.flags.resizeMode = ResizeMode::kBoth;
  } else if (width) {
    options.flags.resizeMode = ResizeMode::kWidth;
  } else if (height) {
    options.flags.resizeMode = ResizeMode::kHeight;
  }
  options.flags.width = width;
  options.flags.height = height;

  if (options.inputs.empty()) usage("no input files");
  if (options.output && options.outDir) usage("-o and --out-dir cannot be combined");
  if (options.output && options.inputs.size() > 1) usage("-o names one output; use --out-dir for several inputs");
  // Runs last, after -o has been paired with at most one input.
  checkOutputName(options);
  return options;
}

// Each value present in the patch is checked, and the first one out of range throws through fail;
// absent values are skipped. The within lambda rejects NaN as well as values outside its bounds.
void checkSettingsRanges(const SettingsPatch& patch) {
  const ConversionSettings& v = patch.values;
  const auto within = [](double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
  };
  if (v.quality && !within(*v.quality, 1, 100)) fail("Quality must be between 1 and 100.");
  if (v.start && !within(*v.start, 0, HUGE_VAL)) fail("Start must be zero or greater.");
  // End is compared with start, or with 0 when there is no start, so an end of 0 always fails.
  if (v.end && (!std::isfinite(*v.end) || *v.end <= v.start.value_or(0))) {
    fail("End must be greater than start.");
  }
  // Measured in bits per second: 40000 to 20000000, shown as kb/s in the message.
  if (v.videoBitrate && !(isWhole(*v.videoBitrate) && within(*v.videoBitrate, 40'000, 20'000'000))) {
    fail("Video bitrate must be between 40 and 20000 kb/s.");
  }
  if (v.audioBitrate && (*v.audioBitrate < 16'000 || *v.audioBitrate > 320'000)) {
    fail("Audio bitrate must be between 16 and 320 kb/s.");
  }
  if (v.audioSampleRate) {
    // The rates of every output; 11025 and 12000 only MP3 takes, and it refuses them elsewhere.
    constexpr int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    if (std::find(std::begin(kRates), std::end(kRates), *v.audioSampleRate) == std::end(kRates)) {
      fail("Unsupported audio sample rate.");
    }
  }
  if (v.audioChannels && *v.audioChannels != 1 && *v.audioChannels != 2) {
    fail("Choose mono or stereo.");
  }
  if (v.gifFps && !(isWhole(*v.gifFps) && within(*v.gifFps, 1, 30))) {
    fail("GIF frame rate must be an integer from 1 to 30.");
  }
  if (v.gifColors) {
    const int colors = *v.gifColors;
    // colors & (colors - 1) is zero only for powers of two: 64 & 63 is 0, but 48 & 47 is 32.
    if (colors < 2 || colors > 256 || (colors & (colors - 1)) != 0) {
      fail("Choose 2, 4, 8, 16, 32, 64, 128 or 256 GIF colors.");
    }
  }
  if (v.gifRepeat && !(isWhole(*v.gifRepeat) && within(*v.gifRepeat, 1, 100))) {
    fail("GIF repeat count must be 1–100.");
  }
  if (v.gifZoom && !within(*v.gifZoom, 1, 4)) fail("Choose a GIF zoom from 100% to 400%.");
  if (v.sequenceFps && !within(*v.sequenceFps, 0.1, 30)) fail("Use 0.1–30 images per second.");
  if (v.iconSizes) {
    constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};
    // all_of is true on an empty list, which is why the line below checks for an empty list
    // separately.
    const bool known = std::all_of(v.iconSizes->begin(), v.iconSizes->end(), [&](int size) {
      return std::find(std::begin(kSizes), std::end(kSizes), size) != std::end(kSizes);
    });
    if (v.iconSizes->empty() || !known) fail("Choose icon sizes from 16–256 pixels.");
  }
  if (v.colorEdit && !(within(v.colorEdit->tolerance, 0, 100) && within(v.colorEdit->feather, 0, 100))) {
    fail("Color tolerance and feather must be 0–100%.");
  }
  // HUGE_VAL as the upper bound only keeps out infinity and NaN; the source's real length is not
  // known here.
  if ((v.frameNumber && *v.frameNumber < 0) || (v.frameTime && !within(*v.frameTime, 0, HUGE_VAL))) {
    fail("Choose a frame time within the source video.");
  }
}

// Without --format, the -o extension must name a format or be "zip". With --format, an extension
// naming a different format is refused, but one naming no format, such as "out.bin", is allowed.
void checkOutputName(const ConvertOptions& options) {
  if (!options.output) return;
  const std::string word = extensionWord(*options.output);
  const std::optional<OutputFormat> named = formatFromWord(word);
  if (!options.format) {
    if (!named && word != "zip") {
      usage("-o " + *options.output + ": the extension does not name an output format (" +
            std::string(kFormatList) + "); add --format");
    }
    return;
  }
  if (named && *named != *options.format) {
    usage("-o " + *options.output + ": the extension says " + std::string(wordOf(*named)) +
          " but --format says " + std::string(wordOf(*options.format)));
  }
}

// Compares the lower-cased extension, with "jpeg" read as "jpg", against the extension the output
// will actually have. A mismatch throws a CliError that carries the path.
void checkOutputExtension(const std::filesystem::path& output, const std::string& extension) {
  std::string word = extensionWord(output);
  if (word == "jpeg") word = "jpg";
  if (word == extension) return;
  throw CliError("The output would be " + extension + " but its name ends in " +
                     (word.empty() ? std::string("no extension") : "." + word) + "; name it ." +
                     extension + " or choose the format with --format",
                 output);
}

// The format comes from --format, or else is guessed from the -o extension; "zip" or an unknown
// extension adds no format patch. The flags patch is added only when it differs from a default
// ConversionSettings.
std::vector<SettingsPatch> settingsPatches(const ConvertOptions& options) {
  std::vector<SettingsPatch> patches;
  std::optional<OutputFormat> format = options.format;
  if (!format && options.output) {
    const std::string extension = std::filesystem::path(*options.output).extension().string();
    if (extension.size() > 1) format = formatFromWord(std::string_view(extension).substr(1));
  }
  if (format) patches.push_back(ConversionSettings{.format = format});
  if (options.settings) patches.push_back(*options.settings);
  if (options.flags != ConversionSettings{}) patches.push_back(options.flags);
  return patches;
}

// The meme patch is applied first, then each --gif-edit in the order given, each one seeing the
// settings left by the step before. Collected notes are returned for the caller to show.
std::vector<std::string> applyItemEdits(const ConvertOptions& options, const ItemFacts& item,
                                        ConversionSettings& settings) {
  std::vector<std::string> notes;
  if (options.memeCaptions) {
    const meme::MemePatch meme = meme::memePatch(item, settings, *options.memeCaptions);
    settings = settingsAfterPatch(item, settings, meme.patch);
    if (meme.shortened) notes.emplace_back("the trim is longer than 15 s: the meme keeps its first 6 s");
  }
  for (const std::string& command : options.gifEdits) {
    const std::optional<meme::GifEdit> edit = meme::gifEditCommand(command, item, settings);
    if (!edit) {
      // A command that gives no edit fails with a hint about --format when the output is not a
      // GIF, and otherwise as an unknown command.
      if (settings.format != OutputFormat::kGif) {
        throw CliError("--gif-edit applies to GIF outputs (choose --format gif)");
      }
      throw CliError("--gif-edit: not a GIF edit command: \"" + command + "\"");
    }
    settings = settingsAfterPatch(item, settings, edit->patch);
    notes.push_back(edit->summary);
  }
  return notes;
}

// With no format set, the result is mp4. A video sent to a still-image format other than ico in
// sequence mode becomes "zip".
std::string outputExtension(const ConversionSettings& settings, ItemKind kind) {
  const OutputFormat format = settings.format.value_or(OutputFormat::kMp4);
  if (isImageFormat(format) && format != OutputFormat::kIco && kind == ItemKind::kVideo &&
      settings.imageMode == ImageMode::kSequence) {
    return "zip";
  }
  return std::string(wordOf(format));
}

// -o always wins. Otherwise the output goes in --out-dir or the input's folder, named with the
// input's stem plus the extension: "clips/a.mov" with "gif" gives "clips/a.gif". Inputs from
// different folders that share a stem map to the same path under --out-dir.
std::filesystem::path plannedOutput(const ConvertOptions& options, const std::filesystem::path& input,
                                    const std::string& extension) {
  if (options.output) return *options.output;
  const std::filesystem::path folder =
      options.outDir ? std::filesystem::path(*options.outDir) : input.parent_path();
  std::filesystem::path name = input.stem();
  name += "." + extension;
  // An input with no folder and no --out-dir gives a bare name, which resolves against the working
  // directory.
  return folder.empty() ? name : folder / name;
}

}  // namespace zezido::cli
