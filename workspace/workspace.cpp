/*
 * Keeps the state of one editing session: the queue of items, the selection and editing view,
 * deletions that can still be undone, preview panels, download offers and the phase of intake and
 * export runs. Intake runs through beginIntake, admitFile, commitItem or recordIntakeFailure, then
 * endIntake. An export run goes through beginExportRun or beginCombinedExport, the per-item status
 * calls, optionally beginRunSave, then finishRun. enterPhase enforces these as a state machine
 * over idle, adding, exporting and saving. Media bytes become visible only through
 * services_.media: publish gives a handle an id, releaseHandle withdraws it, and replaced handles
 * are released first. Each mutating method ends with touch().
 */
#include "workspace/workspace.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/common/error.h"
#include "sources_output/destinations/save_loop.h"
#include "workspace/message_text.h"

namespace zezido::workspace {

// Gives the lowercase word that enterPhase puts in its error text; a value outside the four
// enumerators yields "unknown".
std::string_view phaseWord(Phase phase) {
  switch (phase) {
    case Phase::kIdle:
      return "idle";
    case Phase::kAdding:
      return "adding";
    case Phase::kExporting:
      return "exporting";
    case Phase::kSaving:
      return "saving";
  }
  return "unknown";
}

// For example, waitMessage(true, "changing settings") gives "Wait for the export to finish before
// changing settings."
std::string waitMessage(bool exporting, std::string_view doing) {
  return std::string(exporting ? "Wait for the export to finish before "
                               : "Wait for the files to finish adding before ") +
         std::string(doing) + ".";
}

// All three services are checked here because later methods dereference sources, media and clock
// without checking them again.
Workspace::Workspace(WorkspaceServices services) : services_(std::move(services)) {
  if (!services_.sources || !services_.media || !services_.clock) {
    throw std::invalid_argument("Workspace needs sources, media and clock services");
  }
  naming_ = defaultNaming();
}

// close() sets closed_, so an explicit close followed by destruction withdraws each handle only
// once.
Workspace::~Workspace() {
  if (!closed_) close();
}

// Builds a naming state from the service's default filename pattern and a value-initialised second
// member; removeItem uses it to reset naming when the queue empties.
naming::NamingState Workspace::defaultNaming() const {
  return naming::NamingState{services_.defaultFilenamePattern, {}};
}

// ---- Derived values ----------------------------------------------------------------------------

const WorkspaceItem* Workspace::findItem(const std::string& id) const {
  // Linear scan. The returned pointer points into items_, so any insertion into or erasure from
  // items_ makes it dangling.
  for (const WorkspaceItem& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Returns items_.size() as the not-found value, and callers compare against that size rather than
// a special constant.
std::size_t Workspace::indexOf(const std::string& id) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].id == id) return i;
  }
  return items_.size();
}

// Linear search, so selectedItems costs items times selected ids.
bool Workspace::isSelected(const std::string& id) const {
  return std::find(selected_.begin(), selected_.end(), id) != selected_.end();
}

// The result follows queue order, not the order in which ids were selected.
std::vector<const WorkspaceItem*> Workspace::selectedItems() const {
  std::vector<const WorkspaceItem*> out;
  for (const WorkspaceItem& item : items_) {
    if (isSelected(item.id)) out.push_back(&item);
  }
  return out;
}

// The batch editor shows only while a batch session is on and no single item is open for editing.
bool Workspace::batchEditorShown() const { return batchSession_ && !editing_; }

// An open editor wins. Otherwise exactly one selected id counts as current only outside a batch
// session: with one id selected and batchSession_ true, this returns nullptr.
const WorkspaceItem* Workspace::currentItem() const {
  if (editing_) return findItem(*editing_);
  if (!batchSession_ && selected_.size() == 1) return findItem(selected_.front());
  return nullptr;
}

// Settings and format questions act on the current item alone when there is one, otherwise on
// every selected item.
std::vector<const WorkspaceItem*> Workspace::targetItems() const {
  if (const WorkspaceItem* current = currentItem()) return {current};
  return selectedItems();
}

// Gives nullopt for no targets or for mixed formats. If all targets leave format unset, first is
// nullopt and every comparison matches, so the result is also nullopt.
std::optional<OutputFormat> Workspace::commonFormat() const {
  const std::vector<const WorkspaceItem*> targets = targetItems();
  if (targets.empty()) return std::nullopt;
  const std::optional<OutputFormat> first = targets.front()->settings.format;
  for (const WorkspaceItem* item : targets) {
    if (item->settings.format != first) return std::nullopt;
  }
  return first;
}

// Unlike commonFormat, this does not check that the selection agrees: it shows the first selected
// item's settings in queue order.
std::optional<ConversionSettings> Workspace::panelSettings() const {
  if (const WorkspaceItem* current = currentItem()) return current->settings;
  const std::vector<const WorkspaceItem*> chosen = selectedItems();
  if (chosen.empty()) return std::nullopt;
  return chosen.front()->settings;
}

// An open single item rules out image-batch mode. Otherwise at least two selected items are
// needed, and all must be images.
bool Workspace::imageBatch() const {
  if (currentItem()) return false;
  const std::vector<const WorkspaceItem*> chosen = selectedItems();
  return chosen.size() >= 2 &&
         std::all_of(chosen.begin(), chosen.end(),
                     [](const WorkspaceItem* item) { return item->kind == ItemKind::kImage; });
}

// Combining needs an image batch, neither individual slides nor join-selected, and one shared
// format among MP4, WebM and GIF. A batch with mixed formats never combines.
bool Workspace::combineImagesMode() const {
  if (!imageBatch() || join_.individualSlides || join_.joinSelected) return false;
  const std::optional<OutputFormat> format = commonFormat();
  return format && (*format == OutputFormat::kMp4 || *format == OutputFormat::kWebm ||
                    *format == OutputFormat::kGif);
}

// Items waiting in the undo window still hold their bytes, so a deletion frees budget only once
// expireDeletions finalises it.
std::int64_t Workspace::bytesInUse() const {
  std::int64_t total = 0;
  for (const WorkspaceItem& item : items_) {
    if (item.file.bytes) total += static_cast<std::int64_t>(item.file.bytes->size());
  }
  for (const PendingDeletion& entry : pending_) {
    if (entry.item.file.bytes) total += static_cast<std::int64_t>(entry.item.file.bytes->size());
  }
  return total;
}

// message_ gets a copy before the string is moved into fail, so both keep the text.
void Workspace::refuse(std::string reason) {
  message_ = reason;
  touch();
  fail(std::move(reason));
}

