#include "host/workspace_bridge/workspace_bridge.h"

#include <future>
#include <stdexcept>

#include "engine/common/error.h"
#include "engine/probe/synthetic_clip.h"
#include "host/host.h"
#include "workspace/intake.h"
#include "workspace/intake_runner.h"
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

std::vector<SourceRef> HostSourceAccess::pickFiles() {
  const std::optional<CommandSpec> pick = commands_.find("pick_source_files");
  if (!pick || !pick->run) return {};
  const nlohmann::json noArgs = nlohmann::json::object();
  CommandResult result;
  try {
    result = pick->run(CommandCall{pick->name, noArgs, nullptr});
  } catch (const EngineError& error) {
    throw std::runtime_error(error.what());
  }
  std::vector<SourceRef> picked;
  for (const auto& source : result.json) {
    picked.push_back({source.at("token").get<std::string>(), source.at("name").get<std::string>()});
  }
  return picked;
}

std::string HostMediaRegistry::publish(SharedBytes bytes, const std::string& mimeType,
                                       const std::string& downloadName) {
  return store_.add(std::move(bytes), mimeType, downloadName);
}

void HostMediaRegistry::withdraw(const std::string& id) { store_.release(id); }

// ---- Sessions ----------------------------------------------------------------------------------

struct WorkspaceBridge::Session {
  CancelSource closing;  // cancelled when a newer workspace_open closes this one
  bool closed = false;   // guarded by the bridge's mutex_: pushes nothing more
  std::shared_ptr<const nlohmann::json> latest;  // guarded by mutex_
  std::unique_ptr<WorkspaceStrand> strand;       // last: stopped first, closing the workspace
};

namespace {

const std::string& stringArg(const CommandCall& call, const char* name) {
  return call.args.at(name).get_ref<const std::string&>();
}

[[noreturn]] void failArg(std::string_view command, std::string_view arg,
                          std::string_view expected) {
  fail("invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
       "`: expected " + std::string(expected));
}

std::vector<SourceRef> sourcesArg(const CommandCall& call) {
  std::vector<SourceRef> sources;
  for (const auto& entry : call.args.at("sources")) {
    const auto token = entry.is_object() ? entry.find("token") : entry.end();
    const auto name = entry.is_object() ? entry.find("name") : entry.end();
    if (!entry.is_object() || token == entry.end() || name == entry.end() || !token->is_string() ||
        !name->is_string()) {
      failArg(call.command, "sources", "a list of {token, name} records");
    }
    sources.push_back({token->get<std::string>(), name->get<std::string>()});
  }
  return sources;
}

std::optional<std::vector<std::string>> idListArg(const CommandCall& call, const char* name) {
  const auto found = call.args.find(name);
  if (found == call.args.end() || found->is_null()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& id : *found) {
    if (!id.is_string()) failArg(call.command, name, "a list of item ids");
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

CommandResult nothing() { return CommandResult{nullptr, nullptr}; }

}  // namespace

WorkspaceBridge::WorkspaceBridge(Host& host)
    : WorkspaceBridge(
          WorkspaceBridgeParts{host.commands(), host.sourceFiles(), host.media(), host.events()}) {}

WorkspaceBridge::WorkspaceBridge(WorkspaceBridgeParts parts)
    : commands_(parts.commands),
      sourceFiles_(parts.sourceFiles),
      events_(parts.events),
      sources_(parts.sourceFiles, parts.commands),
      media_(parts.media) {
  // Asked once at start; the answers gate the "m4a" and "ogg" choices everywhere.
  answers_ = workspace::queryEncodeCapabilities(capabilities_);
  publisher_ = std::thread([this] { runPublisher(); });
  addCommands();
}

WorkspaceBridge::~WorkspaceBridge() {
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
  std::shared_ptr<Session> session = current();
  if (!session) fail(std::string(kWorkspaceNotOpen));
  return session;
}

nlohmann::json WorkspaceBridge::latestSnapshot() {
  std::lock_guard lock(mutex_);
  if (!session_ || !session_->latest) return nullptr;
  return *session_->latest;
}

std::shared_ptr<WorkspaceBridge::Session> WorkspaceBridge::openSession(
    const std::string& defaultFilenamePattern) {
  std::lock_guard opening(openMutex_);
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

  auto session = std::make_shared<Session>();
  {
    std::lock_guard lock(mutex_);
    session_ = session;
  }
  workspace::WorkspaceServices services{.sources = &sources_,
                                        .media = &media_,
                                        .clock = &clock_,
                                        .capabilities = answers_,
                                        .defaultFilenamePattern = defaultFilenamePattern};
  Session* raw = session.get();
  session->strand = std::make_unique<WorkspaceStrand>(
      [services] { return std::make_unique<Workspace>(services); },
      [this, raw](std::uint64_t, nlohmann::json snapshot) { submit(*raw, std::move(snapshot)); });
  // The strand publishes its first snapshot before it runs any operation.
  session->strand->call([](Workspace&) {});
  return session;
}

void WorkspaceBridge::submit(Session& session, nlohmann::json snapshot) {
  snapshot["version"] = 0;
  {
    std::lock_guard lock(mutex_);
    if (session.closed) return;
    snapshot["version"] = ++version_;
    auto payload = std::make_shared<const nlohmann::json>(std::move(snapshot));
    session.latest = payload;
    pending_ = std::move(payload);
  }
  publisherWake_.notify_all();
}

void WorkspaceBridge::runPublisher() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastPush = Clock::now() - kCoalesceInterval;
  std::unique_lock lock(mutex_);
  for (;;) {
    publisherWake_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) return;
    // Changes that arrive within the interval after a push replace one another; the newest goes.
    while (!stopping_ && Clock::now() < lastPush + kCoalesceInterval) {
      publisherWake_.wait_until(lock, lastPush + kCoalesceInterval);
    }
    if (stopping_) return;
    std::shared_ptr<const nlohmann::json> payload = std::move(pending_);
    pending_.reset();
    lock.unlock();
    events_.emit(kWorkspaceEvent, *payload);
    lastPush = Clock::now();
    lock.lock();
  }
}

