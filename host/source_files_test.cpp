/*
 * Tests the source-file registry end to end: reads within the size limit, release and mark-based
 * release, token format, lossy names, reveal checks and uploaded bytes. It also covers the
 * Poisonable lock, the file-manager command builders, and the host command table. The table is
 * driven through a local dialog stub that answers from a vector and records panel titles.
 */
#include "host/source_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "host/bridge/commands.h"
#include "host/host_test_support.h"
#include "host/platform/dialogs.h"
#include "host/platform/file_manager.h"
#include "host/random.h"

namespace zezido::host {
namespace {

namespace fs = std::filesystem;

// Returns an empty token when the path is skipped. The expectation then fails, but the test goes
// on, and later reads of that token fail as unavailable.
std::string registerOne(SourceFiles& files, const std::string& path) {
  auto sources = files.registerPaths({path});
  EXPECT_EQ(sources.size(), 1u);
  return sources.empty() ? std::string() : sources[0].token;
}

TEST(SourceFiles, ReadsRegularFilesUpToTheLimitAndReportsEveryFailure) {
  TempFolder temp("zezido-sources-");
  struct Case {
    const char* label;
    std::function<std::string()> makePath;
    std::size_t expectedSize;
    std::string expectedError;  // empty: the read succeeds
  };
  // Each case makes its file before registering, then either reads it or checks the exact failure
  // text. An exact 100 MiB file passes because the reader fails only when it gets more than the
  // limit.
  const Case cases[] = {
      {"small file", [&] { return temp.file("clip.mp4", "abcdef"); }, 6, ""},
      {"empty file", [&] { return temp.file("empty.wav", ""); }, 0, ""},
      {"exactly 100 MiB", [&] { return temp.sparse("limit.bin", kSourceFileLimitBytes); },
       kSourceFileLimitBytes, ""},
      {"100 MiB and one byte", [&] { return temp.sparse("over.bin", kSourceFileLimitBytes + 1); },
       0, "Source file exceeds 100 MB"},
      {"folder",
       [&] {
         fs::create_directory(temp.path() / "dir");
         return (temp.path() / "dir").string();
       },
       0, "Choose a regular file"},
      {"deleted after registering",
       [&] {
         // The file is removed before registerPaths runs. Registering does not check the file, so
         // the failure shows up only at read time, from open.
         const std::string p = temp.file("gone.png", "x");
         fs::remove(p);
         return p;
       },
       0, "No such file or directory (os error 2)"},
      {"special file", [] { return std::string("/dev/null"); }, 0, "Choose a regular file"},
  };
  // One registry serves every case, so the tokens build up across cases.
  SourceFiles files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string token = registerOne(files, c.makePath());
    if (c.expectedError.empty()) {
      SharedBytes bytes = files.read(token);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), c.expectedSize);
    } else {
      EXPECT_EQ(failureOf([&] { files.read(token); }), c.expectedError);
      // A failed read leaves the token registered.
      EXPECT_NO_THROW(files.path(token));
    }
  }
}

TEST(SourceFiles, ReadAnswersTheFileContentExactly) {
  TempFolder temp("zezido-sources-");
  // The values i * 7 wrap through every byte value, including zero. 200,000 bytes is more than one
  // 64 KiB chunk.
  std::string content(200'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  SourceFiles files;
  const std::string token = registerOne(files, temp.file("data.bin", content));
  SharedBytes bytes = files.read(token);
  EXPECT_EQ(asText(*bytes), content);
}

TEST(SourceFiles, ReleasedTokenIsUnavailableAndReleasingAgainSucceeds) {
  TempFolder temp("zezido-sources-");
  SourceFiles files;
  const std::string token = registerOne(files, temp.file("a.mp3", "x"));
  files.release(token);
  // After release, entry() finds no token, so both read and reveal answer the unknown-token
  // message.
  EXPECT_EQ(failureOf([&] { files.read(token); }), "Original location is unavailable");
  EXPECT_EQ(failureOf([&] { revealSourceFile(files, token, [](const std::string&) {}); }),
            "Original location is unavailable");
  // Erasing a missing key is a no-op, so releasing twice, or releasing a token that was never
  // registered, does not throw.
  EXPECT_NO_THROW(files.release(token));
  EXPECT_NO_THROW(files.release("never-registered"));
}

TEST(SourceFiles, TwoRegistrationsOfOnePathGiveTwoIndependentTokens) {
  TempFolder temp("zezido-sources-");
  SourceFiles files;
  const std::string path = temp.file("same.gif", "GIF89a");
  const std::string first = registerOne(files, path);
  const std::string second = registerOne(files, path);
  // Each registration draws a fresh UUID, so releasing the first token leaves the second one
  // readable.
  EXPECT_NE(first, second);
  files.release(first);
  EXPECT_EQ(asText(*files.read(second)), "GIF89a");
}

TEST(SourceFiles, TokensAreVersion4Uuids) {
  // The "4" after the second hyphen is the version nibble. The first digit of the fourth group
  // comes from the variant bits, which leave 8, 9, a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  SourceFiles files;
  // The paths need not exist, because registering never touches the disk.
  for (const Source& source : files.registerPaths({"/x/a", "/x/b", "/x/c"})) {
    EXPECT_TRUE(std::regex_match(source.token, uuid)) << source.token;
  }
}

TEST(SourceFiles, InvalidUtf8NameIsReplacedAndTheTokenStillReadsTheExactFile) {
  TempFolder temp("zezido-sources-");
  // Neither 0xFF nor 0xFE can start a sequence, so each becomes its own U+FFFD in the name. The
  // stored raw path still opens the real file.
  const std::string path = temp.file("clip\xff\xfe.mp4", "payload");
  SourceFiles files;
  auto sources = files.registerPaths({path});
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].name, "clip\xEF\xBF\xBD\xEF\xBF\xBD.mp4");
  EXPECT_EQ(asText(*files.read(sources[0].token)), "payload");
}