// Does nothing when idle. exporting() chooses between the export wording and the adding wording.
void Workspace::refuseWhileExportingOrBusy(std::string_view doing) {
  if (exportingOrBusy()) refuse(waitMessage(exporting(), doing));
}

// Two checks must both pass: phase_ must be in from, where an empty list allows any phase, and the
// fixed table must allow the move. For example, going from adding to exporting throws "workspace
// phase cannot go from adding to exporting".
void Workspace::enterPhase(Phase next, std::initializer_list<Phase> from) {
  bool allowed = from.size() == 0 || std::find(from.begin(), from.end(), phase_) != from.end();
  switch (phase_) {
    case Phase::kIdle:
      allowed = allowed && (next == Phase::kAdding || next == Phase::kExporting);
      break;
    case Phase::kAdding:
      allowed = allowed && next == Phase::kIdle;
      break;
    case Phase::kExporting:
      allowed = allowed && (next == Phase::kSaving || next == Phase::kIdle);
      break;
    case Phase::kSaving:
      allowed = allowed && next == Phase::kIdle;
      break;
  }
  if (!allowed) {
    throw std::logic_error("workspace phase cannot go from " + std::string(phaseWord(phase_)) +
                           " to " + std::string(phaseWord(next)));
  }
  // A new run starts with cancelRequested_ cleared; otherwise a cancel from an earlier run would
  // mark this run's failures as cancelled in itemFailed.
  if (phase_ == Phase::kIdle && next == Phase::kExporting) cancelRequested_ = false;
  phase_ = next;
  touch();
}

// Mutable counterpart of findItem, with the same rule that the pointer is invalidated when items_
// changes size.
WorkspaceItem* Workspace::itemAt(const std::string& id) {
  const std::size_t index = indexOf(id);
  return index == items_.size() ? nullptr : &items_[index];
}

// Pending deletions count, because their tokens are released only when finalizeDeletion runs.
bool Workspace::tokenHeld(const std::string& token) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const WorkspaceItem& item) { return item.sourceToken == token; }) ||
         std::any_of(pending_.begin(), pending_.end(),
                     [&](const PendingDeletion& entry) { return entry.item.sourceToken == token; });
}

// Only switches the batch session on when more than one item is selected; it never turns it off.
void Workspace::settleBatchSession() {
  if (selected_.size() > 1) batchSession_ = true;
}

// ---- Handles
// -------------------------------------------------------------------------------------

void Workspace::publish(MediaHandle& handle, const std::string& downloadName) {
  // Skips empty handles and handles that already carry an id, so calling publish twice on one
  // handle publishes it once.
  if (handle.empty() || !handle.id.empty()) return;
  handle.id = services_.media->publish(handle.bytes, handle.mimeType, downloadName);
}

// The handle is reset even when it was never published, so the bytes it held are dropped as well.
void Workspace::releaseHandle(MediaHandle& handle) {
  if (!handle.id.empty()) services_.media->withdraw(handle.id);
  handle = {};
}

// A failed release is swallowed so that removal and closing carry on for the remaining handles.
void Workspace::releaseToken(const std::string& token) {
  try {
    services_.sources->releaseSource(token);
  } catch (const std::exception&) {
    // Releasing is best effort: the host forgets tokens when the process ends anyway.
  }
}

// The token is reset after release, so calling this again on the same item does not release the
// source twice. The item itself stays wherever it is held.
void Workspace::releaseItem(WorkspaceItem& item) {
  if (item.sourceToken) releaseToken(*item.sourceToken);
  item.sourceToken.reset();
  releaseHandle(item.preview);
  releaseHandle(item.thumbnail);
  if (item.result) releaseHandle(item.result->url);
  item.result.reset();
}

// ---- Intake
// --------------------------------------------------------------------------------------

void Workspace::beginIntake(IntakeLines lines) {
  // The busy check comes before enterPhase, so a second intake gets the wait message instead of a
  // logic_error from the phase table.
  refuseWhileExportingOrBusy("adding files");
  enterPhase(Phase::kAdding);
  intakeLines_ = lines;
  intakeFailures_.clear();
  intakeAdmitting_ = false;
  intakeAccepted_ = false;
  message_.clear();
  touch();
}

// intakeAdmitting_ is set before the budget check, so even an over-budget file makes endIntake
// close the single-item editor. The wording that mentions undo is chosen when deletions in the
// undo window are holding bytes that count toward the budget.
void Workspace::admitFile(std::int64_t sizeBytes) {
  if (phase_ != Phase::kAdding) throw std::logic_error("admitFile outside an intake");
  intakeAdmitting_ = true;
  if (bytesInUse() + sizeBytes > kSessionByteBudget) {
    fail(std::string(pending_.empty() ? kBudgetMessage : kBudgetWithUndoMessage));
  }
}

// Assigns a fresh id and publishes preview and thumbnail under the file name. The new item is
// appended to both the queue and the selection, so the second committed file starts a batch
// session.
std::string Workspace::commitItem(WorkspaceItem item,
                                  const std::optional<std::string>& sourceToken) {
  if (phase_ != Phase::kAdding) throw std::logic_error("commitItem outside an intake");
  item.id = makeItemId();
  item.sourceToken = sourceToken;
  publish(item.preview, item.name);
  publish(item.thumbnail, item.name);
  std::string id = item.id;
  items_.push_back(std::move(item));
  selected_.push_back(id);
  settleBatchSession();
  intakeAccepted_ = true;
  touch();
  return id;
}

// Each failure becomes a "name: error" line that is also appended to message_, so the user sees
// failures while the intake is still running.
void Workspace::recordIntakeFailure(const std::string& fileName, const std::string& errorText) {
  if (phase_ != Phase::kAdding) throw std::logic_error("recordIntakeFailure outside an intake");
  intakeFailures_.push_back(fileName + ": " + errorText);
  message_ += intakeFailures_.back() + "\n";
  touch();
}

// Only an intake may end here. A given failure replaces the message. In joined mode, the message
// is rebuilt from the trimmed failure lines alone. Otherwise message_ keeps what accumulated
// during the intake.
void Workspace::endIntake(std::optional<std::string> failure) {
  enterPhase(Phase::kIdle, {Phase::kAdding});
  if (intakeAdmitting_) editing_.reset();
  if (intakeAccepted_) addPanelOpen_ = false;
  if (failure) {
    message_ = std::move(*failure);
  } else if (intakeLines_ == IntakeLines::kJoined) {
    // The list's own lines, whatever else was said meanwhile (a refused second intake).
    std::vector<std::string> lines;
    for (const std::string& line : intakeFailures_) lines.push_back(trimmed(line));
    message_ = joinLines(lines);
  }
  intakeFailures_.clear();
  touch();
}

