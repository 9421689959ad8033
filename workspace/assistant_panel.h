#pragma once
// The assistant panel ("Ask Zezido AI"): a request typed for the files in view is read on the
// device (assistant/interpret.h), carried out (size-limit search, local edits, meme plans, GIF
// edit commands) or prepared as a generative edit that goes to the editing service only after the
// user confirms (image_edit_client.h). Requests that changed settings form a history that can be
// edited or deleted; the later requests are then re-applied in order. Edited images come back as
// previews, kept as new items or discarded. Every step is written to the activity log.
//
// The state lives in the workspace (assistant_state.h) and goes out in the snapshot; the page
// renders assistantPanelJson and sends the operations below as commands.
//
// Thread rules: every member of AssistantRuns runs on the workspace strand, except keepPreviews
// (a bridge worker, it blocks on the strand). Test encodes, local edits and uploads run on the
// strand's job pool; their results come back to the strand and are applied only while the panel
// that started them is still there (a panel torn down by a change of scope drops them).
//
// Lifetime: AssistantRuns is a cheap handle (copies share one state); the strand must outlive it.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "workspace/assistant_state.h"
#include "workspace/image_edit_client.h"
#include "workspace/workspace.h"

namespace zezido::workspace {

class WorkspaceStrand;

// The items the panel works on: of the target items, those with source data that are images,
// or videos when the workspace is not in batch mode; `excluded` counts the others.
struct AssistantTargets {
  std::vector<const WorkspaceItem*> items;
  std::size_t excluded = 0;
  bool batch = false;
};
AssistantTargets assistantTargets(const Workspace& workspace);
// The ids of the targets, sorted and joined by ",".
std::string scopeKeyOf(const AssistantTargets& targets);
// The scope a panel belongs to: "batch" in the Batch Editor, else the current item's id, else "".
std::string panelOwnerOf(const Workspace& workspace);

// "250 KB", "1.5 MB", "123.46 KB": decimal units, at most two decimals.
std::string shortSize(double bytes);
// What one applied change did ("JPG → WEBP · Quality 75% → 85%").
std::string changeDescription(const AppliedChange& change);
// "2 files · <shared description or Export settings updated>[ · under <short target>]".
std::string settingsSummary(const std::vector<AppliedChange>& changes);

// The panel as the page renders it (null when no panel is shown).
nlohmann::json assistantPanelJson(const Workspace& workspace);
// The "Processing log" section.
nlohmann::json processingLogJson(const Workspace& workspace);

inline constexpr std::string_view kSelectionChangedReviewMessage =
    "Selection changed. Run the request again to review the current selection.";
inline constexpr std::string_view kNeedsImageMessage =
    "That request needs an image. For video, try making an animated GIF with caption text.";
inline constexpr std::string_view kCutoutReason =
    "Local cutout could not isolate the subject in these images.";
inline constexpr std::string_view kCloudReason = "This edit needs a cloud image model.";

struct AssistantServices {
  // The editing service; empty: the status check answers that editing is unavailable.
  EditServiceTransport editService;
  std::string operatorName;  // shown before a billable upload
  std::chrono::milliseconds rateLimitPause = kRateLimitPause;
};

class AssistantRuns {
 public:
  AssistantRuns(WorkspaceStrand& strand, AssistantServices services);

  // Makes the panel follow the workspace: a panel whose scope went away is torn down (its work
  // cancelled, its previews dropped) and a fresh one made. Call once, from any thread.
  void attach();

  // The composer's text changed: stored (as the draft, or as the edited entry's text) and the
  // panel's results cleared.
  void setPrompt(Workspace& workspace, std::string text);
  // The send button or Enter.
  void runRequest(Workspace& workspace);
  void startEdit(Workspace& workspace, std::size_t index);
  void cancelEdit(Workspace& workspace);
  void deleteEntry(Workspace& workspace);
  void toggleCollapsed(Workspace& workspace);
  void choosePreview(Workspace& workspace, std::size_t index);
  void discardPreviews(Workspace& workspace);
  void confirmGenerative(Workspace& workspace);
  void cancelGenerative(Workspace& workspace);
  void stopEdits(Workspace& workspace);
  // Off the strand: hands all previews to the workspace as new items.
  void keepPreviews(const CancelToken& closing);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace zezido::workspace
