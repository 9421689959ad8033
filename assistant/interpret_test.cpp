/*
 * Checks the prompt interpreter against a table of prompts and their expected results, then the
 * one-line summary written for each kind of result, then the digit grouping those summaries use.
 * Each Case names the expected kind and, where that kind carries them, the byte target, resize
 * mode, width, output format and captions; any field a row leaves unset must come back unset. The
 * summary test passes interpretPrompt's result straight into summarizeInterpretation, so it relies
 * on the interpretations the first test pins down.
 */
#include "assistant/interpret.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zezido::assistant {
namespace {

// One table row. Rows are aggregate-initialised in member order, so a row that sets only a format
// must still spell out the empty target, resize mode and width before it.
struct Case {
  std::string prompt;
  InterpretationKind kind;
  std::optional<double> target = std::nullopt;
  std::optional<ResizeMode> resizeMode = std::nullopt;
  std::optional<double> width = std::nullopt;
  std::optional<OutputFormat> format = std::nullopt;
  std::vector<std::string> captions = {};
};

using K = InterpretationKind;

// A row that lists only a kind expects every optional field to be empty. For example, "under 2 mb
// or under 3 mb" expects just the first limit, 2'000'000, with no mode, width or format.
const std::vector<Case> kCases = {
    // Size limits, decimal units; the keyword may end a longer word, the unit must end one.
    {"Optimize these images for under 250 KB each. Keep the original dimensions.", K::kSettings,
     250'000, ResizeMode::kOriginal},
    {"under 2 MB", K::kSettings, 2'000'000},
    {"up to 1.5mb", K::kSettings, 1'500'000},
    {"Less than 0.25 MB please", K::kSettings, 250'000},
    {"at most 900kb", K::kSettings, 900'000},
    {"maximum 3 MB", K::kSettings, 3'000'000},
    {"max300kb", K::kSettings, 300'000},
    {"\xE2\x89\xA4 2 mb", K::kSettings, 2'000'000},
    {"thunder 5 mb", K::kSettings, 5'000'000},
    {"under 250 kbps", K::kUnknown},
    {"under 2 gb", K::kUnknown},
    {"under 2 mb or under 3 mb", K::kSettings, 2'000'000},
    // Widths: an integer at a word start, then px / pixel(s), then "wide".
    {"Could you please resize to 800px wide as JPEG?", K::kSettings, std::nullopt,
     ResizeMode::kWidth, 800, OutputFormat::kJpg},
    {"1200 pixels wide", K::kSettings, std::nullopt, ResizeMode::kWidth, 1200},
    {"640 pixel wide", K::kSettings, std::nullopt, ResizeMode::kWidth, 640},
    {"x640px wide", K::kUnknown},
    {"800px wider", K::kUnknown},
    {"800px wide at original size", K::kUnknown},
    // Formats as whole words; "jpeg" becomes "jpg".
    {"convert to webp", K::kSettings, std::nullopt, std::nullopt, std::nullopt,
     OutputFormat::kWebp},
    {"export as PNG", K::kSettings, std::nullopt, std::nullopt, std::nullopt, OutputFormat::kPng},
    {"avif under 500 kb, same dimensions", K::kSettings, 500'000, ResizeMode::kOriginal,
     std::nullopt, OutputFormat::kAvif},
    {"pngs please", K::kUnknown},
    // Original dimensions.
    {"keep the original size", K::kSettings, std::nullopt, ResizeMode::kOriginal},
    {"export without resizing", K::kSettings, std::nullopt, ResizeMode::kOriginal},
    // Memes go first, before any other rule.
    {"Make this video into a GIF meme with captions: Top line\nBottom line", K::kMeme,
     std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"Top line", "Bottom line"}},
    {"turn it into a gif with text that says: \"replace me\"", K::kMeme, std::nullopt,
     std::nullopt, std::nullopt, std::nullopt, {"replace me"}},
    // Five caption lines are no meme, and nothing else matches.
    {"make this video a gif with text: a\nb\nc\nd\ne", K::kUnknown},
    // Lighting: only the exact phrases.
    {"enhance the lighting!", K::kEnhance},
    {"Can you enhance this image?", K::kEnhance},
    {"enhance lighting", K::kEnhance},
    {"Please brighten", K::kEnhance},
    {"Lighten my photos.", K::kEnhance},
    {"enhance these photos", K::kEnhance},
    {"brighten these photos", K::kPremium},
    {"enhance the lighting of this photo", K::kPremium},
    {"enhance  lighting", K::kPremium},
    // Background removal: only the exact phrases.
    {"remove the white background", K::kCutout},
    {"Erase solid color background!", K::kCutout},
    {"make transparent the background", K::kCutout},
    {"could you remove my solid-color background?", K::kCutout},
    {"remove background from this photo", K::kPremium},
    {"remove the blue background", K::kPremium},
    // Generative words win over the settings rules.
    {"Replace the sky with a sunset.", K::kPremium},
    {"change the format to png", K::kPremium},
    {"make it look like winter", K::kPremium},
    {"turn the dog into a cat", K::kPremium},
    {"upscale to 2000px wide", K::kPremium},
    {"blur", K::kPremium},
    // Generative words count only as whole words.
    {"additional png", K::kSettings, std::nullopt, std::nullopt, std::nullopt,
     OutputFormat::kPng},
    {"makeover looks", K::kUnknown},
    // Nothing understood.
    {"hello there", K::kUnknown},
    {"", K::kUnknown},
    {"   ?", K::kUnknown},
};

// Each row runs under SCOPED_TRACE, so a failed expectation reports the prompt that caused it.
TEST(InterpretPrompt, MatchesTheRulesInOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.prompt);
    const Interpretation got = interpretPrompt(c.prompt);
    // Kinds are compared through wordOf, so a mismatch prints words instead of enum values.
    EXPECT_EQ(wordOf(got.kind), wordOf(c.kind));
    // Once the kind is wrong, the field checks would only add noise, so the row stops here.
    if (got.kind != c.kind) continue;
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.patch.values.resizeMode, c.resizeMode);
    EXPECT_EQ(got.patch.values.width, c.width);
    EXPECT_EQ(got.patch.values.format, c.format);
    EXPECT_EQ(got.captions, c.captions);
    // A settings patch holds nothing but these three fields.
    ConversionSettings rest = got.patch.values;
    rest.resizeMode.reset();
    rest.width.reset();
    rest.format.reset();
    EXPECT_EQ(rest, ConversionSettings{});
    // A patch from a prompt only sets values; it must never list fields to clear.
    EXPECT_TRUE(got.patch.cleared.empty());
  }
}

// Every expected summary starts with lead. Limits are printed through digit grouping, so "under
// 1.2345 kb" becomes 1,234.5 bytes.
TEST(SummarizeInterpretation, WritesOneLinePerKind) {
  const std::string lead = "Built-in rules parsed the prompt on this device. ";
  const struct {
    std::string prompt;
    std::string summary;
  } cases[] = {
      {"Optimize these images for under 250 KB each. Keep the original dimensions.",
       "Matched settings: under 250,000 bytes per image, keep original dimensions. 0 API tokens."},
      {"as webp, 640 px wide, under 2 MB",
       "Matched settings: under 2,000,000 bytes per image, resize to 640 px wide, export as WEBP. "
       "0 API tokens."},
      {"jpeg", "Matched settings: export as JPG. 0 API tokens."},
      {"under 1.2345 kb", "Matched settings: under 1,234.5 bytes per image. 0 API tokens."},
      {"make it a gif with text: hi",
       "Matched an animated GIF with editable text layers. 0 API tokens."},
      {"brighten", "Matched a local lighting adjustment. 0 API tokens."},
      {"remove background", "Matched local background removal. 0 API tokens."},
      {"Replace the sky with a sunset.",
       "Matched a generative edit. The prompt and image stay here until you confirm the upload."},
      {"what is this", "No supported rule matched. 0 API tokens."},
  };
  // The same loop covers all kinds, including the generative one, whose sentence mentions
  // confirming the upload instead of API tokens.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(summarizeInterpretation(interpretPrompt(c.prompt)), lead + c.summary);
  }
  // The UI locale decides the digit grouping.
  EXPECT_EQ(summarizeInterpretation(interpretPrompt("under 250 KB"), "."),
            lead + "Matched settings: under 250.000 bytes per image. 0 API tokens.");
}

// Values are rounded to thousandths and printed without trailing zeros. 2.0006 gives "2.001",
// 0.0004 rounds to "0", and 12.25 keeps its two places.
TEST(GroupDigits, GroupsByThreesAndRoundsToThousandths) {
  const struct {
    double value;
    std::string text;
  } cases[] = {{0, "0"},           {999, "999"},          {1000, "1,000"},
               {250000, "250,000"}, {1234567, "1,234,567"}, {1500000.5, "1,500,000.5"},
               {0.0004, "0"},       {2.0006, "2.001"},      {12.25, "12.25"}};
  // The streamed value names the failing case, because the loop has no SCOPED_TRACE.
  for (const auto& c : cases) EXPECT_EQ(groupDigits(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace zezido::assistant
