/*
 * Tests probeMedia, probeFile and verifyDecodable on clips built by the media layer's test clip
 * maker, together with the JSON forms and the synthetic demo clip. A parameterized table covers
 * each container the converter writes, checking container name, duration, codec words, per-type
 * fields and the decode check, and compares a mapped-file probe with an in-memory one. Further
 * tests cover containers that are only read, display size under rotation and pixel aspect,
 * rejection of non-media bytes, fragmented MP4, cancellation, and hand-built or damaged MP4s.
 * Tests whose encoders are missing are skipped rather than failed.
 */
#include "engine/probe/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/common/error.h"
#include "engine/media/codec.h"
#include "engine/media/mapped_file.h"
#include "engine/media/media_info.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/probe/synthetic_clip.h"
#include "tests/support/temp_folder.h"

namespace zezido {
namespace {

using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

// One row of the container table: the test name, the clip to build, the expected inputFormat, the
// expected codec words in track order and the expected duration in seconds.
struct ContainerCase {
  const char* name;
  ClipSpec spec;
  const char* inputFormat;
  std::vector<std::string> codecs;  // in track order
  double durationSeconds;
};

// Only the encoder is set; every other field keeps the clip maker's default, which the table's
// expectations take to be a 320 × 240 picture at about 25 frames/s.
VideoTrackSpec video(const char* encoder) {
  VideoTrackSpec spec;
  spec.encoder = encoder;
  return spec;
}
// Defaults to 48,000 Hz stereo, so rows name only rates and channel counts that differ.
AudioTrackSpec audio(const char* encoder, int sampleRate = 48000, int channels = 2) {
  AudioTrackSpec spec;
  spec.encoder = encoder;
  spec.sampleRate = sampleRate;
  spec.channels = channels;
  return spec;
}

// The fragmented row differs from the plain MP4 row only in its fragmenting mov flags and expects
// the same name, codecs and duration.
std::vector<ContainerCase> containerCases() {
  return {
      {"mp4_avc_aac", {"mp4", {video("libx264")}, {audio("aac")}}, "MP4", {"avc", "aac"}, 1.0},
      {"mp4_fragmented",
       {"mp4", {video("libx264")}, {audio("aac")}, "", "frag_keyframe+empty_moov"},
       "MP4",
       {"avc", "aac"},
       1.0},
      {"mp4_hevc", {"mp4", {video("libx265")}, {}}, "MP4", {"hevc"}, 1.0},
      {"mov_avc_aac",
       {"mov", {video("libx264")}, {audio("aac", 44100, 1)}},
       "QuickTime File Format",
       {"avc", "aac"},
       1.0},
      {"mkv_vp9_vorbis",
       {"matroska", {video("libvpx-vp9")}, {audio("libvorbis")}},
       "Matroska",
       {"vp9", "vorbis"},
       1.0},
      {"mkv_avc_flac",
       {"matroska", {video("libx264")}, {audio("flac", 44100)}},
       "Matroska",
       {"avc", "flac"},
       1.0},
      {"webm_vp8_opus",
       {"webm", {video("libvpx")}, {audio("libopus")}},
       "WebM",
       {"vp8", "opus"},
       1.0},
      {"webm_av1", {"webm", {video("libaom-av1")}, {}}, "WebM", {"av1"}, 1.0},
      {"mp3", {"mp3", {}, {audio("libmp3lame", 44100)}}, "MP3", {"mp3"}, 1.0},
      {"wav_s16", {"wav", {}, {audio("pcm_s16le", 22050, 1)}}, "WAVE", {"pcm-s16"}, 1.0},
      {"wav_f32", {"wav", {}, {audio("pcm_f32le")}}, "WAVE", {"pcm-f32"}, 1.0},
      {"ogg_opus", {"ogg", {}, {audio("libopus")}}, "Ogg", {"opus"}, 1.0},
      {"ogg_vorbis", {"ogg", {}, {audio("libvorbis", 44100)}}, "Ogg", {"vorbis"}, 1.0},
      {"flac", {"flac", {}, {audio("flac", 44100)}}, "FLAC", {"flac"}, 1.0},
      {"adts", {"adts", {}, {audio("aac")}}, "ADTS", {"aac"}, 1.0},
      {"mpegts_avc_aac",
       {"mpegts", {video("libx264")}, {audio("aac")}},
       "MPEG Transport Stream",
       {"avc", "aac"},
       1.0},
  };
}

class ContainerTest : public testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerTest, ProbesAndVerifies) {
  const ContainerCase& c = GetParam();
  // Each row skips instead of failing when this build lacks one of its encoders.
  if (!media::testing::encodersAvailable(c.spec)) GTEST_SKIP() << "encoder missing";
  const SharedBytes bytes = shareBytes(media::testing::makeClip(c.spec));

