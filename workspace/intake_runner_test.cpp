/*
 * Drives each intake runner entry point against a real WorkspaceStrand whose Workspace is built
 * over the fixture's fakes, then reads the outcome back on the strand with names() and read(). The
 * runners block until their whole list is done, so most tests call them on the test thread. The
 * tests that must act mid-read run the runner on its own thread and hold it inside readSource with
 * GatedSources. They cancel closing_ to simulate a page reload. Each test checks the kept items,
 * the message, the busy flag and which source tokens were read or released.
 */
#include "workspace/intake_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/common/error.h"
#include "engine/image/still_codecs.h"
#include "engine/mp3/tone_wav.h"
#include "engine/probe/synthetic_clip.h"
#include "workspace/intake.h"
#include "workspace/test_fakes.h"

namespace zezido::workspace {
namespace {

using testing::FakeClock;
using testing::FakeSources;

// An 8x6 image with every byte, alpha included, set to 200, encoded as PNG: a small still that
// item building accepts.
SharedBytes pngBytes() {
  RgbaImage image(8, 6);
  std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{200});
  return shareBytes(image::encodePng(image));
}

// Audio bytes for a host file that must be taken in as a valid non-image item.
SharedBytes toneWav() {
  return shareBytes(mp3::makeToneWav("tone.wav", 1, 8000, mp3::ToneShape::kTone).bytes);
}

// Each call encodes fresh bytes, so files built from it never share a buffer.
MediaFile pngFile(const std::string& name) { return MediaFile{name, "image/png", pngBytes()}; }

// A source broker whose reads of one token wait until the test lets them go.
class GatedSources final : public SourceAccess {
 public:
  // Holds `inner` by reference, so the FakeSources must outlive this broker; only reads of
  // `gatedToken` wait.
  explicit GatedSources(FakeSources& inner, std::string gatedToken)
      : inner_(inner), gated_(std::move(gatedToken)) {}
  // For the gated token it sets reading_ and notifies before waiting, so waitUntilReading wakes
  // only once the runner is inside the read. The inner read, and so its record in
  // FakeSources::reads, happens only after open(); other tokens pass straight through.
  SharedBytes readSource(const std::string& token) override {
    if (token == gated_) {
      std::unique_lock lock(mutex_);
      reading_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    return inner_.readSource(token);
  }
  void releaseSource(const std::string& token) override { inner_.releaseSource(token); }

  // Uses the predicate form, so it returns at once if the read already started and ignores
  // spurious wakeups.
  void waitUntilReading() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return reading_; });
  }
  // One-way: once open, this and every later read of the gated token pass without waiting.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  FakeSources& inner_;
  std::string gated_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and never reset, so a broker gates a single test.
  bool reading_ = false;
  bool open_ = false;
};

class IntakeRunnerTest : public ::testing::Test {
 protected:
  // Builds the Workspace inside the strand's factory from the fakes. It passes nullptr where
  // BusyHoldsForTheWholeListInEverySnapshot passes a change callback.
  IntakeRunnerTest()
      : strand_(
            [this] {
              WorkspaceServices services;
              services.sources = &sources_;
              services.media = &media_;
              services.clock = &clock_;
              services.capabilities = {.h264 = true, .vp9 = true, .aac = true, .opus = true};
              return std::make_unique<Workspace>(services);
            },
            nullptr) {}

  // Copies the item names on the strand, so the result reflects every step the runner queued
  // before it returned.
  std::vector<std::string> names() {
    return strand_.call([](Workspace& workspace) {
      std::vector<std::string> out;
      for (const WorkspaceItem& item : workspace.items()) out.push_back(item.name);
      return out;
    });
  }
  // Runs any reader on the strand and returns its value; the reader is copied into the closure.
  template <class Read>
  auto read(Read read) {
    return strand_.call([read](Workspace& workspace) { return read(workspace); });
  }

  // Declared before strand_ so they are built first and destroyed after the strand stops.
  FakeSources sources_;
  CountingMediaRegistry media_;
  FakeClock clock_;
  CancelSource closing_;
  WorkspaceStrand strand_;  // last: stopped before the fakes it uses
};

