/*
 * Tests the export runs that work on a workspace through its strand. They cover converting queued
 * items, downloading one output or a ZIP, saving to a picked folder under its conflict rules,
 * cancelling, the held-memory limit, combined and joined outputs, and the refusals given while a
 * run, save or intake is under way. The fixture builds a strand whose workspace uses in-memory
 * sources, a media store and a clock, plus an ExportRuns whose folder writer, picker and converter
 * are fakes. Each test acts through strand calls, polls until idle, and then reads statuses,
 * messages, the activity log and the snapshot JSON. A parameterised suite checks each refusal's
 * text and that items stay unchanged, and two strand-free tests check save-panel labels and how
 * save messages are routed.
 */
#include "workspace/export_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine/common/error.h"
#include "engine/image/still_codecs.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/probe/probe.h"
#include "workspace/intake_runner.h"
#include "workspace/joined.h"
#include "workspace/snapshot.h"
#include "workspace/test_fakes.h"
#include "workspace/workspace_strand.h"

namespace zezido::workspace {
namespace {

using destinations::ConflictPolicy;
using destinations::Destination;
using destinations::DestinationKind;
using testing::FakeClock;
using testing::FakeSources;
using testing::takeIn;

// The bridge's media store as the workspace sees it: ids to buffers and download names.
class FakeMediaStore final : public MediaRegistry {
 public:
  // One published output: the shared buffer as handed in, its MIME type and the name the browser
  // is offered for the download.
  struct Entry {
    SharedBytes bytes;
    std::string mimeType;
    std::string name;
  };
  // Ids are "m" plus a counter that starts at 1, so the first publish returns "m1" and the second
  // "m2". The counter only grows, so an id is not reused after it is withdrawn.
  std::string publish(SharedBytes bytes, const std::string& mimeType,
                      const std::string& downloadName) override {
    std::lock_guard lock(mutex_);
    const std::string id = "m" + std::to_string(next_++);
    live_[id] = Entry{std::move(bytes), mimeType, downloadName};
    return id;
  }
  // Erasing an id that is absent or already withdrawn leaves the map as it was.
  void withdraw(const std::string& id) override {
    std::lock_guard lock(mutex_);
    live_.erase(id);
  }
  // Returns a copy of the entry, or nullopt once it is withdrawn. The tests use this to tell
  // whether a download or an earlier output is still live.
  std::optional<Entry> find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto found = live_.find(id);
    if (found == live_.end()) return std::nullopt;
    return found->second;
  }

 private:
  // Publishing happens from the strand, while lookups also come from conversion scripts on other
  // threads, so every access to live_ and next_ takes this lock.
  std::mutex mutex_;
  int next_ = 1;
  std::map<std::string, Entry> live_;
};

// The export-folder broker in memory, with the host's conflict rules. `hold()` makes writes wait
// until `release()`; `failure` makes every write fail with that host message.
class FakeFolder final : public destinations::FolderWriter {
 public:
  // Each call counts itself and wakes waiters before it blocks on hold, so waitForWrites can see a
  // write that is still stuck. Only after release does it check the token, raise the scripted
  // failure and apply the conflict rules.
  std::optional<std::string> write(const std::string& token, const std::string& name,
                                   const SharedBytes& bytes, ConflictPolicy policy) override {
    std::unique_lock lock(mutex_);
    ++writesStarted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    EXPECT_EQ(token, "folder-token");
    if (!failure.empty()) throw std::runtime_error(failure);
    std::string stored = name;
    // For a name already present, kSkip returns nullopt (the write is reported as skipped).
    // Otherwise " (n)" goes before the last dot, with n counting up from 2 until the name is free:
    // with "a-01.png" present the file is stored as "a-01 (2).png", and with that also present as
    // "a-01 (3).png".
    if (files_.count(stored)) {
      if (policy == ConflictPolicy::kSkip) return std::nullopt;
      const std::size_t dot = name.rfind('.');
      for (int counter = 2; files_.count(stored); ++counter) {
        stored = name.substr(0, dot) + " (" + std::to_string(counter) + ")" + name.substr(dot);
      }
    }
    // Stores the shared handle as given, so tests can compare the folder's entry with the very
    // buffer the conversion produced.
    files_[stored] = bytes;
    return stored;
  }
  // Seeds a file before a save so that a conflict policy has something to act on.
  void put(const std::string& name, SharedBytes bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
  }
  std::map<std::string, SharedBytes> files() {
    std::lock_guard lock(mutex_);
    return files_;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Notifying here lets every write blocked in hold go on; writes that start later do not wait at
  // all.
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits for writes started, not finished, so it returns while a held write is still blocked
  // inside write().
  void waitForWrites(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return writesStarted_ >= count; });
  }
  // While empty, writes succeed. It is read without the lock, hence the rule to set it before
  // saving begins.
  std::string failure;  // set before a save starts

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  // Counts calls to write() since construction, including ones that later threw or were skipped.
  int writesStarted_ = 0;
  std::map<std::string, SharedBytes> files_;
};

// A small opaque PNG.
MediaFile pngFile(const std::string& name) {
  // Every channel, alpha included, is filled with 180, so every pixel is the same grey.
  RgbaImage image(8, 6);
  std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{180});
  return MediaFile{name, "image/png", shareBytes(image::encodePng(image))};
}

using ScriptedConversion =
    std::function<ConversionOutput(const CancelToken&, const ExportProgress&)>;

// The reported size is taken from the buffer's length. For example, a 100 MB buffer reports
// 104857600 bytes, which is what the held-memory limit is measured against.
ConversionOutput outputOf(SharedBytes bytes, std::string mimeType = "image/png") {
  const auto size = static_cast<std::int64_t>(bytes->size());
  return ConversionOutput{std::move(bytes), std::move(mimeType), size, std::nullopt};
}

