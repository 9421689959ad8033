/*
 * Connects the host's command table and event stream to one open workspace at a time. Each page
 * load calls workspace_open, which closes the previous Session, releases the tokens it was handed
 * and builds a new Session: its strand owns the Workspace, and its export runs, previews, joined
 * jobs and assistant attach to that strand. Every other command checks its arguments, finds the
 * current session through requireCurrent and runs a step on the strand. A stopped strand shows up
 * as std::future_error and is answered as null or as a cancellation. Changes wake a publisher
 * thread that coalesces them, builds one versioned snapshot and emits it as the workspace event.
 * mutex_ guards the session pointer and the publisher's flags; openMutex_ orders opens against
 * arriving commands.
 */
#include "host/workspace_bridge/workspace_bridge.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <future>
#include <stdexcept>
#include <type_traits>

#include "engine/common/error.h"
#include "engine/layers/layer.h"
#include "engine/probe/synthetic_clip.h"
#include "host/allocator.h"
#include "host/host.h"
#include "host/workspace_bridge/broker_folder_writer.h"
#include "host/assets/asset_table.h"
#include "sources_output/samples/catalogue.h"
#include "sources_output/scenarios/scenarios.h"
#include "workspace/export_run.h"
#include "workspace/intake.h"
#include "workspace/intake_runner.h"
#include "workspace/joined.h"
#include "workspace/joined_jobs.h"
#include "workspace/joined_view.h"
#include "workspace/assistant_panel.h"
#include "workspace/layers_editor.h"
#include "workspace/previews.h"
#include "workspace/settings_panel.h"
#include "workspace/snapshot.h"
#include "workspace/trim_timeline.h"
#include "workspace/workspace.h"
#include "workspace/workspace_strand.h"

namespace zezido::host {

using workspace::SourceRef;
using workspace::Workspace;
using workspace::WorkspaceStrand;

// ---- Adapters ----------------------------------------------------------------------------------

SharedBytes HostSourceAccess::readSource(const std::string& token) {
  // The file table's EngineError becomes a std::runtime_error carrying the same text, so anything
  // that reads through this adapter meets a single exception type from the host side.
  try {
    return files_.read(token);
  } catch (const EngineError& error) {
    throw std::runtime_error(error.what());  // a host message, shown as it comes
  }
}

// Forwards the release to the same host file table that readSource reads from; the token is handed
// over as given.
void HostSourceAccess::releaseSource(const std::string& token) { files_.release(token); }

// Stores the bytes in the host media store with their MIME type and download name and answers the
// store's id; withdraw below gives that same id back to the store.
std::string HostMediaRegistry::publish(SharedBytes bytes, const std::string& mimeType,
                                       const std::string& downloadName) {
  return store_.add(std::move(bytes), mimeType, downloadName);
}

void HostMediaRegistry::withdraw(const std::string& id) { store_.release(id); }

// ---- Sessions ----------------------------------------------------------------------------------

struct WorkspaceBridge::Session {
  // The Session keeps a reference to its bridge, so the bridge must outlive it: the destructor
  // reaches bridge.media_ and bridge.requestTrim.
  explicit Session(WorkspaceBridge& owner) : bridge(owner) {}
  // The workspace closes first (its strand stops), then the memory it held goes back.
  ~Session() {
    // The strand is stopped before anything else, so no job or observer callback can still touch
    // the workspace while the observers below are destroyed.
    strand.reset();
    // stripMedia is empty when no thumbnail strip was ever published, so nothing is withdrawn in
    // that case.
    if (!stripMedia.empty()) bridge.media_.withdraw(stripMedia);
    runs.reset();
    previews.reset();
    joined.reset();
    assistant.reset();
    // requestTrim locks the bridge's mutex_, so a Session must never be destroyed by a thread
    // holding mutex_. The code in this file drops its Session references only after letting go of
    // that lock.
    bridge.requestTrim();
  }
  // Copying is refused because the strand's change callback holds a raw pointer to this very
  // Session.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  WorkspaceBridge& bridge;
  CancelSource closing;  // cancelled when a newer workspace_open closes this one
  bool closed = false;   // guarded by the bridge's mutex_: pushes nothing more
  // The newest snapshot built for this session. It is shared with the bridge's pending_, so the
  // publisher can emit the payload after releasing the lock while the Session keeps the same one.
  std::shared_ptr<const nlohmann::json> latest;  // guarded by mutex_
  std::optional<std::uint64_t> builtRevision;    // strand only: the revision `latest` shows
  // Export runs of this workspace; a handle, copied into the operations that use it.
  std::optional<workspace::ExportRuns> runs;
  std::optional<workspace::Previews> previews;  // the strand's observer
  std::optional<workspace::JoinedJobs> joined;  // the strand's observer: joined output jobs
  std::optional<workspace::AssistantRuns> assistant;  // the assistant panel (an observer too)
  // The media id of the newest trim timeline context strip image: the page shows one strip at a
  // time, so each new one withdraws the one before.
  std::mutex stripMutex;
  std::string stripMedia;  // guarded by stripMutex
  std::unique_ptr<WorkspaceStrand> strand;  // last: stopped first, closing the workspace
};

namespace {

// The page's own origin as the in-process fetch of sample files sees it: the addresses built on
// it never leave the process (the bridge serves the same files at the same paths).
constexpr std::string_view kSampleOrigin = "http://127.0.0.1";

// The sample folder, from the embedded assets (a path without its own entry is not served).
std::optional<samples::ServedFile> embeddedSampleFile(std::string_view path) {
  // Only paths under the fixtures prefix are looked up at all. An asset counts only when findAsset
  // answers exactly the requested path and has bytes; anything else gives nullopt, and nullopt
  // means the file is not served.
  if (path.substr(0, samples::kFixturesPath.size()) != samples::kFixturesPath) return std::nullopt;
  Asset asset = findAsset(path);
  if (asset.path != path || !asset.bytes) return std::nullopt;
  return samples::ServedFile{std::move(asset.bytes), std::move(asset.mimeType)};
}

// The answer of every command whose result shape is null: both parts of the result are null.
CommandResult nothing() { return CommandResult{nullptr, nullptr}; }

// The assistant's editing service: the configured one, reached through the host's forwarder.
workspace::AssistantServices assistantServices(const std::optional<ImageEditService>& service) {
  // With no configured service, the default AssistantServices is returned untouched. Otherwise an
  // empty operator name falls back to the generic wording.
  workspace::AssistantServices services;
  if (!service) return services;
  services.operatorName = service->operatorName.empty() ? std::string("the editing service")
                                                        : service->operatorName;
  // The lambda captures its own copy of the service, so it does not depend on the optional it came
  // from. Each call maps the workspace's request to a forwarded one (POST when call.post, else
  // GET) and converts the limit to milliseconds. It then copies the status, content type, body,
  // headers and timeout flag back.
  services.editService = [service = *service](const workspace::EditServiceCall& call) {
    ForwardedRequest request{call.post ? "POST" : "GET", call.contentType, call.body};
    ForwardedAnswer answer = forwardToImageEditService(
        service, request, std::chrono::duration_cast<std::chrono::milliseconds>(call.limit));
    workspace::EditServiceAnswer out;
    out.status = answer.status;
    out.contentType = std::move(answer.contentType);
    out.body = std::move(answer.body);
    out.headers = std::move(answer.headers);
    out.timedOut = answer.timedOut;
    return out;
  };
  return services;
}

// True only when "state" exists, is an object and has "exporting" set to true; a missing or
// non-object state counts as not exporting. buildSnapshot applies this to the previous snapshot to
// notice an export that has just ended.
bool exportingIn(const nlohmann::json& snapshot) {
  const auto state = snapshot.find("state");
  return state != snapshot.end() && state->is_object() && state->value("exporting", false);
}

}  // namespace

// Builds the parts from the host. The dialog provider is a lambda that keeps a reference to the
// host, so the host must outlive the bridge. sampleFiles is left empty, so the other constructor
// falls back to embeddedSampleFile.
WorkspaceBridge::WorkspaceBridge(Host& host, FolderDestinations folders)
    : WorkspaceBridge(WorkspaceBridgeParts{.commands = host.commands(),
                                           .sourceFiles = host.sourceFiles(),
                                           .media = host.media(),
                                           .events = host.events(),
                                           .exportDirectories = &host.exportDirectories(),
                                           .folders = folders,
                                           .dialogs = [&host] { return host.dialogs(); },
                                           .imageEditService = host.imageEditService()}) {}

// sources_ and media_ are the adapters above, wrapping the host's file table and media store. When
// the caller gave no sample file source, sampleFiles_ uses embeddedSampleFile.
WorkspaceBridge::WorkspaceBridge(WorkspaceBridgeParts parts)
    : commands_(parts.commands),
      sourceFiles_(parts.sourceFiles),
      events_(parts.events),
      sources_(parts.sourceFiles),
      media_(parts.media),
      exportDirectories_(parts.exportDirectories),
      dialogs_(std::move(parts.dialogs)),
      sampleFiles_(parts.sampleFiles ? std::move(parts.sampleFiles)
                               : decltype(parts.sampleFiles)(embeddedSampleFile)),
      folders_(parts.folders),
      imageEditService_(std::move(parts.imageEditService)) {
  // The folder writer exists only when the host offers export directories. Otherwise folderWriter_
  // stays null, and export runs get a null writer.
  if (parts.exportDirectories) {
    folderWriter_ = std::make_unique<BrokerFolderWriter>(*parts.exportDirectories);
  }
  // Asked once at start; the answers gate the "m4a" and "ogg" choices everywhere.
  answers_ = queryEncodeCapabilities(capabilities_);
  // The publisher thread starts before any command is registered, so it is already waiting when
  // the first workspace opens. It runs until the destructor sets stopping_.
  publisher_ = std::thread([this] { runPublisher(); });
  // Each new event subscriber records the file table's current mark, and openSession treats it as
  // the start of that page load. The mark is read outside loadMarkMutex_ and stored under it.
  events_.onSubscribe([this] {
    const std::uint64_t mark = sourceFiles_.mark();
    std::lock_guard lock(loadMarkMutex_);
    loadMark_ = mark;
  });
  // Registers every command with the host's table; from here on they can arrive on other threads.
  addCommands();
}

WorkspaceBridge::~WorkspaceBridge() {
  // Unhooking the subscribe callback first stops it from writing loadMark_ while the bridge is
  // torn down.
  events_.onSubscribe(nullptr);
  // The session is detached and marked closed under mutex_, so markChanged and buildSnapshot
  // publish nothing more for it. It is then cancelled and dropped outside the lock, because its
  // destructor locks mutex_ through requestTrim.
  std::shared_ptr<Session> last;
  {
    std::lock_guard lock(mutex_);
    last = std::move(session_);
    if (last) last->closed = true;
  }
  if (last) last->closing.cancel();
  last.reset();  // closes the workspace: every token and media id is released
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set only once the session is gone. The publisher checks stopping_ before
    // anything else, so a trim request left by that destruction is not served.
    stopping_ = true;
  }
  publisherWake_.notify_all();
  // The join waits for the publisher, which may still be inside a snapshot build or an emit with
  // the lock released.
  publisher_.join();
}