// ids and configured stay parallel by index. Accepted ids that are no longer in the queue are
// skipped in both, so later steps pair each id with its own configured entry.
void Workspace::settleScenario(const scenarios::Scenario& scenario,
                               const std::vector<std::string>& accepted, std::size_t fileCount) {
  std::vector<std::string> ids;
  std::vector<scenarios::ScenarioItem> configured;
  for (const std::string& id : accepted) {
    const WorkspaceItem* item = findItem(id);
    if (item == nullptr) continue;
    ids.push_back(id);
    configured.push_back(scenarios::ScenarioItem{std::string(wordOf(item->kind)),
                                                 item->duration, item->settings, item->cursor});
  }
  // configureScenario edits the configured entries in place; their settings and cursors are
  // written back below.
  scenarios::configureScenario(scenario, configured,
                               scenarios::scenarioAudioFormat(services_.capabilities));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Using applySettingsPatch with a replacement also clears each item's old result, error and
    // estimate, and refuses during an export. Its cursor clamp is then overwritten by the
    // scenario's own cursor.
    applySettingsPatch(SettingsPatch{}, std::vector<std::string>{ids[i]}, configured[i].settings);
    if (WorkspaceItem* item = itemAt(ids[i])) item->cursor = configured[i].cursor;
  }
  if (scenario.sequence) {
    sequence_ = SequenceDefaults{scenario.sequence->seconds,
                                 std::string(scenario.sequence->background),
                                 scenario.sequence->transparent, scenario.sequence->fps};
  }
  // The selection becomes exactly the accepted items, and the editor closes, only when at least
  // one was accepted.
  if (!ids.empty()) {
    editing_.reset();
    selected_ = ids;
    settleBatchSession();
  }
  // One accepted item gets a per-file assistant draft. Several share one batch draft that records
  // their ids.
  if (!scenario.assistPrompt.empty() && !ids.empty()) {
    if (ids.size() == 1) {
      fileAssistDrafts_[ids.front()] = std::string(scenario.assistPrompt);
    } else {
      batchAssistDraft_ = BatchAssistDraft{std::string(scenario.assistPrompt), ids};
    }
  }
  message_ += scenarios::loadedMessage(scenario, ids.size(), fileCount);
  touch();
}

// With nothing accepted, the view recorded in before is restored and fail gets the current
// message, or the standard one when there is none.
void Workspace::settleEditedVersions(const std::vector<std::string>& accepted, bool batch,
                                     const ViewMark& before) {
  if (accepted.empty()) {
    editing_ = before.editing;
    selected_ = before.selected;
    touch();
    fail(message_.empty() ? std::string(kEditedVersionsMessage) : message_);
  }
  // A batch result replaces the selection, while a single result opens the first accepted item for
  // editing.
  if (batch) {
    selected_ = accepted;
  } else {
    editing_ = accepted.front();
  }
  settleBatchSession();
  touch();
}

// ---- Selection and views
// -------------------------------------------------------------------------

void Workspace::editItem(const std::string& id) {
  // Checks run in order: busy, a drag in progress, then a missing item. The first one that applies
  // sets the message.
  refuseWhileExportingOrBusy("editing a file");
  if (drag_) refuse("Finish moving the file before editing one.");
  if (!findItem(id)) refuse(std::string(kItemGoneMessage));
  editing_ = id;
  touch();
}

// Leaving single-item editing turns the batch view on whenever the queue has items, whatever the
// selection size.
void Workspace::backToBatch() {
  editing_.reset();
  batchSession_ = !items_.empty();
  touch();
}

// Selecting again removes the id. keepBatch holds the batch session even when zero or one item
// stays selected.
void Workspace::toggleSelected(const std::string& id, bool keepBatch) {
  if (!findItem(id)) refuse(std::string(kItemGoneMessage));
  auto found = std::find(selected_.begin(), selected_.end(), id);
  if (found != selected_.end()) {
    selected_.erase(found);
  } else {
    selected_.push_back(id);
  }
  // Without keepBatch, the session follows the count: two or more selected ids keep batch mode.
  batchSession_ = keepBatch || selected_.size() > 1;
  editing_.reset();
  touch();
}

// all_of is true for an empty queue, so on an empty queue the selection is just cleared. Otherwise
// a full selection is cleared, and anything less selects every item in queue order with no
// duplicates.
void Workspace::selectAllOrNone() {
  const bool all = std::all_of(items_.begin(), items_.end(),
                               [&](const WorkspaceItem& item) { return isSelected(item.id); });
  selected_.clear();
  if (!all) {
    for (const WorkspaceItem& item : items_) selected_.push_back(item.id);
  }
  editing_.reset();
  settleBatchSession();
  touch();
}

// The manage-batch flag is kept until finishFileSelection reads it.
void Workspace::openFiles(bool manageBatch) {
  showFiles_ = true;
  managingBatch_ = manageBatch;
  touch();
}

void Workspace::closeFiles() {
  showFiles_ = false;
  touch();
}

// The batch session stays on if the picker was opened to manage the batch, even with one item
// chosen.
void Workspace::finishFileSelection() {
  showFiles_ = false;
  batchSession_ = managingBatch_ || selected_.size() > 1;
  managingBatch_ = false;
  editing_.reset();
  touch();
}

// The current message is remembered as the panel's baseline when it opens.
void Workspace::openAddPanel() {
  refuseWhileExportingOrBusy("adding files");
  addPanelOpen_ = true;
  addPanelBaseline_ = message_;
  touch();
}

void Workspace::closeAddPanel() {
  // The panel cannot be dismissed while files are being added.
  if (busy()) refuse(waitMessage(false, "closing the add panel"));
  addPanelOpen_ = false;
  touch();
}

void Workspace::setTab(std::string tab) {
  tab_ = std::move(tab);
  touch();
}

void Workspace::setSaveDocked(bool docked) {
  saveDocked_ = docked;
  touch();
}

void Workspace::setLogOpen(bool open) {
  logOpen_ = open;
  touch();
}

// Only an existing item can be dragged, and not while busy. editItem refuses while drag_ is set.
void Workspace::startDrag(const std::string& id) {
  refuseWhileExportingOrBusy("reordering files");
  if (!findItem(id)) refuse(std::string(kItemGoneMessage));
  drag_ = id;
  touch();
}

void Workspace::endDrag() {
  drag_.reset();
  touch();
}

// ---- Queue
// ---------------------------------------------------------------------------------------