  const ProbeResult result = probeMedia(bytes);
  EXPECT_EQ(result.inputFormat, c.inputFormat);
  // Encoders pad audio (priming, last frame), so the end lands a little after one second.
  EXPECT_NEAR(result.duration, c.durationSeconds, 0.1);
  // A mismatch in track count stops the test before the per-track loop could index past c.codecs.
  ASSERT_EQ(result.tracks.size(), c.codecs.size());
  // Walks the spec's audio tracks in step with the audio tracks of the result, so each is compared
  // with the spec it was made from.
  std::size_t audioIndex = 0;
  for (std::size_t i = 0; i < result.tracks.size(); ++i) {
    const TrackInfo& track = result.tracks[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(track.codec, c.codecs[i]);
    EXPECT_TRUE(track.decodable);
    // Every table clip must yield a nonzero bitrate, so statistics must have been collected for
    // every track.
    ASSERT_TRUE(track.bitrate.has_value());
    EXPECT_GT(*track.bitrate, 0);
    if (track.type == TrackType::kVideo) {
      EXPECT_EQ(track.width, 320);
      EXPECT_EQ(track.height, 240);
      ASSERT_TRUE(track.frameRate.has_value());
      EXPECT_NEAR(*track.frameRate, 25.0, 1.0);
      EXPECT_FALSE(track.sampleRate.has_value());
    } else {
      const AudioTrackSpec& spec = c.spec.audio.at(audioIndex++);
      EXPECT_EQ(track.sampleRate, spec.sampleRate);
      EXPECT_EQ(track.channels, spec.channels);
      EXPECT_FALSE(track.width.has_value());
      EXPECT_FALSE(track.frameRate.has_value());
    }
  }

  const DecodeCheck check = verifyDecodable(bytes);
  // The decode flags follow the spec: a clip without video must report videoDecoded false, and
  // likewise for audio.
  EXPECT_EQ(check.videoDecoded, !c.spec.video.empty());
  EXPECT_EQ(check.audioDecoded, !c.spec.audio.empty());
}

// `zezido probe` maps the file instead of reading it: the result must not change by a bit.
TEST_P(ContainerTest, FileGivesTheSameResultAsMemory) {
  const ContainerCase& c = GetParam();
  if (!media::testing::encodersAvailable(c.spec)) GTEST_SKIP() << "encoder missing";
  const Bytes bytes = media::testing::makeClip(c.spec);
  const TempFolder folder("zezido-probe-test-");
  // Writes the clip into a temporary folder so MappedFile can map it from disk.
  const std::filesystem::path path = folder.file(std::string(c.name), bytes);
  const std::optional<ProbeResult> fromFile =
      probeFile(std::make_shared<const media::MappedFile>(path));
  // The in-memory probe gets its own copy, since `bytes` is const.
  const ProbeResult inMemory = probeMedia(shareBytes(Bytes(bytes)));
  // Both the records and their JSON dumps must match, so no field may differ between the mapped
  // and the in-memory read.
  EXPECT_EQ(*fromFile, inMemory);
  EXPECT_EQ(nlohmann::json(*fromFile).dump(), nlohmann::json(inMemory).dump());
}

// Each instance is named after its row, such as
// Containers/ContainerTest.ProbesAndVerifies/mp4_avc_aac.
INSTANTIATE_TEST_SUITE_P(Containers, ContainerTest, testing::ValuesIn(containerCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// Containers the converter reads but never writes: named with FFmpeg's long name, every track
// described and decodable, the duration measured from the container's own time origin (an
// MPEG-PS clock starts anywhere), and the file verifies like any other.
TEST(ProbeMedia, ReadsEveryContainerFfmpegDemuxes) {
  // A clip whose encoder is missing is reported on stdout and skipped, so the remaining clips
  // still run.
  for (const auto& clip : media::testing::readOnlyContainerClips()) {
    SCOPED_TRACE(clip.name);
    if (!media::testing::encodersAvailable(clip.spec)) {
      std::printf("skipped %s: encoder missing\n", clip.name.c_str());
      continue;
    }
    const SharedBytes bytes = shareBytes(media::testing::makeClip(clip.spec));
    ProbeResult result;
    ASSERT_NO_THROW(result = probeMedia(bytes));
    EXPECT_EQ(result.inputFormat, clip.containerName);
    // The tolerance is wider than the table's 0.1 seconds.
    EXPECT_NEAR(result.duration, 1.0, 0.15);
    // One track of each kind, in the order the demuxer met them (FLV announces its streams as
    // their first packets arrive).
    ASSERT_EQ(result.tracks.size(), 2u);
    // Takes the tracks in whichever order the demuxer gave them.
    const bool videoFirst = result.tracks[0].type == TrackType::kVideo;
    const TrackInfo& picture = result.tracks[videoFirst ? 0 : 1];
    const TrackInfo& sound = result.tracks[videoFirst ? 1 : 0];
    EXPECT_EQ(picture.type, TrackType::kVideo);
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 240);
    EXPECT_TRUE(picture.decodable);
    EXPECT_EQ(sound.type, TrackType::kAudio);
    EXPECT_EQ(sound.sampleRate, clip.spec.audio[0].sampleRate);
    EXPECT_EQ(sound.channels, 2);
    EXPECT_TRUE(sound.decodable);
    EXPECT_EQ(verifyDecodable(bytes), (DecodeCheck{true, true}));
  }
}

// One rotation and pixel aspect case, with the display size expected for a 320 × 240 picture.
struct DisplayCase {
  int rotationDegrees;
  int aspectNum, aspectDen;
  int width, height;  // expected display size of a 320 × 240 picture
};

TEST(ProbeDisplaySize, AppliesRotationAndPixelAspect) {
  // Worked cases: 90° swaps 320 × 240 to 240 × 320; aspect 2:1 widens to 640 × 240; 1:2 heightens
  // to 320 × 480; and 90° with 2:1 widens to 640 × 240, then swaps to 240 × 640.
  const DisplayCase cases[] = {
      {0, 1, 1, 320, 240}, {90, 1, 1, 240, 320}, {180, 1, 1, 320, 240}, {270, 1, 1, 240, 320},
      {0, 2, 1, 640, 240}, {0, 1, 2, 320, 480},  {90, 2, 1, 240, 640},
  };
  if (!media::testing::encoderAvailable("libx264")) GTEST_SKIP() << "libx264 missing";
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.rotationDegrees << "° " << c.aspectNum << ":" << c.aspectDen);
    VideoTrackSpec spec = video("libx264");
    // Three frames give each case a short clip to probe.
    spec.frameCount = 3;
    spec.rotationDegrees = c.rotationDegrees;
    spec.sampleAspectNum = c.aspectNum;
    spec.sampleAspectDen = c.aspectDen;
    const ProbeResult result =
        probeMedia(shareBytes(media::testing::makeClip(ClipSpec{"mp4", {spec}, {}})));
    ASSERT_EQ(result.tracks.size(), 1u);
    EXPECT_EQ(result.tracks[0].width, c.width);
    EXPECT_EQ(result.tracks[0].height, c.height);
  }
}

TEST(ProbeMedia, RefusesWhatIsNoSupportedContainer) {
  // A fixed seed makes the noise the same on every run.
  std::mt19937 random(7);
  Bytes noise(64 * 1024);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  // A PNG signature and header: FFmpeg knows it as an image pipe, which is no media container.
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,    0,    0,
                     13,   'I', 'H', 'D', 'R',  0,    0,    0,    1,    0,    0,
                     0,    1,   8,   6,   0,    0,    0,    0x1F, 0x15, 0xC4, 0x89};
  // An "ftyp" box with no "moov".
  const Bytes ftypOnly = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0};
  // Formats FFmpeg reads that hold no picture or sound (subtitles), or that are made of
  // references to other files: a playlist must never make the probe open what it names.
  const Bytes webVtt = bytesFromString("WEBVTT\n\n00:00.000 --> 00:01.000\nHello\n");
  const Bytes srt = bytesFromString("1\n00:00:00,000 --> 00:00:01,000\nHello\n\n");
  const Bytes playlist = bytesFromString(
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile:///etc/hostname\n#EXT-X-ENDLIST\n");
  const Bytes concatList = bytesFromString("ffconcat version 1.0\nfile /etc/hostname\n");
  const Bytes zeros(32 * 1024, 0);
  // The inputs include an empty buffer, random noise, plain text, a PNG header, an ftyp box with
  // no moov, subtitle formats, an HLS playlist, an ffconcat list and 32 KiB of zeros.
  const Bytes inputs[] = {Bytes{}, noise, bytesFromString("just some text, not media\n"), png,
                          ftypOnly, webVtt, srt, playlist, concatList, zeros};
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(input.size());
    try {
      probeMedia(shareBytes(Bytes(input)));
      ADD_FAILURE() << "probe accepted the bytes";
    } catch (const EngineError& error) {
      // Every refusal must carry exactly the unsupported-input message and plain error kind, not
      // an abort.
      EXPECT_EQ(error.message(), "Input has an unsupported or unrecognizable format.");
      EXPECT_EQ(error.kind(), ErrorKind::kError);
    }
  }
  // A null SharedBytes must also be refused with an EngineError; its message is not checked.
  EXPECT_THROW(probeMedia(nullptr), EngineError);
}

