/*
 * Tests pin down the layer record's contract: the defaults and id shape from newLayerBase, JSON
 * reading and writing with absent fields kept absent, the per-field read failures, layers stored
 * in settings, the order in which validateLayers reports its rules, and the nine anchor positions.
 * Three helpers build valid text, image and audio layers over [0, 10). Each validation case starts
 * from all three and changes one or two fields, so each expected message comes from that change
 * alone.
 */
#include "engine/layers/layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <cctype>

#include <nlohmann/json.hpp>

#include "engine/common/error_test_support.h"

namespace zezido::layers {
namespace {

using nlohmann::json;

// Non-finite values must fail the range checks: a NaN gain and an infinite end are both refused
// below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Anchored at bottom-center, so its x and y are ignored; the "anchored ignores x" case sets x to
// 500 and still passes.
Layer textLayer() {
  Layer layer = newLayerBase(10);
  layer.kind = LayerKind::kText;
  layer.text = "Hello";
  layer.size = 6;
  layer.anchor = "bottom-center";
  return layer;
}

// Left unanchored, so it sits at the free position x 50, y 90 from newLayerBase; it carries no
// file, and the valid case shows validation does not ask for one.
Layer imageLayer() {
  Layer layer = newLayerBase(10);
  layer.kind = LayerKind::kImage;
  layer.width = 25;
  return layer;
}

// Keeps the base x, y and opacity, which validation skips for audio.
Layer audioLayer() {
  Layer layer = newLayerBase(10);
  layer.kind = LayerKind::kAudio;
  layer.gain = 0.5;
  layer.offset = 0;
  return layer;
}

TEST(LayerRecordTest, NewLayerBaseHoldsTheCommonDefaults) {
  const Layer a = newLayerBase(7.5);
  EXPECT_EQ(a.enabled, true);
  EXPECT_EQ(a.start, 0);
  EXPECT_EQ(a.end, 7.5);
  EXPECT_EQ(a.x, 50);
  EXPECT_EQ(a.y, 90);
  EXPECT_EQ(a.opacity, 1);
  EXPECT_FALSE(a.anchor.has_value());
  ASSERT_TRUE(a.id.has_value());
  const std::string& id = *a.id;
  // 32 hex digits and 4 dashes; the dashes at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12.
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i]))) << id;
  }
  // Index 14 opens the third group, which holds the version digit.
  EXPECT_EQ(id[14], '4');  // version 4
  // Index 19 opens the fourth group; 8, 9, a and b are the hex digits whose top two bits are 10.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // variant 10
  EXPECT_NE(a.id, newLayerBase(7.5).id);
}

TEST(LayerRecordTest, JsonRoundTripKeepsAbsentAndPresentApart) {
  Layer full = textLayer();
  // Padding 0 and shadow false are falsy but present, so they must still be written.
  full.padding = 0;
  full.color = "#ff00aa";
  full.shadow = false;
  full.outline = true;
  full.memeCaption = false;
  full.name = "Caption";
  full.opacity = 0.25;
  const json written = layerToJson(full);
  EXPECT_EQ(written.at("kind"), "text");
  EXPECT_EQ(written.at("padding"), 0);
  EXPECT_EQ(written.at("shadow"), false);
  EXPECT_FALSE(written.contains("width"));  // absent stays absent
  // Dumping and parsing makes the comparison go through JSON text.
  EXPECT_EQ(layerFromJson(json::parse(written.dump())), full);

  Layer image = imageLayer();
  image.file = shareBytes(Bytes{0, 1, 2, 250, 251, 252, 253});
  const json imageJson = layerToJson(image);
  // Seven bytes are two full three-byte groups plus one byte, so 8 + 4 characters, the last group
  // ending in two '=' signs.
  EXPECT_EQ(imageJson.at("file"), "AAEC+vv8/Q==");
  EXPECT_EQ(layerFromJson(imageJson), image);
  // A data URL reads as its bytes.
  json asUrl = imageJson;
  // The data URL's header is skipped, giving the same seven bytes.
  asUrl["file"] = "data:image/png;base64,AAEC+vv8/Q==";
  EXPECT_EQ(layerFromJson(asUrl), image);

  Layer subtitles = newLayerBase(4);
  subtitles.kind = LayerKind::kSubtitles;
  // The cues meet at 1.5 and the second text holds a line break; both must come back unchanged.
  subtitles.cues = std::vector<SubtitleCue>{{0, 1.5, "One"}, {1.5, 3, "Two\nlines"}};
  EXPECT_EQ(layerFromJson(layerToJson(subtitles)), subtitles);

  // Only the kind is required; null reads as absent.
  const Layer bare = layerFromJson(json{{"kind", "audio"}, {"anchor", nullptr}});
  EXPECT_EQ(bare.kind, LayerKind::kAudio);
  EXPECT_FALSE(bare.anchor.has_value());
  EXPECT_FALSE(bare.enabled.has_value());
  EXPECT_TRUE(bare.isEnabled());
  // Absent fields are left out when writing, so only the kind is written back.
  EXPECT_EQ(layerToJson(bare), (json{{"kind", "audio"}}));
}

