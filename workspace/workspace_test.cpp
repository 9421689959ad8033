/*
 * Checks the Workspace directly, off any strand: the session byte budget, how each kind of file is
 * taken in, deletion with undo placement and deadlines, selection and reordering, refusals that
 * leave a message and change nothing, phase steps, settings patches that move the cursor, and
 * snapshot content. Media is made in code (tone WAVs, small PNGs, indexed GIFs, encoded clips).
 * Each test gets a lazily built workspace over fake sources, a counting media registry and a fake
 * clock. Most tests add files through takeIn, which stands for every intake route. Tables of
 * parameters drive budget, undo, refusal, illegal-step and cursor cases.
 */
#include "workspace/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "engine/common/error.h"
#include "engine/gif/gif_writer.h"
#include "engine/image/still_codecs.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/mp3/tone_wav.h"
#include "workspace/snapshot.h"
#include "workspace/test_fakes.h"

namespace zezido::workspace {
namespace {

using testing::FakeClock;
using testing::FakeSources;
using testing::takeIn;

// ---- Media made in code ------------------------------------------------------------------------

SharedBytes toneWav(int rateHz = 8000) {
  // The WAV bytes are built in memory and shared, so every item made from them holds the same
  // buffer.
  return shareBytes(mp3::makeToneWav("tone.wav", 1, rateHz, mp3::ToneShape::kTone).bytes);
}

// The 8000 Hz default is the rate the refused-files case expects to read back as audioRate.
MediaFile wavFile(const std::string& name) { return MediaFile{name, "audio/wav", toneWav()}; }

// A small opaque PNG, padded with zero bytes after its end to `totalBytes` when given (readers
// stop at the end chunk, so the padding only counts against the budget).
MediaFile pngFile(const std::string& name, std::size_t totalBytes = 0) {
  RgbaImage image(8, 6);
  // Every byte, alpha included, is set to 200.
  std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{200});
  Bytes bytes = image::encodePng(image);
  // Padding only grows the file: a totalBytes of 0, or less than the encoded size, leaves the PNG
  // as encoded.
  if (totalBytes > bytes.size()) bytes.resize(totalBytes, 0);
  return MediaFile{name, "image/png", shareBytes(std::move(bytes))};
}

MediaFile gifFile(const std::string& name, int width, int height, int frames) {
  // Four entries; frame n uses index n % 4 throughout, so neighbouring frames differ and the file
  // is animated when frames > 1.
  const std::vector<std::uint32_t> palette = {0x000000, 0xff0000, 0x00ff00, 0x0000ff};
  gif::GifWriter writer(width, height, palette, 0, gif::kGifMaxBufferBytes);
  for (int frame = 0; frame < frames; ++frame) {
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(width) * height,
                                      static_cast<std::uint8_t>(frame % 4));
    // Ten centiseconds per frame, so three frames last 0.3 s, the duration the animated-GIF case
    // expects.
    writer.addFrame(indices, {.delayCentiseconds = 10});
  }
  // The MIME type is left empty, so intake has to recognise the GIF from its bytes.
  return MediaFile{name, "", shareBytes(writer.finish())};
}

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceServices services() {
    WorkspaceServices s;
    s.sources = &sources_;
    s.media = &media_;
    s.clock = &clock_;
    // Every encoder is reported available, so the default output formats are not limited by
    // capabilities unless a case overrides them.
    s.capabilities = EncodeCapabilities{.h264 = true, .vp9 = true, .aac = true, .opus = true};
    // A reset of the last file restores naming to this pattern, as the immediate-delete case
    // checks.
    s.defaultFilenamePattern = "{name}-stored";
    return s;
  }
  Workspace& workspace() {
    // Built on first use, so a test can reset workspace_ to start again from an empty workspace.
    if (!workspace_) workspace_ = std::make_unique<Workspace>(services());
    return *workspace_;
  }
  std::string add(const MediaFile& file) {
    // takeIn returns one optional id per file, in input order. A refusal fails the expectation,
    // prints the workspace message, and "" is returned.
    const auto ids = takeIn(workspace(), {file});
    EXPECT_TRUE(ids.at(0).has_value()) << workspace().message();
    return ids.at(0).value_or("");
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const WorkspaceItem& item : workspace().items()) out.push_back(item.name);
    return out;
  }
  std::string idOf(const std::string& name) {
    for (const WorkspaceItem& item : workspace().items()) {
      if (item.name == name) return item.id;
    }
    // An empty id matches no item, so operations given it refuse with the "no longer in the queue"
    // message.
    return "";
  }

  FakeSources sources_;
  CountingMediaRegistry media_;
  FakeClock clock_;
  std::unique_ptr<Workspace> workspace_;
};

// ---- Budget
// --------------------------------------------------------------------------------------

struct BudgetCase {
  const char* label;
  bool deletionPending;
  // Positive values are bytes over the session budget. For example, 1 makes the new file exceed it
  // by one byte.
  std::int64_t overBudgetBytes;  // 0 = exactly at the budget
  bool accepted;
  std::string_view message;
};

class BudgetTest : public WorkspaceTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetTest, TotalAtTheBudgetIsAcceptedAndOneByteMoreRefused) {
  const BudgetCase& c = GetParam();
  add(pngFile("a.png"));
  add(pngFile("b.png"));
  // Two files put the Batch Editor on screen. There removeItem leaves a pending deletion, which
  // the pending cases need, instead of deleting at once.
  ASSERT_TRUE(workspace().batchEditorShown());
  if (c.deletionPending) {
    workspace().removeItem(idOf("b.png"));
    ASSERT_EQ(workspace().pendingDeletions().size(), 1u);
  }
  // The new file's size is whatever brings usage to the budget plus the overshoot. The pending
  // cases measure what remains after b.png's removal.
  const std::int64_t size = kSessionByteBudget - workspace().bytesInUse() + c.overBudgetBytes;
  const auto ids = takeIn(workspace(), {pngFile("big.png", static_cast<std::size_t>(size))});
  EXPECT_EQ(ids.at(0).has_value(), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(workspace().bytesInUse(), kSessionByteBudget);
    EXPECT_EQ(workspace().message(), "");
  } else {
    // A refused file leaves one line, "name: Error: reason", ended by a newline.
    EXPECT_EQ(workspace().message(), "big.png: Error: " + std::string(c.message) + "\n");
  }
  // The intake phase ends even after a refusal, so the workspace is not left busy.
  EXPECT_FALSE(workspace().busy());
}

