#include "workspace/intake_runner.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "engine/common/error.h"
#include "workspace/intake.h"
#include "workspace/message_text.h"

namespace zezido::workspace {
namespace {

// The strand stopped (or stopped answering) under the runner.
struct StrandStopped {};

// strand.call, with a stopped strand (its queue refused the call, so the promise broke) turned
// into StrandStopped. The functions passed here do not throw.
template <class Function>
auto onStrand(WorkspaceStrand& strand, Function function) {
  try {
    return strand.call(std::move(function));
  } catch (const std::future_error&) {
    throw StrandStopped{};
  }
}

std::int64_t sizeOf(const MediaFile& file) {
  return file.bytes ? static_cast<std::int64_t>(file.bytes->size()) : 0;
}

// Admits one file on the strand, builds its item on the job pool and commits it (or records the
// failure) on the strand. True when the file was taken in.
bool takeInOne(WorkspaceStrand& strand, const MediaFile& file,
               const std::optional<std::string>& token) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> accepted = done->get_future();
  onStrand(strand, [&strand, &file, &token, done](Workspace& workspace) {
    try {
      workspace.admitFile(sizeOf(file));
    } catch (const std::exception& error) {
      workspace.recordIntakeFailure(file.name, errorText(error));
      done->set_value(false);
      return;
    }
    // Intake reads nothing of the workspace, so its result always applies: the inputs key is
    // constant. Only one intake runs at a time (busy), so the slot is never contended.
    strand.startJob(
        workspace, "intake", [](const Workspace&) { return std::string(); },
        [file, token, capabilities = workspace.capabilities(),
         done](const CancelToken&) -> WorkspaceStrand::Applier {
          try {
            auto item = std::make_shared<WorkspaceItem>(buildItem(file, capabilities));
            return [item, token, done, name = file.name](Workspace& target) {
              try {
                target.commitItem(std::move(*item), token);
                done->set_value(true);
              } catch (const std::exception& error) {
                target.recordIntakeFailure(name, errorText(error));
                done->set_value(false);
              }
            };
          } catch (const std::exception& error) {
            return [done, name = file.name, text = errorText(error)](Workspace& target) {
              target.recordIntakeFailure(name, text);
              done->set_value(false);
            };
          }
        });
  });
  try {
    return accepted.get();
  } catch (const std::future_error&) {
    throw StrandStopped{};  // the job was cancelled with the strand
  }
}

// One intake of a list of files (Workspace::intake, split into strand steps).
void runIntake(WorkspaceStrand& strand, const std::vector<MediaFile>& files,
               const std::optional<std::string>& token, const CancelToken& closing) {
  onStrand(strand, [](Workspace& workspace) { workspace.beginIntake(); });
  bool anyAccepted = false;
  for (const MediaFile& file : files) {
    if (closing.cancelled()) break;  // the workspace is closing: the rest is not taken in
    if (takeInOne(strand, file, token)) anyAccepted = true;
  }
  onStrand(strand, [anyAccepted](Workspace& workspace) { workspace.endIntake(anyAccepted); });
}

// Sets busy unless exporting or busy; when refused, leaves the reason as the message and answers
// it (nullopt when busy was set).
std::optional<std::string> claimBusy(WorkspaceStrand& strand) {
  return onStrand(strand, [](Workspace& workspace) -> std::optional<std::string> {
    if (workspace.exportingOrBusy()) {
      std::string reason = waitMessage(workspace.exporting(), "adding files");
      workspace.setMessage(reason);
      return reason;
    }
    workspace.setBusy(true);
    return std::nullopt;
  });
}

}  // namespace

void addHostFilesOffStrand(WorkspaceStrand& strand, SourceAccess& sources,
                           const std::vector<SourceRef>& list, const CancelToken& closing) {
  auto releaseQuietly = [&sources](const std::string& token) {
    try {
      sources.releaseSource(token);
    } catch (const std::exception&) {
      // Best effort, as everywhere in the workspace.
    }
  };
  std::size_t next = 0;  // entries from here on were not handed over and are released at the end
  try {
    if (const std::optional<std::string> refusal = claimBusy(strand)) {
      for (const SourceRef& source : list) releaseQuietly(source.token);
      return;
    }
    std::vector<std::string> kept;
    for (; next < list.size(); ++next) {
      if (closing.cancelled()) break;
      const SourceRef& source = list[next];
      std::optional<std::string> readFailure;
      SharedBytes bytes;
      try {
        bytes = sources.readSource(source.token);  // on this thread, never the strand
      } catch (const std::exception& error) {
        readFailure = source.name + ": " + errorText(error);
      }
      if (bytes)
        runIntake(strand, {MediaFile{source.name, "", std::move(bytes)}}, source.token, closing);
      onStrand(strand, [&](Workspace& workspace) {
        if (readFailure) {
          kept.push_back(*readFailure);
        } else if (!workspace.message().empty()) {
          kept.push_back(trimmed(workspace.message()));
        }
        if (!workspace.holdsToken(source.token)) releaseQuietly(source.token);
        workspace.setBusy(true);  // intake cleared it; the list is not done
      });
    }
    onStrand(strand, [&kept](Workspace& workspace) {
      workspace.setMessage(joinLines(kept));
      workspace.setBusy(false);
    });
  } catch (const StrandStopped&) {
    // The workspace closed: it released what it had taken in; the rest is released below.
  }
  for (; next < list.size(); ++next) releaseQuietly(list[next].token);
}

void addMadeFilesOffStrand(WorkspaceStrand& strand,
                           const std::function<std::vector<MediaFile>()>& makeFiles,
                           const CancelToken& closing) {
  try {
    if (std::optional<std::string> refusal = claimBusy(strand)) fail(std::move(*refusal));
    std::optional<std::string> failure;
    std::vector<MediaFile> files;
    try {
      files = makeFiles();
    } catch (const std::exception& error) {
      failure = errorText(error);
    }
    if (!failure) runIntake(strand, files, std::nullopt, closing);
    onStrand(strand, [&failure](Workspace& workspace) {
      if (failure) workspace.setMessage(*failure);
      workspace.setBusy(false);
    });
  } catch (const StrandStopped&) {
    // The workspace closed meanwhile; nothing is left to undo.
  }
}

}  // namespace zezido::workspace
