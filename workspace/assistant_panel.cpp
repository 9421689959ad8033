/*
 * Turns workspace and panel state into the JSON the assistant panel is drawn from, and runs the
 * panel's requests: size-limited settings searches, local pixel edits, GIF and meme patches,
 * generative edits behind an access check and a confirmation, and replays of the request history.
 * AssistantRuns hands each operation to a shared Core, which holds the strand, the services and a
 * stop flag shared with jobs. Jobs return appliers that change the workspace, and progress is
 * posted through postFor, which drops steps once the panel generation has moved on. History
 * entries keep per-file before-settings and changed field names so that entries can be rewound and
 * replayed.
 */
#include "workspace/assistant_panel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "assistant/interpret.h"
#include "assistant/local_edit.h"
#include "assistant/meme_plan.h"
#include "assistant/size_limit_search.h"
#include "engine/common/error.h"
#include "engine/meme/gif_commands.h"
#include "workspace/intake_runner.h"
#include "workspace/workspace_strand.h"

namespace zezido::workspace {
namespace {

// Two job slots let the access check be cancelled on its own: clearResults and cancelGenerative
// cancel only kCheckSlot and leave a running local, replay or generative job in kSlot alone, while
// teardown cancels both. kBatchOwner stands in for an item id as the panel owner while the batch
// editor is shown.
constexpr std::string_view kSlot = "assistant";
constexpr std::string_view kCheckSlot = "assistant-check";
constexpr std::string_view kBatchOwner = "batch";

// Formats through groupDigits with an empty second argument, whereas shortSize passes ",".
std::string number(double value) { return assistant::groupDigits(value, ""); }

// Each byte is cast to unsigned char first, because passing a negative char (any non-ASCII byte)
// to std::toupper is undefined behaviour; such bytes are passed through as the locale dictates.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Uses the same unsigned char cast as upper. Text made only of whitespace comes back empty, which
// is what disables sending in composerJson and makes runRequest return early.
std::string trim(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The word strings carry their own leading space: plural(1, " file", " files") gives "1 file",
// plural(3, ...) gives "3 files", and zero takes the plural form, "0 files".
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + std::string(n == 1 ? one : many);
}

// The whole settings record is serialized to JSON text so that two records can be compared as one
// string; jobs compare the key taken at their start with the live item's key to notice settings
// changed while they ran.
std::string settingsKey(const ConversionSettings& settings) {
  return nlohmann::json(settings).dump();
}

bool isVideo(const WorkspaceItem& item) { return item.kind == ItemKind::kVideo; }
bool isImage(const WorkspaceItem& item) { return item.kind == ItemKind::kImage; }
// The only test for a GIF output; a missing format counts as not GIF.
bool gifOutput(const ConversionSettings& settings) {
  return settings.format == OutputFormat::kGif;
}

// The names of the settings fields whose values differ between two records.
std::vector<std::string> changedFields(const ConversionSettings& before,
                                       const ConversionSettings& after) {
  // Both records go through their JSON form, so a key counts as changed when it appears in only
  // one of them or when its values differ. The union is kept in a std::set, so the result is
  // sorted by key name and each name occurs once. Example: before {format, quality 80}, after
  // {format changed, quality 80, width 640} gives ["format", "width"]. Identical records give an
  // empty list, which rewindFields then treats as nothing to undo.
  const nlohmann::json a = before;
  const nlohmann::json b = after;
  std::set<std::string> keys;
  for (const auto& [key, value] : a.items()) keys.insert(key);
  for (const auto& [key, value] : b.items()) keys.insert(key);
  std::vector<std::string> fields;
  for (const std::string& key : keys) {
    const bool inA = a.contains(key);
    const bool inB = b.contains(key);
    if (inA != inB || (inA && a.at(key) != b.at(key))) fields.push_back(key);
  }
  return fields;
}

// Non-object layers and layers without the flag both count as ordinary layers, because value()
// falls back to false.
bool isMemeCaptionLayer(const nlohmann::json& layer) {
  return layer.is_object() && layer.value("memeCaption", false);
}

// Puts back the `before` value of each listed field; "layers" keeps the current layers that are
// not meme captions and takes the meme captions of `before`.
ConversionSettings rewindFields(const ConversionSettings& current,
                                const FileChangeRecord& record) {
  // Only fields named in the record are touched, so later changes to other fields survive the
  // rewind. For "layers" the result is built afresh: current layers that are not meme captions,
  // followed by the caption layers of `before`. Example: now [logo, captionB], before [captionA]
  // gives [logo, captionA]. The final get<ConversionSettings> converts the edited JSON back into
  // the typed record.
  nlohmann::json now = current;
  const nlohmann::json before = record.before;
  for (const std::string& field : record.fields) {
    if (field == "layers") {
      nlohmann::json layers = nlohmann::json::array();
      if (now.contains("layers") && now["layers"].is_array()) {
        for (const auto& layer : now["layers"]) {
          if (!isMemeCaptionLayer(layer)) layers.push_back(layer);
        }
      }
      if (before.contains("layers") && before["layers"].is_array()) {
        for (const auto& layer : before["layers"]) {
          if (isMemeCaptionLayer(layer)) layers.push_back(layer);
        }
      }
      // When nothing is left and `before` had no "layers" key at all, the key is erased instead of
      // set to an empty array, so the rewound JSON has the same shape as the record it came from.
      if (layers.empty() && !before.contains("layers")) {
        now.erase("layers");
      } else {
        now["layers"] = layers;
      }
    } else if (before.contains(field)) {
      now[field] = before[field];
    } else {
      now.erase(field);
    }
  }
  return now.get<ConversionSettings>();
}

// What a job needs from a WorkspaceItem, copied on the strand so jobs capture values by copy
// rather than pointers into the workspace. `settings` is the item's settings at capture time; it
// is the baseline of a size search and is later compared with the live item to detect edits made
// meanwhile.
struct TargetInput {
  std::string id;
  std::string name;
  ItemKind kind = ItemKind::kImage;
  ExportItem item;
  ConversionSettings settings;
};

TargetInput inputOf(const WorkspaceItem& item) {
  return {item.id, item.name, item.kind, exportItemOf(item), item.settings};
}

// Keeps the measured patch, byte count, target, dimensions and format of a search result; the
// encoded output itself is not carried over.
AppliedSizeTest appliedTestOf(const assistant::SizeTestResult& result) {
  return {result.patch, result.bytes, result.target, result.width, result.height, result.format};
}

}  // namespace

// ---- Derived values ----------------------------------------------------------------------------

AssistantTargets assistantTargets(const Workspace& workspace) {
  // Items without loaded bytes are always excluded. In the batch editor only images qualify;
  // otherwise images and videos do. Everything else is counted in `excluded`, which the panel
  // shows only in batch mode.
  AssistantTargets targets;
  targets.batch = workspace.batchEditorShown();
  for (const WorkspaceItem* item : workspace.targetItems()) {
    const bool hasData = item->file.bytes != nullptr;
    const bool fits = isImage(*item) || (!targets.batch && isVideo(*item));
    if (hasData && fits) {
      targets.items.push_back(item);
    } else {
      ++targets.excluded;
    }
  }
  return targets;
}

// Ids are sorted before joining, so the key depends on which items are targeted, not their order:
// [b, a] and [a, b] both give "a,b". No targets give "". Comparing this key at start and at apply
// time is how runs detect a changed selection.
std::string scopeKeyOf(const AssistantTargets& targets) {
  std::vector<std::string> ids;
  for (const WorkspaceItem* item : targets.items) ids.push_back(item->id);
  std::sort(ids.begin(), ids.end());
  std::string key;
  for (const std::string& id : ids) key += (key.empty() ? "" : ",") + id;
  return key;
}

// The owner is "batch" when the batch editor is shown, else the current item's id, else empty; an
// empty owner keeps the panel hidden, and a change of owner makes the attach observer tear the
// panel down.
std::string panelOwnerOf(const Workspace& workspace) {
  if (workspace.batchEditorShown()) return std::string(kBatchOwner);
  if (const WorkspaceItem* current = workspace.currentItem()) return current->id;
  return "";
}

// Uses decimal units and rounds to two decimals: 1,234,567 bytes is 1.234567 MB, times 100 gives
// 123.4567, plus 0.5 and floored gives 123, so 1.23 is shown with " MB". Anything under 1,000,000
// is shown in KB, so 249,999 bytes rounds to 250 KB and 500 bytes to 0.5 KB.
std::string shortSize(double bytes) {
  const bool mega = bytes >= 1'000'000;
  const double value = std::floor(bytes / (mega ? 1'000'000.0 : 1'000.0) * 100 + 0.5) / 100;
  return assistant::groupDigits(value, ",") + (mega ? " MB" : " KB");
}

// Compares the patch's values with the settings before the change and lists only real differences,
// joined by " · ". A missing old format shows an empty left side, a missing old resize mode counts
// as width mode, and a missing old quality shows as 75. The resize part uses the width the test
// actually measured, not the patch width. When no part applies, the fixed "already match" text is
// returned.
std::string changeDescription(const AppliedChange& change) {
  const ConversionSettings& before = change.before;
  const ConversionSettings& values = change.test.patch.values;
  std::vector<std::string> parts;
  if (values.format && values.format != before.format) {
    parts.push_back(upper(before.format ? wordOf(*before.format) : "") + " → " +
                    upper(wordOf(*values.format)));
  }
  const ResizeMode oldMode = before.resizeMode.value_or(ResizeMode::kWidth);
  if (values.resizeMode == ResizeMode::kOriginal && oldMode != ResizeMode::kOriginal) {
    parts.push_back("Keep original dimensions");
  } else if (values.resizeMode == ResizeMode::kWidth &&
             (oldMode != ResizeMode::kWidth || values.width != before.width)) {
    parts.push_back("Resize to " + std::to_string(change.test.width) + " px wide");
  }
  if (values.quality && values.quality != before.quality) {
    parts.push_back("Quality " + number(before.quality.value_or(75)) + "% → " +
                    number(*values.quality) + "%");
  }
  if (parts.empty()) return "Current settings already match";
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : " · ") + part;
  return text;
}

// Starts with the file count, then one shared description when every change describes alike,
// otherwise a generic line. The size target is appended only when the first change has one and
// every change has the same target. Example: three files all reduced alike under 250,000 bytes
// give "3 files · <description> · under 250 KB". An empty list gives "0 files · Export settings
// updated".
std::string settingsSummary(const std::vector<AppliedChange>& changes) {
  std::string text = plural(changes.size(), " file", " files") + " · ";
  std::optional<std::string> shared;
  bool same = true;
  for (const AppliedChange& change : changes) {
    const std::string description = changeDescription(change);
    if (!shared) {
      shared = description;
    } else if (*shared != description) {
      same = false;
    }
  }
  text += same && shared ? *shared : "Export settings updated";
  if (!changes.empty() && changes.front().test.target) {
    const double target = *changes.front().test.target;
    const bool allShare = std::all_of(changes.begin(), changes.end(), [&](const AppliedChange& c) {
      return c.test.target == target;
    });
    if (allShare) text += " · under " + shortSize(target);
  }
  return text;
}

namespace {

// Order of precedence: text being edited for a history entry, the current item's own draft, the
// batch draft when that draft was written for a selection including the current item, and
// otherwise an empty composer. Without a current item the batch prompt is shown.
std::string composerText(const Workspace& workspace) {
  const AssistantPanelState& panel = workspace.assistantPanel();
  if (panel.editingIndex) return panel.editingText;
  const WorkspaceItem* current = workspace.currentItem();
  const BatchAssistDraft& batch = workspace.batchAssistDraft();
  if (current) {
    const auto own = workspace.fileAssistDrafts().find(current->id);
    if (own != workspace.fileAssistDrafts().end()) return own->second;
    if (std::find(batch.ids.begin(), batch.ids.end(), current->id) != batch.ids.end()) {
      return batch.prompt;
    }
    return "";
  }
  return batch.prompt;
}

// A workspace export or busy state and a running assistant job both lock every panel control that
// starts work.
bool locked(const Workspace& workspace) {
  return workspace.exportingOrBusy() || workspace.assistantPanel().running;
}

// The label follows the panel mode: editing an entry, having history, or empty. The placeholder
// suits the targets: batch images, a video whose output is already a GIF with history (GIF framing
// commands), another video (meme request), or a single image. maxLength matches the 1000-byte cut
// in setPrompt, and sending is disabled for text that trims to nothing.
nlohmann::json composerJson(const Workspace& workspace, const AssistantTargets& targets) {
  const AssistantPanelState& panel = workspace.assistantPanel();
  const std::string text = composerText(workspace);
  const bool isLocked = locked(workspace);
  std::string label = panel.editingIndex      ? "Edit Ask Zezido request"
                      : !panel.history.empty() ? "Ask AI update"
                                               : "What should the output do?";
  std::string placeholder = "Try “optimize this image for under 250 KB”";
  if (targets.batch) {
    placeholder = "Try “optimize these images for under 250 KB each”";
  } else if (!targets.items.empty() && isVideo(*targets.items.front())) {
    placeholder = gifOutput(targets.items.front()->settings) && !panel.history.empty()
                      ? "Try “crop to square”, “zoom in”, or “set background to blue”"
                      : "Try “make this an animated GIF meme with the text:” and add a caption "
                        "on each line";
  }
  return {{"text", text},
          {"label", label},
          {"placeholder", placeholder},
          {"maxLength", 1000},
          {"disabled", isLocked},
          {"sendDisabled", isLocked || trim(text).empty()},
          {"keysHint", "Press Enter to send or Shift+Enter for a new line."},
          {"touchKeysHint", "Press Return for a new line. Tap the arrow to send."},
          {"uploadsHint", targets.items.empty()
                              ? "Select an image or open a video to apply a request."
                              : "Uploads require confirmation."},
          {"editing", panel.editingIndex.has_value()},
          {"deleteDisabled", isLocked}};
}

// Status lines are chosen in priority order: a selection that no longer matches the pending scope,
// an available demo, an available paid service, a check still running, and otherwise the stored
// failure. The confirm button is enabled only when unlocked, the check reported available and the
// scope still matches, the same conditions confirmGenerative enforces. n counts the pending
// sources, so the wording switches between one request and up to n requests.
nlohmann::json premiumJson(const Workspace& workspace, const PendingGenerative& pending,
                           const std::string& scope, const std::string& operatorName) {
  const bool isLocked = locked(workspace);
  const std::size_t n = pending.sources.size();
  std::string names;
  for (const std::string& name : pending.names) names += (names.empty() ? "" : ", ") + name;
  nlohmann::json status;
  const bool changed = scope != pending.scope;
  if (changed) {
    status = {{"alert", true}, {"lines", {std::string(kSelectionChangedReviewMessage)}}};
  } else if (pending.check == EditCheck::kAvailable && pending.mode == "demo") {
    status = {{"alert", false}, {"lines", {"Free demo. Rails returns grayscale previews locally."}}};
  } else if (pending.check == EditCheck::kAvailable) {
    const std::string first = std::string(n == 1 ? "OpenAI will receive a copy of this image"
                                                 : "OpenAI will receive a copy of each listed image") +
                              " (up to 1536 px per side) and your prompt.";
    const std::string second =
        (n == 1 ? std::string("This makes one billable request")
                : "This makes up to " + std::to_string(n) + " billable requests, one per image") +
        " through " + operatorName + ". Usage is recorded when the provider responds.";
    status = {{"alert", false}, {"lines", {first, second}}};
  } else if (pending.check == EditCheck::kChecking) {
    status = {{"alert", false}, {"lines", {"Checking the editing server…"}}};
  } else {
    status = {{"alert", true}, {"lines", {pending.failure}}};
  }
  const std::string confirm = pending.mode == "demo" ? "Run free demo"
                              : n == 1 ? "Confirm premium edit"
                                       : "Confirm " + std::to_string(n) + " premium edits";
  return {{"title", "Premium conversion"},
          {"reason", pending.reason},
          {"names", names},
          {"status", status},
          {"cancelDisabled", isLocked},
          {"confirmLabel", confirm},
          {"confirmDisabled", isLocked || pending.check != EditCheck::kAvailable || changed}};
}

}  // namespace

// The count is shown as "(3)" for three entries and as empty text for none. Entries logged at
// kAiApiPlace are flagged as API entries. The log is shown once the workspace has items or the log
// is not empty.
nlohmann::json processingLogJson(const Workspace& workspace) {
  nlohmann::json entries = nlohmann::json::array();
  for (const ActivityEntry& entry : workspace.activity()) {
    entries.push_back({{"id", entry.id},
                       {"time", entry.time},
                       {"place", entry.place},
                       {"detail", entry.detail},
                       {"api", entry.place == kAiApiPlace}});
  }
  const std::size_t count = workspace.activity().size();
  return {{"title", "Processing log"},
          {"count", count == 0 ? "" : "(" + std::to_string(count) + ")"},
          {"open", workspace.logOpen()},
          {"active", workspace.activePlace()},
          {"entries", std::move(entries)},
          {"emptyText",
           "Run a request to see where it goes, what comes back, and any reported token usage."},
          {"shown", !workspace.items().empty() || count > 0}};
}

nlohmann::json assistantPanelJson(const Workspace& workspace) {
  const AssistantPanelState& panel = workspace.assistantPanel();
  // Returns null when the panel has no owner or its owner is no longer the current one, so a stale
  // panel is hidden even before the observer's teardown replaces it.
  if (panel.owner.empty() || panelOwnerOf(workspace) != panel.owner) return nullptr;
  const AssistantTargets targets = assistantTargets(workspace);
  const std::string scope = scopeKeyOf(targets);
  const bool isLocked = locked(workspace);
  nlohmann::json json;
  json["heading"] = "Ask Zezido AI";
  json["owner"] = panel.owner;
  json["batch"] = targets.batch;
  json["toggle"] = !panel.collapsedSummary.empty() || !panel.history.empty();
  json["toggleDisabled"] = panel.editingIndex.has_value();
  json["collapsed"] = panel.collapsed;
  // The excluded note appears only in batch mode, only when something was excluded, and only while
  // the panel is expanded.
  json["excluded"] = targets.batch && targets.excluded > 0 && !panel.collapsed
                         ? nlohmann::json(std::to_string(targets.excluded) + " other media excluded")
                         : nlohmann::json(nullptr);
  json["collapsedSummary"] = panel.collapsedSummary;
  nlohmann::json history = nlohmann::json::array();
  // Entries without request text cannot be edited, and every entry is disabled while the panel is
  // locked; `editing` marks the entry whose index is being edited.
  for (std::size_t i = 0; i < panel.history.size(); ++i) {
    const HistoryEntry& entry = panel.history[i];
    history.push_back({{"summary", entry.summary},
                       {"request", entry.request},
                       {"editable", !entry.request.empty()},
                       {"editing", panel.editingIndex == i},
                       {"disabled", isLocked}});
  }
  json["history"] = std::move(history);
  json["editingIndex"] = panel.editingIndex ? nlohmann::json(*panel.editingIndex) : nullptr;
  json["focusEntry"] = panel.focusEntry ? nlohmann::json(*panel.focusEntry) : nullptr;
  json["composer"] = composerJson(workspace, targets);
  json["composerShown"] = !panel.collapsed && !panel.editingIndex;
  json["locked"] = isLocked;
  json["running"] = panel.running;
  // The stop button exists only for generative batch runs and is disabled once a stop was
  // requested, since the flag cannot be withdrawn during that run.
  json["stop"] = panel.generativeRun && targets.batch
                     ? nlohmann::json({{"label", "Stop remaining edits"},
                                       {"disabled", panel.stopRequested}})
                     : nlohmann::json(nullptr);
  json["progress"] = panel.progress;
  // Each applied line gives the change, the size the test measured, and either the target it was
  // kept under or a note that it was only a test output without a target; file names are added
  // only for batch results.
  if (!panel.applied.empty()) {
    nlohmann::json lines = nlohmann::json::array();
    for (const AppliedChange& change : panel.applied) {
      std::string text = " " + changeDescription(change) + " · " +
                         shortSize(static_cast<double>(change.test.bytes)) +
                         (change.test.target ? " · under " + shortSize(*change.test.target)
                                             : std::string(" · test output"));
      lines.push_back({{"name", panel.appliedBatch ? nlohmann::json(change.name + " ·")
                                                   : nlohmann::json(nullptr)},
                       {"text", text}});
    }
    json["applied"] = {{"label", "Applied settings"},
                       {"title", panel.appliedBatch
                                     ? "Applied settings to " +
                                           plural(panel.applied.size(), " image", " images")
                                     : std::string("Applied settings to this file")},
                       {"lines", std::move(lines)}};
  } else {
    json["applied"] = nullptr;
  }
  // The premium block is built only while a generative request waits for confirmation.
  json["premium"] = panel.pending
                        ? premiumJson(workspace, *panel.pending, scope, panel.operatorName)
                        : nlohmann::json(nullptr);
  // The choice values are preview positions that choosePreview accepts. Keeping is disabled while
  // a premium request is pending as well as while locked, matching the guard in keepPreviews.
  if (!panel.previews.empty()) {
    nlohmann::json choices = nlohmann::json::array();
    for (std::size_t i = 0; i < panel.previews.size(); ++i) {
      const AssistantPreview& preview = panel.previews[i];
      choices.push_back({{"value", i},
                         {"label", preview.sourceName},
                         {"fileName", preview.fileName},
                         {"id", preview.file.id}});
    }
    const std::size_t n = panel.previews.size();
    json["previews"] = {
        {"choiceLabel", "Preview edited image"},
        {"choices", std::move(choices)},
        {"shown", panel.shownPreview},
        {"batch", targets.batch},
        {"keepLabel", targets.batch ? "Keep " + plural(n, " version", " versions")
                                    : std::string("Keep as new version")},
        {"keepDisabled", isLocked || panel.pending.has_value()},
        {"discardLabel", "Discard previews"},
        {"discardDisabled", isLocked}};
  } else {
    json["previews"] = nullptr;
  }
  // With one problem the title uses the singular wording; any other count is written out as a
  // number.
  if (!panel.problems.empty()) {
    nlohmann::json lines = nlohmann::json::array();
    for (const AssistantProblem& problem : panel.problems) {
      lines.push_back(problem.name + " · " + problem.message);
    }
    json["problems"] = {{"title", panel.problems.size() == 1
                                      ? std::string("One image needs attention")
                                      : std::to_string(panel.problems.size()) +
                                            " images need attention"},
                        {"lines", std::move(lines)}};
  } else {
    json["problems"] = nullptr;
  }
  json["message"] = panel.message;
  return json;
}

// ---- The runs ----------------------------------------------------------------------------------

struct AssistantRuns::Core : std::enable_shared_from_this<AssistantRuns::Core> {
  // Core is held through shared_ptr: jobs capture a shared self so it lives until their appliers
  // finish, while the attach observer keeps only a weak_ptr. The strand is a reference and must
  // outlive Core.
  Core(WorkspaceStrand& s, AssistantServices svc) : strand(s), services(std::move(svc)) {}

  WorkspaceStrand& strand;
  AssistantServices services;

  // The stop request of a generative run, shared with its job (which may sleep in a pause).
  std::mutex mutex;
  // setStop notifies this variable so pauseUntilStopped can end a rate-limit pause early.
  std::condition_variable wake;
  bool stop = false;  // guarded by mutex

  // The flag is written under the lock and notified after the lock is released, so woken waiters
  // can take the mutex at once.
  void setStop(bool value) {
    {
      std::lock_guard lock(mutex);
      stop = value;
    }
    wake.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex);
    return stop;
  }
  // Waits up to `pause`; true when stop was requested or `cancel` fired meanwhile.
  bool pauseUntilStopped(std::chrono::milliseconds pause, const CancelToken& cancel) {
    // Waits in slices of at most 100 ms because the cancel token cannot notify this condition
    // variable, so cancellation is noticed within about 100 ms; the loop also absorbs spurious
    // wakeups. It ends on stop, cancellation or the deadline. Example: with a 60 s pause and no
    // stop, it returns false after 60 s and the caller retries; after a stop it returns true
    // within moments.
    const auto end = std::chrono::steady_clock::now() + pause;
    std::unique_lock lock(mutex);
    while (!stop && !cancel.cancelled()) {
      if (wake.wait_until(lock, std::min(end, std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(100))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= end) {
        break;
      }
    }
    return stop || cancel.cancelled();
  }

  // Runs `step` on the strand when the panel of `generation` is still there.
  void postFor(std::uint64_t generation, std::function<void(Workspace&)> step) {
    // The generation is compared when the step runs, not when it is posted, so steps of a job
    // whose panel was torn down in between are dropped.
    strand.post([generation, step = std::move(step)](Workspace& workspace) {
      if (workspace.assistantPanel().generation == generation) step(workspace);
    });
  }
  // Log lines from a job go through the generation check, so a torn-down run cannot write to the
  // log.
  void postLog(std::uint64_t generation, std::string place, std::string detail) {
    postFor(generation, [place = std::move(place), detail = std::move(detail)](Workspace& w) {
      w.logActivity(place, detail);
    });
  }
  void postProgress(std::uint64_t generation, std::string text) {
    postFor(generation, [text = std::move(text)](Workspace& w) {
      w.changeAssistantPanel([&](AssistantPanelState& panel) { panel.progress = text; });
    });
  }

  // The job inputs key is the panel generation as text, read from the workspace.
  static WorkspaceStrand::InputsKey generationKey() {
    return [](const Workspace& w) { return std::to_string(w.assistantPanel().generation); };
  }

  // The workspace shows the preview chosen in the panel, or none.
  static void syncShownPreview(Workspace& workspace) {
    // With no previews, any edited preview shown is cleared. Otherwise shownPreview is clamped to
    // the last index, so dropping previews after the chosen one still leaves a valid choice. The
    // workspace preview is replaced only when the source item or the byte buffer pointer differs;
    // equal contents in a different buffer still count as a change.
    const AssistantPanelState& panel = workspace.assistantPanel();
    if (panel.previews.empty()) {
      if (workspace.editedPreview()) workspace.setEditedPreview(std::nullopt);
      return;
    }
    const AssistantPreview& shown =
        panel.previews[std::min(panel.shownPreview, panel.previews.size() - 1)];
    const auto& current = workspace.editedPreview();
    if (current && current->sourceItemId == shown.sourceId &&
        current->output.bytes == shown.file.bytes) {
      return;
    }
    workspace.setEditedPreview(EditedImagePreview{
        shown.sourceId, MediaHandle{"", shown.file.bytes, shown.file.mimeType}});
  }

  // Cancels both job slots and raises the stop flag so a paused generative job ends as well. The
  // panel state is reset to defaults, keeping only the incremented generation, the new owner and
  // the operator name; the new generation makes postFor drop anything still queued for the old
  // panel. The flag stays raised until confirmGenerative lowers it for the next run.
  void teardown(Workspace& workspace, std::string owner) {
    strand.cancelJob(std::string(kSlot));
    strand.cancelJob(std::string(kCheckSlot));
    setStop(true);
    workspace.dropAssistantPreviews();
    workspace.changeAssistantPanel([&](AssistantPanelState& panel) {
      const std::uint64_t generation = panel.generation + 1;
      const std::string operatorName = panel.operatorName;
      panel = AssistantPanelState{};
      panel.generation = generation;
      panel.owner = std::move(owner);
      panel.operatorName = operatorName;
    });
    if (workspace.activePlace() != kOnDevicePlace) {
      workspace.setActivePlace(std::string(kOnDevicePlace));
    }
    syncShownPreview(workspace);
  }

  // Clears results of the last request but not the history, the running flag or the main job; only
  // the access check is cancelled, and the dropped pending request makes its applier a no-op.
  void clearResults(Workspace& workspace) {
    strand.cancelJob(std::string(kCheckSlot));
    workspace.dropAssistantPreviews();
    workspace.changeAssistantPanel([](AssistantPanelState& panel) {
      panel.pending.reset();
      panel.message.clear();
      panel.progress.clear();
      panel.collapsedSummary.clear();
      panel.applied.clear();
      panel.problems.clear();
      panel.focusEntry.reset();
    });
    syncShownPreview(workspace);
  }

  // Every message goes to the activity log as well unless `log` is false, which callers use when
  // they log a different text themselves.
  void setMessage(Workspace& workspace, std::string text, bool log = true) {
    if (log) workspace.logActivity(std::string(kOnDevicePlace), text);
    workspace.changeAssistantPanel(
        [&](AssistantPanelState& panel) { panel.message = std::move(text); });
  }

  // The summary replaces the history list while collapsed; assistantPanelJson offers the toggle
  // only when a summary or history exists.
  void collapse(Workspace& workspace, std::string summary) {
    workspace.changeAssistantPanel([&](AssistantPanelState& panel) {
      panel.collapsedSummary = std::move(summary);
      panel.collapsed = true;
    });
  }

  // Clears whichever draft composerText would show: the current item's own draft or, without a
  // current item, the whole batch draft.
  void clearDraft(Workspace& workspace) {
    if (const WorkspaceItem* current = workspace.currentItem()) {
      workspace.setFileAssistDraft(current->id, "");
    } else {
      workspace.setBatchAssistDraft({});
    }
  }

  // The draft is cleared only for a new request; while editing, the composer shows editingText
  // instead. With a valid editing index the entry is replaced in place, focused and editing ends;
  // otherwise the entry is appended. Either way the panel is expanded so the entry is visible.
  void addHistory(Workspace& workspace, HistoryEntry entry) {
    const bool editing = workspace.assistantPanel().editingIndex.has_value();
    if (!editing) clearDraft(workspace);
    workspace.changeAssistantPanel([&](AssistantPanelState& panel) {
      if (panel.editingIndex && *panel.editingIndex < panel.history.size()) {
        panel.history[*panel.editingIndex] = std::move(entry);
        panel.focusEntry = panel.editingIndex;
        panel.editingIndex.reset();
        panel.editingText.clear();
      } else {
        panel.history.push_back(std::move(entry));
      }
      panel.collapsed = false;
    });
  }

  // Clears all run flags and progress and returns the active place to on-device, which unlocks the
  // panel.
  void finishRun(Workspace& workspace) {
    workspace.changeAssistantPanel([](AssistantPanelState& panel) {
      panel.running = false;
      panel.generativeRun = false;
      panel.stopRequested = false;
      panel.progress.clear();
    });
    if (workspace.activePlace() != kOnDevicePlace) {
      workspace.setActivePlace(std::string(kOnDevicePlace));
    }
  }

  // Applies a meme or GIF patch to one item; a new meme starts at its trim start in "Trim".
  static void updateGif(Workspace& workspace, const std::string& id, const SettingsPatch& patch,
                        bool newMeme) {
    // Patches only this item; a new meme additionally switches the workspace to the "Trim" tab.
    workspace.applySettingsPatch(patch, std::vector<std::string>{id});
    if (newMeme) workspace.setTab("Trim");
  }

  void prepareGenerative(Workspace& workspace, const std::vector<const WorkspaceItem*>& items,
                         const std::string& prompt, const std::string& scope,
                         std::string_view reason);
  void runLocal(Workspace& workspace, const AssistantTargets& targets,
                const assistant::Interpretation& interpretation, const std::string& text);
  void reapply(Workspace& workspace, std::size_t index, const std::string& text, bool deletion);
};

// Stores the pending request and starts the access check in kCheckSlot. The prompt is stored
// trimmed, and scope records the selection the confirmation is valid for. The check sends only a
// status request; the job turns a missing transport, EngineError or any std::exception into
// failure text, so the applier always sets the check to either available or failed.
void AssistantRuns::Core::prepareGenerative(Workspace& workspace,
                                            const std::vector<const WorkspaceItem*>& items,
                                            const std::string& prompt, const std::string& scope,
                                            std::string_view reason) {
  PendingGenerative pending;
  for (const WorkspaceItem* item : items) {
    pending.sources.push_back(item->id);
    pending.names.push_back(item->name);
  }
  pending.prompt = trim(prompt);
  pending.scope = scope;
  pending.reason = std::string(reason);
  workspace.changeAssistantPanel([&](AssistantPanelState& panel) { panel.pending = pending; });
  workspace.setActivePlace(std::string(kOnDevicePlace));
  workspace.logActivity(
      std::string(kOnDevicePlace),
      "Checking generative edit access. Sent only a status request, without the prompt or media.");
  // The transport is copied into the job, so the job does not read services while it runs.
  const EditServiceTransport transport = services.editService;
  strand.startJob(workspace, std::string(kCheckSlot), generationKey(),
                  [transport](const CancelToken&) -> WorkspaceStrand::Applier {
                    std::string mode;
                    std::string failure;
                    try {
                      if (!transport) throw EngineError(std::string(kEditingUnavailableMessage));
                      mode = checkEditingStatus(transport);
                    } catch (const EngineError& error) {
                      failure = error.message();
                    } catch (const std::exception& error) {
                      failure = error.what();
                    }
                    return [mode, failure](Workspace& w) {
                      // A pending request dropped meanwhile by cancelGenerative, clearResults or
                      // teardown makes this result irrelevant, so it is ignored.
                      if (!w.assistantPanel().pending) return;
                      if (failure.empty()) {
                        w.changeAssistantPanel([&](AssistantPanelState& panel) {
                          panel.pending->check = EditCheck::kAvailable;
                          panel.pending->mode = mode;
                        });
                        w.logActivity(std::string(kOnDevicePlace),
                                      "Editing available (" + mode +
                                          "). Waiting for upload confirmation.");
                      } else {
                        w.changeAssistantPanel([&](AssistantPanelState& panel) {
                          panel.pending->check = EditCheck::kFailed;
                          panel.pending->failure = failure;
                        });
                        w.logActivity(std::string(kOnDevicePlace), failure);
                      }
                      w.setActivePlace(std::string(kOnDevicePlace));
                    };
                  });
}

// Only image targets become inputs; a selected video is skipped here. The panel is marked running
// before the job starts, and the generation, scope and batch flag are taken now so the applier can
// compare them with the workspace it later receives.
void AssistantRuns::Core::runLocal(Workspace& workspace, const AssistantTargets& targets,
                                   const assistant::Interpretation& interpretation,
                                   const std::string& text) {
  std::vector<TargetInput> inputs;
  for (const WorkspaceItem* item : targets.items) {
    if (isImage(*item)) inputs.push_back(inputOf(*item));
  }
  const bool settings = interpretation.kind == assistant::InterpretationKind::kSettings;
  workspace.logActivity(std::string(kOnDevicePlace),
                        settings ? "Encoding in the browser and measuring each result against the "
                                   "requested settings."
                                 : "Applying a local pixel edit. 0 API tokens.");
  workspace.changeAssistantPanel([](AssistantPanelState& panel) { panel.running = true; });
  const std::uint64_t generation = workspace.assistantPanel().generation;
  const std::string scope = scopeKeyOf(targets);
  const bool batch = targets.batch;
  auto self = shared_from_this();

  // One outcome per processed item: a size test, an edited file, or a failure; setAside marks a
  // cutout failure that is handed on to a generative edit instead of reported as a problem.
  struct Outcome {
    TargetInput input;
    std::optional<assistant::SizeTestResult> test;
    std::optional<assistant::EditedFile> file;
    std::optional<std::string> failure;
    bool setAside = false;
  };
  strand.startJob(
      workspace, std::string(kSlot), generationKey(),
      [self, inputs, interpretation, generation, scope, batch,
       text](const CancelToken& cancel) -> WorkspaceStrand::Applier {
        std::vector<Outcome> outcomes;
        bool cancelled = false;
        // Cancellation is checked before each item, so the item in progress finishes or aborts
        // through the EngineError abort path.
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          if (cancel.cancelled()) {
            cancelled = true;
            break;
          }
          self->postProgress(generation, batch ? "Checking image " + std::to_string(i + 1) +
                                                     " of " + std::to_string(inputs.size()) + "…"
                                               : std::string("Working…"));
          Outcome outcome{inputs[i], std::nullopt, std::nullopt, std::nullopt, false};
          const std::string& name = inputs[i].name;
          try {
            if (interpretation.kind == assistant::InterpretationKind::kSettings) {
              assistant::SizeTestResult test =
                  assistant::sizeLimitSearch(inputs[i].item, inputs[i].settings,
                                             interpretation.patch, interpretation.target, cancel);
              // Dropping the encoded output keeps only its measurements, so captured outcomes stay
              // small.
              test.output.reset();  // only its size is kept
              self->postLog(generation, std::string(kOnDevicePlace),
                            name + " → " + upper(wordOf(test.format)) + ", " +
                                std::to_string(test.width) + " × " + std::to_string(test.height) +
                                ", " + assistant::groupDigits(static_cast<double>(test.bytes)) +
                                " bytes.");
              outcome.test = std::move(test);
            } else {
              const auto kind = interpretation.kind == assistant::InterpretationKind::kCutout
                                    ? assistant::LocalEditKind::kCutout
                                    : assistant::LocalEditKind::kEnhance;
              assistant::EditedFile file = assistant::localEdit(inputs[i].item, kind, cancel);
              self->postLog(generation, std::string(kOnDevicePlace),
                            "Created " + file.name + " (" +
                                assistant::groupDigits(static_cast<double>(file.bytes->size())) +
                                " bytes).");
              outcome.file = std::move(file);
            }
          } catch (const assistant::CutoutFailure& failure) {
            self->postLog(generation, std::string(kOnDevicePlace), name + ": " + failure.message());
            outcome.failure = failure.message();
            outcome.setAside = true;
          } catch (const EngineError& failure) {
            // An abort ends the whole loop and the run is reported as cancelled rather than as a
            // problem for this item.
            if (failure.isAbort()) {
              cancelled = true;
              break;
            }
            self->postLog(generation, std::string(kOnDevicePlace), name + ": " + failure.message());
            outcome.failure = failure.message();
          }
          outcomes.push_back(std::move(outcome));
        }
        // A cancelled run only clears the running state. A settings run whose selection changed is
        // dropped completely. Otherwise an item yields a problem when its test failed, it was
        // removed, or its settings changed since the job started; the rest get their patch.
        // Records store changedFields against the settings after patching, so rewindFields can
        // undo exactly those fields. History grows only when at least one item applied and none
        // failed.
        return [self, outcomes, cancelled, interpretation, scope, batch, text](Workspace& w) {
          if (cancelled) {
            self->finishRun(w);
            return;
          }
          std::vector<AssistantProblem> problems;
          std::vector<const WorkspaceItem*> setAside;
          if (interpretation.kind == assistant::InterpretationKind::kSettings) {
            if (scopeKeyOf(assistantTargets(w)) != scope) {
              self->setMessage(w,
                               "Selection changed. Run the request again to apply settings to "
                               "the current selection.");
              self->finishRun(w);
              return;
            }
            std::vector<AppliedChange> applied;
            for (const Outcome& outcome : outcomes) {
              if (outcome.failure) {
                problems.push_back({outcome.input.name, *outcome.failure});
                continue;
              }
              const WorkspaceItem* item = w.findItem(outcome.input.id);
              if (!item || settingsKey(item->settings) != settingsKey(outcome.input.settings)) {
                problems.push_back(
                    {outcome.input.name,
                     "Settings changed during testing. Run the request again to test this image."});
                continue;
              }
              applied.push_back({outcome.input.id, outcome.input.name, outcome.input.settings,
                                 appliedTestOf(*outcome.test)});
            }
            std::vector<FileChangeRecord> records;
            for (const AppliedChange& change : applied) {
              w.applySettingsPatch(change.test.patch, std::vector<std::string>{change.id});
              if (const WorkspaceItem* item = w.findItem(change.id)) {
                records.push_back(
                    {change.id, change.before, changedFields(change.before, item->settings)});
              }
            }
            w.changeAssistantPanel([&](AssistantPanelState& panel) {
              panel.applied = applied;
              panel.appliedBatch = batch;
              panel.problems = problems;
            });
            if (!applied.empty() && problems.empty()) {
              AssistantEdit edit;
              edit.kind = "settings";
              edit.patch = interpretation.patch;
              edit.target = interpretation.target;
              self->addHistory(w, {settingsSummary(applied), text, edit, records});
            }
          } else {
            // For local edits, finished files become previews, set-aside items are looked up again
            // (removed ones drop out), and other failures become problems. A message appears only
            // when at least one preview was made, and the panel collapses only when nothing failed
            // or was set aside.
            std::size_t made = 0;
            for (const Outcome& outcome : outcomes) {
              if (outcome.file) {
                w.addAssistantPreview(AssistantPreview{
                    outcome.input.id, outcome.input.name, outcome.file->name,
                    MediaHandle{"", outcome.file->bytes, outcome.file->mimeType}});
                ++made;
              } else if (outcome.setAside) {
                if (const WorkspaceItem* item = w.findItem(outcome.input.id)) {
                  setAside.push_back(item);
                }
              } else if (outcome.failure) {
                problems.push_back({outcome.input.name, *outcome.failure});
              }
            }
            w.changeAssistantPanel([&](AssistantPanelState& panel) { panel.problems = problems; });
            syncShownPreview(w);
            if (made > 0) {
              self->setMessage(w, batch ? std::to_string(made) + " local previews ready."
                                        : std::string("Local edit ready."));
              if (setAside.empty() && problems.empty()) {
                self->collapse(w, batch ? std::to_string(made) + " edited previews ready to review"
                                        : std::string("Edited preview ready to review"));
              }
            }
          }
          // finishRun comes first so the panel is no longer running when set-aside items start
          // their access check and wait for confirmation.
          self->finishRun(w);
          if (!setAside.empty()) {
            self->prepareGenerative(w, setAside, text, scope, kCutoutReason);
          }
        };
      });
}

namespace {

// One history entry applied again to its items, from their rewound settings.
struct ReplayItem {
  TargetInput input;
};

// Throwing EngineError routes replay failures into the job's EngineError handler, which names the
// failing entry.
[[noreturn]] void failWith(std::string_view message) { throw EngineError(std::string(message)); }

// Replays one entry from the settings in `rewound` and writes the resulting settings back, so the
// next entry builds on this one. Settings entries redo the size search for each recorded file from
// its rewound settings and recompute the summary. Meme and GIF entries need exactly one video. Ids
// missing from `inputs` or `rewound` make at() throw std::out_of_range, which the job catches.
// Each record is rebuilt with the new before-settings and changed fields.
HistoryEntry replayEntry(const HistoryEntry& entry,
                         std::map<std::string, ConversionSettings>& rewound,
                         const std::map<std::string, TargetInput>& inputs,
                         const CancelToken& cancel) {
  HistoryEntry out = entry;
  out.files.clear();
  const AssistantEdit& edit = entry.edit;
  if (edit.kind == "settings") {
    std::vector<AppliedChange> changes;
    for (const FileChangeRecord& record : entry.files) {
      const TargetInput& input = inputs.at(record.id);
      if (input.kind != ItemKind::kImage) failWith("These settings need an image.");
      const ConversionSettings before = rewound.at(record.id);
      assistant::SizeTestResult test =
          assistant::sizeLimitSearch(input.item, before, edit.patch, edit.target, cancel);
      const ConversionSettings after =
          settingsAfterPatch(input.item.facts, before, test.patch);
      changes.push_back({record.id, input.name, before, appliedTestOf(test)});
      out.files.push_back({record.id, before, changedFields(before, after)});
      rewound[record.id] = after;
    }
    out.summary = settingsSummary(changes);
    return out;
  }
  // "meme" and "gif" work on exactly one video.
  if (entry.files.size() != 1 || inputs.at(entry.files.front().id).kind != ItemKind::kVideo) {
    failWith("Open the original video or animated GIF to replay these edits.");
  }
  const std::string id = entry.files.front().id;
  const TargetInput& input = inputs.at(id);
  const ConversionSettings before = rewound.at(id);
  SettingsPatch patch;
  if (edit.kind == "meme") {
    const assistant::MemePlan plan = assistant::memePlan(input.item.facts, before, edit.captions);
    patch = plan.patch;
    out.summary = plan.summary;
  } else {
    // A GIF command needs the settings produced by earlier entries to still give a GIF output, and
    // the command must still parse against them.
    if (!gifOutput(before)) failWith("A later request needs a GIF output from an earlier request.");
    const std::optional<meme::GifEdit> gif = meme::gifEditCommand(edit.command, input.item.facts,
                                                                  before);
    if (!gif) failWith("A later request needs a GIF output from an earlier request.");
    patch = gif->patch;
    out.summary = gif->summary;
  }
  const ConversionSettings after = settingsAfterPatch(input.item.facts, before, patch);
  out.files.push_back({id, before, changedFields(before, after)});
  rewound[id] = after;
  return out;
}

}  // namespace

void AssistantRuns::Core::reapply(Workspace& workspace, std::size_t index, const std::string& text,
                                  bool deletion) {
  // Nothing happens for an index outside the history.
  const AssistantPanelState& panel = workspace.assistantPanel();
  if (index >= panel.history.size()) return;
  const AssistantTargets targets = assistantTargets(workspace);
  const std::string scope = scopeKeyOf(targets);
  // remembered keeps the settings key of each target at the start, so the applier can refuse to
  // write if any target's settings changed while the job ran.
  std::map<std::string, std::string> remembered;
  std::map<std::string, TargetInput> inputs;
  std::map<std::string, ConversionSettings> rewound;
  for (const WorkspaceItem* item : targets.items) {
    remembered[item->id] = settingsKey(item->settings);
    inputs[item->id] = inputOf(*item);
    rewound[item->id] = item->settings;
  }
  workspace.changeAssistantPanel([](AssistantPanelState& p) {
    p.running = true;
    p.progress = "Reapplying requests…";
  });
  // fail shows the message and ends the run, clearing the running flag set just above.
  const auto fail = [&](const std::string& message) {
    setMessage(workspace, message);
    finishRun(workspace);
  };

  // Rewinds from the last entry down to the edited one, undoing each entry's recorded fields; the
  // idiom k-- > index visits size-1 down to index without unsigned wrap. Example: three entries
  // and index 1 visit 2, then 1. A record naming an item outside the current targets ends the
  // request, because its settings cannot be rebuilt.
  std::vector<HistoryEntry> history = workspace.assistantPanel().history;
  // Rewind from the last entry back to the one being changed.
  for (std::size_t k = history.size(); k-- > index;) {
    for (const FileChangeRecord& record : history[k].files) {
      if (!rewound.count(record.id)) {
        return fail("Select the files used by the original requests to replay them.");
      }
      rewound[record.id] = rewindFields(rewound[record.id], record);
    }
  }
  std::vector<HistoryEntry> replay;
  // When editing, the new text is reinterpreted: first as a GIF command, if the entry touched one
  // video whose rewound settings give a GIF output, then as a settings or meme request; anything
  // else cannot be replayed.
  if (!deletion) {
    HistoryEntry edited = history[index];
    std::vector<std::string> ids;
    for (const FileChangeRecord& record : edited.files) ids.push_back(record.id);
    AssistantEdit edit;
    bool matched = false;
    if (ids.size() == 1 && inputs.count(ids.front()) &&
        inputs[ids.front()].kind == ItemKind::kVideo && gifOutput(rewound[ids.front()])) {
      try {
        if (meme::gifEditCommand(text, inputs[ids.front()].item.facts, rewound[ids.front()])) {
          edit.kind = "gif";
          edit.command = text;
          matched = true;
        }
      } catch (const EngineError& error) {
        return fail(error.message());
      }
    }
    if (!matched) {
      const assistant::Interpretation interpretation = assistant::interpretPrompt(text);
      if (interpretation.kind == assistant::InterpretationKind::kSettings) {
        edit.kind = "settings";
        edit.patch = interpretation.patch;
        edit.target = interpretation.target;
      } else if (interpretation.kind == assistant::InterpretationKind::kMeme) {
        edit.kind = "meme";
        edit.captions = interpretation.captions;
      } else {
        return fail("This revision needs an editable GIF or export setting.");
      }
    }
    edited.request = text;
    edited.edit = edit;
    replay.push_back(std::move(edited));
  }
  // The entries after the edited one are replayed in their original order; `later` counts them for
  // the final message, e.g. editing entry 1 of 4 gives 2.
  for (std::size_t k = index + 1; k < history.size(); ++k) replay.push_back(history[k]);
  const std::size_t later = history.size() - index - 1;
  const std::uint64_t generation = workspace.assistantPanel().generation;
  auto self = shared_from_this();
  // The job is mutable so replayEntry can update the captured copy of rewound. It stops at the
  // first failure. An abort returns an applier that only ends the run. The edited entry's own
  // error is shown plainly; errors of later entries name the entry by request, or by summary when
  // it has none.
  strand.startJob(
      workspace, std::string(kSlot), generationKey(),
      [self, replay, rewound, inputs, deletion, generation, index, history, scope, remembered,
       later](const CancelToken& cancel) mutable -> WorkspaceStrand::Applier {
        std::vector<HistoryEntry> done;
        std::optional<std::string> failure;
        for (std::size_t i = 0; i < replay.size() && !failure; ++i) {
          try {
            done.push_back(replayEntry(replay[i], rewound, inputs, cancel));
          } catch (const EngineError& error) {
            if (error.isAbort()) return [self](Workspace& w) { self->finishRun(w); };
            const bool own = !deletion && i == 0;
            const HistoryEntry& entry = replay[i];
            failure = own ? error.message()
                          : "Couldn’t reapply “" +
                                (entry.request.empty() ? entry.summary : entry.request) + "”. " +
                                error.message();
          } catch (const std::out_of_range&) {
            failure = "Select the files used by the original requests to replay them.";
          }
        }
        // A failure only shows its message. The result is written only if the selection and every
        // target's settings are as at the start, since the replay was computed from them.
        return [self, done, rewound, failure, deletion, index, history, scope, remembered,
                later](Workspace& w) {
          if (failure) {
            self->setMessage(w, *failure);
            self->finishRun(w);
            return;
          }
          const AssistantTargets now = assistantTargets(w);
          bool unchanged = scopeKeyOf(now) == scope;
          for (const WorkspaceItem* item : now.items) {
            const auto it = remembered.find(item->id);
            if (it == remembered.end() || it->second != settingsKey(item->settings)) {
              unchanged = false;
            }
          }
          if (!unchanged) {
            self->setMessage(w,
                             "The files or settings changed while requests were being reapplied. "
                             "Try again.");
            self->finishRun(w);
            return;
          }
          // Replay: every item named in the records takes its final settings.
          std::set<std::string> named;
          // Every item named by a record from the edited index on receives its final rewound
          // settings; at() cannot throw here because the rewind loop already failed on any id
          // missing from rewound.
          for (std::size_t k = index; k < history.size(); ++k) {
            for (const FileChangeRecord& record : history[k].files) named.insert(record.id);
          }
          for (const std::string& id : named) {
            w.applySettingsPatch(SettingsPatch{}, std::vector<std::string>{id}, rewound.at(id));
          }
          // The new history keeps entries before the index and appends the replayed ones, so a
          // deletion drops the entry. Focus stays at the index, clamped to the last entry:
          // deleting entry 2 of 3 leaves two entries and focuses index 1.
          std::vector<HistoryEntry> next(history.begin(),
                                         history.begin() + static_cast<std::ptrdiff_t>(index));
          next.insert(next.end(), done.begin(), done.end());
          w.changeAssistantPanel([&](AssistantPanelState& panel) {
            panel.history = next;
            panel.editingIndex.reset();
            panel.editingText.clear();
            panel.focusEntry = next.empty() ? std::nullopt
                                            : std::optional<std::size_t>(
                                                  std::min(index, next.size() - 1));
          });
          std::string message = deletion ? "Request deleted." : "Request updated.";
          if (later > 0) {
            message += " Reapplied " + plural(later, " later request", " later requests") +
                       " in order.";
          }
          self->setMessage(w, message);
          self->finishRun(w);
        };
      });
  (void)generation;
}

// ---- Operations --------------------------------------------------------------------------------

AssistantRuns::AssistantRuns(WorkspaceStrand& strand, AssistantServices services)
    : core_(std::make_shared<Core>(strand, std::move(services))) {}

// The observer holds only a weak_ptr, so it does not keep Core alive, and it does nothing once
// Core is gone. On each call it copies the operator name into the panel if it differs, and tears
// the panel down when its owner no longer matches; afterwards both match, so further calls change
// nothing.
void AssistantRuns::attach() {
  std::weak_ptr<Core> weak = core_;
  const std::string operatorName = core_->services.operatorName;
  core_->strand.addObserver([weak, operatorName](Workspace& workspace) {
    const std::shared_ptr<Core> core = weak.lock();
    if (!core) return;
    if (workspace.assistantPanel().operatorName != operatorName) {
      workspace.changeAssistantPanel(
          [&](AssistantPanelState& panel) { panel.operatorName = operatorName; });
    }
    const std::string owner = panelOwnerOf(workspace);
    if (owner != workspace.assistantPanel().owner) core->teardown(workspace, owner);
  });
}

void AssistantRuns::setPrompt(Workspace& workspace, std::string text) {
  // The cut counts bytes, matching the composer's maxLength of 1000.
  if (text.size() > 1000) text.resize(1000);
  if (workspace.assistantPanel().editingIndex) {
    workspace.changeAssistantPanel([&](AssistantPanelState& panel) { panel.editingText = text; });
  } else if (const WorkspaceItem* current = workspace.currentItem()) {
    workspace.setFileAssistDraft(current->id, text);
  } else {
    BatchAssistDraft draft;
    draft.prompt = text;
    for (const WorkspaceItem* item : assistantTargets(workspace).items) draft.ids.push_back(item->id);
    workspace.setBatchAssistDraft(std::move(draft));
  }
  // Any typing clears the last results and expands the panel, so old previews and messages never
  // sit beside a new prompt.
  core_->clearResults(workspace);
  workspace.changeAssistantPanel([](AssistantPanelState& panel) { panel.collapsed = false; });
}

void AssistantRuns::runRequest(Workspace& workspace) {
  Core& core = *core_;
  // Locked panels and prompts that trim to nothing are ignored; after that, results are cleared
  // before any new message is shown.
  if (locked(workspace)) return;
  const std::string text = trim(composerText(workspace));
  if (text.empty()) return;
  core.clearResults(workspace);
  workspace.changeAssistantPanel([](AssistantPanelState& panel) { panel.collapsed = false; });
  workspace.logActivity(std::string(kOnDevicePlace), "Request “" + text + "”.");
  const AssistantTargets targets = assistantTargets(workspace);
  if (targets.items.empty()) {
    return core.setMessage(workspace, "Select an image or open a video to run this request.");
  }
  // While an entry is being edited, the request replaces that entry and all later ones are
  // replayed, instead of adding a new entry.
  if (const auto editing = workspace.assistantPanel().editingIndex) {
    return core.reapply(workspace, *editing, text, false);
  }
  // A single non-batch video whose output is already a GIF tries the text as a GIF command first.
  // A match is applied directly with no job, and its history record keeps the settings before and
  // the fields changed. When no command matches, the text falls through to general interpretation.
  const WorkspaceItem& first = *targets.items.front();
  if (!targets.batch && targets.items.size() == 1 && isVideo(first) &&
      gifOutput(first.settings)) {
    try {
      if (const std::optional<meme::GifEdit> edit =
              meme::gifEditCommand(text, factsOf(first), first.settings)) {
        const std::string id = first.id;
        const ConversionSettings before = first.settings;
        Core::updateGif(workspace, id, edit->patch, false);
        const ConversionSettings after = workspace.findItem(id)->settings;
        const ConversionSettings& values = edit->patch.values;
        // The message is picked by the patch contents: a background change first, then a color
        // replacement, otherwise framing. It is not logged; the command's summary is logged
        // instead.
        core.setMessage(
            workspace,
            values.outputBackground
                ? "GIF canvas background updated. It shows through transparent areas and padding."
            : values.colorEdit
                ? "GIF color replacement updated. It applies wherever the source color matches."
                : "GIF framing updated.",
            false);
        workspace.logActivity(std::string(kOnDevicePlace), edit->summary);
        AssistantEdit recorded;
        recorded.kind = "gif";
        recorded.command = text;
        core.addHistory(workspace,
                        {edit->summary, text, recorded, {{id, before, changedFields(before, after)}}});
        return;
      }
    } catch (const EngineError& error) {
      return core.setMessage(workspace, error.message());
    }
  }
  // The interpretation summary is logged before any branch, so even unknown requests leave a
  // trace.
  const assistant::Interpretation interpretation = assistant::interpretPrompt(text);
  workspace.logActivity(std::string(kOnDevicePlace),
                        assistant::summarizeInterpretation(interpretation));
  std::vector<const WorkspaceItem*> images;
  for (const WorkspaceItem* item : targets.items) {
    if (isImage(*item)) images.push_back(item);
  }
  // Unknown requests get examples; premium requests need at least one image and go to the access
  // check; memes need one individually opened video. All other kinds fall through to runLocal.
  switch (interpretation.kind) {
    case assistant::InterpretationKind::kUnknown:
      return core.setMessage(
          workspace, "Try “under 250 KB”, “enhance lighting”, or “replace the sky with a sunset”.");
    case assistant::InterpretationKind::kPremium:
      if (images.empty()) return core.setMessage(workspace, std::string(kNeedsImageMessage));
      return core.prepareGenerative(workspace, images, text, scopeKeyOf(targets), kCloudReason);
    case assistant::InterpretationKind::kMeme: {
      if (targets.batch || targets.items.size() != 1 || !isVideo(first)) {
        return core.setMessage(workspace,
                               "Open a video or animated GIF individually to make a GIF meme.");
      }
      try {
        const std::string id = first.id;
        const ConversionSettings before = first.settings;
        const assistant::MemePlan plan =
            assistant::memePlan(factsOf(first), first.settings, interpretation.captions);
        Core::updateGif(workspace, id, plan.patch, plan.newMeme);
        const ConversionSettings after = workspace.findItem(id)->settings;
        std::string message = "GIF meme ready to preview. You can change the captions in Layers.";
        // The plan reports when it shortened the selection, and the message then says how much was
        // used.
        if (plan.shortened) {
          message +=
              " Used the first 6 seconds of your selection. Adjust Trim to choose up to 15 "
              "seconds.";
        }
        AssistantEdit recorded;
        recorded.kind = "meme";
        recorded.captions = interpretation.captions;
        core.addHistory(workspace,
                        {plan.summary, text, recorded, {{id, before, changedFields(before, after)}}});
        core.setMessage(workspace, message);
      } catch (const EngineError& error) {
        core.setMessage(workspace, error.message());
      }
      return;
    }
    default:
      break;
  }
  // runLocal works on images only, so a selection of only videos stops here with a message.
  if (images.empty()) return core.setMessage(workspace, std::string(kNeedsImageMessage));
  core.runLocal(workspace, targets, interpretation, text);
}

void AssistantRuns::startEdit(Workspace& workspace, std::size_t index) {
  const AssistantPanelState& panel = workspace.assistantPanel();
  // Entries without request text cannot be edited, matching the `editable` flag in the JSON.
  if (locked(workspace) || index >= panel.history.size() || panel.history[index].request.empty()) {
    return;
  }
  const std::string request = panel.history[index].request;
  workspace.changeAssistantPanel([&](AssistantPanelState& p) {
    p.editingIndex = index;
    p.editingText = request;
    p.collapsed = false;
    p.focusEntry.reset();
  });
}

void AssistantRuns::cancelEdit(Workspace& workspace) {
  workspace.changeAssistantPanel([](AssistantPanelState& panel) {
    // Focus returns to the entry that was being edited; without an edit in progress the focus is
    // cleared.
    panel.focusEntry = panel.editingIndex;
    panel.editingIndex.reset();
    panel.editingText.clear();
  });
}

void AssistantRuns::deleteEntry(Workspace& workspace) {
  const auto editing = workspace.assistantPanel().editingIndex;
  // Deletion works only on the entry being edited; it reapplies with empty text and deletion set,
  // so later entries are replayed without it.
  if (!editing || locked(workspace)) return;
  core_->clearResults(workspace);
  core_->reapply(workspace, *editing, "", true);
}

void AssistantRuns::toggleCollapsed(Workspace& workspace) {
  // Blocked while editing, matching toggleDisabled in the JSON.
  if (workspace.assistantPanel().editingIndex) return;
  workspace.changeAssistantPanel([](AssistantPanelState& panel) {
    panel.collapsed = !panel.collapsed;
  });
}

void AssistantRuns::choosePreview(Workspace& workspace, std::size_t index) {
  // Out-of-range choices are ignored, so shownPreview is always a valid index when set here.
  if (index >= workspace.assistantPanel().previews.size()) return;
  workspace.changeAssistantPanel([&](AssistantPanelState& panel) { panel.shownPreview = index; });
  Core::syncShownPreview(workspace);
}

void AssistantRuns::discardPreviews(Workspace& workspace) {
  // Discarding also clears the summary and message and expands the panel, so the history is shown
  // again.
  if (locked(workspace)) return;
  workspace.dropAssistantPreviews();
  workspace.changeAssistantPanel([](AssistantPanelState& panel) {
    panel.collapsedSummary.clear();
    panel.message.clear();
    panel.collapsed = false;
  });
  Core::syncShownPreview(workspace);
}

void AssistantRuns::cancelGenerative(Workspace& workspace) {
  // Cancelling the check and dropping pending together makes the check's applier a no-op whether
  // or not it already finished.
  core_->strand.cancelJob(std::string(kCheckSlot));
  workspace.changeAssistantPanel([](AssistantPanelState& panel) { panel.pending.reset(); });
}

void AssistantRuns::stopEdits(Workspace& workspace) {
  // Stopping works only during a generative run. The job checks the flag before each image, so an
  // image already submitted still completes; setStop also wakes a rate-limit pause.
  if (!workspace.assistantPanel().generativeRun) return;
  workspace.changeAssistantPanel([](AssistantPanelState& panel) { panel.stopRequested = true; });
  core_->setStop(true);
}

void AssistantRuns::confirmGenerative(Workspace& workspace) {
  Core& core = *core_;
  const AssistantPanelState& panel = workspace.assistantPanel();
  // Confirmation needs an unlocked panel, a pending request whose check reported available, and
  // the same selection scope as when it was prepared.
  if (locked(workspace) || !panel.pending || panel.pending->check != EditCheck::kAvailable) return;
  const AssistantTargets targets = assistantTargets(workspace);
  if (scopeKeyOf(targets) != panel.pending->scope) return;
  // The request is copied and the preview count recorded before pending is reset; the applier
  // counts new previews from that number. Sources removed since preparing are skipped, so n can be
  // smaller than the number of names shown.
  const PendingGenerative request = *panel.pending;
  const std::size_t previewsBefore = panel.previews.size();
  std::vector<TargetInput> inputs;
  for (const std::string& id : request.sources) {
    if (const WorkspaceItem* item = workspace.findItem(id)) inputs.push_back(inputOf(*item));
  }
  workspace.changeAssistantPanel([](AssistantPanelState& p) {
    p.pending.reset();
    p.running = true;
    p.generativeRun = true;
    p.stopRequested = false;
  });
  // The stop flag left raised by teardown or an earlier stop is lowered before the new job starts.
  core.setStop(false);
  const bool batch = targets.batch;
  const std::uint64_t generation = workspace.assistantPanel().generation;
  auto self = core_;
  const EditServiceTransport transport = core.services.editService;
  const std::chrono::milliseconds pause = core.services.rateLimitPause;
  core.strand.startJob(
      workspace, std::string(kSlot), Core::generationKey(),
      [self, inputs, request, batch, generation, transport, pause,
       previewsBefore](const CancelToken& cancel) -> WorkspaceStrand::Applier {
        const std::size_t n = inputs.size();
        std::size_t attempted = 0;
        std::size_t problems = 0;
        // These callbacks pass log lines and active-place changes from editImage back through
        // postFor, so they are dropped after a teardown.
        const EditLog log = [&](std::string place, std::string detail) {
          self->postLog(generation, std::move(place), std::move(detail));
        };
        const EditPlace place = [&](std::string where) {
          self->postFor(generation, [where](Workspace& w) { w.setActivePlace(where); });
        };
        for (std::size_t i = 0; i < n; ++i) {
          if (self->stopped() || cancel.cancelled()) break;
          const std::string progress = batch ? "Editing image " + std::to_string(i + 1) + " of " +
                                                   std::to_string(n) + "…"
                                             : std::string("Editing image…");
          self->postProgress(generation, progress);
          const TargetInput& input = inputs[i];
          // Rate limits get one retry only in batch runs: the job posts a pause message, waits,
          // restores the progress text and tries once more. A single-image run, a stop already
          // requested, or a second rate limit rethrows into the outer handlers and becomes a
          // failure. A pause ended by stop or cancel breaks the loop without counting the image as
          // attempted.
          const auto attempt = [&] {
            return editImage(transport, input.item, request.prompt, request.mode, log, place,
                             cancel);
          };
          std::optional<EditedImage> edited;
          std::optional<std::string> failure;
          bool ended = false;
          try {
            try {
              edited = attempt();
            } catch (const RateLimitFailure&) {
              if (!batch || self->stopped()) throw;
              self->postProgress(generation,
                                 "Paused for the local server limit. Resuming in about a minute…");
              if (self->pauseUntilStopped(pause, cancel)) {
                ended = true;
              } else {
                self->postProgress(generation, progress);
                edited = attempt();
              }
            }
          } catch (const EngineError& error) {
            if (error.isAbort()) break;
            failure = error.message();
          } catch (const std::exception& error) {
            failure = error.what();
          }
          if (ended) break;
          // Each finished image becomes a preview at once and is shown, so results appear while
          // later images are still being edited.
          if (edited) {
            const EditedImage file = *edited;
            self->postFor(generation, [input, file](Workspace& w) {
              w.addAssistantPreview(AssistantPreview{input.id, input.name, file.name,
                                                     MediaHandle{"", file.bytes, "image/png"}});
              Core::syncShownPreview(w);
            });
          } else if (failure) {
            ++problems;
            const std::string message = *failure;
            self->postLog(generation, std::string(kOnDevicePlace), input.name + ": " + message);
            self->postFor(generation, [name = input.name, message](Workspace& w) {
              w.changeAssistantPanel(
                  [&](AssistantPanelState& panel) { panel.problems.push_back({name, message}); });
            });
          }
          // attempted counts images that reached a result or failure, and the applier reports the
          // rest as stopped before submission.
          ++attempted;
        }
        const bool cancelled = cancel.cancelled();
        // A cancelled run only clears the running state. Otherwise `made` is the growth of the
        // preview list since the start, floored at zero in case previews were dropped meanwhile.
        // The panel collapses only when every source produced a preview and no problems were
        // recorded.
        return [self, n, attempted, problems, previewsBefore, cancelled,
                mode = request.mode](Workspace& w) {
          if (!cancelled) {
            const std::size_t previews = w.assistantPanel().previews.size();
            const std::size_t made = previews > previewsBefore ? previews - previewsBefore : 0;
            std::string message = std::string(mode == "demo" ? "Grayscale demo" : "AI edit") +
                                  " · " + std::to_string(made) + " of " + std::to_string(n) +
                                  " ready";
            if (attempted < n) {
              message += " · " + std::to_string(n - attempted) + " stopped before submission";
            }
            self->setMessage(w, message, false);
            if (made == n && problems == 0 && w.assistantPanel().problems.empty()) {
              self->collapse(w, n == 1 ? std::string("Edited preview ready to review")
                                       : std::to_string(n) + " edited previews ready to review");
            }
          }
          self->finishRun(w);
        };
      });
}

// Runs off the strand, using blocking strand.call. First, on the strand, it copies the previews
// and marks the panel running; the versions are then added off the strand; finally the first
// `kept` previews are dropped, treating the accepted versions as the leading previews in order. A
// std::future_error from either call means the strand is gone, and the method returns quietly.
void AssistantRuns::keepPreviews(const CancelToken& closing) {
  Core& core = *core_;
  struct Plan {
    std::vector<MediaFile> files;
    bool batch = false;
  };
  std::optional<Plan> plan;
  try {
    plan = core.strand.call([](Workspace& workspace) -> std::optional<Plan> {
      const AssistantPanelState& panel = workspace.assistantPanel();
      // Nothing is kept without previews, while locked, or while a premium request waits, matching
      // keepDisabled in the JSON.
      if (panel.previews.empty() || locked(workspace) || panel.pending) return std::nullopt;
      Plan out;
      out.batch = workspace.batchEditorShown();
      for (const AssistantPreview& preview : panel.previews) {
        out.files.push_back({preview.fileName, "image/png", preview.file.bytes});
      }
      workspace.changeAssistantPanel([](AssistantPanelState& p) { p.running = true; });
      return out;
    });
  } catch (const std::future_error&) {
    return;
  }
  if (!plan) return;
  std::vector<std::string> accepted;
  std::optional<std::string> failure;
  try {
    accepted = addEditedVersionsOffStrand(core.strand, plan->files, plan->batch, closing);
  } catch (const EngineError& error) {
    failure = error.message();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Failures are shown without logging and only end the run; the previews stay so the user can
  // retry.
  try {
    core.strand.call([&](Workspace& workspace) {
      if (failure) {
        core.setMessage(workspace, *failure, false);
        core.finishRun(workspace);
        return;
      }
      // kept is capped by the current preview count, since previews can be dropped between the
      // calls; shownPreview is reset to 0 because earlier indices are no longer valid.
      const std::size_t kept = std::min(accepted.size(), workspace.assistantPanel().previews.size());
      std::vector<std::size_t> positions;
      for (std::size_t i = 0; i < kept; ++i) positions.push_back(i);
      if (kept > 0) workspace.dropAssistantPreviews(positions);
      workspace.changeAssistantPanel([](AssistantPanelState& p) { p.shownPreview = 0; });
      Core::syncShownPreview(workspace);
      const std::size_t left = workspace.assistantPanel().previews.size();
      // Leftover previews mean some versions were not accepted; they stay visible with a message,
      // and the panel collapses only when every preview was kept.
      if (left > 0) {
        core.setMessage(workspace,
                        std::to_string(kept) + " versions kept. " + std::to_string(left) +
                            " could not be added to the workspace.",
                        false);
      } else {
        core.setMessage(workspace,
                        kept == 1 ? std::string("Edited version kept.")
                                  : std::to_string(kept) + " edited versions selected for export.",
                        false);
        core.collapse(workspace, kept == 1 ? std::string("Edited version kept")
                                           : std::to_string(kept) + " edited versions kept");
      }
      core.finishRun(workspace);
    });
  } catch (const std::future_error&) {
    // Closed meanwhile.
  }
}

}  // namespace zezido::workspace
