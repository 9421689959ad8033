/*
 * Drives ExportDirectories through choose, pick and write against real temporary folders, checking
 * the returned name, the exact bytes on disk, and that a refused or failed write leaves the
 * folder's set of entries unchanged. Small helpers read files, plant pre-existing entries, list a
 * folder and view text as bytes; mapZeros supplies buffers at and just past kOutputLimitBytes
 * without filling them. Failures are injected by swapping the write and sync members of
 * ExportFileOps for lambdas, one of which also calls choose while a write is under way.
 * Dialog-driven paths use ScriptedDialogs, whose queued answers are used up in order, and the
 * bridge test runs the same registry through the command table.
 */
#include "host/export_directories.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "host/bridge/commands.h"
#include "host/host_test_support.h"
#include "host/platform/scripted_dialogs.h"
#include "host/source_files.h"

namespace zezido::host {
namespace {

namespace fs = std::filesystem;

// Binary mode, so the comparison sees every byte exactly, including zeros and high bytes.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Creates or truncates the file; used to occupy a name before the code under test writes.
void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Names only, in a set, so a before/after comparison ignores listing order and proves that nothing
// was added or removed.
std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// No copy: the view points into `text`, which must outlive it; every caller passes a literal.
ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Anonymous zero pages: a buffer of any size that costs nothing until it is written.
struct Unmap {
  // munmap needs the mapping's length, so the deleter carries it.
  std::size_t size;
  void operator()(void* memory) const { ::munmap(memory, size); }
};
using MappedZeros = std::unique_ptr<void, Unmap>;
// A private anonymous mapping reads as zeros and costs no memory until touched; it is only read
// here. On failure the pointer is null, so the deleter never runs on MAP_FAILED.
MappedZeros mapZeros(std::size_t size) {
  void* memory = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(memory, MAP_FAILED);
  return MappedZeros(memory == MAP_FAILED ? nullptr : memory, Unmap{size});
}

// Valid names are written with keep-both and must come back unchanged, which holds because no two
// valid cases share a name; invalid names are written with skip and must throw and leave the
// folder's entries exactly as they were.
TEST(ExportDirectories, NameRulesDecideWhatIsCreated) {
  struct Case {
    std::string name;
    bool valid;
  };
  std::string twoByteLetters;
  // 120 two-byte letters make exactly 240 bytes, the largest allowed length; one more ASCII byte
  // makes 241 and is refused.
  for (int i = 0; i < 120; ++i) twoByteLetters += "\xC3\xA9";  // "é", 240 bytes in all
  const Case cases[] = {
      {twoByteLetters, true},
      {twoByteLetters + "x", false},  // 241 bytes
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {"", false},
      {".hidden", false},
      {".", false},
      {"..", false},
      {"ends-with-dot.", false},
      {"ends-with-space ", false},
      {"a:b.txt", false},
      {"tab\there.txt", false},
      {"next\xC2\x85line.txt", false},  // U+0085
      {"del\x7F.txt", false},
      {"c1\xC2\x9F.txt", false},  // U+009F
      {std::string("nul\0byte", 8), false},
      {"a/b.txt", false},
      {"a\\b.txt", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"bad\xFFutf8.txt", false},
      {"Caf\xC3\xA9 cr\xC3\xA8me.mp4", true},
      {"no\xC2\xA0"
       "break.mp4",
       true},  // U+00A0 is not a control character
      {"\xF0\x9F\x8E\xAC clip.webm", true},
      {" leading space.txt", true},
      {"CON.txt", false},
      {"nul", false},
      {"Com1.mp4", false},
      {"lpt9.tar.gz", false},
      {"Aux", false},
      {"com0.txt", false},
      {"CONSOLE.txt", true},
      {"COM10.txt", true},
      {"com.txt", true},
      {"lpt.gz", true},
      {"aux-notes.txt", true},
  };
  TempFolder temp("zezido-export-");
  ExportDirectories directories;
  // One folder and token serve every case, so each valid case adds one more file to it.
  const Selection selection = directories.choose(temp.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    EXPECT_EQ(isValidExportFilename(c.name), c.valid);
    if (c.valid) {
      // Getting back the very name proves that no "(N)" suffix was needed.
      EXPECT_EQ(directories.write(selection.token, c.name, view("data"), ConflictPolicy::kKeepBoth),
                c.name);
      EXPECT_EQ(readFile(temp.path() / c.name), "data");
    } else {
      const auto before = entriesOf(temp.path());
      EXPECT_EQ(failureOf([&] {
                  directories.write(selection.token, c.name, view("data"), ConflictPolicy::kSkip);
                }),
                "Invalid export filename");
      EXPECT_EQ(entriesOf(temp.path()), before);
    }
  }
  // Nothing escaped the folder.
  EXPECT_FALSE(fs::exists(temp.path().parent_path() / "b.txt"));
}

// Each case fails an earlier check while also failing later ones (oversized bytes, a bad policy
// word), so the message shows which check comes first; none of them may create anything.
TEST(ExportDirectories, ChecksRunInOrderAndRefusalsTouchNothing) {
  TempFolder temp("zezido-export-");
  ExportDirectories directories;
  // One byte past the limit; only its size is looked at, because the size check refuses it before
  // any byte is read.
  const auto tooLarge = mapZeros(kOutputLimitBytes + 1);
  const ByteView over(static_cast<const std::uint8_t*>(tooLarge.get()), kOutputLimitBytes + 1);
  const ByteView small = view("x");

  // No folder chosen yet: the token check comes before everything else.
  EXPECT_EQ(failureOf([&] { directories.write("any", "CON", over, std::string_view("bad")); }),
            "Choose an export folder first");

  const Selection selection = directories.choose(temp.path().string());
  struct Case {
    const char* label;
    std::string token;
    std::string name;
    std::string conflict;
    ByteView bytes;
    std::string expected;
  };
  // "replace" is not a policy word the parser accepts, and matching is case-sensitive, so "Skip"
  // is refused as well.
  const Case cases[] = {
      {"unknown token wins", "not-a-token", ".x", "replace", over, "Choose an export folder first"},
      {"name wins over policy", selection.token, "a:b", "replace", over, "Invalid export filename"},
      {"policy replace", selection.token, "a.txt", "replace", over, "Invalid conflict policy"},
      {"empty policy", selection.token, "a.txt", "", small, "Invalid conflict policy"},
      {"policy is case-sensitive", selection.token, "a.txt", "Skip", small,
       "Invalid conflict policy"},
      {"one byte over the limit", selection.token, "a.txt", "keep-both", over,
       "Folder saving currently supports files up to 150 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failureOf([&] {
                directories.write(c.token, c.name, c.bytes, std::string_view(c.conflict));
              }),
              c.expected);
  }
  // Every refusal came before openat, so the folder is still empty.
  EXPECT_TRUE(entriesOf(temp.path()).empty());
}

