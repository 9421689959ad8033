/*
 * Tests of the joined-output rules: the length limits of each format, the slideshow GIF path, the
 * allowed formats, trims, still durations, frame sizing, the dimension control, the GIF options,
 * the settings panel and the clock text. Most tests build a Workspace over fake sources, a
 * counting media registry and a fake clock. They admit hand-made items in one intake, call the
 * free joined functions, and check the workspace state and the JSON views. Parameterized suites
 * run one scenario over cases, and each case's label becomes its test name.
 */
#include "workspace/joined.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "engine/layers/layer.h"
#include "workspace/joined_dimension.h"
#include "workspace/joined_view.h"
#include "workspace/save_panel.h"
#include "workspace/test_fakes.h"

namespace zezido::workspace {
namespace {

using testing::FakeClock;
using testing::FakeSources;

// Every encoder is reported available, both to initialSettings and to the workspace services, so
// no case has its formats narrowed by a missing encoder.
constexpr EncodeCapabilities kAllEncoders{.h264 = true, .vp9 = true, .aac = true, .opus = true};

// Items made by hand: the joined rules read only the probe facts and the settings.
WorkspaceItem video(std::string name, double seconds, int width, int height, bool audio) {
  WorkspaceItem item;
  item.name = std::move(name);
  item.kind = ItemKind::kVideo;
  item.inputFormat = "MP4";
  item.duration = seconds;
  item.width = width;
  item.height = height;
  item.audio = audio;
  item.file = MediaFile{item.name, "video/mp4", shareBytes(bytesFromString("video"))};
  // Settings are derived last, after every probe fact is filled in, because factsOf reads the item
  // as it stands at this point.
  item.settings = initialSettings(factsOf(item), kAllEncoders).settings;
  return item;
}

// A still sets no duration of its own, so in a joined sequence it lasts the workspace default,
// which is 1 s in these tests.
WorkspaceItem still(std::string name, int width = 640, int height = 480) {
  WorkspaceItem item;
  item.name = std::move(name);
  item.kind = ItemKind::kImage;
  item.inputFormat = "PNG";
  item.width = width;
  item.height = height;
  item.file = MediaFile{item.name, "image/png", shareBytes(bytesFromString("png"))};
  item.settings = initialSettings(factsOf(item), kAllEncoders).settings;
  return item;
}

class JoinedTest : public ::testing::Test {
 protected:
  JoinedTest() {
    // The services hold pointers to the fixture's fakes. Those members are declared before
    // workspace_, so they are destroyed after it and outlive every use.
    WorkspaceServices services;
    services.sources = &sources_;
    services.media = &media_;
    services.clock = &clock_;
    services.capabilities = kAllEncoders;
    workspace_ = std::make_unique<Workspace>(services);
  }

  // Takes the items in as one intake; they end up selected in the Batch Editor (two or more).
  std::vector<std::string> add(std::vector<WorkspaceItem> items) {
    std::vector<std::string> ids;
    workspace_->beginIntake(IntakeLines::kEachEnded);
    for (WorkspaceItem& item : items) {
      workspace_->admitFile(0);
      // commitItem returns the id given to the item. Later steps address items by these ids, not
      // by their names.
      ids.push_back(workspace_->commitItem(std::move(item), std::nullopt));
    }
    workspace_->endIntake();
    return ids;
  }

  void setFormat(OutputFormat format) {
    // Only the format field is patched, and no item list is given. The mute patch in
    // AllowedFormatsTest does name the single item it targets.
    workspace_->applySettingsPatch(ConversionSettings{.format = format});
  }

  Workspace& ws() { return *workspace_; }

