#pragma once
// What the views say about sizes and changes from source to output: the change text, the size
// comparison box (per item or over a batch) and the comparison row of one item. All texts are made
// here, so the page renders them as they come.
//
// Thread rules: pure functions over the items they are given; call them where the items live (the
// workspace strand).

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "workspace/workspace_item.h"

namespace zezido::workspace {

// A number with at most one decimal (rounded half up) and English digit grouping: 75, 12.5,
// 1,234.5.
std::string groupedOneDecimal(double value);

// How an output of `low`..`high` bytes compares with a source of `sourceBytes`: "About the same
// size", "75% smaller", "10–20% smaller", "25% larger", "5% smaller to 5% larger". nullopt when the
// inputs allow no comparison (no positive finite source, a range that is not finite or backwards).
std::optional<std::string> changeText(double sourceBytes, double low, double high);

// The formula estimate of an item as it stands (the engine's estimateSize over the item and its
// settings), or nothing.
using FormulaEstimate = std::function<std::optional<SizeEstimate>(const WorkspaceItem&)>;

// An item's output size as the views show it: the exported bytes, else its estimate, else the
// formula estimate; nullopt while pending.
struct OutputSize {
  std::int64_t low = 0;
  std::int64_t high = 0;
  bool exported = false;
};
std::optional<OutputSize> outputSizeOf(const WorkspaceItem& item, const FormulaEstimate& formula);

struct SizeComparisonOptions {
  bool batch = false;
  bool exact = false;
  std::optional<std::string> scope;
};

// The size comparison box ("Size comparison") over `items`, every text in place:
// {scope, originalLabel "Original", originalValue, outputLabel, outputValue, summary}.
struct SizeComparison {
  std::string scope;
  std::string originalValue;  // the source total, or "Unavailable"
  std::string outputLabel;    // "Exported", "Output size" or "Estimated output"
  std::string outputValue;    // "Calculating…", or "≈ 2.50 MB", "1.00 MB + pending", ...
  std::string summary;        // the change text, or what is missing for one
  bool operator==(const SizeComparison&) const = default;
};
SizeComparison sizeComparison(const std::vector<const WorkspaceItem*>& items,
                              const SizeComparisonOptions& options, const FormulaEstimate& formula);
nlohmann::json toJson(const SizeComparison& comparison);

// One part of a comparison cell; `changed` parts are highlighted with their tooltip.
struct ComparisonPart {
  std::string text;
  bool changed = false;
  std::string tooltip;
  bool operator==(const ComparisonPart&) const = default;
};
// One detail row: the source cell, the arrow (when both sides have something), the output cell
// (its parts joined by " · ").
struct ComparisonLine {
  std::string source;
  bool arrow = true;
  std::vector<ComparisonPart> output;
  bool operator==(const ComparisonLine&) const = default;
};
// The comparison row of one item ("Original to output details for <name>"): the group's label,
// the source heading ("Original", or the file name with names shown), whether the output
// heading reads "Output" (names not shown), and up to three detail rows.
struct ComparisonRows {
  std::string label;
  std::string sourceHeading;
  bool outputHeading = true;
  std::vector<ComparisonLine> lines;
  bool operator==(const ComparisonRows&) const = default;
};
enum class ShowNames { kNo = 1, kYes };
ComparisonRows comparisonRows(const WorkspaceItem& item, ShowNames names,
                              const FormulaEstimate& formula);
nlohmann::json toJson(const ComparisonRows& rows);

// Texts shared with the preview views.
// The source format as shown: `inputFormat`, else the name's extension in capitals, else
// "Unknown".
std::string sourceFormatText(const WorkspaceItem& item);
// "Mono audio", "Stereo audio", "<n>-channel audio", "With audio" (channels unknown).
std::string channelLabel(std::optional<int> channels);
// The output format word in capitals ("MP4", "JPG").
std::string formatCaps(OutputFormat format);
// A number of seconds with two decimals ("2.00").
std::string twoDecimals(double value);

}  // namespace zezido::workspace