// The size check refuses only sizes above the limit, so a buffer of exactly kOutputLimitBytes is
// written in full.
TEST(ExportDirectories, WritesExactlyTheLimitAndEmptyFiles) {
  TempFolder temp("zezido-export-");
  ExportDirectories directories;
  const Selection selection = directories.choose(temp.path().string());
  const auto zeros = mapZeros(kOutputLimitBytes);
  const ByteView limit(static_cast<const std::uint8_t*>(zeros.get()), kOutputLimitBytes);

  EXPECT_EQ(directories.write(selection.token, "big.bin", limit, ConflictPolicy::kSkip), "big.bin");
  EXPECT_EQ(fs::file_size(temp.path() / "big.bin"), kOutputLimitBytes);

  // With no bytes the write loop never runs, yet the file is still created, flushed and closed.
  EXPECT_EQ(directories.write(selection.token, "empty.txt", ByteView(), ConflictPolicy::kSkip),
            "empty.txt");
  EXPECT_EQ(fs::file_size(temp.path() / "empty.txt"), 0u);

  // The SharedBytes overload takes a view of the shared buffer and follows the same path.
  const SharedBytes shared = shareBytes(bytesFromString("shared"));
  EXPECT_EQ(directories.write(selection.token, "shared.txt", shared, ConflictPolicy::kSkip),
            "shared.txt");
  EXPECT_EQ(readFile(temp.path() / "shared.txt"), "shared");
}

