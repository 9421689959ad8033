#pragma once
// The preview views as data for the page (derived values of the snapshot): the preview panel of
// the item it shows, the audio preview, the size comparison boxes and each item's comparison
// row. Every text the views show is made here; the page keeps only its visual state (view mode,
// split, zoom and pan, playback, sound, the tip).
//
// Thread rules: built on the strand with the snapshot.

#include <nlohmann/json.hpp>

#include "workspace/comparison.h"
#include "workspace/workspace.h"

namespace zezido::workspace {

// The measured preview is current when its key equals the item's key now.
bool previewCurrent(const Workspace& workspace);

// derived.previewPanel: null when no item is shown.
nlohmann::json previewPanelJson(const Workspace& workspace, const FormulaEstimate& formula);
// The same panel for `item` with `panel` as its state (the joined preview item uses it);
// `current`: the shown preview was made for the item as it is now.
nlohmann::json previewPanelJsonFor(const WorkspaceItem& item, const PreviewPanelState& panel,
                                   bool current, const FormulaEstimate& formula);
// derived.audioPreview: null when the current item is not an audio item.
nlohmann::json audioPreviewJson(const Workspace& workspace, const FormulaEstimate& formula);
// derived.comparisons: item id -> its comparison row.
nlohmann::json comparisonsJson(const Workspace& workspace, const FormulaEstimate& formula);
// derived.batchSizeComparison: over the selected items in the Batch Editor, else null.
nlohmann::json batchSizeComparisonJson(const Workspace& workspace, const FormulaEstimate& formula);

// "Preview section 0.00–2.00 s" and its tooltip for a section and a trim.
struct SectionTip {
  std::string label;
  std::string tooltip;
};
SectionTip sectionTip(double sectionStart, double sectionEnd, double trimStart, double trimEnd);
// "2 seconds", "1 second", "0.75 seconds".
std::string secondsPhrase(double seconds);

}  // namespace zezido::workspace
