/*
 * Tests validateExportJob against a table of jobs. Each job starts as a default ExportJob with a
 * few fields changed, and the EngineError message it throws is compared with the expected one.
 * Cases that break several rules at once fix which rule reports first: bitrate, sample rate,
 * channels, start, end, height, then width. A second test checks that transcodeFormatOf maps five
 * output formats to a word, a MIME type and an audio-only flag, and maps three others to nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/transcode/export_job.h"

namespace zezido {
namespace {

// Returns the EngineError message, or an empty string when validation passes. Any other exception
// escapes and fails the test.
std::string validationMessage(const ExportJob& job) {
  try {
    validateExportJob(job);
  } catch (const EngineError& error) {
    return error.message();
  }
  return "";
}

struct ValidationCase {
  const char* name;
  ExportJob job;
  const char* message;  // "" = accepted
};

// Takes an abbreviated template parameter, so each case's lambda gets its own instantiation.
// Fields the lambda does not touch keep their defaults, which the "plain job" case shows are
// accepted.
ExportJob jobWith(auto change) {
  ExportJob job;
  change(job);
  return job;
}

TEST(ValidateExportJob, EachRuleInItsOrder) {
  // NaN and infinity show that non-finite values fall to the start and end rules: NaN start gives
  // the start message, infinite end gives the end message.
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  static constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<ValidationCase> cases = {
      {"plain job", ExportJob{}, ""},
      {"full valid job", jobWith([](ExportJob& j) {
         // Each edge here passes: width 7680, height 2, bitrate 16000, rate 8000, two channels.
         // The messages say kb/s, but the field is in bits per second (15999 and 320001 fail).
         j.end = 2; j.width = 7680; j.height = 2; j.fit = FrameFit::kCover; j.audioBitrate = 16000;
         j.audioSampleRate = 8000; j.audioChannels = 2;
       }), ""},
      {"bitrate too low", jobWith([](ExportJob& j) { j.audioBitrate = 15999; }),
       "Audio bitrate must be between 16 and 320 kb/s."},
      {"bitrate too high", jobWith([](ExportJob& j) { j.audioBitrate = 320001; }),
       "Audio bitrate must be between 16 and 320 kb/s."},
      {"bitrate first of all", jobWith([](ExportJob& j) {
         // Every field here is invalid, so getting the bitrate message proves that rule runs
         // before all the others.
         j.audioBitrate = 1; j.audioSampleRate = 44000; j.audioChannels = 3; j.start = -1;
         j.width = 3;
       }), "Audio bitrate must be between 16 and 320 kb/s."},
      {"odd rate", jobWith([](ExportJob& j) { j.audioSampleRate = 44000; }),
       "Unsupported audio sample rate."},
      {"rate before channels", jobWith([](ExportJob& j) {
         j.audioSampleRate = 96000; j.audioChannels = 6;
       }), "Unsupported audio sample rate."},
      {"six channels", jobWith([](ExportJob& j) { j.audioChannels = 6; }),
       "Choose mono or stereo."},
      {"channels before start", jobWith([](ExportJob& j) {
         j.audioChannels = 0; j.start = -1;
       }), "Choose mono or stereo."},
      {"negative start", jobWith([](ExportJob& j) { j.start = -0.01; }),
       "Start must be zero or greater."},
      {"NaN start", jobWith([](ExportJob& j) { j.start = nan; }),
       "Start must be zero or greater."},
      {"start before end", jobWith([](ExportJob& j) { j.start = -1; j.end = -2; }),
       "Start must be zero or greater."},
      {"end equals start", jobWith([](ExportJob& j) { j.start = 1; j.end = 1; }),
       "End must be greater than start."},
      {"infinite end", jobWith([](ExportJob& j) { j.end = inf; }),
       "End must be greater than start."},
      {"end before height", jobWith([](ExportJob& j) { j.end = 0; j.height = 3; }),
       "End must be greater than start."},
      {"odd height", jobWith([](ExportJob& j) { j.height = 101; }),
       "Height must be an even integer from 2 to 7680."},
      {"height too large", jobWith([](ExportJob& j) { j.height = 7682; }),
       "Height must be an even integer from 2 to 7680."},
      {"height zero", jobWith([](ExportJob& j) { j.height = 0; }),
       "Height must be an even integer from 2 to 7680."},
      {"height before width", jobWith([](ExportJob& j) { j.height = 3; j.width = 1; }),
       "Height must be an even integer from 2 to 7680."},
      {"odd width", jobWith([](ExportJob& j) { j.width = 641; }),
       "Width must be an even integer from 2 to 7680."},
      {"width too large", jobWith([](ExportJob& j) { j.width = 7682; }),
       "Width must be an even integer from 2 to 7680."},
  };
  // EXPECT rather than ASSERT, so every row is checked. The case name is streamed so a failure
  // names its row.
  for (const auto& testCase : cases) {
    EXPECT_EQ(validationMessage(testCase.job), testCase.message) << testCase.name;
  }
}

TEST(TranscodeFormat, OutputFormatsWordsAndMimeTypes) {
  struct Row {
    OutputFormat output;
    const char* word;
    const char* mime;
    bool audioOnly;
  };
  for (const Row& row : {Row{OutputFormat::kMp4, "mp4", "video/mp4", false},
                         Row{OutputFormat::kWebm, "webm", "video/webm", false},
                         Row{OutputFormat::kM4a, "m4a", "audio/mp4", true},
                         Row{OutputFormat::kOgg, "ogg", "audio/ogg", true},
                         Row{OutputFormat::kWav, "wav", "audio/wav", true}}) {
    // ASSERT_TRUE returns from the whole test body, so a missing format skips the remaining rows.
    const auto format = transcodeFormatOf(row.output);
    ASSERT_TRUE(format) << row.word;
    EXPECT_EQ(transcodeFormatWord(*format), row.word);
    EXPECT_EQ(transcodeMimeType(*format), row.mime);
    EXPECT_EQ(isAudioOnly(*format), row.audioOnly) << row.word;
  }
  // These outputs have no transcode format. wordOf only labels the failure.
  for (OutputFormat other : {OutputFormat::kMp3, OutputFormat::kGif, OutputFormat::kPng}) {
    EXPECT_FALSE(transcodeFormatOf(other)) << wordOf(other);
  }
}

}  // namespace
}  // namespace zezido
