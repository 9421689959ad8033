/*
 * Checks Capabilities answers against real FFmpeg encoders and decoders, and checks that
 * checkCodecSupport lists every codec in a fixed order and serializes to JSON. Answers that need
 * an optional encoder (libx264, libopus) are asserted only when the test helper finds that
 * encoder, so the suite passes on builds without it. A concurrency test checks that simultaneous
 * identical queries agree and that a later call returns the same answer.
 */
#include "engine/probe/capabilities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/media/testing/clip_maker.h"

namespace zezido {
namespace {

TEST(Capabilities, AnswersPerQuery) {
  Capabilities capabilities;
  if (media::testing::encoderAvailable("libx264")) {
    EXPECT_TRUE(capabilities.canEncodeVideo({"avc", 640, 360}));
    EXPECT_TRUE(capabilities.canEncodeVideo({"avc", 1280, 720, 2'000'000, 30.0, "avc1.64001F"}));
    // 4:2:0 H.264 needs even sides.
    EXPECT_FALSE(capabilities.canEncodeVideo({"avc", 641, 360}));
    // A codec string of another family is refused.
    EXPECT_FALSE(capabilities.canEncodeVideo({"avc", 640, 360, {}, {}, "vp09.00.10.08"}));
  }
  // These hold whatever encoders are built in: a zero width, an unknown codec word, and a word of
  // the other media kind all answer no.
  EXPECT_FALSE(capabilities.canEncodeVideo({"avc", 0, 360}));
  EXPECT_FALSE(capabilities.canEncodeVideo({"theora", 640, 360}));
  EXPECT_FALSE(capabilities.canEncodeVideo({"aac", 640, 360}));
  EXPECT_FALSE(capabilities.canDecodeVideo("aac"));
  EXPECT_FALSE(capabilities.canDecodeAudio("avc"));
  // Decoding avc and aac, and encoding aac and flac, are expected without any availability check.
  EXPECT_TRUE(capabilities.canDecodeVideo("avc"));
  EXPECT_TRUE(capabilities.canDecodeAudio("aac"));
  EXPECT_TRUE(capabilities.canEncodeAudio({"aac", 48000, 2}));
  EXPECT_TRUE(capabilities.canEncodeAudio({"flac", 44100, 1}));
  EXPECT_FALSE(capabilities.canEncodeAudio({"aac", 0, 2}));
  if (media::testing::encoderAvailable("libopus")) {
    EXPECT_TRUE(capabilities.canEncodeAudio({"opus", 48000, 2, 64000}));
  }
}

// Eight threads ask the same query that is not yet cached; each writes only its own slot, so the
// test needs no lock, and a leftover -1 would show a thread that never wrote.
TEST(Capabilities, SameQueryFromManyThreadsGetsOneAnswer) {
  Capabilities capabilities;
  std::vector<std::thread> threads;
  std::vector<int> answers(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = capabilities.canEncodeVideo({"vp8", 640, 360}) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int answer : answers) EXPECT_EQ(answer, answers[0]);
  // A later call on the same object must repeat the answer the threads got.
  EXPECT_EQ(capabilities.canEncodeVideo({"vp8", 640, 360}), answers[0] == 1);
}

TEST(CheckCodecSupport, ListsEveryCodecInOrder) {
  Capabilities capabilities;
  const CapabilityReport report = checkCodecSupport(capabilities);
  std::vector<std::string> video;
  for (const auto& entry : report.video) video.push_back(entry.codec);
  std::vector<std::string> audio;
  for (const auto& entry : report.audio) audio.push_back(entry.codec);
  EXPECT_EQ(video, (std::vector<std::string>{"avc", "hevc", "vp8", "vp9", "av1"}));
  EXPECT_EQ(audio, (std::vector<std::string>{"aac", "opus", "mp3", "flac"}));
  for (const auto& entry : report.video) {
    EXPECT_FALSE(entry.error.has_value()) << entry.codec;
    EXPECT_TRUE(entry.decode) << entry.codec;
    // Only avc's encode flag is checked, and only when libx264 is present; for every other codec
    // the lookup is made with the name "none".
    if (media::testing::encoderAvailable(entry.codec == "avc" ? "libx264" : "none")) {
      EXPECT_TRUE(entry.encode);
    }
  }
  // The report's answers are the cached ones.
  EXPECT_EQ(capabilities.canEncodeAudio({"aac", 48000, 2}), report.audio[0].encode);

  // Converts through the CapabilityReport to_json overload.
  const nlohmann::json json = report;
  EXPECT_EQ(json["video"][0]["codec"], "avc");
  EXPECT_TRUE(json["video"][0].contains("encode"));
  EXPECT_TRUE(json["audio"][3].contains("decode"));
  // A failed entry serializes as codec and error only, with the encode and decode keys left out.
  const nlohmann::json failed = CodecSupport{"hevc", false, false, "boom"};
  EXPECT_EQ(failed.dump(), R"({"codec":"hevc","error":"boom"})");
}

}  // namespace
}  // namespace zezido
