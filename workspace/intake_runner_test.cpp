#include "workspace/intake_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "engine/common/error.h"
#include "engine/image/still_codecs.h"
#include "workspace/test_fakes.h"

namespace zezido::workspace {
namespace {

using testing::FakeClock;
using testing::FakeSources;

SharedBytes pngBytes() {
  RgbaImage image(8, 6);
  std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{200});
  return shareBytes(image::encodePng(image));
}

// A source broker whose reads of one token wait until the test lets them go.
class GatedSources final : public SourceAccess {
 public:
  explicit GatedSources(FakeSources& inner, std::string gatedToken)
      : inner_(inner), gated_(std::move(gatedToken)) {}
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
  std::vector<SourceRef> pickFiles() override { return inner_.pickFiles(); }

  void waitUntilReading() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return reading_; });
  }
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
  bool reading_ = false;
  bool open_ = false;
};

class IntakeRunnerTest : public ::testing::Test {
 protected:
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

  std::vector<std::string> names() {
    return strand_.call([](Workspace& workspace) {
      std::vector<std::string> out;
      for (const WorkspaceItem& item : workspace.items()) out.push_back(item.name);
      return out;
    });
  }
  template <class Read>
  auto read(Read read) {
    return strand_.call([read](Workspace& workspace) { return read(workspace); });
  }

  FakeSources sources_;
  CountingMediaRegistry media_;
  FakeClock clock_;
  CancelSource closing_;
  WorkspaceStrand strand_;  // last: stopped before the fakes it uses
};

TEST_F(IntakeRunnerTest, TheStrandAnswersWhileAHostFileIsReadAndTheQueueStaysLocked) {
  sources_.files["slow"] = pngBytes();
  sources_.files["other"] = pngBytes();
  GatedSources gated(sources_, "slow");
  std::thread runner([&] {
    addHostFilesOffStrand(strand_, gated, {{"slow", "slow.png"}}, closing_.token());
  });
  gated.waitUntilReading();

  // The strand is free: it answers, and busy refuses a second intake meanwhile (its tokens are
  // released, nothing is read).
  EXPECT_TRUE(read([](Workspace& workspace) { return workspace.busy(); }));
  addHostFilesOffStrand(strand_, sources_, {{"other", "other.png"}}, closing_.token());
  EXPECT_TRUE(sources_.wasReleased("other"));
  EXPECT_EQ(std::count(sources_.reads.begin(), sources_.reads.end(), "other"), 0);

  gated.open();
  runner.join();
  EXPECT_EQ(names(), std::vector<std::string>{"slow.png"});
  EXPECT_FALSE(read([](Workspace& workspace) { return workspace.busy(); }));
  EXPECT_EQ(read([](Workspace& workspace) { return workspace.message(); }), "");
  EXPECT_FALSE(sources_.wasReleased("slow"));  // the item holds it
  EXPECT_EQ(
      read([](Workspace& workspace) { return workspace.items().front().thumbnail.id.empty(); }),
      false);
}

TEST_F(IntakeRunnerTest, AFailedFileIsReportedAndReleasedAndTheNextOneIsStillAdded) {
  sources_.files["bad"] = shareBytes(Bytes(64, std::uint8_t{7}));
  sources_.readErrors["gone"] = "Original location is unavailable";
  sources_.files["good"] = pngBytes();
  addHostFilesOffStrand(strand_, sources_,
                        {{"bad", "bad.mp4"}, {"gone", "gone.mov"}, {"good", "good.png"}},
                        closing_.token());

  EXPECT_EQ(names(), std::vector<std::string>{"good.png"});
  const std::string message = read([](Workspace& workspace) { return workspace.message(); });
  EXPECT_EQ(message.rfind("bad.mp4: Error: ", 0), 0u) << message;
  // A host failure is shown as it came, without a kind.
  EXPECT_NE(message.find("\ngone.mov: Original location is unavailable"), std::string::npos)
      << message;
  EXPECT_TRUE(sources_.wasReleased("bad"));
  EXPECT_TRUE(sources_.wasReleased("gone"));
  EXPECT_FALSE(sources_.wasReleased("good"));
  EXPECT_FALSE(read([](Workspace& workspace) { return workspace.busy(); }));
}

TEST_F(IntakeRunnerTest, WhileExportingOrBusyEveryTokenIsReleasedNothingIsReadAndTheReasonShown) {
  struct Case {
    const char* name;
    std::function<void(Workspace&, bool)> set;
    const char* reason;
  };
  const Case cases[] = {
      {"exporting", [](Workspace& workspace, bool on) { workspace.setExporting(on); },
       "Wait for the export to finish before adding files."},
      {"busy", [](Workspace& workspace, bool on) { workspace.setBusy(on); },
       "Wait for the files to finish adding before adding files."},
  };
  sources_.files["a"] = pngBytes();
  sources_.files["b"] = pngBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources_.released.clear();
    sources_.reads.clear();
    strand_.call([&c](Workspace& workspace) { c.set(workspace, true); });
    strand_.call([](Workspace& workspace) { workspace.setMessage(""); });
    // A list of host files answers through the message alone.
    addHostFilesOffStrand(strand_, sources_, {{"a", "a.png"}, {"b", "b.png"}}, closing_.token());
    EXPECT_EQ(read([](Workspace& workspace) { return workspace.message(); }), c.reason);
    strand_.call([](Workspace& workspace) { workspace.setMessage(""); });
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
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(sources_.reads.empty());
    EXPECT_TRUE(sources_.wasReleased("a"));
    EXPECT_TRUE(sources_.wasReleased("b"));
    strand_.call([&c](Workspace& workspace) { c.set(workspace, false); });
  }
}

TEST_F(IntakeRunnerTest, ClosingDuringAReadStopsTheListAndReleasesWhatIsLeft) {
  for (const char* token : {"first", "second", "third"}) sources_.files[token] = pngBytes();
  GatedSources gated(sources_, "first");
  std::thread runner([&] {
    addHostFilesOffStrand(strand_, gated,
                          {{"first", "1.png"}, {"second", "2.png"}, {"third", "3.png"}},
                          closing_.token());
  });
  gated.waitUntilReading();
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

}  // namespace
}  // namespace zezido::workspace
