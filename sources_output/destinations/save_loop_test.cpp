/*
 * Exercises the save loop against an in-memory folder that follows the host's conflict rules, and
 * reads built archives back both by hand and through libzip. FakeFolder records every name it is
 * asked to write and can throw on a chosen write. That lets the failure cases check which files
 * were stored before the save stopped. failureOf runs an action and returns the EngineError text.
 * The ZIP helpers read local file headers as little-endian fields, so names, flags, method and
 * bytes are checked separately from libzip.
 */
#include "sources_output/destinations/save_loop.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

#include "engine/common/error.h"

namespace zezido::destinations {
namespace {

// A folder in memory with the host's conflict rules: "keep-both" numbers the stem, "skip" answers
// nothing; `failOnWrite` makes the n-th write (1-based) fail with a host message.
class FakeFolder final : public FolderWriter {
 public:
  // Maps each stored name to its bytes. Files put here before a save stand for files already
  // present in the folder.
  std::map<std::string, SharedBytes> files;
  // Records every requested name in call order, including the write that throws and writes skipped
  // under skip.
  std::vector<std::string> attempts;
  // Zero never fails a write, because attempts.size() is at least 1 when it is compared.
  int failOnWrite = 0;
  std::string failure = "No space left on device (os error 28)";

  // The throw comes before files is touched, so a failed write stores nothing.
  std::optional<std::string> write(const std::string& token, const std::string& name,
                                   const SharedBytes& bytes, ConflictPolicy policy) override {
    EXPECT_EQ(token, "folder-token");
    attempts.push_back(name);
    if (static_cast<int>(attempts.size()) == failOnWrite) throw std::runtime_error(failure);
    std::string stored = name;
    if (files.count(stored)) {
      if (policy == ConflictPolicy::kSkip) return std::nullopt;
      // The name is split at its last dot. For example, "a.mp4" becomes "a (2).mp4", then "a
      // (3).mp4" while that name is taken too.
      const std::size_t dot = name.rfind('.');
      for (int counter = 2; files.count(stored); ++counter) {
        stored = name.substr(0, dot) + " (" + std::to_string(counter) + ")" + name.substr(dot);
      }
    }
    files[stored] = bytes;
    return stored;
  }
};

SharedBytes bytesOf(std::string_view text) { return shareBytes(bytesFromString(text)); }

// Every entry gets the mime type "video/mp4". itemName keeps its default unless a test needs the
// refusal message to name a specific source.
SaveEntry entry(std::string name, SharedBytes data, std::string itemName = "source.mov") {
  return SaveEntry{std::move(itemName), std::move(name), std::move(data), "video/mp4"};
}

// The token matches the one FakeFolder::write expects, and the label is what folder messages
// print.
const Destination kFolder{DestinationKind::kDesktop, "folder-token", "/home/ann/Exports"};
// A default Destination is the download kind.
const Destination kDownloads{};

// Returns "(no failure)" when nothing is thrown, so a missing failure shows up as a message
// mismatch. Any exception other than EngineError propagates and fails the test.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kError);
    return error.what();
  }
  return "(no failure)";
}

// at() checks bounds, so a truncated header throws instead of reading past the end.
std::uint16_t le16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}
std::uint32_t le32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(le16(bytes, at)) |
         (static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16);
}

// The local file headers of an archive, walked the way an unzipper reads them.
struct LocalEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::string data;
};
std::vector<LocalEntry> localEntries(const Bytes& archive) {
  std::vector<LocalEntry> entries;
  std::size_t at = 0;
  // The walk stops when fewer than 30 bytes remain or when the four bytes at `at` are not the
  // local-header signature.
  while (at + 30 <= archive.size() && le32(archive, at) == 0x04034b50) {
    LocalEntry entry;
    entry.flags = le16(archive, at + 6);
    entry.method = le16(archive, at + 8);
    // This size is used as the data length, which holds because the entries are stored
    // uncompressed.
    const std::uint32_t size = le32(archive, at + 18);
    const std::uint16_t nameLength = le16(archive, at + 26);
    const std::uint16_t extraLength = le16(archive, at + 28);
    const std::size_t nameAt = at + 30;
    entry.name.assign(reinterpret_cast<const char*>(archive.data()) + nameAt, nameLength);
    // The data starts after the fixed 30-byte header, the name and the extra field.
    const std::size_t dataAt = nameAt + nameLength + extraLength;
    entry.data.assign(reinterpret_cast<const char*>(archive.data()) + dataAt, size);
    entries.push_back(std::move(entry));
    at = dataAt + size;
  }
  return entries;
}

