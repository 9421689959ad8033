/*
 * Turns a prepared set of outputs into either a download record or a series of folder writes, and
 * builds the message the workspace shows. entriesOf matches planned names to the items that have
 * them. runSaveLoop first refuses an empty set or any entry without bytes. It then sends a desktop
 * destination to saveToFolder, which calls the FolderWriter once per entry in order. A download
 * destination becomes a single download or a stored ZIP built by downloadArchive. Failures leave
 * through fail, and files written before a folder failure stay written.
 */
#include "sources_output/destinations/save_loop.h"

#include <algorithm>

#include "engine/common/error.h"
#include "engine/image/zip_archive.h"

namespace zezido::destinations {
namespace {

// Joins with ", " between names; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

SaveResult saveToFolder(std::span<const SaveEntry> entries, const Destination& destination,
                        ConflictPolicy policy, FolderWriter& folders) {
  std::vector<std::string> saved;
  std::size_t skipped = 0;
  for (const SaveEntry& entry : entries) {
    std::string failure;
    try {
      // The comparison is strict, so a buffer of exactly kOutputLimitBytes still goes to the host.
      // An oversized entry never reaches write.
      if (entry.data->size() > kOutputLimitBytes) {
        // The limit message goes through EngineError's printed form, which the tests expect to
        // begin with "Error: ". Host failures below keep their plain text.
        failure = EngineError(std::string(kFolderFileTooLarge)).printed();
      } else if (std::optional<std::string> stored =
                     folders.write(destination.token, entry.name, entry.data, policy)) {
        saved.push_back(std::move(*stored));
        continue;
      } else {
        // nullopt from the writer means the name was taken under skip, and nothing was written.
        ++skipped;
        continue;
      }
    } catch (const std::exception& error) {
      // The host's failures travel as its plain message.
      failure = error.what();
    }
    // This message always says "file(s)" and lists only the names stored before the failure, e.g.
    // "Saved 1 file(s): a.mp4; 0 skipped before saving stopped. " followed by the failure text.
    std::string text = "Saved " + std::to_string(saved.size()) + " file(s)";
    if (!saved.empty()) text += ": " + joined(saved);
    text += "; " + std::to_string(skipped) + " skipped before saving stopped. " + failure;
    // The save ends here; the tests show that later entries are never attempted.
    fail(std::move(text));
  }
  // The message is singular only for exactly one file, so zero reads "Saved 0 files". The names
  // listed are those the host stored, which under keep-both may be numbered, such as "a (2).mp4".
  std::string text = "Saved " + std::to_string(saved.size()) + " file" +
                     (saved.size() == 1 ? "" : "s") + " to " + destination.label;
  if (skipped > 0) text += " · " + std::to_string(skipped) + " skipped";
  text += ".";
  if (!saved.empty()) text += " " + joined(saved);
  return SaveResult{std::move(text), std::nullopt};
}

}  // namespace

std::vector<SaveEntry> entriesOf(std::span<const PlannedEntry> plan,
                                 std::span<const SaveItem> items) {
  std::vector<SaveEntry> entries;
  for (const PlannedEntry& planned : plan) {
    // The first item with a matching id wins. Plan entries with no matching item are dropped, so
    // order and names follow the plan.
    const auto item = std::find_if(items.begin(), items.end(),
                                   [&](const SaveItem& each) { return each.id == planned.itemId; });
    if (item == items.end()) continue;
    entries.push_back(SaveEntry{item->name, planned.name, item->data, item->mimeType});
  }
  return entries;
}

Bytes downloadArchive(std::span<const SaveEntry> entries) {
  std::vector<image::ZipEntry> zipEntries;
  zipEntries.reserve(entries.size());
  for (const SaveEntry& entry : entries) {
    // The zip entries view the entries' buffers, so those buffers must stay alive until
    // storedZipArchive returns.
    zipEntries.push_back(image::ZipEntry{entry.name, ByteView(*entry.data)});
  }
  return image::storedZipArchive(zipEntries);
}

SaveResult runSaveLoop(std::span<const SaveEntry> entries, const Destination& destination,
                       ConflictPolicy policy, FolderWriter* folders) {
  // Both refusals run before any write or download, so one missing output anywhere refuses the
  // whole save.
  if (entries.empty()) fail(std::string(kNothingToSave));
  for (const SaveEntry& entry : entries) {
    if (!entry.data) fail("No downloadable output for " + entry.itemName + ". Export it first.");
  }
  if (destination.kind == DestinationKind::kDesktop) {
    if (!folders) fail("Folder saving is unavailable here.");
    return saveToFolder(entries, destination, policy, *folders);
  }
  // A single download hands over the entry's own buffer, mime type and planned name, with no
  // archive.
  if (entries.size() == 1) {
    const SaveEntry& entry = entries.front();
    return SaveResult{std::string(kDownloadStartedPrefix) + " " + entry.name,
                      Download{entry.data, entry.mimeType, entry.name}};
  }
  // Several downloads share one archive under kArchiveName. For downloads, policy and folders play
  // no part.
  SharedBytes archive = shareBytes(downloadArchive(entries));
  return SaveResult{
      std::string(kDownloadStartedPrefix) + " " + std::string(kArchiveName) + " (" +
          std::to_string(entries.size()) + " files)",
      Download{std::move(archive), std::string(kArchiveMimeType), std::string(kArchiveName)}};
}

}  // namespace zezido::destinations
