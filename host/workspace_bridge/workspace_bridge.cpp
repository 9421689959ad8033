#include "host/workspace_bridge/workspace_bridge.h"

#include <future>
#include <stdexcept>

#include "engine/common/error.h"
#include "engine/probe/synthetic_clip.h"
#include "host/allocator.h"
#include "host/host.h"
#include "host/workspace_bridge/broker_folder_writer.h"
#include "workspace/export_run.h"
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
  explicit Session(WorkspaceBridge& owner) : bridge(owner) {}
  // The workspace closes first (its strand stops), then the memory it held goes back.
  ~Session() {
    strand.reset();
    runs.reset();
    bridge.requestTrim();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  WorkspaceBridge& bridge;
  CancelSource closing;  // cancelled when a newer workspace_open closes this one
  bool closed = false;   // guarded by the bridge's mutex_: pushes nothing more
  std::shared_ptr<const nlohmann::json> latest;  // guarded by mutex_
  // Export runs of this workspace; a handle, copied into the operations that use it.
  std::optional<workspace::ExportRuns> runs;
  std::unique_ptr<WorkspaceStrand> strand;  // last: stopped first, closing the workspace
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
                                           .folders = folders}) {}

WorkspaceBridge::WorkspaceBridge(WorkspaceBridgeParts parts)
    : commands_(parts.commands),
      sourceFiles_(parts.sourceFiles),
      events_(parts.events),
      sources_(parts.sourceFiles, parts.commands),
      media_(parts.media),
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
  std::lock_guard lock(mutex_);
  if (!session_ || !session_->latest) return nullptr;
  return *session_->latest;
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
      [this, raw](std::uint64_t, nlohmann::json snapshot) { submit(*raw, std::move(snapshot)); });
  workspace::ExportRuns::Services exportServices;
  exportServices.folders = folderWriter_.get();
  exportServices.pickFolder = [this] { return pickFolder(); };
  session->runs.emplace(*session->strand, std::move(exportServices));
  // The strand publishes its first snapshot before it runs any operation.
  const bool folderAllowed = folders_ == FolderDestinations::kOffered;
  session->strand->call([folderAllowed](Workspace& workspace) {
    if (folderAllowed) workspace::setFolderAllowed(workspace, true);
  });
  // Only a session with its strand and export runs in place is current: a command arriving
  // meanwhile finds either the previous state or this one complete.
  {
    std::lock_guard lock(mutex_);
    session_ = session;
  }
  return session;
}

void WorkspaceBridge::submit(Session& session, nlohmann::json snapshot) {
  snapshot["version"] = 0;
  {
    std::lock_guard lock(mutex_);
    if (session.closed) return;
    // An export run that ended leaves its conversions' memory free in the allocator.
    if (session.latest && exportingIn(*session.latest) && !exportingIn(snapshot)) {
      trimWanted_ = true;
    }
    snapshot["version"] = ++version_;
    auto payload = std::make_shared<const nlohmann::json>(std::move(snapshot));
    session.latest = payload;
    pending_ = std::move(payload);
  }
  publisherWake_.notify_all();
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
    publisherWake_.wait(lock, [this] { return stopping_ || pending_ || trimWanted_; });
    if (stopping_) return;
    if (!pending_) {
      trimWanted_ = false;
      lock.unlock();
      returnFreedMemory();
      lock.lock();
      continue;
    }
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
  // A simple operation: runs on the strand, answers null once it has run. A refused operation
  // answers its reason as the error (the workspace shows it as its message too). A workspace
  // closed meanwhile (a reload) answers null: the operation had nothing left to act on.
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
  addExportCommands();
}

std::optional<destinations::Destination> WorkspaceBridge::pickFolder() {
  const std::optional<CommandSpec> pick = commands_.find("pick_export_directory");
  if (!pick || !pick->run) fail(std::string(kFolderSelectionUnavailable));
  const nlohmann::json noArgs = nlohmann::json::object();
  const CommandResult result = pick->run(CommandCall{pick->name, noArgs, nullptr});
  if (result.json.is_null()) return std::nullopt;  // the user cancelled
  return destinations::Destination{destinations::DestinationKind::kDesktop,
                                   result.json.at("token").get<std::string>(),
                                   result.json.at("label").get<std::string>()};
}

