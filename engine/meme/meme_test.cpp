/*
 * Checks the meme request parser, the meme patch, the GIF edit commands and parseColor. Most cases
 * go through interpret, which handles text as the assistant would: meme request first, then GIF
 * command, with refusals turned into {"error": message}. Each table row compares only the keys it
 * lists, so a meme row can check its captions alone. A second test applies commands one after
 * another through settingsAfterPatch, showing that each reads the settings the previous one left.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/meme/color.h"
#include "engine/meme/gif_commands.h"
#include "engine/meme/meme_captions.h"
#include "engine/meme/meme_patch.h"

namespace zezido::meme {
namespace {

using nlohmann::json;

// A GIF item as the workspace holds it: a 400 × 400 animated GIF whose output is a GIF.
struct Item {
  ItemFacts facts;
  ConversionSettings settings;
};

// Only format, trim and resize mode are set; zoom, colour record and background stay at their
// defaults, which the GIF command rows rely on.
Item gifItem(int width = 400, int height = 400) {
  Item item;
  item.facts.kind = ItemKind::kVideo;
  item.facts.width = width;
  item.facts.height = height;
  item.facts.durationSeconds = 4;
  item.facts.inputFormat = "GIF";
  item.settings = ConversionSettings{
      .format = OutputFormat::kGif, .start = 0, .end = 4, .resizeMode = ResizeMode::kOriginal};
  return item;
}

// A 1280 × 720 video of 30 s with sound, trimmed to [start, end), going to MP4.
Item videoItem(double start, double end, int width = 1280, int height = 720) {
  Item item;
  item.facts.kind = ItemKind::kVideo;
  item.facts.width = width;
  item.facts.height = height;
  item.facts.durationSeconds = 30;
  item.facts.audio = true;
  item.facts.inputFormat = "MP4";
  // An MP4 output shows that a meme request, unlike a GIF command, does not need a GIF output.
  item.settings = ConversionSettings{.format = OutputFormat::kMp4, .start = start, .end = end};
  return item;
}

// Replaces the layer list as given, without going through settingsAfterPatch.
Item withLayers(Item item, std::vector<json> layers) {
  item.settings.layers = std::move(layers);
  return item;
}

// The patch goes through settingsAfterPatch, as a user's change would, rather than being written
// into the fields.
Item withSettings(Item item, const json& patch) {
  ConversionSettings values = patch;
  item.settings = settingsAfterPatch(item.facts, item.settings, values);
  return item;
}

// What the assistant gets from one typed text, as JSON: for a meme request its captions, the
// meme patch (layer ids left out: they are random) and the flag shortened; for a GIF command
// the patch and the summary; {"error": message} for a refusal; null when it is neither.
json interpret(const std::string& text, const Item& item) {
  // Meme requests are tried first; only text that is no meme request reaches gifEditCommand.
  try {
    if (const auto captions = memeCaptionsFromRequest(text)) {
      const MemePatch meme = memePatch(item.facts, item.settings, *captions);
      json patch = meme.patch;
      std::set<std::string> ids;
      // Only caption layers carry random ids; other layers keep the ids the row gave them.
      for (json& layer : patch["layers"]) {
        if (!layer.value("memeCaption", false)) continue;
        const std::string id = layer.at("id");
        // Caption ids are checked for length 36 and for being distinct, then erased so that the
        // rest compares exactly.
        EXPECT_EQ(id.size(), 36u) << id;
        EXPECT_TRUE(ids.insert(id).second) << "two captions share the id " << id;
        layer.erase("id");
      }
      return {{"captions", *captions}, {"patch", patch}, {"shortened", meme.shortened}};
    }
    if (const auto edit = gifEditCommand(text, item.facts, item.settings)) {
      return {{"patch", edit->patch}, {"summary", edit->summary}};
    }
  } catch (const EngineError& error) {
    return {{"error", error.message()}};
  }
  // Null also covers a GIF command sent to an output that is not a GIF.
  return nullptr;
}

struct PhraseCase {
  std::string text;
  Item item;
  json expected;  // the keys to compare (meme rows may leave the patch out)
};

// A caption layer as the meme patch writes it, without its random id.
json captionLayer(const std::string& text, bool top, double duration) {
  // Mirrors the caption layer memePatch writes, plus the base fields a new layer gets: enabled,
  // start 0, end at the source duration, x 50, y 90 and opacity 1.
  return {{"kind", "text"},
          {"name", top ? "Meme top caption" : "Meme bottom caption"},
          {"enabled", true},
          {"start", 0},
          {"end", duration},
          {"x", 50},
          {"y", 90},
          {"opacity", 1},
          {"anchor", top ? "top-center" : "bottom-center"},
          {"padding", 5},
          {"text", text},
          {"size", 9},
          {"color", "#ffffff"},
          {"shadow", true},
          {"outline", true},
          {"memeCaption", true}};
}

// A row's patch is compared whole, so a patch with any other field fails the row.
json memeSettings(double start, double end, double width, std::vector<json> layers) {
  return {{"format", "gif"}, {"start", start},        {"end", end},
          {"width", width},  {"resizeMode", "width"}, {"mute", true},
          {"gifFps", 10},    {"gifLoop", "forever"},  {"layers", std::move(layers)}};
}

TEST(MemePhrasesAndGifCommands, GiveTheirPatchAndSummary) {
  const Item gif = gifItem();
  // Zoom 1.25 set through the patch, the starting point for the 156% and 100% rows.
  const Item zoomed = withSettings(gif, {{"gifZoom", 1.25}});
  // A 640 × 360 output for square crops: min(640, 360) gives 360 × 360.
  const Item wide = gifItem(640, 360);
  // A red canvas and a colour record with tolerance 20 and feather 5, to show that replacement
  // keeps both and that transparency keeps the red.
  const Item reddish =
      withSettings(gif, {{"outputBackground", {{"color", "#ff0000"}, {"transparent", false}}},
                         {"colorEdit",
                          {{"mode", "none"},
                           {"source", "#ffffff"},
                           {"replacement", "#000000"},
                           {"tolerance", 20},
                           {"feather", 5}}}});
  // crop(400, 225) is 16:9 on the 400 × 400 GIF; 1:999, 0:1, 1:0 and 0:0 all leave a side under 2
  // and give cropMessage.
  const auto crop = [](int width, int height) {
    return json{
        {"patch", {{"resizeMode", "both"}, {"fit", "cover"}, {"width", width}, {"height", height}}},
        {"summary", "Centered crop · " + std::to_string(width) + " × " + std::to_string(height)}};
  };
  // The patch keeps the exact factor while the summary rounds it; "zoom to 250 %" first becomes
  // the word "250%" and gives 2.5.
  const auto zoom = [](double factor, const std::string& percent) {
    return json{{"patch", {{"gifZoom", factor}}}, {"summary", "Centered zoom · " + percent}};
  };
  // The stored colour can differ from the shown text: "RebeccaPurple" is stored as #663399 and
  // shown lower-cased.
  const auto background = [](const std::string& color, bool transparent, const std::string& shown) {
    return json{{"patch", {{"outputBackground", {{"color", color}, {"transparent", transparent}}}}},
                {"summary", "GIF canvas background · " + shown}};
  };
  const json colorMessage = {{"error", std::string(kColorMessage)}};
  const json cropMessage = {{"error", std::string(kCropRatioMessage)}};
  const json zoomMessage = {{"error", std::string(kGifZoomMessage)}};

  // A 20 s trim of a 30 s, 1280 × 720 video. It is longer than 15 s, so meme rows cut it to 0–6,
  // and the width is min(480, 1280, 1706.6) = 480.
  const Item video20 = videoItem(0, 20);
  // A caption from an earlier meme; memeCaption true marks it to be replaced.
  const json earlierCaption = captionLayer("OLD", true, 30);
  // editorNote checks that a kept layer is copied as written, extra keys included.
  const json logo = {{"id", "logo-1"}, {"kind", "image"}, {"name", "logo.png"},
                     {"start", 0},     {"end", 30},       {"anchor", "top-right"},
                     {"width", 25},    {"opacity", 1},    {"editorNote", "kept as written"}};
  // Disabled audio is allowed and kept; music, its enabled copy, refuses the meme.
  const json mutedMusic = {{"id", "music-1"}, {"kind", "audio"}, {"enabled", false},
                           {"start", 0},      {"end", 30},       {"gain", 0.5},
                           {"offset", 0},     {"mode", "mix"}};
  json music = mutedMusic;
  music["enabled"] = true;
  // A text layer with memeCaption false is an ordinary layer and stays.
  json plainText = captionLayer("not a caption", true, 30);
  plainText["memeCaption"] = false;
  // Eleven layers leave room for one caption layer only.
  const std::vector<json> elevenLayers(11, logo);
  // Meme rows append their captions to this; the phrase needs its colon.
  const std::string makeMeme = "make this a gif meme with the text: ";
  const json sourceMessage = {{"error", std::string(kMemeSourceMessage)}};

  // Each row gives the text, the item and the expected keys; null means the text is neither a meme
  // request nor a GIF command.
  const std::vector<PhraseCase> cases = {
      // Meme requests: the patch of their captions.
      {makeMeme + "Hello (all caps)", video20,
       {{"captions", {"HELLO"}},
        {"patch", memeSettings(0, 6, 480, {captionLayer("HELLO", true, 30)})},
        {"shortened", true}}},
      {makeMeme + "top\nmiddle\nbottom", gif,
       {{"patch", memeSettings(0, 4, 400,
                               {captionLayer("top", true, 4),
                                captionLayer("middle\nbottom", false, 4)})},
        {"shortened", false}}},
      // A trim of exactly 15 s is kept; the start is clamped into the source.
      {makeMeme + "a\nb", videoItem(12, 27),
       {{"patch", memeSettings(12, 27, 480,
                               {captionLayer("a", true, 30), captionLayer("b", false, 30)})},
        {"shortened", false}}},
      {makeMeme + "a", videoItem(-3, 40),
       {{"patch", memeSettings(0, 6, 480, {captionLayer("a", true, 30)})}, {"shortened", true}}},
      // Width: at most 480, the source width, and 960 × width ÷ height.
      {makeMeme + "a", videoItem(0, 5, 360, 1280),
       {{"patch", memeSettings(0, 5, 270, {captionLayer("a", true, 30)})}}},
      {makeMeme + "a", videoItem(0, 5, 1, 720),
       {{"patch", memeSettings(0, 5, 2, {captionLayer("a", true, 30)})}}},
      // Earlier captions are replaced; other layers stay as written, disabled audio included.
      {makeMeme + "new", withLayers(video20, {earlierCaption, logo, plainText, mutedMusic}),
       {{"patch", memeSettings(0, 6, 480,
                               {logo, plainText, mutedMusic, captionLayer("new", true, 30)})}}},
      {makeMeme + "a", withLayers(video20, {logo, music}),
       {{"error", std::string(kMemeAudioLayersMessage)}}},
      {makeMeme + "a\nb", withLayers(video20, elevenLayers),
       {{"error", std::string(kMemeLayerCountMessage)}}},
      {makeMeme + "a", withLayers(video20, [&] {
         // The earlier caption is a twelfth layer but is dropped, so one new caption brings the
         // total back to 12 and passes.
         auto layers = elevenLayers;
         layers.push_back(earlierCaption);
         return layers;
       }()),
       {{"patch", memeSettings(0, 6, 480, [&] {
           auto layers = elevenLayers;
           layers.push_back(captionLayer("a", true, 30));
           return layers;
         }())}}},
      {makeMeme + "a", videoItem(5, 5), {{"error", std::string(kMemeTrimMessage)}}},
      {makeMeme + "a", videoItem(31, 40), {{"error", std::string(kMemeTrimMessage)}}},
      {makeMeme + "a", withSettings(gifItem(), {{"format", "png"}}), {{"captions", {"a"}}}},
      {makeMeme + "a", [] {
         // A still image with no duration is refused as a meme source even though the phrase
         // parses.
         Item still = gifItem();
         still.facts.kind = ItemKind::kImage;
         still.facts.durationSeconds = 0;
         return still;
       }(),
       sourceMessage},
      {makeMeme + "a", [] {
         // An audio item, also with zero size, gets the same source message.
         Item sound = videoItem(0, 5, 0, 0);
         sound.facts.kind = ItemKind::kAudio;
         return sound;
       }(),
       sourceMessage},

      // Meme request phrases and their captions.
      {"make this a gif meme with the text: Hello (all caps)", gif, {{"captions", {"HELLO"}}}},
      {"make this a gif meme with the text: Hello", gif, {{"captions", {"Hello"}}}},
      {"Could you please TURN the video into an animated GIF meme with the captions that say :\n"
       "  \"when the build is green\"  \n\n“ship it” (ALL CAPS)\r\nstraße (all caps)",
       gif,
       {{"captions", {"when the build is green", "SHIP IT", "STRASSE"}}}},
      {"convert it to a gif with text: “ship it”\r\ntwo\rthree",
       gif,
       {{"captions", {"ship it", "two", "three"}}}},
      {"make   this\tclip gif with caption that’s says:x", gif, {{"captions", {"x"}}}},
      {"make this a gif meme with the text: a\nb\nc\nd\ne", gif, nullptr},  // five captions
      {"make this a gif meme with the text:   \n  ", gif, nullptr},         // no caption
      {"make this a gif meme with the text: " + std::string(181, 'a'), gif, nullptr},
      {"make this a gif meme with the text: " + std::string(180, 'a'),
       gif,
       {{"captions", {std::string(180, 'a')}}}},
      {"make this a gif meme with the text: tab\there", gif, {{"captions", {"tab\there"}}}},
      {"make this a gif meme with the text: bell\ahere", gif, nullptr},
      {"make this a meme with the text: Hello", gif, nullptr},  // "gif" is required
      {"make this a gif meme with the text Hello", gif, nullptr},
      {"please make me a gif meme with the text: Hello", gif, nullptr},

      // Crop to an aspect ratio of the current output frame.
      {"crop to 16:9", gif, crop(400, 225)},
      {"Crop it to a square aspect ratio.", wide, crop(360, 360)},
      {"crop", wide, crop(360, 360)},
      {"can you please crop the gif to 9:16?", gif, crop(225, 400)},
      {"crop the video 1:999", gif, cropMessage},
      {"crop to 0:1", gif, cropMessage},
      {"crop to 1:0", gif, cropMessage},
      {"crop to 0:0", gif, cropMessage},
      {"crop to 1234:1", gif, nullptr},
      {"crop  to 16:9", gif, nullptr},  // one space between words
      {"crop to 16:9 please", gif, nullptr},

      // Zoom about the centre.
      {"zoom in", gif, zoom(1.25, "125%")}, 
      {"zoom in", zoomed, zoom(1.5625, "156%")},
      {"zoom out", zoomed, zoom(1, "100%")},
      {"zoom out", gif, zoom(1, "100%")},
      {"zoom in slightly", zoomed, zoom(1.5625, "156%")},
      {"zoom into the gif a bit!", gif, zoom(1.25, "125%")}, 
      {"zoom to 250 %", gif, zoom(2.5, "250%")},
      {"zoom out on it 150%", zoomed, zoom(1.5, "150%")},
      {"unzoom", zoomed, zoom(1, "100%")},
      {"Reset zoom.", zoomed, zoom(1, "100%")},
      {"zoom to 500%", gif, zoomMessage},
      {"zoom to 50%", gif, zoomMessage},
      {"zoom to 5%", gif, nullptr},
      {"zoom in", withSettings(gif, {{"gifZoom", 3.5}}), zoom(4, "400%")},

      // Colour replacement.
      {"replace the red background with #00F",
       reddish,
       {{"patch",
         {{"colorEdit",
           {{"mode", "replace"},
            {"source", "#ff0000"},
            {"replacement", "#0000ff"},
            {"tolerance", 20},
            {"feather", 5}}}}},
        {"summary", "GIF color replacement · red to #00f"}}},
      {"replace white background with black",
       gif,
       {{"patch",
         {{"colorEdit",
           {{"mode", "replace"},
            {"source", "#ffffff"},
            {"replacement", "#000000"},
            {"tolerance", 8},
            {"feather", 0}}}}},
        {"summary", "GIF color replacement · white to black"}}},
      {"replace the reddish background with blue", gif, colorMessage},
      {"replace the #12345 background with blue", gif, colorMessage},
      // "the" is a word of letters, so it is read as the first colour.
      {"replace the background with blue", gif, colorMessage},
      {"replace red with blue", gif, nullptr},

      // Canvas background.
      {"change the background", gif, background("#ffffff", false, "white")},
      {"change the background color", gif, background("#ffffff", false, "white")},
      {"set its canvas background colour to RebeccaPurple", gif,
       background("#663399", false, "rebeccapurple")},
      {"make the output background #0af", gif, background("#00aaff", false, "#0af")},
      {"make the background transparent", gif, background("#000000", true, "transparent")},
      {"make the background transparent", reddish, background("#ff0000", true, "transparent")},
      {"set background to chartreuse-ish", gif, nullptr},
      {"set background to mauve", gif, colorMessage},

      // Only GIF outputs take GIF commands.
      {"zoom in", withSettings(gif, {{"format", "png"}}), nullptr},
      {"hello", gif, nullptr},
  };
  for (const PhraseCase& c : cases) {
    const json actual = interpret(c.text, c.item);
    // Nulls and errors compare whole; other rows compare only the keys they list, so a meme row
    // may check its captions without its patch.
    if (!c.expected.is_object() || !actual.is_object() || c.expected.contains("error") ||
        actual.contains("error")) {
      EXPECT_EQ(actual, c.expected) << c.text;
      continue;
    }
    for (const auto& [key, value] : c.expected.items()) {
      // A key missing from the actual result reads as null and fails against the expected value.
      EXPECT_EQ(actual.value(key, json()), value) << c.text << " · " << key;
    }
  }
}

TEST(GifEditCommands, ApplyOneAfterAnother) {
  Item item = gifItem();
  std::vector<std::string> summaries;
  // Each command reads the settings the previous patch left: zoom 1 → 1.25 → 1.5625, then 16:9 of
  // the 400 × 400 frame.
  for (const char* command : {"zoom in", "zoom in", "crop to 16:9", "make the background red"}) {
    const std::optional<GifEdit> edit = gifEditCommand(command, item.facts, item.settings);
    ASSERT_TRUE(edit) << command;
    item.settings = settingsAfterPatch(item.facts, item.settings, edit->patch);
    summaries.push_back(edit->summary);
  }
  EXPECT_EQ(summaries,
            (std::vector<std::string>{"Centered zoom · 125%", "Centered zoom · 156%",
                                      "Centered crop · 400 × 225", "GIF canvas background · red"}));
  // 1.25 × 1.25 = 1.5625 is exact in binary, so exact equality holds.
  EXPECT_EQ(item.settings.gifZoom, 1.5625);
  EXPECT_EQ(targetFrame(item.facts, item.settings), (TargetFrame{400, 225, FrameFit::kCover}));
  EXPECT_EQ(item.settings.outputBackground, (OutputBackground{"#ff0000", false}));
  // A crop of the cropped frame works on the new frame.
  const std::optional<GifEdit> square = gifEditCommand("crop", item.facts, item.settings);
  ASSERT_TRUE(square);
  EXPECT_EQ(square->summary, "Centered crop · 225 × 225");
}

TEST(MemeCaptions, ValidListsAreTrimmed) {
  using List = std::vector<std::string>;
  // Trimmed on both sides, tab included.
  EXPECT_EQ(validMemeCaptions(List{"  top ", "\tbottom"}), (List{"top", "bottom"}));
  EXPECT_EQ(validMemeCaptions(List{"a", "b", "c", "d"}), (List{"a", "b", "c", "d"}));
  EXPECT_EQ(validMemeCaptions(List{"a\tb"}), (List{"a\tb"}));
  // 180 characters counted as the page counts them: "é" is one, "😀" two.
  EXPECT_EQ(validMemeCaptions(List{std::string(178, 'a') + "😀"}).has_value(), true);
  // "😀" is two UTF-16 units, so 179 letters and one emoji make 181 and fail; "é" is one unit, and
  // 179 + 1 = 180 passes.
  EXPECT_EQ(validMemeCaptions(List{std::string(179, 'a') + "😀"}), std::nullopt);
  EXPECT_EQ(validMemeCaptions(List{std::string(179, 'a') + "é"}).has_value(), true);
  // Refused: empty and five-item lists, a blank caption, a line break, U+2028, control bytes, DEL
  // and bytes that are not UTF-8.
  for (const List& bad :
       {List{}, List{"a", "b", "c", "d", "e"}, List{"a", "  "}, List{"line\nbreak"},
        List{"line\u2028break"}, List{"nul\x01"}, List{"\x7f"}, List{"bad \xff utf-8"}}) {
    EXPECT_EQ(validMemeCaptions(bad), std::nullopt) << bad.size();
  }
}

TEST(ParseColor, NamesAndHexFormsBecomeLowerCaseSixDigitHex) {
  // Named colours in any case and with surrounding space, and three-digit hex with each digit
  // doubled: "#abc" gives "#aabbcc".
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"white", "#ffffff"},         {"Red", "#ff0000"},       {"  navy ", "#000080"},
      {"rebeccapurple", "#663399"}, {"aliceblue", "#f0f8ff"}, {"yellowgreen", "#9acd32"},
      {"grey", "#808080"},          {"#0055FF", "#0055ff"},   {"#abc", "#aabbcc"},
      {"#000", "#000000"},
  };
  for (const auto& [text, color] : accepted) EXPECT_EQ(parseColor(text), color) << text;

  // Refused: empty text, "transparent", four- and eight-digit hex with alpha, five digits, non-hex
  // digits, hex without "#", rgb() notation, names with spaces and unknown names.
  for (const std::string text :
       {"", "  ", "transparent", "#abcd", "#aabbccdd", "#12345", "#ggg", "#", "abc", "0055ff",
        "rgb(0, 0, 0)", "light blue", "redd", "zzz", "aaa"}) {
    EXPECT_EQ(failureOf([&] { parseColor(text); }), kColorMessage) << text;
  }
}

}  // namespace
}  // namespace zezido::meme
