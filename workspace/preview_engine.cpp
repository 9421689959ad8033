/*
 * Adapts the engine's preview, size-estimate and export calls to the workspace's preview
 * operations and turns engine results into workspace types. Media without bytes is dropped, and
 * estimates are rounded to whole bytes.
 */
#include "workspace/preview_engine.h"

#include <cmath>

#include "engine/estimate/estimate.h"

namespace zezido::workspace {
namespace {

// The engine's estimates are unrounded; the item keeps whole bytes.
SizeEstimate itemEstimate(const zezido::SizeEstimate& estimate) {
  // llround rounds halves away from zero, so a low of 1500.5 becomes 1501.
  return SizeEstimate{static_cast<std::int64_t>(std::llround(estimate.low)),
                      static_cast<std::int64_t>(std::llround(estimate.high)), estimate.method};
}

std::optional<MediaBytes> mediaOf(const std::optional<PreviewMedia>& media) {
  // An absent PreviewMedia and one without bytes both become nullopt.
  if (!media || !media->bytes) return std::nullopt;
  return MediaBytes{media->bytes, media->mimeType};
}

}  // namespace

PreviewOperations enginePreviewOperations() {
  PreviewOperations operations;
  operations.measure = [](const ExportItem& item, const ConversionSettings& settings,
                          double position, const CancelToken& signal,
                          const std::optional<MediaBytes>& stillPreview) {
    PreviewOptions options;
    // A still preview without bytes is not passed on, so stillPreview is left unset here.
    if (stillPreview && stillPreview->bytes) {
      options.stillPreview = PreviewMedia{stillPreview->bytes, stillPreview->mimeType};
    }
    PreviewResult result = measuredPreview(item, settings, position, signal, options);
    MeasuredPreview measured;
    measured.original = mediaOf(result.original);
    measured.output = mediaOf(result.output);
    measured.clip = mediaOf(result.clip);
    measured.start = result.start;
    measured.end = result.end;
    measured.note = result.note;
    if (result.estimate) measured.estimate = itemEstimate(*result.estimate);
    measured.error = result.error;
    return measured;
  };
  operations.estimate = [](const ExportItem& item, const ConversionSettings& settings) {
    std::optional<SizeEstimate> estimate;
    if (auto formula = estimateSize(item.facts, settings)) estimate = itemEstimate(*formula);
    return estimate;
  };
  operations.convert = [](const ExportItem& item, const ConversionSettings& settings,
                          const CancelToken& signal) {
    return exportItem(item, settings, {}, signal);
  };
  return operations;
}

std::optional<SizeEstimate> formulaEstimateOf(const WorkspaceItem& item) {
  std::optional<SizeEstimate> estimate;
  // Uses the same rounding as operations.estimate, but the facts come from the item itself. It
  // returns nullopt when the engine has no estimate.
  if (auto formula = estimateSize(factsOf(item), item.settings)) estimate = itemEstimate(*formula);
  return estimate;
}

std::string formatBytesText(std::int64_t bytes) {
  // The int64 value converts to double exactly up to 2^53 bytes.
  return formatBytes(static_cast<double>(bytes));
}

}  // namespace zezido::workspace
