/*
 * Tests for the codec lab's commands, driving them through a command table of their own exactly as
 * the bridge calls them. The fixture checks each call's arguments against the command's spec, runs
 * it, keeps the raw ordered answer under a mutex and returns a reparsed copy for lookups. Results
 * are confirmed through the media store, the lab's held-file and held-output counts, and an
 * independent probe of the converted bytes. The cases cover each output format with verification,
 * releasing, uploads and their declared limit, the engine's order of job checks, and cancels that
 * arrive during a conversion or before it.
 */
#include "host/lab/codec_lab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/error.h"
#include "engine/probe/probe.h"

namespace zezido::host {
namespace {

using nlohmann::json;

// The lab's commands in a table of their own, called as the bridge calls them (arguments checked
// against the table first).
class CodecLabTest : public ::testing::Test {
 protected:
  // Arguments the spec rejects throw from checkArgs before the lab's handler runs, so failureOf
  // also sees the table's own refusals.
  json call(const std::string& name, const json& args = json::object(), SharedBytes body = {}) {
    const auto spec = table_.find(name);
    if (!spec) ADD_FAILURE() << name << " is not in the table";
    CommandTable::checkArgs(*spec, args);
    const CommandResult result = spec->run(CommandCall{name, args, std::move(body)});
    {
      std::lock_guard lock(answerMutex_);
      lastAnswer_ = result.json;
    }
    // The reparse gives plain json for lookups; lastAnswer_ keeps the ordered form, which is the
    // only one that shows the report's field order.
    return json::parse(result.json.dump());
  }

  // The failure of a call: {kind, message}.
  std::pair<std::string, std::string> failureOf(const std::string& name, const json& args) {
    // A call that answers instead of failing yields {"", "answered"}, so a failed comparison shows
    // that it answered.
    try {
      call(name, args);
    } catch (const EngineError& error) {
      // The kind name is what the page sees, such as "Error" or "AbortError".
      return {std::string(errorKindName(error.kind())), error.message()};
    }
    return {"", "answered"};
  }

  std::string testClip() { return call("lab_make_test_clip")["fileId"]; }

