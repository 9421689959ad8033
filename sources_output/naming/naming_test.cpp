/*
 * Checks the naming functions with table-driven cases: whole plans built from patterns, overrides
 * and tokens, index padding, archive extensions, stem sanitising, base names, state setup and
 * JSON, the dialog previews and English lower-casing. Each table case builds a NamingState or
 * calls one planning step directly, and SCOPED_TRACE labels any failure with the case.
 */
#include "sources_output/naming/naming.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zezido::naming {
namespace {

// The extension is the format word itself, so items built here never become ".zip" archives; the
// format defaults to "mp4".
NamingItem item(std::string id, std::string name, std::string format = "mp4") {
  std::string extension = format;
  return NamingItem{std::move(id), std::move(name), std::move(format), std::move(extension)};
}

std::vector<std::string> namesOf(const NamePlan& plan) {
  std::vector<std::string> names;
  for (const PlannedName& planned : plan) names.push_back(planned.name);
  return names;
}

std::string repeat(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

// Used to build stems that fill the byte cap before the code-point cap.
const std::string kEmoji = "\xF0\x9F\x8E\xAC";  // U+1F3AC, four bytes

TEST(Naming, PlansNamesFromPatternsOverridesAndTokens) {
  struct Case {
    const char* label;
    std::vector<NamingItem> items;
    std::string pattern;                           // the batch pattern ("" = the default)
    std::map<std::string, std::string> overrides;  // item id → custom name
    std::vector<std::string> expected;
  };
  // An empty pattern gives the default pattern, so the expected names end in "-zezido" before the
  // extension.
  const Case cases[] = {
      {"last extension only",
       {item("a", "Holiday.Photo.JPG", "webp")},
       "",
       {},
       {"Holiday.Photo-zezido.webp"}},
      {"duplicates ignore case and keep their own case",
       {item("a", "clip.mov"), item("b", "CLIP.mp4")},
       "",
       {},
       {"clip-zezido.mp4", "CLIP-zezido (2).mp4"}},
      {"overrides with duplicates",
       {item("a", "x.mov"), item("b", "y.mov"), item("c", "z.mov")},
       "",
       {{"a", "clip"}, {"b", "clip"}, {"c", "clip (2)"}},
       {"clip.mp4", "clip (2).mp4", "clip (2) (2).mp4"}},
      {"slash becomes a dash, index padded",
       {item("a", "x.mov"), item("b", "y.mov"), item("c", "beach.mov")},
       "{name}/{index}",
       {},
       {"x-01.mp4", "y-02.mp4", "beach-03.mp4"}},
      {"nothing left gives export", {item("a", "beach.mov")}, "...", {}, {"export.mp4"}},
      {"reserved device name", {item("a", "con.mp4")}, "{name}", {}, {"_con.mp4"}},
      {"token text in the source name is expanded later",
       {item("a", "a{index}.mp4")},
       "",
       {},
       {"a01-zezido.mp4"}},
      {"format token and every occurrence",
       {item("a", "song.wav", "mp3")},
       "{format}-{name}-{format}",
       {},
       {"mp3-song-mp3.mp3"}},
      {"override with tokens",
       {item("a", "x.mov"), item("b", "y.mov")},
       "",
       {{"b", "take-{index}"}},
       {"x-zezido.mp4", "take-02.mp4"}},
      {"blank override follows the pattern",
       {item("a", "x.mov")},
       "p-{name}",
       {{"a", " \t "}},
       {"p-x.mp4"}},
      {"override is trimmed", {item("a", "x.mov")}, "", {{"a", "  kept  "}}, {"kept.mp4"}},
      {"overrides of other items match nothing",
       {item("a", "x.mov")},
       "",
       {{"gone", "other"}},
       {"x-zezido.mp4"}},
      {"dot and extension only", {item("a", ".mov")}, "", {}, {"-zezido.mp4"}},
      {"name ending in a dot stays whole", {item("a", "take.")}, "{name}", {}, {"take.mp4"}},
      {"case-insensitive beyond ASCII",
       {item("a", "\xC3\x89mile.mov"), item("b", "\xC3\xA9mile.mov")},
       "{name}",
       {},
       {"\xC3\x89mile.mp4", "\xC3\xA9mile (2).mp4"}},
      {"canonically equal names collide after NFC",
       {item("a", "cafe\xCC\x81.mov"), item("b", "caf\xC3\xA9.mov")},
       "{name}",
       {},
       {"caf\xC3\xA9.mp4", "caf\xC3\xA9 (2).mp4"}},
      {"same stem, other extension is no duplicate",
       {item("a", "clip.mov"), item("b", "clip.mov", "webm")},
       "",
       {},
       {"clip-zezido.mp4", "clip-zezido.webm"}},
      {"200 letters cut to 150",
       {item("a", std::string(200, 'a') + ".mov")},
       "{name}",
       {},
       {std::string(150, 'a') + ".mp4"}},
      {"100 emoji cut to 180 bytes",
       {item("a", repeat(kEmoji, 100) + ".mov")},
       "{name}",
       {},
       {repeat(kEmoji, 45) + ".mp4"}},
      {"suffix comes on top of the cut stem",
       {item("a", std::string(200, 'b') + ".mov"), item("b", std::string(200, 'B') + ".mov")},
       "{name}",
       {},
       {std::string(150, 'b') + ".mp4", std::string(150, 'B') + " (2).mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NamingState state{c.pattern, c.overrides};
    const NamePlan plan = planOutputNames(c.items, state);
    EXPECT_EQ(namesOf(plan), c.expected);
    ASSERT_EQ(plan.size(), c.items.size());
    // Besides the names, the plan must hold one entry per item, with item ids in input order.
    for (std::size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i].itemId, c.items[i].id);
  }
}

TEST(Naming, IndexIsPaddedToTwoDigits) {
  std::vector<NamingItem> items;
  // 100 items so that the index crosses from two digits to three.
  for (int i = 1; i <= 100; ++i) items.push_back(item("id" + std::to_string(i), "x.mov"));
  const NamePlan plan = planOutputNames(items, NamingState{"{index}", {}});
  EXPECT_EQ(plan[0].name, "01.mp4");
  EXPECT_EQ(plan[8].name, "09.mp4");
  EXPECT_EQ(plan[9].name, "10.mp4");
  EXPECT_EQ(plan[99].name, "100.mp4");
}

TEST(Naming, ImageSequenceArchivesGetZip) {
  struct Case {
    const char* label;
    ItemKind kind;
    OutputFormat format;
    std::optional<ImageMode> imageMode;
    std::string expectedName;
  };
  const Case cases[] = {
      {"video to a PNG sequence", ItemKind::kVideo, OutputFormat::kPng, ImageMode::kSequence,
       "beach-png.zip"},
      {"video to a JPEG sequence", ItemKind::kVideo, OutputFormat::kJpg, ImageMode::kSequence,
       "beach-jpg.zip"},
      {"icons never make archives", ItemKind::kVideo, OutputFormat::kIco, ImageMode::kSequence,
       "beach-ico.ico"},
      {"single frame", ItemKind::kVideo, OutputFormat::kPng, ImageMode::kSingle, "beach-png.png"},
      {"image mode absent", ItemKind::kVideo, OutputFormat::kWebp, std::nullopt, "beach-webp.webp"},
      {"still image source", ItemKind::kImage, OutputFormat::kPng, ImageMode::kSequence,
       "beach-png.png"},
      {"audio", ItemKind::kAudio, OutputFormat::kM4a, std::nullopt, "beach-m4a.m4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConversionSettings settings;
    settings.format = c.format;
    settings.imageMode = c.imageMode;
    // Goes through namingItemOf so that the format word and the extension come from the settings;
    // the "{name}-{format}" pattern shows both in one name.
    const NamingItem named = namingItemOf("id", "beach.mov", c.kind, settings);
    const std::vector<NamingItem> items{named};
    EXPECT_EQ(planOutputNames(items, NamingState{"{name}-{format}", {}})[0].name, c.expectedName);
  }
  // A default-built ConversionSettings holds no format, so outputExtension must throw.
  EXPECT_THROW(outputExtension(ItemKind::kVideo, ConversionSettings{}), std::invalid_argument);
}

TEST(Naming, SanitisingMakesNamesSafe) {
  struct Case {
    std::string expanded;
    std::string stem;
  };
  const Case cases[] = {
      {"a<b>c:d\"e/f\\g|h?i*j", "a-b-c-d-e-f-g-h-i-j"},
      {"tab\there\x7F", "tab-here-"},
      {"next\xC2\x85line", "next-line"},  // C1 controls too: the folder broker refuses them
      {"e\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // NFC
      {"..  .name. . ", "name"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},  // U+3000, U+00A0
      {" \xE3\x80\x80.hidden", "hidden"},    // white space hiding a leading dot
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},      // U+200B is no white space
      {"", "export"},
      {"   ", "export"},
      {". . .", "export"},
      {"con", "_con"},
      {"CON.backup", "_CON.backup"},
      {"Lpt9", "_Lpt9"},
      {"com0.x.y", "_com0.x.y"},
      {"console", "console"},
      {"com10", "com10"},
      {"com", "com"},
      {"nul-file", "nul-file"},
      {" aux ", "_aux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expanded);
    EXPECT_EQ(sanitizeStem(c.expanded), c.stem);
  }
  // Invalid UTF-8 never survives into a name.
  EXPECT_EQ(sanitizeStem("bad\xFFname"), "bad\xEF\xBF\xBDname");
}

TEST(Naming, BaseNameDropsOnlyTheLastExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"Holiday.Photo.JPG", "Holiday.Photo"},
      {"clip", "clip"},
      {".mov", ""},
      {"take.", "take."},
      {"a..b", "a."},
      {"archive.tar.gz", "archive.tar"},
  };
  // Only the last dot splits; "a..b" keeps the first dot.
  for (const auto& [name, base] : cases) EXPECT_EQ(baseNameOf(name), base) << name;
}

TEST(Naming, StateComesFromTheStoredPreferenceAndTheDialogChangesIt) {
  EXPECT_EQ(createNamingState(std::nullopt).templateText, "{name}-zezido");
  EXPECT_EQ(createNamingState("").templateText, "{name}-zezido");
  const NamingState stored = createNamingState("{index}-{name}");
  EXPECT_EQ(stored.templateText, "{index}-{name}");
  EXPECT_TRUE(stored.overrides.empty());

  NamingState state = createNamingState(std::nullopt);
  setBatchPattern(state, "  {name}-web \n");
  EXPECT_EQ(state.templateText, "{name}-web");
  setItemOverride(state, "a", "  holiday  ");
  EXPECT_EQ(state.overrides.at("a"), "holiday");
  // Text that trims to empty removes the override instead of storing it.
  setItemOverride(state, "a", " \xE3\x80\x80 ");
  EXPECT_FALSE(state.overrides.contains("a"));
  // A blank pattern is stored as "", and the plan falls back to the default.
  setBatchPattern(state, "   ");
  const std::vector<NamingItem> items{item("a", "x.mov")};
  EXPECT_EQ(planOutputNames(items, state)[0].name, "x-zezido.mp4");  // empty: the default again

  setItemOverride(state, "a", "pinned (2)");
  const nlohmann::json json = state;
  // The override keeps its literal " (2)"; the planner treats it as plain text, not as a suffix.
  EXPECT_EQ(json, nlohmann::json::parse(R"j({"template":"","overrides":{"a":"pinned (2)"}})j"));
  EXPECT_EQ(json.get<NamingState>(), state);
  EXPECT_EQ(nlohmann::json(planOutputNames(items, state)),
            nlohmann::json::parse(R"j([{"itemId":"a","name":"pinned (2).mp4"}])j"));
}

TEST(Naming, PreviewsPlanWithTheFieldText) {
  const std::vector<NamingItem> items{item("a", "clip.mov"), item("b", "clip.mov"),
                                      item("c", "other.mov")};
  NamingState state{"", {{"a", "first"}}};

  // "This file only": the same plan with the trimmed text as the override (duplicates counted).
  EXPECT_EQ(previewItemOverride(items, state, "c", " clip-zezido "), "clip-zezido (2).mp4");
  // With an empty override, a follows the pattern; as the first item it takes the unsuffixed name,
  // which pushes b to " (2)".
  EXPECT_EQ(previewItemOverride(items, state, "a", ""), "clip-zezido.mp4");
  EXPECT_EQ(previewItemOverride(items, state, "missing", "x"), std::nullopt);

  // Pattern mode: the first item without an override.
  EXPECT_EQ(previewBatchPattern(items, state, " {index}-{name} "), "02-clip.mp4");
  EXPECT_EQ(previewBatchPattern(items, state, ""), "clip-zezido.mp4");
  const NamingState allOverridden{"", {{"a", "1"}, {"b", "2"}, {"c", "3"}}};
  EXPECT_EQ(previewBatchPattern(items, allOverridden, "{name}"), std::nullopt);

  // Pinning the planned name without touching the field keeps it, suffix and all.
  NamingState pinned{"", {}};
  const NamePlan plan = planOutputNames(items, pinned);
  ASSERT_EQ(plan[1].name, "clip-zezido (2).mp4");
  // baseNameOf strips ".mp4" and keeps " (2)", so the pinned stem differs from a's and needs no
  // further suffix.
  setItemOverride(pinned, "b", baseNameOf(plan[1].name));
  EXPECT_EQ(planOutputNames(items, pinned)[1].name, "clip-zezido (2).mp4");
}

TEST(Naming, LowerCasingFollowsEnglishRules) {
  EXPECT_EQ(lowerCaseEnglish("CLIP.MP4"), "clip.mp4");
  EXPECT_EQ(lowerCaseEnglish("\xC3\x89MILE"), "\xC3\xA9mile");  // É
  EXPECT_EQ(lowerCaseEnglish("I"), "i");                        // not Turkish ı
  // Full case mapping: one code point lowers to two.
  EXPECT_EQ(lowerCaseEnglish("\xC4\xB0"), "i\xCC\x87");         // İ → i + U+0307
  EXPECT_EQ(lowerCaseEnglish("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // final σ
}

}  // namespace
}  // namespace zezido::naming