// The runner thread is parked in the gated read while the test thread uses the strand. This shows
// that reads happen off the strand and that the adding phase still refuses a second intake.
TEST_F(IntakeRunnerTest, TheStrandAnswersWhileAHostFileIsReadAndTheQueueStaysLocked) {
  sources_.files["slow"] = pngBytes();
  sources_.files["other"] = pngBytes();
  GatedSources gated(sources_, "slow");
  // Needs its own thread: addHostFilesOffStrand blocks until the list is done, and the gate holds
  // it inside readSource.
  std::thread runner([&] {
    addHostFilesOffStrand(strand_, gated, {{"slow", "slow.png"}}, closing_.token());
  });
  // Once the read has begun, beginIntake has already run, so busy is certainly set.
  gated.waitUntilReading();

  // The strand is free: it answers, and busy refuses a second intake meanwhile (its tokens are
  // released, nothing is read).
  EXPECT_TRUE(read([](Workspace& workspace) { return workspace.busy(); }));
  // The second list's beginIntake throws EngineError, and the runner then releases every token and
  // returns before reading any of them.
  addHostFilesOffStrand(strand_, sources_, {{"other", "other.png"}}, closing_.token());
  EXPECT_TRUE(sources_.wasReleased("other"));
  EXPECT_EQ(std::count(sources_.reads.begin(), sources_.reads.end(), "other"), 0);

  gated.open();
  runner.join();
  EXPECT_EQ(names(), std::vector<std::string>{"slow.png"});
  EXPECT_FALSE(read([](Workspace& workspace) { return workspace.busy(); }));
  EXPECT_EQ(read([](Workspace& workspace) { return workspace.message(); }), "");
  // After the commit the workspace holds "slow", so the per-file strand step skips the release.
  EXPECT_FALSE(sources_.wasReleased("slow"));  // the item holds it
  EXPECT_EQ(
      read([](Workspace& workspace) { return workspace.items().front().thumbnail.id.empty(); }),
      false);
}

// Three outcomes in one list: "bad" is read but fails item building, "gone" fails its read, and
// "good" is added.
TEST_F(IntakeRunnerTest, AFailedFileIsReportedAndReleasedAndTheNextOneIsStillAdded) {
  sources_.files["bad"] = shareBytes(Bytes(64, std::uint8_t{7}));
  sources_.readErrors["gone"] = "Original location is unavailable";
  sources_.files["good"] = pngBytes();
  addHostFilesOffStrand(strand_, sources_,
                        {{"bad", "bad.mp4"}, {"gone", "gone.mov"}, {"good", "good.png"}},
                        closing_.token());

  EXPECT_EQ(names(), std::vector<std::string>{"good.png"});
  const std::string message = read([](Workspace& workspace) { return workspace.message(); });
  // rfind with position 0 tests a prefix: the first line of the message belongs to the first
  // entry.
  EXPECT_EQ(message.rfind("bad.mp4: Error: ", 0), 0u) << message;
  // A host failure is shown as it came, without a kind.
  EXPECT_NE(message.find("\ngone.mov: Original location is unavailable"), std::string::npos)
      << message;
  // Read successfully yet released, because its commit failed and no item holds the token.
  EXPECT_TRUE(sources_.wasReleased("bad"));
  EXPECT_TRUE(sources_.wasReleased("gone"));
  EXPECT_FALSE(sources_.wasReleased("good"));
  EXPECT_FALSE(read([](Workspace& workspace) { return workspace.busy(); }));
}