void WorkspaceBridge::addExportCommands() {
  using workspace::ExportRuns;
  // Like the simple operations, with the workspace's export runs at hand.
  auto exportOperation =
      [this](std::string name, std::vector<ArgSpec> args,
             std::function<std::function<void(Workspace&, ExportRuns&)>(const CommandCall&)> make) {
        commands_.add({.name = std::move(name),
                       .args = std::move(args),
                       .resultShape = "null",
                       .run = [this, make = std::move(make)](const CommandCall& call) {
                         std::function<void(Workspace&, ExportRuns&)> step = make(call);
                         std::shared_ptr<Session> session = requireCurrent();
                         try {
                           session->strand->call(
                               [step, runs = *session->runs](Workspace& workspace) mutable {
                                 step(workspace, runs);
                               });
                         } catch (const std::future_error&) {
                           // Closed meanwhile.
                         }
                         return nothing();
                       }});
      };
  auto runsMember = [&exportOperation](std::string name, void (ExportRuns::*member)(Workspace&)) {
    exportOperation(std::move(name), {}, [member](const CommandCall&) {
      return [member](Workspace& workspace, ExportRuns& runs) { (runs.*member)(workspace); };
    });
  };
  auto plain = [&exportOperation](std::string name, void (*function)(Workspace&)) {
    exportOperation(std::move(name), {}, [function](const CommandCall&) {
      return [function](Workspace& workspace, ExportRuns&) { function(workspace); };
    });
  };

  exportOperation("workspace_export_run", {{"ids", ArgType::kArray, true}},
                  [](const CommandCall& call) {
                    return [ids = idListArg(call, "ids")](Workspace& workspace, ExportRuns& runs) {
                      runs.exportRun(workspace, ids);
                    };
                  });
  runsMember("workspace_press_export", &ExportRuns::pressExport);
  runsMember("workspace_cancel_export", &ExportRuns::cancelExport);
  runsMember("workspace_save_completed", &ExportRuns::saveCompleted);
  runsMember("workspace_save_combined", &ExportRuns::saveCombined);
  runsMember("workspace_choose_export_folder", &ExportRuns::chooseExportFolder);
  plain("workspace_notice_export_button", &workspace::noticeExportButton);
  plain("workspace_choose_download_destination", &workspace::chooseDownloadDestination);
  plain("workspace_save_destination_dialog", &workspace::saveDestinationDialog);
  plain("workspace_close_destination_dialog", &workspace::closeDestinationDialog);
  exportOperation("workspace_open_destination_dialog", {{"opener", ArgType::kString}},
                  [](const CommandCall& call) {
                    return [opener = stringArg(call, "opener")](Workspace& workspace, ExportRuns&) {
                      workspace::openDestinationDialog(workspace, opener);
                    };
                  });
  exportOperation("workspace_set_destination_conflict", {{"conflict", ArgType::kString}},
                  [](const CommandCall& call) {
                    const std::optional<destinations::ConflictPolicy> policy =
                        destinations::parseConflictPolicy(stringArg(call, "conflict"));
                    if (!policy) failArg(call.command, "conflict", "\"keep-both\" or \"skip\"");
                    return [policy = *policy](Workspace& workspace, ExportRuns&) {
                      workspace::setDestinationConflict(workspace, policy);
                    };
                  });
  exportOperation(
      "workspace_set_save_docked", {{"docked", ArgType::kBoolean}}, [](const CommandCall& call) {
        return [docked = call.args.at("docked").get<bool>()](Workspace& workspace, ExportRuns&) {
          workspace.setSaveDocked(docked);
        };
      });

  // The filename dialog's Save. Refused while an export run or the adding of files is under way
  // (the dialog then stays open), with the reason as the message and the command's error.
  exportOperation("workspace_set_batch_pattern", {{"text", ArgType::kString}},
                  [](const CommandCall& call) {
                    return [text = stringArg(call, "text")](Workspace& workspace, ExportRuns&) {
                      workspace.setBatchPattern(text);
                    };
                  });
  exportOperation("workspace_set_item_override",
                  {{"id", ArgType::kString}, {"text", ArgType::kString}},
                  [](const CommandCall& call) {
                    return [id = stringArg(call, "id"), text = stringArg(call, "text")](
                               Workspace& workspace, ExportRuns&) {
                      workspace.setItemNameOverride(id, text);
                    };
                  });

  // The filename dialog's live preview: {"name": the name, or null when there is none}.
  commands_.add(
      {.name = "workspace_preview_output_name",
       .args = {{"id", ArgType::kString}, {"mode", ArgType::kString}, {"text", ArgType::kString}},
       .resultShape = "OutputNamePreview",
       .run = [this](const CommandCall& call) {
         const std::string& mode = stringArg(call, "mode");
         if (mode != "item" && mode != "pattern") {
           failArg(call.command, "mode", "\"item\" or \"pattern\"");
         }
         std::shared_ptr<Session> session = requireCurrent();
         std::optional<std::string> name;
         try {
           name = session->strand->call([id = stringArg(call, "id"), pattern = mode == "pattern",
                                         text = stringArg(call, "text")](
                                            Workspace& workspace) -> std::optional<std::string> {
             return pattern ? workspace.previewBatchPattern(id, text)
                            : workspace.previewItemNameOverride(id, text);
           });
         } catch (const std::future_error&) {
           // Closed meanwhile: nothing to preview.
         }
         nlohmann::ordered_json answer;
         answer["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
         return CommandResult{std::move(answer), nullptr};
       }});
}

}  // namespace zezido::host