TEST(ExportDirectories, CreatedFilesFollowTheCreationMask) {
  TempFolder temp("zezido-export-");
  ExportDirectories directories;
  const Selection selection = directories.choose(temp.path().string());
  // openExclusive asks for 0666 and the mask removes bits: 0666 with 027 cleared gives 0640. The
  // previous mask is restored before any assertion can end the test early.
  const mode_t previous = ::umask(027);
  directories.write(selection.token, "masked.txt", view("x"), ConflictPolicy::kSkip);
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat((temp.path() / "masked.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// Each keep-both case picks the lowest free counter: clip (2) exists after the first case, so the
// second gets clip (3).
TEST(ExportDirectories, KeepBothCountsUpAndSkipLeavesThePresentFile) {
  TempFolder temp("zezido-export-");
  ExportDirectories directories;
  const Selection selection = directories.choose(temp.path().string());
  writeFile(temp.path() / "clip.mp4", "original");
  writeFile(temp.path() / "archive.tar.gz", "original");
  writeFile(temp.path() / "README", "original");

  struct Case {
    std::string name;
    ConflictPolicy policy;
    std::optional<std::string> stored;
  };
  // "archive.tar.gz" splits at its last dot, giving "archive.tar (2).gz"; "README" has no dot, so
  // the suffix goes at the end; skip on a taken name answers nullopt and writes nothing.
  const Case cases[] = {
      {"clip.mp4", ConflictPolicy::kKeepBoth, "clip (2).mp4"},
      {"clip.mp4", ConflictPolicy::kKeepBoth, "clip (3).mp4"},
      {"archive.tar.gz", ConflictPolicy::kKeepBoth, "archive.tar (2).gz"},
      {"README", ConflictPolicy::kKeepBoth, "README (2)"},
      {"clip.mp4", ConflictPolicy::kSkip, std::nullopt},
      {"README", ConflictPolicy::kSkip, std::nullopt},
      {"new.mp4", ConflictPolicy::kSkip, "new.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> stored =
        directories.write(selection.token, c.name, view("fresh"), c.policy);
    EXPECT_EQ(stored, c.stored);
    if (stored) {
      EXPECT_EQ(readFile(temp.path() / *stored), "fresh");
    }
  }
  // Neither policy ever opens an existing file, so all the originals keep their contents.
  EXPECT_EQ(readFile(temp.path() / "clip.mp4"), "original");
  EXPECT_EQ(readFile(temp.path() / "README"), "original");
  EXPECT_EQ(readFile(temp.path() / "archive.tar.gz"), "original");
}

// O_EXCL treats a symbolic link, even a dangling one, as an existing name and never follows it, so
// keep-both moves on to "x (2).txt" and the link's target is never created.
TEST(ExportDirectories, KeepBothNeverFollowsALinkAndGivesUpAfter9999) {
  TempFolder temp("zezido-export-");
  const fs::path outside = temp.make("outside");
  const fs::path folder = temp.make("chosen");
  ExportDirectories directories;
  const Selection selection = directories.choose(folder.string());

  // A dangling link in the folder occupies its name; the write never goes through it.
  fs::create_symlink(outside / "target.txt", folder / "x.txt");
  EXPECT_EQ(directories.write(selection.token, "x.txt", view("x"), ConflictPolicy::kKeepBoth),
            "x (2).txt");
  EXPECT_FALSE(fs::exists(outside / "target.txt"));

  // With every candidate from 2 to kKeepBothLastCounter taken, the loop runs out and throws
  // instead of creating anything.
  for (int counter = 3; counter <= kKeepBothLastCounter; ++counter) {
    writeFile(folder / ("x (" + std::to_string(counter) + ").txt"), "");
  }
  const auto before = entriesOf(folder);
  EXPECT_EQ(failureOf([&] {
              directories.write(selection.token, "x.txt", view("x"), ConflictPolicy::kKeepBoth);
            }),
            "Too many files with this name");
  EXPECT_EQ(entriesOf(folder), before);
}

// The second choice closes the first folder and makes its token unknown; writes go through the
// open handle with openat, so they follow the folder after it is renamed and moved deeper.
TEST(ExportDirectories, OnlyTheLatestChoiceIsOpenAndARenamedFolderStillReceivesWrites) {
  TempFolder temp("zezido-export-");
  const fs::path first = temp.make("first");
  const fs::path second = temp.make("second");
  ExportDirectories directories;
  const Selection a = directories.choose(first.string());
  const Selection b = directories.choose(second.string());
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(b.label, second.string());
  EXPECT_EQ(
      failureOf([&] { directories.write(a.token, "a.txt", view("a"), ConflictPolicy::kSkip); }),
      "Choose an export folder first");
  EXPECT_TRUE(entriesOf(first).empty());

  EXPECT_EQ(directories.write(b.token, "one.txt", view("1"), ConflictPolicy::kSkip), "one.txt");
  const fs::path moved = temp.path() / "renamed" / "deeper";
  fs::create_directory(temp.path() / "renamed");
  // After this rename the original path no longer exists, but the handle still refers to the same
  // directory.
  fs::rename(second, moved);
  EXPECT_EQ(directories.write(b.token, "two.txt", view("2"), ConflictPolicy::kSkip), "two.txt");
  EXPECT_EQ(entriesOf(moved), (std::set<std::string>{"one.txt", "two.txt"}));
  EXPECT_FALSE(fs::exists(second));
  // Nothing was created under the old path either.
  EXPECT_FALSE(fs::exists(temp.path() / "second"));
}

TEST(ExportDirectories, AChoiceDuringAWriteLetsTheWriteFinishInItsFolder) {
  TempFolder temp("zezido-export-");
  const fs::path first = temp.make("first");
  const fs::path second = temp.make("second");
  // The ops lambda captures this pointer by reference, because the registry can only be set once
  // the registry has been constructed from those ops.
  ExportDirectories* registry = nullptr;
  std::optional<Selection> chosenMeanwhile;
  ExportFileOps ops = systemExportFileOps();
  // choose takes only the map's lock and not the write mutex, so calling it from inside a write
  // does not deadlock; the guard makes it happen on the first write call only.
  ops.write = [&](int fd, const void* data, std::size_t size) {
    // The folder panel answers while the bytes are on their way: choosing must not wait for the
    // write, and must not close the folder under it.
    if (!chosenMeanwhile) chosenMeanwhile = registry->choose(second.string());
    return ::write(fd, data, size);
  };
  ExportDirectories directories(ops);
  registry = &directories;
  const Selection selection = directories.choose(first.string());

  EXPECT_EQ(directories.write(selection.token, "clip.mp4", view("bytes"), ConflictPolicy::kSkip),
            "clip.mp4");
  EXPECT_EQ(readFile(first / "clip.mp4"), "bytes");
  // The write ended in the first folder because its shared handle stayed open, even though the map
  // had already been cleared; the old token is unknown afterwards.
  ASSERT_TRUE(chosenMeanwhile);
  EXPECT_EQ(failureOf([&] {
              directories.write(selection.token, "late.mp4", view("x"), ConflictPolicy::kSkip);
            }),
            "Choose an export folder first");
  EXPECT_EQ(directories.write(chosenMeanwhile->token, "next.mp4", view("x"), ConflictPolicy::kSkip),
            "next.mp4");
  EXPECT_TRUE(fs::exists(second / "next.mp4"));
}

// Each case makes the write or the flush fail; the file that was created is then unlinked, so only
// the planted original remains.
TEST(ExportDirectories, FailedWriteOrFlushLeavesNoPartialFile) {
  struct Case {
    const char* label;
    int writeFailsAfterBytes;  // -1: writes succeed
    int syncError;             // 0: flush succeeds
    std::string expected;
  };
  const Case cases[] = {
      {"disk fills up part-way", 3, 0, "No space left on device (os error 28)"},
      {"first write fails", 0, 0, "No space left on device (os error 28)"},
      {"flush fails", -1, EIO, "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder temp("zezido-export-");
    writeFile(temp.path() / "clip.mp4", "original");
    ExportFileOps ops = systemExportFileOps();
    std::size_t written = 0;
    ops.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
      if (c.writeFailsAfterBytes < 0) return ::write(fd, data, size);
      // With a limit of 3 and ten bytes: the first call writes 3 (a short write), and the next
      // finds no room and fails with ENOSPC, which writeAll returns.
      const std::size_t room = static_cast<std::size_t>(c.writeFailsAfterBytes) - written;
      if (room == 0) {
        errno = ENOSPC;
        return -1;
      }
      const ssize_t wrote = ::write(fd, data, std::min(size, room));  // a short write first
      if (wrote > 0) written += static_cast<std::size_t>(wrote);
      return wrote;
    };
    // The flush case lets every write succeed and then fails fsync with EIO, which is reported
    // just like a write error.
    ops.sync = [&](int fd) {
      if (c.syncError == 0) return ::fsync(fd);
      errno = c.syncError;
      return -1;
    };
    ExportDirectories directories(ops);
    const Selection selection = directories.choose(temp.path().string());
    // "new.mp4" is a fresh name; "clip.mp4" is taken, so keep-both creates "clip (2).mp4" and then
    // deletes it after the failure.
    for (const char* name : {"new.mp4", "clip.mp4"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(failureOf([&] {
                  directories.write(selection.token, name, view("0123456789"),
                                    ConflictPolicy::kKeepBoth);
                }),
                c.expected);
      // The byte counter is shared by both names, so it is reset or the second write would start
      // with no room at all.
      written = 0;
    }
    EXPECT_EQ(entriesOf(temp.path()), std::set<std::string>{"clip.mp4"});
    EXPECT_EQ(readFile(temp.path() / "clip.mp4"), "original");
  }
}

TEST(ExportDirectories, FolderWithoutWritePermissionFailsWithTheSystemTextAndCreatesNothing) {
  TempFolder temp("zezido-export-");
  const fs::path locked = temp.make("locked");
  // Read and search but no write for anyone: choose still opens the folder, and openat fails with
  // EACCES.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  ExportDirectories directories;
  const Selection selection = directories.choose(locked.string());
  const auto attempt = [&] {
    return failureOf([&] {
      directories.write(selection.token, "out.mp4", view("x"), ConflictPolicy::kKeepBoth);
    });
  };

  if (::geteuid() != 0) {
    EXPECT_EQ(attempt(), "Permission denied (os error 13)");
  } else {
    // Permission bits do not stop root: the attempt runs in a child that gave up root (the open
    // folder handle is inherited) and reports its answer through a pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Root ignores permission bits, so the attempt runs in a forked child that drops to an
    // unprivileged id. It sets the group first, because after setuid it could no longer do so.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      std::string answer = "(could not drop root)";
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) answer = attempt();
      // _exit skips the destructors and test teardown that the child inherited from the parent.
      [[maybe_unused]] const ssize_t ignored = ::write(pipeFds[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[256];
    // The parent closed its own write end first; otherwise this read would never see end of file
    // once the child exits.
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
      answer.append(buffer, got);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (answer == "(could not drop root)") GTEST_SKIP() << "running as root without setuid";
    EXPECT_EQ(answer, "Permission denied (os error 13)");
  }
  EXPECT_TRUE(entriesOf(locked).empty());
}

// Four scripted answers: a cancel, a real folder, a missing path and a name holding invalid UTF-8;
// pick(nullptr) returns before showing a dialog and uses none of them.
TEST(ExportDirectories, PickAsksForOneFolderAndKeepsTheRegistryOnCancelOrFailure) {
  TempFolder temp("zezido-export-");
  const fs::path chosen = temp.make("chosen");
  const fs::path oddName = temp.make("odd\xFFname");
  ScriptedDialogs dialogs;
  dialogs.addFolder(std::nullopt);
  dialogs.addFolder(chosen.string());
  dialogs.addFolder((temp.path() / "missing").string());
  dialogs.addFolder(oddName.string());
  ExportDirectories directories;

  EXPECT_EQ(directories.pick(nullptr), std::nullopt);  // no dialogs installed: as if cancelled
  EXPECT_EQ(directories.pick(&dialogs), std::nullopt);
  const std::optional<Selection> selection = directories.pick(&dialogs);
  ASSERT_TRUE(selection);
  // Version 4 UUID form: lower-case hex, a 4 as the version digit, and 8, 9, a or b as the variant
  // digit.
  EXPECT_TRUE(std::regex_match(
      selection->token,
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_EQ(selection->label, chosen.string());
  // The ordered_json overload writes token before label, so the dumped text is fixed.
  EXPECT_EQ(nlohmann::ordered_json(*selection).dump(),
            R"({"token":")" + selection->token + R"(","label":")" + chosen.string() + R"("})");

  // open fails with ENOENT before the map is touched, so the earlier token still works.
  EXPECT_EQ(failureOf([&] { directories.pick(&dialogs); }),
            "No such file or directory (os error 2)");
  // The failed choice left the earlier folder in place.
  EXPECT_EQ(directories.write(selection->token, "a.txt", view("a"), ConflictPolicy::kSkip),
            "a.txt");

  const std::optional<Selection> odd = directories.pick(&dialogs);
  ASSERT_TRUE(odd);
  // The 0xFF byte becomes U+FFFD, encoded EF BF BD, only in the label; the folder itself was
  // opened by its raw path.
  EXPECT_EQ(odd->label, (temp.path() / "odd\xEF\xBF\xBDname").string());
  // Four dialog calls, all with the same title; the nullptr call showed no panel.
  EXPECT_EQ(dialogs.titles(), std::vector<std::string>(4, "Choose Zezido export folder"));
}

TEST(ExportDirectories, BridgeCommandsKeepTheirJsonContract) {
  TempFolder temp("zezido-export-");
  ScriptedDialogs dialogs;
  dialogs.addFolder(temp.path().string());
  SourceFiles files;
  ExportDirectories directories;
  CommandTable table;
  addHostCommands(table,
                  HostCommandContext{.sourceFiles = &files,
                                     .exportDirectories = &directories,
                                     .dialogs = [&] { return static_cast<Dialogs*>(&dialogs); }});
  // checkArgs validates the arguments as a dispatcher would, then the command runs and its JSON
  // answer is returned.
  const auto run = [&](const std::string& name, const nlohmann::json& args) {
    const CommandSpec spec = *table.find(name);
    CommandTable::checkArgs(spec, args);
    return spec.run(CommandCall{name, args, nullptr}).json;
  };

  // Read as ordered_json so that begin() shows the key order that was produced.
  const nlohmann::ordered_json selection = run("pick_export_directory", nlohmann::json::object());
  ASSERT_TRUE(selection.is_object());
  EXPECT_EQ(selection.begin().key(), "token");
  EXPECT_EQ(selection["label"], temp.path().string());
  const std::string token = selection["token"];

  const nlohmann::json write = {{"token", token},
                                {"name", "bytes.bin"},
                                {"bytes", {0, 1, 128, 255}},
                                {"conflict", "keep-both"}};
  EXPECT_EQ(run("write_export_file", write), "bytes.bin");
  EXPECT_EQ(readFile(temp.path() / "bytes.bin"), std::string("\x00\x01\x80\xFF", 4));
  // The same request again finds "bytes.bin" taken, and keep-both answers the suffixed name.
  EXPECT_EQ(run("write_export_file", write), "bytes (2).bin");
  nlohmann::json skip = write;
  skip["conflict"] = "skip";
  EXPECT_TRUE(run("write_export_file", skip).is_null());

  nlohmann::json badByte = write;
  // 256 does not fit in a byte, so argument checking refuses it before any write.
  badByte["bytes"] = {1, 256};
  EXPECT_NE(failureOf([&] { run("write_export_file", badByte); }).find("invalid args `bytes`"),
            std::string::npos);
  nlohmann::json badName = write;
  badName["name"] = "CON.txt";
  EXPECT_EQ(failureOf([&] { run("write_export_file", badName); }), "Invalid export filename");

  // Cancelled panel (the script is used up): null.
  EXPECT_TRUE(run("pick_export_directory", nlohmann::json::object()).is_null());
}

// The files script answers two paths, then a cancel, then nullopt once it is used up; folders
// works the same way.
TEST(ScriptedDialogs, AnswersInOrderAndRefusesBadScripts) {
  TempFolder temp("zezido-export-");
  writeFile(temp.path() / "picks.json",
            R"({"files": [["/a.mp4", "/b.png"], null], "folders": ["/out"]})");
  auto dialogs = ScriptedDialogs::fromFile((temp.path() / "picks.json").string());
  EXPECT_EQ(dialogs->pickFiles("Add files to Zezido"),
            (std::vector<std::string>{"/a.mp4", "/b.png"}));
  EXPECT_EQ(dialogs->pickFiles("Add files to Zezido"), std::nullopt);
  EXPECT_EQ(dialogs->pickFiles("Add files to Zezido"), std::nullopt);
  EXPECT_EQ(dialogs->pickFolder("Choose Zezido export folder"), "/out");
  EXPECT_EQ(dialogs->pickFolder("Choose Zezido export folder"), std::nullopt);

  for (const char* bad :
       {R"([])", R"({"files": "x"})", R"({"files": [[1]]})", R"({"folders": [1]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ScriptedDialogs(nlohmann::json::parse(bad)), EngineError);
  }
  // Unparsable JSON and an absent file both throw EngineError from fromFile.
  writeFile(temp.path() / "broken.json", "{");
  EXPECT_THROW(ScriptedDialogs::fromFile((temp.path() / "broken.json").string()), EngineError);
  EXPECT_THROW(ScriptedDialogs::fromFile((temp.path() / "absent.json").string()), EngineError);
}

}  // namespace
}  // namespace zezido::host