TEST(ProbeMedia, FragmentedMp4MatchesTheIndexedOne) {
  ClipSpec spec{"mp4", {video("libx264")}, {audio("aac")}};
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "encoder missing";
  const ProbeResult indexed = probeMedia(shareBytes(media::testing::makeClip(spec)));
  spec.movFlags = "frag_keyframe+empty_moov";
  const ProbeResult fragmented = probeMedia(shareBytes(media::testing::makeClip(spec)));
  EXPECT_EQ(fragmented.inputFormat, "MP4");
  // The fragmented layout may end the duration up to 0.03 seconds away from the indexed file.
  EXPECT_NEAR(fragmented.duration, indexed.duration, 0.03);
  ASSERT_EQ(fragmented.tracks.size(), indexed.tracks.size());
  for (std::size_t i = 0; i < indexed.tracks.size(); ++i) {
    EXPECT_EQ(fragmented.tracks[i].codec, indexed.tracks[i].codec);
    // The same packets: bitrates agree to within the rounding of the last packet's span.
    EXPECT_NEAR(static_cast<double>(*fragmented.tracks[i].bitrate),
                static_cast<double>(*indexed.tracks[i].bitrate),
                0.05 * static_cast<double>(*indexed.tracks[i].bitrate));
  }
}

// The token is cancelled before the call, so the probe must abort with the message "Cancelled"
// instead of returning a result.
TEST(ProbeMedia, CancelledProbeIsAnAbort) {
  ClipSpec spec{"wav", {}, {audio("pcm_s16le")}};
  const SharedBytes bytes = shareBytes(media::testing::makeClip(spec));
  CancelSource source;
  source.cancel();
  try {
    probeMedia(bytes, source.token());
    ADD_FAILURE() << "probe ignored the cancel";
  } catch (const EngineError& error) {
    EXPECT_TRUE(error.isAbort());
    EXPECT_EQ(error.message(), "Cancelled");
  }
}