TEST(SaveLoopTest, OneDownloadIsTheOutputItselfUnderItsPlannedName) {
  const SharedBytes data = bytesOf("one output");
  const std::vector<SaveEntry> entries = {entry("clip-zezido.mp4", data)};
  const SaveResult result = runSaveLoop(entries, kDownloads, ConflictPolicy::kKeepBoth, nullptr);
  EXPECT_EQ(result.message, "Download started: clip-zezido.mp4");
  ASSERT_TRUE(result.download);
  EXPECT_EQ(result.download->bytes, data) << "the output buffer is handed over, not copied";
  EXPECT_EQ(result.download->name, "clip-zezido.mp4");
  EXPECT_EQ(result.download->mimeType, "video/mp4");
}

TEST(SaveLoopTest, SeveralDownloadsBecomeOneStoredZipWithThePlannedNames) {
  // Only the first name is not plain ASCII, so the UTF-8 flag check can tell it apart. The third
  // entry is empty and already carries a numbered name.
  const std::vector<SaveEntry> entries = {entry("Café-zezido.mp4", bytesOf("first bytes")),
                                          entry("b-zezido.png", bytesOf("second")),
                                          entry("b-zezido (2).png", bytesOf(""))};
  // The time is taken before building, so each entry's modification time can be compared with it.
  const std::time_t before = std::time(nullptr);
  const SaveResult result = runSaveLoop(entries, kDownloads, ConflictPolicy::kKeepBoth, nullptr);
  EXPECT_EQ(result.message, "Download started: zezido-exports.zip (3 files)");
  ASSERT_TRUE(result.download);
  EXPECT_EQ(result.download->name, "zezido-exports.zip");
  EXPECT_EQ(result.download->mimeType, "application/zip");
  const Bytes& archive = *result.download->bytes;

  const std::vector<LocalEntry> local = localEntries(archive);
  ASSERT_EQ(local.size(), 3u);
  constexpr std::uint16_t kUtf8Flag = 1u << 11;
  for (std::size_t i = 0; i < local.size(); ++i) {
    SCOPED_TRACE(local[i].name);
    EXPECT_EQ(local[i].name, entries[i].name);
    EXPECT_EQ(local[i].method, 0) << "stored, not compressed";
    EXPECT_EQ(local[i].data, asText(*entries[i].data));
    // Names are flagged as UTF-8 exactly when they are not plain ASCII.
    EXPECT_EQ((local[i].flags & kUtf8Flag) != 0, i == 0);
  }

  // A standard archive: libzip reads it back with no directories and no comments, and the
  // entries carry the time they were built.
  zip_error_t error;
  zip_error_init(&error);
  // The source borrows the archive buffer without freeing it, so the archive must outlive the
  // reader.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  ASSERT_NE(source, nullptr);
  // ZIP_CHECKCONS asks libzip to check the archive's consistency on open, so a malformed archive
  // fails here.
  zip_t* reader = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(reader, nullptr) << zip_error_strerror(&error);
  EXPECT_EQ(zip_get_num_entries(reader, 0), 3);
  // It starts at -1, so the check fails if the call leaves it unset.
  int commentLength = -1;
  zip_get_archive_comment(reader, &commentLength, 0);
  EXPECT_EQ(commentLength, 0);
  for (zip_uint64_t i = 0; i < 3; ++i) {
    zip_stat_t stat;
    ASSERT_EQ(zip_stat_index(reader, i, 0, &stat), 0);
    EXPECT_EQ(stat.comp_method, ZIP_CM_STORE);
    EXPECT_EQ(std::string(stat.name), entries[i].name);
    // It starts at 1, so the check fails unless libzip reports an empty comment.
    zip_uint32_t commentBytes = 1;
    zip_file_get_comment(reader, i, &commentBytes, 0);
    EXPECT_EQ(commentBytes, 0u);
    // DOS times have two-second steps; a day either way allows for any time zone handling.
    EXPECT_LE(std::abs(static_cast<double>(stat.mtime - before)), 86400.0);
  }
  // On success libzip owns the source, so closing the reader releases it as well.
  zip_close(reader);
  zip_error_fini(&error);
}

