/*
 * Tests the preview component, which measures previews and converts audio sections through a fake
 * engine while the Workspace lives on a WorkspaceStrand. Each fixture test adds items in one
 * intake and changes settings or the preview position through strand calls. It then waits, either
 * on the engine's condition variable or by polling the strand, until the expected state appears.
 * FakeEngine records every measure call and can hold it open until it is cancelled, so tests can
 * observe cancellation, the pause before an encode and the one-at-a-time background walk. The last
 * test drives a Workspace directly, with no strand or Previews, to check how moving the preview
 * position affects a single-frame image export.
 */
#include "workspace/previews.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/common/error.h"
#include "workspace/preview_view.h"
#include "workspace/test_fakes.h"
#include "workspace/workspace_strand.h"

namespace zezido::workspace {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSources;

// The method text of the fake's formula estimate; tests compare an item's estimate method with it
// to tell a formula estimate from a measured one.
constexpr std::string_view kTargetBitrate =
    "Target bitrate · approximate; content and encoder affect size";

// The engine as the previews see it: measures answer at once (an estimate of quality × 1000 bytes
// and pictures that name the settings they were made for) unless `hold` is set, in which case they
// wait until they are cancelled. Counts what it was asked.
class FakeEngine {
 public:
  // One recorded measure request: the quality asked for (75 when the settings leave quality unset)
  // and the preview position.
  struct Call {
    double quality = 0;
    double position = 0;
  };

  PreviewOperations operations() {
    PreviewOperations operations;
    // Records the call and raises the running count under the lock, then polls every millisecond.
    // A cancelled token counts a cancellation; once hold is off, the call counts as answered and
    // returns measured(quality). Both exits lower running_, so maxRunning_ only counts calls that
    // truly overlap.
    operations.measure = [this](const ExportItem&, const ConversionSettings& settings,
                                double position, const CancelToken& token,
                                const std::optional<MediaBytes>&) {
      const double quality = settings.quality.value_or(75);
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({quality, position});
        ++running_;
        maxRunning_ = std::max(maxRunning_, running_);
      }
      // Wakes any waitFor whose predicate watches the running or call count.
      changed_.notify_all();
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (token.cancelled()) {
            ++cancelled_;
            --running_;
            changed_.notify_all();
            break;
          }
          if (!hold_) {
            --running_;
            ++answered_;
            changed_.notify_all();
            return measured(quality);
          }
        }
        std::this_thread::sleep_for(1ms);
      }
      token.throwIfCancelled();
      return MeasuredPreview{};
    };
    // A fixed formula estimate of 1000 to 3000 bytes for every item and settings; a measurement
    // later replaces it with a measured one.
    operations.estimate = [](const ExportItem&, const ConversionSettings&) {
      return std::optional<SizeEstimate>(SizeEstimate{1000, 3000, std::string(kTargetBitrate)});
    };
    // Records the section it was asked to encode, with -1 for an unset start or end, and answers a
    // 1000-byte audio/mpeg blob; the audio test reads the recorded section back.
    operations.convert = [this](const ExportItem&, const ConversionSettings& settings,
                                const CancelToken& token) {
      token.throwIfCancelled();
      std::lock_guard lock(mutex_);
      sections_.push_back({settings.start.value_or(-1), settings.end.value_or(-1)});
      ConversionOutput output;
      output.blob = std::make_shared<const Bytes>(1000);
      output.mimeType = "audio/mpeg";
      output.bytes = 1000;
      return output;
    };
    return operations;
  }

  // The measured estimate is quality × 1000 bytes for both low and high, and the output picture
  // has exactly `quality` bytes. Quality 20 gives an estimate of 20000 and a 20-byte picture,
  // which is how tests tell which encode's result is on show.
  static MeasuredPreview measured(double quality) {
    MeasuredPreview result;
    const auto bytes = static_cast<std::int64_t>(quality * 1000);
    result.original = MediaBytes{std::make_shared<const Bytes>(1), "image/png"};
    result.output =
        MediaBytes{std::make_shared<const Bytes>(static_cast<std::size_t>(quality)), "image/png"};
    result.clip = MediaBytes{std::make_shared<const Bytes>(3), "video/mp4"};
    result.start = 0;
    result.end = 2;
    result.estimate = SizeEstimate{bytes, bytes, "Measured 3 encoded sections · approximate"};
    return result;
  }

  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
  }
  // Waits until `done` holds (or fails the test after a generous deadline).
  void waitFor(const std::function<bool()>& done) {
    // The predicate runs with mutex_ held, so it must use the *Locked readers; the locking readers
    // would try to take the non-recursive mutex a second time.
    std::unique_lock lock(mutex_);
    // ASSERT_TRUE inside a void helper only leaves waitFor, not the test, so the caller carries on
    // after a timeout.
    ASSERT_TRUE(changed_.wait_for(lock, 30s, done)) << "the engine was never asked as expected";
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::pair<double, double>> sections() {
    std::lock_guard lock(mutex_);
    return sections_;
  }

  // Read under the lock (inside waitFor's predicate, or through these).
  int runningLocked() const { return running_; }
  int cancelledLocked() const { return cancelled_; }
  std::size_t callCountLocked() const { return calls_.size(); }
  int maxRunning() {
    std::lock_guard lock(mutex_);
    return maxRunning_;
  }
  int cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  int answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  // Guards every field below; changed_ is notified after each change to the counts.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  std::vector<Call> calls_;
  std::vector<std::pair<double, double>> sections_;
  int running_ = 0;
  // The highest running_ ever reached, which tells whether two measures ever ran at once.
  int maxRunning_ = 0;
  int cancelled_ = 0;
  int answered_ = 0;
};

