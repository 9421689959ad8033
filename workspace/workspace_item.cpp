/*
 * Gives each item status its display word and copies a WorkspaceItem's media facts into the
 * ItemFacts record that settings rules and converters read, and into the ExportItem that export
 * takes.
 */
#include "workspace/workspace_item.h"

namespace zezido::workspace {

std::string_view statusWord(ItemStatus status) {
  switch (status) {
    case ItemStatus::kReady:
      return "Ready";
    case ItemStatus::kQueued:
      return "Queued";
    case ItemStatus::kExporting:
      return "Exporting";
    case ItemStatus::kComplete:
      return "Complete";
    case ItemStatus::kFailed:
      return "Failed";
    case ItemStatus::kCancelled:
      return "Cancelled";
  }
  // Reached only for a value outside the six named statuses, such as an integer cast to
  // ItemStatus; the result is then an empty word.
  return "";
}

ItemFacts factsOf(const WorkspaceItem& item) {
  ItemFacts facts;
  facts.kind = item.kind;
  facts.width = item.width;
  facts.height = item.height;
  // The item's fields are in seconds; here duration becomes durationSeconds and cursor becomes
  // cursorSeconds, so the two records name the unit.
  facts.durationSeconds = item.duration;
  facts.audio = item.audio;
  facts.audioRate = item.audioRate;
  facts.audioChannels = item.audioChannels;
  facts.audioBitrate = item.audioBitrate;
  facts.videoBitrate = item.videoBitrate;
  facts.frameRate = item.frameRate;
  facts.inputFormat = item.inputFormat;
  facts.cursorSeconds = item.cursor;
  facts.sequenceSeconds = item.sequenceSeconds;
  return facts;
}

ExportItem exportItemOf(const WorkspaceItem& item) {
  // The export record pairs those facts with the source bytes, the item's display name, the source
  // MIME type and the GIF frames opened at intake.
  return ExportItem{factsOf(item), item.file.bytes, item.name, item.file.mimeType, item.gifFrames};
}

}  // namespace zezido::workspace