  FakeSources sources_;
  CountingMediaRegistry media_;
  FakeClock clock_;
  std::unique_ptr<Workspace> workspace_;
};

// ---- Length limits -----------------------------------------------------------------------------

struct LimitCase {
  const char* label;
  OutputFormat format;
  std::optional<double> trimEnd;  // the joined trim's end, none: the total
  // The limit in seconds that joinedLimitSeconds must report for the chosen format.
  double limit;
  bool tooLong;
};

class JoinedLimitTest : public JoinedTest, public ::testing::WithParamInterface<LimitCase> {};

// Two 40 s videos with sound joined: 80 s is over the MP4 and GIF limits, within the audio one;
// trimming the window to the limit lifts the block.
TEST_P(JoinedLimitTest, TheWindowIsMeasuredAgainstTheFormatsLimit) {
  // Trace: the joined total is 40 + 40 = 80 s. MP4 allows 60, so it is too long, a 60 s trim
  // passes (the limit is inclusive) and 60.01 is over. GIF allows 15, so a 20 s trim is over and
  // 15 passes. The audio formats allow 120, so 80 fits.
  const LimitCase& c = GetParam();
  add({video("a.mp4", 40, 640, 360, true), video("b.mp4", 40, 640, 360, true)});
  chooseJoin(ws());
  ASSERT_TRUE(joinMode(ws()));
  setJoinedFormat(ws(), c.format);
  ASSERT_EQ(joinedOutputFormat(ws()), c.format);
  // A null start leaves the joined start as it was; only the end moves.
  if (c.trimEnd) changeJoinedTrim(ws(), std::nullopt, *c.trimEnd);
  EXPECT_EQ(joinedLimitSeconds(ws()), c.limit);
  EXPECT_EQ(joinedTooLong(ws()), c.tooLong);
  const nlohmann::json panel = joinedPanelControls(ws());
  // The limit alert is the panel control whose id is "joinedLimit". It must appear exactly in the
  // too-long cases.
  const bool alertShown =
      std::any_of(panel.begin(), panel.end(), [](const nlohmann::json& control) {
        return control["id"] == "joinedLimit";
      });
  EXPECT_EQ(alertShown, c.tooLong);
  // A too-long window also turns export off in the save panel.
  EXPECT_EQ(savePanelJson(ws())["exportEnabled"], !c.tooLong);
  if (c.tooLong) {
    // The message prints the limit as a whole number, for example 60, not 60.0.
    EXPECT_EQ(joinedViewJson(ws())["limitMessage"],
              "Shorten the clips before exporting. Joined output is limited to " +
                  std::to_string(static_cast<int>(c.limit)) + " seconds.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinedLimitTest,
    ::testing::Values(LimitCase{"mp4Whole", OutputFormat::kMp4, std::nullopt, 60, true},
                      LimitCase{"mp4TrimmedTo60", OutputFormat::kMp4, 60, 60, false},
                      LimitCase{"mp4TrimmedJustOver", OutputFormat::kMp4, 60.01, 60, true},
                      LimitCase{"webmWhole", OutputFormat::kWebm, std::nullopt, 60, true},
                      LimitCase{"gifTrimmedTo20", OutputFormat::kGif, 20, 15, true},
                      LimitCase{"gifTrimmedTo15", OutputFormat::kGif, 15, 15, false},
                      LimitCase{"wavWhole", OutputFormat::kWav, std::nullopt, 120, false},
                      LimitCase{"mp3Whole", OutputFormat::kMp3, std::nullopt, 120, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// ---- Legacy slideshow path ---------------------------------------------------------------------

struct LegacyCase {
  const char* label;
  // Applied after the three GIF stills are in place; it decides whether the slideshow path still
  // holds.
  std::function<void(Workspace&)> change;
  bool legacy;
};

class LegacyPathTest : public JoinedTest, public ::testing::WithParamInterface<LegacyCase> {};

// Three stills whose common format is GIF make the combined GIF through the slideshow encoder
// until an enabled batch layer or a trimmed window needs the general joiner.
TEST_P(LegacyPathTest, ThreeGifStillsUseTheSlideshowUntilALayerOrTrim) {
  const LegacyCase& c = GetParam();
  add({still("a.png"), still("b.png"), still("c.png")});
  setFormat(OutputFormat::kGif);
  // Three stills with GIF as their common format put the workspace in combine-images mode, not
  // join mode.
  ASSERT_TRUE(ws().combineImagesMode());
  ASSERT_FALSE(joinMode(ws()));
  c.change(ws());
  EXPECT_EQ(legacyGifPath(ws()), c.legacy);
  // The legacy key is empty exactly when the slideshow path is not in use.
  EXPECT_EQ(legacyKey(ws()).empty(), !c.legacy);
  const std::optional<WorkspaceItem> record = outputRecord(ws());
  ASSERT_TRUE(record);
  // Whichever path is taken, the output record stays the combined-output video record.
  EXPECT_EQ(record->id, "combined-output");
  EXPECT_EQ(record->name, "Combined images");
  EXPECT_EQ(record->kind, ItemKind::kVideo);
}

// Builds a text layer as JSON. The enabled flag is the only thing the cases vary; a disabled layer
// keeps the slideshow path.
nlohmann::json textLayer(bool enabled) {
  layers::Layer layer = layers::newLayerBase(3);
  layer.kind = layers::LayerKind::kText;
  layer.text = "Hello";
  layer.enabled = enabled;
  return layers::layerToJson(layer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyPathTest,
    ::testing::Values(
        LegacyCase{"unchanged", [](Workspace&) {}, true},
        LegacyCase{"disabledBatchLayer",
                   [](Workspace& w) { w.setBatchLayers({textLayer(false)}); }, true},
        LegacyCase{"enabledBatchLayer", [](Workspace& w) { w.setBatchLayers({textLayer(true)}); },
                   false},
        LegacyCase{"trimmedStart",
                   [](Workspace& w) { changeJoinedTrim(w, 0.5, std::nullopt); }, false},
        LegacyCase{"trimmedEnd",
                   [](Workspace& w) { changeJoinedTrim(w, std::nullopt, 2); }, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// ---- Modes and allowed formats -----------------------------------------------------------------

struct AllowedCase {
  const char* label;
  // Whether the video has sound at all.
  bool audio;
  // The per-item mute applied to the video after the GIF format is set.
  bool mute;
  // The joined formats expected before join is chosen. The audio formats appear only for an
  // audible, unmuted video.
  std::vector<OutputFormat> allowed;
};

class AllowedFormatsTest : public JoinedTest, public ::testing::WithParamInterface<AllowedCase> {};

// A video with a still and GIF as their common format is no image batch: choosing join gives
// join mode with the common format, and the audio formats only when the video is audible.
TEST_P(AllowedFormatsTest, VideoAndStillJoinWithTheVideoFormatsAndAudioWhenAudible) {
  const AllowedCase& c = GetParam();
  const std::vector<std::string> ids = add({video("a.mp4", 4, 640, 360, c.audio), still("b.png")});
  setFormat(OutputFormat::kGif);  // mutes the video: a GIF of its own has no sound
  // This patch goes to the video alone, after the format patch that already muted it. The
  // "audible" case turns mute back off.
  ws().applySettingsPatch(ConversionSettings{.mute = c.mute}, std::vector<std::string>{ids[0]});
  // Before join is chosen, neither combine-images mode nor joined mode is active, yet the allowed
  // formats are already computed.
  EXPECT_FALSE(ws().combineImagesMode());
  EXPECT_FALSE(joinedModeActive(ws()));
  EXPECT_EQ(allowedJoinedFormats(ws()), c.allowed);

  chooseJoin(ws());
  EXPECT_TRUE(joinMode(ws()));
  EXPECT_EQ(joinedOutputFormat(ws()), OutputFormat::kGif);
  EXPECT_EQ(ws().join().joinVideoFormat, OutputFormat::kGif);
  const std::optional<WorkspaceItem> record = outputRecord(ws());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, "joined-output");
  EXPECT_EQ(record->name, "Joined animation");
  // Even in the audible case the joined GIF record has no audio.
  EXPECT_FALSE(record->audio) << "a GIF carries no sound";

  // Leaving join mode records the choice as individualSlides.
  chooseIndividualFiles(ws());
  EXPECT_FALSE(joinedModeActive(ws()));
  EXPECT_TRUE(ws().join().individualSlides);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowedFormatsTest,
    ::testing::Values(
        AllowedCase{"audible", true, false,
                    {OutputFormat::kMp4, OutputFormat::kWebm, OutputFormat::kGif,
                     OutputFormat::kWav, OutputFormat::kMp3, OutputFormat::kM4a,
                     OutputFormat::kOgg}},
        AllowedCase{"muted", true, true,
                    {OutputFormat::kMp4, OutputFormat::kWebm, OutputFormat::kGif}},
        AllowedCase{"silent", false, false,
                    {OutputFormat::kMp4, OutputFormat::kWebm, OutputFormat::kGif}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(JoinedTest, FormatLabelsNameTheContainerAndWhatItCarries) {
  // The GIF label adds that it carries no audio; the other labels name the container and whether
  // it holds video or audio.
  EXPECT_EQ(joinedFormatLabel(OutputFormat::kGif), "Animated GIF · no audio");
  EXPECT_EQ(joinedFormatLabel(OutputFormat::kMp4), "MP4 video");
  EXPECT_EQ(joinedFormatLabel(OutputFormat::kWebm), "WEBM video");
  EXPECT_EQ(joinedFormatLabel(OutputFormat::kM4a), "M4A audio");
}

// ---- Trim --------------------------------------------------------------------------------------

struct TrimCase {
  const char* label;
  double end;
  // None means the end was left unset and follows the total.
  std::optional<double> stored;  // joinedTrim.end afterwards
  double windowEnd;
};

class JoinedTrimTest : public JoinedTest, public ::testing::WithParamInterface<TrimCase> {};

// Two stills of 1 s: an end dragged within 0.005 s of the 2 s total leaves the end unset, so a
// file added later lengthens the window; further away the end stays where it was put.
TEST_P(JoinedTrimTest, AnEndNearTheTotalFollowsTheTotal) {
  // Trace: two 1 s stills total 2 s. An end of 1.996 is within 0.005 of 2, so it stays unset. 1.99
  // is 0.01 away, so it is stored.
  const TrimCase& c = GetParam();
  add({still("a.png"), still("b.png")});
  setFormat(OutputFormat::kMp4);
  chooseJoin(ws());
  changeJoinedTrim(ws(), std::nullopt, c.end);
  EXPECT_EQ(ws().join().joinedTrim.end, c.stored);
  EXPECT_NEAR(joinedWindow(ws()).end, c.windowEnd, 1e-9);
  // The preview section starts 1 s before the window end, floored at 0. An end of 1.25 puts it at
  // 0.25.
  EXPECT_NEAR(ws().joinedCaches().previewPosition, std::max(0.0, c.windowEnd - 1), 1e-9);

  // The third still makes the total 3 s. An unset end follows it to 3; a stored end stays where it
  // was.
  add({still("c.png")});
  // Selects any item the new intake left unselected, so all three count toward the joined window.
  for (const WorkspaceItem& item : ws().items()) {
    if (!std::count(ws().selected().begin(), ws().selected().end(), item.id)) {
      ws().toggleSelected(item.id, true);
    }
  }
  ASSERT_EQ(ws().selectedItems().size(), 3u);
  EXPECT_NEAR(joinedWindow(ws()).end, c.stored ? *c.stored : 3.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinedTrimTest,
                         ::testing::Values(TrimCase{"atTotal", 2, std::nullopt, 2},
                                           TrimCase{"justBelow", 1.996, std::nullopt, 2},
                                           TrimCase{"justOutside", 1.99, 1.99, 1.99},
                                           TrimCase{"halfWay", 1.25, 1.25, 1.25}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(JoinedTest, SegmentsFollowQueueOrderTrimsAndStillDurations) {
  WorkspaceItem clip = video("a.mp4", 10, 640, 360, true);
  // The clip's 2–5 s trim gives a 3 s segment, so segment 0 runs 0–3.
  clip.settings.start = 2;
  clip.settings.end = 5;
  WorkspaceItem image = still("b.png");
  // An own duration of 2.5 s gives 3–5.5. The last still uses the 1 s default, giving 5.5–6.5.
  image.sequenceSeconds = 2.5;
  add({std::move(clip), std::move(image), still("c.png")});
  const std::vector<JoinedSegment> segments = joinedSegments(ws());
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_DOUBLE_EQ(segments[0].end, 3);
  EXPECT_DOUBLE_EQ(segments[1].start, 3);
  EXPECT_DOUBLE_EQ(segments[1].end, 5.5);
  EXPECT_DOUBLE_EQ(segments[2].end, 6.5);
  EXPECT_DOUBLE_EQ(joinedTotal(ws()), 6.5);
  // A start beyond the end keeps 0.01 s.
  chooseJoin(ws());
  // A start of 9 lies past the 6.5 s total, so it is clamped to 6.49 and the window keeps 0.01 s.
  // The preview position then sits at that start rather than 1 s before the end.
  changeJoinedTrim(ws(), 9, std::nullopt);
  EXPECT_NEAR(joinedWindow(ws()).start, 6.49, 1e-9);
  EXPECT_NEAR(ws().joinedCaches().previewPosition, 6.49, 1e-9);
}

// ---- Still-image durations ---------------------------------------------------------------------

// Setting the default to 3 clears the outputs of stills made into videos without a duration of
// their own; stills with their own duration and stills kept as pictures keep theirs.
TEST_F(JoinedTest, ANewDefaultDurationClearsOnlyStillVideosThatUseIt) {
  struct Row {
    const char* name;
    OutputFormat format;
    // The still's own duration; none means it uses the default.
    std::optional<double> own;
    // Whether the new default must drop the item's converted output.
    bool cleared;
  };
  const std::vector<Row> rows = {{"default.png", OutputFormat::kMp4, std::nullopt, true},
                                 {"webm.png", OutputFormat::kWebm, std::nullopt, true},
                                 {"own.png", OutputFormat::kMp4, 2.0, false},
                                 {"picture.png", OutputFormat::kPng, std::nullopt, false}};
  std::vector<WorkspaceItem> items;
  for (const Row& row : rows) {
    WorkspaceItem item = still(row.name);
    item.settings.format = row.format;
    item.sequenceSeconds = row.own;
    items.push_back(std::move(item));
  }
  const std::vector<std::string> ids = add(std::move(items));
  // One run converts every item, so each starts with a result and a Complete status before the
  // default changes.
  ws().beginExportRun(ids);
  for (const std::string& id : ids) {
    ws().itemConverted(id, ConversionOutput{shareBytes(bytesFromString("out")), "video/mp4", 3});
  }
  ws().finishRun("");

  setDefaultImageDuration(ws(), 3);
  EXPECT_EQ(ws().sequence().seconds, 3);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const WorkspaceItem& item = *ws().findItem(ids[i]);
    // A cleared item has lost its result and shows Ready again; the others still show Complete.
    EXPECT_EQ(!item.result.has_value(), rows[i].cleared) << rows[i].name;
    EXPECT_EQ(statusWord(item.status), rows[i].cleared ? "Ready" : "Complete") << rows[i].name;
  }
}

TEST_F(JoinedTest, DefaultDurationOutsideItsRangeIsIgnored) {
  add({still("a.png"), still("b.png")});
  // 0.09 and 10.01 fall just outside the accepted range and NaN is rejected. 1.0 is the current
  // default, so it changes nothing either.
  for (double seconds : {0.09, 10.01, std::nan(""), 1.0}) {
    setDefaultImageDuration(ws(), seconds);
    EXPECT_EQ(ws().sequence().seconds, 1) << seconds;
  }
  // 10 itself is accepted, so the upper bound is inclusive.
  setDefaultImageDuration(ws(), 10);
  EXPECT_EQ(ws().sequence().seconds, 10);
}

// The dialog's Save: with "Set as default" the default moves and the image follows it; a value
// equal to the default leaves no override; "Use default" removes the override.
TEST_F(JoinedTest, TheDurationDialogSavesOverridesOnlyWhenTheyDiffer) {
  struct Step {
    double seconds;
    bool setAsDefault;
    std::optional<double> own;
    double fallback;
  };
  const std::vector<std::string> ids = add({still("a.png"), still("b.png")});
  // Trace: 2.5 differs from the default 1, so it becomes an override. Saving 1 equals the default,
  // so the override is removed. 4 with Set as default moves the default to 4 and leaves no
  // override. 1.25 becomes an override while the default stays 4.
  for (const Step& step : {Step{2.5, false, 2.5, 1}, Step{1, false, std::nullopt, 1},
                           Step{4, true, std::nullopt, 4}, Step{1.25, false, 1.25, 4}}) {
    saveImageDuration(ws(), ids[0], step.seconds, step.setAsDefault);
    EXPECT_EQ(ws().findItem(ids[0])->sequenceSeconds, step.own) << step.seconds;
    EXPECT_EQ(ws().sequence().seconds, step.fallback) << step.seconds;
  }
  useDefaultImageDuration(ws(), ids[0]);
  EXPECT_EQ(ws().findItem(ids[0])->sequenceSeconds, std::nullopt);
  // 12 is out of range. The save throws EngineError and leaves the item without an override.
  EXPECT_THROW(saveImageDuration(ws(), ids[0], 12, false), EngineError);
  EXPECT_EQ(ws().findItem(ids[0])->sequenceSeconds, std::nullopt);
}

TEST_F(JoinedTest, TheDurationButtonNamesSecondsWithTheirUnit) {
  const std::vector<std::string> ids = add({still("a.png"), still("b.png")});
  setFormat(OutputFormat::kMp4);
  saveImageDuration(ws(), ids[1], 2.5, false);
  const nlohmann::json buttons = joinedViewJson(ws())["durationButtons"];
  // Labels show two decimals. The accessible name uses the shortest number and the singular
  // "second" for 1.
  EXPECT_EQ(buttons[ids[0]]["label"], "1.00 s");
  EXPECT_EQ(buttons[ids[0]]["name"], "Change image duration for a.png: 1 second");
  // Without an override the dialog offers no Use default entry; b.png's entry shows the default in
  // the label format.
  EXPECT_EQ(buttons[ids[0]]["dialog"]["useDefaultLabel"], nullptr);
  EXPECT_EQ(buttons[ids[1]]["label"], "2.50 s");
  EXPECT_EQ(buttons[ids[1]]["name"], "Change image duration for b.png: 2.5 seconds");
  EXPECT_EQ(buttons[ids[1]]["dialog"]["useDefaultLabel"], "Use default (1.00 s)");
  EXPECT_EQ(buttons[ids[1]]["tooltip"], "Edit image duration");
}

// ---- Frames ------------------------------------------------------------------------------------

struct FrameCase {
  const char* label;
  OutputFormat format;
  int width;
  int height;
};

class DefaultFrameTest : public JoinedTest, public ::testing::WithParamInterface<FrameCase> {};

// A 4000 × 3000 reference video: scaled by the 2-megapixel bound to even sides for video, by
// the 640 px width for GIF.
TEST_P(DefaultFrameTest, ALargeReferenceIsScaledIntoTheJoinLimits) {
  const FrameCase& c = GetParam();
  // The 4000 × 3000 reference keeps its 4:3 ratio. Video gives 1672 × 1254 with both sides even;
  // GIF gives 640 × 480 from its width bound.
  add({video("big.mp4", 2, 4000, 3000, true), still("b.png")});
  chooseJoin(ws());
  setJoinedFormat(ws(), c.format);
  const TargetFrame frame = defaultJoinedFrame(ws());
  EXPECT_EQ(frame.width, c.width);
  EXPECT_EQ(frame.height, c.height);
  const FrameOutcome outcome = joinedOutputFrame(ws());
  ASSERT_TRUE(outcome.frame) << outcome.error.value_or("");
  // With no resize configuration set, the output frame is the default frame.
  EXPECT_EQ(*outcome.frame, frame) << "no resize configuration: the default frame";
  EXPECT_EQ(outputRecord(ws())->width, c.width);
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultFrameTest,
                         ::testing::Values(FrameCase{"video", OutputFormat::kMp4, 1672, 1254},
                                           FrameCase{"gif", OutputFormat::kGif, 640, 480}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(JoinedTest, AnOversizedConfigurationBecomesTheFrameError) {
  add({video("a.mp4", 2, 1280, 720, false), still("b.png")});
  chooseJoin(ws());
  setJoinedFormat(ws(), OutputFormat::kGif);
  // The 800 px width exceeds the GIF bound of 640, so no frame is produced and the error text is
  // shown instead.
  setResizeConfig(ws(), ResizeConfig{"stretch", 800, 600, std::nullopt});
  const FrameOutcome outcome = joinedOutputFrame(ws());
  EXPECT_FALSE(outcome.frame);
  EXPECT_EQ(outcome.error, "Choose GIF dimensions up to 640 × 960 pixels.");
  // A frame error also turns export off.
  EXPECT_EQ(savePanelJson(ws())["exportEnabled"], false);
  // The video output keeps its own configuration.
  setJoinedFormat(ws(), OutputFormat::kMp4);
  EXPECT_FALSE(joinedOutputFrame(ws()).error);
}

// ---- Dimension control -------------------------------------------------------------------------

DimensionInputs inputs(bool gif, std::optional<ResizeConfig> config, TargetFrame frame,
                       bool locked = true) {
  // The reference frame serves as both the default and the current frame. The aspect lock is on
  // unless a case turns it off.
  DimensionInputs in;
  in.config = std::move(config);
  in.defaultFrame = frame;
  in.frame = frame;
  in.gif = gif;
  in.aspectLocked = locked;
  return in;
}

struct EntryCase {
  const char* label;
  bool gif;
  std::optional<ResizeConfig> config;
  bool locked;
  Side side;
  double value;
  // The full configuration enterDimension must return.
  std::optional<ResizeConfig> expected;  // nullopt: the value is ignored
};

class DimensionEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DimensionEntryTest, ATypedValueBecomesAConfiguration) {
  const EntryCase& c = GetParam();
  const std::optional<DimensionChange> change =
      enterDimension(inputs(c.gif, c.config, {1920, 1080, FrameFit::kContain}, c.locked), c.side,
                     c.value);
  if (!c.expected) {
    EXPECT_FALSE(change);
    return;
  }
  ASSERT_TRUE(change);
  ASSERT_TRUE(change->config);
  EXPECT_EQ(change->config->mode, c.expected->mode);
  EXPECT_EQ(change->config->width, c.expected->width);
  EXPECT_EQ(change->config->height, c.expected->height);
  if (c.expected->aspectRatio) {
    ASSERT_TRUE(change->config->aspectRatio);
    EXPECT_NEAR(*change->config->aspectRatio, *c.expected->aspectRatio, 1e-9);
  }
}

// A fit configuration matching the reference frame, with no stored ratio.
const ResizeConfig kFit{"fit", 1920, 1080, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Cases, DimensionEntryTest,
    ::testing::Values(
        // 1000 / (16 / 9) = 562.5, rounded to the even 562.
        EntryCase{"lockedFitWidth", false, kFit, true, Side::kWidth, 1000,
                  ResizeConfig{"fit", 1000, 562, 1920.0 / 1080}},
        EntryCase{"lockedFitHeight", false, kFit, true, Side::kHeight, 540,
                  ResizeConfig{"fit", 960, 540, 1920.0 / 1080}},
        EntryCase{"noConfigurationStartsFit", false, std::nullopt, true, Side::kWidth, 1280,
                  ResizeConfig{"fit", 1280, 720, 1920.0 / 1080}},
        EntryCase{"unlockedOnlyTheSide", false, kFit, false, Side::kWidth, 1000,
                  ResizeConfig{"fit", 1000, 1080, std::nullopt}},
        EntryCase{"sideModeFollowsTheEditedSide", false,
                  ResizeConfig{"width", 1920, 1080, std::nullopt}, false, Side::kHeight, 720,
                  ResizeConfig{"height", 1920, 720, std::nullopt}},
        EntryCase{"gifOddValueKept", true, std::nullopt, false, Side::kWidth, 321,
                  ResizeConfig{"fit", 321, 1080, std::nullopt}},
        EntryCase{"gifLockedStepOne", true, kFit, true, Side::kWidth, 321,
                  ResizeConfig{"fit", 321, 181, 1920.0 / 1080}},
        EntryCase{"fractionIgnored", false, kFit, true, Side::kWidth, 1000.5, std::nullopt},
        EntryCase{"belowTwoIgnored", false, kFit, true, Side::kWidth, 1, std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(DimensionControlTest, MatchPresetsAreRoundedToEvenAndSayWhy) {
  DimensionInputs in = inputs(false, std::nullopt, {1920, 1080, FrameFit::kContain});
  // 1081 is odd, so its match preset is rounded to 1080 and the label says so. 2160 is outside the
  // limits, so its preset is disabled.
  in.files = {{"tall.mp4", 1920, 1081}, {"huge.mp4", 3840, 2160}};
  const nlohmann::json control = dimensionControlJson(in, false);
  const nlohmann::json& presets = control["height"]["presets"];
  ASSERT_EQ(presets.size(), 3u);
  // The recommended value always comes first, followed by one match entry per file.
  EXPECT_EQ(presets[0]["label"], "1080 px — Recommended");
  EXPECT_EQ(presets[1]["label"], "1080 px — Match tall.mp4 height (adjusted from 1081 px)");
  EXPECT_EQ(presets[1]["value"], 1080);
  EXPECT_EQ(presets[1]["disabled"], false);
  EXPECT_EQ(presets[2]["label"], "2160 px — Match huge.mp4 height (outside output limits)");
  EXPECT_EQ(presets[2]["disabled"], true);
  // Picking the entry applies it like a typed value.
  const std::optional<DimensionChange> change =
      enterDimension(in, Side::kHeight, presets[1]["value"].get<double>());
  ASSERT_TRUE(change && change->config);
  EXPECT_EQ(change->config->height, 1080);
}

TEST(DimensionControlTest, GifRowsAllowOddValuesUpTo640By960) {
  DimensionInputs in = inputs(true, std::nullopt, {640, 360, FrameFit::kContain});
  in.files = {{"odd.gif", 321, 201}};
  const nlohmann::json control = dimensionControlJson(in, false);
  // The GIF maximums are 640 wide and 960 high with a step of 1, so 321 is matched as is, with no
  // adjustment note.
  EXPECT_EQ(control["width"]["max"], 640);
  EXPECT_EQ(control["height"]["max"], 960);
  EXPECT_EQ(control["width"]["step"], 1);
  EXPECT_EQ(control["width"]["presets"][1]["label"], "321 px — Match odd.gif width");
  EXPECT_EQ(control["hint"], "Output canvas · 640 × 360 px");
  EXPECT_EQ(control["lock"]["tooltip"], "Unlock aspect ratio");
}

TEST(DimensionControlTest, RecommendedValuesStayInsideTheLimits) {
  struct Case {
    const char* label;
    bool gif;
    TargetFrame current;
    bool locked;
    int width;
    int height;
  };
  for (const Case& c : {Case{"lockedWide", false, {1920, 1080, FrameFit::kContain}, true, 1920, 1080},
                        Case{"lockedSquare", false, {1448, 1448, FrameFit::kContain}, true, 1448, 1448},
                        Case{"gifLocked", true, {640, 480, FrameFit::kContain}, true, 640, 480},
                        Case{"unlockedVideo", false, {1920, 1920, FrameFit::kContain}, false, 1092, 1092}}) {
    DimensionInputs in = inputs(c.gif, std::nullopt, c.current, c.locked);
    // Each row compares the recommended width and height with fixed values for its frame, its
    // format and its lock state.
    EXPECT_EQ(recommendedSide(in, Side::kWidth), c.width) << c.label;
    EXPECT_EQ(recommendedSide(in, Side::kHeight), c.height) << c.label;
  }
}

TEST(DimensionControlTest, TheLockKeepsOrDropsTheRatio) {
  const DimensionInputs locked =
      inputs(false, ResizeConfig{"fill", 1280, 720, 16.0 / 9}, {1280, 720, FrameFit::kCover});
  // Unlocking keeps the fill mode and drops the stored ratio.
  const DimensionChange unlocking = toggleAspectLock(locked);
  EXPECT_FALSE(unlocking.aspectLocked);
  ASSERT_TRUE(unlocking.config);
  EXPECT_EQ(unlocking.config->mode, "fill");
  EXPECT_FALSE(unlocking.config->aspectRatio);

  DimensionInputs sideMode =
      inputs(false, ResizeConfig{"width", 1280, 720, std::nullopt}, {1280, 720, FrameFit::kContain},
             false);
  const DimensionChange locking = toggleAspectLock(sideMode);
  EXPECT_TRUE(locking.aspectLocked);
  // Locking a side mode switches it to fit without a stored ratio; the side mode already counts as
  // locked.
  EXPECT_EQ(locking.config->mode, "fit");
  EXPECT_FALSE(locking.config->aspectRatio) << "a side mode counts as locked";

  sideMode.config->mode = "stretch";
  const DimensionChange lockingStretch = toggleAspectLock(sideMode);
  // Locking stretch stores the current ratio, 1280 / 720.
  ASSERT_TRUE(lockingStretch.config->aspectRatio);
  EXPECT_NEAR(*lockingStretch.config->aspectRatio, 1280.0 / 720, 1e-9);
}

// ---- GIF options -------------------------------------------------------------------------------

TEST_F(JoinedTest, GifOptionsTakeOnlyValuesInTheirRange) {
  add({video("a.mp4", 4, 640, 360, false), still("b.png")});
  chooseJoin(ws());
  setJoinedFormat(ws(), OutputFormat::kGif);
  struct Case {
    const char* control;
    nlohmann::json value;
    JoinedGifOptions expected;
  };
  JoinedGifOptions expected;
  // expected accumulates: each rejected value leaves the options as the previous case left them.
  // Rejected are fps 31, 12.5 and 0, colors "100", loop "twice" and repeat 101. Taken are fps 30,
  // colors "64", loop "repeat" and repeat 3.
  for (const Case& c : {Case{"joinedGifFps", 31, {}}, Case{"joinedGifFps", 12.5, {}},
                        Case{"joinedGifFps", 0, {}}, Case{"joinedGifFps", 30, {.gifFps = 30}},
                        Case{"joinedGifColors", "100", {.gifFps = 30}},
                        Case{"joinedGifColors", "64", {.gifFps = 30, .gifColors = 64}},
                        Case{"joinedGifLoop", "twice", {.gifFps = 30, .gifColors = 64}},
                        Case{"joinedGifLoop", "repeat",
                             {.gifFps = 30, .gifColors = 64, .gifLoop = GifLoop::kRepeat}},
                        Case{"joinedGifRepeat", 101,
                             {.gifFps = 30, .gifColors = 64, .gifLoop = GifLoop::kRepeat}},
                        Case{"joinedGifRepeat", 3,
                             {.gifFps = 30, .gifColors = 64, .gifLoop = GifLoop::kRepeat,
                              .gifRepeat = 3}}}) {
    // The call returns true for every case, rejected values included.
    EXPECT_TRUE(applyJoinedPanelChange(ws(), c.control, c.value));
    EXPECT_EQ(ws().join().joinedGif, c.expected) << c.control << " " << c.value.dump();
  }
  const std::optional<WorkspaceItem> record = outputRecord(ws());
  // The accepted GIF options reach the output record's settings.
  EXPECT_EQ(record->settings.gifFps, 30);
  EXPECT_EQ(record->settings.gifRepeat, 3);
}

// ---- The settings panel's joined controls ------------------------------------------------------

TEST_F(JoinedTest, TheExportSettingsPanelOffersTheBatchChoiceAndTheOutputType) {
  // Trace: 65 s of video plus a 1 s still give the 66 s that the queue line shows as 1:06.0.
  add({video("a.mp4", 65, 640, 360, true), still("b.png")});
  auto byId = [](const nlohmann::json& controls, const std::string& id) {
    for (const nlohmann::json& control : controls) {
      if (control["id"] == id) return control;
    }
    return nlohmann::json();
  };
  nlohmann::json panel = joinedPanelControls(ws());
  EXPECT_EQ(byId(panel, "batchExport")["value"], "individual");
  EXPECT_EQ(byId(panel, "batchExport")["note"], "Joined files follow the queue order.");
  // Before join is chosen, the panel offers the batch choice but no output type.
  EXPECT_TRUE(byId(panel, "joinedFormat").is_null());

  EXPECT_TRUE(applyJoinedPanelChange(ws(), "batchExport", "join"));
  panel = joinedPanelControls(ws());
  EXPECT_EQ(byId(panel, "batchExport")["value"], "join");
  const nlohmann::json type = byId(panel, "joinedFormat");
  EXPECT_EQ(type["label"], "Output type");
  EXPECT_EQ(type["options"][2]["label"], "Animated GIF · no audio");
  EXPECT_EQ(byId(panel, "joinedQueueLine")["text"], "2 files in queue order · 1:06.0");
  EXPECT_EQ(byId(panel, "imageDefaultDuration")["value"], 1);
  EXPECT_EQ(byId(panel, "imageDurationHelp")["text"],
            "How long each still image lasts in the joined sequence. Click a duration in the "
            "queue to override it for one image.");
  EXPECT_EQ(byId(panel, "joinedResize")["label"], "Joined output resize");

  // Choosing WAV removes the resize control and shows the audio-only hints with the 120 s limit.
  EXPECT_TRUE(applyJoinedPanelChange(ws(), "joinedFormat", "wav"));
  panel = joinedPanelControls(ws());
  EXPECT_TRUE(byId(panel, "joinedResize").is_null());
  EXPECT_EQ(byId(panel, "joinedHint0")["text"],
            "Only audio is exported. Images and other clips without sound take up time as "
            "silence.");
  EXPECT_EQ(byId(panel, "joinedHint1")["text"],
            "Uses each file’s trim, mute and applicable layers. Up to 120 seconds total.");
}

TEST(ClockTextTest, MinutesAndTenths) {
  for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
           {0, "0:00.0"}, {65, "1:05.0"}, {9.96, "0:10.0"}, {59.96, "1:00.0"}, {125.44, "2:05.4"}}) {
    EXPECT_EQ(clockText(seconds), text) << seconds;
  }
}

}  // namespace
}  // namespace zezido::workspace