// Each refusal state goes through three runners: the host list answers only through the message,
// while made files and edited versions also throw.
TEST_F(IntakeRunnerTest, WhileExportingOrBusyEveryTokenIsReleasedNothingIsReadAndTheReasonShown) {
  struct Case {
    const char* name;
    std::function<void(Workspace&, bool)> set;
    const char* reason;
  };
  // set(true) enters the state and set(false) leaves it; "saving" starts an export and then a
  // save, and one finishRun ends both.
  const Case cases[] = {
      {"exporting",
       [](Workspace& workspace, bool on) {
         if (on) {
           workspace.beginExportRun({});
         } else {
           workspace.finishRun("");
         }
       },
       "Wait for the export to finish before adding files."},
      {"saving",
       [](Workspace& workspace, bool on) {
         if (on) {
           workspace.beginExportRun({});
           workspace.beginRunSave();
         } else {
           workspace.finishRun("");
         }
       },
       "Wait for the export to finish before adding files."},
      {"busy",
       [](Workspace& workspace, bool on) {
         if (on) {
           workspace.beginIntake(IntakeLines::kEachEnded);
         } else {
           workspace.endIntake();
         }
       },
       "Wait for the files to finish adding before adding files."},
  };
  sources_.files["a"] = pngBytes();
  sources_.files["b"] = pngBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the read and release checks see only this case's calls.
    sources_.released.clear();
    sources_.reads.clear();
    strand_.call([&c](Workspace& workspace) { c.set(workspace, true); });
    // Clears the message, so the check below can only see this refusal's reason.
    strand_.call([](Workspace& workspace) { workspace.setMessage(""); });
    // A list of host files answers through the message alone.
    addHostFilesOffStrand(strand_, sources_, {{"a", "a.png"}, {"b", "b.png"}}, closing_.token());
    EXPECT_EQ(read([](Workspace& workspace) { return workspace.message(); }), c.reason);
    strand_.call([](Workspace& workspace) { workspace.setMessage(""); });
    // onStrand rethrows an EngineError thrown on the strand, and addMadeFilesOffStrand catches
    // only StrandStopped, so the refusal reaches the caller.
    try {
      addMadeFilesOffStrand(
          strand_,
          [] {
            return std::vector<MediaFile>{{"made.png", "image/png", pngBytes()}};
          },
          closing_.token());
      ADD_FAILURE() << "expected a refusal";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.message(), c.reason);
    }
    EXPECT_EQ(read([](Workspace& workspace) { return workspace.message(); }), c.reason);
    strand_.call([](Workspace& workspace) { workspace.setMessage(""); });
    try {
      addEditedVersionsOffStrand(strand_, {pngFile("edited.png")}, true, closing_.token());
      ADD_FAILURE() << "expected a refusal";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.message(), c.reason);
    }
    EXPECT_EQ(read([](Workspace& workspace) { return workspace.message(); }), c.reason);
    EXPECT_TRUE(names().empty());
    // Refusal comes from beginIntake, before the read loop, so no token is ever read.
    EXPECT_TRUE(sources_.reads.empty());
    EXPECT_TRUE(sources_.wasReleased("a"));
    EXPECT_TRUE(sources_.wasReleased("b"));
    // The refused intakes left the phase as they found it.
    EXPECT_EQ(read([](Workspace& workspace) { return workspace.busy(); }),
              std::string(c.name) == "busy");
    strand_.call([&c](Workspace& workspace) { c.set(workspace, false); });
    EXPECT_FALSE(read([](Workspace& workspace) { return workspace.exportingOrBusy(); }));
  }
}

// closing_ is cancelled while "first" is held in its read. After open() the bytes arrive, but the
// `!closing.cancelled()` check skips takeInOne and the strand step releases "first". The next loop
// check breaks with next == 1, endIntake still runs, and the tail loop releases "second" and
// "third".
TEST_F(IntakeRunnerTest, ClosingDuringAReadStopsTheListAndReleasesWhatIsLeft) {
  for (const char* token : {"first", "second", "third"}) sources_.files[token] = pngBytes();
  GatedSources gated(sources_, "first");
  std::thread runner([&] {
    addHostFilesOffStrand(strand_, gated,
                          {{"first", "1.png"}, {"second", "2.png"}, {"third", "3.png"}},
                          closing_.token());
  });
  gated.waitUntilReading();
  // Cancelled before open(), so the check that follows the read is certain to see it.
  closing_.cancel();
  gated.open();
  runner.join();

  EXPECT_TRUE(names().empty());
  EXPECT_EQ(sources_.reads, std::vector<std::string>{"first"});
  for (const char* token : {"first", "second", "third"}) {
    EXPECT_TRUE(sources_.wasReleased(token)) << token;
  }
  EXPECT_FALSE(read([](Workspace& workspace) { return workspace.busy(); }));
}