TEST(SourceFiles, RegisterKeepsOrderAndSkipsPathsWithoutAName) {
  SourceFiles files;
  // Traced: "/" and "/home/u/.." have no name, "." is the lone current folder, and the trailing
  // slash and "./" drop out. That leaves four sources, with "folder" at index 1.
  auto sources = files.registerPaths({"/home/u/b.mp4", "/", "/home/u/..", "/home/u/folder/",
                                      "/home/u/./a.png", ".", "/home/u/Ünïcode.jpg"});
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b.mp4", "folder", "a.png", "Ünïcode.jpg"}));
  EXPECT_EQ(files.path(sources[1].token), "/home/u/folder/");  // stored as delivered
}

TEST(SourceFiles, LossyUtf8ReplacesEachMaximalInvalidSequence) {
  // The C0 lead is never valid and the stray 0x80 has no lead, which gives two replacements. ED
  // limits its second byte to 0x9F, so A0 fails and each of the three bytes is replaced. F4 limits
  // its second byte to 0x8F, so 90 fails and all four are replaced. A truncated valid prefix
  // counts as one replacement.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain.txt", "plain.txt"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // valid 4-byte sequence
      {"a\xC0\x80z", "a\uFFFD\uFFFDz"},                  // overlong: two bad bytes
      {"a\xE2\x82", "a\uFFFD"},                          // truncated sequence at the end
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xE2\x82x", "\uFFFDx"},                          // truncated before a plain byte
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(utf8Lossy(input), expected);
}

// Reveal needs stat to succeed on a regular file. The folder fails the type check and the removed
// file fails stat, and both give the same message.
TEST(SourceFiles, RevealFindsOnlyExistingRegularFiles) {
  TempFolder temp("zezido-sources-");
  SourceFiles files;
  std::vector<std::string> shown;
  FileRevealer revealer = [&](const std::string& path) { shown.push_back(path); };

  const std::string file = temp.file("movie.webm", "x");
  fs::create_directory(temp.path() / "folder");
  const std::string fileToken = registerOne(files, file);
  const std::string folderToken = registerOne(files, (temp.path() / "folder").string());
  const std::string goneToken = registerOne(files, temp.file("gone.mp3", "x"));
  fs::remove(temp.path() / "gone.mp3");

  EXPECT_NO_THROW(revealSourceFile(files, fileToken, revealer));
  EXPECT_EQ(shown, std::vector<std::string>{file});
  EXPECT_EQ(failureOf([&] { revealSourceFile(files, folderToken, revealer); }),
            "The original file could not be found");
  EXPECT_EQ(failureOf([&] { revealSourceFile(files, goneToken, revealer); }),
            "The original file could not be found");
  // The revealer runs only for the existing file, so a failed check never reaches the file
  // manager.
  EXPECT_EQ(shown.size(), 1u);
}