class ExportRunTest : public ::testing::Test {
 protected:
  // The strand builds its own workspace from this factory, using the fixture's fakes. The pattern
  // "{name}-{index}" is what produces the planned names the tests expect, such as a-01.png and
  // c-03.png for the first and third items.
  ExportRunTest() {
    strand_ = std::make_unique<WorkspaceStrand>(
        [this] {
          WorkspaceServices services;
          services.sources = &sources_;
          services.media = &media_;
          services.clock = &clock_;
          services.capabilities =
              EncodeCapabilities{.h264 = true, .vp9 = true, .aac = true, .opus = true};
          services.defaultFilenamePattern = "{name}-{index}";
          return std::make_unique<Workspace>(std::move(services));
        },
        nullptr);
    // The picker always answers the same desktop destination. Its token is the one
    // FakeFolder::write checks on every write.
    ExportRuns::Services services;
    services.folders = &folder_;
    services.pickFolder = [] {
      return std::optional<Destination>(
          Destination{DestinationKind::kDesktop, "folder-token", "/home/ann/Exports"});
    };
    // Runs off the strand, so the counter is atomic and the name list and script lookup sit under
    // scriptMutex_. The script is copied out and called after the lock is dropped, so a script
    // that blocks (a Gate, or a loop waiting for cancellation) does not hold up other conversions
    // or calls to script().
    services.convert = [this](const ExportItem& item, const ConversionSettings& settings,
                              const ExportProgress& progress,
                              const CancelToken& signal) -> ConversionOutput {
      ++conversions_;
      ScriptedConversion scripted;
      {
        std::lock_guard lock(scriptMutex_);
        converted_.push_back(item.name);
        if (auto found = scripts_.find(item.name); found != scripts_.end()) {
          scripted = found->second;
        }
      }
      // Precedence: a script for this name wins; otherwise the real exporter runs if
      // realConversions_ is set; otherwise the output is the text "output of <name>".
      if (scripted) return scripted(signal, progress);
      if (realConversions_) return exportItem(item, settings, progress, signal);
      return outputOf(shareBytes(bytesFromString("output of " + item.name)));
    };
    // runs_ is optional so it can be built only after the strand it refers to exists.
    runs_.emplace(*strand_, std::move(services));
  }

  // Resetting the strand in the body, before any member is destroyed, ends the workspace and its
  // jobs while the fakes, scripts and runs_ that those jobs use still exist.
  ~ExportRunTest() override { strand_.reset(); }

  // Runs the function on the strand's workspace and hands back its result to the calling thread.
  template <class Function>
  auto call(Function function) {
    return strand_->call(std::move(function));
  }

  // Returns the ids of the items this call added. It relies on new items being appended after the
  // existing ones: it counts items first, then reads from that index on, and flags a mismatch in
  // count together with the workspace message.
  std::vector<std::string> add(const std::vector<std::string>& names) {
    std::vector<MediaFile> files;
    for (const std::string& name : names) files.push_back(pngFile(name));
    const std::size_t before = call([](Workspace& workspace) { return workspace.items().size(); });
    addMadeFilesOffStrand(
        *strand_, [files] { return files; }, CancelToken());
    return call([before, count = files.size()](Workspace& workspace) {
      std::vector<std::string> ids;
      for (std::size_t i = before; i < workspace.items().size(); ++i) {
        ids.push_back(workspace.items()[i].id);
      }
      EXPECT_EQ(ids.size(), count) << workspace.message();
      return ids;
    });
  }

  // Replaces any earlier script for the same name. Scripts persist across runs within a test.
  void script(const std::string& name, ScriptedConversion conversion) {
    std::lock_guard lock(scriptMutex_);
    scripts_[name] = std::move(conversion);
  }

  // Waits until no run, save or picker is under way.
  void waitIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool idle = call(
          [](Workspace& workspace) { return !workspace.exporting() && !workspace.saveRunning(); });
      if (idle && strand_->runningJobCount() == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the export run did not finish";
  }

  // Evaluates the predicate on the strand every 2 ms, so it reads a consistent workspace state,
  // and gives up after 60 s.
  template <class Predicate>
  void waitFor(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (call([&](Workspace& workspace) { return predicate(workspace); })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "condition not reached";
  }

  // A copy of runs_ goes into the strand call, so the lambda owns what it uses. nullopt lets
  // exportRun pick its own targets, which the tests show to be the selected items.
  void exportAndWait(std::optional<std::vector<std::string>> ids = std::nullopt) {
    ExportRuns runs = *runs_;
    call([runs, ids](Workspace& workspace) mutable { runs.exportRun(workspace, ids); });
    waitIdle();
  }

  // The folder is chosen inside an open destination dialog, and choosing may run as a strand job,
  // so the helper waits for idle before setting the conflict policy and saving the dialog.
  void useFolder(ConflictPolicy policy) {
    ExportRuns runs = *runs_;
    call([runs](Workspace& workspace) mutable {
      openDestinationDialog(workspace, "destination-line");
      runs.chooseExportFolder(workspace);
    });
    waitIdle();
    call([policy](Workspace& workspace) {
      setDestinationConflict(workspace, policy);
      saveDestinationDialog(workspace);
    });
  }

  std::string message() {
    return call([](Workspace& workspace) { return workspace.message(); });
  }
  // One status word per item, in queue order, such as "Complete", "Failed", "Cancelled",
  // "Exporting" or "Ready".
  std::vector<std::string> statuses() {
    return call([](Workspace& workspace) {
      std::vector<std::string> words;
      for (const WorkspaceItem& item : workspace.items()) {
        words.emplace_back(statusWord(item.status));
      }
      return words;
    });
  }
  // An empty string when nothing has been logged yet. The cancel test relies on this to show that
  // no save started.
  std::string lastActivity() {
    return call([](Workspace& workspace) {
      return workspace.activity().empty() ? std::string() : workspace.activity().back().detail;
    });
  }
  // The folder's map is ordered, so names come back sorted, for example a-01.png before c-03.png.
  std::vector<std::string> fileNames() {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : folder_.files()) names.push_back(name);
    return names;
  }

  FakeSources sources_;
  FakeMediaStore media_;
  FakeClock clock_;
  FakeFolder folder_;
  std::unique_ptr<WorkspaceStrand> strand_;
  std::optional<ExportRuns> runs_;
  // Incremented by the converter off the strand. Tests use it to prove an item never started
  // converting.
  std::atomic<int> conversions_{0};
  std::atomic<bool> realConversions_{false};
  std::mutex scriptMutex_;
  std::map<std::string, ScriptedConversion> scripts_;
  // Guarded by scriptMutex_, like scripts_.
  std::vector<std::string> converted_;
};