// Both refusals come before the writer is touched.
TEST(SaveLoopTest, RefusesBeforeWritingAnything) {
  FakeFolder folder;
  const std::vector<SaveEntry> none;
  EXPECT_EQ(failureOf([&] { runSaveLoop(none, kFolder, ConflictPolicy::kKeepBoth, &folder); }),
            "Export at least one file before saving.");
  const std::vector<SaveEntry> missing = {entry("a.mp4", bytesOf("a"), "a.mov"),
                                          entry("b.mp4", nullptr, "b.mov")};
  // The missing-output refusal is the same for folder and download. It names the item's source
  // name, not its planned name.
  for (const Destination& destination : {kFolder, kDownloads}) {
    EXPECT_EQ(
        failureOf([&] { runSaveLoop(missing, destination, ConflictPolicy::kKeepBoth, &folder); }),
        "No downloadable output for b.mov. Export it first.");
  }
  // No write was attempted at all, not even for the entry with bytes that comes before the missing
  // one.
  EXPECT_TRUE(folder.attempts.empty());
}

TEST(SaveLoopTest, FolderResultsNameWhatTheHostStored) {
  struct Case {
    const char* title;
    ConflictPolicy policy;
    std::vector<std::string> present;
    std::vector<std::string> planned;
    std::string message;
  };
  // Each case seeds the names already present, saves the planned names under a policy, and expects
  // a message listing what the host stored.
  const std::vector<Case> cases = {
      {"one file",
       ConflictPolicy::kKeepBoth,
       {},
       {"a.mp4"},
       "Saved 1 file to /home/ann/Exports. a.mp4"},
      {"keep-both lists the host's names",
       ConflictPolicy::kKeepBoth,
       {"a.mp4"},
       {"a.mp4", "b.png"},
       "Saved 2 files to /home/ann/Exports. a (2).mp4, b.png"},
      {"skip with both present",
       ConflictPolicy::kSkip,
       {"a.mp4", "b.png"},
       {"a.mp4", "b.png"},
       "Saved 0 files to /home/ann/Exports · 2 skipped."},
      {"skip with one present",
       ConflictPolicy::kSkip,
       {"b.png"},
       {"a.mp4", "b.png"},
       "Saved 1 file to /home/ann/Exports · 1 skipped. a.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    FakeFolder folder;
    const SharedBytes present = bytesOf("present");
    // The seeded files share one buffer, so the final loop can check that none was overwritten.
    for (const std::string& name : c.present) folder.files[name] = present;
    std::vector<SaveEntry> entries;
    for (const std::string& name : c.planned) entries.push_back(entry(name, bytesOf(name)));
    const SaveResult result = runSaveLoop(entries, kFolder, c.policy, &folder);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.download);
    // Skipped writes still count as attempts, so every planned name appears once, in order.
    EXPECT_EQ(folder.attempts, c.planned) << "one write per entry, in plan order";
    for (const std::string& name : c.present) EXPECT_EQ(folder.files[name], present);
  }
}

