#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/meme/color.h"
#include "engine/meme/gif_commands.h"
#include "engine/meme/meme_captions.h"

namespace zezido::meme {
namespace {

using nlohmann::json;

// A GIF item as the workspace holds it: a 400 × 400 animated GIF whose output is a GIF.
struct Item {
  ItemFacts facts;
  ConversionSettings settings;
};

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

Item withSettings(Item item, const json& patch) {
  ConversionSettings values = patch;
  item.settings = settingsAfterPatch(item.facts, item.settings, values);
  return item;
}

// What the assistant gets from one typed text: the meme captions it carries, or the GIF edit
// it asks for, as JSON; {"error": message} for a refusal; null when it is neither.
json interpret(const std::string& text, const Item& item) {
  try {
    if (const auto captions = memeCaptionsFromRequest(text)) return {{"captions", *captions}};
    if (const auto edit = gifEditCommand(text, item.facts, item.settings)) {
      return {{"patch", edit->patch}, {"summary", edit->summary}};
    }
  } catch (const EngineError& error) {
    return {{"error", error.message()}};
  }
  return nullptr;
}

struct PhraseCase {
  std::string text;
  Item item;
  json expected;
};

TEST(MemePhrasesAndGifCommands, GiveTheirPatchAndSummary) {
  const Item gif = gifItem();
  const Item zoomed = withSettings(gif, {{"gifZoom", 1.25}});
  const Item wide = gifItem(640, 360);
  const Item reddish =
      withSettings(gif, {{"outputBackground", {{"color", "#ff0000"}, {"transparent", false}}},
                         {"colorEdit",
                          {{"mode", "none"},
                           {"source", "#ffffff"},
                           {"replacement", "#000000"},
                           {"tolerance", 20},
                           {"feather", 5}}}});
  const auto crop = [](int width, int height) {
    return json{
        {"patch", {{"resizeMode", "both"}, {"fit", "cover"}, {"width", width}, {"height", height}}},
        {"summary", "Centered crop · " + std::to_string(width) + " × " + std::to_string(height)}};
  };
  const auto zoom = [](double factor, const std::string& percent) {
    return json{{"patch", {{"gifZoom", factor}}}, {"summary", "Centered zoom · " + percent}};
  };
  const auto background = [](const std::string& color, bool transparent, const std::string& shown) {
    return json{{"patch", {{"outputBackground", {{"color", color}, {"transparent", transparent}}}}},
                {"summary", "GIF canvas background · " + shown}};
  };
  const json colorMessage = {{"error", std::string(kColorMessage)}};
  const json cropMessage = {{"error", std::string(kCropRatioMessage)}};
  const json zoomMessage = {{"error", std::string(kGifZoomMessage)}};

  const std::vector<PhraseCase> cases = {
      // Meme requests and their captions.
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
    EXPECT_EQ(interpret(c.text, c.item), c.expected) << c.text;
  }
}

TEST(MemeCaptions, ValidListsAreTrimmed) {
  using List = std::vector<std::string>;
  EXPECT_EQ(validMemeCaptions(List{"  top ", "\tbottom"}), (List{"top", "bottom"}));
  EXPECT_EQ(validMemeCaptions(List{"a", "b", "c", "d"}), (List{"a", "b", "c", "d"}));
  EXPECT_EQ(validMemeCaptions(List{"a\tb"}), (List{"a\tb"}));
  // 180 characters counted as the page counts them: "é" is one, "😀" two.
  EXPECT_EQ(validMemeCaptions(List{std::string(178, 'a') + "😀"}).has_value(), true);
  EXPECT_EQ(validMemeCaptions(List{std::string(179, 'a') + "😀"}), std::nullopt);
  EXPECT_EQ(validMemeCaptions(List{std::string(179, 'a') + "é"}).has_value(), true);
  for (const List& bad :
       {List{}, List{"a", "b", "c", "d", "e"}, List{"a", "  "}, List{"line\nbreak"},
        List{"line\u2028break"}, List{"nul\x01"}, List{"\x7f"}, List{"bad \xff utf-8"}}) {
    EXPECT_EQ(validMemeCaptions(bad), std::nullopt) << bad.size();
  }
}

TEST(ParseColor, NamesAndHexFormsBecomeLowerCaseSixDigitHex) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"white", "#ffffff"},         {"Red", "#ff0000"},       {"  navy ", "#000080"},
      {"rebeccapurple", "#663399"}, {"aliceblue", "#f0f8ff"}, {"yellowgreen", "#9acd32"},
      {"grey", "#808080"},          {"#0055FF", "#0055ff"},   {"#abc", "#aabbcc"},
      {"#000", "#000000"},
  };
  for (const auto& [text, color] : accepted) EXPECT_EQ(parseColor(text), color) << text;

  for (const std::string text :
       {"", "  ", "transparent", "#abcd", "#aabbccdd", "#12345", "#ggg", "#", "abc", "0055ff",
        "rgb(0, 0, 0)", "light blue", "redd", "zzz", "aaa"}) {
    EXPECT_EQ(failureOf([&] { parseColor(text); }), kColorMessage) << text;
  }
}

}  // namespace
}  // namespace zezido::meme