// Returns a copy of the pointer taken under mutex_. The copy keeps the Session alive for the
// caller even if a reload replaces it meanwhile.
std::shared_ptr<WorkspaceBridge::Session> WorkspaceBridge::current() {
  std::lock_guard lock(mutex_);
  return session_;
}

std::shared_ptr<WorkspaceBridge::Session> WorkspaceBridge::requireCurrent() {
  // A command that arrives while a workspace opens waits for it and goes to the fresh one.
  { std::lock_guard opening(openMutex_); }
  // After the empty lock scope above, any workspace_open in progress has installed its session, so
  // this reads the new one. With no session at all, the command fails with kWorkspaceNotOpen.
  std::shared_ptr<Session> session = current();
  if (!session) fail(std::string(kWorkspaceNotOpen));
  return session;
}

// Builds a snapshot first if the workspace has a revision not yet shown, then answers a copy of
// the session's latest. Answers null when no session is open or nothing was ever built for it.
nlohmann::json WorkspaceBridge::latestSnapshot() {
  std::shared_ptr<Session> session = current();
  if (!session) return nullptr;
  // buildSnapshot also queues what it builds as pending_, so the publisher pushes the same
  // snapshot on /events as well.
  buildSnapshot(*session);
  std::lock_guard lock(mutex_);
  if (!session->latest) return nullptr;
  return *session->latest;
}

std::shared_ptr<WorkspaceBridge::Session> WorkspaceBridge::openSession(
    const std::string& defaultFilenamePattern) {
  // openMutex_ is held for the whole open, so two opens never interleave. Commands that wait on it
  // see only a finished session.
  std::lock_guard opening(openMutex_);
  // Everything the page was handed before this load started belongs to the load that went away.
  // The load started when the page subscribed to events, which it does before opening, so a file
  // dropped or uploaded in between stays; a caller that never subscribed starts here.
  std::uint64_t handedBefore = 0;
  {
    // The mark recorded at subscription is consumed here. A second open without a new subscription
    // therefore falls back to the file table's current mark, which releases every earlier token.
    std::lock_guard lock(loadMarkMutex_);
    handedBefore = loadMark_.value_or(sourceFiles_.mark());
    loadMark_.reset();
  }
  // Close the open workspace first, so that nothing of it is pushed after the fresh one and
  // everything it held is released before the page sees the new workspace.
  std::shared_ptr<Session> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(session_);
    if (previous) previous->closed = true;
  }
  // Cancelling after the unlock stops the old session's off-strand work: host file adds, sample
  // fetches, scenario loads and kept assistant previews all take its closing token.
  if (previous) previous->closing.cancel();
  // Dropping our reference stops its strand unless a command still running holds it; that
  // command notices the closing, stops and drops the last reference.
  previous.reset();
  // Tokens the previous load was handed but never added (an upload, a drop) go with it.
  sourceFiles_.releaseRegisteredBefore(handedBefore);

  auto session = std::make_shared<Session>(*this);
  workspace::WorkspaceServices services{.sources = &sources_,
                                        .media = &media_,
                                        .clock = &clock_,
                                        .capabilities = answers_,
                                        .defaultFilenamePattern = defaultFilenamePattern};
  // The change callback keeps a raw pointer to the Session. The Session owns the strand and stops
  // it first in its destructor, so the callback never runs on a freed Session.
  Session* raw = session.get();
  // The strand builds the Workspace through this factory, which holds its own copy of the
  // services. Every change reports a revision to the second callback, which ignores the number and
  // only marks the session changed.
  session->strand = std::make_unique<WorkspaceStrand>(
      [services] { return std::make_unique<Workspace>(services); },
      [this, raw](std::uint64_t) { markChanged(*raw); });
  // Export runs write through folderWriter_, which is null when the host has no export
  // directories. They choose folders through pickFolder, which fails in that case.
  workspace::ExportRuns::Services exportServices;
  exportServices.folders = folderWriter_.get();
  exportServices.pickFolder = [this] { return pickFolder(); };
  session->runs.emplace(*session->strand, std::move(exportServices));
  // Previews and estimates follow every change of the workspace from now on.
  session->previews.emplace(*session->strand, workspace::enginePreviewOperations());
  session->previews->attach();
  // The joined jobs and the assistant attach to the same strand after the previews. The Session
  // holds all three and destroys them after its strand has stopped.
  session->joined.emplace(*session->strand);
  session->joined->attach();
  session->assistant.emplace(*session->strand, assistantServices(imageEditService_));
  session->assistant->attach();
  // Folder destinations are switched on only when the bridge was built with kOffered. Like every
  // other change, the setting runs on the strand.
  const bool folderAllowed = folders_ == FolderDestinations::kOffered;
  session->strand->call([folderAllowed](Workspace& workspace) {
    if (folderAllowed) workspace::setFolderAllowed(workspace, true);
  });
  // The first snapshot exists (and is on its way to the page) before the session is current.
  buildSnapshot(*session);
  // Only a session with its strand and export runs in place is current: a command arriving
  // meanwhile finds either the previous state or this one complete.
  {
    // session_ is replaced under the same lock that guards closed and latest, so a reader of
    // session_ never sees a half-set session.
    std::lock_guard lock(mutex_);
    session_ = session;
  }
  return session;
}

// Runs on the strand after each change. A closed session is ignored; otherwise changed_ asks the
// publisher for a build, so a burst of changes costs one snapshot rather than one per change.
void WorkspaceBridge::markChanged(Session& session) {
  {
    std::lock_guard lock(mutex_);
    if (session.closed) return;
    changed_ = true;
  }
  publisherWake_.notify_all();
}

// The snapshot is made on the strand, so it reads the workspace between changes. builtRevision is
// read and written only inside this step, so a revision already shown returns false at once. For
// example, revisions 4 and 5 arrive, the publisher builds at 5, and a later call still at 5 builds
// nothing.
void WorkspaceBridge::buildSnapshot(Session& session) {
  bool built = false;
  try {
    built = session.strand->call([this, &session](Workspace& workspace) {
      if (session.builtRevision == workspace.revision()) return false;
      session.builtRevision = workspace.revision();
      nlohmann::json snapshot = workspace::snapshotJson(workspace);
      // This lock is taken on the strand. Holding mutex_ while calling the strand, or while
      // dropping the last Session reference, could therefore wait on itself, so the callers here
      // release mutex_ first.
      std::lock_guard lock(mutex_);
      if (session.closed) return false;
      // An export run that ended leaves its conversions' memory free in the allocator.
      if (session.latest && exportingIn(*session.latest) && !workspace.exporting()) {
        trimWanted_ = true;
      }
      // version_ rises by one with every snapshot of any session. The first snapshot of a fresh
      // workspace thus carries a higher version than the last one of the workspace it replaced.
      snapshot["version"] = ++version_;
      auto payload = std::make_shared<const nlohmann::json>(std::move(snapshot));
      session.latest = payload;
      // pending_ holds only the newest payload. A snapshot built before the publisher emitted the
      // previous one replaces it, and the older one is never pushed.
      pending_ = std::move(payload);
      return true;
    });
  } catch (const std::future_error&) {
    // The strand stopped (the workspace closed): nothing more to show.
  }
  // The publisher is woken only when a payload was queued; a revision already shown or a closed
  // session wakes nobody.
  if (built) publisherWake_.notify_all();
}

