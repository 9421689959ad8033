#pragma once
// When the workspace asks the engine for previews and estimates, and what it does with the
// answers:
// - the measured preview of the item the preview panel shows (the current item when it is not an
//   audio item): after a 350 ms pause following the last change of its settings or position, on
//   the job pool; a newer change cancels the wait and the running encode at once, and a result is
//   applied only when the item's serialised settings and position still match;
// - the audio preview of the current audio item: after 450 ms, its section of up to five seconds
//   is encoded, played, and gives the item's estimate;
// - the background size estimates of the Batch Editor: 700 ms after the last change to a
//   selected item, the selected items are walked one at a time (formula, then a measured preview
//   for visual items without a measured estimate); any newer change aborts the walk.
// The measured estimate stays on its item until the item's settings change (a settings change
// clears it, see Workspace::applySettingsPatch); a new position alone keeps it until the next
// measurement replaces it.
//
// Thread rules: attach() from any thread; every other member runs on the workspace strand (as the
// strand's observer, after every operation). The engine work runs on the strand's job pool and
// never touches the workspace; its results come back to the strand.
//
// Lifetime: Previews is a cheap handle (copies share one state). The strand must outlive it.

#include <chrono>
#include <memory>
#include <string>

#include "workspace/preview_engine.h"
#include "workspace/workspace.h"

namespace zezido::workspace {

class WorkspaceStrand;

struct PreviewTimings {
  std::chrono::milliseconds previewPause{350};
  std::chrono::milliseconds audioPause{450};
  std::chrono::milliseconds estimatePause{700};
};

// The audio preview's section of an item: up to five seconds around the position.
struct AudioSection {
  double start = 0;
  double end = 0;
};
AudioSection audioSectionOf(const WorkspaceItem& item);
// The estimate an encoded audio section gives: exact for a trim of at most five seconds, else
// extrapolated over the trim.
SizeEstimate audioSectionEstimate(const WorkspaceItem& item, std::int64_t sectionBytes);

// "<serialised settings>:<position>": what a measured preview of the item was made for.
std::string previewKeyOf(const WorkspaceItem& item);

class Previews {
 public:
  Previews(WorkspaceStrand& strand, PreviewOperations operations, PreviewTimings timings = {});

  // Makes this the strand's observer: from now on every change is looked at.
  void attach();

  // Looks at the workspace after a change: starts, restarts or cancels the pending work.
  void sync(Workspace& workspace);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace zezido::workspace
