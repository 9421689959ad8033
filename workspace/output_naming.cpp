// The workspace's output-naming operations: the filename dialog's Save and its live preview, over
// the naming rules of sources_output/naming. Runs on the workspace strand, like every Workspace
// member.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources_output/naming/naming.h"
#include "workspace/export_run.h"
#include "workspace/workspace.h"

namespace zezido::workspace {
namespace {

inline constexpr std::string_view kRenaming = "renaming outputs";

// The item (or the combined output record) a filename dialog was opened for, and the group its
// name is planned with; nullopt when the id names neither.
struct NamingScope {
  std::vector<naming::NamingItem> plan;
  bool patternEditable = true;  // not for the combined output record
};

std::optional<NamingScope> namingScopeOf(const Workspace& workspace, const std::string& id) {
  NamingScope scope;
  auto add = [&scope](const WorkspaceItem& item) {
    scope.plan.push_back(naming::namingItemOf(item.id, item.name, item.kind, item.settings));
  };
  if (const WorkspaceItem* item = workspace.findItem(id)) {
    for (const WorkspaceItem* each : plannedListOf(workspace, *item)) add(*each);
    return scope;
  }
  if (workspace.combined() && workspace.combined()->id == id) {
    add(*workspace.combined());
    scope.patternEditable = false;
    return scope;
  }
  return std::nullopt;
}

}  // namespace

void Workspace::setBatchPattern(std::string_view text) {
  refuseWhileExportingOrBusy(kRenaming);
  naming::NamingState next = naming_;
  naming::setBatchPattern(next, text);
  if (next == naming_) return;
  naming_ = std::move(next);
  touch();
}

void Workspace::setItemNameOverride(const std::string& id, std::string_view text) {
  refuseWhileExportingOrBusy(kRenaming);
  if (!namingScopeOf(*this, id)) refuse(std::string(kItemGoneMessage));
  naming::NamingState next = naming_;
  naming::setItemOverride(next, id, text);
  if (next == naming_) return;
  naming_ = std::move(next);
  touch();
}

std::optional<std::string> Workspace::previewBatchPattern(const std::string& id,
                                                          std::string_view text) const {
  const std::optional<NamingScope> scope = namingScopeOf(*this, id);
  if (!scope || !scope->patternEditable) return std::nullopt;
  return naming::previewBatchPattern(scope->plan, naming_, text);
}

std::optional<std::string> Workspace::previewItemNameOverride(const std::string& id,
                                                              std::string_view text) const {
  const std::optional<NamingScope> scope = namingScopeOf(*this, id);
  if (!scope) return std::nullopt;
  return naming::previewItemOverride(scope->plan, naming_, id, text);
}

}  // namespace zezido::workspace