// Asks the publisher to return freed memory at its next wake. The Session destructor calls it, so
// the caller must not hold mutex_.
void WorkspaceBridge::requestTrim() {
  {
    std::lock_guard lock(mutex_);
    trimWanted_ = true;
  }
  publisherWake_.notify_all();
}

// The one thread that pushes snapshots. It waits for a stop, a change, a queued payload or a trim.
// A trim alone runs returnFreedMemory with the lock released. Otherwise it waits out the
// coalescing interval, builds for a change and emits whatever is queued, releasing mutex_ around
// each build and emit.
void WorkspaceBridge::runPublisher() {
  using Clock = std::chrono::steady_clock;
  // Starting lastPush one interval in the past lets the very first change through without waiting.
  Clock::time_point lastPush = Clock::now() - kCoalesceInterval;
  std::unique_lock lock(mutex_);
  for (;;) {
    publisherWake_.wait(lock, [this] { return stopping_ || changed_ || pending_ || trimWanted_; });
    if (stopping_) return;
    // A trim is served only when no snapshot work is waiting. With work pending, trimWanted_ stays
    // set, and the trim runs on a later pass after the push.
    if (!changed_ && !pending_) {
      trimWanted_ = false;
      lock.unlock();
      returnFreedMemory();
      lock.lock();
      continue;
    }
    // Changes that arrive within the interval after a push are coalesced: one snapshot of the
    // newest state is built at its end.
    while (!stopping_ && Clock::now() < lastPush + kCoalesceInterval) {
      // wait_until may return early on any notify, and the loop checks the clock again each time.
      // If the interval were 100 ms, a change 10 ms after a push would still wait the remaining 90
      // ms.
      publisherWake_.wait_until(lock, lastPush + kCoalesceInterval);
    }
    if (stopping_) return;
    if (changed_) {
      changed_ = false;
      // The session is copied under the lock and built outside it, because the build runs on the
      // strand and that step takes mutex_ itself.
      std::shared_ptr<Session> session = session_;
      lock.unlock();
      if (session) buildSnapshot(*session);
      session.reset();  // may be the last reference to a workspace a reload closed meanwhile
      lock.lock();
      // The destructor may have set stopping_ while the lock was released for the build.
      if (stopping_) return;
    }
    // A build that made nothing new (a revision already shown, or a closed session) leaves
    // pending_ empty, and the loop goes back to waiting.
    if (!pending_) continue;
    // The payload is taken out of pending_ before emitting. Emit runs without mutex_, so new
    // changes can be recorded meanwhile; they are pushed on a later pass.
    std::shared_ptr<const nlohmann::json> payload = std::move(pending_);
    pending_.reset();
    lock.unlock();
    events_.emit(kWorkspaceEvent, *payload);
    // The interval counts from the end of the emit, so a slow emit does not shorten the next wait.
    lastPush = Clock::now();
    lock.lock();
  }
}

// ---- Arguments ---------------------------------------------------------------------------------

template <>
struct ArgCodec<std::vector<SourceRef>> {
  // Every entry must be an object with a string token and a string name. The first entry that is
  // not fails the whole argument, so no partial list reaches the command. An empty list reads as
  // an empty vector.
  static constexpr ArgType type = ArgType::kArray;
  static std::string pageType() { return "Source[]"; }
  static std::string expected() { return "a list of {token, name} records"; }
  static std::vector<SourceRef> read(const nlohmann::json& list, std::string_view command,
                                     std::string_view arg) {
    std::vector<SourceRef> sources;
    for (const auto& entry : list) {
      // Both lookups happen only on objects. A non-object entry gets end() and fails in the check
      // below, with the same message.
      const auto token = entry.is_object() ? entry.find("token") : entry.end();
      const auto name = entry.is_object() ? entry.find("name") : entry.end();
      if (!entry.is_object() || token == entry.end() || name == entry.end() ||
          !token->is_string() || !name->is_string()) {
        failArg(command, arg, expected());
      }
      sources.push_back({token->get<std::string>(), name->get<std::string>()});
    }
    return sources;
  }
};

// Malformed settings are refused here, before anything reaches the workspace.
template <>
struct ArgCodec<SettingsPatch> {
  // The conversion through SettingsPatch's from_json is what refuses a malformed patch. expected()
  // is empty because this codec never calls failArg.
  static constexpr ArgType type = ArgType::kObject;
  static std::string pageType() { return "SettingsPatch"; }
  static std::string expected() { return {}; }
  static SettingsPatch read(const nlohmann::json& value, std::string_view, std::string_view) {
    return value.get<SettingsPatch>();
  }
};

template <>
struct ArgCodec<ConversionSettings> {
  // Same as the settings patch: a whole ConversionSettings object read through its own JSON
  // conversion, with no failArg of its own.
  static constexpr ArgType type = ArgType::kObject;
  static std::string pageType() { return "ConversionSettings"; }
  static std::string expected() { return {}; }
  static ConversionSettings read(const nlohmann::json& value, std::string_view, std::string_view) {
    return value.get<ConversionSettings>();
  }
};

template <>
struct ArgCodec<destinations::ConflictPolicy> {
  // The word goes to parseConflictPolicy; any word it does not know fails the argument with the
  // expected wording.
  static constexpr ArgType type = ArgType::kString;
  static std::string pageType() { return "ConflictPolicy"; }
  static std::string expected() { return "\"keep-both\" or \"skip\""; }
  static destinations::ConflictPolicy read(const nlohmann::json& value, std::string_view command,
                                           std::string_view arg) {
    const std::optional<destinations::ConflictPolicy> policy =
        destinations::parseConflictPolicy(value.get_ref<const std::string&>());
    if (!policy) failArg(command, arg, expected());
    return *policy;
  }
};

namespace {

// The filename dialog's two modes: this item's own name, or the batch filename pattern.
enum class NamingMode { kItem = 1, kPattern };

}  // namespace

// Only the exact words "item" and "pattern" are accepted, case included. failArg ends the read,
// which is why no return follows it.
template <>
struct ArgCodec<NamingMode> {
  static constexpr ArgType type = ArgType::kString;
  static std::string pageType() { return "NamingMode"; }
  static std::string expected() { return "\"item\" or \"pattern\""; }
  static NamingMode read(const nlohmann::json& value, std::string_view command,
                         std::string_view arg) {
    const std::string& word = value.get_ref<const std::string&>();
    if (word == "item") return NamingMode::kItem;
    if (word == "pattern") return NamingMode::kPattern;
    failArg(command, arg, expected());
  }
};

namespace {

struct OpenArgs {
  std::string defaultFilenamePattern;
  // fields() pairs each JSON key with its member; the typed command reads and checks the arguments
  // through these pairs before the command body runs.
  static ArgFields<OpenArgs> fields() {
    return {arg("defaultFilenamePattern", &OpenArgs::defaultFilenamePattern)};
  }
};

struct AddHostFilesArgs {
  std::vector<SourceRef> sources;
  static ArgFields<AddHostFilesArgs> fields() {
    return {arg("sources", &AddHostFilesArgs::sources)};
  }
};

struct ItemArgs {
  std::string id;
  static ArgFields<ItemArgs> fields() { return {arg("id", &ItemArgs::id)}; }
};

struct ToggleSelectedArgs {
  std::string id;
  bool keepBatch = false;
  static ArgFields<ToggleSelectedArgs> fields() {
    return {arg("id", &ToggleSelectedArgs::id), arg("keepBatch", &ToggleSelectedArgs::keepBatch)};
  }
};

struct OpenFilesArgs {
  bool manageBatch = false;
  static ArgFields<OpenFilesArgs> fields() {
    return {arg("manageBatch", &OpenFilesArgs::manageBatch)};
  }
};

struct MoveItemArgs {
  std::string id;
  std::string targetId;
  static ArgFields<MoveItemArgs> fields() {
    return {arg("id", &MoveItemArgs::id), arg("targetId", &MoveItemArgs::targetId)};
  }
};

// A missing targets or replacement reaches applySettingsPatch as nullopt.
struct ApplySettingsPatchArgs {
  SettingsPatch patch;
  std::optional<std::vector<std::string>> targets;  // the target items when absent
  std::optional<ConversionSettings> replacement;
  static ArgFields<ApplySettingsPatchArgs> fields() {
    return {arg("patch", &ApplySettingsPatchArgs::patch),
            arg("targets", &ApplySettingsPatchArgs::targets),
            arg("replacement", &ApplySettingsPatchArgs::replacement)};
  }
};

// A settings panel control's new value: a select's value, a number, a check box's state, a colour;
// null for an emptied number field.
struct PanelValue {
  // Wrapping the JSON in its own type gives it a codec that admits scalars only.
  nlohmann::json value;
};

}  // namespace

template <>
struct ArgCodec<PanelValue> {
  static constexpr ArgType type = ArgType::kAny;
  static std::string pageType() { return "PanelValue"; }
  static std::string expected() { return "a string, a number, a boolean or null"; }
  static PanelValue read(const nlohmann::json& value, std::string_view command,
                         std::string_view arg) {
    // Arrays and objects fail, and null fails here too. The fields that take null hold an
    // optional<PanelValue>, and valueOf turns their absence back into a null JSON.
    if (!value.is_string() && !value.is_number() && !value.is_boolean()) {
      failArg(command, arg, expected());
    }
    return {value};
  }
};