// An MP4 whose "moov" holds only a movie header: a valid file without a single track.
Bytes mp4WithoutTracks() {
  // A 20-byte ftyp box: size, "ftyp", the major brand, minor version 0x200 and one compatible
  // brand.
  Bytes bytes = {0,   0,   0, 20, 'f', 't', 'y', 'p', 'i', 's',
                 'o', 'm', 0, 0,  2,   0,   'i', 's', 'o', 'm'};
  // mvhd version 0 is 108 bytes: an 8-byte header and a 100-byte body, with offsets below counted
  // as 8 plus the body position; the duration and the time fields stay zero.
  Bytes mvhd(108, 0);
  mvhd[3] = 108;
  std::copy_n("mvhd", 4, mvhd.begin() + 4);
  mvhd[8 + 12 + 2] = 0x03;  // timescale 1000
  mvhd[8 + 12 + 3] = 0xE8;
  mvhd[8 + 20 + 1] = 0x01;  // rate 1.0
  mvhd[8 + 24] = 0x01;      // volume 1.0
  // Identity matrix: 0x00010000, 0x00010000 and 0x40000000 on the diagonal.
  mvhd[8 + 36 + 1] = 0x01;
  mvhd[8 + 36 + 16 + 1] = 0x01;
  // The matrix starts at body offset 36; entries 0 and 4 (offsets 36 and 52) are 0x00010000, and
  // entry 8 (offset 68) is 0x40000000.
  mvhd[8 + 36 + 32] = 0x40;
  mvhd[8 + 96 + 3] = 1;  // next track ID
  // The moov size is 116, its 8-byte header plus the 108-byte mvhd.
  const Bytes moovHeader = {0, 0, 0, 116, 'm', 'o', 'o', 'v'};
  bytes.insert(bytes.end(), moovHeader.begin(), moovHeader.end());
  bytes.insert(bytes.end(), mvhd.begin(), mvhd.end());
  return bytes;
}