// The fifth argument names each instantiation after its label.
INSTANTIATE_TEST_SUITE_P(Cases, BudgetTest,
                         ::testing::Values(BudgetCase{"exact", false, 0, true, ""},
                                           BudgetCase{"over", false, 1, false, kBudgetMessage},
                                           BudgetCase{"exactWhilePending", true, 0, true, ""},
                                           BudgetCase{"overWhilePending", true, 1, false,
                                                      kBudgetWithUndoMessage}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// ---- Intake routes
// ---------------------------------------------------------------------------------

TEST_F(WorkspaceTest, SingleFrameGifBecomesPngStill) {
  // The upper-case extension is accepted. A single frame makes the GIF a still, converted to PNG
  // by default.
  const std::string id = add(gifFile("one.GIF", 40, 20, 1));
  const WorkspaceItem& item = *workspace().findItem(id);
  EXPECT_EQ(item.kind, ItemKind::kImage);
  EXPECT_EQ(item.inputFormat, "GIF");
  EXPECT_EQ(item.settings.format, OutputFormat::kPng);
  EXPECT_EQ(item.duration, 0);
  EXPECT_FALSE(item.audio);
  EXPECT_EQ(item.width, 40);
  EXPECT_EQ(item.height, 20);
  ASSERT_FALSE(item.thumbnail.empty());
  EXPECT_FALSE(item.thumbnail.id.empty());
  EXPECT_FALSE(item.preview.id.empty());
  const RgbaImage thumbnail = image::decodePng(*item.thumbnail.bytes);
  // The 40 x 20 source is narrower than the queue thumbnail but is not scaled up.
  EXPECT_EQ(thumbnail.width, 40);  // never enlarged
  EXPECT_EQ(thumbnail.height, 20);
}

TEST_F(WorkspaceTest, AnimatedGifBecomesMutedGifVideoWithinLimits) {
  struct Case {
    int width, height;
  };
  // A tall frame, a wide frame and one smaller than both limits.
  for (const Case c : {Case{1000, 2000}, Case{1600, 900}, Case{300, 200}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::string id = add(gifFile("anim.gif", c.width, c.height, 3));
    const WorkspaceItem& item = *workspace().findItem(id);
    EXPECT_EQ(item.kind, ItemKind::kVideo);
    EXPECT_EQ(item.inputFormat, "GIF");
    EXPECT_FALSE(item.audio);
    EXPECT_NEAR(item.duration, 0.3, 1e-9);
    EXPECT_EQ(item.settings.format, OutputFormat::kGif);
    EXPECT_EQ(item.settings.mute, true);
    const TargetFrame frame = targetFrame(factsOf(item), item.settings);
    EXPECT_LE(frame.width, 640);
    EXPECT_LE(frame.height, 960);
    // The frame fits within 640 wide and 960 high without enlarging. For 1000x2000: min(640, 1000,
    // 480) = 480. For 1600x900: 640. For 300x200: 300.
    EXPECT_EQ(frame.width, std::min({640, c.width, 960 * c.width / c.height}));
    ASSERT_FALSE(item.thumbnail.empty());
    EXPECT_EQ(item.thumbnail.mimeType, "image/png");
    const RgbaImage thumbnail = image::decodePng(*item.thumbnail.bytes);
    // Unlike stills, animated thumbnails always take the full thumbnail width, even for the
    // 300-wide source.
    EXPECT_EQ(thumbnail.width, kThumbnailWidth);
    // Height is scaled to a width of 160 and rounded. For 1000x2000 it is (320000 + 500) / 1000 =
    // 320. For 1600x900 it is 144800 / 1600 = 90. For 300x200 it is 32150 / 300 = 107.
    EXPECT_EQ(thumbnail.height, (160 * c.height + c.width / 2) / c.width);
  }
}

// A WAV header announcing no samples: a file of zero duration.
MediaFile emptyWav() {
  Bytes bytes = mp3::makeToneWav("empty.wav", 1, 8000, mp3::ToneShape::kTone).bytes;
  // Only the standard 44-byte header is kept; put32 writes little-endian 32-bit fields.
  bytes.resize(44);
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // The RIFF size becomes 36, the header length after its first 8 bytes, and the data chunk size
  // becomes 0, so the header announces no samples.
  put32(4, 36);
  put32(40, 0);
  return MediaFile{"empty.wav", "audio/wav", shareBytes(std::move(bytes))};
}

TEST_F(WorkspaceTest, RefusedFilesLeaveALinePerFileAndKeepTheOthers) {
  // The refused text, fake PNG and empty WAV do not stop ok.wav. The message keeps one line per
  // refused file, in input order.
  const auto ids =
      takeIn(workspace(),
             {MediaFile{"notes.txt", "", shareBytes(bytesFromString("plain text, not media"))},
              wavFile("ok.wav"),
              MediaFile{"fake.png", "image/png", shareBytes(bytesFromString("nope"))}, emptyWav()});
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_FALSE(ids[0]);
  EXPECT_TRUE(ids[1]);
  EXPECT_FALSE(ids[2]);
  EXPECT_FALSE(ids[3]);
  EXPECT_EQ(workspace().message(),
            "notes.txt: Error: Input has an unsupported or unrecognizable format.\n"
            "fake.png: Error: Choose a static PNG, JPEG, WebP, AVIF or HEIC image.\n"
            "empty.wav: Error: Choose a finite media file.\n");
  // ok.wav is the only accepted file, so it is the front item.
  const WorkspaceItem& audio = workspace().items().front();
  EXPECT_EQ(audio.kind, ItemKind::kAudio);
  EXPECT_EQ(audio.settings.format, OutputFormat::kWav);
  // Audio items get no thumbnail and default to WAV output.
  EXPECT_TRUE(audio.thumbnail.empty());
  EXPECT_EQ(audio.audioRate, 8000);
  EXPECT_EQ(audio.audioChannels, 1);
}

TEST_F(WorkspaceTest, VideoOutputFormatFollowsTheEncodersWithItsNotice) {
  using media::testing::ClipSpec;
  const ClipSpec spec{.muxer = "mov", .video = {media::testing::VideoTrackSpec{}}};
  // The case is skipped when the encoder the clip needs is missing from this build.
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "libx264 missing";
  const MediaFile clip{"clip.mov", "video/quicktime", shareBytes(media::testing::makeClip(spec))};
  struct Case {
    EncodeCapabilities capabilities;
    std::optional<OutputFormat> format;
    std::string notice;
  };
  // The source is QuickTime. With H.264 the fallback is MP4; without H.264 but with VP9 it is
  // WEBM. The notice names the chosen format.
  const Case cases[] = {
      {{.h264 = true, .vp9 = true, .aac = true, .opus = true},
       OutputFormat::kMp4,
       "Original QuickTime File Format output is unavailable here; MP4 was selected instead."},
      {{.h264 = false, .vp9 = true, .aac = true, .opus = true},
       OutputFormat::kWebm,
       "Original QuickTime File Format output is unavailable here; WEBM was selected instead."},
  };
  for (const Case& c : cases) {
    WorkspaceServices s = services();
    s.capabilities = c.capabilities;
    Workspace workspace(s);
    const auto ids = takeIn(workspace, {clip});
    ASSERT_TRUE(ids.at(0)) << workspace.message();
    const WorkspaceItem& item = *workspace.findItem(*ids[0]);
    EXPECT_EQ(item.kind, ItemKind::kVideo);
    // The clip spec has only a video track, so the item has no audio.
    EXPECT_FALSE(item.audio);
    EXPECT_EQ(item.inputFormat, "QuickTime File Format");
    EXPECT_EQ(item.settings.format, c.format);
    EXPECT_EQ(item.videoFormatNotice.value_or(""), c.notice);
    EXPECT_EQ(item.thumbnail.mimeType, "image/jpeg");
  }
}

// Files dropped on the window in containers the converter only reads are taken in like any
// video: the container's name on the item, MP4 chosen with the notice that explains why.
TEST_F(WorkspaceTest, DroppedFilesOfEveryContainerFfmpegReadsAreTakenIn) {
  for (const auto& clip : media::testing::readOnlyContainerClips()) {
    SCOPED_TRACE(clip.name);
    // Containers whose clips cannot be encoded here are skipped quietly instead of skipping the
    // whole case.
    if (!media::testing::encodersAvailable(clip.spec)) continue;
    // A drop carries the name only; the type comes from the bytes.
    const MediaFile file{"movie" + clip.extension, "",
                         shareBytes(media::testing::makeClip(clip.spec))};
    const auto ids = takeIn(workspace(), {file});
    ASSERT_TRUE(ids.at(0)) << workspace().message();
    const WorkspaceItem& item = *workspace().findItem(*ids[0]);
    EXPECT_EQ(item.kind, ItemKind::kVideo);
    // Unlike the QuickTime case, these clips carry audio, and every width is 320.
    EXPECT_TRUE(item.audio);
    EXPECT_EQ(item.inputFormat, clip.containerName);
    EXPECT_EQ(item.width, 320);
    EXPECT_EQ(item.settings.format, OutputFormat::kMp4);
    EXPECT_EQ(item.videoFormatNotice.value_or(""),
              "Original " + clip.containerName + " output is unavailable here; MP4 was selected instead.");
    EXPECT_EQ(item.thumbnail.mimeType, "image/jpeg");
  }
}

// ---- Deletion and undo
// ------------------------------------------------------------------------------

struct UndoCase {
  const char* label;
  std::vector<std::string> queue;
  std::string pending;                    // removed in the Batch Editor
  std::vector<std::string> removedLater;  // removed at once from the File Editor
  std::vector<std::string> expected;
};

class UndoPlacementTest : public WorkspaceTest, public ::testing::WithParamInterface<UndoCase> {};

TEST_P(UndoPlacementTest, RestoresBesideSurvivingNeighboursOrAtFormerIndex) {
  const UndoCase& c = GetParam();
  // The added files all end up selected, so more than one shows the Batch Editor. There the first
  // removal stays pending for undo.
  for (const std::string& name : c.queue) add(wavFile(name));
  ASSERT_TRUE(workspace().batchEditorShown());
  workspace().removeItem(idOf(c.pending));
  ASSERT_EQ(workspace().pendingDeletions().size(), 1u);
  for (const std::string& name : c.removedLater) {
    // editItem opens the File Editor, where removeItem deletes at once. The pending deletion
    // therefore stays the only one.
    workspace().editItem(idOf(name));
    workspace().removeItem(idOf(name));  // the File Editor deletes at once
  }
  workspace().backToBatch();
  ASSERT_EQ(workspace().pendingDeletions().size(), 1u);
  // undoDeletion puts the pending item back beside a surviving neighbour, or at its former index,
  // and selects it again.
  workspace().undoDeletion();
  EXPECT_EQ(names(), c.expected);
  EXPECT_TRUE(workspace().pendingDeletions().empty());
  const auto& selected = workspace().selected();
  EXPECT_EQ(selected.back(), idOf(c.pending));  // it was selected: appended again
}

// Placement traces: with c still present, b returns before it. In afterPredecessor, b's follower c
// is gone, so b follows a. In formerIndex, both neighbours b and d are gone, so c goes to index 2
// of a e. In endOfShorterQueue, index 2 is past the one-item queue, so c is appended. In first, a
// has no predecessor and b is gone, so a returns at index 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, UndoPlacementTest,
    ::testing::Values(
        UndoCase{"beforeFollower", {"a", "b", "c"}, "b", {}, {"a", "b", "c"}},
        UndoCase{"afterPredecessor", {"a", "b", "c", "d"}, "b", {"c"}, {"a", "b", "d"}},
        UndoCase{"formerIndex", {"a", "b", "c", "d", "e"}, "c", {"b", "d"}, {"a", "e", "c"}},
        UndoCase{"endOfShorterQueue", {"a", "b", "c", "d"}, "c", {"b", "d"}, {"a", "c"}},
        UndoCase{"first", {"a", "b", "c"}, "a", {"b"}, {"a", "c"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(WorkspaceTest, UndoRestoresTheMostRecentDeletionFirst) {
  for (const char* name : {"a", "b", "c", "d"}) add(wavFile(name));
  workspace().removeItem(idOf("b"));
  workspace().removeItem(idOf("c"));
  // The deletions stack, so the last removed, a, is the first restored.
  workspace().removeItem(idOf("a"));
  EXPECT_EQ(names(), std::vector<std::string>{"d"});
  workspace().undoDeletion();
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "d"}));
  workspace().undoDeletion();
  // c was removed from a c d with neighbours a and d, and returns between them.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c", "d"}));
  workspace().undoDeletion();
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_THROW(workspace().undoDeletion(), EngineError);  // nothing left: refused
  EXPECT_EQ(workspace().items().size(), 4u);
}

TEST_F(WorkspaceTest, PendingDeletionIsFinalizedAtItsDeadline) {
  // The third argument is the source token, so the release of each file's source can be checked
  // apart.
  takeIn(workspace(), {wavFile("a.wav")}, "t1");
  takeIn(workspace(), {wavFile("b.wav")}, "t2");
  const std::string id = idOf("a.wav");
  // A name pattern, an override and an assist draft are set for a, so finalization can be seen to
  // drop per-item state. The draft check is below.
  workspace().setBatchPattern("{name}");
  workspace().setItemNameOverride(id, "custom");
  workspace().setFileAssistDraft(id, "make it smaller");
  workspace().removeItem(id);
  // Dismissing the notice hides it but keeps the deletion pending with its deadline.
  workspace().dismissDeletionNotice();
  ASSERT_EQ(workspace().pendingDeletions().size(), 1u);
  EXPECT_TRUE(workspace().pendingDeletions().front().noticeDismissed);
  // The clock has not moved since the removal, so the deadline is the removal time plus the whole
  // window.
  EXPECT_EQ(workspace().nextDeletionDeadlineMs(), clock_.now + kUndoWindowMs);

  // One millisecond before the deadline the deletion is kept and the source is not released.
  clock_.now += kUndoWindowMs - 1;
  workspace().expireDeletions();
  EXPECT_EQ(workspace().pendingDeletions().size(), 1u);
  EXPECT_FALSE(sources_.wasReleased("t1"));

  // At exactly the deadline it is finalized: a's source is released, b's is kept, and a's draft is
  // dropped.
  clock_.now += 1;
  workspace().expireDeletions();
  EXPECT_TRUE(workspace().pendingDeletions().empty());
  EXPECT_TRUE(sources_.wasReleased("t1"));
  EXPECT_FALSE(sources_.wasReleased("t2"));
  EXPECT_EQ(workspace().fileAssistDrafts().count(id), 0u);
  EXPECT_THROW(workspace().undoDeletion(), EngineError);  // the deadline passed: nothing to undo
  EXPECT_EQ(names(), std::vector<std::string>{"b.wav"});
}

TEST_F(WorkspaceTest, ImmediateDeleteOfTheLastFileResetsTheWorkspace) {
  takeIn(workspace(), {wavFile("a.wav")}, "t1");
  const std::string id = idOf("a.wav");
  // A single file opens straight into its File Editor, with no batch.
  ASSERT_EQ(workspace().currentItem()->id, id);  // File Editor of a single file
  ASSERT_FALSE(workspace().batchEditorShown());
  workspace().setBatchPattern("{index}-{name}");
  workspace().setItemNameOverride(id, "renamed");
  workspace().logActivity(std::string(kOnDevicePlace), "Converted");
  workspace().setLogOpen(true);
  workspace().setTab("Resize");
  workspace().setMessage("Exported 1 file.");
  workspace().setSavedPanel(id, {{"open", true}});
  workspace().setBatchAssistDraft({"brighter", {id}});
  JoinState join;
  join.joinSelected = true;
  workspace().setJoin(join);

  // Deleting the last file is immediate, with no undo. The whole workspace returns to its starting
  // state.
  workspace().removeItem(id);
  EXPECT_TRUE(workspace().items().empty());
  EXPECT_TRUE(workspace().pendingDeletions().empty());  // no undo here
  EXPECT_TRUE(sources_.wasReleased("t1"));
  EXPECT_EQ(media_.liveCount(), 0u);
  // Naming goes back to the services' default pattern with no per-item overrides.
  EXPECT_EQ(workspace().naming(), (naming::NamingState{"{name}-stored", {}}));
  EXPECT_TRUE(workspace().activity().empty());
  EXPECT_FALSE(workspace().logOpen());
  // kDefaultTab, the tab used when the queue empties.
  EXPECT_EQ(workspace().tab(), "Trim");
  EXPECT_EQ(workspace().message(), "");
  EXPECT_TRUE(workspace().savedPanels().empty());
  EXPECT_EQ(workspace().batchAssistDraft(), BatchAssistDraft{});
  EXPECT_FALSE(workspace().join().joinSelected);
  EXPECT_FALSE(workspace().batchSession());
  EXPECT_FALSE(workspace().editing());
}

TEST_F(WorkspaceTest, ImmediateDeleteInsideABatchKeepsTheLogAndGoesBackToTheBatch) {
  // Two files make a batch. Editing a and deleting it from the File Editor is immediate but keeps
  // batch-wide state.
  const std::string a = add(wavFile("a"));
  add(wavFile("b"));
  workspace().logActivity(std::string(kOnDevicePlace), "Step");
  workspace().setTab("Resize");
  workspace().editItem(a);
  workspace().removeItem(a);
  EXPECT_EQ(names(), std::vector<std::string>{"b"});
  EXPECT_TRUE(workspace().pendingDeletions().empty());
  EXPECT_EQ(workspace().activity().size(), 1u);
  // The tab set before editing survives, and the view returns to the Batch Editor.
  EXPECT_EQ(workspace().tab(), "Resize");
  EXPECT_FALSE(workspace().editing());
  EXPECT_TRUE(workspace().batchEditorShown());
}

TEST_F(WorkspaceTest, CloseFinalizesPendingDeletionsAndReleasesEverything) {
  takeIn(workspace(), {wavFile("a.wav")}, "t1");
  takeIn(workspace(), {wavFile("b.wav")}, "t2");
  workspace().removeItem(idOf("a.wav"));
  // close finalizes a's pending deletion along with everything still queued, so both sources are
  // released and no media id stays live.
  workspace().close();
  EXPECT_TRUE(sources_.wasReleased("t1"));
  EXPECT_TRUE(sources_.wasReleased("t2"));
  EXPECT_EQ(media_.liveCount(), 0u);
}

// ---- Selection
// ----------------------------------------------------------------------------------------

TEST_F(WorkspaceTest, SecondSelectedItemStartsABatchThatOutlivesADeselection) {
  const std::string a = add(wavFile("a"));
  workspace().toggleSelected(a);  // nothing selected, no batch
  const std::string b = add(wavFile("b"));
  EXPECT_FALSE(workspace().batchSession());
  EXPECT_EQ(workspace().currentItem()->id, b);  // one file: the File Editor

  // With manageBatch false, the dialog's toggle passes managingBatch(), which is false here.
  // Selecting a as a second item then starts a batch session.
  workspace().openFiles(/*manageBatch=*/false);
  workspace().toggleSelected(a, workspace().managingBatch());
  EXPECT_TRUE(workspace().batchSession());
  EXPECT_TRUE(workspace().batchEditorShown());
  EXPECT_EQ(workspace().currentItem(), nullptr);
  // Both selected items are now the targets of settings changes.
  EXPECT_EQ(workspace().targetItems().size(), 2u);
  workspace().finishFileSelection();

  // In the Batch Editor a row is deselected keeping the batch.
  workspace().toggleSelected(a, /*keepBatch=*/true);
  EXPECT_TRUE(workspace().batchEditorShown());
  EXPECT_EQ(workspace().currentItem(), nullptr);
  // The Your files dialog opened for the batch keeps it too.
  workspace().openFiles(/*manageBatch=*/true);
  workspace().toggleSelected(b, workspace().managingBatch());
  workspace().finishFileSelection();
  EXPECT_TRUE(workspace().batchEditorShown());
  EXPECT_TRUE(workspace().selected().empty());

  // selectAllOrNone alternates: all items in queue order, then none.
  workspace().selectAllOrNone();
  EXPECT_EQ(workspace().selected(), (std::vector<std::string>{a, b}));
  workspace().selectAllOrNone();
  EXPECT_TRUE(workspace().selected().empty());
}

TEST_F(WorkspaceTest, MoveItemTakesTheTargetsFormerIndex) {
  for (const char* name : {"a", "b", "c", "d"}) add(wavFile(name));
  // a moves to c's former index 2, giving b c a d. Then d moves to b's former index 1, giving d b
  // c a.
  workspace().moveItem(idOf("a"), idOf("c"));  // down: after the target
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c", "a", "d"}));
  workspace().moveItem(idOf("d"), idOf("b"));  // up: before the target
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "b", "c", "a"}));
  // An unknown target throws, and moving an item onto itself changes nothing.
  EXPECT_THROW(workspace().moveItem(idOf("d"), "unknown"), EngineError);
  workspace().moveItem(idOf("d"), idOf("d"));
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "b", "c", "a"}));
}