// Seconds on the source timeline (a finite number).
template <>
struct ArgCodec<double> {
  // NaN and infinities are refused. Every double argument in this file passes through this check:
  // seconds, from, to, index and the trim ends.
  static constexpr ArgType type = ArgType::kNumber;
  static std::string pageType() { return "number"; }
  static std::string expected() { return "a finite number"; }
  static double read(const nlohmann::json& value, std::string_view command, std::string_view arg) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) failArg(command, arg, expected());
    return number;
  }
};

namespace {

struct PreviewPositionArgs {
  std::string id;
  double seconds = 0;
  static ArgFields<PreviewPositionArgs> fields() {
    return {arg("id", &PreviewPositionArgs::id), arg("seconds", &PreviewPositionArgs::seconds)};
  }
};

struct ContextStripArgs {
  std::string id;
  // from and to are each checked to be finite only; no order between them is enforced here.
  double from = 0;
  double to = 0;
  static ArgFields<ContextStripArgs> fields() {
    return {arg("id", &ContextStripArgs::id), arg("from", &ContextStripArgs::from),
            arg("to", &ContextStripArgs::to)};
  }
};

struct PanelChangeArgs {
  std::string control;
  std::optional<PanelValue> value;  // null: an emptied number field
  static ArgFields<PanelChangeArgs> fields() {
    return {arg("control", &PanelChangeArgs::control), arg("value", &PanelChangeArgs::value)};
  }
};

struct ExportRunArgs {
  std::optional<std::vector<std::string>> ids;  // the target items when absent
  static ArgFields<ExportRunArgs> fields() { return {arg("ids", &ExportRunArgs::ids)}; }
};

struct SaveDockedArgs {
  bool docked = false;
  static ArgFields<SaveDockedArgs> fields() { return {arg("docked", &SaveDockedArgs::docked)}; }
};

struct DestinationDialogArgs {
  std::string opener;  // the id of the button that opened it
  static ArgFields<DestinationDialogArgs> fields() {
    return {arg("opener", &DestinationDialogArgs::opener)};
  }
};

struct DestinationConflictArgs {
  destinations::ConflictPolicy conflict = destinations::ConflictPolicy::kKeepBoth;
  static ArgFields<DestinationConflictArgs> fields() {
    return {arg("conflict", &DestinationConflictArgs::conflict)};
  }
};

struct BatchPatternArgs {
  std::string text;
  static ArgFields<BatchPatternArgs> fields() { return {arg("text", &BatchPatternArgs::text)}; }
};

struct ItemOverrideArgs {
  std::string id;
  std::string text;
  static ArgFields<ItemOverrideArgs> fields() {
    return {arg("id", &ItemOverrideArgs::id), arg("text", &ItemOverrideArgs::text)};
  }
};

struct PreviewOutputNameArgs {
  std::string id;
  NamingMode mode = NamingMode::kItem;
  std::string text;
  static ArgFields<PreviewOutputNameArgs> fields() {
    return {arg("id", &PreviewOutputNameArgs::id), arg("mode", &PreviewOutputNameArgs::mode),
            arg("text", &PreviewOutputNameArgs::text)};
  }
};

struct BatchExportArgs {
  std::string choice;  // "individual" or "join"
  static ArgFields<BatchExportArgs> fields() { return {arg("choice", &BatchExportArgs::choice)}; }
};

struct JoinedFormatArgs {
  std::string format;
  static ArgFields<JoinedFormatArgs> fields() { return {arg("format", &JoinedFormatArgs::format)}; }
};

struct JoinedGifArgs {
  std::string option;  // "gifFps", "gifColors", "gifLoop", "gifRepeat"
  std::optional<PanelValue> value;
  static ArgFields<JoinedGifArgs> fields() {
    return {arg("option", &JoinedGifArgs::option), arg("value", &JoinedGifArgs::value)};
  }
};

struct PanelValueArgs {
  std::optional<PanelValue> value;
  static ArgFields<PanelValueArgs> fields() { return {arg("value", &PanelValueArgs::value)}; }
};

struct SecondsArgs {
  double seconds = 0;
  static ArgFields<SecondsArgs> fields() { return {arg("seconds", &SecondsArgs::seconds)}; }
};

struct ImageDurationArgs {
  std::string id;
  double seconds = 0;
  bool setAsDefault = false;
  static ArgFields<ImageDurationArgs> fields() {
    return {arg("id", &ImageDurationArgs::id), arg("seconds", &ImageDurationArgs::seconds),
            arg("setAsDefault", &ImageDurationArgs::setAsDefault)};
  }
};

// Either end may be left out; changeJoinedTrim then gets nullopt for the end that did not move.
struct JoinedTrimArgs {
  std::optional<double> start;
  std::optional<double> end;
  static ArgFields<JoinedTrimArgs> fields() {
    return {arg("start", &JoinedTrimArgs::start), arg("end", &JoinedTrimArgs::end)};
  }
};

struct ResizeMethodArgs {
  std::string mode;  // "auto", "fit", "fill", "height", "width", "stretch"
  static ArgFields<ResizeMethodArgs> fields() { return {arg("mode", &ResizeMethodArgs::mode)}; }
};

struct DimensionArgs {
  std::string side;  // "width" or "height"
  std::optional<PanelValue> value;
  static ArgFields<DimensionArgs> fields() {
    return {arg("side", &DimensionArgs::side), arg("value", &DimensionArgs::value)};
  }
};

struct JoinedBackgroundArgs {
  std::string color;
  bool transparent = false;
  static ArgFields<JoinedBackgroundArgs> fields() {
    return {arg("color", &JoinedBackgroundArgs::color),
            arg("transparent", &JoinedBackgroundArgs::transparent)};
  }
};

// Turns an absent panel value into a null JSON, the form the workspace functions take for an
// emptied field.
nlohmann::json valueOf(const std::optional<PanelValue>& value) {
  return value ? value->value : nlohmann::json();
}

// The Layers section: which editor ("file" or "batch") and, for new layers, the kind and the
// file's name and type (the body is the file; empty for text layers).
struct AddLayerArgs {
  std::string scope;
  std::string kind;
  std::string name;
  std::string type;
  static ArgFields<AddLayerArgs> fields() {
    return {arg("scope", &AddLayerArgs::scope), arg("kind", &AddLayerArgs::kind),
            arg("name", &AddLayerArgs::name), arg("type", &AddLayerArgs::type)};
  }
};

// field matters only for the "set" action. When it is absent, an empty string is passed on.
struct ChangeLayerArgs {
  std::string scope;
  std::string id;
  std::string action;
  std::optional<std::string> field;
  std::optional<PanelValue> value;
  static ArgFields<ChangeLayerArgs> fields() {
    return {arg("scope", &ChangeLayerArgs::scope), arg("id", &ChangeLayerArgs::id),
            arg("action", &ChangeLayerArgs::action), arg("field", &ChangeLayerArgs::field),
            arg("value", &ChangeLayerArgs::value)};
  }
};

// Any other word fails as the scope argument. failArg ends the function, which has no return after
// it.
workspace::LayerScope layerScopeOf(const std::string& word, std::string_view command) {
  if (word == "file") return workspace::LayerScope::kFile;
  if (word == "batch") return workspace::LayerScope::kBatch;
  failArg(command, "scope", "\"file\" or \"batch\"");
}

// The argument struct a command's step takes: the type of its (first) parameter.
template <class F>
struct StepArgs : StepArgs<decltype(&F::operator())> {};
// Matches a const call operator with one parameter and takes that parameter without const or
// reference. A make lambda taking const ItemArgs& gives ItemArgs.
template <class C, class R, class A>
struct StepArgs<R (C::*)(A) const> {
  using type = std::decay_t<A>;
};
// The two-parameter form also takes its first parameter as the argument struct.
template <class C, class R, class A, class B>
struct StepArgs<R (C::*)(A, B) const> {
  using type = std::decay_t<A>;
};

// The scenario and sample lists as the page shows them.
nlohmann::ordered_json catalogueJson() {
  // Groups are built from runs of equal group names in catalogue order, because only the last
  // group is compared. Samples A(g1), B(g1), C(g2), D(g1) give three groups: g1 with A and B, g2
  // with C, then g1 again with D.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const scenarios::Scenario& scenario : scenarios::scenarios()) {
    nlohmann::ordered_json features = nlohmann::ordered_json::array();
    for (std::string_view feature : scenario.features) features.push_back(feature);
    list.push_back({{"id", scenario.id},
                    {"title", scenario.title},
                    {"media", scenario.media},
                    {"features", std::move(features)}});
  }
  nlohmann::ordered_json featured = nlohmann::ordered_json::array();
  for (std::string_view id : scenarios::kFeaturedScenarios) featured.push_back(id);
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const samples::Sample& sample : samples::sampleCatalogue()) {
    if (groups.empty() || groups.back()["group"] != sample.group) {
      groups.push_back({{"group", sample.group}, {"samples", nlohmann::ordered_json::array()}});
    }
    groups.back()["samples"].push_back({{"id", sample.id}, {"label", sample.label}});
  }
  // ordered_json keeps the keys in insertion order: scenarios, featured, sourcesLine,
  // sampleGroups.
  nlohmann::ordered_json answer;
  answer["scenarios"] = std::move(list);
  answer["featured"] = std::move(featured);
  answer["sourcesLine"] = scenarios::kSourcesLine;
  answer["sampleGroups"] = std::move(groups);
  return answer;
}

}  // namespace

