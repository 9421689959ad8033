/*
 * Tests the media probing functions on clips built at run time by the clip maker, skipping cases
 * whose encoders are absent. The packet-statistics tests check that the index path and a full
 * demux agree, and that a MappedFile opened from a temporary file answers exactly like the same
 * bytes held in memory. Other tests cover codec words, the primary-track preference, MappedFile
 * reads and error codes, decoding after a seek, and a cancellation that fires before the open.
 */
#include "engine/media/media_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "engine/common/error.h"
#include "engine/media/codec.h"
#include "engine/media/testing/clip_maker.h"
#include "tests/support/temp_folder.h"

namespace zezido::media {
namespace {

TEST(CodecWord, NamesTheEngineCodecs) {
  const std::pair<AVCodecID, const char*> cases[] = {
      {AV_CODEC_ID_H264, "avc"},          {AV_CODEC_ID_HEVC, "hevc"},
      {AV_CODEC_ID_VP8, "vp8"},           {AV_CODEC_ID_VP9, "vp9"},
      {AV_CODEC_ID_AV1, "av1"},           {AV_CODEC_ID_AAC, "aac"},
      {AV_CODEC_ID_OPUS, "opus"},         {AV_CODEC_ID_MP3, "mp3"},
      {AV_CODEC_ID_FLAC, "flac"},         {AV_CODEC_ID_VORBIS, "vorbis"},
      {AV_CODEC_ID_PCM_S16LE, "pcm-s16"}, {AV_CODEC_ID_PCM_S24BE, "pcm-s24be"},
      {AV_CODEC_ID_PCM_F32LE, "pcm-f32"}, {AV_CODEC_ID_PCM_U8, "pcm-u8"},
      {AV_CODEC_ID_PCM_MULAW, "ulaw"},    {AV_CODEC_ID_PCM_ALAW, "alaw"},
  };
  // The streamed word labels whichever case fails.
  for (const auto& [id, word] : cases) EXPECT_EQ(codecWord(id), word) << word;
  EXPECT_EQ(codecWord(AV_CODEC_ID_MPEG4), std::nullopt);
  EXPECT_EQ(codecWord(AV_CODEC_ID_NONE), std::nullopt);
  // The reverse mapping codecIdFor is checked too; it gives AV_CODEC_ID_NONE for a word the engine
  // does not map.
  EXPECT_EQ(codecIdFor("vp9"), AV_CODEC_ID_VP9);
  EXPECT_EQ(codecIdFor("theora"), AV_CODEC_ID_NONE);
}

TEST(PrimaryTrack, PrefersDefaultThenCompanionThenNotKeyOnlyThenBitrate) {
  struct Case {
    const char* name;
    std::vector<TrackCandidate> candidates;
    int expected;
  };
  // Fields are streamIndex, markedDefault, hasCompanion, keyFramesOnly and bitrateBps. In each
  // case the loser is better on every later criterion, so only the rule named in the case can pick
  // the winner.
  const Case cases[] = {
      {"empty", {}, -1},
      {"default wins over bitrate", {{0, false, true, false, 9e6}, {1, true, true, false, 1e5}}, 1},
      {"companion wins", {{0, true, false, false, 9e6}, {1, true, true, false, 1e5}}, 1},
      {"key frames only loses", {{0, true, true, true, 9e6}, {1, true, true, false, 1e5}}, 1},
      {"highest bitrate", {{0, true, true, false, 1e5}, {1, true, true, false, 2e5}}, 1},
      {"tie keeps container order", {{3, true, true, false, 1e5}, {5, true, true, false, 1e5}}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(primaryStreamIndex(c.candidates), c.expected) << c.name;
}

TEST(PrimaryTrack, UsesPacketStatisticsOfARealFile) {
  // The key-frame-only track has twenty times the bitrate of the other, so picking stream 1 shows
  // that the key-frame rule outranks bitrate.
  testing::VideoTrackSpec keyOnly;
  keyOnly.keyFramesOnly = true;
  keyOnly.bitrate = 2'000'000;
  testing::VideoTrackSpec small;
  small.bitrate = 100'000;
  // Matroska has no sample index, so these statistics come from the demux pass.
  testing::ClipSpec spec{"matroska", {keyOnly, small}, {}};
  if (!testing::encodersAvailable(spec)) GTEST_SKIP() << "libx264 missing";
  auto input = openMedia(shareBytes(testing::makeClip(spec)), "unsupported");
  const auto stats = collectPacketStats(*input, CancelToken());
  ASSERT_EQ(stats.size(), 2u);
  ASSERT_TRUE(stats[0] && stats[1]);
  EXPECT_TRUE(stats[0]->keyFramesOnly);
  EXPECT_FALSE(stats[1]->keyFramesOnly);
  EXPECT_EQ(stats[0]->packetCount, 25);
  // The span includes the last packet's duration, so 25 packets cover the whole 1 s.
  EXPECT_NEAR(stats[0]->spanSeconds(), 1.0, 1e-6);
  EXPECT_EQ(primaryStream(*input, AVMEDIA_TYPE_VIDEO, &stats), 1);
  // The clip has no audio stream, so the audio query has no candidate and answers -1.
  EXPECT_EQ(primaryStream(*input, AVMEDIA_TYPE_AUDIO, &stats), -1);
}

TEST(PacketStats, IndexAndDemuxAgree) {
  // An MP4 written without fragments, so collectPacketStats takes the index path.
  testing::ClipSpec spec{"mp4", {testing::VideoTrackSpec{}}, {testing::AudioTrackSpec{}}};
  if (!testing::encodersAvailable(spec)) GTEST_SKIP() << "encoder missing";
  const SharedBytes bytes = shareBytes(testing::makeClip(spec));
  auto indexed = openMedia(bytes, "unsupported");
  const auto fromIndex = collectPacketStats(*indexed, CancelToken());
  // Demuxing every packet of the same file must count the same packets and bytes.
  auto demuxed = openMedia(bytes, "unsupported");
  std::vector<std::int64_t> counts(2), sizes(2);
  PacketPtr packet = makePacket();
  while (readPacket(*demuxed, packet.get())) {
    counts.at(packet->stream_index) += 1;
    sizes.at(packet->stream_index) += packet->size;
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(fromIndex[i]);
    EXPECT_EQ(fromIndex[i]->packetCount, counts[i]);
    EXPECT_EQ(fromIndex[i]->totalBytes, sizes[i]);
  }
  EXPECT_NEAR(fromIndex[0]->spanSeconds(), 1.0, 1e-6);
  // A looser tolerance than the span's, because the duration takes the latest end over both the
  // video and the audio track.
  EXPECT_NEAR(mediaDurationSeconds(*indexed, fromIndex), 1.0, 0.1);
}

// Bytes written to a file of their own for one test, in a folder removed afterwards.
class TestFile {
 public:
  // folder_ is declared before path_, so it is built first and file() has a folder to write into.
  TestFile(const Bytes& bytes, const std::string& name)
      : folder_("zezido-media-test-"), path_(folder_.file(name, bytes)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  TempFolder folder_;
  std::filesystem::path path_;
};

// `spanTolerance` 0 asks for the same bits.
void expectSameStats(const std::vector<std::optional<PacketStats>>& actual,
                     const std::vector<std::optional<PacketStats>>& expected,
                     double spanTolerance = 0) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(actual[i].has_value(), expected[i].has_value());
    if (!expected[i]) continue;
    EXPECT_EQ(actual[i]->packetCount, expected[i]->packetCount);
    EXPECT_EQ(actual[i]->totalBytes, expected[i]->totalBytes);
    EXPECT_EQ(actual[i]->keyFramesOnly, expected[i]->keyFramesOnly);
    // Zero tolerance is used for the file-versus-memory check, where both inputs hold the same
    // bytes and run the same code.
    if (spanTolerance == 0) {
      EXPECT_EQ(actual[i]->startSeconds, expected[i]->startSeconds);
      EXPECT_EQ(actual[i]->endSeconds, expected[i]->endSeconds);
    } else {
      EXPECT_NEAR(actual[i]->startSeconds, expected[i]->startSeconds, spanTolerance);
      EXPECT_NEAR(actual[i]->endSeconds, expected[i]->endSeconds, spanTolerance);
    }
  }
}

// MP4 and QuickTime answer the statistics from the sample index. Packets, bytes and key flags must
// equal what demuxing every packet gives, for pictures out of display order, late starts and
// key-frame-only video; the span may differ by one audio frame, because the index takes it from
// the track's presentation (an edit list hides the encoder's priming frame, which demuxing still
// yields with a negative time). The mapped file must answer exactly like the bytes in memory.
TEST(PacketStats, IndexEqualsPacketScanAndFileEqualsMemory) {
  struct Case {
    const char* name;
    testing::ClipSpec spec;
  };
  testing::VideoTrackSpec reordered;
  reordered.bFrames = 2;
  testing::VideoTrackSpec late;
  late.startSeconds = 0.4;
  testing::VideoTrackSpec keyOnly;
  keyOnly.keyFramesOnly = true;
  testing::AudioTrackSpec lateAudio;
  lateAudio.startSeconds = 0.2;
  const std::vector<Case> cases = {
      {"mp4", {"mp4", {testing::VideoTrackSpec{}}, {testing::AudioTrackSpec{}}}},
      {"mp4_bframes", {"mp4", {reordered}, {testing::AudioTrackSpec{}}}},
      {"mp4_late_start", {"mp4", {late}, {lateAudio}}},
      {"mp4_key_frames_only", {"mp4", {keyOnly}, {}}},
      {"mov", {"mov", {testing::VideoTrackSpec{}}, {testing::AudioTrackSpec{}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case whose encoder is missing is skipped with continue, so the remaining cases still run.
    if (!testing::encodersAvailable(c.spec)) continue;
    const SharedBytes bytes = shareBytes(testing::makeClip(c.spec));
    auto indexed = openMedia(bytes, "unsupported");
    const auto fromIndex = collectPacketStats(*indexed, CancelToken());
    auto scanned = openMedia(bytes, "unsupported");
    // The tolerance applies only to start and end; packet counts, bytes and key flags must match
    // exactly.
    expectSameStats(fromIndex, scanPacketStats(*scanned, CancelToken()), 0.025);

    const TestFile file(*bytes, c.name);
    auto mapped = openMedia(std::make_shared<const MappedFile>(file.path()), "unsupported");
    EXPECT_EQ(containerName(*mapped), containerName(*indexed));
    expectSameStats(collectPacketStats(*mapped, CancelToken()), fromIndex);
    // Both durations are computed from the same statistics, so they can differ only through the
    // timestamp-origin decision taken on each input.
    EXPECT_EQ(mediaDurationSeconds(*mapped, fromIndex), mediaDurationSeconds(*indexed, fromIndex));
  }
}

// Containers without an index demux every packet, from the file as from memory.
TEST(PacketStats, ScannedFileEqualsMemory) {
  // Matroska and MPEG-TS have no sample index, and the MP4 written with frag_keyframe+empty_moov
  // carries moof boxes, so all three take the demux path.
  const std::vector<testing::ClipSpec> specs = {
      {"matroska", {testing::VideoTrackSpec{}}, {testing::AudioTrackSpec{"flac"}}},
      {"mpegts", {testing::VideoTrackSpec{}}, {testing::AudioTrackSpec{}}},
      {"mp4", {testing::VideoTrackSpec{}}, {}, "", "frag_keyframe+empty_moov"},
  };
  for (const testing::ClipSpec& spec : specs) {
    SCOPED_TRACE(spec.muxer + " " + spec.movFlags);
    if (!testing::encodersAvailable(spec)) continue;
    const SharedBytes bytes = shareBytes(testing::makeClip(spec));
    auto inMemory = openMedia(bytes, "unsupported");
    const TestFile file(*bytes, spec.muxer);
    auto mapped = openMedia(std::make_shared<const MappedFile>(file.path()), "unsupported");
    expectSameStats(collectPacketStats(*mapped, CancelToken()),
                    collectPacketStats(*inMemory, CancelToken()));
  }
}

TEST(MappedFile, MapsFilesAndRefusesWhatIsNoFile) {
  const Bytes text = bytesFromString("not media");
  const TestFile file(text, "text");
  const MappedFile mapped(file.path());
  EXPECT_EQ(asText(mapped.bytes()), "not media");
  Bytes buffer(4);
  // Reading four bytes from offset 4 of "not media" gives "medi"; at offset 9, the file's size,
  // pread returns 0.
  EXPECT_EQ(mapped.readAt(4, buffer.data(), buffer.size()), 4);
  EXPECT_EQ(asText(buffer), "medi");
  EXPECT_EQ(mapped.readAt(9, buffer.data(), buffer.size()), 0);

  const TestFile empty(Bytes(), "empty");
  EXPECT_EQ(MappedFile(empty.path()).size(), 0u);
  // An empty file maps no bytes, so openMedia must fail with the caller's message rather than with
  // an OS error.
  try {
    openMedia(std::make_shared<const MappedFile>(empty.path()), "Nothing to probe.");
    ADD_FAILURE() << "an empty file opened";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.message(), "Nothing to probe.");
  }

  const auto errorOf = [](const std::filesystem::path& path) {
    try {
      MappedFile unused(path);
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    return 0;
  };
  EXPECT_EQ(errorOf(file.path().string() + ".missing"), ENOENT);
  // The temporary directory opens read-only, and the S_ISDIR check then rejects it with EISDIR.
  EXPECT_EQ(errorOf(std::filesystem::temp_directory_path()), EISDIR);
}

TEST(Decoder, DecodesEveryFrameAfterASeek) {
  testing::VideoTrackSpec video;
  video.frameCount = 50;
  testing::ClipSpec spec{"webm", {video}, {}};
  spec.video[0].encoder = "libvpx";
  if (!testing::encodersAvailable(spec)) GTEST_SKIP() << "libvpx missing";
  auto input = openMedia(shareBytes(testing::makeClip(spec)), "unsupported");
  Decoder decoder(input->context()->streams[0], "no decoder");
  // The seek lands on the key frame at or before 1.0 s, and the flush drops anything the decoder
  // held from before it.
  seekToKeyFrame(*input, 0, 1.0);
  decoder.flush();
  PacketPtr packet = makePacket();
  FramePtr frame = makeFrame();
  int frames = 0;
  double first = -1;
  // Drains every frame the decoder has ready and records the time of the first one.
  const auto take = [&] {
    while (decoder.receiveFrame(frame.get()) == DecodeStatus::kFrame) {
      if (first < 0) {
        first = *timestampSeconds(input->context()->streams[0], frame->best_effort_timestamp);
      }
      EXPECT_EQ(frame->width, 320);
      ++frames;
    }
  };
  while (readPacket(*input, packet.get())) {
    ASSERT_TRUE(decoder.sendPacket(packet.get()));
    take();
  }
  // A null packet drains the frames the decoder still holds.
  decoder.sendPacket(nullptr);
  take();
  // Key frames every 12 frames at 25 frames/s: the one at or before 1 s is frame 24 (0.96 s).
  EXPECT_NEAR(first, 0.96, 1e-6);
  // 50 frames counted from frame 24 leave 26.
  EXPECT_EQ(frames, 26);
}

TEST(OpenMedia, CancelReachesTheOpen) {
  CancelSource source;
  // Cancelling before the call makes openMedia throw at its first cancellation check, before any
  // bytes are examined.
  source.cancel();
  try {
    openMedia(shareBytes(bytesFromString("anything")), "unsupported", source.token());
    ADD_FAILURE();
  } catch (const EngineError& error) {
    EXPECT_TRUE(error.isAbort());
  }
}

}  // namespace
}  // namespace zezido::media