TEST(SaveLoopTest, AFailureStopsTheSaveAndKeepsWhatWasWritten) {
  // One buffer over the folder limit, used by every case (allocated once).
  const SharedBytes huge = shareBytes(Bytes(200u * 1024 * 1024, 0x5a));
  const std::string tooLarge =
      "Error: Folder saving currently supports files up to 150 MB. Use Download for larger files.";
  struct Case {
    const char* title;
    std::vector<SaveEntry> entries;
    int failOnWrite;
    ConflictPolicy policy;
    std::vector<std::string> written;
    std::string message;
  };
  // Case 1: the oversized output alone gives zero saved. Case 2: a.mp4 is written, then big.mp4
  // stops the save before c.mp4. Case 3: the host throws on its second call. Case 4: p.mp4 is
  // present and skipped, then b.mp4 is the second call and fails, so the stopped message counts 1
  // skipped.
  const std::vector<Case> cases = {
      {"a single 200 MB output",
       {entry("big.mp4", huge)},
       0,
       ConflictPolicy::kKeepBoth,
       {},
       "Saved 0 file(s); 0 skipped before saving stopped. " + tooLarge},
      {"one written before it",
       {entry("a.mp4", bytesOf("a")), entry("big.mp4", huge), entry("c.mp4", bytesOf("c"))},
       0,
       ConflictPolicy::kKeepBoth,
       {"a.mp4"},
       "Saved 1 file(s): a.mp4; 0 skipped before saving stopped. " + tooLarge},
      {"the host fails the second write",
       {entry("a.mp4", bytesOf("a")), entry("b.mp4", bytesOf("b")), entry("c.mp4", bytesOf("c"))},
       2,
       ConflictPolicy::kKeepBoth,
       {"a.mp4"},
       "Saved 1 file(s): a.mp4; 0 skipped before saving stopped. No space left on device (os "
       "error 28)"},
      {"skipped files are counted",
       {entry("p.mp4", bytesOf("p")), entry("b.mp4", bytesOf("b"))},
       2,
       ConflictPolicy::kSkip,
       {},
       "Saved 0 file(s); 1 skipped before saving stopped. No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    FakeFolder folder;
    folder.failOnWrite = c.failOnWrite;
    const SharedBytes present = bytesOf("present");
    // Only skip cases seed p.mp4, which the fourth case relies on.
    if (c.policy == ConflictPolicy::kSkip) folder.files["p.mp4"] = present;
    EXPECT_EQ(failureOf([&] { runSaveLoop(c.entries, kFolder, c.policy, &folder); }), c.message);
    std::vector<std::string> written;
    for (const auto& [name, bytes] : folder.files) {
      // Written files are told apart from the seeded one by their bytes.
      if (bytes != present) written.push_back(name);
    }
    EXPECT_EQ(written, c.written);
    // The oversized buffer is refused before the writer is called, so big.mp4 never appears among
    // the attempts.
    for (const std::string& attempt : folder.attempts) EXPECT_NE(attempt, "big.mp4");
  }
}

TEST(SaveLoopTest, ExactlyTheFolderLimitIsHandedToTheHost) {
  FakeFolder folder;
  // The buffer is zero-filled and exactly at the limit; the loop's strict comparison lets it
  // through.
  const SharedBytes limit = shareBytes(Bytes(kOutputLimitBytes));
  const std::vector<SaveEntry> entries = {entry("limit.wav", limit)};
  EXPECT_EQ(runSaveLoop(entries, kFolder, ConflictPolicy::kKeepBoth, &folder).message,
            "Saved 1 file to /home/ann/Exports. limit.wav");
  EXPECT_EQ(folder.files.at("limit.wav"), limit);
}

TEST(SaveLoopTest, EntriesKeepThePlanOrderAndNumbering) {
  // The plan order differs from the items order, and i2 has no item, so the result shows plan
  // order with a gap.
  const std::vector<PlannedEntry> plan = {
      {"i1", "clip-01.mp4"}, {"i2", "clip-02.mp4"}, {"i3", "clip-03.mp4"}};
  const SharedBytes one = bytesOf("1");
  const SharedBytes three = bytesOf("3");
  // "elsewhere" is not in the plan and must be left out.
  const std::vector<SaveItem> items = {{"i3", "c.mov", three, "video/mp4"},
                                       {"elsewhere", "x.mov", one, "video/mp4"},
                                       {"i1", "a.mov", one, "video/mp4"}};
  const std::vector<SaveEntry> entries = entriesOf(plan, items);
  ASSERT_EQ(entries.size(), 2u);
  // Each entry takes the planned name together with the item's source name and buffer.
  EXPECT_EQ(entries[0].name, "clip-01.mp4");
  EXPECT_EQ(entries[0].itemName, "a.mov");
  EXPECT_EQ(entries[0].data, one);
  EXPECT_EQ(entries[1].name, "clip-03.mp4");
  EXPECT_EQ(entries[1].data, three);
}

}  // namespace
}  // namespace zezido::destinations
