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
#include "workspace/workspace.h"

namespace zezido::workspace {
namespace {

// The strand stopped (or stopped answering) under the runner.
struct StrandStopped {};

// strand.call, with a stopped strand (its queue refused the call, so the promise broke) turned
// into StrandStopped. A refusal (EngineError) thrown on the strand comes back as it is.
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
// failure) on the strand. The new item's id when the file was taken in.
std::optional<std::string> takeInOne(WorkspaceStrand& strand, const MediaFile& file,
                                     const std::optional<std::string>& token) {
  using Answer = std::optional<std::string>;
  auto done = std::make_shared<std::promise<Answer>>();
  std::future<Answer> accepted = done->get_future();
  onStrand(strand, [&strand, &file, &token, done](Workspace& workspace) {
    try {
      workspace.admitFile(sizeOf(file));
    } catch (const std::exception& error) {
      workspace.recordIntakeFailure(file.name, errorText(error));
      done->set_value(std::nullopt);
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
                done->set_value(target.commitItem(std::move(*item), token));
              } catch (const std::exception& error) {
                target.recordIntakeFailure(name, errorText(error));
                done->set_value(std::nullopt);
              }
            };
          } catch (const std::exception& error) {
            return [done, name = file.name, text = errorText(error)](Workspace& target) {
              target.recordIntakeFailure(name, text);
              done->set_value(std::nullopt);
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

// The files of one intake, in order; stops early when the workspace is closing. The ids of the
// files taken in.
std::vector<std::string> takeInAll(WorkspaceStrand& strand, const std::vector<MediaFile>& files,
                                   const CancelToken& closing) {
  std::vector<std::string> accepted;
  for (const MediaFile& file : files) {
    if (closing.cancelled()) break;  // the workspace is closing: the rest is not taken in
    if (std::optional<std::string> id = takeInOne(strand, file, std::nullopt)) {
      accepted.push_back(std::move(*id));
    }
  }
  return accepted;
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
    // A refusal leaves its reason as the message; the list has nobody else to answer.
    const bool started = onStrand(strand, [](Workspace& workspace) {
      try {
        workspace.beginIntake(IntakeLines::kJoined);
        return true;
      } catch (const EngineError&) {
        return false;
      }
    });
    if (!started) {
      for (const SourceRef& source : list) releaseQuietly(source.token);
      return;
    }
    for (; next < list.size(); ++next) {
      if (closing.cancelled()) break;
      const SourceRef& source = list[next];
      std::optional<std::string> readFailure;
      SharedBytes bytes;
      try {
        bytes = sources.readSource(source.token);  // on this thread, never the strand
      } catch (const std::exception& error) {
        readFailure = errorText(error);
      }
      // A file read while the workspace started closing is not taken in either.
      if (bytes && !closing.cancelled()) {
        takeInOne(strand, MediaFile{source.name, "", std::move(bytes)}, source.token);
      }
      onStrand(strand, [&](Workspace& workspace) {
        if (readFailure) workspace.recordIntakeFailure(source.name, *readFailure);
        if (!workspace.holdsToken(source.token)) releaseQuietly(source.token);
      });
    }
    onStrand(strand, [](Workspace& workspace) { workspace.endIntake(); });
  } catch (const StrandStopped&) {
    // The workspace closed: it released what it had taken in; the rest is released below.
  }
  for (; next < list.size(); ++next) releaseQuietly(list[next].token);
}

void addMadeFilesOffStrand(WorkspaceStrand& strand,
                           const std::function<std::vector<MediaFile>()>& makeFiles,
                           const CancelToken& closing) {
  try {
    onStrand(strand, [](Workspace& workspace) { workspace.beginIntake(IntakeLines::kEachEnded); });
    std::optional<std::string> failure;
    std::vector<MediaFile> files;
    try {
      files = makeFiles();
    } catch (const std::exception& error) {
      failure = errorText(error);
    }
    if (!failure) takeInAll(strand, files, closing);
    onStrand(strand, [&failure](Workspace& workspace) { workspace.endIntake(failure); });
  } catch (const StrandStopped&) {
    // The workspace closed meanwhile; nothing is left to undo.
  }
}

void addCatalogueSampleOffStrand(WorkspaceStrand& strand,
                                 const std::function<MediaFile(std::int64_t roomLeft)>& fetch,
                                 const CancelToken& closing) {
  try {
    const std::int64_t room = onStrand(strand, [](Workspace& workspace) {
      workspace.beginIntake(IntakeLines::kEachEnded);
      return workspace.bytesAvailable();
    });
    std::optional<std::string> failure;
    std::optional<MediaFile> file;
    try {
      file = fetch(room);
    } catch (const EngineError& error) {
      // A cancellation means the workspace is closing; anything else is shown as it reads.
      if (!error.isAbort()) failure = errorText(error);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (file) takeInAll(strand, {*file}, closing);
    onStrand(strand, [&failure](Workspace& workspace) { workspace.endIntake(failure); });
  } catch (const StrandStopped&) {
    // The workspace closed meanwhile.
  }
}

void loadScenarioOffStrand(WorkspaceStrand& strand, const scenarios::Scenario& scenario,
                           const std::function<std::vector<MediaFile>()>& makeFiles,
                           const CancelToken& closing) {
  try {
    onStrand(strand, [](Workspace& workspace) { workspace.beginIntake(IntakeLines::kEachEnded); });
    std::vector<MediaFile> files;
    try {
      files = makeFiles();
    } catch (const std::exception& error) {
      const std::string failure = std::string(scenarios::kLoadFailedPrefix) + errorText(error);
      onStrand(strand, [&failure](Workspace& workspace) { workspace.endIntake(failure); });
      return;
    }
    const std::vector<std::string> accepted = takeInAll(strand, files, closing);
    onStrand(strand, [&](Workspace& workspace) {
      workspace.endIntake();
      workspace.settleScenario(scenario, accepted, files.size());
    });
  } catch (const StrandStopped&) {
    // The workspace closed meanwhile.
  }
}

std::vector<std::string> addEditedVersionsOffStrand(WorkspaceStrand& strand,
                                                    const std::vector<MediaFile>& files, bool batch,
                                                    const CancelToken& closing) {
  try {
    const ViewMark before = onStrand(strand, [](Workspace& workspace) {
      workspace.beginIntake(IntakeLines::kEachEnded);
      return workspace.viewMark();
    });
    const std::vector<std::string> accepted = takeInAll(strand, files, closing);
    onStrand(strand, [&](Workspace& workspace) {
      workspace.endIntake();
      workspace.settleEditedVersions(accepted, batch, before);
    });
    return accepted;
  } catch (const StrandStopped&) {
    return {};  // the workspace closed meanwhile: nothing was kept
  }
}

}  // namespace zezido::workspace
