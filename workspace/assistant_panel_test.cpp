// The assistant panel over a real workspace strand: requests typed for images, GIFs and batches,
// the history that is edited and deleted with the later requests re-applied in order, the
// ai-optimize scenario's size limits, and generative edits through a scripted service.
#include "workspace/assistant_panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "engine/common/error.h"
#include "engine/gif/gif_test_support.h"
#include "engine/image/still_codecs.h"
#include "sources_output/samples/catalogue.h"
#include "sources_output/scenarios/scenarios.h"
#include "workspace/intake_runner.h"
#include "workspace/test_fakes.h"
#include "workspace/workspace_strand.h"

namespace zezido::workspace {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeClock;
using testing::FakeSources;

// A picture with the detail of a photo: colour ramps under deterministic grain.
Bytes photoPng(int width, int height, int grain) {
  RgbaImage image(width, height);
  // The seed depends on width and grain, so the same arguments always give the same bytes, while
  // different sizes or grain give different noise; for example, width 400 and grain 40 give a seed
  // of 1217.
  std::uint32_t state = 777u + static_cast<std::uint32_t>(width + grain);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Unsigned arithmetic wraps modulo 2^32, so this step needs no masking and repeats exactly
      // on every run.
      state = state * 1664525u + 1013904223u;
      // The upper 16 bits of the state, taken modulo grain and shifted down by grain / 2, centre
      // the noise on zero: grain 40 gives −20 to 19 and grain 8 gives −4 to 3. Grain must be
      // positive, since it is the divisor.
      const int noise = static_cast<int>((state >> 16) % static_cast<std::uint32_t>(grain)) -
                        grain / 2;
      std::uint8_t* p = image.at(x, y);
      // Red ramps across the width and green down the height. At x 200 of width 400, red is 200 ×
      // 255 / 400 = 127 before noise, and the clamp keeps every channel in 0..255.
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + noise, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + noise, 0, 255));
      // Blue swings around 128 by up to 90 along x, so before noise it stays within 38..218.
      p[2] = static_cast<std::uint8_t>(
          std::clamp(128 + static_cast<int>(std::sin(x * 0.05) * 90) + noise, 0, 255));
      // Every pixel is opaque, so nothing behind the picture shows through.
      p[3] = 255;
    }
  }
  // Higher grain means more variation between neighbouring pixels. The size-limit tests use grain
  // 40 and 60, while the other image cases use 8.
  return image::encodePng(image);
}

// Every byte is 255, including alpha, which gives one flat, uniform image with nothing to separate
// from the background; the "plain background" case uses it and expects the cutout reason.
Bytes plainPng(int width, int height) {
  RgbaImage image(width, height);
  std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{255});
  return image::encodePng(image);
}

// A small animated GIF: two 64 × 48 frames.
Bytes animatedGif() {
  using gif::testing::TestFrame;
  // The frames differ, so the result is animated: frame f shifts each palette index by f.
  std::vector<TestFrame> frames;
  for (int f = 0; f < 2; ++f) {
    TestFrame frame;
    frame.width = 64;
    frame.height = 48;
    // The delay is in hundredths of a second, so each frame shows for 100 ms.
    frame.delayCentiseconds = 10;
    frame.indices.resize(64 * 48);
    for (std::size_t i = 0; i < frame.indices.size(); ++i) {
      // Indices run through four palette entries in runs of 8 pixels, for example pixel 17 of
      // frame 1 gets (2 + 1) % 4 = 3; the modulo keeps every index inside the four-entry palette
      // passed below.
      frame.indices[i] = static_cast<std::uint8_t>((i / 8 + f) % 4);
    }
    frames.push_back(frame);
  }
  return gif::testing::buildTestGif(64, 48, {0x000000, 0xff0000, 0x00ff00, 0x0000ff}, 0, frames);
}

// The bytes are moved into shared storage, so a file can be passed to the workspace without the
// test keeping its own copy.
MediaFile file(std::string name, std::string type, Bytes bytes) {
  return {std::move(name), std::move(type), shareBytes(std::move(bytes))};
}