void Workspace::moveItem(const std::string& id, const std::string& targetId) {
  // Both indexes are taken before the erase. With A,B,C, moving A onto C gives from 0 and to 2,
  // and the result is B,C,A. Moving C onto A gives from 2 and to 0, and the result is C,A,B. A
  // moved item lands after the target when moving down and before it when moving up.
  refuseWhileExportingOrBusy("reordering files");
  const std::size_t from = indexOf(id);
  const std::size_t to = indexOf(targetId);
  if (from == items_.size() || to == items_.size()) refuse(std::string(kItemGoneMessage));
  if (from == to) return;  // already in place
  WorkspaceItem moved = std::move(items_[from]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(from));
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
  touch();
}

void Workspace::dropItemPanels(const std::string& id) {
  fileAssistDrafts_.erase(id);
  savedPanels_.erase(id);
  // The item's name override stays in the naming state: it no longer matches any item, and the
  // naming state is renewed when the queue empties.
}

void Workspace::removeItem(const std::string& id) {
  // While a run exports, its items stay: each is converted as the user started it.
  refuseWhileExportingOrBusy("removing files");
  // The index is read first because the batch path records neighbours by position.
  const std::size_t index = indexOf(id);
  if (index == items_.size()) refuse(std::string(kItemGoneMessage));
  // A drag of the removed item is ended.
  if (drag_ == id) drag_.reset();
  // An edited image of an item that leaves would otherwise block exporting with nothing to show.
  if (editedPreview_ && editedPreview_->sourceItemId == id) setEditedPreview(std::nullopt);

  // In the batch editor, removal is a soft delete: the item moves to pending_ with its bytes and
  // handles intact. Its neighbours, selection and deadline are recorded so that undoDeletion can
  // put it back.
  if (batchEditorShown()) {
    PendingDeletion entry;
    entry.formerIndex = index;
    if (index > 0) entry.beforeId = items_[index - 1].id;
    if (index + 1 < items_.size()) entry.afterId = items_[index + 1].id;
    entry.wasSelected = isSelected(id);
    // The undo window is counted from now, and expireDeletions finalises the entry once the clock
    // reaches this deadline.
    entry.deadlineMs = services_.clock->nowMs() + kUndoWindowMs;
    entry.item = std::move(items_[index]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    std::erase(selected_, id);
    savedPanels_.erase(std::string(kBatchPanelKey));
    pending_.push_back(std::move(entry));
    touch();
    return;
  }

  // Whether the item was current must be known before the erase, because currentItem cannot find
  // it afterwards.
  const WorkspaceItem* current = currentItem();
  const bool wasCurrent = current && current->id == id;
  WorkspaceItem removed = std::move(items_[index]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  std::erase(selected_, id);
  // Outside the batch editor, removal is final: handles are withdrawn, the token is released and
  // per-item panels are dropped.
  releaseItem(removed);
  dropItemPanels(id);
  savedPanels_.erase(std::string(kBatchPanelKey));
  const bool empty = items_.empty();
  // An empty queue resets the session: saved panels, the activity log, naming, the combined
  // output, join selection, the batch draft, the message and the tab.
  if (empty) {
    savedPanels_.clear();
    activity_.clear();
    logOpen_ = false;
    naming_ = defaultNaming();
  }
  // Removing the open item, or the last one, closes the editor. batchSession_ ends up false only
  // when the queue is empty.
  if (wasCurrent || empty) {
    editing_.reset();
    batchSession_ = !items_.empty();
  }
  if (empty) {
    setCombined(std::nullopt);
    join_.joinSelected = false;
    batchAssistDraft_ = {};
    message_.clear();
    tab_ = std::string(kDefaultTab);
  }
  touch();
}

// pending_ works as a stack, so the most recent deletion comes back first.
void Workspace::undoDeletion() {
  if (pending_.empty()) refuse(std::string(kNothingToUndoMessage));
  refuseWhileExportingOrBusy("undoing a deletion");
  PendingDeletion entry = std::move(pending_.back());
  pending_.pop_back();
  // The item goes back before its old successor if that is still queued. Failing that, it goes
  // after its old predecessor. Failing both, it goes to its former index, limited to the queue
  // length. For example, if B is removed from A,B,C and C is removed later, undoing B puts it
  // after A.
  std::size_t at = 0;
  if (entry.afterId && indexOf(*entry.afterId) < items_.size()) {
    at = indexOf(*entry.afterId);
  } else if (entry.beforeId && indexOf(*entry.beforeId) < items_.size()) {
    at = indexOf(*entry.beforeId) + 1;
  } else {
    at = std::min(entry.formerIndex, items_.size());
  }
  const std::string id = entry.item.id;
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry.item));
  // A restored selection is appended, so it lands at the end of selected_ rather than in its old
  // place.
  if (entry.wasSelected) selected_.push_back(id);
  settleBatchSession();
  touch();
}

// Only the newest pending deletion's notice is marked dismissed.
void Workspace::dismissDeletionNotice() {
  if (pending_.empty()) return;
  pending_.back().noticeDismissed = true;
  touch();
}

// Finishes a soft delete: handles and token are released and the per-item panels are dropped.
void Workspace::finalizeDeletion(PendingDeletion& entry) {
  releaseItem(entry.item);
  dropItemPanels(entry.item.id);
}

// Deadlines are inclusive, so an entry whose deadline equals now is finalised. Download offers
// whose release time has come are withdrawn in the same pass. touch runs only if something
// changed.
void Workspace::expireDeletions() {
  const std::int64_t now = services_.clock->nowMs();
  bool changed = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->deadlineMs <= now) {
      PendingDeletion entry = std::move(*it);
      it = pending_.erase(it);
      finalizeDeletion(entry);
      changed = true;
    } else {
      ++it;
    }
  }
  for (auto it = downloads_.begin(); it != downloads_.end();) {
    if (it->releaseAtMs <= now) {
      services_.media->withdraw(it->mediaId);
      it = downloads_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) touch();
}

// The earliest deadline across deletions and download offers, so that a caller can schedule a
// single wake-up for expireDeletions. nullopt means nothing is waiting.
std::optional<std::int64_t> Workspace::nextDeletionDeadlineMs() const {
  std::optional<std::int64_t> next;
  for (const PendingDeletion& entry : pending_) {
    if (!next || entry.deadlineMs < *next) next = entry.deadlineMs;
  }
  for (const DownloadOffer& offer : downloads_) {
    if (!next || offer.releaseAtMs < *next) next = offer.releaseAtMs;
  }
  return next;
}

// ---- Settings
// --------------------------------------------------------------------------------------