// Returns the error text of a failed verify, or an empty string when verify succeeds.
std::string verifyMessage(const SharedBytes& bytes) {
  try {
    verifyDecodable(bytes);
  } catch (const EngineError& error) {
    return error.message();
  }
  return "";
}

TEST(VerifyDecodable, ReportsWhatDecodes) {
  if (!media::testing::encodersAvailable(ClipSpec{"mp4", {video("libx264")}, {audio("aac")}})) {
    GTEST_SKIP() << "encoder missing";
  }
  const auto silent = shareBytes(media::testing::makeClip({"mp4", {video("libx264")}, {}}));
  // A video-only clip verifies with audioDecoded false and no error, and an audio-only clip the
  // other way round.
  EXPECT_EQ(verifyDecodable(silent), (DecodeCheck{true, false}));
  const auto sound = shareBytes(media::testing::makeClip({"mp4", {}, {audio("aac")}}));
  EXPECT_EQ(verifyDecodable(sound), (DecodeCheck{false, true}));

  EXPECT_EQ(verifyMessage(shareBytes(mp4WithoutTracks())), "Output has no media tracks.");
  // The trackless MP4 is still a valid input for probing (zero tracks), while verify refuses it.
  EXPECT_EQ(probeMedia(shareBytes(mp4WithoutTracks())).tracks.size(), 0u);
  // Bytes that open as no container fail verify with the same message as a probe.
  EXPECT_EQ(verifyMessage(shareBytes(bytesFromString("not media at all"))),
            "Input has an unsupported or unrecognizable format.");
}