// ---- Commands ----------------------------------------------------------------------------------

void WorkspaceBridge::addCommands() {
  // A simple operation: runs on the strand, answers null once it has run. A workspace closed
  // meanwhile (a reload) answers null too: the operation had nothing left to act on.
  auto operation = [this](std::string name, std::vector<ArgSpec> args,
                          std::function<std::function<void(Workspace&)>(const CommandCall&)> make) {
    commands_.add({.name = std::move(name),
                   .args = std::move(args),
                   .resultShape = "null",
                   .run = [this, make = std::move(make)](const CommandCall& call) {
                     std::function<void(Workspace&)> step = make(call);  // arguments checked first
                     std::shared_ptr<Session> session = requireCurrent();
                     try {
                       session->strand->call(step);
                     } catch (const std::future_error&) {
                       // Closed meanwhile.
                     }
                     return nothing();
                   }});
  };
  auto noArgs = [&operation](std::string name, void (Workspace::*member)()) {
    operation(std::move(name), {}, [member](const CommandCall&) {
      return [member](Workspace& workspace) { (workspace.*member)(); };
    });
  };

  commands_.add(
      {.name = "workspace_open",
       .args = {{"defaultFilenamePattern", ArgType::kString}},
       .resultShape = "WorkspaceSnapshot",
       .run = [this](const CommandCall& call) {
         std::shared_ptr<Session> session = openSession(stringArg(call, "defaultFilenamePattern"));
         std::shared_ptr<const nlohmann::json> latest;
         {
           std::lock_guard lock(mutex_);
           latest = session->latest;
         }
         return CommandResult{
             latest ? nlohmann::ordered_json(*latest) : nlohmann::ordered_json(nullptr), nullptr};
       }});

  commands_.add({.name = "workspace_add_host_files",
                 .args = {{"sources", ArgType::kArray}},
                 .resultShape = "null",
                 .run = [this](const CommandCall& call) {
                   const std::vector<SourceRef> sources = sourcesArg(call);
                   std::shared_ptr<Session> session = current();
                   if (!session) {
                     // Nobody can take them: the tokens are not left behind.
                     for (const SourceRef& source : sources) sourceFiles_.release(source.token);
                     fail(std::string(kWorkspaceNotOpen));
                   }
                   workspace::addHostFilesOffStrand(*session->strand, sources_, sources,
                                                    session->closing.token());
                   return nothing();
                 }});

  commands_.add(
      {.name = "workspace_add_generated_sample",
       .args = {},
       .resultShape = "null",
       .run = [this](const CommandCall&) {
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
       }});

  commands_.add({.name = "workspace_add_sample_images",
                 .args = {},
                 .resultShape = "null",
                 .run = [this](const CommandCall&) {
                   std::shared_ptr<Session> session = requireCurrent();
                   workspace::addMadeFilesOffStrand(*session->strand, workspace::makeSampleImages,
                                                    session->closing.token());
                   return nothing();
                 }});

  operation("workspace_edit_item", {{"id", ArgType::kString}}, [](const CommandCall& call) {
    return [id = stringArg(call, "id")](Workspace& workspace) { workspace.editItem(id); };
  });
  noArgs("workspace_back_to_batch", &Workspace::backToBatch);
  operation("workspace_toggle_selected",
            {{"id", ArgType::kString}, {"keepBatch", ArgType::kBoolean}},
            [](const CommandCall& call) {
              return [id = stringArg(call, "id"), keep = call.args.at("keepBatch").get<bool>()](
                         Workspace& workspace) { workspace.toggleSelected(id, keep); };
            });
  noArgs("workspace_select_all_or_none", &Workspace::selectAllOrNone);
  operation("workspace_open_files", {{"manageBatch", ArgType::kBoolean}},
            [](const CommandCall& call) {
              return [manage = call.args.at("manageBatch").get<bool>()](Workspace& workspace) {
                workspace.openFiles(manage);
              };
            });
  noArgs("workspace_close_files", &Workspace::closeFiles);
  noArgs("workspace_finish_file_selection", &Workspace::finishFileSelection);
  noArgs("workspace_open_add_panel", &Workspace::openAddPanel);
  noArgs("workspace_close_add_panel", &Workspace::closeAddPanel);
  operation("workspace_move_item", {{"id", ArgType::kString}, {"targetId", ArgType::kString}},
            [](const CommandCall& call) {
              return [id = stringArg(call, "id"), target = stringArg(call, "targetId")](
                         Workspace& workspace) { workspace.moveItem(id, target); };
            });
  operation("workspace_remove_item", {{"id", ArgType::kString}}, [](const CommandCall& call) {
    return [id = stringArg(call, "id")](Workspace& workspace) { workspace.removeItem(id); };
  });
  noArgs("workspace_undo_deletion", &Workspace::undoDeletion);
  noArgs("workspace_dismiss_deletion_notice", &Workspace::dismissDeletionNotice);
  operation("workspace_apply_settings_patch",
            {{"patch", ArgType::kObject},
             {"targets", ArgType::kArray, true},
             {"replacement", ArgType::kObject, true}},
            [](const CommandCall& call) {
              // Malformed settings are refused here, before anything reaches the workspace.
              SettingsPatch patch = call.args.at("patch").get<SettingsPatch>();
              std::optional<std::vector<std::string>> targets = idListArg(call, "targets");
              std::optional<ConversionSettings> replacement;
              if (const auto found = call.args.find("replacement");
                  found != call.args.end() && !found->is_null()) {
                replacement = found->get<ConversionSettings>();
              }
              return [patch = std::move(patch), targets = std::move(targets),
                      replacement = std::move(replacement)](Workspace& workspace) {
                workspace.applySettingsPatch(patch, targets, replacement);
              };
            });
}

}  // namespace zezido::host
