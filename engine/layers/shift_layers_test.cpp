/*
 * Runs shiftLayers over one set of six layers in four table cases: own timing, whole part, a
 * negative shift and a zero-length part. Each output is checked in order for name, start, end,
 * offset when given and subtitle cues. A last call confirms that unrelated fields are carried
 * over.
 */
#include "engine/layers/shift_layers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zezido::layers {
namespace {

// Gives the layer an explicit [start, end), so shiftLayers cuts with these values rather than its
// defaults of 0 and infinity.
Layer timed(LayerKind kind, std::string name, double start, double end) {
  Layer layer;
  layer.kind = kind;
  layer.name = std::move(name);
  layer.enabled = true;
  layer.start = start;
  layer.end = end;
  return layer;
}

// name → [start, end) (and offset for audio, cues for subtitles) after the shift.
struct Expected {
  std::string name;
  double start;
  double end;
  // Left empty when a case does not check the offset, as for layers that are not audio.
  std::optional<double> offset = std::nullopt;
  std::vector<SubtitleCue> cues = {};
};

TEST(ShiftLayers, MapsAnOuterTimelineOntoTheSourcesTime) {
  Layer text = timed(LayerKind::kText, "text", 2, 6);
  text.text = "Hello";
  Layer music = timed(LayerKind::kAudio, "music", 1, 5);
  music.offset = 0.5;
  music.gain = 0.5;
  Layer late = timed(LayerKind::kAudio, "late music", 4, 6);
  late.offset = 1;
  Layer subtitles = timed(LayerKind::kSubtitles, "subtitles", 0, 10);
  subtitles.cues = std::vector<SubtitleCue>{{1, 2, "one"}, {7, 8, "two"}};
  const Layer image = timed(LayerKind::kImage, "image", 8, 9);
  const Layer touching = timed(LayerKind::kText, "ends where the part starts", 1, 3);
  const std::vector<Layer> layers = {text, music, late, subtitles, image, touching};

  struct Case {
    const char* name;
    double from, sourceStart, length;
    LayerSpan span;
    std::vector<Expected> expected;
  };
  const std::vector<SubtitleCue> cuesBy7 = {{8, 9, "one"}, {14, 15, "two"}};
  const std::vector<SubtitleCue> cuesByMinus3 = {{-2, -1, "one"}, {4, 5, "two"}};
  // With own timing over [3, 7), music [1, 5) is cut to [3, 5) and becomes [10, 12), and its
  // offset 0.5 grows by 2 to 2.5. Late music starts inside the part, so its offset 1 stays. The
  // image at [8, 9) and the layer ending at 3 have empty windows and are dropped.
  const std::vector<Case> cases = {
      // The part plays [3, 7) of the outer timeline from 10 s of the source: shift 7.
      {"own timing",
       3,
       10,
       4,
       LayerSpan::kOwnTiming,
       {{"text", 10, 13},
        {"music", 10, 12, 2.5},
        {"late music", 11, 13, 1},
        {"subtitles", 10, 14, std::nullopt, cuesBy7}}},
      {"whole part",
       3,
       10,
       4,
       LayerSpan::kWholePart,
       {{"text", 10, 14},
        {"music", 10, 14, 0.5},
        {"late music", 10, 14, 1},
        {"subtitles", 10, 14, std::nullopt, cuesBy7},
        {"image", 10, 14},
        {"ends where the part starts", 10, 14}}},
      // A source that starts earlier than the part: the shift is negative.
      {"backwards",
       3,
       0,
       4,
       LayerSpan::kOwnTiming,
       {{"text", 0, 3},
        {"music", 0, 2, 2.5},
        {"late music", 1, 3, 1},
        {"subtitles", 0, 4, std::nullopt, cuesByMinus3}}},
      {"an empty part drops every layer", 3, 10, 0, LayerSpan::kWholePart, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Layer> shifted = shiftLayers(layers, c.from, c.sourceStart, c.length, c.span);
    // ASSERT so that a count mismatch ends the case before either vector is indexed past its end.
    ASSERT_EQ(shifted.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < shifted.size(); ++i) {
      const Layer& layer = shifted[i];
      const Expected& want = c.expected[i];
      EXPECT_EQ(layer.name, want.name) << c.name;
      EXPECT_DOUBLE_EQ(*layer.start, want.start) << c.name << " " << want.name;
      EXPECT_DOUBLE_EQ(*layer.end, want.end) << c.name << " " << want.name;
      if (want.offset) {
        EXPECT_DOUBLE_EQ(*layer.offset, *want.offset) << c.name << " " << want.name;
      }
      if (layer.kind == LayerKind::kSubtitles) {
        EXPECT_EQ(*layer.cues, want.cues) << c.name;
      }
    }
  }
  // Other fields stay.
  const std::vector<Layer> shifted = shiftLayers(layers, 3, 10, 4, LayerSpan::kOwnTiming);
  // Index 0 is the text layer and index 1 is music, because kept layers stay in input order.
  EXPECT_EQ(shifted[0].text, "Hello");
  EXPECT_EQ(shifted[1].gain, 0.5);
  EXPECT_EQ(shifted[1].kind, LayerKind::kAudio);
}

}  // namespace
}  // namespace zezido::layers