// ---- Commands ----------------------------------------------------------------------------------

void WorkspaceBridge::addCommands() {
  // A simple operation: runs on the strand, answers null once it has run. A refused operation
  // answers its reason as the error (the workspace shows it as its message too). A workspace
  // closed meanwhile (a reload) answers null: the operation had nothing left to act on.
  // `make(args)` answers the step to run on the strand; its parameter type is the command's
  // argument struct.
  auto operation = [this](std::string name, std::string summary, auto make) {
    using Args = typename StepArgs<decltype(make)>::type;
    // Each operation registers a typed command whose result shape is null. Args is deduced from
    // make's parameter by StepArgs, so a make taking const MoveItemArgs& reads id and targetId.
    commands_.add(typedCommand<Args>(
        {.name = std::move(name), .resultShape = "null", .summary = std::move(summary)},
        [this, make](const Args& args, const CommandCall&) {
          std::function<void(Workspace&)> step = make(args);  // arguments checked first
          std::shared_ptr<Session> session = requireCurrent();
          try {
            // call waits for the step to finish. An error the step raises comes back through call
            // and becomes the command's error; a stopped strand comes back as future_error.
            session->strand->call(step);
          } catch (const std::future_error&) {
            // Closed meanwhile.
          }
          return nothing();
        }));
  };
  // Adapts a parameterless Workspace member into an operation taking NoArgs; the step holds its
  // own copy of the member pointer.
  auto noArgs = [&operation](std::string name, std::string summary, void (Workspace::*member)()) {
    operation(std::move(name), std::move(summary), [member](const NoArgs&) {
      return [member](Workspace& workspace) { (workspace.*member)(); };
    });
  };

  commands_.add(typedCommand<OpenArgs>(
      {.name = "workspace_open",
       .resultShape = "WorkspaceSnapshot",
       .summary = "closes the page's previous workspace (finalizing pending deletions, releasing "
                  "items) and opens a fresh one with the stored pattern ('' = built-in default); "
                  "the page calls it once per load, after subscribing to `/events`. Answers the "
                  "first snapshot"},
      [this](const OpenArgs& args, const CommandCall&) {
        // openSession returns with the first snapshot already built, so latest is set unless that
        // build made nothing because the strand had stopped.
        std::shared_ptr<Session> session = openSession(args.defaultFilenamePattern);
        std::shared_ptr<const nlohmann::json> latest;
        {
          std::lock_guard lock(mutex_);
          latest = session->latest;
        }
        // The answer is a copy of that first snapshot. The same payload also sits in pending_, so
        // the page gets it both here and on /events.
        return CommandResult{
            latest ? nlohmann::ordered_json(*latest) : nlohmann::ordered_json(nullptr), nullptr};
      }));

  commands_.add(typedCommand<AddHostFilesArgs>(
      {.name = "workspace_add_host_files",
       .resultShape = "null",
       .summary = "while exporting or busy every token is released, nothing is added and the "
                  "message says why; else each file is read off the strand and added. Used for "
                  "drops, for the picker's list in the window and for serve-mode uploads; an "
                  "empty list only clears the message. Its outcome is only the message"},
      [this](const AddHostFilesArgs& args, const CommandCall&) {
        // Files that arrive while a workspace opens (a page that has just loaded) go to the
        // fresh one, as every other command does.
        { std::lock_guard opening(openMutex_); }
        std::shared_ptr<Session> session = current();
        if (!session) {
          // Nobody can take them: the tokens are not left behind.
          for (const SourceRef& source : args.sources) sourceFiles_.release(source.token);
          fail(std::string(kWorkspaceNotOpen));
        }
        // Reading and adding happen off the strand with the session's closing token, so a reload
        // stops reads still under way.
        workspace::addHostFilesOffStrand(*session->strand, sources_, args.sources,
                                         session->closing.token());
        return nothing();
      }));

  commands_.add(typedCommand<NoArgs>(
      {.name = "workspace_add_generated_sample",
       .resultShape = "null",
       .summary = "makes the synthetic clip off the strand and adds it"},
      [this](const NoArgs&, const CommandCall&) {
        std::shared_ptr<Session> session = requireCurrent();
        // The maker captures this local token by reference, so addMadeFilesOffStrand must call it
        // before returning; a reload cancels the clip's making.
        const CancelToken closing = session->closing.token();
        workspace::addMadeFilesOffStrand(
            *session->strand,
            [&closing] {
              SyntheticClip clip = makeSyntheticClip(closing);
              return std::vector<workspace::MediaFile>{{clip.name, clip.mimeType, clip.bytes}};
            },
            closing);
        return nothing();
      }));

  commands_.add(typedCommand<NoArgs>(
      {.name = "workspace_add_sample_images",
       .resultShape = "null",
       .summary = "makes the two sample images off the strand and adds them"},
      [this](const NoArgs&, const CommandCall&) {
        std::shared_ptr<Session> session = requireCurrent();
        // makeSampleImages is the maker here, and the closing token is passed on in the same way.
        workspace::addMadeFilesOffStrand(*session->strand, workspace::makeSampleImages,
                                         session->closing.token());
        return nothing();
      }));

  commands_.add(typedCommand<ItemArgs>(
      {.name = "workspace_add_catalogue_sample",
       .resultShape = "null",
       .summary = "the Add files panel's sample choice: fetches the catalogue sample `id` from the "
                  "sample folder off the strand (20 s limit, the room left in the budget) and adds "
                  "it; a failure becomes the message as it reads"},
      [this](const ItemArgs& args, const CommandCall&) {
        std::shared_ptr<Session> session = requireCurrent();
        // The maker below captures args and closing by reference, which stay valid only for the
        // length of this call.
        const CancelToken closing = session->closing.token();
        workspace::addCatalogueSampleOffStrand(
            *session->strand,
            [&](std::int64_t room) {
              // The transport answers addresses under kSampleOrigin from sampleFiles_ inside the
              // process. room is the budget left, handed to loadCatalogueSample.
              samples::OwnOriginTransport transport(std::string(kSampleOrigin), sampleFiles_);
              samples::LoadedSample sample =
                  samples::loadCatalogueSample(transport, args.id, kSampleOrigin, room, closing);
              return workspace::MediaFile{sample.name, sample.mimeType, sample.bytes};
            },
            closing);
        return nothing();
      }));

  commands_.add(typedCommand<ItemArgs>(
      {.name = "workspace_load_scenario",
       .resultShape = "null",
       .summary = "load scenario `id` (a guided scenario): its files are made off the strand and "
                  "added, then configured; the outcome is the message"},
      [this](const ItemArgs& args, const CommandCall&) {
        std::shared_ptr<Session> session = requireCurrent();
        // An unknown scenario id fails before anything reaches the strand.
        const scenarios::Scenario* scenario = scenarios::findScenario(args.id);
        if (scenario == nullptr) fail("Choose a scenario from the list.");
        const CancelToken closing = session->closing.token();
        workspace::loadScenarioOffStrand(
            *session->strand, *scenario,
            [&] {
              samples::OwnOriginTransport transport(std::string(kSampleOrigin), sampleFiles_);
              std::vector<workspace::MediaFile> files;
              for (scenarios::ScenarioFile& file :
                   scenarios::scenarioFiles(*scenario, transport, kSampleOrigin, closing)) {
                files.push_back({std::move(file.name), std::move(file.mimeType), file.bytes});
              }
              return files;
            },
            closing);
        return nothing();
      }));

  // Each step holds copies of its arguments rather than the argument struct, since the
  // std::function stores it past the command's own frame.
  operation("workspace_edit_item", "`editItem`", [](const ItemArgs& args) {
    return [id = args.id](Workspace& workspace) { workspace.editItem(id); };
  });
  noArgs("workspace_back_to_batch", "`backToBatch`", &Workspace::backToBatch);
  operation("workspace_toggle_selected", "`toggleSelected`", [](const ToggleSelectedArgs& args) {
    return [args](Workspace& workspace) { workspace.toggleSelected(args.id, args.keepBatch); };
  });
  noArgs("workspace_select_all_or_none", "`selectAllOrNone`", &Workspace::selectAllOrNone);
  operation(
      "workspace_open_files", "`openFiles` (the Your files dialog)", [](const OpenFilesArgs& args) {
        return [manage = args.manageBatch](Workspace& workspace) { workspace.openFiles(manage); };
      });
  noArgs("workspace_close_files", "`closeFiles`", &Workspace::closeFiles);
  noArgs("workspace_finish_file_selection", "`finishFileSelection`",
         &Workspace::finishFileSelection);
  noArgs("workspace_open_add_panel", "`openAddPanel`", &Workspace::openAddPanel);
  noArgs("workspace_close_add_panel", "`closeAddPanel`", &Workspace::closeAddPanel);
  operation("workspace_move_item", "`moveItem`", [](const MoveItemArgs& args) {
    return [args](Workspace& workspace) { workspace.moveItem(args.id, args.targetId); };
  });
  operation("workspace_start_drag", "`startDrag` (a queue row's grip is pressed)",
            [](const ItemArgs& args) {
              return [id = args.id](Workspace& workspace) { workspace.startDrag(id); };
            });
  noArgs("workspace_end_drag", "`endDrag` (the grip is released)", &Workspace::endDrag);
  operation("workspace_remove_item", "`removeItem`", [](const ItemArgs& args) {
    return [id = args.id](Workspace& workspace) { workspace.removeItem(id); };
  });
  operation("workspace_download_original",
            "`downloadOriginal`: the source file offered as a download, and logged",
            [](const ItemArgs& args) {
              return [id = args.id](Workspace& workspace) { workspace.downloadOriginal(id); };
            });
  noArgs("workspace_undo_deletion", "`undoDeletion`", &Workspace::undoDeletion);
  noArgs("workspace_dismiss_deletion_notice", "`dismissDeletionNotice`",
         &Workspace::dismissDeletionNotice);
  operation("workspace_apply_settings_patch",
            "`applySettingsPatch`; the patch uses the settings JSON keys, `null` clears a field",
            [](const ApplySettingsPatchArgs& args) {
              return [args](Workspace& workspace) {
                // targets at nullopt means the target items, passed through as read.
                workspace.applySettingsPatch(args.patch, args.targets, args.replacement);
              };
            });
  operation("workspace_panel_change",
            "a settings panel control changed (`derived.settingsPanel`, `derived.editorPanel`): "
            "its patch is applied to the target items, or the File Editor tab changes",
            [](const PanelChangeArgs& args) {
              return [args](Workspace& workspace) {
                // A missing value is passed as a null JSON, the emptied number field.
                workspace::applyPanelChange(workspace, args.control,
                                            args.value ? args.value->value : nlohmann::json());
              };
            });
  operation("workspace_set_preview_position",
            "`setPreviewPosition`: the preview position slider, or the playhead kept when "
            "playback stops (also just before an export of the frame on screen)",
            [](const PreviewPositionArgs& args) {
              return [args](Workspace& workspace) {
                workspace.setPreviewPosition(args.id, args.seconds);
              };
            });

  // Joined and combined outputs.
  operation("workspace_set_batch_export",
            "the batch export choice: `choice` \"individual\" (Individual files) or \"join\" "
            "(Join into one file)",
            [](const BatchExportArgs& args) {
              // The choice is checked while the step is made, so a wrong word fails without
              // touching the workspace.
              if (args.choice != "individual" && args.choice != "join") {
                fail("Choose \"individual\" or \"join\".");
              }
              return [join = args.choice == "join"](Workspace& workspace) {
                if (join) {
                  workspace::chooseJoin(workspace);
                } else {
                  workspace::chooseIndividualFiles(workspace);
                }
              };
            });
  operation("workspace_set_joined_format",
            "the joined \"Output type\": a format word among `derived.joined.allowedFormats`",
            [](const JoinedFormatArgs& args) {
              // parseWord maps the word to an OutputFormat, and an unknown word fails here before
              // the strand is called.
              const std::optional<OutputFormat> format = parseWord<OutputFormat>(args.format);
              if (!format) fail("Choose an output type.");
              return [format = *format](Workspace& workspace) {
                workspace::setJoinedFormat(workspace, format);
              };
            });
  operation("workspace_set_joined_gif",
            "a joined GIF option (`option` gifFps, gifColors, gifLoop, gifRepeat) as typed or "
            "chosen; values outside the option's range change nothing",
            [](const JoinedGifArgs& args) {
              return [args](Workspace& workspace) {
                // The option name is passed as sent; valueOf gives null for a missing value.
                workspace::setJoinedGifOption(workspace, args.option, valueOf(args.value));
              };
            });
  operation("workspace_set_default_image_duration",
            "\"Image default duration (seconds)\": ignored outside 0.1-10 s",
            [](const SecondsArgs& args) {
              return [seconds = args.seconds](Workspace& workspace) {
                workspace::setDefaultImageDuration(workspace, seconds);
              };
            });
  operation("workspace_save_image_duration",
            "the \"Image duration\" dialog's Save (refused outside 0.1-10 s: the dialog stays)",
            [](const ImageDurationArgs& args) {
              return [args](Workspace& workspace) {
                workspace::saveImageDuration(workspace, args.id, args.seconds, args.setAsDefault);
              };
            });
  operation("workspace_use_default_image_duration", "the \"Image duration\" dialog's Use default",
            [](const ItemArgs& args) {
              return [id = args.id](Workspace& workspace) {
                workspace::useDefaultImageDuration(workspace, id);
              };
            });
  operation("workspace_set_sequence_fps",
            "\"Frames per second\" of combined videos: whole numbers 1-30 only",
            [](const PanelValueArgs& args) {
              return [value = valueOf(args.value)](Workspace& workspace) {
                // Only a number reaches setSequenceFps. A null, string or boolean makes the step
                // do nothing, and the command still answers null.
                if (value.is_number()) workspace::setSequenceFps(workspace, value.get<double>());
              };
            });
  operation("workspace_change_joined_trim",
            "the joined trim timeline: `start` and/or `end` on the joined timeline (an end within "
            "0.005 s of the total follows the total)",
            [](const JoinedTrimArgs& args) {
              return [args](Workspace& workspace) {
                workspace::changeJoinedTrim(workspace, args.start, args.end);
              };
            });
  operation("workspace_set_joined_preview_position",
            "the joined preview's position, seconds on the joined timeline",
            [](const SecondsArgs& args) {
              return [seconds = args.seconds](Workspace& workspace) {
                workspace::setJoinedPreviewPosition(workspace, seconds);
              };
            });
  operation("workspace_set_joined_resize_method",
            "the dimension control's \"Resize method\": auto, fit, fill, height, width, stretch",
            [](const ResizeMethodArgs& args) {
              return [mode = args.mode](Workspace& workspace) {
                workspace::applyResizeMethod(workspace, mode);
              };
            });
  operation("workspace_set_joined_dimension",
            "the dimension control's width or height (`side`) as typed, or a preset's value; "
            "anything but a whole number of at least 2 changes nothing",
            [](const DimensionArgs& args) {
              if (args.side != "width" && args.side != "height") {
                fail("Choose \"width\" or \"height\".");
              }
              // The check above leaves "height" as the only other word, so anything not "width"
              // here means kHeight.
              return [side = args.side == "width" ? workspace::Side::kWidth
                                                  : workspace::Side::kHeight,
                      value = valueOf(args.value)](Workspace& workspace) {
                workspace::applyDimension(workspace, side, value);
              };
            });
  operation("workspace_toggle_joined_aspect_lock", "the dimension control's \"Lock aspect ratio\"",
            [](const NoArgs&) {
              return [](Workspace& workspace) { workspace::toggleJoinedAspectLock(workspace); };
            });
  operation("workspace_set_joined_background",
            "the joined background: `color` #rrggbb and `transparent` (GIF outputs only)",
            [](const JoinedBackgroundArgs& args) {
              // A colour passes only as '#' followed by six hex digits: "#1a2B3c" passes, while
              // "#abc" (length 4) and "#12345g" fail. The lambda takes unsigned char, so isxdigit
              // gets a value in its defined range.
              const bool valid = args.color.size() == 7 && args.color[0] == '#' &&
                                 std::all_of(args.color.begin() + 1, args.color.end(),
                                             [](unsigned char c) { return std::isxdigit(c); });
              if (!valid) fail("Choose a colour as #rrggbb.");
              return [args](Workspace& workspace) {
                // transparent is kept only when transparencyAllowed agrees at the moment the step
                // runs; otherwise the background is opaque in the given colour.
                workspace::setJoinedBackground(
                    workspace, OutputBackground{args.color,
                                                args.transparent &&
                                                    workspace::transparencyAllowed(workspace)});
              };
            });
  // The JoinedJobs handle is copied into the step, which is mutable so the copy can be used.
  // prepare picks prepareAudioComparison; otherwise cancelAudioComparison runs.
  auto joinedJobs = [this](std::string name, std::string summary, bool prepare) {
    commands_.add(typedCommand<NoArgs>(
        {.name = std::move(name), .resultShape = "null", .summary = std::move(summary)},
        [this, prepare](const NoArgs&, const CommandCall&) {
          std::shared_ptr<Session> session = requireCurrent();
          try {
            session->strand->call([prepare, jobs = *session->joined](Workspace& workspace) mutable {
              if (prepare) {
                jobs.prepareAudioComparison(workspace);
              } else {
                jobs.cancelAudioComparison(workspace);
              }
            });
          } catch (const std::future_error&) {
            // Closed meanwhile.
          }
          return nothing();
        }));
  };
  joinedJobs("workspace_prepare_audio_comparison",
             "\"Generate audio preview\": the whole joined audio and original sequences, off the "
             "strand",
             true);
  joinedJobs("workspace_cancel_audio_comparison", "\"Cancel preview\" of the audio comparison",
             false);
  addLayerCommands();
  addExportCommands();
  addAssistantCommands();
}

