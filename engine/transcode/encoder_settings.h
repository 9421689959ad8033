#pragma once
// Every encoder and decoder option the transcoding path uses, in one place. transcode.cpp asks
// this file which codec to open and how to configure it, and never sets a codec option itself.
//
// Chosen settings (why each one is there):
//
// | What            | H.264 ("mp4")                      | VP9 ("webm")                              |
// |-----------------|------------------------------------|-------------------------------------------|
// | Encoder         | libx264                            | libvpx-vp9                                |
// | Speed           | preset "faster"                    | deadline "realtime", cpu-used 6           |
// | Threads         | threads = cores (at most 16) frame | threads = cores (at most 16), row-mt 1,   |
// |                 | threads, x264's own lookahead      | tile-columns = log2(width / 256), capped  |
// |                 | threads                            | at log2(threads); frame-parallel off      |
// | Rate control    | ABR at videoBitrate, VBV maxrate   | VBR at videoBitrate, under/overshoot 50 % |
// |                 | 2 × and buffer 4 × the target      | (libvpx defaults kept)                    |
// | No bitrate given| CRF 23 (x264's own default)        | constant quality, crf 32                  |
// | Key frames      | at most every 5 s of source frames | at most every 5 s of source frames        |
// | Pixels          | yuv420p, High profile, SAR 1:1     | yuv420p (profile 0), SAR 1:1              |
//
// - x264 "faster": exports are bitrate-bound (the size is what the user chose), so quality per
//   bit matters more than the last few percent of speed. "faster" keeps most of "medium"'s
//   compression (same analysis class, 2 reference frames, hex search, subme 4) while "veryfast"
//   drops to 1 reference frame and subme 2. Measured on 8 cores, 10 s of 1080p30 scaled to 1280
//   wide at 2.5 Mb/s: veryfast 1.68 s, faster 1.85 s, medium 2.05 s: decoding and scaling
//   dominate, so "faster" costs about 10 % over "veryfast" and stays 6 times faster than real time.
// - VP9: "good" quality mode is far too slow for a desktop export: 10 s of 1080p30 at 4 Mb/s took
//   23.2 s (cpu-used 5) and 17.0 s (cpu-used 8) on 8 cores. "realtime" took 3.9 s at cpu-used 5
//   and 3.0 s at cpu-used 6 (3 times faster than real time), with SSIM 0.972 against 0.978 for
//   "good"/8 at the same bitrate; 7 and 8 gained nothing once row-mt keeps every core busy.
// - Tile columns must each be at least 256 pixels wide; more columns than threads only cost
//   compression, hence the two caps.
// - Audio: FFmpeg's native AAC encoder (LC, "twoloop" coder) at audioBitrate; libopus at
//   audioBitrate in VBR mode with application "audio" (music and speech alike) and complexity 10;
//   PCM signed 16-bit little endian for WAV.
// - x264 threads = cores, not x264's default of 1.5 × cores: every frame thread holds its own
//   pictures, and the source decoder and the scaler need cores too. Measured on 8 cores (shared,
//   loaded machine, paired runs, medians), 30 s of 1080p30 to 1280 wide at 2.5 Mb/s: peak memory
//   of the whole export 446 MB with x264's default, 402 MB with 8 threads, wall time unchanged
//   (0.98 to 0.99 of the default's).
// - Decoders: threads 0 (FFmpeg picks one per core, plus one), frame and slice threading. Capping
//   the 1080p decoder at 4 frame threads saves another 32 MB but cost 5 to 15 % wall time on the
//   loaded machine, so it is not done.
// - swscale: bicubic (FFmpeg's default for the scale filter), with one slice thread per core.
//
// - Thread budget: a caller that runs several conversions at once (the command line's batch)
//   gives each one a share of the cores (ExportJob::threads); the encoder, the decoders and the
//   scaler then use that many threads instead of one per core, so the conversions together never
//   run more codec threads than there are cores. With 1, x264 and the decoders run on the
//   converting thread itself.
//
// Thread rules: the functions only read their arguments and FFmpeg's static codec tables; they
// are safe to call from any thread.

#include <cstdint>
#include <optional>

#include "engine/media/ffmpeg_handles.h"
#include "engine/transcode/export_job.h"

namespace zezido::transcode {

// nullptr when this FFmpeg build lacks the encoder. Video: nullptr for audio-only formats.
const AVCodec* findVideoEncoder(TranscodeFormat format);
const AVCodec* findAudioEncoder(TranscodeFormat format);

struct VideoEncoderParams {
  int width = 0;
  int height = 0;
  AVRational timeBase{1, 90000};  // timestamps of the frames handed to the encoder
  AVRational frameRate{0, 1};     // the source's average rate; {0, 1} when unknown
  std::optional<std::int64_t> bitrateBps;
  int threads = 0;  // the job's thread budget (ExportJob::threads); 0: one per core
};

// Fills the context fields and the private options of a video encoder that is about to be
// opened with avcodec_open2(context, codec, options).
void configureVideoEncoder(AVCodecContext* context, media::OptionDictionary& options,
                           TranscodeFormat format, const VideoEncoderParams& params);

struct AudioEncoderParams {
  int sampleRate = 0;
  AVChannelLayout channelLayout{};  // borrowed; copied into the context
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
  std::int64_t bitrateBps = 0;      // ignored for PCM
};
void configureAudioEncoder(AVCodecContext* context, media::OptionDictionary& options,
                           TranscodeFormat format, const AudioEncoderParams& params);

// Decoder threads for the source's video and audio decoders (0: one per core, frame and slice
// threading as the codec supports). `budget` is the job's thread budget (ExportJob::threads);
// 0 keeps the default.
int decoderThreadCount(int budget = 0);

// How many threads swscale may use for one picture (`budget` as above).
int scalerThreadCount(int budget = 0);

// The container writer's name for avformat_alloc_output_context2 and the muxer options. MP4
// outputs get their index moved to the front afterwards (moov_first.h), not through "faststart".
const char* muxerName(TranscodeFormat format);
void configureMuxer(media::OptionDictionary& options, TranscodeFormat format);

}  // namespace zezido::transcode

namespace zezido::transcode {

// The sample rate the audio encoder will run at: `requested` when given (nullopt when the encoder
// cannot take it), else the source rate when the encoder takes it, else the lowest supported rate
// above it (else the highest supported). Opus runs at 8, 12, 16, 24 or 48 kHz only.
std::optional<int> encoderSampleRate(const AVCodec* codec, std::optional<int> requested,
                                     int sourceRate);

// The encoder's sample format: the first one the encoder lists.
AVSampleFormat encoderSampleFormat(const AVCodec* codec);

}  // namespace zezido::transcode