// Turning on real conversions makes the single output an actual PNG written by the exporter,
// rather than placeholder text.
TEST_F(ExportRunTest, OneOutputDownloadsItselfAndSeveralDownloadAsOneZip) {
  realConversions_ = true;
  const std::vector<std::string> ids = add({"a.png"});
  exportAndWait();
  EXPECT_EQ(statuses(), std::vector<std::string>{"Complete"});
  EXPECT_EQ(message(), "1 of 1 exports complete.");
  // A single output is downloaded under its planned name, with no archive.
  EXPECT_EQ(lastActivity(), "Download started: a-01.png");
  nlohmann::json panel =
      call([](Workspace& workspace) { return snapshotJson(workspace)["derived"]["savePanel"]; });
  ASSERT_EQ(panel["downloads"].size(), 1u);
  EXPECT_EQ(panel["downloads"][0]["name"], "a-01.png");
  const std::string single = panel["downloads"][0]["mediaId"];
  EXPECT_EQ(panel["downloads"][0]["address"], "/media/" + single);
  const SharedBytes result =
      call([](Workspace& workspace) { return workspace.items().front().result->output.blob; });
  ASSERT_TRUE(media_.find(single));
  // The published entry and the item's result share one buffer, which is what the no-copy remark
  // checks.
  EXPECT_EQ(media_.find(single)->bytes, result) << "the output is offered as it is, no copy";
  EXPECT_EQ(media_.find(single)->name, "a-01.png");

  // Adding two more files leaves a's result in place, so the next run has three targets.
  add({"b.png", "c.png"});
  // Each added file joins the selection: all three are selected now.
  ASSERT_EQ(call([](Workspace& workspace) { return workspace.targetItems().size(); }), 3u);
  exportAndWait();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Complete", "Complete", "Complete"}));
  EXPECT_EQ(message(), "3 of 3 exports complete.");
  // Three outputs go out as one ZIP named for the whole batch; the activity line gives the file
  // count.
  EXPECT_EQ(lastActivity(), "Download started: zezido-exports.zip (3 files)");
  panel =
      call([](Workspace& workspace) { return snapshotJson(workspace)["derived"]["savePanel"]; });
  ASSERT_EQ(panel["downloads"].size(), 2u);
  EXPECT_EQ(panel["downloads"][1]["name"], "zezido-exports.zip");
  // The panel keeps both downloads, and the archive is the second in sequence.
  EXPECT_EQ(panel["downloads"][1]["sequence"], 2);
  const auto archive = media_.find(panel["downloads"][1]["mediaId"]);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->mimeType, "application/zip");
  // ZIP headers store member names as plain bytes, so finding each planned name in the archive's
  // bytes shows that each member is present.
  const std::string text(asText(*archive->bytes));
  for (const char* name : {"a-01.png", "b-02.png", "c-03.png"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }

  // 30 seconds later the downloads are withdrawn from the media store.
  clock_.now += kDownloadReleaseMs;
  // The release is seen after a workspace call made once the clock has moved past the release
  // delay; switching tab is that call here.
  call([](Workspace& workspace) { workspace.setTab("Trim"); });
  EXPECT_FALSE(media_.find(single));
  EXPECT_EQ(call([](Workspace& workspace) { return workspace.downloads().size(); }), 0u);
}

// b's scripted failure throws inside the conversion. The other two still convert and are saved
// under the plan's numbers, so c keeps -03 and is not renumbered to -02.
TEST_F(ExportRunTest, ASecondItemFailingLeavesTheOthersSavedUnderThePlansNumbers) {
  add({"a.png", "b.png", "c.png"});
  script("b.png", [](const CancelToken&, const ExportProgress&) -> ConversionOutput {
    fail("The encoder refused this picture.");
  });
  useFolder(ConflictPolicy::kKeepBoth);
  exportAndWait();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Complete", "Failed", "Complete"}));
  EXPECT_EQ(message(),
            "2 of 3 exports complete. Saved 2 files to /home/ann/Exports. a-01.png, c-03.png");
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"a-01.png", "c-03.png"}));
  // The item's error carries the engine's message with an "Error: " prefix.
  EXPECT_EQ(call([](Workspace& workspace) { return workspace.items()[1].error.value_or(""); }),
            "Error: The encoder refused this picture.");

  // Saving again by the button: the host keeps both, and the message lists its names.
  ExportRuns runs = *runs_;
  call([runs](Workspace& workspace) mutable { runs.saveCompleted(workspace); });
  waitIdle();
  // Both names already exist from the automatic save, so keep-both stores each with " (2)" before
  // the extension.
  EXPECT_EQ(message(), "Saved 2 files to /home/ann/Exports. a-01 (2).png, c-03 (2).png");
}

// Both planned names are seeded first, so under kSkip each write reports skipped and nothing is
// overwritten.
TEST_F(ExportRunTest, SkipWithBothNamesPresentSavesNothing) {
  add({"a.png", "b.png"});
  const SharedBytes present = shareBytes(bytesFromString("present"));
  folder_.put("a-01.png", present);
  folder_.put("b-02.png", present);
  useFolder(ConflictPolicy::kSkip);
  exportAndWait();
  EXPECT_EQ(message(), "2 of 2 exports complete. Saved 0 files to /home/ann/Exports · 2 skipped.");
  EXPECT_EQ(folder_.files().at("a-01.png"), present);
}

