/*
 * Builds the size and change texts the views show, from items and their settings, so the page can
 * render them as they are. outputSizeOf picks the size every other function shows: the exported
 * bytes first, then the item's estimate, then the formula estimate. sizeComparison sums those
 * sizes over a selection, and changeText words the result against the source total. comparisonRows
 * builds up to three rows for one item: format and size, frame and duration, and sound. Each
 * output part that differs from the source is flagged, and its tooltip says what the source had.
 * The toJson overloads copy both results field by field for the page.
 */
#include "workspace/comparison.h"

#include <cctype>
#include <cstdio>
#include <cmath>
#include <limits>

#include "workspace/preview_engine.h"

namespace zezido::workspace {
namespace {

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127, which a plain char
  // would pass as negative values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// JPEG and JPG name the same format.
std::string sameFormatWord(const std::string& word) {
  const std::string caps = upper(word);
  return caps == "JPEG" ? "JPG" : caps;
}

std::string dimensions(int width, int height) {
  return std::to_string(width) + " × " + std::to_string(height);
}

// A layer counts only when it is a JSON object of kind "audio". A missing or non-boolean "enabled"
// reads as on, so only an explicit false turns a layer off.
bool hasEnabledAudioLayer(const ConversionSettings& settings) {
  if (!settings.layers) return false;
  for (const nlohmann::json& layer : *settings.layers) {
    if (!layer.is_object()) continue;
    const auto kind = layer.find("kind");
    const auto enabled = layer.find("enabled");
    const bool on = enabled == layer.end() || !enabled->is_boolean() || enabled->get<bool>();
    if (kind != layer.end() && kind->is_string() && kind->get<std::string>() == "audio" && on) {
      return true;
    }
  }
  return false;
}

// The source's audio label: its channels when it has sound, "No audio" for a silent video,
// nothing for stills.
std::optional<std::string> sourceAudioLabel(const WorkspaceItem& item) {
  if (item.audio) return channelLabel(item.audioChannels);
  if (item.kind == ItemKind::kVideo) return "No audio";
  return std::nullopt;
}

bool isImageSequence(const WorkspaceItem& item) {
  // An unset format is read as PNG here. That differs from comparisonRows, which reads an unset
  // format as MP4.
  const OutputFormat format = item.settings.format.value_or(OutputFormat::kPng);
  return item.kind == ItemKind::kVideo && isImageFormat(format) &&
         item.settings.imageMode == ImageMode::kSequence;
}

}  // namespace

std::string groupedOneDecimal(double value) {
  // NaN and infinities read "0" rather than printing as text.
  if (!std::isfinite(value)) return "0";
  const bool negative = value < 0;
  // Tenths, rounded half up (on the magnitude, so that -0.05 reads -0.1 like 0.05 reads 0.1).
  const auto tenths = static_cast<std::int64_t>(std::floor(std::fabs(value) * 10 + 0.5 + 1e-9));
  const std::int64_t whole = tenths / 10;
  const std::int64_t decimal = tenths % 10;
  std::string digits = std::to_string(whole);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that starts a group of three counted from the right. For
    // "1000" (size 4), i = 1 gives (4 − 1) % 3 == 0, so the result is "1,000".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  if (decimal != 0) grouped += "." + std::to_string(decimal);
  // The sign is dropped when the magnitude rounds to zero tenths, so -0.04 reads "0" and not "-0".
  return (negative && tenths != 0 ? "-" : "") + grouped;
}

std::optional<std::string> changeText(double o, double lo, double hi) {
  if (!std::isfinite(o) || o <= 0 || !std::isfinite(lo) || !std::isfinite(hi) || lo < 0 ||
      hi < lo) {
    return std::nullopt;
  }
  // Both ends within 0.05 % of the source count as unchanged. For a source of 100000, 100040 is
  // 0.0004 off and reads "About the same size". 100050 is 0.0005 off, misses the test and reads
  // "0.1% larger".
  if (std::fabs(lo - o) / o < 0.0005 && std::fabs(hi - o) / o < 0.0005) {
    return "About the same size";
  }
  // When both ends are at or below the source, a comes from the high end (the smaller saving) and
  // b from the low end. a is clamped at 0 when the high end equals the source. For a source of
  // 1000 and a range of 100..300, a = 70 and b = 90, which reads "70–90% smaller".
  if (hi <= o) {
    const double a = std::max(0.0, 100 * (1 - hi / o));
    const double b = 100 * (1 - lo / o);
    // Ends closer than 0.05 points are shown as one number: the a value.
    if (std::fabs(b - a) > 0.05) {
      return groupedOneDecimal(a) + "–" + groupedOneDecimal(b) + "% smaller";
    }
    return groupedOneDecimal(a) + "% smaller";
  }
  // This branch mirrors the one above for outputs at or above the source. Any range left after the
  // two branches straddles the source, so it is worded from both sides.
  if (lo >= o) {
    const double a = std::max(0.0, 100 * (lo / o - 1));
    const double b = 100 * (hi / o - 1);
    if (std::fabs(b - a) > 0.05) {
      return groupedOneDecimal(a) + "–" + groupedOneDecimal(b) + "% larger";
    }
    return groupedOneDecimal(a) + "% larger";
  }
  return groupedOneDecimal(100 * (1 - lo / o)) + "% smaller to " +
         groupedOneDecimal(100 * (hi / o - 1)) + "% larger";
}

std::optional<OutputSize> outputSizeOf(const WorkspaceItem& item, const FormulaEstimate& formula) {
  // A finished export is exact, so low and high are both its byte count.
  if (item.result) return OutputSize{item.result->output.bytes, item.result->output.bytes, true};
  if (item.estimate) return OutputSize{item.estimate->low, item.estimate->high, false};
  // The formula may be an empty std::function (tests pass nullptr), so it is checked before it is
  // called.
  if (formula) {
    if (std::optional<SizeEstimate> estimate = formula(item)) {
      return OutputSize{estimate->low, estimate->high, false};
    }
  }
  return std::nullopt;
}

SizeComparison sizeComparison(const std::vector<const WorkspaceItem*>& items,
                              const SizeComparisonOptions& options, const FormulaEstimate& formula) {
  double sourceTotal = 0;
  int unknown = 0;
  double low = 0;
  double high = 0;
  int pending = 0;
  // actual starts false for an empty selection. It stays true only while every item has an
  // exported result.
  bool actual = !items.empty();
  for (const WorkspaceItem* item : items) {
    if (item->file.bytes) {
      sourceTotal += static_cast<double>(item->file.bytes->size());
    } else {
      ++unknown;
    }
    if (std::optional<OutputSize> size = outputSizeOf(*item, formula)) {
      low += static_cast<double>(size->low);
      high += static_cast<double>(size->high);
    } else {
      ++pending;
    }
    if (!item->result) actual = false;
  }

  SizeComparison box;
  // An explicit scope text wins over both built-in texts, even in batch mode.
  if (options.scope) {
    box.scope = *options.scope;
  } else if (options.batch) {
    box.scope = "Total for " + std::to_string(items.size()) + " selected " +
                (items.size() > 1 ? "files" : "file");
  } else {
    box.scope = "This file · " + (items.empty() ? std::string() : items.front()->name);
  }
  box.originalValue =
      unknown > 0 ? "Unavailable" : formatBytesText(static_cast<std::int64_t>(sourceTotal));
  box.outputLabel = actual ? "Exported" : options.exact ? "Output size" : "Estimated output";
  // The summed low and high ends are collapsed to their midpoint. Both the shown value and the
  // percentage use that one number.
  const double midpoint = (low + high) / 2;
  // "Calculating…" appears only when no item has any size. With some sizes known, the partial sum
  // is shown with " + pending".
  if (pending == static_cast<int>(items.size())) {
    box.outputValue = "Calculating…";
  } else {
    box.outputValue = std::string(actual || options.exact ? "" : "≈ ") +
                      formatBytesText(static_cast<std::int64_t>(std::llround(midpoint))) +
                      (pending > 0 ? " + pending" : "");
  }
  if (unknown == 0 && pending == 0) {
    // changeText gets the midpoint as both ends, so a batch never shows a percentage range. A zero
    // source total gives nullopt, and the summary then stays empty.
    if (std::optional<std::string> change = changeText(sourceTotal, midpoint, midpoint)) {
      box.summary = *change + (actual || options.exact ? "" : " · estimated");
    }
  } else if (unknown > 0) {
    box.summary = "Original size unavailable for " + std::to_string(unknown) +
                  (unknown == 1 ? " file." : " files.");
  } else {
    box.summary = std::to_string(pending) + (pending == 1 ? " estimate" : " estimates") +
                  " pending. Percentage appears when all are ready.";
  }
  return box;
}

nlohmann::json toJson(const SizeComparison& box) {
  // originalLabel is fixed, so it has no field in SizeComparison.
  return {{"scope", box.scope},
          {"originalLabel", "Original"},
          {"originalValue", box.originalValue},
          {"outputLabel", box.outputLabel},
          {"outputValue", box.outputValue},
          {"summary", box.summary}};
}

std::string sourceFormatText(const WorkspaceItem& item) {
  // inputFormat is returned as given (for example "QuickTime"). Callers upper-case it where they
  // need capitals, and tooltips keep it as given.
  if (item.inputFormat && !item.inputFormat->empty()) return *item.inputFormat;
  const std::size_t dot = item.name.rfind('.');
  // A dot that ends the name gives no extension, so "clip." falls through to "Unknown".
  if (dot != std::string::npos && dot + 1 < item.name.size()) {
    return upper(item.name.substr(dot + 1));
  }
  return "Unknown";
}

std::string channelLabel(std::optional<int> channels) {
  if (!channels) return "With audio";
  if (*channels == 1) return "Mono audio";
  if (*channels == 2) return "Stereo audio";
  return std::to_string(*channels) + "-channel audio";
}

std::string formatCaps(OutputFormat format) { return upper(std::string(wordOf(format))); }

std::string twoDecimals(double value) {
  char text[64];
  // The value is rounded half up to hundredths before printf formats it. This makes an exact half
  // such as 29.625 read "29.63" instead of depending on printf's own rounding.
  std::snprintf(text, sizeof text, "%.2f", std::floor(value * 100 + 0.5 + 1e-9) / 100);
  return text;
}

ComparisonRows comparisonRows(const WorkspaceItem& item, ShowNames names,
                              const FormulaEstimate& formula) {
  ComparisonRows rows;
  rows.label = "Original to output details for " + item.name;
  rows.sourceHeading = names == ShowNames::kYes ? item.name : "Original";
  // true means the output heading reads "Output"; with names shown it is left off.
  rows.outputHeading = names == ShowNames::kNo;
  const ConversionSettings& settings = item.settings;
  // An unset format is read as MP4 here.
  const OutputFormat format = settings.format.value_or(OutputFormat::kMp4);
  const std::string sourceFormat = sourceFormatText(item);
  // Only items with a width count as visual. Items without one show "Audio" as their dimensions,
  // and their frame part is never flagged.
  const bool visual = item.width > 0;
  const bool imageOutput = isImageFormat(format);
  const bool audioOutput = isJoinAudio(format);

  // Row 1: formats and sizes.
  ComparisonLine first;
  const std::string sourceSize =
      item.file.bytes ? formatBytesText(static_cast<std::int64_t>(item.file.bytes->size()))
                      : "Size unavailable";
  first.source = upper(sourceFormat) + " · " + sourceSize;
  const bool sequence = isImageSequence(item);
  ComparisonPart formatPart{formatCaps(format) + (sequence ? " sequence (ZIP)" : "")};
  // An image sequence is a change even in the same format, because the output is a ZIP of frames.
  // Otherwise JPEG and JPG compare equal.
  if (sequence || sameFormatWord(std::string(wordOf(format))) != sameFormatWord(sourceFormat)) {
    formatPart.changed = true;
    formatPart.tooltip = "Changed from " + sourceFormat;
  }
  first.output.push_back(formatPart);
  ComparisonPart sizePart;
  if (std::optional<OutputSize> size = outputSizeOf(item, formula)) {
    const std::string shown =
        formatBytesText(static_cast<std::int64_t>(std::llround((size->low + size->high) / 2.0)));
    sizePart.text = size->exported ? shown : "≈ " + shown;
    // The sizes are compared as formatted texts. A difference too small to show at display
    // precision is not flagged.
    if (shown != sourceSize) {
      sizePart.changed = true;
      sizePart.tooltip = size->exported ? "Exported size differs from original"
                                        : "Estimated size differs from original";
    }
  } else {
    sizePart.text = "Size pending";
  }
  first.output.push_back(sizePart);
  rows.lines.push_back(std::move(first));

  // Row 2: dimensions and duration.
  ComparisonLine second;
  const std::string sourceDimensions = visual ? dimensions(item.width, item.height) : "Audio";
  second.source = sourceDimensions;
  if (item.duration > 0) second.source += " · " + twoDecimals(item.duration) + " s";
  ComparisonPart framePart;
  if (audioOutput || item.kind == ItemKind::kAudio) {
    framePart.text = "Audio only";
  } else {
    // targetFrame can throw on settings it cannot resolve. The row then shows "Check dimensions"
    // instead of failing.
    try {
      const TargetFrame frame = targetFrame(factsOf(item), settings);
      framePart.text = dimensions(frame.width, frame.height);
    } catch (const std::exception&) {
      framePart.text = "Check dimensions";
    }
  }
  if (visual && framePart.text != sourceDimensions) {
    framePart.changed = true;
    framePart.tooltip = "Original: " + sourceDimensions;
  }
  second.output.push_back(framePart);
  // Image outputs have no duration, so the part is left out. The trim defaults to the whole item:
  // an unset start reads 0 and an unset end reads the duration.
  if (item.duration > 0 && !imageOutput) {
    const double start = settings.start.value_or(0);
    const double end = settings.end.value_or(item.duration);
    const double trim = end - start;
    ComparisonPart durationPart{twoDecimals(trim) + " s"};
    // The 0.005 s threshold matches the two-decimal display. Only trims that would read
    // differently from the source duration are flagged.
    if (std::fabs(trim - item.duration) >= 0.005) {
      durationPart.changed = true;
      durationPart.tooltip = "Original duration: " + twoDecimals(item.duration) + " s";
    }
    second.output.push_back(durationPart);
  }
  rows.lines.push_back(std::move(second));

  // Row 3: sound.
  const std::optional<std::string> sourceLabel = sourceAudioLabel(item);
  const bool audioLayer = hasEnabledAudioLayer(settings);
  // An image or GIF output never has sound. Otherwise it does when an enabled audio layer exists,
  // when the source's audio is not muted, or when the format is an audio format.
  const bool soundful = !imageOutput && format != OutputFormat::kGif &&
                        (audioLayer || (item.audio && !settings.mute.value_or(false)) ||
                         audioOutput);
  std::optional<std::string> outputLabel;
  if (audioLayer) {
    outputLabel = "Replacement / mixed audio";
  } else if (soundful) {
    // Channels set in the settings win over the source's channels. With neither known, the label
    // reads "With audio".
    outputLabel = channelLabel(settings.audioChannels ? settings.audioChannels : item.audioChannels);
  } else if (item.audio) {
    outputLabel = "No audio";
  }
  // With no label on either side (a silent still), the sound row is left out.
  if (sourceLabel || outputLabel) {
    ComparisonLine third;
    third.source = sourceLabel.value_or("");
    third.arrow = sourceLabel.has_value() && outputLabel.has_value();
    if (outputLabel) {
      ComparisonPart soundPart{*outputLabel};
      const bool channelsChanged = soundful && settings.audioChannels && item.audioChannels &&
                                   *settings.audioChannels != *item.audioChannels;
      // The part is flagged when a layer replaces the sound, when sound appears or disappears, or
      // when the channel count differs.
      if (audioLayer || soundful != item.audio || channelsChanged) {
        soundPart.changed = true;
        soundPart.tooltip = "Original: " + sourceLabel.value_or("No audio");
      }
      third.output.push_back(soundPart);
    }
    rows.lines.push_back(std::move(third));
  }
  return rows;
}

nlohmann::json toJson(const ComparisonRows& rows) {
  nlohmann::json lines = nlohmann::json::array();
  // Each row becomes {source, arrow, output}, and each part becomes {text, changed, tooltip}.
  for (const ComparisonLine& line : rows.lines) {
    nlohmann::json output = nlohmann::json::array();
    for (const ComparisonPart& part : line.output) {
      output.push_back({{"text", part.text}, {"changed", part.changed}, {"tooltip", part.tooltip}});
    }
    lines.push_back({{"source", line.source}, {"arrow", line.arrow}, {"output", output}});
  }
  return {{"label", rows.label},
          {"sourceHeading", rows.sourceHeading},
          {"outputHeading", rows.outputHeading},
          {"lines", lines}};
}

}  // namespace zezido::workspace
