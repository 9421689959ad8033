#pragma once
// Small media clips made in memory for tests: any container FFmpeg can write here, with video
// and audio tracks from FFmpeg's encoders (a moving gradient and a sine tone). Tests of every
// engine area use it instead of committed media files.
//
//   using namespace zezido::media::testing;
//   ClipSpec spec{.muxer = "mp4", .video = {VideoTrackSpec{}}, .audio = {AudioTrackSpec{}}};
//   if (!encodersAvailable(spec)) GTEST_SKIP() << "encoder missing";
//   zezido::Bytes bytes = makeClip(spec);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"

namespace zezido::media::testing {

struct VideoTrackSpec {
  std::string encoder = "libx264";  // FFmpeg encoder name: libx264, libx265, libvpx, ...
  int width = 320;
  int height = 240;
  int frameRate = 25;
  int frameCount = 25;
  int rotationDegrees = 0;                       // clockwise; written as a display matrix
  int sampleAspectNum = 1, sampleAspectDen = 1;  // pixel aspect
  std::int64_t bitrate = 0;                      // bits/s; 0 leaves the encoder's default
  bool keyFramesOnly = false;
  int keyFrameInterval = 12;  // frames from one key frame to the next
  int bFrames = 0;            // most B-frames in a row (pictures stored out of display order)
  double startSeconds = 0;    // timestamp of the first frame (a late start)
  std::optional<bool> markedDefault;  // container default flag; unset keeps FFmpeg's
};

struct AudioTrackSpec {
  std::string encoder = "aac";  // aac, libopus, libmp3lame, flac, libvorbis, pcm_s16le, ...
  int sampleRate = 48000;
  int channels = 2;
  double seconds = 1.0;
  std::int64_t bitrate = 0;  // bits/s; 0 leaves the encoder's default
  double frequencyHz = 440;
  double startSeconds = 0;  // timestamp of the first sample (a late start)
  std::optional<bool> markedDefault;
};

struct ClipSpec {
  std::string muxer = "mp4";          // FFmpeg muxer name: mp4, mov, matroska, webm, mp3, wav, ogg,
                                      // flac, adts, mpegts
  std::vector<VideoTrackSpec> video;  // written first, in order
  std::vector<AudioTrackSpec> audio;
  std::string brand;     // mp4/mov major brand ("" keeps the muxer's)
  std::string movFlags;  // mp4/mov "movflags" ("frag_keyframe+empty_moov" fragments the file)
};

// Clips in containers the converter reads but never writes, each with the name the probe gives
// its container (FFmpeg's long name of the demuxer): MPEG-PS (MPEG-2 video, MP2), AVI (MPEG-4
// Part 2, MP3), FLV (Sorenson Spark, MP3) and ASF/WMV (WMV 8, WMA 2). One second of 25 frames/s
// at 320 × 240 with stereo sound.
struct ReadOnlyContainerClip {
  std::string name;  // short, for test names: "mpeg_ps", "avi", "flv", "wmv"
  ClipSpec spec;
  std::string containerName;
  std::string extension;  // ".mpg", ".avi", ".flv", ".wmv"
};
std::vector<ReadOnlyContainerClip> readOnlyContainerClips();

// True when every encoder the clip description names exists in this FFmpeg build.
bool encodersAvailable(const ClipSpec& spec);
bool encoderAvailable(std::string_view name);

// Encodes and muxes the clip. Throws zezido::EngineError when FFmpeg refuses something.
Bytes makeClip(const ClipSpec& spec);

}  // namespace zezido::media::testing
