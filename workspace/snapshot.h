#pragma once
// The workspace as the page sees it: one JSON value with the state, the derived values and media
// ids (never bytes). Built on the strand after each change; cheap enough to build after every
// operation (no decoding, no copies of buffers).

#include <nlohmann/json.hpp>

#include "workspace/workspace.h"

namespace zezido::workspace {

// {"state": {...every state field...}, "derived": {...}}. Items carry their metadata, settings,
// status, progress, error, estimate and the media ids of preview, thumbnail and result.
// Pending deletions carry {id, name, remainingMs, noticeShown}.
nlohmann::json snapshotJson(const Workspace& workspace);

nlohmann::json itemJson(const WorkspaceItem& item);

}  // namespace zezido::workspace
