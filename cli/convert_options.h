#pragma once
// The arguments of `zezido convert`, parsed into the settings patches they stand for.
// Pure functions, thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/layer_files.h"
#include "engine/settings/settings.h"

namespace zezido::cli {

struct ConvertOptions {
  std::vector<std::string> inputs;
  std::optional<std::string> output;  // -o: one input only
  std::optional<std::string> outDir;  // --out-dir
  std::optional<OutputFormat> format;
  std::optional<SettingsPatch> settings;  // --settings, read and parsed
  ConversionSettings flags;               // what the single-value flags set
  LayerShortcuts layers;                  // --text and --subtitles, in order
  std::optional<int> jobs;                // --jobs: conversions at once (at least 1)
  std::optional<std::vector<std::string>> memeCaptions;  // --meme, split at "|" and checked
  std::vector<std::string> gifEdits;                     // --gif-edit commands, in order
  bool force = false;
  bool quiet = false;
  bool help = false;
};

// `args` are the words after "convert". Throws CliError with the usage message for a wrong
// command line (unknown flag, missing or malformed value, -o with several inputs, -o with
// --out-dir), and EngineError for a --settings patch the settings model refuses.
ConvertOptions parseConvertOptions(const std::vector<std::string>& args);

// The patches applied to an item's initial settings, in order: the output format (from --format,
// else from the extension of -o when it names a format), then --settings, then the flags. The
// format goes first so that its own rules (a "gif" output narrows the width, "ico" makes a single
// image) act before the explicit sizes, as when a user picks the format and then edits.
std::vector<SettingsPatch> settingsPatches(const ConvertOptions& options);

// The edits that depend on the item, applied after settingsPatches: --meme (the meme patch of
// the item with its settings so far), then each --gif-edit in order. Returns the lines to show
// the user: that a long trim was cut to 6 s, and the summary of each GIF edit. Throws
// EngineError with the rule's message (a source that cannot become a meme, a bad crop ratio or
// colour, ...) and CliError for a --gif-edit that is no GIF edit command for this output.
std::vector<std::string> applyItemEdits(const ConvertOptions& options, const ItemFacts& item,
                                        ConversionSettings& settings);

// The patch of a --settings value: a JSON object, or a file holding one. Throws CliError when
// it cannot be read or is no JSON object, EngineError for what the settings model refuses.
SettingsPatch readSettingsPatch(const std::string& value);

// Seconds from "12.5", "1:05.0" or "1:02:03.5"; nullopt when malformed or negative.
std::optional<double> parseTime(std::string_view text);
// Bits per second from "2500000", "2500k", "2.5M" (k = 1000); nullopt when malformed.
std::optional<double> parseBitrate(std::string_view text);

// Checks the output name of -o before anything is read: without --format its extension must
// name an output format (or "jpeg", or "zip" for an image sequence), else CliError (a usage
// error). An extension that names a format but disagrees with --format is refused here too.
void checkOutputName(const ConvertOptions& options);

// Checks -o against the settings an item ended with: its extension must be the one the output
// gets (outputExtension; ".jpeg" also stands for "jpg"), else CliError against the output path.
void checkOutputExtension(const std::filesystem::path& output, const std::string& extension);

// The values of a --settings patch outside the ranges of the settings model, refused with the
// model's own messages (EngineError): quality 1 to 100, bitrates, sample rates, channels, GIF
// frame rate, colours, repeat count and zoom, images per second, icon sizes, colour-edit
// percentages, trim times, frame number and time.
void checkSettingsRanges(const SettingsPatch& patch);

// The output file name's extension for the item's settings: the format word ("jpg" for JPEG),
// "zip" for an image sequence of a video.
std::string outputExtension(const ConversionSettings& settings, ItemKind kind);

// Where the output of `input` goes: -o as given; else `outDir` (or the input's folder) with the
// input's stem and the new extension.
std::filesystem::path plannedOutput(const ConvertOptions& options, const std::filesystem::path& input,
                                    const std::string& extension);

}  // namespace zezido::cli