// The second call's failure still goes through beginIntake and endIntake, so busy clears and the
// two earlier items remain.
TEST_F(IntakeRunnerTest, MadeFilesAreOneIntakeAndTheirFailureBecomesTheMessage) {
  addMadeFilesOffStrand(
      strand_,
      [] {
        return std::vector<MediaFile>{{"one.png", "image/png", pngBytes()},
                                      {"two.png", "image/png", pngBytes()}};
      },
      closing_.token());
  EXPECT_EQ(names(), (std::vector<std::string>{"one.png", "two.png"}));
  EXPECT_TRUE(read([](Workspace& workspace) { return workspace.batchSession(); }));

  addMadeFilesOffStrand(
      strand_, []() -> std::vector<MediaFile> { fail("No sample today"); }, closing_.token());
  EXPECT_EQ(read([](Workspace& workspace) { return workspace.message(); }),
            "Error: No sample today");
  EXPECT_FALSE(read([](Workspace& workspace) { return workspace.busy(); }));
  EXPECT_EQ(names().size(), 2u);
}

// "t1" passes its read but fails item building. "t2" is committed with source.token, so its item
// records "t2" as sourceToken.
TEST_F(IntakeRunnerTest, AHostFileThatFailsLeavesItsLineAndTheNextOneIsAddedFromItsToken) {
  sources_.files["t1"] = shareBytes(bytesFromString("garbage that is not a movie"));
  sources_.files["t2"] = toneWav();
  addHostFilesOffStrand(strand_, sources_, {{"t1", "broken.mp4"}, {"t2", "tone.wav"}},
                        closing_.token());
  ASSERT_EQ(names(), std::vector<std::string>{"tone.wav"});
  EXPECT_EQ(read([](Workspace& workspace) { return workspace.items().front().sourceToken; }), "t2");
  // The lines of a list are joined, without a line break after the last.
  EXPECT_EQ(read([](Workspace& workspace) { return workspace.message(); }),
            "broken.mp4: Error: Input has an unsupported or unrecognizable format.");
  EXPECT_TRUE(sources_.wasReleased("t1"));
  EXPECT_FALSE(sources_.wasReleased("t2"));
  EXPECT_FALSE(read([](Workspace& workspace) { return workspace.busy(); }));
}

// The read error is recorded by the strand step as raw host text, and "t1" is released because no
// item holds it.
TEST_F(IntakeRunnerTest, AHostReadFailureKeepsThePlainHostMessage) {
  sources_.readErrors["t1"] = "Source file exceeds 100 MB";
  sources_.files["t2"] = toneWav();
  addHostFilesOffStrand(strand_, sources_, {{"t1", "huge.mov"}, {"t2", "tone.wav"}},
                        closing_.token());
  EXPECT_EQ(names(), std::vector<std::string>{"tone.wav"});
  EXPECT_EQ(read([](Workspace& workspace) { return workspace.message(); }),
            "huge.mov: Source file exceeds 100 MB");
  EXPECT_TRUE(sources_.wasReleased("t1"));
  EXPECT_FALSE(read([](Workspace& workspace) { return workspace.busy(); }));
}

// Only a file that reaches the workspace closes the File Editor's item: an empty list (the page
// clearing the message) and a list whose reads all fail leave the view alone.
TEST_F(IntakeRunnerTest, OnlyAFileThatArrivesClosesTheFileEditor) {
  // Two items, so there is a first item to edit.
  addMadeFilesOffStrand(
      strand_,
      [] {
        return std::vector<MediaFile>{pngFile("a.png"), pngFile("b.png")};
      },
      closing_.token());
  const std::string first = read([](Workspace& workspace) { return workspace.items()[0].id; });
  auto editFirst = [&] {
    strand_.call([first](Workspace& workspace) { workspace.editItem(first); });
  };
  auto editing = [&] { return read([](Workspace& workspace) { return workspace.editing(); }); };

  editFirst();
  // An empty list still begins and ends an intake, but takeInOne never runs.
  addHostFilesOffStrand(strand_, sources_, {}, closing_.token());
  EXPECT_EQ(editing(), first) << "empty list";
  sources_.readErrors["gone"] = "Original location is unavailable";
  // A failed read skips takeInOne, so nothing reaches the workspace.
  addHostFilesOffStrand(strand_, sources_, {{"gone", "gone.mov"}}, closing_.token());
  EXPECT_EQ(editing(), first) << "every read failed";
  addMadeFilesOffStrand(
      strand_, []() -> std::vector<MediaFile> { fail("No sample today"); }, closing_.token());
  EXPECT_EQ(editing(), first) << "no file was made";

  sources_.files["bad"] = shareBytes(Bytes(64, std::uint8_t{7}));
  // The bytes are read, so takeInOne runs; its item fails to build, yet editing is still cleared.
  addHostFilesOffStrand(strand_, sources_, {{"bad", "bad.mp4"}}, closing_.token());
  EXPECT_EQ(editing(), std::nullopt) << "a file arrived, even one refused";
}