void WorkspaceBridge::addLayerCommands() {
  commands_.add(typedCommand<AddLayerArgs>(
      {.name = "workspace_add_layer",
       .body = BodyKind::kRawBytes,
       .maxBodyBytes = layers::kMaxLayerFileBytes,
       .bodyTooLarge = std::string(workspace::kLayerFileTooLargeMessage),
       .resultShape = "AddedLayer",
       .summary = "the Layers section's add buttons: a new layer of `kind` (\"text\", \"image\", "
                  "\"audio\", \"subtitles\") in the `scope` editor (\"file\" or \"batch\"); the "
                  "body is the picked file (`name`, `type`; empty for text), checked off the strand "
                  "and kept once in the workspace's layer files; answers `{id}` of the new layer. "
                  "A refused file fails with its reason and changes nothing"},
      [this](const AddLayerArgs& args, const CommandCall& call) {
        // Scope and kind are checked, then checkLayerFile examines the body, all before any
        // session is looked up. A refused file fails here with nothing changed.
        const workspace::LayerScope scope = layerScopeOf(args.scope, call.command);
        if (args.kind != "text" && args.kind != "image" && args.kind != "audio" &&
            args.kind != "subtitles") {
          failArg(call.command, "kind", "\"text\", \"image\", \"audio\" or \"subtitles\"");
        }
        // A request without a body gets an empty buffer, so checkLayerFile always has bytes to
        // read.
        SharedBytes body = call.body ? call.body : shareBytes(Bytes{});
        const nlohmann::json cues =
            workspace::checkLayerFile(args.kind, args.name, args.type, *body);
        std::shared_ptr<Session> session = requireCurrent();
        std::string id;
        try {
          // Text layers get a null file, the others the checked body and its cues. If the
          // workspace closed meanwhile, id stays empty and the answer is {"id": ""}.
          id = session->strand->call([scope, args, body, cues](Workspace& workspace) {
            return workspace::addLayer(workspace, scope, args.kind, args.name,
                                       args.kind == "text" ? nullptr : body, cues);
          });
        } catch (const std::future_error&) {
          // Closed meanwhile.
        }
        nlohmann::ordered_json answer;
        answer["id"] = id;
        return CommandResult{std::move(answer), nullptr};
      }));

  commands_.add(typedCommand<ChangeLayerArgs>(
      {.name = "workspace_change_layer",
       .resultShape = "null",
       .summary = "one change in the Layers section of `scope`: `action` \"enable\" (value), "
                  "\"up\", \"down\", \"remove\", \"set\" (`field`, the control's value), "
                  "\"align\", \"manual\" or \"anchor\" (value); a change of the layer's start "
                  "or end moves the preview there"},
      [this](const ChangeLayerArgs& args, const CommandCall& call) {
        // A missing field passes an empty string, and a missing value passes a null JSON.
        const workspace::LayerScope scope = layerScopeOf(args.scope, call.command);
        std::shared_ptr<Session> session = requireCurrent();
        try {
          session->strand->call([scope, args](Workspace& workspace) {
            workspace::changeLayer(workspace, scope, args.id, args.action,
                                   args.field.value_or(""),
                                   args.value ? args.value->value : nlohmann::json());
          });
        } catch (const std::future_error&) {
          // Closed meanwhile.
        }
        return nothing();
      }));
}