// Zeroes the payload of the top-level "mdat" box: headers and index stay, samples are noise.
void blankMediaData(Bytes& bytes) {
  // Walks top-level boxes by their 32-bit size; a size below 8 (such as 0 or 1) stops the walk,
  // and the walk also stops when fewer than 8 bytes remain.
  std::size_t offset = 0;
  while (offset + 8 <= bytes.size()) {
    // Big-endian: the bytes 0, 0, 0, 20 give a size of 20.
    const std::size_t size = (std::size_t{bytes[offset]} << 24) | (bytes[offset + 1] << 16) |
                             (bytes[offset + 2] << 8) | bytes[offset + 3];
    // The mdat payload is zeroed from just after its 8-byte header to the end of the box.
    if (std::string_view(reinterpret_cast<const char*>(&bytes[offset + 4]), 4) == "mdat") {
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(offset + 8),
                bytes.begin() + static_cast<std::ptrdiff_t>(offset + size), 0);
      return;
    }
    if (size < 8) return;
    offset += size;
  }
}

// Headers and index stay intact, so the file opens and the video track is found, but its zeroed
// samples must not decode.
TEST(VerifyDecodable, UndecodableVideoFails) {
  if (!media::testing::encoderAvailable("libx264")) GTEST_SKIP() << "libx264 missing";
  Bytes bytes = media::testing::makeClip({"mp4", {video("libx264")}, {}});
  blankMediaData(bytes);
  EXPECT_EQ(verifyMessage(shareBytes(std::move(bytes))), "Output video could not be decoded.");
}

// Two video and two audio tracks force the statistics path and the reopening; the first video
// track is keyframes only.
TEST(VerifyDecodable, PicksThePrimaryOfSeveralTracks) {
  VideoTrackSpec first = video("libx264");
  first.keyFramesOnly = true;
  ClipSpec spec{"matroska", {first, video("libx264")}, {audio("aac"), audio("aac")}};
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "encoder missing";
  EXPECT_EQ(verifyDecodable(shareBytes(media::testing::makeClip(spec))), (DecodeCheck{true, true}));
}

TEST(ProbeJson, RoundTripsAndLeavesAbsentFieldsOut) {
  ProbeResult result;
  result.inputFormat = "WebM";
  result.duration = 3.0;
  TrackInfo videoTrack;
  videoTrack.type = TrackType::kVideo;
  videoTrack.codec = "vp8";
  videoTrack.decodable = true;
  videoTrack.bitrate = 700000;
  videoTrack.frameRate = 30.0;
  videoTrack.width = 640;
  videoTrack.height = 360;
  TrackInfo audioTrack;
  audioTrack.type = TrackType::kAudio;
  audioTrack.sampleRate = 48000;
  audioTrack.channels = 1;
  result.tracks = {videoTrack, audioTrack};

  const nlohmann::json json = result;
  EXPECT_EQ(json["tracks"][0]["type"], "video");
  EXPECT_EQ(json["tracks"][1]["type"], "audio");
  // The audio track never set a codec, bitrate or width, so those keys must be absent, not null.
  EXPECT_FALSE(json["tracks"][1].contains("codec"));
  EXPECT_FALSE(json["tracks"][1].contains("bitrate"));
  EXPECT_FALSE(json["tracks"][1].contains("width"));
  EXPECT_FALSE(json["tracks"][0].contains("sampleRate"));
  // Reading the JSON back must give a record equal to the original.
  EXPECT_EQ(json.get<ProbeResult>(), result);

  // The keys come out in alphabetical order in the dump, because nlohmann::json objects keep their
  // keys sorted by default.
  EXPECT_EQ(nlohmann::json(DecodeCheck{true, false}).dump(),
            R"({"audioDecoded":false,"videoDecoded":true})");
}