void Workspace::applySettingsPatch(const SettingsPatch& patch,
                                   const std::optional<std::vector<std::string>>& targets,
                                   const std::optional<ConversionSettings>& replacement) {
  // A run converts its items with the settings they had when it started.
  if (exporting()) refuse(waitMessage(true, "changing settings"));
  // Explicit targets are filtered to items still present. Refusal comes only when every given id
  // is gone. An explicitly empty list falls through to the nothing-selected refusal.
  std::vector<std::string> ids;
  if (targets) {
    for (const std::string& id : *targets) {
      if (findItem(id)) ids.push_back(id);
    }
    if (ids.empty() && !targets->empty()) refuse(std::string(kItemGoneMessage));
  } else {
    for (const WorkspaceItem* item : targetItems()) ids.push_back(item->id);
  }
  if (ids.empty()) refuse(std::string(kNothingSelectedForSettingsMessage));

  // In combine-images mode every image is fitted into the first target's frame.
  std::optional<TargetFrame> referenceFrame;
  // The reference frame comes from the first target's settings before any target changes. A frame
  // computation that throws EngineError leaves it empty.
  if (combineImagesMode()) {
    if (const WorkspaceItem* first = findItem(ids.front())) {
      try {
        referenceFrame = targetFrame(factsOf(*first), first->settings);
      } catch (const EngineError&) {
        referenceFrame.reset();  // an invalid frame is refused later by the export checks
      }
    }
  }

  // The raw patch values decide below how each cursor moves.
  const ConversionSettings& values = patch.values;
  for (const std::string& id : ids) {
    const std::size_t index = indexOf(id);
    if (index == items_.size()) continue;
    WorkspaceItem& item = items_[index];
    // Any settings change makes the old output stale, so the result is withdrawn and status
    // returns to ready.
    if (item.result) releaseHandle(item.result->url);
    item.result.reset();
    item.error.reset();
    item.estimate.reset();
    item.status = ItemStatus::kReady;
    // A full replacement takes precedence over the patch, and the patch is then ignored for
    // settings.
    item.settings = replacement
                        ? *replacement
                        : settingsAfterPatch(factsOf(item), item.settings, patch, referenceFrame);
    const ConversionSettings& next = item.settings;
    const double start = next.start.value_or(0);
    // A replaced item's cursor is clamped into [start, end], where end defaults to the duration
    // and is never below start. With start 2, no end, duration 10 and cursor 12, the cursor
    // becomes 10.
    if (replacement) {
      const double end = std::max(start, next.end.value_or(item.duration));
      item.cursor = std::clamp(item.cursor, start, end);
    }
    if (values.frameTime && next.framePosition == FramePosition::kTime) {
      item.cursor = *values.frameTime;
    }
    // A frame number becomes seconds through the item's frame rate: frame 48 at 24 fps gives 2.0.
    // Items with no or zero frame rate are skipped.
    if (values.frameNumber && item.frameRate && *item.frameRate > 0 &&
        next.framePosition == FramePosition::kNumber) {
      item.cursor = static_cast<double>(*values.frameNumber) / *item.frameRate;
    }
    // Later assignments win: an end value beats a start value, which beats the frame values.
    if (values.start) item.cursor = *values.start;
    // The cursor goes 0.05 s before the new end, but not before start: an end of 5 gives 4.95,
    // while start 5 with end 5.02 gives 5.
    if (values.end) item.cursor = std::max(start, *values.end - 0.05);
  }
  touch();
}

void Workspace::setSequenceSeconds(const std::string& id, std::optional<double> seconds) {
  // The duration is stored for any item, but only images exported as join videos lose their
  // previous output.
  refuseWhileExportingOrBusy("changing an image’s duration");
  const std::size_t index = indexOf(id);
  if (index == items_.size()) refuse(std::string(kItemGoneMessage));
  WorkspaceItem& item = items_[index];
  item.sequenceSeconds = seconds;
  // A new duration changes a still's own video, so its last result no longer stands for it.
  const std::optional<OutputFormat> format = item.settings.format;
  if (item.kind == ItemKind::kImage && format && isJoinVideo(*format)) {
    if (item.result) releaseHandle(item.result->url);
    item.result.reset();
    item.estimate.reset();
    item.error.reset();
    item.status = ItemStatus::kReady;
    item.progress = 0;
  }
  touch();
}

// ---- Previews
// ------------------------------------------------------------------------------------

void Workspace::setPreviewPosition(const std::string& id, double seconds) {
  // A non-finite position is dropped silently, after the export check but before the item lookup.
  if (exporting()) refuse(waitMessage(true, "moving the preview position"));
  if (!std::isfinite(seconds)) return;
  const std::size_t index = indexOf(id);
  if (index == items_.size()) refuse(std::string(kItemGoneMessage));
  WorkspaceItem& item = items_[index];
  item.cursor = seconds;
  // An unset format counts as MP4, which is not an image format, so such a video never takes the
  // frame-export path.
  const OutputFormat format = item.settings.format.value_or(OutputFormat::kMp4);
  // For a video exported as a single image, the cursor picks the exported frame, so moving it
  // invalidates the last result.
  const bool frameExport = item.kind == ItemKind::kVideo && isImageFormat(format) &&
                           item.settings.imageMode != ImageMode::kSequence;
  if (frameExport) {
    // The exported frame is the one on screen.
    item.settings.framePosition = FramePosition::kPreview;
    if (item.result) releaseHandle(item.result->url);
    item.result.reset();
    item.error.reset();
    item.estimate.reset();
    item.status = ItemStatus::kReady;
  }
  touch();
}

void Workspace::setItemEstimate(const std::string& id, std::optional<SizeEstimate> estimate) {
  // Estimates for items that are no longer queued are ignored. An equal estimate causes no touch.
  WorkspaceItem* item = itemAt(id);
  if (!item || item->estimate == estimate) return;
  item->estimate = std::move(estimate);
  touch();
}

namespace {
// Withdraws the three handles of a stored preview and empties it. An empty optional is left as it
// is.
void releaseStored(std::optional<StoredPreview>& stored,
                   const std::function<void(MediaHandle&)>& release) {
  if (!stored) return;
  release(stored->original);
  release(stored->output);
  release(stored->clip);
  stored.reset();
}
}  // namespace

void Workspace::showPreviewOf(const std::string& itemId) {
  // Asking again for the item already shown keeps its preview. Otherwise the whole panel state is
  // released and reset.
  if (previewPanel_.itemId == itemId) return;
  releaseStored(previewPanel_.shown, [this](MediaHandle& handle) { releaseHandle(handle); });
  previewPanel_ = PreviewPanelState{};
  previewPanel_.itemId = itemId;
  touch();
}