// The limit counts what is held. a's 100 MB is under 150 MB and is kept. b's 60 MB would raise the
// held total to 160 MB, and c's 200 MB exceeds the limit alone, so both fail while a's result
// stays.
TEST_F(ExportRunTest, OutputsAboveTheHeldLimitFailTheirItem) {
  // Outputs of 100 MB, 60 MB and 200 MB, each allocated once and shared.
  const SharedBytes mb100 = shareBytes(Bytes(100u * 1024 * 1024, 1));
  const SharedBytes mb60 = shareBytes(Bytes(60u * 1024 * 1024, 2));
  const SharedBytes mb200 = shareBytes(Bytes(200u * 1024 * 1024, 3));
  script("a.png", [mb100](const CancelToken&, const ExportProgress&) { return outputOf(mb100); });
  script("b.png", [mb60](const CancelToken&, const ExportProgress&) { return outputOf(mb60); });
  script("c.png", [mb200](const CancelToken&, const ExportProgress&) { return outputOf(mb200); });
  const std::vector<std::string> ids = add({"a.png", "b.png", "c.png"});
  useFolder(ConflictPolicy::kKeepBoth);
  // Only a is exported, so the message counts 1 of 1 even though three items are queued.
  exportAndWait(std::vector<std::string>{ids[0]});
  EXPECT_EQ(message(), "1 of 1 exports complete. Saved 1 file to /home/ann/Exports. a-01.png");
  EXPECT_EQ(folder_.files().at("a-01.png"), mb100) << "the folder gets the held buffer itself";

  const std::string limit = "Error: Exports exceed this prototype’s 150 MB memory limit.";
  for (const std::string& id : {ids[1], ids[2]}) {
    exportAndWait(std::vector<std::string>{id});
    EXPECT_EQ(message(), "0 of 1 exports complete.");
    EXPECT_EQ(
        call([id](Workspace& workspace) { return workspace.findItem(id)->error.value_or(""); }),
        limit);
    EXPECT_EQ(call([id](Workspace& workspace) { return workspace.findItem(id)->status; }),
              ItemStatus::kFailed);
  }
  EXPECT_EQ(
      call([&](Workspace& workspace) { return workspace.findItem(ids[0])->result.has_value(); }),
      true)
      << "earlier outputs are kept";
}

