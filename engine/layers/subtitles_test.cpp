/*
 * Tests parseSubtitles with table cases. Accepted SRT and WebVTT inputs are compared cue by cue,
 * and rejected inputs by their failure message. The limits of 5000 cues and 1,000,000 characters
 * are probed on both sides.
 */
#include "engine/layers/subtitles.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/common/error_test_support.h"

namespace zezido::layers {
namespace {

// Failure messages are spelled out exactly, so a changed message breaks these tests.
const std::string kPlain = "Use plain-text subtitle cues with an end after the start.";
const std::string kNoStyles = "Only plain SRT or WebVTT cues are supported (no styles or regions).";
const std::string kNoSettings = "Subtitle cue positioning/settings are not supported.";
const std::string kCount = "Use 1–5000 subtitle cues.";

TEST(ParseSubtitlesTest, ReadsSrtAndWebVttCues) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<SubtitleCue> cues;
  };
  // In the BOM case, "A\rB\r\n" yields the text "A\nB": the lone CR becomes a line break inside
  // the cue, not a block break. Three-digit hours read 100 × 3600 = 360000 s.
  const std::vector<Case> cases = {
      {"SRT with identifiers and a two-line cue",
       "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,250 --> 00:00:04,000\nTwo\nlines\n",
       {{1, 2.5, "Hello"}, {3.25, 4, "Two\nlines"}}},
      {"WebVTT without hours, with a header and NOTE blocks",
       "WEBVTT - a title\n\nNOTE a comment\nspanning lines\n\nNOTE\n\n00:01.500 --> 00:03.000\nHi\n",
       {{1.5, 3, "Hi"}}},
      {"BOM and CR LF, lone CR", "\xEF\xBB\xBFWEBVTT\r\n\r\n00:00.000 --> 00:01.000\r\nA\rB\r\n",
       {{0, 1, "A\nB"}}},
      {"lines of spaces separate blocks, hours of three digits",
       "100:00:00.000 --> 100:00:01.000\nLate\n   \t\n00:02.000 --> 00:03.000\nEarly\n",
       {{360000, 360001, "Late"}, {2, 3, "Early"}}},
      {"NOTES is a cue identifier, not a comment", "NOTES\n00:00.000 --> 00:00.500\nx",
       {{0, 0.5, "x"}}},
      {"extra white space around the arrow and after the end",
       "00:00.000   -->\t00:00.500   \nx", {{0, 0.5, "x"}}},
      {"a lone < or > is plain text", "00:00.000 --> 00:01.000\n1 > 0 and 2 < 3? {no}",
       {{0, 1, "1 > 0 and 2 < 3? {no}"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parseSubtitles(c.text), c.cues);
  }
}

TEST(ParseSubtitlesTest, RefusesWhatIsNotAPlainCue) {
  // The first three cases have no timing line within a block's first two lines. "00:60.000" fails
  // because its seconds field is 60. "0:00.000" fails on a one-digit minute field. The 400 nines
  // read as infinity, while 1e306 hours overflow only once multiplied by 3600.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"WEBVTT\n\nSTYLE\n::cue { color: red }\n\n00:00.000 --> 00:01.000\nx", kNoStyles},
      {"WEBVTT\n\nREGION\nid:fred\n\n00:00.000 --> 00:01.000\nx", kNoStyles},
      {"a\nb\n00:00.000 --> 00:01.000\nx", kNoStyles},  // timing on the third line
      {"00:01.500 --> 00:03.000 align:start\nx", kNoSettings},
      {"00:01.500-->00:03.000\nx", kNoSettings},
      {"00:01.500 --> \nx", kNoSettings},
      {"1:02:03,004 --> 01:02:04,000\nx", "Invalid subtitle timestamp: 1:02:03,004"},
      {"00:00:00,000 --> 00:60.000\nx", "Invalid subtitle timestamp: 00:60.000"},
      {"00:00:00,000 --> 00:00:61,000\nx", "Invalid subtitle timestamp: 00:00:61,000"},
      {"00:00:00,00 --> 00:00:01,000\nx", "Invalid subtitle timestamp: 00:00:00,00"},
      {"0:00.000 --> 00:01.000\nx", "Invalid subtitle timestamp: 0:00.000"},
      // Hours past the largest double, and hours whose seconds are not finite.
      {"00:00.000 --> " + std::string(400, '9') + ":00:01.000\nx",
       "Invalid subtitle timestamp: " + std::string(400, '9') + ":00:01.000"},
      {"00:00.000 --> 1" + std::string(306, '0') + ":00:01.000\nx",
       "Invalid subtitle timestamp: 1" + std::string(306, '0') + ":00:01.000"},
      {"00:00.000 --> 00:01.000\n<i>Hello</i>", kPlain},
      {"00:00.000 --> 00:01.000\nsay <b\nloud>", kPlain},
      {"00:00.000 --> 00:01.000\n{\\an8}Top", kPlain},
      {"00:02.000 --> 00:02.000\nx", kPlain},
      {"00:03.000 --> 00:02.000\nx", kPlain},
      {"1\n00:00.000 --> 00:01.000", kPlain},  // no text
      {"WEBVTT\n\nNOTE only a note", kCount},
      {"", kCount},
      {std::string(1'000'001, 'a'), "Subtitle file exceeds 1 MB."},
  };
  // Each input is judged by its failure message alone; the trace shows only its first 60
  // characters.
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(failureOf([&] { parseSubtitles(text); }), message);
  }
}

TEST(ParseSubtitlesTest, CountsCuesUpTo5000) {
  // Each generated block is one valid cue followed by a blank line, so the cue count equals
  // `count`.
  auto many = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "00:00.000 --> 00:01.000\nx\n\n";
    return text;
  };
  // 5000 passes and 5001 fails with the count message, which is checked only after every cue has
  // been parsed.
  EXPECT_EQ(parseSubtitles(many(5000)).size(), 5000u);
  EXPECT_EQ(failureOf([&] { parseSubtitles(many(5001)); }), kCount);
  // One megabyte of characters, not bytes: 1,000,000 two-byte characters are accepted.
  std::string wide = "00:00.000 --> 00:01.000\n";
  // The 24-character timing line plus 999,976 two-byte "é" make exactly 1,000,000 characters in
  // about 2 MB of bytes; one more "é" crosses the limit.
  for (std::size_t i = wide.size(); i < 1'000'000; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(parseSubtitles(wide).size(), 1u);
  EXPECT_EQ(failureOf([&] { parseSubtitles(wide + "\xC3\xA9"); }), "Subtitle file exceeds 1 MB.");
}

}  // namespace
}  // namespace zezido::layers