// A scripted editing service: answers the status check with `mode` (or `statusAnswer`) and each
// edit with a PNG of the uploaded size (or `editAnswer`), recording every call.
struct ScriptedService {
  // The transport is called from job-pool threads while the test thread reads calls through
  // posts() and statusChecks(), so every access to calls and editAnswers takes this lock.
  std::mutex mutex;
  std::vector<EditServiceCall> calls;
  // The mode is reported as {"mode": …} only while statusAnswer is empty.
  std::string mode = "demo";
  std::optional<EditServiceAnswer> statusAnswer;
  // Answers are taken from the front, one per upload; once the list is empty, every upload gets
  // the default gray PNG.
  std::vector<EditServiceAnswer> editAnswers;  // used in order, then the default

  // The lambda captures this. service_ is declared before strand_ and runs_, so it is built before
  // them and destroyed after them, which keeps the pointer valid for every call they make.
  EditServiceTransport transport() {
    return [this](const EditServiceCall& call) {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      // A call that is not a post is the access check, which carries no prompt or media.
      if (!call.post) {
        if (statusAnswer) return *statusAnswer;
        const std::string body = json{{"mode", mode}}.dump();
        return EditServiceAnswer{200, "application/json", Bytes(body.begin(), body.end()), {}, false};
      }
      if (!editAnswers.empty()) {
        EditServiceAnswer answer = editAnswers.front();
        editAnswers.erase(editAnswers.begin());
        return answer;
      }
      // By default each upload, whatever its size, gets back an 8 × 6 PNG of mid-gray (128 in
      // every channel, alpha included).
      RgbaImage gray(8, 6);
      std::fill(gray.pixels.begin(), gray.pixels.end(), std::uint8_t{128});
      return EditServiceAnswer{200, "image/png", image::encodePng(gray), {}, false};
    };
  }
  std::size_t posts() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [](const EditServiceCall& c) { return c.post; }));
  }
  // Status checks are all calls minus the posts, counted under one lock so both numbers come from
  // the same list.
  std::size_t statusChecks() {
    std::lock_guard lock(mutex);
    return calls.size() - static_cast<std::size_t>(std::count_if(
                              calls.begin(), calls.end(), [](const EditServiceCall& c) {
                                return c.post;
                              }));
  }
};

class AssistantPanelTest : public ::testing::Test {
 protected:
  // The strand builds its Workspace from the fake sources, counting media registry and fake clock.
  // These members are declared before strand_, so they already exist when the factory runs.
  AssistantPanelTest()
      : strand_(
            [this] {
              WorkspaceServices services;
              services.sources = &sources_;
              services.media = &media_;
              services.clock = &clock_;
              return std::make_unique<Workspace>(services);
            },
            nullptr),
        runs_(strand_, AssistantServices{service_.transport(), "Test Studio", 50ms}) {
    // The panel starts following the workspace's scope here, once per fixture, before any test
    // step runs.
    runs_.attach();
  }