// Busy holds from the first file of a list to its last: no change in between shows it cleared
// (another command arriving between two files would otherwise find the queue unlocked).
TEST_F(IntakeRunnerTest, BusyHoldsForTheWholeListInEverySnapshot) {
  // Counts busy changes seen in every change notification across a host list and a made list.
  for (const char* token : {"a", "b", "c"}) sources_.files[token] = pngBytes();
  std::mutex mutex;
  std::vector<bool> busy;
  {
    // Both callbacks run on the strand thread: the change callback may read the workspace.
    const Workspace* made = nullptr;
    // A local strand with a change callback; `made` is set by the factory and read by the
    // callback, both on the strand thread.
    WorkspaceStrand strand(
        [this, &made] {
          WorkspaceServices services;
          services.sources = &sources_;
          services.media = &media_;
          services.clock = &clock_;
          auto workspace = std::make_unique<Workspace>(services);
          made = workspace.get();
          return workspace;
        },
        [&](std::uint64_t) {
          std::lock_guard lock(mutex);
          const bool now = made->busy();
          if (busy.empty() || busy.back() != now) busy.push_back(now);
        });
    addHostFilesOffStrand(strand, sources_, {{"a", "a.png"}, {"b", "b.png"}, {"c", "c.png"}},
                          closing_.token());
    addMadeFilesOffStrand(
        strand,
        [] {
          return std::vector<MediaFile>{pngFile("d.png"), pngFile("e.png")};
        },
        closing_.token());
    // Three host files plus two made files.
    EXPECT_EQ(strand.call([](Workspace& workspace) { return workspace.items().size(); }), 5u);
  }
  // At most one rise and one fall per intake.
  std::lock_guard lock(mutex);
  // The strand was destroyed at the end of the block, so no callback can still append while these
  // checks read.
  ASSERT_FALSE(busy.empty());
  EXPECT_FALSE(busy.back());
  EXPECT_LE(std::count(busy.begin(), busy.end(), true), 2);
}

TEST_F(IntakeRunnerTest, TheGeneratedSampleIsAVideoWithAJpegThumbnail) {
  addMadeFilesOffStrand(
      strand_,
      [] {
        SyntheticClip clip = makeSyntheticClip();
        return std::vector<MediaFile>{{clip.name, clip.mimeType, clip.bytes}};
      },
      closing_.token());
  // On failure the message is printed to show why nothing was added.
  ASSERT_EQ(names(), std::vector<std::string>{"synthetic-av.webm"})
      << read([](Workspace& workspace) { return workspace.message(); });
  read([](Workspace& workspace) {
    const WorkspaceItem& item = workspace.items().front();
    EXPECT_EQ(item.kind, ItemKind::kVideo);
    EXPECT_TRUE(item.audio);
    EXPECT_EQ(item.width, 640);
    EXPECT_EQ(item.height, 360);
    EXPECT_EQ(item.inputFormat, "WebM");
    EXPECT_EQ(item.settings.format, OutputFormat::kWebm);
    EXPECT_EQ(item.thumbnail.mimeType, "image/jpeg");
    // Decodes the thumbnail to check its real size; 160x90 keeps the 16:9 shape of the 640x360
    // frame.
    const RgbaImage thumbnail = image::decodeJpeg(*item.thumbnail.bytes);
    EXPECT_EQ(thumbnail.width, 160);
    EXPECT_EQ(thumbnail.height, 90);
    // Compares addresses: the single added file is the current item.
    EXPECT_EQ(workspace.currentItem(), &item);  // one selected file: the File Editor
    EXPECT_FALSE(workspace.busy());
    return 0;
  });
}