// Each message names its field: a missing kind and an unknown kind give different texts, and
// neither the string "6" nor the number 1 is taken as a number or a boolean.
TEST(LayerRecordTest, JsonOfTheWrongShapeIsRefusedByField) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"text", "x"}}, "Invalid layer field \"kind\": expected \"text\", \"image\", \"subtitles\" or \"audio\"."},
      {json{{"kind", "video"}}, "Invalid layer field \"kind\": unknown value \"video\"."},
      {json{{"kind", "text"}, {"size", "6"}}, "Invalid layer field \"size\": expected a number."},
      {json{{"kind", "text"}, {"shadow", 1}}, "Invalid layer field \"shadow\": expected true or false."},
      {json{{"kind", "image"}, {"file", "@@"}}, "Invalid layer field \"file\": expected base64 text."},
      {json{{"kind", "subtitles"}, {"cues", json::array({1})}}, "Invalid layer field \"cues\": expected a list of cues."},
  };
  for (const auto& [in, message] : cases) {
    SCOPED_TRACE(in.dump());
    EXPECT_EQ(failureOf([&] { layerFromJson(in); }), message);
  }
}

// Default settings hold no layers; setLayers keeps the order, so the audio layer is element 1 of
// the stored array.
TEST(LayerRecordTest, SettingsCarryTypedLayersAsJson) {
  ConversionSettings settings;
  EXPECT_TRUE(layersOf(settings).empty());
  setLayers(settings, {textLayer(), audioLayer()});
  ASSERT_TRUE(settings.layers.has_value());
  EXPECT_EQ(settings.layers->at(1).at("kind"), "audio");
  const std::vector<Layer> back = layersOf(settings);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].text, "Hello");
  EXPECT_EQ(back[1].gain, 0.5);
  EXPECT_TRUE(hasEnabledVisual(back));
  EXPECT_TRUE(hasEnabledAudio(back));
}