// The key identifies the latest request; any earlier error is cleared.
void Workspace::previewRequested(std::string key, bool loading) {
  previewPanel_.requestKey = std::move(key);
  previewPanel_.loading = loading;
  previewPanel_.error.reset();
  touch();
}

void Workspace::previewArrived(const std::string& key, PreviewPictures pictures) {
  previewPanel_.loading = false;
  // A failed refresh leaves a preview already on screen in place and only records the error.
  if (pictures.error && previewPanel_.shown) {
    // The preview on screen stays; the error shows beside it.
    previewPanel_.error = std::move(pictures.error);
    touch();
    return;
  }
  // The new pictures replace the shown ones and are published under the item's name, or "preview"
  // if the item has gone. An error that comes with pictures is kept beside them.
  releaseStored(previewPanel_.shown, [this](MediaHandle& handle) { releaseHandle(handle); });
  const WorkspaceItem* item = findItem(previewPanel_.itemId);
  const std::string name = item ? item->name : std::string("preview");
  StoredPreview stored{key,          std::move(pictures.original), std::move(pictures.output),
                       std::move(pictures.clip), pictures.start,   pictures.end,
                       std::move(pictures.note)};
  if (!stored.original.empty()) publish(stored.original, name);
  if (!stored.output.empty()) publish(stored.output, name);
  if (!stored.clip.empty()) publish(stored.clip, name);
  previewPanel_.shown = std::move(stored);
  previewPanel_.error = std::move(pictures.error);
  touch();
}

// The shown preview, if any, stays; only loading and the error change.
void Workspace::previewFailed(std::string error) {
  previewPanel_.loading = false;
  previewPanel_.error = std::move(error);
  touch();
}

void Workspace::showAudioPreviewOf(const std::string& itemId) {
  // Same rule as showPreviewOf: the same item is a no-op, and any other releases the clip and
  // resets the state.
  if (audioPreview_.itemId == itemId) return;
  releaseHandle(audioPreview_.clip);
  audioPreview_ = AudioPreviewState{};
  audioPreview_.itemId = itemId;
  touch();
}

// Marks the clip request as current and clears any previous error.
void Workspace::audioPreviewRequested(std::string key, bool encoding) {
  audioPreview_.requestKey = std::move(key);
  audioPreview_.encoding = encoding;
  audioPreview_.error.reset();
  touch();
}

// The old clip is withdrawn before the new one is stored. The new clip is published under the
// item's name, or "preview" when the item has gone.
void Workspace::audioPreviewArrived(MediaHandle clip, double start, double end) {
  releaseHandle(audioPreview_.clip);
  const WorkspaceItem* item = findItem(audioPreview_.itemId);
  audioPreview_.clip = std::move(clip);
  if (!audioPreview_.clip.empty()) publish(audioPreview_.clip, item ? item->name : "preview");
  audioPreview_.start = start;
  audioPreview_.end = end;
  audioPreview_.encoding = false;
  touch();
}

// The previous clip, if any, stays; only encoding and the error change.
void Workspace::audioPreviewFailed(std::string error) {
  audioPreview_.encoding = false;
  audioPreview_.error = std::move(error);
  touch();
}

// ---- Other state
// ---------------------------------------------------------------------------------

void Workspace::setSequence(SequenceDefaults sequence) {
  sequence_ = std::move(sequence);
  touch();
}

void Workspace::setJoin(JoinState join) {
  join_ = std::move(join);
  touch();
}

void Workspace::setBatchLayers(std::vector<nlohmann::json> layers) {
  batchLayers_ = std::move(layers);
  touch();
}

void Workspace::setFileAssistDraft(const std::string& id, std::string prompt) {
  fileAssistDrafts_[id] = std::move(prompt);
  touch();
}

void Workspace::setBatchAssistDraft(BatchAssistDraft draft) {
  batchAssistDraft_ = std::move(draft);
  touch();
}

void Workspace::setSavedPanel(const std::string& key, nlohmann::json state) {
  savedPanels_[key] = std::move(state);
  touch();
}

// Ids continue from the newest kept entry, so trimming does not reuse them; after the log is
// cleared they start again at 1.
void Workspace::logActivity(std::string place, std::string detail) {
  ActivityEntry entry;
  entry.id = activity_.empty() ? 1 : activity_.back().id + 1;
  entry.time = services_.clock->timeOfDay();
  entry.place = std::move(place);
  entry.detail = std::move(detail);
  activity_.push_back(std::move(entry));
  // Only the oldest entries over kActivityLimit are erased: one entry over the limit drops the
  // first entry.
  if (activity_.size() > kActivityLimit) {
    activity_.erase(activity_.begin(), activity_.begin() + static_cast<std::ptrdiff_t>(
                                                               activity_.size() - kActivityLimit));
  }
  touch();
}

void Workspace::setActivePlace(std::string place) {
  activePlace_ = std::move(place);
  touch();
}

void Workspace::setMessage(std::string message) {
  message_ = std::move(message);
  touch();
}

// The old edited image is withdrawn before the new one is stored and published as "edited".
void Workspace::setEditedPreview(std::optional<EditedImagePreview> preview) {
  if (editedPreview_) releaseHandle(editedPreview_->output);
  editedPreview_ = std::move(preview);
  if (editedPreview_) publish(editedPreview_->output, "edited");
  touch();
}

// The callback may change any part of the panel; touch runs whether or not it changed anything.
void Workspace::changeAssistantPanel(const std::function<void(AssistantPanelState&)>& change) {
  change(assistantPanel_);
  touch();
}

// The preview file is published before it is stored, so each stored preview already carries a
// media id.
void Workspace::addAssistantPreview(AssistantPreview preview) {
  publish(preview.file, preview.fileName);
  assistantPanel_.previews.push_back(std::move(preview));
  touch();
}

// An empty positions list drops every preview. Positions index the list as it was before this
// call.
void Workspace::dropAssistantPreviews(const std::vector<std::size_t>& positions) {
  std::vector<AssistantPreview>& previews = assistantPanel_.previews;
  std::vector<AssistantPreview> kept;
  for (std::size_t i = 0; i < previews.size(); ++i) {
    const bool drop =
        positions.empty() || std::find(positions.begin(), positions.end(), i) != positions.end();
    if (drop) {
      releaseHandle(previews[i].file);
    } else {
      kept.push_back(std::move(previews[i]));
    }
  }
  previews = std::move(kept);
  // A shown index past the end falls back to 0. With three previews, showing index 2 and dropping
  // index 0 leaves two previews, so it becomes 0.
  if (assistantPanel_.shownPreview >= previews.size()) assistantPanel_.shownPreview = 0;
  touch();
}