// ---- Refusals
// -------------------------------------------------------------------------------------------

// The state an operation meets: a run exporting (and saving), files being added, nothing
// selected, no deletion pending, or none of these.
enum class Blocker { kNone = 1, kExporting, kSaving, kBusy, kNothingSelected, kNothingPending };

struct RefusalCase {
  const char* label;
  Blocker blocker;
  std::function<void(Workspace&, const std::string& firstId)> operation;
  std::string_view message;
};

// gtest prints the label instead of the bytes of the std::function.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

class RefusalTest : public WorkspaceTest, public ::testing::WithParamInterface<RefusalCase> {};

// Three stills in the Batch Editor with the third one's deletion pending (so Undo has something to
// act on), then the blocker: every refused operation leaves its reason as the workspace message,
// throws it to its caller, and changes no item, the selection nor the pending deletions.
TEST_P(RefusalTest, LeavesItsReasonAndChangesNothing) {
  const RefusalCase& c = GetParam();
  const std::string first = add(pngFile("a.png"));
  add(pngFile("b.png"));
  add(pngFile("c.png"));
  // Without a pending deletion Undo would always be refused, so every blocker except
  // kNothingPending starts with c.png pending.
  if (c.blocker != Blocker::kNothingPending) {
    workspace().removeItem(idOf("c.png"));
    ASSERT_EQ(workspace().pendingDeletions().size(), 1u);
  }
  if (c.blocker == Blocker::kNothingSelected) {
    // The selection is copied first, because toggling changes it during the loop.
    for (const std::string& id : std::vector<std::string>(workspace().selected())) {
      workspace().toggleSelected(id, /*keepBatch=*/true);
    }
  }
  if (c.blocker == Blocker::kExporting || c.blocker == Blocker::kSaving) {
    // An export run with no ids still enters the exporting phase.
    workspace().beginExportRun({});
  }
  if (c.blocker == Blocker::kSaving) workspace().beginRunSave();
  if (c.blocker == Blocker::kBusy) workspace().beginIntake(IntakeLines::kEachEnded);
  // Only the state part of the snapshot is compared, before and after the refused call.
  const nlohmann::json before = snapshotJson(workspace())["state"];

  try {
    c.operation(workspace(), first);
    FAIL() << "expected a refusal";
  } catch (const EngineError& error) {
    // The same reason is thrown and left as the workspace message.
    EXPECT_EQ(error.message(), c.message);
  }
  EXPECT_EQ(workspace().message(), c.message);
  const nlohmann::json after = snapshotJson(workspace())["state"];
  EXPECT_EQ(after["items"], before["items"]);
  EXPECT_EQ(after["selected"], before["selected"]);
  EXPECT_EQ(after["editing"], before["editing"]);
  EXPECT_EQ(after["pendingDeletions"], before["pendingDeletions"]);
  EXPECT_EQ(after["addPanelOpen"], before["addPanelOpen"]);
  EXPECT_EQ(workspace().exporting(), before["exporting"].get<bool>());
  EXPECT_EQ(workspace().busy(), before["busy"].get<bool>());
}