TEST(ValidateLayersTest, FailsWithTheFirstBrokenRule) {
  struct Case {
    const char* what;
    std::function<void(std::vector<Layer>&)> change;
    std::string message;
  };
  // failureOf gives this text when the call does not fail.
  const std::string ok = "(no failure)";
  // The 12-layer limit is inclusive, and copies made by resize share one id yet pass, so ids need
  // not be unique. Disabled layers are checked too. The anchor is checked before padding, so a bad
  // anchor hides padding 30; padding 0 and 25 both pass, even on the free-position image. Turning
  // the image into subtitles fails on its missing size.
  const std::vector<Case> cases = {
      {"valid text, image and audio", [](auto&) {}, ok},
      {"13 layers", [](auto& l) { l.resize(13, textLayer()); }, "Use at most 12 layers."},
      {"12 layers", [](auto& l) { l.resize(12, textLayer()); }, ok},
      {"end equal to start, even disabled",
       [](auto& l) { l[0].end = l[0].start; l[0].enabled = false; },
       "Layer end must be after its start."},
      {"negative start", [](auto& l) { l[1].start = -0.1; }, "Layer end must be after its start."},
      {"infinite end", [](auto& l) { l[1].end = kInf; }, "Layer end must be after its start."},
      {"missing start", [](auto& l) { l[1].start.reset(); }, "Layer end must be after its start."},
      {"gain above 2", [](auto& l) { l[2].gain = 2.01; }, "Invalid audio layer volume or offset."},
      {"gain NaN", [](auto& l) { l[2].gain = kNaN; }, "Invalid audio layer volume or offset."},
      {"negative offset", [](auto& l) { l[2].offset = -1; }, "Invalid audio layer volume or offset."},
      {"audio layer needs no position", [](auto& l) { l[2].x = 500; l[2].opacity = 9; }, ok},
      {"unknown anchor", [](auto& l) { l[0].anchor = "center"; }, "Choose a valid layer position."},
      {"anchor before padding", [](auto& l) { l[0].anchor = "top"; l[0].padding = 30; },
       "Choose a valid layer position."},
      {"padding 25.5", [](auto& l) { l[0].padding = 25.5; }, "Layer padding must be 0–25%."},
      {"padding 0 and 25", [](auto& l) { l[0].padding = 0; l[1].padding = 25; }, ok},
      {"opacity above 1", [](auto& l) { l[0].opacity = 1.5; }, "Invalid layer position or opacity."},
      {"free x above 100", [](auto& l) { l[1].x = 101; }, "Invalid layer position or opacity."},
      {"free y missing", [](auto& l) { l[1].y.reset(); }, "Invalid layer position or opacity."},
      {"anchored ignores x", [](auto& l) { l[0].x = 500; }, ok},
      {"image width 0.5", [](auto& l) { l[1].width = 0.5; }, "Image width must be 1–100%."},
      {"image width missing", [](auto& l) { l[1].width.reset(); }, "Image width must be 1–100%."},
      {"text size 31", [](auto& l) { l[0].size = 31; }, "Text size must be 1–30% of frame height."},
      {"subtitles need a size", [](auto& l) { l[1].kind = LayerKind::kSubtitles; },
       "Text size must be 1–30% of frame height."},
      {"first layer's rule wins", [](auto& l) { l[0].size = 31; l[1].end = 0; },
       "Text size must be 1–30% of frame height."},
  };
  // Layers are checked one at a time: in the last case layer 0's size fails before layer 1's end
  // is reached.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Layer> layers = {textLayer(), imageLayer(), audioLayer()};
    c.change(layers);
    EXPECT_EQ(failureOf([&] { validateLayers(layers); }), c.message);
  }
}

// With 10 % padding the box stays 100 px from the sides and 50 px from top and bottom: right x =
// 1000 − 100 − 200 = 700, bottom y = 500 − 50 − 100 = 350. Middle and centre ignore padding: x =
// (1000 − 200) / 2 = 400, y = (500 − 100) / 2 = 200.
TEST(AnchorPositionTest, PlacesTheBoxInsideThePadding) {
  struct Case {
    const char* anchor;
    double x, y;
  };
  // 1000 × 500 frame, 10 % padding, a 200 × 100 box.
  const std::vector<Case> cases = {
      {"top-left", 100, 50},      {"top-center", 400, 50},      {"top-right", 700, 50},
      {"middle-left", 100, 200},  {"middle-center", 400, 200},  {"middle-right", 700, 200},
      {"bottom-left", 100, 350},  {"bottom-center", 400, 350},  {"bottom-right", 700, 350},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    const Point p = anchorPosition(c.anchor, 10, 1000, 500, 200, 100);
    EXPECT_DOUBLE_EQ(p.x, c.x);
    EXPECT_DOUBLE_EQ(p.y, c.y);
  }
}

}  // namespace
}  // namespace zezido::layers