  std::mutex answerMutex_;  // calls may come from two threads (cancel)
  nlohmann::ordered_json lastAnswer_;  // the last answer as the page receives it
  MediaStore media_;
  Capabilities capabilities_;
  CommandTable table_;
  // Declared after the table, store and cache it refers to, so it is built after them and
  // destroyed before them; its constructor adds the lab_* commands to table_.
  CodecLab lab_{table_, media_, capabilities_};
};

TEST_F(CodecLabTest, TheTestClipIsProbedAndConvertedToEachFormatWithVerification) {
  const json clip = call("lab_make_test_clip");
  EXPECT_EQ(clip["name"], "synthetic-av.webm");
  EXPECT_GT(clip["bytes"].get<std::size_t>(), 10'000u);
  const json probe = call("lab_probe_file", {{"fileId", clip["fileId"]}});
  EXPECT_EQ(probe["inputFormat"], "WebM");
  EXPECT_NEAR(probe["duration"].get<double>(), 3.0, 0.1);

  struct Case {
    const char* format;
    const char* mimeType;
    bool video;
  };
  for (const Case& c : {Case{"mp4", "video/mp4", true}, Case{"webm", "video/webm", true},
                        Case{"wav", "audio/wav", false}}) {
    SCOPED_TRACE(c.format);
    // The 3-second clip trimmed from 0.5 to 2.0 gives an expected duration of 2.0 − 0.5 = 1.5
    // seconds; width applies only to the video formats.
    json job = {{"format", c.format}, {"start", 0.5}, {"end", 2.0}, {"rotate", 0}};
    if (c.video) job["width"] = 160;
    const json done = call("lab_convert",
                           {{"fileId", clip["fileId"]}, {"conversionId", c.format}, {"job", job}});
    const json& report = done["report"];
    // The report keeps the record's field order (the evidence log shows and saves it so).
    std::vector<std::string> keys;
    for (const auto& [key, value] : lastAnswer_["report"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"job", "sourceDuration", "expectedDuration",
                                               "output", "decoded", "bytes", "elapsedMs"}));
    EXPECT_EQ(report["job"]["format"], c.format);
    EXPECT_NEAR(report["expectedDuration"].get<double>(), 1.5, 1e-6);
    EXPECT_EQ(report["decoded"]["audioDecoded"], true);
    // WAV carries no picture, so only the video formats report a decoded video stream.
    EXPECT_EQ(report["decoded"]["videoDecoded"], c.video);
    const json& output = done["output"];
    EXPECT_EQ(output["format"], c.format);
    EXPECT_EQ(output["mimeType"], c.mimeType);
    // The output is served from the media store under its download name, bytes as reported.
    const auto entry = media_.find(output["mediaId"]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->downloadName, std::string("zezido-output.") + c.format);
    EXPECT_EQ(entry->bytes->size(), output["bytes"].get<std::size_t>());
    EXPECT_EQ(report["bytes"], output["bytes"]);
    // Probing the stored bytes directly checks the trim, not just what the report claims.
    EXPECT_NEAR(probeMedia(entry->bytes).duration, 1.5, 0.1);
  }
  // None of the three outputs was released, so all three are still held.
  EXPECT_EQ(lab_.heldOutputs(), 3u);
}

TEST_F(CodecLabTest, ReleasingForgetsOnlyWhatTheLabHolds) {
  const std::string file = testClip();
  const json done = call("lab_convert", {{"fileId", file},
                                         {"conversionId", "c1"},
                                         {"job", {{"format", "wav"}, {"start", 0}, {"rotate", 0}}}});
  // Media published by someone other than the lab; the lab only withdraws ids it published itself.
  const std::string workspaceMedia = media_.add(shareBytes({1, 2, 3}), "audio/wav", "x.wav");
  call("lab_release_output", {{"mediaId", workspaceMedia}});
  EXPECT_TRUE(media_.find(workspaceMedia)) << "the lab withdrew media that is not its own";
  call("lab_release_output", {{"mediaId", done["output"]["mediaId"]}});
  EXPECT_FALSE(media_.find(done["output"]["mediaId"]));
  EXPECT_EQ(lab_.heldOutputs(), 0u);

  EXPECT_EQ(lab_.heldFiles(), 1u);
  call("lab_release_file", {{"fileId", file}});
  EXPECT_EQ(lab_.heldFiles(), 0u);
  // A released id is unknown to the lab, which answers as if no file had been chosen.
  EXPECT_EQ(failureOf("lab_probe_file", {{"fileId", file}}),
            (std::pair<std::string, std::string>{"Error", "Choose a file first."}));
}

TEST_F(CodecLabTest, UploadedBytesAreTheFileAndTheLimitIsDeclared) {
  const auto spec = table_.find("lab_upload_file");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->body, BodyKind::kRawBytes);
  // 104,857,600 is 100 × 1,048,576 bytes; call() hands the body straight to run, so here the limit
  // is checked only as declared on the spec.
  EXPECT_EQ(spec->maxBodyBytes, 104'857'600u);
  EXPECT_EQ(spec->bodyTooLarge,
            "Please use a file smaller than 100 MB for this memory-buffered prototype.");
  // Any bytes are accepted as a file; an unusable format is reported only when the file is probed.
  const json file = call("lab_upload_file", {{"name", "notes.txt"}}, shareBytes({'h', 'i'}));
  EXPECT_EQ(file["name"], "notes.txt");
  EXPECT_EQ(file["bytes"], 2);
  EXPECT_EQ(failureOf("lab_probe_file", {{"fileId", file["fileId"]}}).second,
            "Input has an unsupported or unrecognizable format.");
}

TEST_F(CodecLabTest, TheJobIsCheckedByTheEngineInItsOwnOrder) {
  const std::string file = testClip();
  struct Case {
    json job;
    std::string message;
  };
  const std::string refused =
      "invalid args `job` for command `lab_convert`: expected {format: \"mp4\" | \"webm\" | "
      "\"m4a\" | \"ogg\" | \"wav\", start: number, end?: number, width?: number, rotate: 0 | 90 "
      "| 180 | 270}";
  for (const Case& c : {
           // The first three jobs break the declared argument shape and are refused by the table;
           // the rest reach the engine, whose checks run end before width and width before start.
           Case{{{"format", "gif"}, {"start", 0}, {"rotate", 0}}, refused},
           Case{{{"format", "mp4"}, {"start", 0}, {"rotate", 45}}, refused},
           Case{{{"format", "mp4"}, {"start", "0"}, {"rotate", 0}}, refused},
           Case{{{"format", "mp4"}, {"start", 2}, {"end", 1}, {"width", 3}, {"rotate", 0}},
                "End must be greater than start."},
           Case{{{"format", "mp4"}, {"start", 0}, {"width", 3}, {"rotate", 0}},
                "Width must be an even integer from 2 to 7680."},
           Case{{{"format", "mp4"}, {"start", 0}, {"width", 320.5}, {"rotate", 0}},
                "Width must be an even integer from 2 to 7680."},
           Case{{{"format", "mp4"}, {"start", -1}, {"rotate", 0}}, "Start must be zero or greater."},
       }) {
    SCOPED_TRACE(c.job.dump());
    EXPECT_EQ(failureOf("lab_convert", {{"fileId", file}, {"conversionId", "x"}, {"job", c.job}}),
              (std::pair<std::string, std::string>{"Error", c.message}));
  }
  // A refused or failed job publishes no output.
  EXPECT_EQ(lab_.heldOutputs(), 0u);
}

TEST_F(CodecLabTest, CancelReachesTheRunningConversion) {
  const std::string file = testClip();
  // Upscaled to 1920 pixels wide in VP9: long enough to be cancelled on a loaded machine.
  const json job = {{"format", "webm"}, {"start", 0}, {"width", 1920}, {"rotate", 0}};
  // lab_convert blocks its caller for the whole conversion, so it runs on another thread while
  // this one polls and cancels; both threads record answers, hence answerMutex_.
  auto converting = std::async(std::launch::async, [&] {
    return failureOf("lab_convert", {{"fileId", file}, {"conversionId", "slow"}, {"job", job}});
  });
  // Wait until the conversion is under way, then cancel it.
  while (call("lab_conversion_progress", {{"conversionId", "slow"}})["fraction"] == 0.0 &&
         converting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  // Returns only once the running conversion has ended, which the progress check below relies on.
  call("lab_cancel_conversion", {{"conversionId", "slow"}});
  // The cancel answers once the conversion has ended: it no longer reports progress.
  EXPECT_EQ(call("lab_conversion_progress", {{"conversionId", "slow"}})["fraction"], 0.0)
      << "the cancel answered while the conversion still ran";
  EXPECT_EQ(converting.get(), (std::pair<std::string, std::string>{
                                  "AbortError", "Conversion has been canceled."}));
  EXPECT_EQ(lab_.heldOutputs(), 0u);
}

TEST_F(CodecLabTest, ACancelThatArrivesFirstCancelsTheConversionAsItStarts) {
  const std::string file = testClip();
  // No conversion runs under this id yet, so the cancel is remembered and applied when one starts.
  call("lab_cancel_conversion", {{"conversionId", "early"}});
  EXPECT_EQ(failureOf("lab_convert",
                      {{"fileId", file},
                       {"conversionId", "early"},
                       {"job", {{"format", "wav"}, {"start", 0}, {"rotate", 0}}}}),
            (std::pair<std::string, std::string>{"AbortError", "Conversion has been canceled."}));
  // The early cancel was used up: the same id converts again.
  EXPECT_NO_THROW(call("lab_convert", {{"fileId", file},
                                       {"conversionId", "early"},
                                       {"job", {{"format", "wav"}, {"start", 0}, {"rotate", 0}}}}));
}

}  // namespace
}  // namespace zezido::host
