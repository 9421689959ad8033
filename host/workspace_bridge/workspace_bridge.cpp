#include "host/workspace_bridge/workspace_bridge.h"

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
#include "workspace/layers_editor.h"
#include "workspace/previews.h"
#include "workspace/settings_panel.h"
#include "workspace/snapshot.h"
#include "workspace/workspace.h"
#include "workspace/workspace_strand.h"

namespace zezido::host {

using workspace::SourceRef;
using workspace::Workspace;
using workspace::WorkspaceStrand;

// ---- Adapters ----------------------------------------------------------------------------------

SharedBytes HostSourceAccess::readSource(const std::string& token) {
  try {
    return files_.read(token);
  } catch (const EngineError& error) {
    throw std::runtime_error(error.what());  // a host message, shown as it comes
  }
}

void HostSourceAccess::releaseSource(const std::string& token) { files_.release(token); }

std::string HostMediaRegistry::publish(SharedBytes bytes, const std::string& mimeType,
                                       const std::string& downloadName) {
  return store_.add(std::move(bytes), mimeType, downloadName);
}

void HostMediaRegistry::withdraw(const std::string& id) { store_.release(id); }

// ---- Sessions ----------------------------------------------------------------------------------

struct WorkspaceBridge::Session {
  explicit Session(WorkspaceBridge& owner) : bridge(owner) {}
  // The workspace closes first (its strand stops), then the memory it held goes back.
  ~Session() {
    strand.reset();
    runs.reset();
    previews.reset();
    bridge.requestTrim();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  WorkspaceBridge& bridge;
  CancelSource closing;  // cancelled when a newer workspace_open closes this one
  bool closed = false;   // guarded by the bridge's mutex_: pushes nothing more
  std::shared_ptr<const nlohmann::json> latest;  // guarded by mutex_
  std::optional<std::uint64_t> builtRevision;    // strand only: the revision `latest` shows
  // Export runs of this workspace; a handle, copied into the operations that use it.
  std::optional<workspace::ExportRuns> runs;
  std::optional<workspace::Previews> previews;  // the strand's observer
  std::unique_ptr<WorkspaceStrand> strand;  // last: stopped first, closing the workspace
};

namespace {

// The page's own origin as the in-process fetch of sample files sees it: the addresses built on
// it never leave the process (the bridge serves the same files at the same paths).
constexpr std::string_view kSampleOrigin = "http://127.0.0.1";

// The sample folder, from the embedded assets (a path without its own entry is not served).
std::optional<samples::ServedFile> embeddedSampleFile(std::string_view path) {
  if (path.substr(0, samples::kFixturesPath.size()) != samples::kFixturesPath) return std::nullopt;
  Asset asset = findAsset(path);
  if (asset.path != path || !asset.bytes) return std::nullopt;
  return samples::ServedFile{std::move(asset.bytes), std::move(asset.mimeType)};
}

CommandResult nothing() { return CommandResult{nullptr, nullptr}; }

bool exportingIn(const nlohmann::json& snapshot) {
  const auto state = snapshot.find("state");
  return state != snapshot.end() && state->is_object() && state->value("exporting", false);
}

}  // namespace

WorkspaceBridge::WorkspaceBridge(Host& host, FolderDestinations folders)
    : WorkspaceBridge(WorkspaceBridgeParts{.commands = host.commands(),
                                           .sourceFiles = host.sourceFiles(),
                                           .media = host.media(),
                                           .events = host.events(),
                                           .exportDirectories = &host.exportDirectories(),
                                           .folders = folders,
                                           .dialogs = [&host] { return host.dialogs(); }}) {}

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
      folders_(parts.folders) {
  if (parts.exportDirectories) {
    folderWriter_ = std::make_unique<BrokerFolderWriter>(*parts.exportDirectories);
  }
  // Asked once at start; the answers gate the "m4a" and "ogg" choices everywhere.
  answers_ = queryEncodeCapabilities(capabilities_);
  publisher_ = std::thread([this] { runPublisher(); });
  events_.onSubscribe([this] {
    const std::uint64_t mark = sourceFiles_.mark();
    std::lock_guard lock(loadMarkMutex_);
    loadMark_ = mark;
  });
  addCommands();
}

WorkspaceBridge::~WorkspaceBridge() {
  events_.onSubscribe(nullptr);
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
    stopping_ = true;
  }
  publisherWake_.notify_all();
  publisher_.join();
}

std::shared_ptr<WorkspaceBridge::Session> WorkspaceBridge::current() {
  std::lock_guard lock(mutex_);
  return session_;
}

std::shared_ptr<WorkspaceBridge::Session> WorkspaceBridge::requireCurrent() {
  // A command that arrives while a workspace opens waits for it and goes to the fresh one.
  { std::lock_guard opening(openMutex_); }
  std::shared_ptr<Session> session = current();
  if (!session) fail(std::string(kWorkspaceNotOpen));
  return session;
}

nlohmann::json WorkspaceBridge::latestSnapshot() {
  std::shared_ptr<Session> session = current();
  if (!session) return nullptr;
  buildSnapshot(*session);
  std::lock_guard lock(mutex_);
  if (!session->latest) return nullptr;
  return *session->latest;
}

std::shared_ptr<WorkspaceBridge::Session> WorkspaceBridge::openSession(
    const std::string& defaultFilenamePattern) {
  std::lock_guard opening(openMutex_);
  // Everything the page was handed before this load started belongs to the load that went away.
  // The load started when the page subscribed to events, which it does before opening, so a file
  // dropped or uploaded in between stays; a caller that never subscribed starts here.
  std::uint64_t handedBefore = 0;
  {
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
  Session* raw = session.get();
  session->strand = std::make_unique<WorkspaceStrand>(
      [services] { return std::make_unique<Workspace>(services); },
      [this, raw](std::uint64_t) { markChanged(*raw); });
  workspace::ExportRuns::Services exportServices;
  exportServices.folders = folderWriter_.get();
  exportServices.pickFolder = [this] { return pickFolder(); };
  session->runs.emplace(*session->strand, std::move(exportServices));
  // Previews and estimates follow every change of the workspace from now on.
  session->previews.emplace(*session->strand, workspace::enginePreviewOperations());
  session->previews->attach();
  const bool folderAllowed = folders_ == FolderDestinations::kOffered;
  session->strand->call([folderAllowed](Workspace& workspace) {
    if (folderAllowed) workspace::setFolderAllowed(workspace, true);
  });
  // The first snapshot exists (and is on its way to the page) before the session is current.
  buildSnapshot(*session);
  // Only a session with its strand and export runs in place is current: a command arriving
  // meanwhile finds either the previous state or this one complete.
  {
    std::lock_guard lock(mutex_);
    session_ = session;
  }
  return session;
}

void WorkspaceBridge::markChanged(Session& session) {
  {
    std::lock_guard lock(mutex_);
    if (session.closed) return;
    changed_ = true;
  }
  publisherWake_.notify_all();
}

void WorkspaceBridge::buildSnapshot(Session& session) {
  bool built = false;
  try {
    built = session.strand->call([this, &session](Workspace& workspace) {
      if (session.builtRevision == workspace.revision()) return false;
      session.builtRevision = workspace.revision();
      nlohmann::json snapshot = workspace::snapshotJson(workspace);
      std::lock_guard lock(mutex_);
      if (session.closed) return false;
      // An export run that ended leaves its conversions' memory free in the allocator.
      if (session.latest && exportingIn(*session.latest) && !workspace.exporting()) {
        trimWanted_ = true;
      }
      snapshot["version"] = ++version_;
      auto payload = std::make_shared<const nlohmann::json>(std::move(snapshot));
      session.latest = payload;
      pending_ = std::move(payload);
      return true;
    });
  } catch (const std::future_error&) {
    // The strand stopped (the workspace closed): nothing more to show.
  }
  if (built) publisherWake_.notify_all();
}

void WorkspaceBridge::requestTrim() {
  {
    std::lock_guard lock(mutex_);
    trimWanted_ = true;
  }
  publisherWake_.notify_all();
}

void WorkspaceBridge::runPublisher() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastPush = Clock::now() - kCoalesceInterval;
  std::unique_lock lock(mutex_);
  for (;;) {
    publisherWake_.wait(lock, [this] { return stopping_ || changed_ || pending_ || trimWanted_; });
    if (stopping_) return;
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
      publisherWake_.wait_until(lock, lastPush + kCoalesceInterval);
    }
    if (stopping_) return;
    if (changed_) {
      changed_ = false;
      std::shared_ptr<Session> session = session_;
      lock.unlock();
      if (session) buildSnapshot(*session);
      session.reset();  // may be the last reference to a workspace a reload closed meanwhile
      lock.lock();
      if (stopping_) return;
    }
    if (!pending_) continue;
    std::shared_ptr<const nlohmann::json> payload = std::move(pending_);
    pending_.reset();
    lock.unlock();
    events_.emit(kWorkspaceEvent, *payload);
    lastPush = Clock::now();
    lock.lock();
  }
}

