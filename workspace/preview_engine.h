#pragma once
// The engine operations the preview views use, as one replaceable record: the measured preview,
// the formula estimate and the section encode of the audio preview. Tests substitute their own;
// enginePreviewOperations() is the engine's.
//
// Thread rules: the operations run on job-pool threads and must not touch the workspace; the
// formula estimate is a pure computation and also runs on the strand (for the snapshot).

#include <functional>
#include <optional>
#include <string>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/export/export_item.h"
#include "engine/settings/settings.h"
#include "workspace/workspace_item.h"

namespace zezido::workspace {

// Bytes with their MIME type, as an engine operation answers them.
struct MediaBytes {
  SharedBytes bytes;
  std::string mimeType;
};

// A measured preview as the engine answers it: pictures and the encoded section as bytes, the
// section's place on the source timeline, a note, the measured estimate, or an error text (then
// only `original` and `error`).
struct MeasuredPreview {
  std::optional<MediaBytes> original;
  std::optional<MediaBytes> output;
  std::optional<MediaBytes> clip;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> note;
  std::optional<SizeEstimate> estimate;
  std::optional<std::string> error;
};

struct PreviewOperations {
  // measuredPreview(item, settings, position, signal, a still's own preview); fails only with
  // the cancellation.
  std::function<MeasuredPreview(const ExportItem&, const ConversionSettings&, double,
                                const CancelToken&, const std::optional<MediaBytes>&)>
      measure;
  // estimateSize(item, settings).
  std::function<std::optional<SizeEstimate>(const ExportItem&, const ConversionSettings&)>
      estimate;
  // exportItem(item, settings, signal): the audio preview's section.
  std::function<ConversionOutput(const ExportItem&, const ConversionSettings&, const CancelToken&)>
      convert;
};

PreviewOperations enginePreviewOperations();

// The engine's formula estimate of an item as it stands.
std::optional<SizeEstimate> formulaEstimateOf(const WorkspaceItem& item);

// The engine's size text ("512.0 KB", "1.50 MB").
std::string formatBytesText(std::int64_t bytes);

}  // namespace zezido::workspace