// A 640×360 MP4 video of the given duration with a 4096-byte file, default settings for that
// duration and width, and MP4 output.
WorkspaceItem videoItem(std::string name, double duration = 10) {
  WorkspaceItem item;
  item.name = std::move(name);
  item.kind = ItemKind::kVideo;
  item.width = 640;
  item.height = 360;
  item.duration = duration;
  item.inputFormat = "MP4";
  item.file = MediaFile{item.name, "video/mp4", std::make_shared<const Bytes>(4096)};
  item.settings = defaultSettings(duration, 640);
  item.settings.format = OutputFormat::kMp4;
  return item;
}

// A stereo WAV audio item with MP3 output; it has no width, so its default settings are made with
// nullopt.
WorkspaceItem audioItem(std::string name, double duration) {
  WorkspaceItem item;
  item.name = std::move(name);
  item.kind = ItemKind::kAudio;
  item.duration = duration;
  item.audio = true;
  item.audioChannels = 2;
  item.file = MediaFile{item.name, "audio/wav", std::make_shared<const Bytes>(4096)};
  item.settings = defaultSettings(duration, std::nullopt);
  item.settings.format = OutputFormat::kMp3;
  return item;
}

class PreviewsTest : public ::testing::Test {
 protected:
  // The strand's factory builds a Workspace pointed at the fixture's fakes. Previews is built from
  // the strand and the engine's operations and attached before any test adds items.
  void SetUp() override {
    strand_ = std::make_unique<WorkspaceStrand>(
        [this] {
          WorkspaceServices services;
          services.sources = &sources_;
          services.media = &media_;
          services.clock = &clock_;
          return std::make_unique<Workspace>(services);
        },
        nullptr);
    previews_.emplace(*strand_, engine_.operations());
    previews_->attach();
  }
  // Releases any held measure so a blocked engine call can finish, then destroys the strand ahead
  // of the members it points to.
  void TearDown() override {
    engine_.hold(false);
    strand_.reset();
  }