constexpr std::string_view kWaitRemove = "Wait for the export to finish before removing files.";
constexpr std::string_view kWaitAddingRemove =
    "Wait for the files to finish adding before removing files.";
constexpr std::string_view kWaitAdd = "Wait for the export to finish before adding files.";
constexpr std::string_view kGone = "That file is no longer in the queue.";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(RefusalCase{"removeWhileExporting", Blocker::kExporting,
                                  [](Workspace& w, const std::string& id) { w.removeItem(id); },
                                  kWaitRemove},
                      RefusalCase{"removeWhileSaving", Blocker::kSaving,
                                  [](Workspace& w, const std::string& id) { w.removeItem(id); },
                                  kWaitRemove},
                      RefusalCase{"removeWhileAdding", Blocker::kBusy,
                                  [](Workspace& w, const std::string& id) { w.removeItem(id); },
                                  kWaitAddingRemove},
                      RefusalCase{"moveWhileExporting", Blocker::kExporting,
                                  [](Workspace& w, const std::string& id) {
                                    w.moveItem(id, w.items().back().id);
                                  },
                                  "Wait for the export to finish before reordering files."},
                      RefusalCase{"moveWhileAdding", Blocker::kBusy,
                                  [](Workspace& w, const std::string& id) {
                                    w.moveItem(id, w.items().back().id);
                                  },
                                  "Wait for the files to finish adding before reordering files."},
                      RefusalCase{"dragWhileExporting", Blocker::kExporting,
                                  [](Workspace& w, const std::string& id) { w.startDrag(id); },
                                  "Wait for the export to finish before reordering files."},
                      RefusalCase{"editWhileExporting", Blocker::kExporting,
                                  [](Workspace& w, const std::string& id) { w.editItem(id); },
                                  "Wait for the export to finish before editing a file."},
                      RefusalCase{"undoWhileExporting", Blocker::kExporting,
                                  [](Workspace& w, const std::string&) { w.undoDeletion(); },
                                  "Wait for the export to finish before undoing a deletion."},
                      RefusalCase{"undoWhileAdding", Blocker::kBusy,
                                  [](Workspace& w, const std::string&) { w.undoDeletion(); },
                                  "Wait for the files to finish adding before undoing a deletion."},
                      // Every way of adding files starts with beginIntake (intake_runner.h).
                      RefusalCase{"addWhileExporting", Blocker::kExporting,
                                  [](Workspace& w, const std::string&) {
                                    // Every intake mode goes through beginIntake, so refusing it
                                    // refuses every way of adding files.
                                    w.beginIntake(IntakeLines::kJoined);
                                  },
                                  kWaitAdd},
                      RefusalCase{"addWhileSaving", Blocker::kSaving,
                                  [](Workspace& w, const std::string&) {
                                    w.beginIntake(IntakeLines::kEachEnded);
                                  },
                                  kWaitAdd},
                      RefusalCase{"addWhileAdding", Blocker::kBusy,
                                  [](Workspace& w, const std::string&) {
                                    w.beginIntake(IntakeLines::kEachEnded);
                                  },
                                  "Wait for the files to finish adding before adding files."},
                      RefusalCase{"addPanelWhileExporting", Blocker::kExporting,
                                  [](Workspace& w, const std::string&) { w.openAddPanel(); },
                                  kWaitAdd},
                      RefusalCase{
                          "closeAddPanelWhileAdding", Blocker::kBusy,
                          [](Workspace& w, const std::string&) { w.closeAddPanel(); },
                          "Wait for the files to finish adding before closing the add panel."},
                      RefusalCase{"settingsWhileExporting", Blocker::kExporting,
                                  [](Workspace& w, const std::string&) {
                                    // With no id list the patch targets the selection, which the
                                    // export blocks first.
                                    w.applySettingsPatch(
                                        ConversionSettings{.format = OutputFormat::kJpg});
                                  },
                                  "Wait for the export to finish before changing settings."},
                      RefusalCase{
                          "imageDurationWhileExporting", Blocker::kExporting,
                          [](Workspace& w, const std::string& id) {
                            // The expected message uses a typographic apostrophe and is compared
                            // byte for byte.
                            w.setSequenceSeconds(id, 2.5);
                          },
                          "Wait for the export to finish before changing an image’s duration."},
                      RefusalCase{"removeGone", Blocker::kNone,
                                  [](Workspace& w, const std::string&) { w.removeItem("gone"); },
                                  kGone},
                      RefusalCase{"editGone", Blocker::kNone,
                                  [](Workspace& w, const std::string&) { w.editItem("gone"); },
                                  kGone},
                      RefusalCase{
                          "toggleGone", Blocker::kNone,
                          [](Workspace& w, const std::string&) { w.toggleSelected("gone"); },
                          kGone},
                      RefusalCase{
                          "moveOntoGone", Blocker::kNone,
                          [](Workspace& w, const std::string& id) { w.moveItem(id, "gone"); },
                          kGone},
                      RefusalCase{"settingsOfGone", Blocker::kNone,
                                  [](Workspace& w, const std::string&) {
                                    w.applySettingsPatch(
                                        ConversionSettings{.format = OutputFormat::kJpg},
                                        std::vector<std::string>{"gone"});
                                  },
                                  kGone},
                      RefusalCase{"settingsWithNothingSelected", Blocker::kNothingSelected,
                                  [](Workspace& w, const std::string&) {
                                    // With every row deselected in the Batch Editor, a patch
                                    // without ids has no target.
                                    w.applySettingsPatch(
                                        ConversionSettings{.format = OutputFormat::kJpg});
                                  },
                                  "Select at least one file before changing settings."},
                      RefusalCase{"undoWithNothingPending", Blocker::kNothingPending,
                                  [](Workspace& w, const std::string&) { w.undoDeletion(); },
                                  "There is no deletion to undo."}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// ---- Phase
// ------------------------------------------------------------------------------------------

// The flags the page reads are the phase seen four ways; every legal step is taken once here.
TEST_F(WorkspaceTest, FlagsFollowThePhaseThroughAddingExportingAndSaving) {
  struct Expected {
    Phase phase;
    bool exporting, saving, busy;
  };
  auto check = [&](const Expected& e) {
    SCOPED_TRACE(std::string(phaseWord(e.phase)));
    const nlohmann::json state = snapshotJson(workspace())["state"];
    EXPECT_EQ(workspace().phase(), e.phase);
    EXPECT_EQ(state["exporting"], e.exporting);
    EXPECT_EQ(state["saving"], e.saving);
    EXPECT_EQ(state["busy"], e.busy);
    // exportingOrBusy holds while exporting, which includes saving, or while files are being
    // added.
    EXPECT_EQ(workspace().exportingOrBusy(), e.exporting || e.busy);
  };
  check({Phase::kIdle, false, false, false});
  workspace().beginIntake(IntakeLines::kEachEnded);
  check({Phase::kAdding, false, false, true});
  workspace().endIntake();
  check({Phase::kIdle, false, false, false});
  workspace().beginExportRun({});
  check({Phase::kExporting, true, false, false});
  // A run in progress can be cancelled, and the request shows in the snapshot.
  EXPECT_TRUE(workspace().requestCancel());
  EXPECT_TRUE(snapshotJson(workspace())["state"]["cancelRequested"].get<bool>());
  workspace().beginRunSave();
  // Saving is a step inside the export run, so exporting stays true while saving.
  check({Phase::kSaving, true, true, false});
  workspace().finishRun("done");
  check({Phase::kIdle, false, false, false});
  // The last run's cancel stays visible until the next run starts; without a run nothing is
  // left to cancel.
  EXPECT_TRUE(workspace().cancelRequested());
  EXPECT_FALSE(workspace().requestCancel());
  // Starting a new run, here a combined export, clears the old cancel request.
  workspace().beginCombinedExport();
  EXPECT_FALSE(workspace().cancelRequested());
  workspace().finishRun("");
  check({Phase::kIdle, false, false, false});
}

struct IllegalStepCase {
  const char* label;
  std::function<void(Workspace&)> setUp;
  std::function<void(Workspace&)> step;
};

void PrintTo(const IllegalStepCase& c, std::ostream* out) { *out << c.label; }

class IllegalStepTest : public WorkspaceTest,
                        public ::testing::WithParamInterface<IllegalStepCase> {};

// A step the phase does not allow is a fault of the caller, never a refusal the user sees: it
// throws std::logic_error and changes neither the phase nor the message.
TEST_P(IllegalStepTest, ThrowsLogicErrorAndChangesNothing) {
  const IllegalStepCase& c = GetParam();
  c.setUp(workspace());
  workspace().setMessage("before");
  const Phase before = workspace().phase();
  // Illegal steps throw std::logic_error, not EngineError, so the refusal path that would set the
  // message never runs.
  EXPECT_THROW(c.step(workspace()), std::logic_error);
  EXPECT_EQ(workspace().phase(), before);
  EXPECT_EQ(workspace().message(), "before");
}

void idle(Workspace&) {}
void adding(Workspace& w) { w.beginIntake(IntakeLines::kEachEnded); }
void exporting(Workspace& w) { w.beginExportRun({}); }
void savingRun(Workspace& w) {
  w.beginExportRun({});
  w.beginRunSave();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IllegalStepTest,
    ::testing::Values(
        IllegalStepCase{"endIntakeWhileIdle", idle, [](Workspace& w) { w.endIntake(); }},
        IllegalStepCase{"admitWhileIdle", idle, [](Workspace& w) { w.admitFile(1); }},
        IllegalStepCase{"commitWhileIdle", idle,
                        [](Workspace& w) { w.commitItem(WorkspaceItem{}, std::nullopt); }},
        IllegalStepCase{"failureLineWhileIdle", idle,
                        [](Workspace& w) { w.recordIntakeFailure("a.png", "Error: x"); }},
        IllegalStepCase{"finishRunWhileIdle", idle, [](Workspace& w) { w.finishRun("x"); }},
        IllegalStepCase{"runSaveWhileIdle", idle, [](Workspace& w) { w.beginRunSave(); }},
        IllegalStepCase{"exportWhileAdding", adding, [](Workspace& w) { w.beginExportRun({}); }},
        IllegalStepCase{"finishRunWhileAdding", adding, [](Workspace& w) { w.finishRun("x"); }},
        IllegalStepCase{"secondRun", exporting, [](Workspace& w) { w.beginCombinedExport(); }},
        IllegalStepCase{"endIntakeWhileExporting", exporting, [](Workspace& w) { w.endIntake(); }},
        IllegalStepCase{"secondRunSave", savingRun, [](Workspace& w) { w.beginRunSave(); }},
        IllegalStepCase{"secondSave", [](Workspace& w) { w.beginSave(); },
                        [](Workspace& w) { w.beginSave(); }},
        IllegalStepCase{"endSaveWithoutOne", idle, [](Workspace& w) { w.endSave(); }},
        IllegalStepCase{"destinationStepTouchingTheSaveLock", idle,
                        [](Workspace& w) {
                          // The saving flag of the destination state belongs to beginSave and
                          // endSave. A destination change that sets it is rejected as an illegal
                          // step.
                          w.changeDestination([](destinations::DestinationState& state) {
                            state.saving = true;
                            return true;
                          });
                        }}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// ---- Settings patches
// ------------------------------------------------------------------------------

struct CursorCase {
  const char* label;
  // When set, the cursor is moved to this time before the patch under test is applied.
  std::optional<double> startCursorAt;  // a {start} patch applied first
  SettingsPatch patch;
  std::optional<ConversionSettings> replacement;
  double expectedCursor;
};

class CursorTest : public WorkspaceTest, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(CursorTest, PatchMovesTheCursorByTheRules) {
  using media::testing::ClipSpec;
  const ClipSpec spec{.muxer = "mp4", .video = {media::testing::VideoTrackSpec{}}};
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "libx264 missing";
  const std::string id =
      add(MediaFile{"clip.mp4", "video/mp4", shareBytes(media::testing::makeClip(spec))});
  const CursorCase& c = GetParam();
  // The generated clip runs at about 25 fps, which the frame-number case relies on.
  ASSERT_NEAR(workspace().findItem(id)->frameRate.value_or(0), 25, 0.5);
  if (c.startCursorAt) {
    workspace().applySettingsPatch(ConversionSettings{.start = *c.startCursorAt});
    // A start patch back to 0 puts the cursor at 0, as asserted. A frame-time patch then places it
    // at the wanted time.
    workspace().applySettingsPatch(ConversionSettings{.start = 0});
    ASSERT_EQ(workspace().findItem(id)->cursor, 0);
    workspace().applySettingsPatch(
        ConversionSettings{.framePosition = FramePosition::kTime, .frameTime = *c.startCursorAt});
  }
  // The patch is applied to the selection, together with the replacement settings when the case
  // gives them.
  workspace().applySettingsPatch(c.patch, std::nullopt, c.replacement);
  EXPECT_NEAR(workspace().findItem(id)->cursor, c.expectedCursor, 1e-9);
}

ConversionSettings trimmedTo(double start, double end) {
  ConversionSettings settings{.format = OutputFormat::kMp4, .start = start, .end = end};
  return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CursorTest,
    ::testing::Values(
        CursorCase{"start", {}, ConversionSettings{.start = 0.4}, {}, 0.4},
        CursorCase{"end", {}, ConversionSettings{.end = 0.8}, {}, 0.75},
        CursorCase{"endNearStart", {}, ConversionSettings{.start = 0.3, .end = 0.32}, {}, 0.3},
        CursorCase{"endWinsOverStart", {}, ConversionSettings{.start = 0.2, .end = 0.9}, {}, 0.85},
        CursorCase{"frameTime",
                   {},
                   ConversionSettings{.framePosition = FramePosition::kTime, .frameTime = 0.6},
                   {},
                   0.6},
        CursorCase{"frameTimeWithoutTimePosition", {}, ConversionSettings{.frameTime = 0.6}, {}, 0},
        CursorCase{"frameNumber",
                   {},
                   ConversionSettings{.framePosition = FramePosition::kNumber, .frameNumber = 10},
                   {},
                   0.4},
        CursorCase{"frameNumberWithTimePosition",
                   {},
                   ConversionSettings{.framePosition = FramePosition::kTime, .frameNumber = 10},
                   {},
                   0},
        CursorCase{"replacementClampsDown", 0.9, SettingsPatch{}, trimmedTo(0.3, 0.5), 0.5},
        CursorCase{"replacementClampsUp", {}, SettingsPatch{}, trimmedTo(0.3, 0.5), 0.3},
        CursorCase{"replacementKeepsInside", 0.4, SettingsPatch{}, trimmedTo(0.3, 0.5), 0.4}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(WorkspaceTest, PatchResetsOutputsOfEveryTargetOnly) {
  const std::string a = add(wavFile("a"));
  const std::string b = add(wavFile("b"));
  const std::string c = add(wavFile("c"));
  // Deselecting c leaves a and b as targets, with the Batch Editor still shown.
  workspace().toggleSelected(c, true);
  ASSERT_TRUE(workspace().batchEditorShown());
  ASSERT_EQ(workspace().targetItems().size(), 2u);
  workspace().applySettingsPatch(ConversionSettings{.format = OutputFormat::kMp3});
  EXPECT_EQ(workspace().findItem(a)->settings.format, OutputFormat::kMp3);
  EXPECT_EQ(workspace().findItem(b)->settings.format, OutputFormat::kMp3);
  EXPECT_EQ(workspace().findItem(c)->settings.format, OutputFormat::kWav);
  EXPECT_EQ(workspace().commonFormat(), OutputFormat::kMp3);
  // Patching only b to OGG splits the targets, so they no longer share a format.
  workspace().applySettingsPatch(ConversionSettings{.format = OutputFormat::kOgg}, std::vector{b});
  EXPECT_EQ(workspace().commonFormat(), std::nullopt);
  // The panel shows the settings of the first selected item, a, still MP3.
  EXPECT_EQ(workspace().panelSettings()->format, OutputFormat::kMp3);  // the first selected
  EXPECT_EQ(workspace().findItem(b)->status, ItemStatus::kReady);
}

TEST_F(WorkspaceTest, CombineImagesModeLocksEveryImageToTheFirstTargetsFrame) {
  for (const bool individualSlides : {false, true}) {
    SCOPED_TRACE(individualSlides ? "individual slides" : "combine images");
    // Each pass starts from an empty workspace so that the join settings of the previous pass do
    // not carry over.
    workspace_.reset();
    takeIn(workspace(), makeSampleImages());  // 640 x 400 and 720 x 480
    ASSERT_EQ(workspace().items().size(), 2u) << workspace().message();
    JoinState join;
    join.individualSlides = individualSlides;
    workspace().setJoin(join);
    workspace().applySettingsPatch(ConversionSettings{.format = OutputFormat::kGif});
    // GIF output without individual slides is the combine-images mode.
    ASSERT_EQ(workspace().combineImagesMode(), !individualSlides);
    workspace().applySettingsPatch(ConversionSettings{.aspectLocked = true});
    const auto& items = workspace().items();
    const double first = items[0].settings.aspectRatio.value_or(0);
    const double second = items[1].settings.aspectRatio.value_or(0);
    EXPECT_NEAR(first, 640.0 / 400, 0.01);
    // In that mode locking the aspect copies the first image's 1.6 to the second. With individual
    // slides the second keeps its own 1.5.
    EXPECT_NEAR(second, individualSlides ? 720.0 / 480 : first, 0.01);
  }
}

TEST_F(WorkspaceTest, SnapshotCarriesStateDerivedValuesAndMediaIdsOnly) {
  add(pngFile("a.png"));
  add(gifFile("b.gif", 30, 30, 2));
  // Two files make a batch, so a.png's removal stays pending and b.gif becomes the first item.
  workspace().removeItem(idOf("a.png"));
  const nlohmann::json snapshot = snapshotJson(workspace());
  const nlohmann::json& item = snapshot["state"]["items"][0];
  EXPECT_EQ(item["name"], "b.gif");
  // A two-frame GIF is taken in as a video with GIF output.
  EXPECT_EQ(item["kind"], "video");
  EXPECT_EQ(item["status"], "Ready");
  EXPECT_EQ(item["settings"]["format"], "gif");
  EXPECT_TRUE(item["thumbnail"]["id"].is_string());
  // The clock has not moved, so the whole undo window remains.
  EXPECT_EQ(snapshot["state"]["pendingDeletions"][0]["remainingMs"], kUndoWindowMs);
  EXPECT_EQ(snapshot["state"]["pendingDeletions"][0]["name"], "a.png");
  EXPECT_EQ(snapshot["state"]["tab"], "Trim");
  EXPECT_EQ(snapshot["state"]["active"], "On device");
  EXPECT_EQ(snapshot["derived"]["batchEditor"], true);
  EXPECT_EQ(snapshot["derived"]["commonFormat"], "gif");
  // The budget is 104857600 bytes, that is 100 x 1024 x 1024.
  EXPECT_EQ(snapshot["derived"]["byteBudget"], 104857600);
  // Media appears only as handle ids, so the snapshot stays small.
  EXPECT_LT(snapshot.dump().size(), 20'000u);
}

// The snapshot's derived.enabled against the workspace's own refusals: in each state, an
// operation is refused exactly when its flag is false (for the flags the workspace enforces), and
// never refused when its flag is true (for the flags only the views enforce). Three stills in the
// Batch Editor with the third one's deletion pending (unless the state says otherwise); every
// operation runs on a fresh workspace of that state.
TEST_F(WorkspaceTest, DerivedEnabledAgreesWithTheRefusals) {
  enum class State { kIdle = 1, kExporting, kSaving, kBusy, kDragging, kNothingPending };
  struct StateCase {
    const char* label;
    State state;
  };
  // kExact requires the flag to be true exactly when the operation is accepted.
  // kAcceptedWhenEnabled only requires acceptance when the flag is true.
  enum class Check { kExact = 1, kAcceptedWhenEnabled };
  struct OperationCase {
    const char* flag;
    const char* label;
    Check check;
    std::function<void(WorkspaceTest&, Workspace&, const std::string& firstId)> operation;
  };
  const StateCase states[] = {
      {"idle", State::kIdle},         {"exporting", State::kExporting},
      {"saving", State::kSaving},     {"busy", State::kBusy},
      {"dragging", State::kDragging}, {"nothing pending", State::kNothingPending}};
  const OperationCase operations[] = {
      {"addFiles", "openAddPanel", Check::kExact,
       [](WorkspaceTest&, Workspace& w, const std::string&) { w.openAddPanel(); }},
      {"addFiles", "takeIn", Check::kExact,
       [](WorkspaceTest&, Workspace& w, const std::string&) {
         testing::takeIn(w, {pngFile("d.png")});
       }},
      {"editItem", "editItem", Check::kExact,
       [](WorkspaceTest&, Workspace& w, const std::string& id) { w.editItem(id); }},
      {"moveItem", "moveItem", Check::kExact,
       [](WorkspaceTest&, Workspace& w, const std::string& id) {
         w.moveItem(id, w.items().back().id);
       }},
      {"moveItem", "startDrag", Check::kExact,
       [](WorkspaceTest&, Workspace& w, const std::string& id) { w.startDrag(id); }},
      {"removeItem", "removeItem", Check::kExact,
       [](WorkspaceTest&, Workspace& w, const std::string& id) { w.removeItem(id); }},
      {"exportItem", "the export run refusal", Check::kExact,
       [](WorkspaceTest&, Workspace& w, const std::string&) {
         // The export run and renaming have no single operation here, so their shared refusal is
         // called with the activity's words.
         w.refuseWhileExportingOrBusy("exporting");
       }},
      {"undoDeletion", "undoDeletion", Check::kExact,
       [](WorkspaceTest&, Workspace& w, const std::string&) { w.undoDeletion(); }},
      {"changeSettings", "applySettingsPatch", Check::kExact,
       [](WorkspaceTest&, Workspace& w, const std::string& id) {
         w.applySettingsPatch(ConversionSettings{.mute = true}, std::vector<std::string>{id});
       }},
      {"rename", "the renaming refusal", Check::kExact,
       [](WorkspaceTest&, Workspace& w, const std::string&) {
         w.refuseWhileExportingOrBusy("renaming outputs");
       }},
      {"backToBatch", "backToBatch", Check::kAcceptedWhenEnabled,
       [](WorkspaceTest&, Workspace& w, const std::string&) { w.backToBatch(); }},
      {"toggleSelected", "toggleSelected", Check::kAcceptedWhenEnabled,
       [](WorkspaceTest&, Workspace& w, const std::string& id) { w.toggleSelected(id); }},
      {"selectAllOrNone", "selectAllOrNone", Check::kAcceptedWhenEnabled,
       [](WorkspaceTest&, Workspace& w, const std::string&) { w.selectAllOrNone(); }},
      {"openFiles", "openFiles", Check::kAcceptedWhenEnabled,
       [](WorkspaceTest&, Workspace& w, const std::string&) { w.openFiles(false); }},
  };
  for (const StateCase& state : states) {
    for (const OperationCase& operation : operations) {
      SCOPED_TRACE(std::string(state.label) + ": " + operation.label);
      // Each pair of state and operation starts from a fresh workspace, so a refused or accepted
      // operation cannot affect the next.
      workspace_.reset();
      const std::string first = add(pngFile("a.png"));
      add(pngFile("b.png"));
      add(pngFile("c.png"));
      if (state.state != State::kNothingPending) workspace().removeItem(idOf("c.png"));
      if (state.state == State::kDragging) workspace().startDrag(idOf("b.png"));
      if (state.state == State::kExporting || state.state == State::kSaving) {
        // Unlike RefusalTest, the run names the first file.
        workspace().beginExportRun({first});
      }
      if (state.state == State::kSaving) workspace().beginRunSave();
      if (state.state == State::kBusy) workspace().beginIntake(IntakeLines::kEachEnded);

      const nlohmann::json enabled = snapshotJson(workspace())["derived"]["enabled"];
      ASSERT_TRUE(enabled.contains(operation.flag)) << operation.flag;
      const bool flag = enabled[operation.flag].get<bool>();
      bool refused = false;
      std::string reason;
      try {
        operation.operation(*this, workspace(), first);
      } catch (const EngineError& error) {
        refused = true;
        reason = error.message();
      }
      if (operation.check == Check::kExact) {
        // On mismatch, the flag's value and the refusal reason are printed.
        EXPECT_EQ(flag, !refused) << operation.flag << " says " << flag << "; " << reason;
      } else if (flag) {
        EXPECT_FALSE(refused) << operation.flag << " is enabled, but: " << reason;
      }
    }
  }
  // The undo window the page counts down is the workspace's.
  EXPECT_EQ(snapshotJson(workspace())["derived"]["undoWindowMs"], kUndoWindowMs);
}

TEST_F(WorkspaceTest, DownloadOriginalOffersTheSourceBytesAndLogsIt) {
  const std::string id = add(pngFile("a.png"));
  // Offering the original changes no item, so it is allowed during an export run.
  workspace().beginExportRun({id});  // changes no item: taken while exporting too
  workspace().downloadOriginal(id);
  ASSERT_EQ(workspace().downloads().size(), 1u);
  EXPECT_EQ(workspace().downloads()[0].name, "a.png");
  EXPECT_EQ(workspace().downloads()[0].mimeType, workspace().findItem(id)->file.mimeType);
  ASSERT_EQ(workspace().activity().size(), 1u);
  EXPECT_EQ(workspace().activity()[0].place, "On device");
  EXPECT_EQ(workspace().activity()[0].detail, "Download started: a.png");
  // An unknown id throws and adds no download.
  EXPECT_THROW(workspace().downloadOriginal("gone"), EngineError);
  EXPECT_EQ(workspace().downloads().size(), 1u);
}

TEST_F(WorkspaceTest, ActivityLogKeepsTheLast100WithGrowingIds) {
  // Ids start at 1, so entry i gets id i + 1.
  for (int i = 0; i < 105; ++i)
    workspace().logActivity(std::string(kOnDevicePlace), std::to_string(i));
  ASSERT_EQ(workspace().activity().size(), 100u);
  // After 105 entries only the last 100 stay: ids 6 to 105, and the oldest kept detail is "5".
  EXPECT_EQ(workspace().activity().front().id, 6);
  EXPECT_EQ(workspace().activity().front().detail, "5");
  EXPECT_EQ(workspace().activity().back().id, 105);
  // The time of day comes from the workspace clock, here the fake one.
  EXPECT_EQ(workspace().activity().back().time, "12:00:00");
}

TEST(ItemIdTest, IsLowerCaseVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = makeItemId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    // A version-4 UUID has '4' as the first digit of its third group, at index 14. The character
    // at index 19 is one of 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](char ch) { return std::isupper(ch); }));
    seen.insert(id);
  }
  // All 64 ids are distinct.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zezido::workspace
