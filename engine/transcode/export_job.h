#pragma once
// The export job that transcodeMedia converts: what the output container, codecs, trim range,
// picture size and audio layout are. Plain data; validateExportJob is the one place that checks
// it, in a fixed order so that the first broken rule is the one the user sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/probe/probe.h"
#include "engine/settings/settings.h"

namespace zezido {

// The formats the transcoding path writes. "m4a", "ogg" and "wav" carry no video.
enum class TranscodeFormat {
  kMp4 = 1,  // MP4, H.264 + AAC
  kWebm,     // WebM, VP9 + Opus
  kM4a,      // MP4, AAC only
  kOgg,      // Ogg, Opus only
  kWav,      // WAV, signed 16-bit little-endian PCM
};
std::string_view transcodeFormatWord(TranscodeFormat format);  // "mp4", "webm", "m4a", ...
// The transcoding format of an output format; nullopt for the outputs written elsewhere (MP3,
// GIF, images).
std::optional<TranscodeFormat> transcodeFormatOf(OutputFormat format);
std::string_view transcodeMimeType(TranscodeFormat format);
bool isAudioOnly(TranscodeFormat format);

struct ExportJob {
  TranscodeFormat format = TranscodeFormat::kMp4;
  double start = 0;                // seconds, trim start
  std::optional<double> end;       // seconds, trim end; absent = to the end of the source
  // Output picture size in pixels; validated as even numbers from 2 to 7680.
  std::optional<int> width;
  std::optional<int> height;
  std::optional<FrameFit> fit;     // used when both sides are given; absent = contain
  int rotate = 0;                  // clockwise quarter turns in degrees: 0, 90, 180 or 270
  bool mute = false;               // drop the audio of a video output
  std::optional<std::int64_t> videoBitrate;  // bits/s for the video encoder
  std::optional<std::int64_t> audioBitrate;  // bits/s, 16,000 to 320,000
  std::optional<int> audioSampleRate;        // Hz; absent keeps the source rate
  std::optional<int> audioChannels;          // 1 or 2; absent keeps the source layout
  // Threads each codec and the scaler may use; 0 gives them one per core. Callers that run
  // several conversions at once share the cores out through this. Not part of the job's JSON:
  // it changes how fast the output is made, never what it asks for.
  int threads = 0;
};

// Fails (EngineError) with the message of the first broken rule, in this order: audio bitrate,
// sample rate, channels, start, end, height, width.
void validateExportJob(const ExportJob& job);

// What transcodeMedia reports beside the bytes (the codec lab shows it).
struct ExportReport {
  ExportJob job;
  double sourceDuration = 0;    // seconds
  double expectedDuration = 0;  // seconds
  ProbeResult output;
  DecodeCheck decoded;
  std::int64_t bytes = 0;
  std::int64_t elapsedMs = 0;   // from the start of transcodeMedia to the end of the checks
};

void to_json(nlohmann::json& json, const ExportJob& job);
void to_json(nlohmann::json& json, const ExportReport& report);

}  // namespace zezido