  // One intake of `items`; answers their ids.
  std::vector<std::string> add(std::vector<WorkspaceItem> items) {
    return strand_->call([items = std::move(items)](Workspace& workspace) mutable {
      std::vector<std::string> ids;
      workspace.beginIntake(IntakeLines::kEachEnded);
      for (WorkspaceItem& item : items) {
        workspace.admitFile(static_cast<std::int64_t>(item.file.bytes->size()));
        ids.push_back(workspace.commitItem(std::move(item), std::nullopt));
      }
      workspace.endIntake();
      return ids;
    });
  }
  // Applies a settings patch that sets only quality, and waits until the strand has run it.
  void setQuality(double quality) {
    strand_->call([quality](Workspace& workspace) {
      workspace.applySettingsPatch(ConversionSettings{.quality = quality});
    });
  }
  std::optional<SizeEstimate> estimateOf(const std::string& id) {
    return strand_->call([id](Workspace& workspace) { return workspace.findItem(id)->estimate; });
  }
  // Waits until the preview panel shows a preview made for the item as it stands.
  void waitForCurrentPreview() {
    // Up to 30000 polls with a 1 ms sleep each, so at least about 30 s, the same deadline as
    // waitFor.
    for (int i = 0; i < 30000; ++i) {
      if (strand_->call([](Workspace& workspace) { return previewCurrent(workspace); })) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "no current preview arrived";
  }
  // The same polling as waitForCurrentPreview, with any predicate run on the strand.
  void waitUntil(const std::function<bool(Workspace&)>& done) {
    for (int i = 0; i < 30000; ++i) {
      if (strand_->call(done)) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the workspace never reached the expected state";
  }

  FakeSources sources_;
  CountingMediaRegistry media_;
  FakeClock clock_;
  FakeEngine engine_;
  std::unique_ptr<WorkspaceStrand> strand_;
  // Optional so it can be emplaced in SetUp once strand_ exists, since it is built from *strand_.
  std::optional<Previews> previews_;
};

// Hold keeps the quality 10 measure open. The quality 20 change must cancel it, and once hold is
// released only the quality 20 measure answers, so answered is 1 and the estimate is 20 × 1000 =
// 20000.
TEST_F(PreviewsTest, ANewerSettingsChangeCancelsTheRunningPreviewAndOnlyTheNewestLands) {
  const std::string id = add({videoItem("clip.mp4")}).front();
  engine_.hold(true);
  setQuality(10);
  // The quality 10 encode is running...
  engine_.waitFor([&] { return engine_.runningLocked() == 1; });
  // ...when the user changes the quality again: it is cancelled at once.
  setQuality(20);
  engine_.waitFor([&] { return engine_.cancelledLocked() >= 1; });
  engine_.hold(false);
  waitForCurrentPreview();

  const std::vector<FakeEngine::Call> calls = engine_.calls();
  // At least the cancelled quality 10 call and the newest quality 20 call; an earlier call at the
  // default quality may also be recorded.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back().quality, 20);
  EXPECT_EQ(engine_.answered(), 1);  // only the newest encode finished
  EXPECT_EQ(estimateOf(id), (SizeEstimate{20000, 20000, "Measured 3 encoded sections · approximate"}));
  // The picture on show is the quality 20 one (the fake's output picture has `quality` bytes).
  const std::size_t outputBytes = strand_->call([](Workspace& workspace) {
    return workspace.previewPanel().shown->output.bytes->size();
  });
  EXPECT_EQ(outputBytes, 20u);
}

// Eleven patches (30, 33, … 60) are posted without waiting. Only one measure, at 60, reaches the
// engine, and no cancellation is counted, so the earlier changes ended before measure was ever
// called.
TEST_F(PreviewsTest, ManyQuickChangesStartAtMostOneEncodeAfterThePause) {
  const std::string id = add({videoItem("clip.mp4")}).front();
  // A burst of changes (a slider being dragged), queued back to back.
  for (int quality = 30; quality <= 60; quality += 3) {
    strand_->post([quality](Workspace& workspace) {
      workspace.applySettingsPatch(ConversionSettings{.quality = static_cast<double>(quality)});
    });
  }
  waitForCurrentPreview();
  while (strand_->runningJobCount() > 0) std::this_thread::sleep_for(1ms);
  const std::vector<FakeEngine::Call> calls = engine_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().quality, 60);
  EXPECT_EQ(engine_.cancelled(), 0);  // the waits were cancelled before any encode began
  EXPECT_EQ(estimateOf(id)->low, 60000);
}

// After the add, the default quality 75 is measured as 75 × 1000 = 75000.
TEST_F(PreviewsTest, TheMeasuredEstimateStaysUntilTheSettingsChange) {
  const std::string id = add({videoItem("clip.mp4")}).front();
  waitForCurrentPreview();
  const SizeEstimate measured{75000, 75000, "Measured 3 encoded sections · approximate"};
  EXPECT_EQ(estimateOf(id), measured);

  // A new position: the estimate stays while the new preview is encoded.
  engine_.hold(true);
  // A position change keeps the measured estimate while the held measure runs. The stored preview
  // no longer matches the item, so previewCurrent turns false, and the new call carries position
  // 4.
  strand_->call([id](Workspace& workspace) { workspace.setPreviewPosition(id, 4); });
  EXPECT_EQ(estimateOf(id), measured);
  engine_.waitFor([&] { return engine_.runningLocked() == 1; });
  EXPECT_EQ(estimateOf(id), measured);
  EXPECT_EQ(engine_.calls().back().position, 4);
  // The stored preview is now the previous one.
  EXPECT_FALSE(strand_->call([](Workspace& workspace) { return previewCurrent(workspace); }));

  // A settings change drops it for the formula estimate until the next measurement lands.
  setQuality(40);
  EXPECT_EQ(estimateOf(id)->method, kTargetBitrate);
  engine_.hold(false);
  waitForCurrentPreview();
  EXPECT_EQ(estimateOf(id)->low, 40000);
}

// For a 6-second item at position 3, the test expects the converted section [1, 6], five seconds
// long and ending at the item's duration, and a measured estimate of 1200 bytes.
TEST_F(PreviewsTest, AnAudioItemEncodesFiveSecondsAroundThePosition) {
  const std::string id = add({audioItem("voice.wav", 6)}).front();
  strand_->call([id](Workspace& workspace) { workspace.setPreviewPosition(id, 3); });
  waitUntil([](Workspace& workspace) { return !workspace.audioPreview().clip.empty(); });
  ASSERT_FALSE(engine_.sections().empty());
  EXPECT_EQ(engine_.sections().back(), (std::pair<double, double>{1, 6}));
  EXPECT_EQ(estimateOf(id),
            (SizeEstimate{1200, 1200, "Measured five-second audio section · approximate"}));
  // Audio items never call measure, so the recorded measure calls stay empty.
  EXPECT_TRUE(engine_.calls().empty());  // audio items have no measured picture preview
  const nlohmann::json view =
      strand_->call([](Workspace& workspace) { return audioPreviewJson(workspace, nullptr); });
  EXPECT_EQ(view["outputLabel"], "Output · MP3");
  EXPECT_EQ(view["start"], 1);
  EXPECT_EQ(view["end"], 6);
  EXPECT_FALSE(view["clip"].is_null());
}

// With hold on from the start, the first item's measure stays open and the second item has no
// estimate at all. maxRunning of 1 shows that the walk never measured two items at once.
TEST_F(PreviewsTest, BackgroundEstimatesWalkTheBatchOneAtATimeAndRestartOnAChange) {
  engine_.hold(true);
  const std::vector<std::string> ids = add({videoItem("a.mp4"), videoItem("b.mp4")});
  // After the pause, one item at a time: the first gets its formula estimate and its measurement
  // starts; the second waits its turn.
  engine_.waitFor([&] { return engine_.runningLocked() == 1; });
  waitUntil([&](Workspace& workspace) { return workspace.findItem(ids[0])->estimate.has_value(); });
  EXPECT_EQ(estimateOf(ids[0])->method, kTargetBitrate);
  EXPECT_FALSE(estimateOf(ids[1]));
  // A change to the batch aborts the walk; the new walk measures the new settings.
  strand_->call([](Workspace& workspace) {
    workspace.applySettingsPatch(ConversionSettings{.quality = 50});
  });
  engine_.waitFor([&] { return engine_.cancelledLocked() == 1; });
  engine_.hold(false);
  waitUntil([&](Workspace& workspace) {
    return workspace.findItem(ids[0])->estimate->low == 50000 &&
           workspace.findItem(ids[1])->estimate->low == 50000;
  });
  EXPECT_EQ(engine_.maxRunning(), 1);
  for (const FakeEngine::Call& call : engine_.calls()) {
    if (call.quality != 75) {
      EXPECT_EQ(call.quality, 50);
    }
  }
}

// Drives a Workspace with no strand or Previews. Moving a PNG taken at frame time 1 switches its
// frame to the preview position and drops its result and estimate, so it returns to ready. An
// image-sequence item keeps its estimate.
TEST(PreviewPosition, AVideoExportedAsOneImageTakesTheFrameOnScreen) {
  FakeSources sources;
  CountingMediaRegistry media;
  FakeClock clock;
  Workspace workspace(WorkspaceServices{.sources = &sources, .media = &media, .clock = &clock});
  WorkspaceItem item = videoItem("clip.mp4");
  item.settings.format = OutputFormat::kPng;
  item.settings.framePosition = FramePosition::kTime;
  item.settings.frameTime = 1;
  WorkspaceItem sequence = videoItem("frames.mp4");
  sequence.settings.format = OutputFormat::kPng;
  sequence.settings.imageMode = ImageMode::kSequence;
  workspace.beginIntake(IntakeLines::kEachEnded);
  workspace.admitFile(1);
  const std::string id = workspace.commitItem(item, std::nullopt);
  workspace.admitFile(1);
  const std::string framesId = workspace.commitItem(sequence, std::nullopt);
  workspace.endIntake();
  workspace.itemConverted(id, ConversionOutput{std::make_shared<const Bytes>(5), "image/png", 5});
  workspace.setItemEstimate(id, SizeEstimate{5, 5, "Encoded selected frame · exact for this frame"});
  workspace.setItemEstimate(framesId, SizeEstimate{9, 9, "m"});

  workspace.setPreviewPosition(id, 3.5);
  workspace.setPreviewPosition(framesId, 2);
  const WorkspaceItem* moved = workspace.findItem(id);
  EXPECT_EQ(moved->cursor, 3.5);
  EXPECT_EQ(moved->settings.framePosition, FramePosition::kPreview);
  EXPECT_FALSE(moved->result);
  EXPECT_EQ(moved->status, ItemStatus::kReady);
  EXPECT_FALSE(moved->estimate);
  // An image sequence keeps its settings and estimate; only the position moves.
  EXPECT_EQ(workspace.findItem(framesId)->cursor, 2);
  EXPECT_TRUE(workspace.findItem(framesId)->estimate);
}

}  // namespace
}  // namespace zezido::workspace