// The previous combined record is released fully, including its token, before the new one's result
// is published.
void Workspace::setCombined(std::optional<WorkspaceItem> record) {
  if (combined_) releaseItem(*combined_);
  combined_ = std::move(record);
  if (combined_ && combined_->result) publish(combined_->result->url, combined_->name);
  touch();
}

// ---- Export runs and saving
// ----------------------------------------------------------------------

void Workspace::beginExportRun(const std::vector<std::string>& ids) {
  // With no from list, only the phase table applies, so a run can start only from idle.
  enterPhase(Phase::kExporting);
  message_.clear();
  // Listed items that have gone are skipped. The rest lose old results and wait as queued.
  for (const std::string& id : ids) {
    WorkspaceItem* item = itemAt(id);
    if (!item) continue;
    if (item->result) releaseHandle(item->result->url);
    item->result.reset();
    item->status = ItemStatus::kQueued;
    item->progress = 0;
    item->error.reset();
  }
  touch();
}

void Workspace::beginCombinedExport() {
  // A combined export resets only the join progress; per-item statuses are left as they are.
  enterPhase(Phase::kExporting);
  message_.clear();
  exportState_.joinProgress = 0;
  touch();
}

void Workspace::itemStarted(const std::string& id) {
  // Missing items are ignored; the item moves to exporting with progress and error cleared.
  if (WorkspaceItem* item = itemAt(id)) {
    item->status = ItemStatus::kExporting;
    item->progress = 0;
    item->error.reset();
    touch();
  }
}

void Workspace::itemProgress(const std::string& id, double fraction) {
  WorkspaceItem* item = itemAt(id);
  // Progress is accepted only while the item is exporting, so a late report cannot move a
  // completed or failed item.
  if (!item || item->status != ItemStatus::kExporting) return;
  item->progress = fraction;
  item->error.reset();
  touch();
}

void Workspace::itemSkipped(const std::string& id) {
  // Skipped items count as cancelled; progress and error stay as they were.
  if (WorkspaceItem* item = itemAt(id)) {
    item->status = ItemStatus::kCancelled;
    touch();
  }
}

void Workspace::itemConverted(const std::string& id, ConversionOutput output) {
  WorkspaceItem* item = itemAt(id);
  if (!item) return;
  if (item->result) releaseHandle(item->result->url);
  // The new handle starts with an empty id, so publish gives it one under the item's name.
  MediaHandle url{"", output.blob, output.mimeType};
  item->result = ItemResult{std::move(output), std::move(url)};
  publish(item->result->url, item->name);
  item->status = ItemStatus::kComplete;
  item->progress = 1;
  item->error.reset();
  touch();
}

void Workspace::itemFailed(const std::string& id, std::string error) {
  if (WorkspaceItem* item = itemAt(id)) {
    // After requestCancel, failures during the run count as cancelled rather than failed.
    item->status = cancelRequested_ ? ItemStatus::kCancelled : ItemStatus::kFailed;
    item->error = std::move(error);
    touch();
  }
}

void Workspace::itemRejected(const std::string& id, std::string error) {
  // Unlike itemFailed, this ignores a cancel request and zeroes the progress.
  if (WorkspaceItem* item = itemAt(id)) {
    item->status = ItemStatus::kFailed;
    item->progress = 0;
    item->error = std::move(error);
    touch();
  }
}

void Workspace::setJoinProgress(double fraction) {
  // An unchanged fraction causes no touch.
  if (exportState_.joinProgress == fraction) return;
  exportState_.joinProgress = fraction;
  touch();
}

// The previous combined size stays when no new size is given.
void Workspace::keepCombinedOutput(WorkspaceItem record, std::optional<CombinedSize> size) {
  setCombined(std::move(record));
  if (size) exportState_.lastCombinedSize = std::move(size);
  touch();
}

// The phase table allows saving only after exporting.
void Workspace::beginRunSave() { enterPhase(Phase::kSaving); }

// Returns false outside an export. The flag is read by itemFailed and cleared when the next run
// starts.
bool Workspace::requestCancel() {
  if (!exporting()) return false;
  cancelRequested_ = true;
  touch();
  return true;
}

void Workspace::finishRun(std::string message) {
  // A run may end from exporting or saving, but not from adding.
  enterPhase(Phase::kIdle, {Phase::kExporting, Phase::kSaving});
  message_ = std::move(message);
  touch();
}

// The save lock is separate from phase_, and beginSave and endSave must alternate or throw
// logic_error.
void Workspace::beginSave() {
  if (exportState_.destination.saving) throw std::logic_error("a save is already running");
  exportState_.destination.saving = true;
  touch();
}

void Workspace::endSave() {
  if (!exportState_.destination.saving) throw std::logic_error("no save is running");
  exportState_.destination.saving = false;
  touch();
}

void Workspace::changeDestination(
    const std::function<bool(destinations::DestinationState&)>& step) {
  // The step works on a copy, and returning false discards the copy. Only beginSave and endSave
  // may flip the save lock.
  destinations::DestinationState next = exportState_.destination;
  if (!step(next)) return;
  if (next.saving != exportState_.destination.saving) {
    throw std::logic_error("a destination step changed the save lock");
  }
  exportState_.destination = std::move(next);
  touch();
}

// Unchanged values cause no touch.
void Workspace::setFolderAllowed(bool allowed) {
  if (exportState_.folderAllowed == allowed) return;
  exportState_.folderAllowed = allowed;
  touch();
}

// Once noticed, the flag stays set, and repeated calls do nothing.
void Workspace::noticeExportButton() {
  if (exportState_.exportNoticed) return;
  exportState_.exportNoticed = true;
  touch();
}

void Workspace::downloadOriginal(const std::string& id) {
  const WorkspaceItem* item = findItem(id);
  // Refuses both when the item has gone and when it holds no bytes.
  if (!item || !item->file.bytes) refuse(std::string(kItemGoneMessage));
  const std::string name = item->file.name;
  // The offer is logged under the on-device place with the download-started prefix and the file
  // name.
  offerDownload(item->file.bytes, item->file.mimeType, name);
  logActivity(std::string(kOnDevicePlace),
              std::string(destinations::kDownloadStartedPrefix) + " " + name);
}