  // More than one file puts the workspace in batch mode, which is why two-file tests see the owner
  // "batch".
  std::vector<std::string> add(std::vector<MediaFile> files) {
    return addEditedVersionsOffStrand(strand_, files, files.size() > 1, closing_.token());
  }
  template <class Step>
  auto on(Step step) {
    // The step runs on the strand and its return value comes back to the test thread, so each step
    // must return something; the void-like steps return 0.
    return strand_.call([step](Workspace& workspace) { return step(workspace); });
  }
  // Types `text` into the composer and runs it, then waits until the panel is idle.
  void ask(const std::string& text) {
    // Setting the prompt and running it in one strand call means nothing else on the strand can
    // run between the two.
    on([this, text](Workspace& w) {
      runs_.setPrompt(w, text);
      runs_.runRequest(w);
      return 0;
    });
    settle();
  }
  void settle() {
    // The loop polls at most 60000 times, 1 ms apart, which bounds the wait at roughly a minute.
    for (int i = 0; i < 60000; ++i) {
      const bool idle = on([](Workspace& w) { return !w.assistantPanel().running; });
      // Idle needs both conditions: the panel has stopped running and no job is left on the pool.
      // A finished job may still have a result queued for the strand.
      if (idle && strand_.runningJobCount() == 0) {
        on([](Workspace&) { return 0; });  // the posts the jobs made have run
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    // FAIL() only returns from settle; the calling test still goes on to its next checks, which
    // then report on whatever state was reached.
    FAIL() << "the assistant never became idle";
  }
  json panel() { return on([](Workspace& w) { return assistantPanelJson(w); }); }
  AssistantPanelState state() { return on([](Workspace& w) { return w.assistantPanel(); }); }
  ConversionSettings settingsOf(const std::string& id) {
    return on([id](Workspace& w) { return w.findItem(id)->settings; });
  }
  std::vector<std::string> logDetails() {
    return on([](Workspace& w) {
      std::vector<std::string> details;
      for (const ActivityEntry& entry : w.activity()) details.push_back(entry.detail);
      return details;
    });
  }
  // The match is on a whole detail string, so a message that differs by one character or quote
  // mark is not found.
  bool logged(const std::string& detail) {
    const std::vector<std::string> details = logDetails();
    return std::find(details.begin(), details.end(), detail) != details.end();
  }

  // Members are built in declaration order and destroyed in reverse, so strand_ and runs_ are
  // built after everything the strand and the service transport point to, and destroyed before it.
  FakeSources sources_;
  CountingMediaRegistry media_;
  FakeClock clock_;
  ScriptedService service_;
  CancelSource closing_;
  WorkspaceStrand strand_;
  AssistantRuns runs_;
};

TEST_F(AssistantPanelTest, RequestsForOneItemEndAsTheirRulesSay) {
  // Each case opens its own item, types one request and looks at what the panel shows.
  struct Case {
    std::string name;
    MediaFile file;
    std::string request;
    std::string message;           // the result message
    std::size_t history = 0;       // entries afterwards
    std::string summaryPrefix;     // of the last entry, when there is one
    std::size_t previews = 0;
    bool pending = false;          // a "Premium conversion" box
    std::string pendingReason;
  };
  const Case cases[] = {
      {"size limit", file("photo.png", "image/png", photoPng(400, 300, 40)), "under 100 KB", "",
       1, "1 file · PNG → JPG · Quality 75% → "},
      {"width and format", file("wide.png", "image/png", photoPng(400, 300, 8)),
       "Could you please resize to 160px wide as JPEG?", "", 1,
       "1 file · PNG → JPG · Resize to 160 px wide"},
      {"not understood", file("photo.png", "image/png", photoPng(120, 90, 8)), "make it pop",
       "Try “under 250 KB”, “enhance lighting”, or “replace the sky with a sunset”.", 0},
      {"lighting", file("beach.png", "image/png", photoPng(120, 90, 8)), "enhance lighting",
       "Local edit ready.", 0, "", 1},
      {"plain background", file("plain.png", "image/png", plainPng(80, 60)),
       "remove the white background", "", 0, "", 0, true, std::string(kCutoutReason)},
      {"generative", file("sky.png", "image/png", photoPng(120, 90, 8)),
       "Replace the sky with a sunset.", "", 0, "", 0, true, std::string(kCloudReason)},
      {"meme on an image", file("photo.png", "image/png", photoPng(120, 90, 8)),
       "make this an animated GIF meme with the text: hello",
       "Open a video or animated GIF individually to make a GIF meme.", 0},
      {"meme on a GIF", file("clip.gif", "image/gif", animatedGif()),
       "make this an animated GIF meme with the text: hello",
       "GIF meme ready to preview. You can change the captions in Layers.", 1,
       "Animated GIF · 1 caption"},
      {"GIF crop", file("clip.gif", "image/gif", animatedGif()), "crop to square",
       "GIF framing updated.", 1, "Centered crop · "},
      {"GIF background", file("clip.gif", "image/gif", animatedGif()),
       "set background to blue",
       "GIF canvas background updated. It shows through transparent areas and padding.", 1},
      {"size limit on a GIF", file("clip.gif", "image/gif", animatedGif()), "under 250 KB",
       std::string(kNeedsImageMessage), 0},
  };
  // All cases share one workspace: the items pile up, and each editItem moves the panel to the new
  // item's scope, which tears down the previous case's panel.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A single file is added outside batch mode.
    const std::vector<std::string> ids = add({c.file});
    ASSERT_EQ(ids.size(), 1u);
    // Making the new item the current one gives the panel that item's id as its owner.
    on([id = ids.front()](Workspace& w) {
      w.editItem(id);
      return 0;
    });
    ask(c.request);
    const AssistantPanelState s = state();
    EXPECT_EQ(s.message, c.message);
    ASSERT_EQ(s.history.size(), c.history);
    if (c.history > 0) {
      // rfind with position 0 tests for a prefix, and an empty summaryPrefix always matches.
      EXPECT_EQ(s.history.back().summary.rfind(c.summaryPrefix, 0), 0u) << s.history.back().summary;
      EXPECT_EQ(s.history.back().request, c.request);
      ASSERT_EQ(s.history.back().files.size(), 1u);
      // Each history entry records, for its one file, the fields the request set.
      EXPECT_FALSE(s.history.back().files.front().fields.empty());
    }
    EXPECT_EQ(s.previews.size(), c.previews);
    EXPECT_EQ(s.pending.has_value(), c.pending);
    if (c.pending) EXPECT_EQ(s.pending->reason, c.pendingReason);
    EXPECT_TRUE(logged("Request “" + c.request + "”."));
    // The post count is cumulative over all cases, so it stays zero only if no case uploaded
    // anything.
    EXPECT_EQ(service_.posts(), 0u) << "nothing is uploaded without a confirmation";
  }
}

TEST_F(AssistantPanelTest, ASizeLimitIsMeasuredAndShownAsAppliedSettings) {
  const std::string id = add({file("photo.png", "image/png", photoPng(400, 300, 40))}).front();
  on([id](Workspace& w) {
    w.editItem(id);
    return 0;
  });
  ask("under 100 KB");
  const ConversionSettings settings = settingsOf(id);
  EXPECT_EQ(settings.format, OutputFormat::kJpg);
  ASSERT_TRUE(settings.quality);
  const AssistantPanelState s = state();
  ASSERT_EQ(s.applied.size(), 1u);
  // The limit is decimal: 100 KB means 100,000 bytes, matching shortSize's units.
  EXPECT_LT(s.applied.front().test.bytes, 100'000);
  EXPECT_EQ(s.applied.front().test.patch.values.quality, settings.quality);
  const json view = panel();
  EXPECT_EQ(view["applied"]["title"], "Applied settings to this file");
  EXPECT_EQ(view["applied"]["label"], "Applied settings");
  // With one file the applied line has no name. The three-file scenario below expects a string
  // name on each line.
  EXPECT_TRUE(view["applied"]["lines"][0]["name"].is_null());
  const std::string line = view["applied"]["lines"][0]["text"];
  EXPECT_NE(line.find(" · under 100 KB"), std::string::npos) << line;
  EXPECT_EQ(view["composer"]["label"], "Ask AI update");
  EXPECT_EQ(view["composer"]["text"], "") << "the draft is cleared once the request is in history";
  EXPECT_TRUE(logged("Encoding in the browser and measuring each result against the requested "
                     "settings."));
  const std::vector<std::string> details = logDetails();
  EXPECT_TRUE(std::any_of(details.begin(), details.end(), [](const std::string& d) {
    return d.rfind("photo.png → JPG, 400 × 300, ", 0) == 0;
  }));

  // A limit no quality can meet reports so and changes nothing.
  ask("under 1 KB as png");
  EXPECT_EQ(settingsOf(id), settings);
  const AssistantPanelState after = state();
  ASSERT_EQ(after.problems.size(), 1u);
  EXPECT_EQ(after.problems.front().message,
            "The test encodes missed the limit. Try a smaller width or a different format.");
  EXPECT_EQ(after.history.size(), 1u);
  EXPECT_EQ(panel()["problems"]["title"], "One image needs attention");
}

// The scenario's own files, read from the sample folder as the host serves it.
std::optional<samples::ServedFile> sampleFolder(std::string_view path) {
  // Only paths under the fixtures prefix are served. The rest of the path, after the prefix, is
  // joined to the fixtures directory.
  if (path.substr(0, samples::kFixturesPath.size()) != samples::kFixturesPath) return std::nullopt;
  const std::filesystem::path file = std::filesystem::path(ZEZIDO_FIXTURES_DIR) /
                                     std::string(path.substr(samples::kFixturesPath.size()));
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened is answered as not found.
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every served file gets the same generic type, whatever its extension.
  return samples::ServedFile{shareBytes(std::move(bytes)), "application/octet-stream"};
}

TEST_F(AssistantPanelTest, TheOptimizeScenarioGetsEachImageUnderItsLimitAtOriginalSize) {
  const scenarios::Scenario* scenario = scenarios::findScenario("ai-optimize");
  ASSERT_NE(scenario, nullptr);
  loadScenarioOffStrand(
      strand_, *scenario,
      [&] {
        // The transport is given sampleFolder as the way to serve files, so the scenario files
        // come from the fixtures directory.
        samples::OwnOriginTransport transport("http://127.0.0.1:9", sampleFolder);
        std::vector<MediaFile> files;
        for (scenarios::ScenarioFile& f :
             scenarios::scenarioFiles(*scenario, transport, "http://127.0.0.1:9", closing_.token())) {
          files.push_back({f.name, f.mimeType, f.bytes});
        }
        return files;
      },
      closing_.token());
  const std::vector<WorkspaceItem> items = on([](Workspace& w) { return w.items(); });
  ASSERT_EQ(items.size(), 3u);
  // The scenario leaves its request in the batch composer.
  EXPECT_EQ(panel()["composer"]["text"], std::string(scenario->assistPrompt));
  // No prompt is set here; the request run is the draft the scenario left in the batch composer,
  // as the check above shows.
  on([this](Workspace& w) {
    runs_.runRequest(w);
    return 0;
  });
  settle();
  const AssistantPanelState s = state();
  EXPECT_TRUE(s.problems.empty());
  ASSERT_EQ(s.applied.size(), 3u);
  for (const AppliedChange& change : s.applied) {
    SCOPED_TRACE(change.name);
    // Each image's measured encode must come in under 250,000 bytes.
    EXPECT_LT(change.test.bytes, 250'000);
    const ConversionSettings settings = settingsOf(change.id);
    EXPECT_EQ(settings.resizeMode, ResizeMode::kOriginal);
    EXPECT_EQ(settings.format, change.test.format);
    EXPECT_EQ(settings.quality, change.test.patch.values.quality);
    const auto item = std::find_if(items.begin(), items.end(),
                                   [&](const WorkspaceItem& i) { return i.id == change.id; });
    ASSERT_NE(item, items.end());
    // The test encode keeps the item's own dimensions, matching the original resize mode checked
    // above.
    EXPECT_EQ(change.test.width, item->width);
    EXPECT_EQ(change.test.height, item->height);
  }
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history.front().summary.rfind("3 files · ", 0), 0u);
  EXPECT_NE(s.history.front().summary.find(" · under 250 KB"), std::string::npos);
  const json view = panel();
  EXPECT_EQ(view["applied"]["title"], "Applied settings to 3 images");
  EXPECT_TRUE(view["applied"]["lines"][0]["name"].is_string());
}

TEST_F(AssistantPanelTest, EditingOrDeletingARequestReappliesTheLaterOnesInOrder) {
  const std::string id = add({file("clip.gif", "image/gif", animatedGif())}).front();
  on([id](Workspace& w) {
    w.editItem(id);
    return 0;
  });
  // The settings are captured before any request, so that deleting the whole history can be
  // checked against them.
  const ConversionSettings original = settingsOf(id);
  ask("crop to square");
  ask("zoom in");
  ask("set background to blue");
  ASSERT_EQ(state().history.size(), 3u);
  const ConversionSettings threeApplied = settingsOf(id);

  // Editing the first request re-applies all three in order.
  on([this](Workspace& w) {
    // Starting an edit loads the entry's text into the composer and changes the composer's label.
    runs_.startEdit(w, 0);
    return 0;
  });
  EXPECT_EQ(panel()["composer"]["label"], "Edit Ask Zezido request");
  EXPECT_EQ(panel()["composer"]["text"], "crop to square");
  // While an entry is being edited, the typed text replaces that entry, and the two entries after
  // it are applied again on top.
  ask("crop to 16:9");
  AssistantPanelState s = state();
  EXPECT_EQ(s.message, "Request updated. Reapplied 2 later requests in order.");
  ASSERT_EQ(s.history.size(), 3u);
  EXPECT_EQ(s.history[0].request, "crop to 16:9");
  EXPECT_EQ(s.history[1].request, "zoom in");
  EXPECT_EQ(s.history[2].request, "set background to blue");
  EXPECT_FALSE(s.editingIndex);
  const ConversionSettings edited = settingsOf(id);
  EXPECT_NE(edited, threeApplied);
  // A different crop changes the settings as a whole, but the zoom and background match because
  // the later requests were re-applied.
  EXPECT_EQ(edited.gifZoom, threeApplied.gifZoom) << "the later zoom is applied again";
  EXPECT_EQ(edited.outputBackground, threeApplied.outputBackground);

  // Deleting the middle one re-applies the last one on the settings before it.
  on([this](Workspace& w) {
    // Both calls share one strand call: the delete acts on the entry that startEdit has just
    // selected.
    runs_.startEdit(w, 1);
    runs_.deleteEntry(w);
    return 0;
  });
  settle();
  s = state();
  EXPECT_EQ(s.message, "Request deleted. Reapplied 1 later request in order.");
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(s.history[1].request, "set background to blue");
  // With "zoom in" gone, the zoom returns to its original value, while the background request,
  // replayed afterwards, still takes effect.
  EXPECT_EQ(settingsOf(id).gifZoom, original.gifZoom);
  EXPECT_EQ(settingsOf(id).outputBackground, threeApplied.outputBackground);

  // Deleting everything puts the original settings back.
  for (int k = 0; k < 2; ++k) {
    // Each pass deletes the entry at index 0 again, so two passes empty the two-entry history.
    on([this](Workspace& w) {
      runs_.startEdit(w, 0);
      runs_.deleteEntry(w);
      return 0;
    });
    settle();
  }
  EXPECT_TRUE(state().history.empty());
  EXPECT_EQ(settingsOf(id), original);
}

TEST_F(AssistantPanelTest, SettingsChangedByHandDuringAReplayApplyNothing) {
  // A larger, grainier picture gives the replay real test encodes to run on the job pool.
  const std::string id = add({file("photo.png", "image/png", photoPng(600, 450, 60))}).front();
  on([id](Workspace& w) {
    w.editItem(id);
    return 0;
  });
  ask("under 200 KB");
  ask("under 150 KB");
  ASSERT_EQ(state().history.size(), 2u);
  const ConversionSettings before = settingsOf(id);
  // The replay's test encodes run on the job pool; the hand-made change lands meanwhile.
  on([this, id](Workspace& w) {
    runs_.startEdit(w, 0);
    runs_.setPrompt(w, "under 180 KB");
    runs_.runRequest(w);
    w.applySettingsPatch(ConversionSettings{.webpLossless = true}, std::vector<std::string>{id});
    return 0;
  });
  settle();
  EXPECT_EQ(state().message,
            "The files or settings changed while requests were being reapplied. Try again.");
  // The replay is abandoned: only the hand-made change applies, and the first entry keeps its old
  // text.
  ConversionSettings expected = before;
  expected.webpLossless = true;
  EXPECT_EQ(settingsOf(id), expected);
  EXPECT_EQ(state().history[0].request, "under 200 KB");
}

TEST_F(AssistantPanelTest, GenerativeEditsWaitForConfirmationAndComeBackAsPreviews) {
  // Two files put the workspace in batch mode, so one request covers both images.
  const std::vector<std::string> ids = add({file("sky.png", "image/png", photoPng(200, 150, 8)),
                                            file("sea.png", "image/png", photoPng(160, 120, 8))});
  ASSERT_EQ(ids.size(), 2u);
  ask("Replace the sky with a sunset.");
  json view = panel();
  ASSERT_TRUE(view["premium"].is_object());
  EXPECT_EQ(view["premium"]["title"], "Premium conversion");
  EXPECT_EQ(view["premium"]["names"], "sky.png, sea.png");
  EXPECT_EQ(view["premium"]["confirmLabel"], "Run free demo");
  EXPECT_EQ(view["premium"]["status"]["lines"][0],
            "Free demo. Rails returns grayscale previews locally.");
  // Only the access check has gone out so far; no prompt or image is sent before confirmation.
  EXPECT_EQ(service_.statusChecks(), 1u);
  EXPECT_EQ(service_.posts(), 0u);
  EXPECT_TRUE(logged("Checking generative edit access. Sent only a status request, without the "
                     "prompt or media."));
  EXPECT_TRUE(logged("Editing available (demo). Waiting for upload confirmation."));

  on([this](Workspace& w) {
    runs_.confirmGenerative(w);
    return 0;
  });
  settle();
  EXPECT_EQ(service_.posts(), 2u) << "one upload per image";
  const AssistantPanelState s = state();
  EXPECT_EQ(s.message, "Grayscale demo · 2 of 2 ready");
  EXPECT_EQ(s.collapsedSummary, "2 edited previews ready to review");
  ASSERT_EQ(s.previews.size(), 2u);
  // Each preview's file name is the source name with the "-demo" suffix added before the
  // extension.
  EXPECT_EQ(s.previews[0].fileName, "sky-demo.png");
  EXPECT_TRUE(on([](Workspace& w) { return w.editedPreview().has_value(); }));
  view = panel();
  EXPECT_EQ(view["previews"]["keepLabel"], "Keep 2 versions");
  RgbaImage gray(8, 6);
  std::fill(gray.pixels.begin(), gray.pixels.end(), std::uint8_t{128});
  // The expected byte count comes from encoding the same 8 × 6 gray image that the service returns
  // by default.
  EXPECT_TRUE(logged("Received a 8 × 6 PNG preview (" +
                     std::to_string(image::encodePng(gray).size()) + " bytes)."));
  const std::vector<std::string> details = logDetails();
  EXPECT_TRUE(std::any_of(details.begin(), details.end(), [](const std::string& d) {
    return d.rfind("Submitting sky.png as source.png (200 × 150, ", 0) == 0 &&
           d.ends_with(" bytes) and prompt “Replace the sky with a sunset.”.");
  }));

  // Kept previews become new items and leave the panel.
  runs_.keepPreviews(closing_.token());
  const std::vector<WorkspaceItem> items = on([](Workspace& w) { return w.items(); });
  // The two kept previews are added after the two originals, in preview order.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2].name, "sky-demo.png");
  EXPECT_EQ(items[3].name, "sea-demo.png");
  EXPECT_TRUE(state().previews.empty());
  EXPECT_FALSE(on([](Workspace& w) { return w.editedPreview().has_value(); }));
}

TEST_F(AssistantPanelTest, TheConfirmationBoxSaysWhatAnUploadWillDo) {
  // The same item is reused by every case below; each rerun of the request replaces the previous
  // confirmation box.
  add({file("sky.png", "image/png", photoPng(200, 150, 8))});
  struct Case {
    std::string name;
    std::optional<EditServiceAnswer> status;
    std::string mode;
    json lines;
    bool alert;
    std::string confirm;
    bool confirmDisabled;
  };
  // Every scripted status answer is sent as JSON, whatever its body holds.
  const auto answer = [](int status, std::string body) {
    return EditServiceAnswer{status, "application/json", Bytes(body.begin(), body.end()), {}, false};
  };
  const Case cases[] = {
      {"openai", std::nullopt, "openai",
       {"OpenAI will receive a copy of this image (up to 1536 px per side) and your prompt.",
        "This makes one billable request through Test Studio. Usage is recorded when the "
        "provider responds."},
       false, "Confirm premium edit", false},
      {"demo", std::nullopt, "demo", {"Free demo. Rails returns grayscale previews locally."},
       false, "Run free demo", false},
      {"other mode", std::nullopt, "local", {"Generative editing is unavailable."}, true,
       "Confirm premium edit", true},
      {"error text", answer(503, R"({"error":"Provider key missing."})"), "",
       {"Provider key missing."}, true, "Confirm premium edit", true},
      {"bad status", answer(500, "oops"), "", {"Editing server returned HTTP 500."}, true,
       "Confirm premium edit", true},
      {"rate limit", answer(429, ""), "", {"The local editing server has reached its request limit."},
       true, "Confirm premium edit", true},
      {"start page", EditServiceAnswer{200, "text/html", Bytes{'<', 'h', '>'}, {}, false}, "",
       {"Generative editing is unavailable."}, true, "Confirm premium edit", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is only read when no scripted status answer is set.
    service_.mode = c.mode;
    service_.statusAnswer = c.status;
    ask("Replace the sky with a sunset.");
    const json premium = panel()["premium"];
    ASSERT_TRUE(premium.is_object());
    EXPECT_EQ(premium["status"]["lines"], c.lines);
    EXPECT_EQ(premium["status"]["alert"], c.alert);
    EXPECT_EQ(premium["confirmLabel"], c.confirm);
    EXPECT_EQ(premium["confirmDisabled"], c.confirmDisabled);
    EXPECT_EQ(premium["reason"], std::string(kCloudReason));
  }
  EXPECT_EQ(service_.posts(), 0u);
}

TEST_F(AssistantPanelTest, ARateLimitedBatchPausesAndStopEndsTheRemainingEdits) {
  add({file("a.png", "image/png", photoPng(60, 40, 8)), file("b.png", "image/png", photoPng(60, 40, 8)),
       file("c.png", "image/png", photoPng(60, 40, 8))});
  // The first edit succeeds, the second is rate limited, and the pause is stopped.
  RgbaImage gray(4, 4);
  // The first upload succeeds with a 4 × 4 image and the second is rate limited. The third is
  // never scripted, because the stop comes first.
  service_.editAnswers = {EditServiceAnswer{200, "image/png", image::encodePng(gray), {}, false},
                          EditServiceAnswer{429, "application/json", {}, {}, false}};
  ask("Replace the sky with a sunset.");
  const AssistantServices slow{service_.transport(), "Test Studio", 60s};
  // This second handle shares the strand and the workspace's panel state, but its pause is a full
  // minute, long enough for the test to stop it during the pause.
  AssistantRuns runs(strand_, slow);  // a panel handle whose pause lasts the full minute
  on([&runs](Workspace& w) {
    runs.confirmGenerative(w);
    return 0;
  });
  // The loop polls for the paused progress text for up to about 20 seconds.
  for (int i = 0; i < 20000; ++i) {
    if (on([](Workspace& w) {
          return w.assistantPanel().progress ==
                 "Paused for the local server limit. Resuming in about a minute…";
        })) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(panel()["stop"].is_object());
  on([&runs](Workspace& w) {
    runs.stopEdits(w);
    return 0;
  });
  settle();
  // One image is ready; the rate-limited image and the one never sent count as the two stopped.
  EXPECT_EQ(state().message, "Grayscale demo · 1 of 3 ready · 2 stopped before submission");
  // Two posts went out: the successful one and the one that was rate limited.
  EXPECT_EQ(service_.posts(), 2u);
}

TEST_F(AssistantPanelTest, AnotherScopeTearsThePanelDown) {
  const std::vector<std::string> ids = add({file("a.png", "image/png", photoPng(120, 90, 8)),
                                            file("b.png", "image/png", photoPng(120, 90, 8))});
  ask("enhance lighting");
  EXPECT_EQ(state().previews.size(), 2u);
  EXPECT_EQ(state().message, "2 local previews ready.");
  // With two files added, the workspace is in batch mode and the panel is owned by "batch".
  EXPECT_EQ(state().owner, "batch");
  on([id = ids.front()](Workspace& w) {
    // Opening one item moves the scope to it, which discards the batch panel's previews, message
    // and edited preview.
    w.editItem(id);
    return 0;
  });
  const AssistantPanelState s = state();
  EXPECT_EQ(s.owner, ids.front());
  EXPECT_TRUE(s.previews.empty());
  EXPECT_TRUE(s.message.empty());
  EXPECT_FALSE(on([](Workspace& w) { return w.editedPreview().has_value(); }));
  // Typing discards a local edit's previews.
  ask("enhance lighting");
  EXPECT_EQ(state().previews.size(), 1u);
  on([this](Workspace& w) {
    // Any change to the composer text clears the local edit's previews.
    runs_.setPrompt(w, "enhance");
    return 0;
  });
  EXPECT_TRUE(state().previews.empty());
}

TEST(AssistantTexts, ShortSizesAndChangeDescriptions) {
  EXPECT_EQ(shortSize(250'000), "250 KB");
  EXPECT_EQ(shortSize(1'500'000), "1.5 MB");
  EXPECT_EQ(shortSize(123'456), "123.46 KB");
  // Values above a megabyte stay in MB, with thousands separators: 12,345,678,901 bytes reads as
  // 12,345.68 MB.
  EXPECT_EQ(shortSize(12'345'678'901), "12,345.68 MB");

  AppliedChange change;
  change.before.format = OutputFormat::kPng;
  change.before.resizeMode = ResizeMode::kWidth;
  change.before.width = 640;
  change.test.patch.values.format = OutputFormat::kJpg;
  change.test.patch.values.resizeMode = ResizeMode::kOriginal;
  change.test.patch.values.quality = 85;
  change.test.target = 250'000;
  // With before.quality left at its default, the description shows 75%. Going from a 640 px width
  // to the original mode reads as keeping the original dimensions.
  EXPECT_EQ(changeDescription(change), "PNG → JPG · Keep original dimensions · Quality 75% → 85%");
  AppliedChange same;
  same.before.format = OutputFormat::kJpg;
  same.before.quality = 60;
  same.test.patch.values.format = OutputFormat::kJpg;
  same.test.patch.values.quality = 60;
  // The same format and quality before and after produce no change list, only this fixed phrase.
  EXPECT_EQ(changeDescription(same), "Current settings already match");
  EXPECT_EQ(settingsSummary({change, change}),
            "2 files · PNG → JPG · Keep original dimensions · Quality 75% → 85% · under 250 KB");
  // The descriptions differ, so the summary falls back to the generic text and has no limit
  // suffix.
  EXPECT_EQ(settingsSummary({change, same}), "2 files · Export settings updated");
}

}  // namespace
}  // namespace zezido::workspace
