/*
 * Checks the scenario catalogue and its operations against fixed expectations: the order and tags
 * of the catalogue, each scenario's file plan, fetching through a fake transport, and the settings
 * configureScenario writes onto hand-built items. The helpers turn ids and file lists into values
 * that compare directly. FakeOrigin wraps OwnOriginTransport so that every fixture except one
 * chosen name is served as three bytes, and it records each address asked for. item() builds items
 * with neutral defaults, so each configure case sees only what its scenario changes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "engine/common/error.h"
#include "engine/layers/layer.h"
#include "sources_output/samples/catalogue.h"
#include "sources_output/scenarios/scenarios.h"

namespace zezido::scenarios {
namespace {

// Throws rather than returning null, so a mistyped id fails the test with the id in the message
// instead of dereferencing a null pointer.
const Scenario& scenario(std::string_view id) {
  const Scenario* found = findScenario(id);
  if (found == nullptr) throw std::logic_error("no scenario " + std::string(id));
  return *found;
}

// Keeps only the names the files are loaded under, so the plan comparisons ignore MIME types and
// fixture names.
std::vector<std::string> names(const std::vector<ScenarioFile>& files) {
  std::vector<std::string> out;
  for (const ScenarioFile& file : files) out.push_back(file.name);
  return out;
}

TEST(ScenariosTest, TheCatalogueHoldsFifteenScenariosWithKnownTags) {
  const std::vector<std::string_view> order = {
      "catalog", "ai-optimize", "ai-sunset", "ai-batch-sunset", "square", "images-gif",
      "batch-video", "gif", "social", "audio", "strip-audio", "replace-audio", "extract",
      "captions", "mixed"};
  // ASSERT rather than EXPECT, so the index loop below never reads past the end of scenarios()
  // when the counts differ.
  ASSERT_EQ(scenarios().size(), order.size());
  const std::set<std::string_view> tags = {"Batch", "Resize", "Free AI", "Premium AI",
                                           "Image editing", "Crop", "GIF", "Video", "Layers",
                                           "Audio", "Subtitles", "Mixed media"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Scenario& s = scenarios()[i];
    EXPECT_EQ(s.id, order[i]);
    // A tag outside the known set fails here, naming both the scenario and the tag; a new tag must
    // be added to the set above.
    for (std::string_view tag : s.features) EXPECT_TRUE(tags.count(tag)) << s.id << " " << tag;
  }
  EXPECT_EQ(scenario("ai-optimize").assistPrompt,
            "Optimize these images for under 250 KB each. Keep the original dimensions.");
  EXPECT_EQ(scenario("ai-batch-sunset").assistPrompt, "Replace the sky with a sunset.");
  ASSERT_TRUE(scenario("images-gif").sequence);
  EXPECT_EQ(scenario("images-gif").sequence->seconds, 0.75);
  // A renamed catalogue id that kFeaturedScenarios still lists fails here.
  for (std::string_view featured : kFeaturedScenarios) EXPECT_TRUE(findScenario(featured));
}

TEST(ScenariosTest, FilesFollowTheScenarioMedia) {
  struct Case {
    std::string_view id;
    std::vector<std::string> expected;
  };
  // Order counts, because the plan lists files in load order: for example, mixed lists two photos,
  // then the video, then the generated WAV.
  const std::vector<Case> cases = {
      {"ai-sunset", {"City landscape.jpg"}},
      {"ai-batch-sunset", {"City landscape.jpg", "City portrait.jpg"}},
      {"square", {"City landscape.jpg", "City portrait.jpg", "City transparent badge.png"}},
      {"batch-video",
       {"City towers camera footage.mp4", "City towers close-up footage.mp4",
        "City towers stream footage.mp4"}},
      {"audio", {"Tabla loop music.mp3", "Generated stereo melody.wav", "Generated mono tone.wav"}},
      {"mixed", {"City landscape.jpg", "City portrait.jpg", "City towers camera footage.mp4",
                 "Generated stereo melody.wav"}},
      {"captions", {"City towers camera footage.mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    EXPECT_EQ(names(scenarioFilePlan(scenario(c.id))), c.expected);
  }
}

// Serves every fixture but the one named `missing` (404), each as a few bytes.
class FakeOrigin final : public samples::MediaTransport {
 public:
  // With an empty name the missing path is "/fixtures/", which no fixture path equals, so every
  // fixture is served.
  explicit FakeOrigin(std::string missing) : missing_(std::move(missing)) {}
  std::unique_ptr<samples::MediaResponse> open(const std::string& address,
                                               const CancelToken& cancel) override {
    // Records each address before serving it, so the test can check which files were fetched and
    // in what order; generated files never show up here.
    requested.push_back(address);
    samples::OwnOriginTransport inner("http://o", [this](std::string_view path) {
      if (path == "/fixtures/" + missing_) return std::optional<samples::ServedFile>();
      return std::optional<samples::ServedFile>(
          samples::ServedFile{std::make_shared<const Bytes>(Bytes{1, 2, 3}), "x/y"});
    });
    return inner.open(address, cancel);
  }
  std::vector<std::string> requested;

 private:
  std::string missing_;
};

TEST(ScenariosTest, FilesAreFetchedFromTheSampleFolderOrGenerated) {
  FakeOrigin origin("");
  // Mixed has four files but makes only three requests, because its WAV is generated rather than
  // fetched.
  const std::vector<ScenarioFile> files = scenarioFiles(scenario("mixed"), origin, "http://o", {});
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(origin.requested, (std::vector<std::string>{"http://o/fixtures/sample-image-1.jpg",
                                                        "http://o/fixtures/sample-image-2.jpg",
                                                        "http://o/fixtures/city-traffic.mp4"}));
  EXPECT_EQ(files[0].mimeType, "image/jpeg");
  EXPECT_EQ(files[2].mimeType, "video/mp4");
  EXPECT_EQ(files[3].mimeType, "audio/wav");
  ASSERT_TRUE(files[3].bytes);
  // A canonical WAV header alone is 44 bytes, so a larger size shows the generated tone holds
  // samples.
  EXPECT_GT(files[3].bytes->size(), 44u);
  // A missing sample stops the whole list.
  FakeOrigin gap("sample-image-2.jpg");
  try {
    scenarioFiles(scenario("square"), gap, "http://o", {});
    ADD_FAILURE() << "loaded";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.printed(), "Error: Fixture unavailable: City portrait.jpg (404)");
  }
}

// Images start as PNG and all other kinds as MP4, with the trim spanning the whole duration and
// quality at 75, so any change made by configureScenario can be detected.
ScenarioItem item(std::string kind, double duration) {
  ScenarioItem out;
  out.kind = std::move(kind);
  out.duration = duration;
  out.settings.format = out.kind == "image" ? OutputFormat::kPng : OutputFormat::kMp4;
  out.settings.start = 0;
  out.settings.end = duration;
  out.settings.quality = 75;
  return out;
}

TEST(ScenariosTest, ConfigureSetsEachScenariosSettings) {
  {
    SCOPED_TRACE("square: cover JPEGs of 512 x 512 at quality 65");
    std::vector<ScenarioItem> items = {item("image", 0), item("image", 0), item("image", 0)};
    // Passing an audio format shows that it does not affect a scenario made of images only.
    configureScenario(scenario("square"), items, OutputFormat::kM4a);
    for (const ScenarioItem& i : items) {
      EXPECT_EQ(i.settings.format, OutputFormat::kJpg);
      EXPECT_EQ(i.settings.quality, 65);
      EXPECT_EQ(i.settings.resizeMode, ResizeMode::kBoth);
      EXPECT_EQ(i.settings.width, 512);
      EXPECT_EQ(i.settings.height, 512);
      EXPECT_EQ(i.settings.fit, FrameFit::kCover);
    }
  }
  {
    SCOPED_TRACE("ai-sunset leaves its image untouched");
    std::vector<ScenarioItem> items = {item("image", 0)};
    const ConversionSettings before = items[0].settings;
    configureScenario(scenario("ai-sunset"), items, std::nullopt);
    // Compares the settings as a whole, so no rule may touch this scenario's image.
    EXPECT_EQ(items[0].settings, before);
  }
  {
    SCOPED_TRACE("gif: 0.5 to 3.5 s of the 5 s video, position 0.5, a headline");
    // The trim of 0.5 to 3.5 s is set, and the cursor moves to the trim start. The headline layer
    // ends at 5, the item's duration, not at the trim end.
    std::vector<ScenarioItem> items = {item("video", 5)};
    configureScenario(scenario("gif"), items, std::nullopt);
    const ConversionSettings& s = items[0].settings;
    EXPECT_EQ(s.format, OutputFormat::kGif);
    EXPECT_EQ(s.start, 0.5);
    EXPECT_EQ(s.end, 3.5);
    EXPECT_EQ(items[0].cursor, 0.5);
    EXPECT_EQ(s.width, 400);
    EXPECT_EQ(s.gifFps, 10);
    EXPECT_EQ(s.gifColors, 128);
    const std::vector<layers::Layer> added = layers::layersOf(s);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].kind, layers::LayerKind::kText);
    EXPECT_EQ(added[0].text, "A moment in the city");
    EXPECT_EQ(added[0].end, 5);
  }
  {
    SCOPED_TRACE("gif and social end at the duration of a shorter video");
    // A 2 s video gets an end of 2 instead of 3.5, and a 9 s video under social gets an end of 4.
    std::vector<ScenarioItem> gif = {item("video", 2)};
    configureScenario(scenario("gif"), gif, std::nullopt);
    EXPECT_EQ(gif[0].settings.end, 2);
    std::vector<ScenarioItem> social = {item("video", 9)};
    configureScenario(scenario("social"), social, std::nullopt);
    EXPECT_EQ(social[0].settings.end, 4);
    EXPECT_EQ(social[0].settings.fit, FrameFit::kCover);
    EXPECT_EQ(social[0].settings.height, 640);
    EXPECT_EQ(social[0].settings.quality, 60);
  }
  {
    SCOPED_TRACE("audio: the given format, else wav; mono at 64 kb/s");
    struct Case {
      std::optional<OutputFormat> given;
      OutputFormat expected;
    };
    // These three cases mirror the header's rule: the given format is used when present, and a
    // missing one falls back to WAV.
    for (const Case& c : {Case{OutputFormat::kOgg, OutputFormat::kOgg},
                          Case{OutputFormat::kM4a, OutputFormat::kM4a},
                          Case{std::nullopt, OutputFormat::kWav}}) {
      std::vector<ScenarioItem> items = {item("audio", 10), item("audio", 6), item("audio", 6)};
      configureScenario(scenario("audio"), items, c.given);
      for (const ScenarioItem& i : items) {
        EXPECT_EQ(i.settings.format, c.expected);
        EXPECT_EQ(i.settings.audioPreset, AudioPreset::kCustom);
        EXPECT_EQ(i.settings.audioBitrate, 64'000);
        EXPECT_EQ(i.settings.audioChannels, 1);
      }
    }
    // AAC wins when both encoders are available; with neither, the result is empty.
    EXPECT_EQ(scenarioAudioFormat({.aac = false, .opus = true}), OutputFormat::kOgg);
    EXPECT_EQ(scenarioAudioFormat({.aac = true, .opus = true}), OutputFormat::kM4a);
    EXPECT_EQ(scenarioAudioFormat({}), std::nullopt);
  }
  {
    SCOPED_TRACE("replace-audio: muted, with a replacing melody layer");
    std::vector<ScenarioItem> items = {item("video", 5)};
    configureScenario(scenario("replace-audio"), items, std::nullopt);
    EXPECT_EQ(items[0].settings.mute, true);
    const std::vector<layers::Layer> added = layers::layersOf(items[0].settings);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(added[0].replacesSound());
    EXPECT_EQ(added[0].gain, 1);
    // The file is an optional holding a pointer, and both must be set before the size is read.
    ASSERT_TRUE(added[0].file && *added[0].file);
    EXPECT_GT((*added[0].file)->size(), 44u);
    // The added layer must also pass the same validation the layer code applies.
    EXPECT_NO_THROW(layers::validateLayers(added));
  }
  {
    SCOPED_TRACE("captions: two cues");
    std::vector<ScenarioItem> items = {item("video", 5)};
    configureScenario(scenario("captions"), items, std::nullopt);
    const std::vector<layers::Layer> added = layers::layersOf(items[0].settings);
    ASSERT_EQ(added.size(), 1u);
    ASSERT_TRUE(added[0].cues);
    ASSERT_EQ(added[0].cues->size(), 2u);
    EXPECT_EQ((*added[0].cues)[1].text, "Watch the traffic go by");
    EXPECT_EQ((*added[0].cues)[1].start, 2);
  }
  {
    SCOPED_TRACE("mixed: the two photos become 800 px JPEGs; video and sound keep theirs");
    std::vector<ScenarioItem> items = {item("image", 0), item("image", 0), item("video", 5),
                                       item("audio", 6)};
    // Copies the video's settings first, to show that mixed changes the photos but leaves the
    // video's settings equal.
    const ConversionSettings video = items[2].settings;
    configureScenario(scenario("mixed"), items, OutputFormat::kM4a);
    EXPECT_EQ(items[0].settings.width, 800);
    EXPECT_EQ(items[1].settings.format, OutputFormat::kJpg);
    EXPECT_EQ(items[2].settings, video);
  }
  // The message is built as "Loaded <accepted>/<files> files: " followed by the title, then ". "
  // and the task, then " What to check: " and the expected result.
  EXPECT_EQ(loadedMessage(scenario("ai-sunset"), 1, 1),
            "Loaded 1/1 files: Give one outdoor photo a sunset sky. Run the suggested sunset "
            "request. Review the upload before confirming, then compare the edit with the "
            "original. What to check: The edited output appears in the comparison window. You can "
            "zoom in and keep it as a new version.");
}

}  // namespace
}  // namespace zezido::scenarios