TEST(SyntheticClip, IsAThreeSecondVp8OpusWebm) {
  if (!media::testing::encoderAvailable("libvpx") || !media::testing::encoderAvailable("libopus")) {
    GTEST_SKIP() << "VP8 or Opus encoder missing";
  }
  const SyntheticClip clip = makeSyntheticClip();
  EXPECT_EQ(clip.name, "synthetic-av.webm");
  EXPECT_EQ(clip.mimeType, "video/webm");
  const ProbeResult result = probeMedia(clip.bytes);
  EXPECT_EQ(result.inputFormat, "WebM");
  // The synthetic clip is three seconds of VP8 at about 30 frames/s and 640 × 360 with mono 48,000
  // Hz Opus.
  EXPECT_NEAR(result.duration, 3.0, 0.05);
  ASSERT_EQ(result.tracks.size(), 2u);
  EXPECT_EQ(result.tracks[0].codec, "vp8");
  EXPECT_EQ(result.tracks[0].width, 640);
  EXPECT_EQ(result.tracks[0].height, 360);
  EXPECT_NEAR(result.tracks[0].frameRate.value_or(0), 30.0, 0.5);
  EXPECT_EQ(result.tracks[1].codec, "opus");
  EXPECT_EQ(result.tracks[1].sampleRate, 48000);
  EXPECT_EQ(result.tracks[1].channels, 1);
  EXPECT_EQ(verifyDecodable(clip.bytes), (DecodeCheck{true, true}));
}

}  // namespace
}  // namespace zezido

namespace zezido {
namespace {

// The first picture of the clip as packed RGB24, decoded with the media layer.
std::vector<std::uint8_t> firstPictureRgb(const SharedBytes& bytes, int& width, int& height) {
  // Decodes the primary video track's first frame and converts it to packed RGB24 at its own size;
  // with no frame it returns an empty vector and leaves width and height untouched.
  auto input = media::openMedia(bytes, "unsupported");
  const int stream = media::primaryStream(*input, AVMEDIA_TYPE_VIDEO, nullptr);
  media::Decoder decoder(input->context()->streams[stream], "no decoder");
  media::PacketPtr packet = media::makePacket();
  media::FramePtr frame = media::makeFrame();
  bool got = false;
  // Packets of other streams are skipped; each video packet gets one send and one receive until a
  // frame comes out.
  while (!got && media::readPacket(*input, packet.get())) {
    if (packet->stream_index != stream) continue;
    decoder.sendPacket(packet.get());
    got = decoder.receiveFrame(frame.get()) == media::DecodeStatus::kFrame;
  }
  if (!got) return {};
  width = frame->width;
  height = frame->height;
  // Source and target sizes match, so point sampling only converts the pixel format.
  media::SwsPtr scaler(sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format),
                                      width, height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr,
                                      nullptr));
  // The rows are packed with no padding, so pixel (x, y) starts at byte (y × width + x) × 3.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint8_t* planes[1] = {rgb.data()};
  const int strides[1] = {width * 3};
  sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, planes, strides);
  return rgb;
}

TEST(SyntheticClip, FirstFrameShowsBackgroundSquareAndText) {
  if (!media::testing::encoderAvailable("libvpx") || !media::testing::encoderAvailable("libopus")) {
    GTEST_SKIP() << "VP8 or Opus encoder missing";
  }
  int width = 0;
  int height = 0;
  const auto rgb = firstPictureRgb(makeSyntheticClip().bytes, width, height);
  ASSERT_EQ(width, 640);
  ASSERT_EQ(height, 360);
  const auto pixel = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    return std::array<int, 3>{rgb[at], rgb[at + 1], rgb[at + 2]};
  };
  // hsl(0, 60%, 25%) is rgb(102, 26, 26); lossy coding moves it a little.
  const auto background = pixel(600, 330);
  EXPECT_NEAR(background[0], 102, 12);
  EXPECT_NEAR(background[1], 26, 12);
  EXPECT_NEAR(background[2], 26, 12);
  // Frame 0 has its white square at (0, 220), 40 × 40.
  for (int channel : pixel(20, 240)) EXPECT_GT(channel, 200);
  for (int channel : pixel(60, 240)) EXPECT_LT(channel, 140);
  // The caption's glyphs put white pixels between the top of the text and its baseline at 100.
  int bright = 0;
  // Counts pixels whose green channel exceeds 200 in rows 70 to 99 and columns 30 to 399; the
  // reddish background's green is near 26, so bright pixels there come from the caption.
  for (int y = 70; y < 100; ++y) {
    for (int x = 30; x < 400; ++x) bright += pixel(x, y)[1] > 200 ? 1 : 0;
  }
  EXPECT_GT(bright, 300);
}

}  // namespace
}  // namespace zezido