// ---- Arguments ---------------------------------------------------------------------------------

template <>
struct ArgCodec<std::vector<SourceRef>> {
  static constexpr ArgType type = ArgType::kArray;
  static std::string pageType() { return "Source[]"; }
  static std::string expected() { return "a list of {token, name} records"; }
  static std::vector<SourceRef> read(const nlohmann::json& list, std::string_view command,
                                     std::string_view arg) {
    std::vector<SourceRef> sources;
    for (const auto& entry : list) {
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
  static constexpr ArgType type = ArgType::kObject;
  static std::string pageType() { return "SettingsPatch"; }
  static std::string expected() { return {}; }
  static SettingsPatch read(const nlohmann::json& value, std::string_view, std::string_view) {
    return value.get<SettingsPatch>();
  }
};

template <>
struct ArgCodec<ConversionSettings> {
  static constexpr ArgType type = ArgType::kObject;
  static std::string pageType() { return "ConversionSettings"; }
  static std::string expected() { return {}; }
  static ConversionSettings read(const nlohmann::json& value, std::string_view, std::string_view) {
    return value.get<ConversionSettings>();
  }
};

template <>
struct ArgCodec<destinations::ConflictPolicy> {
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
    if (!value.is_string() && !value.is_number() && !value.is_boolean()) {
      failArg(command, arg, expected());
    }
    return {value};
  }
};

// Seconds on the source timeline (a finite number).
template <>
struct ArgCodec<double> {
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

workspace::LayerScope layerScopeOf(const std::string& word, std::string_view command) {
  if (word == "file") return workspace::LayerScope::kFile;
  if (word == "batch") return workspace::LayerScope::kBatch;
  failArg(command, "scope", "\"file\" or \"batch\"");
}

// The argument struct a command's step takes: the type of its (first) parameter.
template <class F>
struct StepArgs : StepArgs<decltype(&F::operator())> {};
template <class C, class R, class A>
struct StepArgs<R (C::*)(A) const> {
  using type = std::decay_t<A>;
};
template <class C, class R, class A, class B>
struct StepArgs<R (C::*)(A, B) const> {
  using type = std::decay_t<A>;
};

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
    commands_.add(typedCommand<Args>(
        {.name = std::move(name), .resultShape = "null", .summary = std::move(summary)},
        [this, make](const Args& args, const CommandCall&) {
          std::function<void(Workspace&)> step = make(args);  // arguments checked first
          std::shared_ptr<Session> session = requireCurrent();
          try {
            session->strand->call(step);
          } catch (const std::future_error&) {
            // Closed meanwhile.
          }
          return nothing();
        }));
  };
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
        std::shared_ptr<Session> session = openSession(args.defaultFilenamePattern);
        std::shared_ptr<const nlohmann::json> latest;
        {
          std::lock_guard lock(mutex_);
          latest = session->latest;
        }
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
        const CancelToken closing = session->closing.token();
        workspace::addCatalogueSampleOffStrand(
            *session->strand,
            [&](std::int64_t room) {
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
                workspace.applySettingsPatch(args.patch, args.targets, args.replacement);
              };
            });
  operation("workspace_panel_change",
            "a settings panel control changed (`derived.settingsPanel`, `derived.editorPanel`): "
            "its patch is applied to the target items, or the File Editor tab changes",
            [](const PanelChangeArgs& args) {
              return [args](Workspace& workspace) {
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
  addLayerCommands();
  addExportCommands();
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
        const workspace::LayerScope scope = layerScopeOf(args.scope, call.command);
        if (args.kind != "text" && args.kind != "image" && args.kind != "audio" &&
            args.kind != "subtitles") {
          failArg(call.command, "kind", "\"text\", \"image\", \"audio\" or \"subtitles\"");
        }
        SharedBytes body = call.body ? call.body : shareBytes(Bytes{});
        const nlohmann::json cues =
            workspace::checkLayerFile(args.kind, args.name, args.type, *body);
        std::shared_ptr<Session> session = requireCurrent();
        std::string id;
        try {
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
  auto runsMember = [&exportOperation](std::string name, std::string summary,
                                       void (ExportRuns::*member)(Workspace&)) {
    exportOperation(std::move(name), std::move(summary), [member](const NoArgs&) {
      return [member](Workspace& workspace, ExportRuns& runs) { (runs.*member)(workspace); };
    });
  };
  auto plain = [&exportOperation](std::string name, std::string summary,
                                  void (*function)(Workspace&)) {
    exportOperation(std::move(name), std::move(summary), [function](const NoArgs&) {
      return [function](Workspace& workspace, ExportRuns&) { function(workspace); };
    });
  };

  exportOperation("workspace_export_run", "`exportRun` over `ids` (the target items when absent)",
                  [](const ExportRunArgs& args) {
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
}

}  // namespace zezido::host
