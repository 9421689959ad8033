#pragma once
// The workspace as the page sees it: one JSON value with the state, the derived values and media
// ids (never bytes). Built on the strand when someone is about to show it (the bridge's publisher,
// once per push); no decoding, no copies of buffers.

#include <nlohmann/json.hpp>

#include "workspace/workspace.h"

namespace zezido::workspace {

// {"state": {...every state field...}, "derived": {...}}. Items carry their metadata, settings,
// status, progress, error, estimate and the media ids of preview, thumbnail and result.
// Pending deletions carry {id, name, remainingMs, noticeShown}.
nlohmann::json snapshotJson(const Workspace& workspace);

nlohmann::json itemJson(const WorkspaceItem& item);

// What the workspace accepts now, one flag per kind of operation (derived.enabled): each is false
// exactly when the workspace would refuse that operation for the state it is in (an unknown id
// aside), or when the views rest that control (while exporting). The page disables its controls
// from these.
nlohmann::json enabledJson(const Workspace& workspace);

// The join or combine-images mode: the Export button and "Save completed exports…" act on the one
// combined output (derived.combinedOutputMode).
bool combinedOutputMode(const Workspace& workspace);

}  // namespace zezido::workspace