// b reports progress twice and then spins until its cancel token fires, ending with the same abort
// error a cancelled transcode throws.
TEST_F(ExportRunTest, CancelDuringTheSecondOfThree) {
  add({"a.png", "b.png", "c.png"});
  script("b.png",
         [](const CancelToken& signal, const ExportProgress& progress) -> ConversionOutput {
           progress(0.25);
           progress(0.5);
           while (!signal.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           throw EngineError(std::string(kTranscodeCanceledMessage), ErrorKind::kAbortError);
         });
  ExportRuns runs = *runs_;
  call([runs](Workspace& workspace) mutable { runs.exportRun(workspace); });
  // Progress reaches the strand while the conversion runs, and the strand keeps answering.
  waitFor([](Workspace& workspace) {
    const WorkspaceItem& second = workspace.items()[1];
    return second.status == ItemStatus::kExporting && second.progress == 0.5;
  });
  nlohmann::json panel =
      call([](Workspace& workspace) { return snapshotJson(workspace)["derived"]["savePanel"]; });
  EXPECT_EQ(panel["exportLabel"], "Exporting…");
  EXPECT_EQ(panel["cancelShown"], true);
  EXPECT_EQ(panel["exportEnabled"], false);
  // Cancelling marks the running item and every item not yet started as cancelled. a's completed
  // output is left in place.
  call([runs](Workspace& workspace) mutable { runs.cancelExport(workspace); });
  waitIdle();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Complete", "Cancelled", "Cancelled"}));
  EXPECT_EQ(message(),
            "1 of 3 exports complete. Export cancelled; no automatic save started. Completed "
            "files remain available to save.");
  // Two conversions, a and b, mean c was cancelled before its conversion was called.
  EXPECT_EQ(conversions_.load(), 2) << "the third item never started";
  EXPECT_EQ(lastActivity(), "") << "no save started";
  EXPECT_EQ(call([](Workspace& workspace) { return workspace.items()[1].error.value_or(""); }),
            "AbortError: Conversion has been canceled.");
}

// The snapshot's derived.enabled flags of the save panel's actions against the export runs' own
// refusals, while a run converts and once it is over.
TEST_F(ExportRunTest, EnabledFlagsAgreeWithTheExportRefusals) {
  // b blocks until cancelled, which keeps the run under way while the flags are read.
  add({"a.png", "b.png"});
  script("b.png", [](const CancelToken& signal, const ExportProgress&) -> ConversionOutput {
    while (!signal.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw EngineError(std::string(kTranscodeCanceledMessage), ErrorKind::kAbortError);
  });
  ExportRuns runs = *runs_;
  struct Operation {
    const char* flag;
    std::function<void(ExportRuns&, Workspace&)> run;
  };
  const Operation operations[] = {
      {"saveCompleted", [](ExportRuns& r, Workspace& w) { r.saveCompleted(w); }},
      {"saveCombined", [](ExportRuns& r, Workspace& w) { r.saveCombined(w); }},
  };
  // The flag, read on the strand right before the operation runs there, and whether it refused.
  auto flagAndRefusal = [&](const Operation& operation) {
    return call([runs, operation](Workspace& workspace) mutable {
      const bool enabled = snapshotJson(workspace)["derived"]["enabled"][operation.flag];
      try {
        operation.run(runs, workspace);
      } catch (const EngineError&) {
        return std::pair{enabled, true};
      }
      return std::pair{enabled, false};
    });
  };

  call([runs](Workspace& workspace) mutable { runs.exportRun(workspace); });
  waitFor(
      [](Workspace& workspace) { return workspace.items()[1].status == ItemStatus::kExporting; });
  EXPECT_TRUE(
      call([](Workspace& w) { return snapshotJson(w)["derived"]["enabled"]["cancelExport"]; }));
  // While converting, both saves must be disabled and refused.
  for (const Operation& operation : operations) {
    SCOPED_TRACE(std::string("while converting: ") + operation.flag);
    const auto [flag, refused] = flagAndRefusal(operation);
    EXPECT_FALSE(flag);
    EXPECT_TRUE(refused);
  }
  call([runs](Workspace& workspace) mutable { runs.cancelExport(workspace); });
  waitIdle();
  EXPECT_FALSE(
      call([](Workspace& w) { return snapshotJson(w)["derived"]["enabled"]["cancelExport"]; }));
  // Once it is over, Save completed exports is accepted; with no combined output, Save combined
  // output is refused.
  for (const Operation& operation : operations) {
    SCOPED_TRACE(std::string("after the run: ") + operation.flag);
    const auto [flag, refused] = flagAndRefusal(operation);
    // After the run, each flag must be true exactly when the operation was accepted: saveCompleted
    // is accepted for a's output, while saveCombined is refused because there is no combined
    // output.
    EXPECT_EQ(flag, !refused);
    waitIdle();  // an accepted save ends before the next look
  }
}

// During the second run each script counts how many of the first run's media ids are still
// published. A total of 0 shows that all of them were withdrawn before any conversion began.
TEST_F(ExportRunTest, ExportingAgainReleasesTheFirstOutputsBeforeConverting) {
  const std::vector<std::string> ids = add({"a.png", "b.png"});
  exportAndWait();
  const std::vector<std::string> first = call([](Workspace& workspace) {
    std::vector<std::string> handles;
    for (const WorkspaceItem& item : workspace.items()) handles.push_back(item.result->url.id);
    return handles;
  });
  for (const std::string& id : first) ASSERT_TRUE(media_.find(id));
  std::atomic<int> stillLive{0};
  for (const char* name : {"a.png", "b.png"}) {
    // Captures first and stillLive by reference. That is sound only because exportAndWait returns
    // after the run, before they go out of scope.
    script(name, [&, name](const CancelToken&, const ExportProgress&) {
      for (const std::string& id : first) stillLive += media_.find(id) ? 1 : 0;
      return outputOf(shareBytes(bytesFromString(std::string("again ") + name)));
    });
  }
  exportAndWait();
  EXPECT_EQ(stillLive.load(), 0);
  for (const std::string& id : first) EXPECT_FALSE(media_.find(id));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Complete", "Complete"}));
}

// Holding the folder keeps the automatic save that follows the run blocked inside write(), so the
// run sits in its saving phase while the panel is read.
TEST_F(ExportRunTest, ASaveWhileAnotherRunsIsRefused) {
  add({"a.png"});
  useFolder(ConflictPolicy::kKeepBoth);
  folder_.hold();
  ExportRuns runs = *runs_;
  call([runs](Workspace& workspace) mutable { runs.exportRun(workspace); });
  folder_.waitForWrites(1);
  nlohmann::json panel =
      call([](Workspace& workspace) { return snapshotJson(workspace)["derived"]["savePanel"]; });
  EXPECT_EQ(panel["exportLabel"], "Saving…");
  EXPECT_EQ(panel["cancelShown"], false);
  EXPECT_EQ(panel["destination"]["disabled"], true);
  // The refusal is read back from the workspace message rather than from a thrown error.
  call([runs](Workspace& workspace) mutable { runs.saveCompleted(workspace); });
  EXPECT_EQ(message(), "Error: A save is already in progress.");
  // Releasing lets the first save finish with its own summary, which replaces the refusal message.
  folder_.release();
  waitIdle();
  EXPECT_EQ(message(), "1 of 1 exports complete. Saved 1 file to /home/ann/Exports. a-01.png");
}

// Every write throws the host's text. The message reports how many files were saved and skipped
// before saving stopped, and the item's result is kept so it can be saved again.
TEST_F(ExportRunTest, AFailedAutomaticSaveKeepsTheOutputs) {
  add({"a.png"});
  useFolder(ConflictPolicy::kKeepBoth);
  folder_.failure = "Permission denied (os error 13)";
  exportAndWait();
  EXPECT_EQ(message(),
            "1 of 1 exports complete. Could not save automatically: Error: Saved 0 file(s); 0 "
            "skipped before saving stopped. Permission denied (os error 13). Converted files are "
            "retained; use the save/download button to retry.");
  EXPECT_TRUE(call([](Workspace& workspace) { return workspace.items()[0].result.has_value(); }));
  EXPECT_FALSE(call([](Workspace& workspace) { return workspace.exporting(); }));
}

TEST_F(ExportRunTest, CombinedExportsKeepTheirOutputWhenTheSaveFails) {
  add({"a.png", "b.png"});
  // Choosing GIF output with two stills turns on combine mode, which changes the panel's labels to
  // a single file.
  call([](Workspace& workspace) {
    SettingsPatch patch;
    patch.values.format = OutputFormat::kGif;
    workspace.applySettingsPatch(patch);
  });
  ASSERT_TRUE(call([](Workspace& workspace) { return workspace.combineImagesMode(); }));
  nlohmann::json panel =
      call([](Workspace& workspace) { return snapshotJson(workspace)["derived"]["savePanel"]; });
  EXPECT_EQ(panel["exportLabel"], "Export GIF file");
  EXPECT_EQ(panel["heading"], "Save file");

  // The Export button renders the two stills as one GIF and downloads it.
  ExportRuns runs = *runs_;
  // pressExport, rather than exportRun, takes the combined path: one output, recorded under the
  // fixed id "combined-output" and downloaded.
  call([runs](Workspace& workspace) mutable { runs.pressExport(workspace); });
  waitIdle();
  EXPECT_EQ(message(), "Combined export complete.");
  const std::optional<WorkspaceItem> first =
      call([](Workspace& workspace) { return workspace.combined(); });
  ASSERT_TRUE(first && first->result);
  EXPECT_EQ(first->id, "combined-output");
  EXPECT_EQ(first->result->output.mimeType, "image/gif");
  EXPECT_EQ(lastActivity(), "Download started: Combined images-01.gif");

  useFolder(ConflictPolicy::kKeepBoth);
  folder_.failure = "No space left on device (os error 28)";
  // A hand-built record and a scripted conversion drive runCombinedExport directly, with the key
  // "key-1" and a save that is set to fail.
  WorkspaceItem record;
  record.id = "combined-output";
  record.name = "Combined images";
  record.settings = call([](Workspace& workspace) { return workspace.items()[0].settings; });
  const SharedBytes gif = shareBytes(bytesFromString("GIF89a..."));
  call([runs, record, gif](Workspace& workspace) mutable {
    runs.runCombinedExport(workspace, record, "key-1",
                           [gif](const CancelToken&, const ExportProgress& progress) {
                             progress(1);
                             return outputOf(gif, "image/gif");
                           });
  });
  waitIdle();
  EXPECT_EQ(message(),
            "Combined export: Error: Saved 0 file(s); 0 skipped before saving stopped. No space "
            "left on device (os error 28) Your output is retained; use Save again.");
  ASSERT_TRUE(call([](Workspace& workspace) { return workspace.combined().has_value(); }));
  // The size record keeps the key and the output's byte length even though the save failed.
  EXPECT_EQ(call([](Workspace& workspace) { return workspace.exportState().lastCombinedSize; }),
            (CombinedSize{"key-1", static_cast<std::int64_t>(gif->size())}));

  // With the failure cleared, saveCombined saves the retained output. The folder then holds the
  // very buffer the conversion returned.
  folder_.failure.clear();
  call([runs](Workspace& workspace) mutable { runs.saveCombined(workspace); });
  waitIdle();
  EXPECT_EQ(message(), "Saved 1 file to /home/ann/Exports. Combined images-01.gif");
  EXPECT_EQ(folder_.files().at("Combined images-01.gif"), gif);
}

// Two generated clips joined into one MP4: the render runs through the joiner, the output is
// kept as the combined output and downloaded, and it decodes as 2 s with a video and a sound
// track.
TEST_F(ExportRunTest, AJoinedMp4OfTwoClipsRendersAndSaves) {
  // Each clip is 160×120 with 25 video frames and one second of audio. The test is skipped where
  // the needed encoders are missing.
  media::testing::ClipSpec spec{.muxer = "mp4",
                                .video = {media::testing::VideoTrackSpec{
                                    .width = 160, .height = 120, .frameCount = 25}},
                                .audio = {media::testing::AudioTrackSpec{.seconds = 1.0}}};
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "no H.264 or AAC encoder";
  std::vector<MediaFile> files;
  for (const char* name : {"one.mp4", "two.mp4"}) {
    files.push_back(MediaFile{name, "video/mp4", shareBytes(media::testing::makeClip(spec))});
  }
  addMadeFilesOffStrand(*strand_, [files] { return files; }, CancelToken());
  call([](Workspace& workspace) {
    ASSERT_EQ(workspace.selectedItems().size(), 2u) << workspace.message();
    chooseJoin(workspace);
    setJoinedFormat(workspace, OutputFormat::kMp4);
    ASSERT_TRUE(joinMode(workspace));
  });
  // The joined key must be non-empty so it can be checked against the size record below.
  const std::string key = call([](Workspace& workspace) { return joinedKey(workspace); });
  ASSERT_FALSE(key.empty());

  ExportRuns runs = *runs_;
  // In join mode, pressExport renders through the joiner and keeps the result as the combined
  // output with the id "joined-output".
  call([runs](Workspace& workspace) mutable { runs.pressExport(workspace); });
  waitIdle();
  EXPECT_EQ(message(), "Combined export complete.");
  EXPECT_EQ(lastActivity(), "Download started: Joined video-01.mp4");
  const std::optional<WorkspaceItem> combined =
      call([](Workspace& workspace) { return workspace.combined(); });
  ASSERT_TRUE(combined && combined->result);
  EXPECT_EQ(combined->id, "joined-output");
  EXPECT_EQ(combined->name, "Joined video");
  EXPECT_EQ(call([](Workspace& workspace) { return workspace.exportState().lastCombinedSize; }),
            (CombinedSize{key, combined->result->output.bytes}));
  EXPECT_EQ(call([](Workspace& workspace) { return knownTotalBytes(workspace); }),
            combined->result->output.bytes);

  const ProbeResult probe = probeMedia(combined->result->output.blob);
  // Two one-second clips joined end to end should probe as about 2 s, within 0.1 s.
  EXPECT_NEAR(probe.duration, 2.0, 0.1);
  int videoTracks = 0;
  int audioTracks = 0;
  // Any track that is not video is counted as audio, so exactly one of each means no extra track
  // was added.
  for (const TrackInfo& track : probe.tracks) {
    (track.type == TrackType::kVideo ? videoTracks : audioTracks) += 1;
  }
  EXPECT_EQ(videoTracks, 1);
  EXPECT_EQ(audioTracks, 1);
}

// ---- Refusals while a run is under way ---------------------------------------------------------

// A conversion that waits until opened, so a run stays under way while the test acts.
class Gate {
 public:
  // Each conversion blocks until open() is called. It captures this, so the Gate must outlive the
  // run; the tests wait for idle before it leaves scope.
  ScriptedConversion conversion(std::string name) {
    return [this, name](const CancelToken&, const ExportProgress&) {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [&] { return open_; });
      return outputOf(shareBytes(bytesFromString("output of " + name)));
    };
  }
  // Opening is permanent: blocked conversions resume, and later ones pass without waiting.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Runs `operation` on the strand and answers the refusal it threw ("" when it did not throw).
template <class Operation>
std::string refusalOf(WorkspaceStrand& strand, ExportRuns runs, Operation operation) {
  // The ExportRuns copy is captured into the strand call and handed to the operation. The caught
  // error's message is returned, and an empty string means the operation did not throw.
  return strand.call([runs, operation](Workspace& workspace) mutable -> std::string {
    try {
      operation(workspace, runs);
    } catch (const EngineError& error) {
      return error.message();
    }
    return "";
  });
}

// a is held at its Gate, so the first run stays under way while the second exportRun and
// pressExport are attempted.
TEST_F(ExportRunTest, ASecondExportWhileOneRunsIsRefusedAndTheFirstRunGoesOn) {
  const std::vector<std::string> ids = add({"a.png", "b.png"});
  Gate gate;
  script("a.png", gate.conversion("a.png"));
  ExportRuns runs = *runs_;
  const std::vector<std::string> first{ids[0]};
  call([runs, first](Workspace& workspace) mutable { runs.exportRun(workspace, first); });
  waitFor(
      [](Workspace& workspace) { return workspace.items()[0].status == ItemStatus::kExporting; });

  const std::vector<std::string> second{ids[1]};
  EXPECT_EQ(refusalOf(*strand_, runs,
                      [second](Workspace& workspace, ExportRuns& each) {
                        each.exportRun(workspace, second);
                      }),
            "An export is already in progress.");
  EXPECT_EQ(message(), "An export is already in progress.");
  EXPECT_EQ(refusalOf(*strand_, runs,
                      [](Workspace& workspace, ExportRuns& each) { each.pressExport(workspace); }),
            "An export is already in progress.");
  // b stays Ready: the refused run did not touch it.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Exporting", "Ready"}));

  gate.open();
  waitIdle();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Complete", "Ready"}));
  EXPECT_EQ(message(), "1 of 1 exports complete.");
  // One conversion in total shows the refused export never converted b.
  EXPECT_EQ(conversions_.load(), 1);
}

// Removal is refused both for the item converting and for the one not yet reached. Afterwards no
// deletion is pending, so the refusal did not queue one.
TEST_F(ExportRunTest, RemovingAnItemWhileItConvertsIsRefusedAndTheItemIsExported) {
  const std::vector<std::string> ids = add({"a.png", "b.png"});
  Gate gate;
  script("a.png", gate.conversion("a.png"));
  ExportRuns runs = *runs_;
  call([runs](Workspace& workspace) mutable { runs.exportRun(workspace); });
  waitFor(
      [](Workspace& workspace) { return workspace.items()[0].status == ItemStatus::kExporting; });

  for (const std::string& id : ids) {
    EXPECT_EQ(refusalOf(*strand_, runs,
                        [id](Workspace& workspace, ExportRuns&) { workspace.removeItem(id); }),
              "Wait for the export to finish before removing files.");
  }
  EXPECT_EQ(message(), "Wait for the export to finish before removing files.");
  gate.open();
  waitIdle();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Complete", "Complete"}));
  EXPECT_EQ(message(), "2 of 2 exports complete.");
  EXPECT_TRUE(call([](Workspace& workspace) { return workspace.pendingDeletions().empty(); }));
}

enum class RunState { kIdle = 1, kExporting, kAdding, kNothingSelected, kEditedImageShown };

// One row of the refusal suite: a test name, the state set up first, the operation tried, and the
// exact refusal expected both as the thrown message and as the workspace message.
struct ExportRefusalCase {
  const char* label;
  RunState state;
  std::function<void(Workspace&, ExportRuns&)> operation;
  std::string_view message;
};

// GoogleTest calls this to print a parameter, so failures show the label instead of raw bytes.
void PrintTo(const ExportRefusalCase& c, std::ostream* out) { *out << c.label; }

class ExportRefusalTest : public ExportRunTest,
                          public ::testing::WithParamInterface<ExportRefusalCase> {};

// Each refused operation leaves its reason as the workspace message, throws it to its caller and
// changes no item; a run that was under way finishes as the user started it.
TEST_P(ExportRefusalTest, LeavesItsReasonAndChangesNoItem) {
  // Every case adds a and b and holds a's conversion at a Gate, so in the exporting state the run
  // stays under way until the gate opens.
  const ExportRefusalCase& c = GetParam();
  const std::vector<std::string> ids = add({"a.png", "b.png"});
  Gate gate;
  script("a.png", gate.conversion("a.png"));
  ExportRuns runs = *runs_;
  switch (c.state) {
    case RunState::kExporting:
      call([runs](Workspace& workspace) mutable { runs.exportRun(workspace); });
      waitFor([](Workspace& workspace) {
        return workspace.items()[0].status == ItemStatus::kExporting;
      });
      break;
    case RunState::kAdding:
      // Starting an intake makes the workspace busy as if files were still being added. It is
      // ended after the check.
      call([](Workspace& workspace) { workspace.beginIntake(IntakeLines::kEachEnded); });
      break;
    case RunState::kNothingSelected:
      call([ids](Workspace& workspace) {
        // Both added files start out selected, so toggling each one leaves nothing selected.
        for (const std::string& id : ids) workspace.toggleSelected(id, /*keepBatch=*/true);
      });
      break;
    case RunState::kEditedImageShown:
      call([ids](Workspace& workspace) {
        workspace.setEditedPreview(EditedImagePreview{
            ids[0], MediaHandle{"", shareBytes(bytesFromString("edited")), "image/png"}});
      });
      break;
    case RunState::kIdle:
      break;
  }
  // The items' state is captured before the operation, so a refusal that changed any item field
  // would fail the comparison below.
  const nlohmann::json before =
      call([](Workspace& workspace) { return snapshotJson(workspace)["state"]["items"]; });

  EXPECT_EQ(refusalOf(*strand_, runs, c.operation), c.message);
  EXPECT_EQ(message(), c.message);
  EXPECT_EQ(call([](Workspace& workspace) { return snapshotJson(workspace)["state"]["items"]; }),
            before);

  // Opening the gate lets a waiting run finish, and ending a still-open intake leaves the
  // workspace idle, so waitIdle can return in every state.
  gate.open();
  call([](Workspace& workspace) {
    if (workspace.busy()) workspace.endIntake();
  });
  waitIdle();
  if (c.state == RunState::kExporting) {
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Complete", "Complete"}));
    EXPECT_EQ(message(), "2 of 2 exports complete.");
  } else {
    // In every state other than exporting, the refused operation must not have started a
    // conversion.
    EXPECT_EQ(conversions_.load(), 0);
  }
}

// Each case is named by its label, so a failure shows, for example, exportWhileAdding.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportRefusalTest,
    ::testing::Values(
        ExportRefusalCase{"combinedWhileExporting", RunState::kExporting,
                          [](Workspace& workspace, ExportRuns& runs) {
                            WorkspaceItem record;
                            record.id = "joined-output";
                            record.name = "Joined video";
                            runs.runCombinedExport(
                                workspace, record, "",
                                [](const CancelToken&, const ExportProgress&) {
                                  return outputOf(shareBytes(bytesFromString("joined")));
                                });
                          },
                          "An export is already in progress."},
        ExportRefusalCase{
            "saveCompletedWhileExporting", RunState::kExporting,
            [](Workspace& workspace, ExportRuns& runs) { runs.saveCompleted(workspace); },
            "Wait for the export to finish before saving."},
        ExportRefusalCase{
            "saveCombinedWhileExporting", RunState::kExporting,
            [](Workspace& workspace, ExportRuns& runs) { runs.saveCombined(workspace); },
            "Wait for the export to finish before saving."},
        ExportRefusalCase{"destinationWhileExporting", RunState::kExporting,
                          [](Workspace& workspace, ExportRuns&) {
                            openDestinationDialog(workspace, "destination-line");
                          },
                          "Wait for the export to finish before changing the destination."},
        ExportRefusalCase{
            "exportWhileAdding", RunState::kAdding,
            [](Workspace& workspace, ExportRuns& runs) { runs.pressExport(workspace); },
            "Wait for the files to finish adding before exporting."},
        ExportRefusalCase{"exportOfGoneItems", RunState::kIdle,
                          [](Workspace& workspace, ExportRuns& runs) {
                            runs.exportRun(workspace, std::vector<std::string>{"gone"});
                          },
                          "That file is no longer in the queue."},
        ExportRefusalCase{
            "exportWithNothingSelected", RunState::kNothingSelected,
            [](Workspace& workspace, ExportRuns& runs) { runs.pressExport(workspace); },
            "Select at least one file before exporting."},
        ExportRefusalCase{
            "exportWhileAnEditedImageIsShown", RunState::kEditedImageShown,
            [](Workspace& workspace, ExportRuns& runs) { runs.pressExport(workspace); },
            "Keep or discard the edited image before exporting."},
        ExportRefusalCase{
            "saveCombinedWithoutOne", RunState::kIdle,
            [](Workspace& workspace, ExportRuns& runs) { runs.saveCombined(workspace); },
            "Export at least one file before saving."}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// ---- Derived values without a strand ------------------------------------------------------------

TEST(SavePanelTest, LabelsFollowTheModeAndTheDestination) {
  // A workspace built directly, with no strand and no export runs, so the panel JSON is computed
  // from workspace state alone. No filename pattern is set here, unlike in the fixture.
  FakeSources sources;
  FakeMediaStore media;
  FakeClock clock;
  WorkspaceServices services;
  services.sources = &sources;
  services.media = &media;
  services.clock = &clock;
  services.capabilities = EncodeCapabilities{.h264 = true, .vp9 = true, .aac = true, .opus = true};
  Workspace workspace(services);
  auto panel = [&] { return savePanelJson(workspace); };

  // With no items there is nothing to export, so the button is disabled.
  EXPECT_EQ(panel()["exportEnabled"], false) << "no save target";
  EXPECT_EQ(panel()["heading"], "Save files");
  takeIn(workspace, {pngFile("a.png")});
  EXPECT_EQ(panel()["exportLabel"], "Export file");
  EXPECT_EQ(panel()["heading"], "Save file");
  // The Export button stays highlighted until noticeExportButton marks it as seen.
  EXPECT_EQ(panel()["exportHighlighted"], true);
  noticeExportButton(workspace);
  EXPECT_EQ(panel()["exportHighlighted"], false);
  EXPECT_EQ(panel()["exportEnabled"], true);
  EXPECT_EQ(panel()["saveCompleted"]["shown"], false);
  EXPECT_EQ(panel()["destination"]["buttonText"], "Download file");

  takeIn(workspace, {pngFile("b.png"), pngFile("c.png")});
  EXPECT_EQ(panel()["exportLabel"], "Export 3 files");
  EXPECT_EQ(panel()["heading"], "Save files");
  EXPECT_EQ(panel()["destination"]["buttonText"], "Download a ZIP");
  // The planned name comes from the default pattern, as no pattern was given.
  EXPECT_EQ(panel()["plannedNames"][workspace.items()[2].id], "c-zezido.png");

  const std::string first = workspace.items()[0].id;
  // A run is driven by hand: begin it for a alone, hand in a converted output, and finish it,
  // which makes the Save completed action appear.
  workspace.beginExportRun({first});
  workspace.itemConverted(first, outputOf(shareBytes(bytesFromString("x"))));
  workspace.finishRun("");
  EXPECT_EQ(panel()["saveCompleted"]["shown"], true);
  EXPECT_EQ(panel()["saveCompleted"]["label"], "Download completed exports (ZIP)");
  // Editing one item narrows the target to that item, so the labels switch to the single-file
  // forms.
  workspace.editItem(workspace.items()[0].id);
  EXPECT_EQ(panel()["saveCompleted"]["label"], "Download export");
  EXPECT_EQ(panel()["exportLabel"], "Export file");
  openDestinationDialog(workspace, "line");
  // Picking a folder inside the open dialog and saving the dialog moves the destination from
  // download to that folder, which changes the save label.
  workspace.changeDestination([](destinations::DestinationState& state) {
    return destinations::folderPicked(
        state, Destination{DestinationKind::kDesktop, "t", "/home/ann/Exports"});
  });
  saveDestinationDialog(workspace);
  EXPECT_EQ(panel()["saveCompleted"]["label"], "Save completed exports to folder");
  EXPECT_EQ(panel()["destination"]["ariaLabel"], "Destination: /home/ann/Exports");

  // An empty list still puts the workspace into exporting, which shows Cancel and disables saving
  // completed exports.
  workspace.beginExportRun({});
  EXPECT_EQ(panel()["exportLabel"], "Exporting…");
  EXPECT_EQ(panel()["saveCompleted"]["enabled"], false);
  EXPECT_EQ(panel()["cancelShown"], true);
  // Once the run's save begins, the label says Saving and Cancel is hidden.
  workspace.beginRunSave();
  EXPECT_EQ(panel()["exportLabel"], "Saving…");
  EXPECT_EQ(panel()["cancelShown"], false);
}

// A "Download started" message goes to the activity log under "On device", while the run summary
// stays as the message. Any other save message is appended to the summary, or stands alone when no
// summary is given, and is not logged.
TEST(SavePanelTest, SaveMessagesThatStartDownloadsGoToTheLog) {
  FakeSources sources;
  FakeMediaStore media;
  FakeClock clock;
  WorkspaceServices services;
  services.sources = &sources;
  services.media = &media;
  services.clock = &clock;
  Workspace workspace(services);
  handleSaveMessage(workspace, "Download started: a.png", "1 of 1 exports complete.");
  EXPECT_EQ(workspace.message(), "1 of 1 exports complete.");
  ASSERT_EQ(workspace.activity().size(), 1u);
  EXPECT_EQ(workspace.activity()[0].place, "On device");
  EXPECT_EQ(workspace.activity()[0].detail, "Download started: a.png");
  handleSaveMessage(workspace, "Saved 1 file to /x. a.png", "1 of 1 exports complete.");
  EXPECT_EQ(workspace.message(), "1 of 1 exports complete. Saved 1 file to /x. a.png");
  handleSaveMessage(workspace, "Saved 1 file to /x. a.png");
  EXPECT_EQ(workspace.message(), "Saved 1 file to /x. a.png");
  EXPECT_EQ(workspace.activity().size(), 1u);
}

}  // namespace
}  // namespace zezido::workspace
