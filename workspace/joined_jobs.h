#pragma once
// Background work of joined outputs: the joined preview's one-second section (350 ms after the
// last change of the output or the position), the combined GIF preview (rendered 600 ms after the last
// change while the slideshow path is in use, kept while its key stands) and the audio comparison
// of joined audio outputs (the whole output and the whole original sequence, prepared on request).
// Each is abandoned by the change that outdates it.
//
// Thread rules: attach() from any thread; every other member runs on the workspace strand. The
// engine work runs on the strand's job pool on copies of the selected files' settings and their
// shared bytes; results come back to the strand and are applied only while their key stands.
//
// Lifetime: JoinedJobs is a cheap handle (copies share one state). The strand must outlive it.

#include <chrono>
#include <memory>

#include "workspace/preview_state.h"
#include "workspace/workspace.h"

namespace zezido::workspace {

class WorkspaceStrand;

inline constexpr const char* kAudioComparisonSlot = "audio-comparison";
inline constexpr const char* kCombinedGifPreviewSlot = "combined-gif-preview";
inline constexpr const char* kJoinedPreviewSlot = "joined-preview";

struct JoinedTimings {
  std::chrono::milliseconds gifPreviewPause{600};
  std::chrono::milliseconds previewPause{350};  // the joined preview's section
};

// A combined export starts: a comparison being prepared is abandoned (a prepared one stays).
void cancelPreparingAudioComparison(WorkspaceStrand& strand, Workspace& workspace);

class JoinedJobs {
 public:
  explicit JoinedJobs(WorkspaceStrand& strand, JoinedTimings timings = {});

  // Makes this a strand observer: every change is looked at from now on.
  void attach();
  void sync(Workspace& workspace);

  // Refused unless the output record is of kind audio with a joined key, no run is active and
  // the output is not too long. Any earlier preparation is abandoned first.
  void prepareAudioComparison(Workspace& workspace);
  // Abandons the comparison and drops what it held (handles, progress, error).
  void cancelAudioComparison(Workspace& workspace);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace zezido::workspace
