#pragma once
// The workspace behind the bridge: the adapters that give the workspace the host's source files
// and media store, the workspace commands (one per workspace operation, each run on the workspace
// strand and answered once it has run; a refused operation answers its reason as the error and
// leaves it as the workspace message, except workspace_add_host_files, whose outcome is always the
// message), and the "zezido-workspace" snapshot event pushed after changes.
//
// Sessions: the page calls workspace_open at every load; it closes the open workspace (releasing
// every token and media id it held) and opens a fresh one. Snapshots carry a version that grows
// across sessions, and a closed workspace pushes nothing more, so a page never sees an older
// workspace after a newer one.
//
// Thread rules: the commands run on bridge workers and block on the strand (never the other way
// round); host reads and item building run off the strand (intake_runner.h). The strand only
// says that the workspace changed; snapshots are built (on the strand, from the newest state) and
// pushed by one publisher thread: the first change after a quiet spell goes out at once, and
// changes that follow within kCoalesceInterval are coalesced into one snapshot built at the end of
// the interval (progress streams cost one snapshot per push). The same thread hands free memory
// back to the system after a workspace closes or an export run ends.
// Destroy the bridge after the host's server has stopped (no command may be running).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/probe/capabilities.h"
#include "engine/settings/settings.h"
#include "host/bridge/commands.h"
#include "host/bridge/event_hub.h"
#include "host/bridge/media_store.h"
#include "host/export_directories.h"
#include "host/image_edit/image_edit_service.h"
#include "host/source_files.h"
#include "sources_output/destinations/destinations.h"
#include "sources_output/samples/catalogue.h"
#include "sources_output/destinations/save_loop.h"
#include "workspace/services.h"

namespace zezido::host {

class Host;

inline constexpr std::string_view kWorkspaceEvent = "zezido-workspace";
inline constexpr std::string_view kWorkspaceNotOpen = "The workspace is not open.";

// The host's source-file broker as the workspace sees it. Thread-safe. Host failures come out as
// plain std::runtime_error (the workspace shows them as they are, not as "Error: …").
class HostSourceAccess final : public workspace::SourceAccess {
 public:
  explicit HostSourceAccess(SourceFiles& files) : files_(files) {}
  SharedBytes readSource(const std::string& token) override;
  void releaseSource(const std::string& token) override;

 private:
  SourceFiles& files_;
};

// The bridge's media store as the workspace's registry: ids are served at /media/<id>.
class HostMediaRegistry final : public workspace::MediaRegistry {
 public:
  explicit HostMediaRegistry(MediaStore& store) : store_(store) {}
  std::string publish(SharedBytes bytes, const std::string& mimeType,
                      const std::string& downloadName) override;
  void withdraw(const std::string& id) override;

 private:
  MediaStore& store_;
};

// Whether the destination control offers a folder besides downloads. The host window offers it;
// serve mode offers it only when the end-to-end tests script the folder panel (a browser page has
// no host folder panel to show otherwise).
enum class FolderDestinations { kHidden = 1, kOffered };

struct WorkspaceBridgeParts {
  CommandTable& commands;
  SourceFiles& sourceFiles;
  MediaStore& media;
  EventHub& events;
  // The export-folder broker that folder saves write through; null: folder saves fail. Must
  // outlive the bridge.
  ExportDirectories* exportDirectories = nullptr;
  FolderDestinations folders = FolderDestinations::kHidden;
  // The installed dialogs (the file chooser and the folder panel), or null: pickers answer
  // cancelled. Empty: no dialogs.
  std::function<Dialogs*()> dialogs;
  // The sample folder's files by path ("/fixtures/<name>"); empty: the embedded assets.
  std::function<std::optional<samples::ServedFile>(std::string_view path)> sampleFiles;
  // Where the assistant's generative edits go (configuredImageEditService); none: the status
  // check reports that editing is unavailable.
  std::optional<ImageEditService> imageEditService;
};

class WorkspaceBridge {
 public:
  static constexpr std::chrono::milliseconds kCoalesceInterval{25};

  // The folder panel is the export-folder broker's (the host's dialogs, or the scripted ones);
  // without a broker "Choose folder…" reports the picker failure.
  // Asks the encoder capabilities once (AAC and Opus at 48,000 Hz stereo, H.264 and VP9) and adds
  // the workspace commands to the table. No workspace is open until the page calls
  // workspace_open.
  explicit WorkspaceBridge(Host& host, FolderDestinations folders = FolderDestinations::kHidden);
  explicit WorkspaceBridge(WorkspaceBridgeParts parts);
  ~WorkspaceBridge();  // closes the open workspace
  WorkspaceBridge(const WorkspaceBridge&) = delete;
  WorkspaceBridge& operator=(const WorkspaceBridge&) = delete;

  const EncodeCapabilities& encodeCapabilities() const noexcept { return answers_; }
  // The capability cache the host keeps for the process.
  Capabilities& capabilities() noexcept { return capabilities_; }

  // The newest snapshot payload {version, state, derived} of the open workspace (built now when
  // the workspace changed since the last one, and then pushed too); null when none is open. For
  // tests and benchmarks.
  nlohmann::json latestSnapshot();

 private:
  struct Session;

  void addCommands();
  void addExportCommands();
  void addAssistantCommands();
  void addLayerCommands();
  // The folder panel as the export runs use it: blocks; nullopt when cancelled.
  std::optional<destinations::Destination> pickFolder();
  std::shared_ptr<Session> openSession(const std::string& defaultFilenamePattern);
  std::shared_ptr<Session> current();
  std::shared_ptr<Session> requireCurrent();
  // From the strand: the workspace of `session` changed; the publisher builds its snapshot.
  void markChanged(Session& session);
  // Builds the newest snapshot of `session` on its strand when the workspace changed since the
  // last one built, gives it the next version (on the strand, so versions follow the order of
  // the states) and queues it for the publisher. Never call it holding mutex_.
  void buildSnapshot(Session& session);
  // Asks the publisher thread to hand free memory back to the system once no push is waiting.
  void requestTrim();
  void runPublisher();

  CommandTable& commands_;
  SourceFiles& sourceFiles_;
  EventHub& events_;
  HostSourceAccess sources_;
  HostMediaRegistry media_;
  ExportDirectories* exportDirectories_;  // null: folder saves and the folder panel fail
  std::function<Dialogs*()> dialogs_;
  std::unique_ptr<destinations::FolderWriter> folderWriter_;  // over the broker; null without one
  std::function<std::optional<samples::ServedFile>(std::string_view path)> sampleFiles_;
  FolderDestinations folders_;
  std::optional<ImageEditService> imageEditService_;
  workspace::SystemClock clock_;
  Capabilities capabilities_;
  EncodeCapabilities answers_;

  std::mutex openMutex_;  // one workspace_open at a time

  // The source broker's mark when the page last subscribed to events (the start of a load), until
  // the workspace_open that follows takes it: tokens handed out before it belong to an earlier
  // load; a drop or upload after it belongs to the page that is opening.
  std::mutex loadMarkMutex_;
  std::optional<std::uint64_t> loadMark_;

  std::mutex mutex_;  // guards session_, every session's closed flag and latest, and the publisher
  std::condition_variable publisherWake_;
  std::shared_ptr<Session> session_;
  std::uint64_t version_ = 0;
  bool changed_ = false;  // the current workspace changed since the publisher last built
  std::shared_ptr<const nlohmann::json> pending_;  // the newest payload not yet pushed
  bool trimWanted_ = false;  // a workspace closed or an export run ended since the last trim
  bool stopping_ = false;
  std::thread publisher_;
};

}  // namespace zezido::host