// Each offer gets the next sequence number and is published right away. expireDeletions withdraws
// it once kDownloadReleaseMs has passed, and close withdraws it earlier.
void Workspace::offerDownload(SharedBytes bytes, const std::string& mimeType,
                              const std::string& name) {
  DownloadOffer offer;
  offer.sequence = ++downloadSequence_;
  offer.mediaId = services_.media->publish(std::move(bytes), mimeType, name);
  offer.name = name;
  offer.mimeType = mimeType;
  offer.releaseAtMs = services_.clock->nowMs() + kDownloadReleaseMs;
  downloads_.push_back(std::move(offer));
  touch();
}

void Workspace::close() {
  // closed_ makes a second call do nothing, which lets the destructor call close safely after an
  // explicit close.
  if (closed_) return;
  closed_ = true;
  // Pending deletions are finalised first so that their tokens and handles are released along with
  // the live items.
  for (PendingDeletion& entry : pending_) finalizeDeletion(entry);
  pending_.clear();
  for (WorkspaceItem& item : items_) releaseItem(item);
  items_.clear();
  selected_.clear();
  editing_.reset();
  if (combined_) releaseItem(*combined_);
  combined_.reset();
  if (editedPreview_) releaseHandle(editedPreview_->output);
  editedPreview_.reset();
  for (AssistantPreview& preview : assistantPanel_.previews) releaseHandle(preview.file);
  assistantPanel_.previews.clear();
  for (const DownloadOffer& offer : downloads_) services_.media->withdraw(offer.mediaId);
  downloads_.clear();
  // Passing an empty id releases the preview panels unless their item id is already empty.
  showPreviewOf("");
  showAudioPreviewOf("");
  clearAudioComparison();
  clearJoinedPreview();
  joinedCaches_.gifPreview.reset();
  batchLayers_.clear();
  layerFiles_.clear();
  touch();
}

// ---- Joined output caches
// ------------------------------------------------------------------------

void Workspace::setJoinedPreviewPosition(double seconds) {
  // Non-finite or unchanged positions are ignored.
  if (!std::isfinite(seconds) || joinedCaches_.previewPosition == seconds) return;
  joinedCaches_.previewPosition = seconds;
  touch();
}

void Workspace::setCombinedGifPreview(std::optional<CombinedGifPreview> preview) {
  // Clearing an already empty GIF preview causes no touch.
  if (!preview && !joinedCaches_.gifPreview) return;
  joinedCaches_.gifPreview = std::move(preview);
  touch();
}

void Workspace::audioComparisonStarted(std::string joinedKey) {
  // Any earlier comparison is released before the new one starts preparing for the given joined
  // key.
  clearAudioComparison();
  joinedCaches_.audio.joinedKey = std::move(joinedKey);
  joinedCaches_.audio.preparing = true;
  touch();
}

void Workspace::audioComparisonProgress(double fraction) {
  AudioComparisonState& audio = joinedCaches_.audio;
  // Progress counts only while preparing and only when it changes.
  if (!audio.preparing || audio.progress == fraction) return;
  audio.progress = fraction;
  touch();
}

// Old handles are withdrawn before the new ones are stored, and the new ones are published under
// fixed names.
void Workspace::audioComparisonReady(ConversionOutput output, MediaHandle original,
                                     MediaHandle outputHandle) {
  AudioComparisonState& audio = joinedCaches_.audio;
  audio.preparing = false;
  audio.progress = 1;
  audio.error.reset();
  audio.output = std::move(output);
  releaseHandle(audio.original);
  releaseHandle(audio.outputHandle);
  audio.original = std::move(original);
  audio.outputHandle = std::move(outputHandle);
  publish(audio.original, "original.wav");
  publish(audio.outputHandle, "joined-output");
  touch();
}

// A failure leaves any earlier output and handles in place and resets progress to 0.
void Workspace::audioComparisonFailed(std::string error) {
  AudioComparisonState& audio = joinedCaches_.audio;
  audio.preparing = false;
  audio.progress = 0;
  audio.error = std::move(error);
  touch();
}

void Workspace::clearAudioComparison() {
  AudioComparisonState& audio = joinedCaches_.audio;
  // The state is reset in every case, but touch runs only if anything was set.
  const bool had = audio.preparing || audio.output || audio.error || !audio.joinedKey.empty() ||
                   !audio.original.empty() || !audio.outputHandle.empty();
  releaseHandle(audio.original);
  releaseHandle(audio.outputHandle);
  audio = AudioComparisonState{};
  if (had) touch();
}

void Workspace::joinedPreviewRequested(std::string key, bool loading) {
  // The fixed item id marks the joined panel as in use, so clearJoinedPreview will reset it.
  joinedPreview_.itemId = "joined-output";
  joinedPreview_.requestKey = std::move(key);
  joinedPreview_.loading = loading;
  joinedPreview_.error.reset();
  touch();
}

void Workspace::joinedPreviewArrived(const std::string& key, PreviewPictures pictures) {
  joinedPreview_.loading = false;
  // Unlike previewArrived, new pictures always replace the shown ones, even when an error comes
  // with them.
  releaseStored(joinedPreview_.shown, [this](MediaHandle& handle) { releaseHandle(handle); });
  StoredPreview stored{key,          std::move(pictures.original), std::move(pictures.output),
                       std::move(pictures.clip), pictures.start,   pictures.end,
                       std::move(pictures.note)};
  if (!stored.original.empty()) publish(stored.original, "joined-original");
  if (!stored.output.empty()) publish(stored.output, "joined-output");
  if (!stored.clip.empty()) publish(stored.clip, "joined-output");
  joinedPreview_.shown = std::move(stored);
  joinedPreview_.error = std::move(pictures.error);
  touch();
}

void Workspace::joinedPreviewFailed(std::string error) {
  joinedPreview_.loading = false;
  joinedPreview_.error = std::move(error);
  touch();
}

void Workspace::clearJoinedPreview() {
  // A panel that was never used is left as it is, without a touch.
  if (joinedPreview_.itemId.empty() && !joinedPreview_.shown && !joinedPreview_.loading) return;
  releaseStored(joinedPreview_.shown, [this](MediaHandle& handle) { releaseHandle(handle); });
  joinedPreview_ = PreviewPanelState{};
  touch();
}

void Workspace::resetItemOutput(const std::string& id) {
  // Missing items are ignored. Otherwise the item returns to ready with no result, estimate, error
  // or progress.
  WorkspaceItem* item = itemAt(id);
  if (!item) return;
  if (item->result) releaseHandle(item->result->url);
  item->result.reset();
  item->estimate.reset();
  item->error.reset();
  item->status = ItemStatus::kReady;
  item->progress = 0;
  touch();
}

}  // namespace zezido::workspace
