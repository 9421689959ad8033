#pragma once
// Intake that keeps the workspace strand free: host reads and file making run on the calling
// thread, items are built on the strand's job pool (buildItem), and the strand only admits
// (budget), commits and records failures, one short step at a time. Between steps the strand
// answers other commands; the busy flag, held for the whole list, refuses everything that would
// change the queue meanwhile, exactly as the one-call Workspace::addHostFiles does.
//
// Thread rules: call these from any thread except the strand's own (a bridge worker); they block
// until the whole list is done. `closing` is cancelled when the workspace is being closed (a page
// reload): the runner then stops after the file in hand, releases the tokens it still holds, and
// returns. If the strand stops under it, the runner returns the same way (its workspace closes and
// releases whatever it had taken in).

#include <functional>
#include <vector>

#include "engine/common/cancel.h"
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

}  // namespace zezido::workspace