// Without export directories the pick fails with kFolderSelectionUnavailable. Otherwise pick gets
// dialogs_(), or nullptr when no provider was given. The chosen token and label become a desktop
// destination.
std::optional<destinations::Destination> WorkspaceBridge::pickFolder() {
  if (exportDirectories_ == nullptr) fail(std::string(kFolderSelectionUnavailable));
  std::optional<Selection> chosen = exportDirectories_->pick(dialogs_ ? dialogs_() : nullptr);
  if (!chosen) return std::nullopt;  // the user cancelled
  return destinations::Destination{destinations::DestinationKind::kDesktop,
                                   std::move(chosen->token), std::move(chosen->label)};
}

void WorkspaceBridge::addExportCommands() {
  using workspace::ExportRuns;
  // Like the simple operations, with the workspace's export runs at hand.
  auto exportOperation = [this](std::string name, std::string summary, auto make) {
    using Args = typename StepArgs<decltype(make)>::type;
    // Same shape as the simple operations, but each step also receives a copy of the session's
    // ExportRuns handle; the mutable lambda lets the step take it by non-const reference.
    commands_.add(typedCommand<Args>(
        {.name = std::move(name), .resultShape = "null", .summary = std::move(summary)},
        [this, make](const Args& args, const CommandCall&) {
          std::function<void(Workspace&, ExportRuns&)> step = make(args);
          std::shared_ptr<Session> session = requireCurrent();
          try {
            session->strand->call([step, runs = *session->runs](Workspace& workspace) mutable {
              step(workspace, runs);
            });
          } catch (const std::future_error&) {
            // Closed meanwhile.
          }
          return nothing();
        }));
  };
  // Adapts an ExportRuns member that takes the workspace into a command with no arguments.
  auto runsMember = [&exportOperation](std::string name, std::string summary,
                                       void (ExportRuns::*member)(Workspace&)) {
    exportOperation(std::move(name), std::move(summary), [member](const NoArgs&) {
      return [member](Workspace& workspace, ExportRuns& runs) { (runs.*member)(workspace); };
    });
  };
  // Adapts a free workspace function into a command with no arguments; the runs handle is ignored.
  auto plain = [&exportOperation](std::string name, std::string summary,
                                  void (*function)(Workspace&)) {
    exportOperation(std::move(name), std::move(summary), [function](const NoArgs&) {
      return [function](Workspace& workspace, ExportRuns&) { function(workspace); };
    });
  };

  exportOperation("workspace_export_run", "`exportRun` over `ids` (the target items when absent)",
                  [](const ExportRunArgs& args) {
                    // ids at nullopt means the target items, passed to exportRun as read.
                    return [ids = args.ids](Workspace& workspace, ExportRuns& runs) {
                      runs.exportRun(workspace, ids);
                    };
                  });
  runsMember("workspace_press_export", "`pressExport` (the save panel's Export)",
             &ExportRuns::pressExport);
  runsMember("workspace_cancel_export", "`cancelExport`", &ExportRuns::cancelExport);
  runsMember("workspace_save_completed", "`saveCompleted`", &ExportRuns::saveCompleted);
  runsMember("workspace_save_combined", "`saveCombined`", &ExportRuns::saveCombined);
  runsMember("workspace_choose_export_folder",
             "`chooseExportFolder`: the folder panel, off the strand",
             &ExportRuns::chooseExportFolder);
  plain("workspace_notice_export_button", "`noticeExportButton`", &workspace::noticeExportButton);
  plain("workspace_choose_download_destination", "`chooseDownloadDestination`",
        &workspace::chooseDownloadDestination);
  plain("workspace_save_destination_dialog", "`saveDestinationDialog`",
        &workspace::saveDestinationDialog);
  plain("workspace_close_destination_dialog", "`closeDestinationDialog`",
        &workspace::closeDestinationDialog);
  exportOperation("workspace_open_destination_dialog", "`openDestinationDialog`",
                  [](const DestinationDialogArgs& args) {
                    return [opener = args.opener](Workspace& workspace, ExportRuns&) {
                      workspace::openDestinationDialog(workspace, opener);
                    };
                  });
  exportOperation("workspace_set_destination_conflict", "`setDestinationConflict`",
                  [](const DestinationConflictArgs& args) {
                    return [policy = args.conflict](Workspace& workspace, ExportRuns&) {
                      workspace::setDestinationConflict(workspace, policy);
                    };
                  });
  exportOperation("workspace_set_save_docked", "`setSaveDocked`", [](const SaveDockedArgs& args) {
    return [docked = args.docked](Workspace& workspace, ExportRuns&) {
      workspace.setSaveDocked(docked);
    };
  });

  // The filename dialog's Save. Refused while an export run or the adding of files is under way
  // (the dialog then stays open), with the reason as the message and the command's error.
  exportOperation("workspace_set_batch_pattern",
                  "the filename dialog's Save in pattern mode (the batch filename pattern)",
                  [](const BatchPatternArgs& args) {
                    return [text = args.text](Workspace& workspace, ExportRuns&) {
                      workspace.setBatchPattern(text);
                    };
                  });
  exportOperation("workspace_set_item_override",
                  "the filename dialog's Save in item mode (the item's own name)",
                  [](const ItemOverrideArgs& args) {
                    return [id = args.id, text = args.text](Workspace& workspace, ExportRuns&) {
                      workspace.setItemNameOverride(id, text);
                    };
                  });

  // The trim timeline's context strip for one visible window of an item, made on the job pool.
  // One strip request is live at a time: a newer one cancels the running one (which answers
  // AbortError "Cancelled").
  commands_.add(typedCommand<ContextStripArgs>(
      {.name = "workspace_context_strip",
       .resultShape = "ContextStrip",
       .summary = "the trim timeline's source context for the window [from, to] of item `id`: "
                  "`{kind: \"thumbnails\", image, start, end}` (eight real frames, a JPEG served "
                  "at `image`) or `{kind: \"waveform\", peaks, start, end, sampled}` (128 "
                  "decoded audio peaks from 0 to 1); a newer request aborts this one"},
      [this](const ContextStripArgs& args, const CommandCall&) {
        std::shared_ptr<Session> session = requireCurrent();
        // The promise is shared by the strand step and the job, so it lives as long as either
        // needs it. The step can capture args by reference because call waits for it.
        auto promise = std::make_shared<std::promise<workspace::ContextStrip>>();
        std::future<workspace::ContextStrip> strip = promise->get_future();
        try {
          session->strand->call([&args, promise, strand = session->strand.get()](
                                    Workspace& workspace) {
            const workspace::WorkspaceItem* item = workspace.findItem(args.id);
            // A missing item fails on the strand, and that error comes back through call as the
            // command's error.
            if (item == nullptr) fail("There is no item `" + args.id + "`.");
            // The job runs off the strand under its own cancel token. It fills the promise with
            // the strip or its exception and returns no applier, so it never changes the
            // workspace.
            strand->startJob(
                workspace, "context-strip", [](const Workspace&) { return std::string(); },
                [promise, source = workspace::sourceItemFor(*item), from = args.from,
                 to = args.to](const CancelToken& cancel) -> WorkspaceStrand::Applier {
                  try {
                    promise->set_value(workspace::sourceContextStrip(source, from, to, cancel));
                  } catch (...) {
                    promise->set_exception(std::current_exception());
                  }
                  return nullptr;
                });
          });
        } catch (const std::future_error&) {
          // A strand that had stopped before the step ran is answered like a cancelled strip: an
          // AbortError with the cancelled message.
          throw EngineError(std::string(kCancelledMessage), ErrorKind::kAbortError);
        }
        workspace::ContextStrip made;
        try {
          // get blocks until the job fills the promise and rethrows an exception the job stored. A
          // promise dropped unfilled raises future_error (broken promise).
          made = strip.get();
        } catch (const std::future_error&) {  // the workspace closed before the job ran
          throw EngineError(std::string(kCancelledMessage), ErrorKind::kAbortError);
        }
        nlohmann::ordered_json answer;
        if (made.kind == workspace::ContextStrip::Kind::kThumbnails) {
          // The JPEG is published first, then the new id replaces stripMedia under stripMutex, and
          // the old strip is withdrawn outside that lock. After each request, only the newest
          // strip of this session stays published.
          const std::string id =
              media_.publish(shareBytes(std::move(made.image)), "image/jpeg", "strip.jpg");
          std::string previous;
          {
            std::lock_guard lock(session->stripMutex);
            previous = std::exchange(session->stripMedia, id);
          }
          if (!previous.empty()) media_.withdraw(previous);
          answer["kind"] = "thumbnails";
          answer["image"] = MediaStore::address(id);
        } else {
          answer["kind"] = "waveform";
          // peaks and sampled are passed on as the strip made them.
          answer["peaks"] = made.peaks;
          answer["sampled"] = made.sampled;
        }
        answer["start"] = made.start;
        answer["end"] = made.end;
        return CommandResult{std::move(answer), nullptr};
      }));

  // The filename dialog's live preview: {"name": the name, or null when there is none}.
  commands_.add(typedCommand<PreviewOutputNameArgs>(
      {.name = "workspace_preview_output_name",
       .resultShape = "OutputNamePreview",
       .summary = "the filename dialog's live preview: `{name}`, the name the text would give, "
                  "or null when there is none"},
      [this](const PreviewOutputNameArgs& args, const CommandCall&) {
        std::shared_ptr<Session> session = requireCurrent();
        std::optional<std::string> name;
        try {
          // Pattern mode previews the batch pattern and item mode the item's own name. A closed
          // workspace leaves name empty, and the answer is then {"name": null}.
          name = session->strand->call(
              [id = args.id, pattern = args.mode == NamingMode::kPattern,
               text = args.text](Workspace& workspace) -> std::optional<std::string> {
                return pattern ? workspace.previewBatchPattern(id, text)
                               : workspace.previewItemNameOverride(id, text);
              });
        } catch (const std::future_error&) {
          // Closed meanwhile: nothing to preview.
        }
        nlohmann::ordered_json answer;
        answer["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
        return CommandResult{std::move(answer), nullptr};
      }));

  commands_.add(typedCommand<NoArgs>(
      {.name = "workspace_catalogue",
       .resultShape = "Catalogue",
       .summary = "what the page lists of the guided scenarios (catalogue order, the featured ones, "
                  "the sources line) and of the sample files (by group, catalogue order); the same "
                  "for every workspace, so the page asks once"},
      [](const NoArgs&, const CommandCall&) {
        // The catalogue never touches a session, so it answers even when no workspace is open.
        return CommandResult{catalogueJson(), nullptr};
      }));
}

namespace {

struct PromptArgs {
  std::string text;
  static ArgFields<PromptArgs> fields() { return {arg("text", &PromptArgs::text)}; }
};

struct IndexArgs {
  double index = 0;
  static ArgFields<IndexArgs> fields() { return {arg("index", &IndexArgs::index)}; }
};

struct LogOpenArgs {
  bool open = false;
  static ArgFields<LogOpenArgs> fields() { return {arg("open", &LogOpenArgs::open)}; }
};

// Accepts whole numbers from 0 to 1e6: 3 gives 3, while -1, 2.5 and 1000001 fail. Writing !(value
// >= 0) also refuses NaN, since every comparison with NaN is false.
std::size_t indexOf(double value) {
  if (!(value >= 0) || value > 1e6 || value != std::floor(value)) {
    fail("Choose an entry of the list.");
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

void WorkspaceBridge::addAssistantCommands() {
  using workspace::AssistantRuns;
  // Runs on the strand with the workspace's assistant panel at hand; answers null once it has run.
  auto assistantOperation = [this](std::string name, std::string summary, auto make) {
    using Args = typename StepArgs<decltype(make)>::type;
    // Like the other operation helpers, each step gets a copy of the session's AssistantRuns
    // handle.
    commands_.add(typedCommand<Args>(
        {.name = std::move(name), .resultShape = "null", .summary = std::move(summary)},
        [this, make](const Args& args, const CommandCall&) {
          std::function<void(Workspace&, AssistantRuns&)> step = make(args);
          std::shared_ptr<Session> session = requireCurrent();
          try {
            session->strand->call(
                [step, runs = *session->assistant](Workspace& workspace) mutable {
                  step(workspace, runs);
                });
          } catch (const std::future_error&) {
            // Closed meanwhile.
          }
          return nothing();
        }));
  };
  // Adapts an AssistantRuns member that takes the workspace into a command with no arguments.
  auto member = [&assistantOperation](std::string name, std::string summary,
                                      void (AssistantRuns::*function)(Workspace&)) {
    assistantOperation(std::move(name), std::move(summary), [function](const NoArgs&) {
      return [function](Workspace& workspace, AssistantRuns& runs) { (runs.*function)(workspace); };
    });
  };

  assistantOperation("workspace_assistant_set_prompt",
                     "the assistant composer's text changed: stored as the draft (or the edited "
                     "request) and the panel's results cleared",
                     [](const PromptArgs& args) {
                       return [text = args.text](Workspace& workspace, AssistantRuns& runs) {
                         runs.setPrompt(workspace, text);
                       };
                     });
  member("workspace_assistant_run", "runs the composer's request (send button or Enter)",
         &AssistantRuns::runRequest);
  assistantOperation("workspace_assistant_start_edit",
                     "opens history entry `index` in the composer for editing",
                     [](const IndexArgs& args) {
                       // indexOf runs while the step is made, so a bad index fails before the
                       // strand is called.
                       return [index = indexOf(args.index)](Workspace& workspace,
                                                            AssistantRuns& runs) {
                         runs.startEdit(workspace, index);
                       };
                     });
  member("workspace_assistant_cancel_edit", "\"Cancel edit\" (or Escape) while an entry is edited",
         &AssistantRuns::cancelEdit);
  member("workspace_assistant_delete_entry",
         "\"Delete request\": removes the edited entry and re-applies the later ones",
         &AssistantRuns::deleteEntry);
  member("workspace_assistant_toggle", "the panel's expand/collapse toggle",
         &AssistantRuns::toggleCollapsed);
  assistantOperation("workspace_assistant_choose_preview",
                     "\"Preview edited image\": shows preview `index`",
                     [](const IndexArgs& args) {
                       return [index = indexOf(args.index)](Workspace& workspace,
                                                            AssistantRuns& runs) {
                         runs.choosePreview(workspace, index);
                       };
                     });
  member("workspace_assistant_discard_previews", "\"Discard previews\"",
         &AssistantRuns::discardPreviews);
  member("workspace_assistant_confirm", "confirms the pending generative edit (the upload)",
         &AssistantRuns::confirmGenerative);
  member("workspace_assistant_cancel_premium", "drops the pending generative edit",
         &AssistantRuns::cancelGenerative);
  member("workspace_assistant_stop", "\"Stop remaining edits\"", &AssistantRuns::stopEdits);
  commands_.add(typedCommand<NoArgs>(
      {.name = "workspace_assistant_keep_previews",
       .resultShape = "null",
       .summary = "keeps the edited previews as new items (their intake runs off the strand)"},
      [this](const NoArgs&, const CommandCall&) {
        std::shared_ptr<Session> session = requireCurrent();
        // No strand call is made here. A copy of the assistant handle starts keepPreviews with the
        // closing token, so the intake it starts stops on a reload.
        AssistantRuns runs = *session->assistant;
        runs.keepPreviews(session->closing.token());
        return nothing();
      }));
  commands_.add(typedCommand<LogOpenArgs>(
      {.name = "workspace_set_log_open",
       .resultShape = "null",
       .summary = "opens or closes the \"Processing log\""},
      [this](const LogOpenArgs& args, const CommandCall&) {
        std::shared_ptr<Session> session = requireCurrent();
        // A workspace closed meanwhile is ignored, and the command answers null like the other
        // operations.
        try {
          session->strand->call([open = args.open](Workspace& workspace) {
            workspace.setLogOpen(open);
          });
        } catch (const std::future_error&) {
        }
        return nothing();
      }));
}

}  // namespace zezido::host
