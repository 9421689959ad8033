// The workspace's output-naming operations: the filename dialog's Save (pattern and per-item
// override), its refusals, and its live preview over the group an item is saved with.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/error_test_support.h"
#include "engine/image/still_codecs.h"
#include "workspace/export_run.h"
#include "workspace/test_fakes.h"
#include "workspace/workspace.h"

namespace zezido::workspace {
namespace {

using testing::FakeClock;
using testing::FakeSources;

MediaFile pngFile(const std::string& name) {
  RgbaImage image(8, 6);
  std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{90});
  return MediaFile{name, "image/png", shareBytes(image::encodePng(image))};
}

// Two stills in the Batch Editor, both selected: one save group, numbered in queue order.
class OutputNamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkspaceServices services;
    services.sources = &sources_;
    services.media = &media_;
    services.clock = &clock_;
    services.defaultFilenamePattern = "{name}-stored";
    workspace_ = std::make_unique<Workspace>(std::move(services));
    const auto ids = testing::takeIn(workspace(), {pngFile("a.png"), pngFile("b.png")});
    ASSERT_TRUE(ids.at(0) && ids.at(1)) << workspace().message();
    first_ = *ids[0];
    second_ = *ids[1];
    ASSERT_TRUE(workspace().batchEditorShown());
    const std::string planned = plannedOf(first_);
    extension_ = planned.substr(planned.rfind('.'));
  }

  Workspace& workspace() { return *workspace_; }
  std::string plannedOf(const std::string& id) { return plannedNames(workspace()).at(id); }

  FakeSources sources_;
  CountingMediaRegistry media_;
  FakeClock clock_;
  std::unique_ptr<Workspace> workspace_;
  std::string first_;
  std::string second_;
  std::string extension_;
};

TEST_F(OutputNamingTest, SaveTrimsTheTextAndChangesOnlyWhatDiffers) {
  EXPECT_EQ(workspace().naming(), (naming::NamingState{"{name}-stored", {}}));

  workspace().setBatchPattern(" take-{index} ");
  EXPECT_EQ(workspace().naming(), (naming::NamingState{"take-{index}", {}}));
  EXPECT_EQ(plannedOf(second_), "take-02" + extension_);
  // The same text again is no change: no new revision, so no snapshot is published for it.
  const std::uint64_t revision = workspace().revision();
  workspace().setBatchPattern("take-{index}");
  workspace().setItemNameOverride(second_, "   ");
  EXPECT_EQ(workspace().revision(), revision);

  workspace().setItemNameOverride(first_, " cover ");
  EXPECT_EQ(workspace().naming(), (naming::NamingState{"take-{index}", {{first_, "cover"}}}));
  EXPECT_EQ(plannedOf(first_), "cover" + extension_);
  EXPECT_GT(workspace().revision(), revision);

  // Blank text removes the override; a blank pattern means the default pattern from then on.
  workspace().setItemNameOverride(first_, "\t");
  workspace().setBatchPattern("  ");
  EXPECT_EQ(workspace().naming(), (naming::NamingState{"", {}}));
  EXPECT_EQ(plannedOf(first_), "a-zezido" + extension_);
}

TEST_F(OutputNamingTest, SaveIsRefusedWhileExportingOrAddingAndForAnItemThatIsGone) {
  workspace().setItemNameOverride(first_, "kept");
  const naming::NamingState before = workspace().naming();
  struct Case {
    const char* name;
    std::function<void(Workspace&)> block;
    std::function<void(Workspace&)> unblock;
    std::string id;
    std::string message;
  };
  const Case cases[] = {
      {"exporting", [](Workspace& w) { w.beginExportRun({}); },
       [](Workspace& w) { w.finishRun(""); }, first_,
       "Wait for the export to finish before renaming outputs."},
      {"adding files", [](Workspace& w) { w.beginIntake(IntakeLines::kEachEnded); },
       [](Workspace& w) { w.endIntake(); }, first_,
       "Wait for the files to finish adding before renaming outputs."},
      {"unknown id", [](Workspace&) {}, [](Workspace&) {}, "no-such-item",
       std::string(kItemGoneMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.block(workspace());
    const bool patternRefused = c.id == first_;  // the pattern has no item to be gone
    if (patternRefused) {
      EXPECT_EQ(failureOf([&] { workspace().setBatchPattern("other-{index}"); }), c.message);
    }
    EXPECT_EQ(failureOf([&] { workspace().setItemNameOverride(c.id, "other"); }), c.message);
    EXPECT_EQ(workspace().naming(), before);
    EXPECT_EQ(workspace().message(), c.message);
    c.unblock(workspace());
  }
}

TEST_F(OutputNamingTest, PreviewPlansTheGroupWithoutChangingAnything) {
  workspace().setBatchPattern("take-{index}");
  const std::uint64_t revision = workspace().revision();

  // The pattern preview is the name of the group's first item without an override.
  EXPECT_EQ(workspace().previewBatchPattern(second_, " shot-{index} "), "shot-01" + extension_);
  workspace().setItemNameOverride(first_, "cover");
  const std::uint64_t pinned = workspace().revision();
  EXPECT_EQ(workspace().previewBatchPattern(second_, "shot-{index}"), "shot-02" + extension_);
  // The item preview: the override as typed, or the pattern's name for blank text.
  EXPECT_EQ(workspace().previewItemNameOverride(second_, "back"), "back" + extension_);
  EXPECT_EQ(workspace().previewItemNameOverride(first_, " "), "take-01" + extension_);
  // Every item of the group pinned: no pattern preview.
  workspace().setItemNameOverride(second_, "back");
  EXPECT_EQ(workspace().previewBatchPattern(first_, "x"), std::nullopt);
  // Nothing to plan for an id that names nothing.
  EXPECT_EQ(workspace().previewBatchPattern("no-such-item", "x"), std::nullopt);
  EXPECT_EQ(workspace().previewItemNameOverride("no-such-item", "x"), std::nullopt);
  EXPECT_GT(pinned, revision);
  EXPECT_EQ(workspace().naming(),
            (naming::NamingState{"take-{index}", {{first_, "cover"}, {second_, "back"}}}));
}

TEST_F(OutputNamingTest, TheCombinedOutputTakesAnOverrideButHasNoPatternPreview) {
  WorkspaceItem record;
  record.id = "combined-output";
  record.name = "combined";
  record.kind = ItemKind::kVideo;
  record.settings.format = OutputFormat::kMp4;
  workspace().keepCombinedOutput(record, std::nullopt);

  EXPECT_EQ(workspace().previewBatchPattern(record.id, "x-{index}"), std::nullopt);
  EXPECT_EQ(workspace().previewItemNameOverride(record.id, "reel"), "reel.mp4");
  workspace().setItemNameOverride(record.id, "reel");
  EXPECT_EQ(workspace().naming().overrides.at(record.id), "reel");
}

}  // namespace
}  // namespace zezido::workspace
