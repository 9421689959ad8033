// Guided scenarios and catalogue samples loaded into a workspace from the application's own
// sample folder (read from the source tree, as the host serves it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/common/error.h"
#include "sources_output/samples/catalogue.h"
#include "sources_output/scenarios/scenarios.h"
#include "workspace/intake_runner.h"
#include "workspace/test_fakes.h"
#include "workspace/workspace.h"

namespace zezido::workspace {
namespace {

using testing::FakeClock;
using testing::FakeSources;

// The origin the own-origin transport is built with and that the loaders are given; the paths they
// ask for are answered by sampleFolder or by the test's handler.
constexpr std::string_view kOrigin = "http://127.0.0.1:9";

// Serves only paths under samples::kFixturesPath, mapping the rest of the path onto
// ZEZIDO_FIXTURES_DIR. Any other path, or a file that cannot be opened, answers nullopt. Every
// file is read whole and served as application/octet-stream, whatever it holds.
std::optional<samples::ServedFile> sampleFolder(std::string_view path) {
  if (path.substr(0, samples::kFixturesPath.size()) != samples::kFixturesPath) return std::nullopt;
  const std::filesystem::path file = std::filesystem::path(ZEZIDO_FIXTURES_DIR) /
                                     std::string(path.substr(samples::kFixturesPath.size()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return samples::ServedFile{shareBytes(std::move(bytes)), "application/octet-stream"};
}

class ScenarioLoadTest : public ::testing::Test {
 protected:
  // Capabilities default to all four encoders; ScenarioLoadWithoutAac passes a set with AAC off.
  // The fakes are declared before strand_, so they exist when its factory runs.
  explicit ScenarioLoadTest(EncodeCapabilities capabilities = {.h264 = true, .vp9 = true,
                                                               .aac = true, .opus = true})
      : strand_(
            [this, capabilities] {
              WorkspaceServices services;
              services.sources = &sources_;
              services.media = &media_;
              services.clock = &clock_;
              services.capabilities = capabilities;
              return std::make_unique<Workspace>(services);
            },
            nullptr) {}

  // Finds the scenario by id and loads it through loadScenarioOffStrand, with a reader that
  // fetches each scenario file through the transport. When `missing` names a fixture, its
  // /fixtures/ path answers nothing, and the failure test expects a 404 message for it.
  void load(std::string_view id, std::optional<std::string> missing = std::nullopt) {
    const scenarios::Scenario* scenario = scenarios::findScenario(id);
    // ASSERT_NE in a void helper only leaves load, so the test goes on to its own checks.
    ASSERT_NE(scenario, nullptr);
    loadScenarioOffStrand(
        strand_, *scenario,
        [&] {
          samples::OwnOriginTransport transport(std::string(kOrigin), [&](std::string_view path) {
            if (missing && path == "/fixtures/" + *missing) return std::optional<samples::ServedFile>();
            return sampleFolder(path);
          });
          std::vector<MediaFile> files;
          for (scenarios::ScenarioFile& file :
               scenarios::scenarioFiles(*scenario, transport, kOrigin, closing_.token())) {
            files.push_back({file.name, file.mimeType, file.bytes});
          }
          return files;
        },
        closing_.token());
  }

  template <class Read>
  auto read(Read read) {
    return strand_.call([read](Workspace& workspace) { return read(workspace); });
  }
  std::string message() {
    return read([](Workspace& workspace) { return workspace.message(); });
  }
  std::vector<WorkspaceItem> items() {
    // The lambda has no declared return type, so it returns the vector by value and the test
    // inspects a copy taken on the strand.
    return read([](Workspace& workspace) { return workspace.items(); });
  }

  FakeSources sources_;
  CountingMediaRegistry media_;
  FakeClock clock_;
  CancelSource closing_;
  WorkspaceStrand strand_;  // last: stopped before the fakes it uses
};

class ScenarioLoad : public ScenarioLoadTest {};

TEST_F(ScenarioLoad, AiSunsetLoadsOnePhotoWithItsOwnDraftAndUntouchedSettings) {
  load("ai-sunset");
  const std::vector<WorkspaceItem> loaded = items();
  // Streaming message() into the count assertion shows why a load failed.
  ASSERT_EQ(loaded.size(), 1u) << message();
  EXPECT_EQ(loaded[0].name, "City landscape.jpg");
  // The initial settings of a still image, not the resize batch's JPEG at 800 px, quality 65.
  EXPECT_NE(loaded[0].settings.format, OutputFormat::kJpg);
  EXPECT_NE(loaded[0].settings.width, 800);
  EXPECT_NE(loaded[0].settings.quality, 65);
  read([&](Workspace& workspace) {
    EXPECT_EQ(workspace.fileAssistDrafts().at(loaded[0].id), "Replace the sky with a sunset.");
    EXPECT_TRUE(workspace.batchAssistDraft().ids.empty());
    EXPECT_EQ(workspace.selected(), std::vector<std::string>{loaded[0].id});
    EXPECT_FALSE(workspace.busy());
    return 0;
  });
  EXPECT_EQ(message(),
            "Loaded 1/1 files: Give one outdoor photo a sunset sky. Run the suggested sunset "
            "request. Review the upload before confirming, then compare the edit with the "
            "original. What to check: The edited output appears in the comparison window. You can "
            "zoom in and keep it as a new version.");
}

TEST_F(ScenarioLoad, AiOptimizeLoadsThreePhotosWithTheBatchDraft) {
  load("ai-optimize");
  const std::vector<WorkspaceItem> loaded = items();
  ASSERT_EQ(loaded.size(), 3u) << message();
  read([&](Workspace& workspace) {
    const BatchAssistDraft& draft = workspace.batchAssistDraft();
    EXPECT_EQ(draft.prompt,
              "Optimize these images for under 250 KB each. Keep the original dimensions.");
    EXPECT_EQ(draft.ids, (std::vector<std::string>{loaded[0].id, loaded[1].id, loaded[2].id}));
    EXPECT_TRUE(workspace.fileAssistDrafts().empty());
    EXPECT_TRUE(workspace.batchEditorShown());
    return 0;
  });
  EXPECT_EQ(loaded[2].name, "City transparent badge.png");
  EXPECT_EQ(loaded[2].inputFormat, "PNG");
}

TEST_F(ScenarioLoad, SquareYieldsCoverJpegsOf512AtQuality65) {
  load("square");
  const std::vector<WorkspaceItem> loaded = items();
  ASSERT_EQ(loaded.size(), 3u) << message();
  for (const WorkspaceItem& item : loaded) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(item.settings.format, OutputFormat::kJpg);
    EXPECT_EQ(item.settings.quality, 65);
    EXPECT_EQ(item.settings.resizeMode, ResizeMode::kBoth);
    EXPECT_EQ(item.settings.width, 512);
    EXPECT_EQ(item.settings.height, 512);
    EXPECT_EQ(item.settings.fit, FrameFit::kCover);
  }
}

TEST_F(ScenarioLoad, GifTrimsTheFiveSecondVideoFromHalfASecondToThreeAndAHalf) {
  load("gif");
  const std::vector<WorkspaceItem> loaded = items();
  ASSERT_EQ(loaded.size(), 1u) << message();
  EXPECT_NEAR(loaded[0].duration, 5, 0.1);
  EXPECT_EQ(loaded[0].settings.format, OutputFormat::kGif);
  // The trim runs from 0.5 to 3.5 and the cursor starts at the trim's start.
  EXPECT_EQ(loaded[0].settings.start, 0.5);
  EXPECT_EQ(loaded[0].settings.end, 3.5);
  EXPECT_EQ(loaded[0].cursor, 0.5);
  ASSERT_TRUE(loaded[0].settings.layers);
  EXPECT_EQ(loaded[0].settings.layers->size(), 1u);
}

TEST_F(ScenarioLoad, MixedYieldsTwoPhotosTheVideoAndTheMelody) {
  load("mixed");
  const std::vector<WorkspaceItem> loaded = items();
  ASSERT_EQ(loaded.size(), 4u) << message();
  EXPECT_EQ(loaded[0].kind, ItemKind::kImage);
  EXPECT_EQ(loaded[1].kind, ItemKind::kImage);
  EXPECT_EQ(loaded[2].kind, ItemKind::kVideo);
  EXPECT_EQ(loaded[3].kind, ItemKind::kAudio);
  // The first two items are the photos; each gets JPEG at 800 px width and quality 65 while
  // keeping its own source size, 1200×800 and 600×900.
  for (int i : {0, 1}) {
    EXPECT_EQ(loaded[static_cast<std::size_t>(i)].settings.format, OutputFormat::kJpg);
    EXPECT_EQ(loaded[static_cast<std::size_t>(i)].settings.width, 800);
    EXPECT_EQ(loaded[static_cast<std::size_t>(i)].settings.quality, 65);
  }
  EXPECT_EQ(loaded[0].width, 1200);
  EXPECT_EQ(loaded[0].height, 800);
  EXPECT_EQ(loaded[1].width, 600);
  EXPECT_EQ(loaded[1].height, 900);
  EXPECT_EQ(loaded[3].name, "Generated stereo melody.wav");
  EXPECT_EQ(loaded[3].audioChannels, 2);
  EXPECT_EQ(loaded[3].audioRate, 48000);
}

TEST_F(ScenarioLoad, ImagesGifTakesOverItsSequence) {
  load("images-gif");
  ASSERT_EQ(items().size(), 3u) << message();
  read([](Workspace& workspace) {
    EXPECT_EQ(workspace.sequence().seconds, 0.75);
    return 0;
  });
}

// With the badge fixture withheld, the whole scenario fails: the queue stays empty, the message
// names the file with its 404, and the workspace is not left busy.
TEST_F(ScenarioLoad, AMissingSampleFileStopsTheScenarioBeforeAnythingIsAdded) {
  load("square", "sample-image-3.png");
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(message(),
            "Could not load scenario: Error: Fixture unavailable: City transparent badge.png (404)");
  EXPECT_FALSE(read([](Workspace& workspace) { return workspace.busy(); }));
}

class ScenarioLoadWithoutAac : public ScenarioLoadTest {
 protected:
  ScenarioLoadWithoutAac() : ScenarioLoadTest({.h264 = true, .vp9 = true, .aac = false, .opus = true}) {}
};

// With AAC off, every file in the audio scenario gets OGG, one channel, 64000 bits per second.
TEST_F(ScenarioLoadWithoutAac, AudioPicksOggForAllThreeFiles) {
  load("audio");
  const std::vector<WorkspaceItem> loaded = items();
  ASSERT_EQ(loaded.size(), 3u) << message();
  for (const WorkspaceItem& item : loaded) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(item.settings.format, OutputFormat::kOgg);
    EXPECT_EQ(item.settings.audioChannels, 1);
    EXPECT_EQ(item.settings.audioBitrate, 64'000);
  }
}

class CatalogueSampleLoad : public ScenarioLoadTest {};

TEST_F(CatalogueSampleLoad, EveryShippedSampleIsTakenInUnderItsFileName) {
  // Only samples with an empty url are loaded, each into the same workspace, with room passed from
  // addCatalogueSampleOffStrand to loadCatalogueSample. Each load must leave an empty message and
  // add a last item named after the sample's filename.
  for (const samples::Sample& sample : samples::sampleCatalogue()) {
    if (!sample.url.empty()) continue;
    SCOPED_TRACE(std::string(sample.id));
    addCatalogueSampleOffStrand(
        strand_,
        [&](std::int64_t room) {
          samples::OwnOriginTransport transport(std::string(kOrigin), sampleFolder);
          samples::LoadedSample loaded =
              samples::loadCatalogueSample(transport, sample.id, kOrigin, room, {});
          return MediaFile{loaded.name, loaded.mimeType, loaded.bytes};
        },
        closing_.token());
    EXPECT_EQ(message(), "");
    ASSERT_FALSE(items().empty());
    EXPECT_EQ(items().back().name, sample.filename);
  }
  // The same sample can be added twice.
  const std::size_t before = items().size();
  // Adding "music" a second time grows the queue by exactly one, so a repeated sample is not
  // merged away.
  addCatalogueSampleOffStrand(
      strand_,
      [&](std::int64_t room) {
        samples::OwnOriginTransport transport(std::string(kOrigin), sampleFolder);
        samples::LoadedSample loaded =
            samples::loadCatalogueSample(transport, "music", kOrigin, room, {});
        return MediaFile{loaded.name, loaded.mimeType, loaded.bytes};
      },
      closing_.token());
  EXPECT_EQ(items().size(), before + 1);
}

TEST_F(CatalogueSampleLoad, AFailureIsTheMessageWithoutAKind) {
  // The test expects loadCatalogueSample to fail for this id, so the empty MediaFile is never
  // added. rfind at position 0 is a prefix test: the message must start with the given text,
  // whatever follows.
  addCatalogueSampleOffStrand(
      strand_,
      [&](std::int64_t room) -> MediaFile {
        samples::OwnOriginTransport transport(std::string(kOrigin), sampleFolder);
        samples::loadCatalogueSample(transport, "maximus", kOrigin, room, {});
        return {};
      },
      closing_.token());
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(message().rfind("Could not add Are You Not Entertained? · Tenor. Could not open this link.", 0), 0u)
      << message();
}

}  // namespace
}  // namespace zezido::workspace