TEST_F(IntakeRunnerTest, TheSampleImagesAreTwoStillsInTheBatchEditor) {
  // makeSampleImages is passed directly as makeFiles and runs on the test thread.
  addMadeFilesOffStrand(strand_, makeSampleImages, closing_.token());
  ASSERT_EQ(names(), (std::vector<std::string>{"Synthetic transparent graphic.png",
                                               "Synthetic color gradient.jpg"}))
      << read([](Workspace& workspace) { return workspace.message(); });
  read([](Workspace& workspace) {
    const auto& items = workspace.items();
    EXPECT_EQ(items[0].inputFormat, "PNG");
    EXPECT_EQ(items[0].width, 640);
    EXPECT_EQ(items[0].height, 400);
    EXPECT_EQ(items[1].inputFormat, "JPG");
    EXPECT_EQ(items[1].width, 720);
    EXPECT_EQ(items[1].height, 480);
    EXPECT_TRUE(workspace.batchEditorShown());
    // The graphic is transparent around its shapes and the disc is drawn in its colour.
    const RgbaImage graphic = image::decodePng(*items[0].file.bytes);
    // The alpha channel at (5, 5) is 0: that corner is transparent.
    EXPECT_EQ(graphic.at(5, 5)[3], 0);
    // All four channels of one disc pixel are compared against the expected colour, with alpha
    // fully opaque.
    const std::uint8_t* disc = graphic.at(500, 220);
    EXPECT_EQ((std::vector<int>{disc[0], disc[1], disc[2], disc[3]}),
              (std::vector<int>{0xf3, 0xb8, 0x4c, 255}));
    return 0;
  });
}

TEST_F(IntakeRunnerTest, EditedVersionsOpenOrSelectOrFailWithTheMessage) {
  addMadeFilesOffStrand(
      strand_, [] { return std::vector<MediaFile>{pngFile("a.png")}; }, closing_.token());
  // With batch false, the single accepted id becomes the edited item.
  const auto single =
      addEditedVersionsOffStrand(strand_, {pngFile("a edited.png")}, false, closing_.token());
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(read([](Workspace& workspace) { return workspace.editing(); }), single.front());

  // With batch true, the selection equals the accepted ids in order.
  const auto batch = addEditedVersionsOffStrand(strand_, {pngFile("x.png"), pngFile("y.png")}, true,
                                                closing_.token());
  EXPECT_EQ(read([](Workspace& workspace) { return workspace.selected(); }), batch);

  const std::vector<std::string> before =
      read([](Workspace& workspace) { return workspace.selected(); });
  // Two bytes fail item building, so none is accepted and settleEditedVersions throws the message.
  // kEachEnded ends every line with a line break, hence the trailing "\n", unlike the joined host
  // lines.
  try {
    addEditedVersionsOffStrand(strand_,
                               {MediaFile{"bad.png", "image/png", shareBytes(Bytes{1, 2})}}, true,
                               closing_.token());
    FAIL() << "expected a failure";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.message(),
              "bad.png: Error: Choose a static PNG, JPEG, WebP, AVIF or HEIC image.\n");
  }
  // A refused edited version leaves the selection as it was.
  EXPECT_EQ(read([](Workspace& workspace) { return workspace.selected(); }), before);
  EXPECT_FALSE(read([](Workspace& workspace) { return workspace.busy(); }));
  // Nothing at all is refused with the fixed text.
  try {
    // An empty list records no lines, so the refusal carries kEditedVersionsMessage instead.
    addEditedVersionsOffStrand(strand_, {}, false, closing_.token());
    FAIL() << "expected a failure";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.message(), kEditedVersionsMessage);
  }
}

}  // namespace
}  // namespace zezido::workspace
