/*
 * Checks the comparison texts against fixed inputs and compares each result with the exact string
 * the page would show. The tests cover changeText and groupedOneDecimal number formatting, the
 * size comparison box for single items, batches and pending or unknown sizes, and the three detail
 * rows of comparisonRows. Small builders make sized items and a mono or stereo video, and texts()
 * flattens a row's output parts to "text [tooltip]" for comparison. The last two tests check
 * preview texts and the audio preview section with its scaled estimate.
 */
#include "workspace/comparison.h"

#include <gtest/gtest.h>

#include "workspace/preview_engine.h"
#include "workspace/preview_view.h"
#include "workspace/previews.h"

namespace zezido::workspace {
namespace {

// One megabyte here is 1048576 bytes, matching the "10.00 MB" totals the box shows for a 10 * kMB
// source.
constexpr double kMB = 1048576;

TEST(ChangeText, WordsTheChangeFromSourceToOutput) {
  struct Case {
    double source;
    double low;
    double high;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      // Exactly the source size, and 0.04 % larger, read the same.
      {1000, 1000, 1000, "About the same size"},
      {100000, 100040, 100040, "About the same size"},
      {100000, 100050, 100050, "0.1% larger"},
      // 10 MB to a 2.5 MB midpoint, and to 12.5 MB.
      {10 * kMB, 2.5 * kMB, 2.5 * kMB, "75% smaller"},
      {10 * kMB, 12.5 * kMB, 12.5 * kMB, "25% larger"},
      // Ranges: both ends smaller, both larger, across the source.
      {1000, 100, 300, "70–90% smaller"},
      {1000, 1200, 1500, "20–50% larger"},
      {1000, 800, 1100, "20% smaller to 10% larger"},
      // Ends closer than 0.05 points read as one number.
      {1000, 500, 500.4, "50% smaller"},
      // One decimal, rounded half up, and digit grouping.
      {1000, 1, 1, "99.9% smaller"},
      {1000, 1037.5, 1037.5, "3.8% larger"},
      {1, 125.5, 125.5, "12,450% larger"},
      // An output of nothing is 100 % smaller.
      {1000, 0, 0, "100% smaller"},
      // No comparison without a positive finite source or with a broken range.
      {0, 10, 10, std::nullopt},
      {-5, 10, 10, std::nullopt},
      {1000, 20, 10, std::nullopt},
      {1000, -1, 10, std::nullopt},
      {1000, 10, std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), 10, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(changeText(c.source, c.low, c.high), c.text)
        << c.source << " " << c.low << " " << c.high;
  }
}

TEST(ChangeText, NumbersHaveOneDecimalAndEnglishGrouping) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},        {75, "75"},           {12.25, "12.3"},        {12.24, "12.2"},
      {0.05, "0.1"},   {999.96, "1,000"},    {1234567.8, "1,234,567.8"}, {100, "100"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(groupedOneDecimal(value), text) << value;
}

// Items for the size comparison: a source of `sourceBytes` (none: unknown) with an exported
// result, an estimate, or neither.
WorkspaceItem sized(std::string name, std::optional<std::size_t> sourceBytes,
                    std::optional<std::int64_t> exported,
                    std::optional<SizeEstimate> estimate = std::nullopt) {
  WorkspaceItem item;
  item.id = name;
  item.name = std::move(name);
  // Only the size of the buffer matters to the comparison. A Bytes of n elements stands for a
  // source of n bytes.
  if (sourceBytes) item.file.bytes = std::make_shared<const Bytes>(*sourceBytes);
  if (exported) {
    item.result = ItemResult{};
    item.result->output.bytes = *exported;
  }
  item.estimate = std::move(estimate);
  item.settings.format = OutputFormat::kMp4;
  return item;
}

TEST(SizeComparison, TotalsLabelsAndTheLastLine) {
  // A formula that never answers, so each size comes only from the item's result or estimate.
  const FormulaEstimate none = [](const WorkspaceItem&) { return std::optional<SizeEstimate>(); };
  const auto tenMB = static_cast<std::size_t>(10 * kMB);
  struct Case {
    const char* what;
    std::vector<WorkspaceItem> items;
    SizeComparisonOptions options;
    SizeComparison expected;
  };
  const std::int64_t quarter = static_cast<std::int64_t>(2.5 * kMB);
  std::vector<Case> cases;
  // The estimate is 1000 bytes either side of 2.5 MB, so the midpoint is exactly 2.5 MB. That is
  // 75 % under 10 MB, marked as estimated.
  cases.push_back({"one estimated file",
                   {sized("a.mp4", tenMB, std::nullopt,
                          SizeEstimate{quarter - 1000, quarter + 1000, "m"})},
                   {},
                   {"This file · a.mp4", "10.00 MB", "Estimated output", "≈ 2.50 MB",
                    "75% smaller · estimated"}});
  cases.push_back({"one exported file",
                   {sized("a.mp4", tenMB, static_cast<std::int64_t>(12.5 * kMB))},
                   {},
                   {"This file · a.mp4", "10.00 MB", "Exported", "12.50 MB", "25% larger"}});
  // With exact set, the value has no "≈" and the summary has no " · estimated", even though the
  // size is only an estimate.
  cases.push_back({"exact",
                   {sized("a.png", 2048, std::nullopt, SizeEstimate{2048, 2048, "m"})},
                   {.exact = true},
                   {"This file · a.png", "2.0 KB", "Output size", "2.0 KB", "About the same size"}});
  // The unknown source makes the original "Unavailable". That outranks the estimates in the
  // summary, although both items have one.
  cases.push_back({"a batch with an unknown source",
                   {sized("a.mp4", 1000, std::nullopt, SizeEstimate{10, 10, "m"}),
                    sized("b.mp4", std::nullopt, std::nullopt, SizeEstimate{10, 10, "m"})},
                   {.batch = true},
                   {"Total for 2 selected files", "Unavailable", "Estimated output", "≈ 0.0 KB",
                    "Original size unavailable for 1 file."}});
  // The three 1000-byte sources sum to 3000 bytes ("2.9 KB"). Only a's 1024 bytes is known, so the
  // value carries " + pending" and the summary counts 2.
  cases.push_back({"a batch with pending estimates",
                   {sized("a.mp4", 1000, std::nullopt, SizeEstimate{1024, 1024, "m"}),
                    sized("b.mp4", 1000, std::nullopt), sized("c.mp4", 1000, std::nullopt)},
                   {.batch = true},
                   {"Total for 3 selected files", "2.9 KB", "Estimated output",
                    "≈ 1.0 KB + pending", "2 estimates pending. Percentage appears when all are ready."}});
  // An explicit scope replaces the batch text. The only item has no size, so the value reads
  // "Calculating…".
  cases.push_back({"everything pending, one selected, own scope",
                   {sized("a.mp4", 1000, std::nullopt)},
                   {.batch = true, .scope = "Joined output"},
                   {"Joined output", "1.0 KB", "Estimated output", "Calculating…",
                    "1 estimate pending. Percentage appears when all are ready."}});
  // A batch of one uses the singular "file".
  cases.push_back({"a batch of one",
                   {sized("a.mp4", 2048, 1024)},
                   {.batch = true},
                   {"Total for 1 selected file", "2.0 KB", "Exported", "1.0 KB", "50% smaller"}});
  for (const Case& c : cases) {
    std::vector<const WorkspaceItem*> items;
    // The pointers refer into c.items, which lives through the call on the next line.
    for (const WorkspaceItem& item : c.items) items.push_back(&item);
    EXPECT_EQ(sizeComparison(items, c.options, none), c.expected) << c.what;
  }
}

TEST(SizeComparison, FallsBackToTheFormulaEstimate) {
  const FormulaEstimate formula = [](const WorkspaceItem&) {
    return std::optional<SizeEstimate>(SizeEstimate{400, 600, "Target bitrate"});
  };
  WorkspaceItem item = sized("a.mp4", 1000, std::nullopt);
  // The formula's 400..600 bytes gives a midpoint of 500 on a source of 1000, so the change is 50
  // % smaller.
  const SizeComparison box = sizeComparison({&item}, {}, formula);
  EXPECT_EQ(box.outputValue, "≈ 0.5 KB");
  EXPECT_EQ(box.summary, "50% smaller · estimated");
}

WorkspaceItem video(int width, int height, double duration, bool audio,
                    std::optional<int> channels) {
  WorkspaceItem item;
  item.id = "v";
  item.name = "clip.mov";
  item.kind = ItemKind::kVideo;
  item.inputFormat = "QuickTime";
  item.width = width;
  item.height = height;
  item.duration = duration;
  item.audio = audio;
  item.audioChannels = channels;
  item.file.bytes = std::make_shared<const Bytes>(2048);
  // The default settings are made first and the format is then fixed to MP4. The QuickTime source
  // therefore always shows a format change.
  item.settings = defaultSettings(duration, width);
  item.settings.format = OutputFormat::kMp4;
  return item;
}

std::vector<std::string> texts(const ComparisonRows& rows, std::size_t line) {
  std::vector<std::string> parts;
  for (const ComparisonPart& part : rows.lines.at(line).output) {
    // Only changed parts get their tooltip in brackets, so an unflagged part compares as plain
    // text.
    parts.push_back(part.text + (part.changed ? " [" + part.tooltip + "]" : ""));
  }
  return parts;
}

TEST(ComparisonRows, VideoToMp4WithTrimAndMute) {
  WorkspaceItem item = video(1280, 720, 10, true, 2);
  // An end of 4 trims 10 s down to 4 s. Muting leaves the stereo source with "No audio", which is
  // flagged because the output has no sound while the source does.
  item.settings.end = 4;
  item.settings.mute = true;
  // The 1024-byte estimate reads "1.0 KB" against the "2.0 KB" source, so the size part is
  // flagged.
  item.estimate = SizeEstimate{1024, 1024, "m"};
  const ComparisonRows rows = comparisonRows(item, ShowNames::kNo, nullptr);
  EXPECT_EQ(rows.label, "Original to output details for clip.mov");
  EXPECT_EQ(rows.sourceHeading, "Original");
  EXPECT_TRUE(rows.outputHeading);
  ASSERT_EQ(rows.lines.size(), 3u);
  EXPECT_EQ(rows.lines[0].source, "QUICKTIME · 2.0 KB");
  EXPECT_EQ(texts(rows, 0), (std::vector<std::string>{
                                "MP4 [Changed from QuickTime]",
                                "≈ 1.0 KB [Estimated size differs from original]"}));
  EXPECT_EQ(rows.lines[1].source, "1280 × 720 · 10.00 s");
  EXPECT_EQ(texts(rows, 1)[1], "4.00 s [Original duration: 10.00 s]");
  EXPECT_EQ(rows.lines[2].source, "Stereo audio");
  EXPECT_EQ(texts(rows, 2), (std::vector<std::string>{"No audio [Original: Stereo audio]"}));
  EXPECT_TRUE(rows.lines[2].arrow);
}

TEST(ComparisonRows, SoundAndFormatCases) {
  struct Case {
    const char* what;
    std::function<void(WorkspaceItem&)> change;
    std::vector<std::string> first;  // output parts of row 1
    std::optional<std::vector<std::string>> sound;  // output parts of row 3 (none: no row)
    bool arrow = true;
  };
  // Each case starts from a 640 × 360, 5-second mono QuickTime video, shown with names, and no
  // size is known unless the case sets one.
  const Case cases[] = {
      {"mono source to stereo",
       [](WorkspaceItem& item) { item.settings.audioChannels = 2; },
       {"MP4 [Changed from QuickTime]", "Size pending"},
       std::vector<std::string>{"Stereo audio [Original: Mono audio]"}},
      {"silent video keeps no sound",
       [](WorkspaceItem& item) { item.audio = false; },
       {"MP4 [Changed from QuickTime]", "Size pending"},
       std::vector<std::string>{},
       false},
      {"audio layer replaces the sound",
       [](WorkspaceItem& item) {
         // The layer has no "enabled" key, so it counts as enabled and replaces the sound.
         item.settings.layers = std::vector<nlohmann::json>{{{"kind", "audio"}}};
       },
       {"MP4 [Changed from QuickTime]", "Size pending"},
       std::vector<std::string>{"Replacement / mixed audio [Original: Mono audio]"}},
      {"a disabled audio layer counts for nothing",
       [](WorkspaceItem& item) {
         item.settings.layers =
             std::vector<nlohmann::json>{{{"kind", "audio"}, {"enabled", false}}};
       },
       {"MP4 [Changed from QuickTime]", "Size pending"},
       std::vector<std::string>{"Mono audio"}},
      {"JPEG source to jpg is the same format",
       [](WorkspaceItem& item) {
         // An image with no audio and no duration has no label on either side, so only two rows
         // come back.
         item.kind = ItemKind::kImage;
         item.inputFormat = "JPEG";
         item.audio = false;
         item.duration = 0;
         item.settings.format = OutputFormat::kJpg;
       },
       {"JPG", "Size pending"},
       std::nullopt},
      {"a frame sequence is a change even in the same format",
       [](WorkspaceItem& item) {
         // Same format in and out, but sequence mode makes it a change. The image output also
         // drops the source's mono sound.
         item.inputFormat = "PNG";
         item.settings.format = OutputFormat::kPng;
         item.settings.imageMode = ImageMode::kSequence;
       },
       {"PNG sequence (ZIP) [Changed from PNG]", "Size pending"},
       std::vector<std::string>{"No audio [Original: Mono audio]"}},
      {"exported, same size as the source",
       [](WorkspaceItem& item) {
         item.settings.format = OutputFormat::kMp4;
         // The exported 2048 bytes format the same as the 2048-byte source, so neither part is
         // flagged and the size has no "≈".
         item.inputFormat = "MP4";
         item.result = ItemResult{};
         item.result->output.bytes = 2048;
       },
       {"MP4", "2.0 KB"},
       std::vector<std::string>{"Mono audio"}},
  };
  for (const Case& c : cases) {
    WorkspaceItem item = video(640, 360, 5, true, 1);
    c.change(item);
    const ComparisonRows rows = comparisonRows(item, ShowNames::kYes, nullptr);
    EXPECT_EQ(rows.sourceHeading, "clip.mov") << c.what;
    EXPECT_FALSE(rows.outputHeading) << c.what;
    EXPECT_EQ(texts(rows, 0), c.first) << c.what;
    if (c.sound) {
      ASSERT_EQ(rows.lines.size(), 3u) << c.what;
      EXPECT_EQ(texts(rows, 2), *c.sound) << c.what;
      EXPECT_EQ(rows.lines[2].arrow, c.arrow) << c.what;
    } else {
      EXPECT_EQ(rows.lines.size(), 2u) << c.what;
    }
  }
}

TEST(ComparisonRows, DimensionsOfAudioAndResizedOutputs) {
  WorkspaceItem resized = video(1280, 720, 5, false, std::nullopt);
  // Resizing to width 640 keeps the 16:9 aspect, so 1280 × 720 becomes 640 × 360, and the
  // untrimmed 5 s duration is not flagged.
  resized.settings.resizeMode = ResizeMode::kWidth;
  resized.settings.width = 640;
  EXPECT_EQ(texts(comparisonRows(resized, ShowNames::kNo, nullptr), 1),
            (std::vector<std::string>{"640 × 360 [Original: 1280 × 720]", "5.00 s"}));

  WorkspaceItem toAudio = video(1280, 720, 5, true, 2);
  // A WAV output of a video shows "Audio only" in place of a frame, flagged against the 1280 × 720
  // source.
  toAudio.settings.format = OutputFormat::kWav;
  EXPECT_EQ(texts(comparisonRows(toAudio, ShowNames::kNo, nullptr), 1),
            (std::vector<std::string>{"Audio only [Original: 1280 × 720]", "5.00 s"}));

  // A width of 0 makes the item non-visual. "song" has no extension and no inputFormat, so its
  // format reads "UNKNOWN" once upper-cased, and its frame part is not flagged.
  WorkspaceItem song = video(0, 0, 3, true, 6);
  song.kind = ItemKind::kAudio;
  song.name = "song";
  song.inputFormat.reset();
  song.settings.format = OutputFormat::kMp3;
  const ComparisonRows rows = comparisonRows(song, ShowNames::kNo, nullptr);
  EXPECT_EQ(rows.lines[0].source, "UNKNOWN · 2.0 KB");
  EXPECT_EQ(rows.lines[1].source, "Audio · 3.00 s");
  EXPECT_EQ(texts(rows, 1), (std::vector<std::string>{"Audio only", "3.00 s"}));
  EXPECT_EQ(texts(rows, 2), (std::vector<std::string>{"6-channel audio"}));
}

TEST(PreviewTexts, SectionTipAndSecondsPhrase) {
  struct Case {
    double start, end, trimStart, trimEnd;
    SectionTip tip;
  };
  const Case cases[] = {
      {0, 2, 0, 60,
       {"Preview section 0.00–2.00 s",
        "This preview plays 2 seconds at a time. Your export will be 60 seconds long."}},
      {0, 3, 0, 3,
       {"Preview section 0.00–3.00 s",
        "This preview shows the full selection. Your export will be 3 seconds long."}},
      {29.625, 30.375, 0, 30.375,
       {"Preview section 29.63–30.38 s",
        "This preview plays 0.75 seconds at a time. Your export will be 30.38 seconds long."}},
      {0, 1, 0, 1.004,
       {"Preview section 0.00–1.00 s",
        "This preview shows the full selection. Your export will be 1 second long."}},
  };
  for (const Case& c : cases) {
    const SectionTip tip = sectionTip(c.start, c.end, c.trimStart, c.trimEnd);
    EXPECT_EQ(tip.label, c.tip.label);
    EXPECT_EQ(tip.tooltip, c.tip.tooltip);
  }
  EXPECT_EQ(secondsPhrase(1.5), "1.5 seconds");
}

TEST(AudioPreview, SectionAroundThePositionAndItsEstimate) {
  struct Case {
    double duration, start, end, cursor;
    AudioSection section;
    SizeEstimate estimate;  // for 1000 encoded bytes
  };
  const Case cases[] = {
      // A six-second file previews five seconds around the position.
      {6, 0, 6, 3, {1, 6}, {1200, 1200, "Measured five-second audio section · approximate"}},
      {6, 0, 6, 0.5, {0.5, 5.5}, {1200, 1200, "Measured five-second audio section · approximate"}},
      // The position is kept inside the trim before the section is placed.
      {60, 10, 40, 2, {10, 15}, {6000, 6000, "Measured five-second audio section · approximate"}},
      // Five seconds or less: the whole trim, exact.
      {4, 0, 4, 3, {0, 4}, {1000, 1000, "Encoded audio · exact"}},
      {20, 2, 7, 6.9, {2, 7}, {1000, 1000, "Encoded audio · exact"}},
  };
  for (const Case& c : cases) {
    WorkspaceItem item;
    item.kind = ItemKind::kAudio;
    item.duration = c.duration;
    item.cursor = c.cursor;
    item.settings.start = c.start;
    item.settings.end = c.end;
    const AudioSection section = audioSectionOf(item);
    EXPECT_DOUBLE_EQ(section.start, c.section.start) << c.duration << " @" << c.cursor;
    EXPECT_DOUBLE_EQ(section.end, c.section.end) << c.duration << " @" << c.cursor;
    EXPECT_EQ(audioSectionEstimate(item, 1000), c.estimate) << c.duration;
  }
}

}  // namespace
}  // namespace zezido::workspace