TEST(SourceFiles, UploadedBytesReadBackAndHaveNoLocation) {
  SourceFiles files;
  // The single 0xFF becomes one U+FFFD. Uploaded bytes have no path, so path and reveal both
  // answer that the location is unavailable.
  const Source source = files.registerBytes("up\xff.wav", shareBytes(bytesFromString("RIFF")));
  EXPECT_EQ(source.name, "up\uFFFD.wav");
  EXPECT_EQ(asText(*files.read(source.token)), "RIFF");
  EXPECT_EQ(failureOf([&] { files.path(source.token); }), "Original location is unavailable");
  EXPECT_EQ(failureOf([&] { revealSourceFile(files, source.token, [](const std::string&) {}); }),
            "Original location is unavailable");

  // The limit is checked before a token is made, so the oversized upload registers nothing.
  EXPECT_NO_THROW(files.registerBytes("limit.bin", shareBytes(Bytes(kSourceFileLimitBytes))));
  EXPECT_EQ(failureOf([&] {
              files.registerBytes("big.bin", shareBytes(Bytes(kSourceFileLimitBytes + 1)));
            }),
            "Source file exceeds 100 MB");
}

TEST(SourceFiles, ReleasingBeforeAMarkTakesEveryEarlierTokenAndKeepsTheLaterOnes) {
  TempFolder temp("zezido-sources-");
  SourceFiles files;
  const std::string path = temp.file("clip.mp4", "mp4");
  const std::string pickedEarly = registerOne(files, path);
  const Source uploadedEarly = files.registerBytes("early.wav", shareBytes(bytesFromString("a")));
  // Two registrations took sequences 1 and 2, so the mark is 3. The later two take 3 and 4 and
  // stay, since only sequences below 3 are erased.
  const std::uint64_t mark = files.mark();
  EXPECT_EQ(files.mark(), mark);  // taking a mark registers nothing
  const Source uploadedLate = files.registerBytes("late.wav", shareBytes(bytesFromString("b")));
  const std::string pickedLate = registerOne(files, path);
  ASSERT_EQ(files.size(), 4u);

  files.releaseRegisteredBefore(mark);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(failureOf([&] { files.read(pickedEarly); }), "Original location is unavailable");
  EXPECT_EQ(failureOf([&] { files.read(uploadedEarly.token); }),
            "Original location is unavailable");
  EXPECT_EQ(asText(*files.read(uploadedLate.token)), "b");
  EXPECT_EQ(files.path(pickedLate), path);

  // A fresh mark is 5 here, above every sequence, so every remaining token goes.
  files.releaseRegisteredBefore(files.mark());
  EXPECT_EQ(files.size(), 0u);
}

