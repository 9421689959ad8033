#pragma once
// The one way files enter the workspace. Host reads and file making run on the calling thread,
// items are built on the strand's job pool (buildItem), and the strand only admits (budget),
// commits and records failures, one short step at a time (the intake steps of workspace.h).
// Between steps the strand answers other commands; the adding phase, held from the first step to
// the last whatever the number of files, refuses everything that would change the queue
// meanwhile.
//
// Thread rules: call these from any thread except the strand's own (a bridge worker); they block
// until the whole list is done. `closing` is cancelled when the workspace is being closed (a page
// reload): the runner then stops after the file in hand, releases the tokens it still holds, and
// returns. If the strand stops under it, the runner returns the same way (its workspace closes and
// releases whatever it had taken in).

#include <functional>
#include <string>
#include <vector>

#include "engine/common/cancel.h"
#include "sources_output/scenarios/scenarios.h"
#include "workspace/services.h"
#include "workspace/workspace_strand.h"

namespace zezido::workspace {

// The drop and choose-files path: refused while exporting or busy, and then every token is
// released and the reason left as the message (the list's outcome is the message, so the call
// does not throw); otherwise each entry is read, taken in with its token, and its token released
// when no item holds it. The message ends as the kept lines of every entry, joined with line
// breaks.
void addHostFilesOffStrand(WorkspaceStrand& strand, SourceAccess& sources,
                           const std::vector<SourceRef>& list, const CancelToken& closing);

// Built-in sources (the generated sample, the sample images): refused while exporting or busy
// (the reason is left as the message and thrown as an EngineError); `makeFiles` runs on the
// calling thread; its failure becomes the message.
void addMadeFilesOffStrand(WorkspaceStrand& strand,
                           const std::function<std::vector<MediaFile>()>& makeFiles,
                           const CancelToken& closing);

// A catalogue sample: refused as above; `fetch` runs on the calling thread with the room left in
// the session budget and answers the file; its failure's text (without any kind) becomes the
// message, and a cancellation passes on quietly.
void addCatalogueSampleOffStrand(WorkspaceStrand& strand,
                                 const std::function<MediaFile(std::int64_t roomLeft)>& fetch,
                                 const CancelToken& closing);

// Load scenario: refused as above; `makeFiles` (the scenario's files) runs on the calling thread,
// and its failure makes the message "Could not load scenario: <error text>" with nothing added.
// Otherwise the files are one intake and Workspace::settleScenario sets them up and reports.
void loadScenarioOffStrand(WorkspaceStrand& strand, const scenarios::Scenario& scenario,
                           const std::function<std::vector<MediaFile>()>& makeFiles,
                           const CancelToken& closing);

// Edited versions (the assistant keeping edited images): refused as above; the files are one
// intake, then Workspace::settleEditedVersions opens or selects the new items, or throws
// EngineError (with the message, or kEditedVersionsMessage) when none was accepted. Answers the
// accepted files' new ids in order; empty when the workspace closed meanwhile.
std::vector<std::string> addEditedVersionsOffStrand(WorkspaceStrand& strand,
                                                    const std::vector<MediaFile>& files, bool batch,
                                                    const CancelToken& closing);

}  // namespace zezido::workspace
