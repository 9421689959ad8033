#pragma once
// What the page shows of joined and combined outputs, computed here: the `derived.joined` object
// of the snapshot (JoinedView in ui/src/state/snapshot.ts), the joined controls at the top of the
// "Export Settings" panel, and the operations behind the dimension control and those controls.
//
// Thread rules: every function runs on the workspace strand with the strand's Workspace.

#include <nlohmann/json.hpp>
#include <string_view>

#include "workspace/joined_dimension.h"
#include "workspace/workspace.h"

namespace zezido::workspace {

// The clock format: minutes, a colon, seconds with one decimal padded to four characters.
std::string clockText(double seconds);

// The dimension control's inputs as the workspace has them now.
DimensionInputs dimensionInputsOf(const Workspace& workspace);
// The dimension control's raw input, applied (refused while exporting or busy).
void applyResizeMethod(Workspace& workspace, std::string_view mode);
void applyDimension(Workspace& workspace, Side side, const nlohmann::json& value);
void toggleJoinedAspectLock(Workspace& workspace);

// `derived.joined`: null outside the Batch Editor.
nlohmann::json joinedViewJson(const Workspace& workspace);

// The joined controls that head the "Export Settings" panel (empty when none applies).
nlohmann::json joinedPanelControls(const Workspace& workspace);
// A change of one of those controls, applied; false when `control` is not one of them.
bool applyJoinedPanelChange(Workspace& workspace, std::string_view control,
                            const nlohmann::json& value);

}  // namespace zezido::workspace