TEST(Poisonable, AFailureUnderTheLockMakesEveryLaterUseUnavailable) {
  Poisonable<int> guarded("Source files unavailable");
  // The first call returns 1. The throwing call then poisons the lock, and every later call fails
  // with the stored message, even a call that would not throw.
  EXPECT_EQ(guarded.with([](int& v) { return ++v; }), 1);
  EXPECT_THROW(guarded.with([](int&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(guarded.poisoned());
  EXPECT_EQ(failureOf([&] { guarded.with([](int& v) { return v; }); }), "Source files unavailable");
}

TEST(FileManager, ShowItemsPassesAnEscapedUriAsOneArgument) {
  const std::string path = "/home/u/it's a \"clip\" \\ ü.mp4";
  const auto command = showItemsCommand(path);
  ASSERT_EQ(command.size(), 11u);
  EXPECT_EQ(command[0], "gdbus");
  // Each character outside the plain set is percent-encoded, with the "ü" encoded as its two UTF-8
  // bytes. The whole list arrives as one argument.
  EXPECT_EQ(command[9], "['file:///home/u/it%27s%20a%20%22clip%22%20%5C%20%C3%BC.mp4']");
  EXPECT_EQ(openFolderCommand(path), (std::vector<std::string>{"xdg-open", "/home/u"}));
  // A file at the root opens the root folder.
  EXPECT_EQ(openFolderCommand("/top.mp4"), (std::vector<std::string>{"xdg-open", "/"}));
}

// Scripted native dialogs: answers the queued results in order and records the titles.
class ScriptedDialogs : public Dialogs {
 public:
  std::vector<std::optional<std::vector<std::string>>> answers;
  std::vector<std::string> titles;
  // Answers are taken front first, and every call records its title before answering.
  std::optional<std::vector<std::string>> pickFiles(const std::string& title) override {
    titles.push_back(title);
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  // Folder panels always answer cancelled.
  std::optional<std::string> pickFolder(const std::string&) override { return std::nullopt; }
};

class HostCommandsTest : public ::testing::Test {
 protected:
  nlohmann::ordered_json call(const std::string& name, const nlohmann::json& args) {
    auto spec = table.find(name);
    EXPECT_TRUE(spec) << name;
    // Arguments are checked before the command runs, just as the bridge does.
    CommandTable::checkArgs(*spec, args);
    return spec->run(CommandCall{name, args, nullptr}).json;
  }

  SourceFiles files;
  ScriptedDialogs scripted;
  // The dialogs callback reads this pointer on each call, so setting it to null later changes what
  // the commands see.
  Dialogs* installed = &scripted;
  int readyCount = 0;
  CommandTable table;
  void SetUp() override {
    addHostCommands(table, HostCommandContext{.sourceFiles = &files,
                                              .dialogs = [this] { return installed; },
                                              .reveal = [](const std::string&) {},
                                              .pageReady = [this] { ++readyCount; },
                                              .allowUploads = false});
  }
};

TEST_F(HostCommandsTest, PickRegistersTheChosenFilesAndCancelAnswersAnEmptyList) {
  // Two queued answers: a list of two paths, then a cancel.
  scripted.answers = {std::vector<std::string>{"/m/one.mp4", "/m/two.png"}, std::nullopt};
  const auto picked = call("pick_source_files", nlohmann::json::object());
  ASSERT_EQ(picked.size(), 2u);
  // The ordered JSON keeps token as the first key of each source.
  EXPECT_EQ(picked[0].begin().key(), "token");  // token before name
  EXPECT_EQ(picked[0]["name"], "one.mp4");
  EXPECT_EQ(files.path(picked[1]["token"].get<std::string>()), "/m/two.png");
  // The cancel answers an empty list, yet its title is still recorded.
  EXPECT_EQ(call("pick_source_files", nlohmann::json::object()), nlohmann::ordered_json::array());
  EXPECT_EQ(scripted.titles,
            (std::vector<std::string>{"Add files to Zezido", "Add files to Zezido"}));

  // With no dialogs, the command returns empty without calling the stub, so no third title is
  // recorded.
  installed = nullptr;  // serve mode: no native dialogs
  EXPECT_EQ(call("pick_source_files", nlohmann::json::object()), nlohmann::ordered_json::array());
}

TEST_F(HostCommandsTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  // A null token counts as missing, and wrong types are named by their JSON kind.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::object(),
       "invalid args `token` for command `read_source_file`: missing required key token"},
      {{{"token", nullptr}},
       "invalid args `token` for command `read_source_file`: missing required key token"},
      {{{"token", 7}},
       "invalid args `token` for command `read_source_file`: expected a string, got a number"},
      {{{"token", {1, 2}}},
       "invalid args `token` for command `read_source_file`: expected a string, got a list"},
      {nlohmann::json::array(),
       "invalid args for command `read_source_file`: expected an object of named arguments, got a "
       "list"},
  };
  const auto spec = table.find("read_source_file");
  ASSERT_TRUE(spec);
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(failureOf([&] { CommandTable::checkArgs(*spec, args); }), message) << args.dump();
  }
}

TEST_F(HostCommandsTest, RevealWithoutAFileManagerSaysItNeedsTheWindow) {
  // Serve mode gives the commands no revealer: a registered file is not shown, and the page gets
  // a message it can show instead of a folder opening on another machine.
  CommandTable serveTable;
  // This table gets no revealer and allows uploads, as in serve mode.
  addHostCommands(serveTable, HostCommandContext{.sourceFiles = &files, .allowUploads = true});
  const Source source = files.registerBytes("clip.mp4", shareBytes(bytesFromString("x")));
  const auto spec = serveTable.find("reveal_source_file");
  ASSERT_TRUE(spec);
  const nlohmann::json args = {{"token", source.token}};
  EXPECT_EQ(failureOf([&] { spec->run(CommandCall{"reveal_source_file", args, nullptr}); }),
            kRevealNeedsWindow);
}

TEST_F(HostCommandsTest, TableListsTheHostCommands) {
  // The table lists exactly these five names, in this order.
  EXPECT_EQ(table.names(),
            (std::vector<std::string>{"page_ready", "pick_source_files", "read_source_file",
                                      "release_source_file", "reveal_source_file"}));
  // page_ready answers null and runs the callback once.
  EXPECT_EQ(call("page_ready", nlohmann::json::object()), nullptr);
  EXPECT_EQ(readyCount, 1);
  // read_source_file answers raw bytes rather than JSON.
  EXPECT_EQ(table.find("read_source_file")->result, ResultKind::kRawBytes);
}

}  // namespace
}  // namespace zezido::host
