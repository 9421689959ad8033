/*
 * Ties each TranscodeFormat to its OutputFormat, word and MIME type through one table, checks an
 * ExportJob's fields, and writes jobs and reports as JSON.
 */
#include "engine/transcode/export_job.h"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "engine/common/error.h"

namespace zezido {
namespace {

struct FormatRow {
  TranscodeFormat format;
  OutputFormat output;
  std::string_view word;
  std::string_view mimeType;
};
// One row per enumerator; the lookups scan in order and take the first match.
constexpr std::array<FormatRow, 5> kFormats{{
    {TranscodeFormat::kMp4, OutputFormat::kMp4, "mp4", "video/mp4"},
    {TranscodeFormat::kWebm, OutputFormat::kWebm, "webm", "video/webm"},
    {TranscodeFormat::kM4a, OutputFormat::kM4a, "m4a", "audio/mp4"},
    {TranscodeFormat::kOgg, OutputFormat::kOgg, "ogg", "audio/ogg"},
    {TranscodeFormat::kWav, OutputFormat::kWav, "wav", "audio/wav"},
}};

const FormatRow& rowFor(TranscodeFormat format) {
  for (const auto& row : kFormats) {
    if (row.format == format) return row;
  }
  // A value with no row falls back to the MP4 row.
  return kFormats[0];
}

// Example: 1080 passes; 1081 (odd), 0 and 7682 fail.
bool isEvenSide(int pixels) { return pixels >= 2 && pixels <= 7680 && pixels % 2 == 0; }

}  // namespace

std::string_view transcodeFormatWord(TranscodeFormat format) { return rowFor(format).word; }

std::optional<TranscodeFormat> transcodeFormatOf(OutputFormat format) {
  for (const auto& row : kFormats) {
    if (row.output == format) return row.format;
  }
  return std::nullopt;
}

std::string_view transcodeMimeType(TranscodeFormat format) { return rowFor(format).mimeType; }

// Exactly the three formats whose rows carry an audio MIME type.
bool isAudioOnly(TranscodeFormat format) {
  return format == TranscodeFormat::kM4a || format == TranscodeFormat::kOgg ||
         format == TranscodeFormat::kWav;
}

void validateExportJob(const ExportJob& job) {
  // Each fail ends validation, so a rule runs only when every rule above it passed, which fixes
  // the message the user sees.
  if (job.audioBitrate && (*job.audioBitrate < 16000 || *job.audioBitrate > 320000)) {
    fail("Audio bitrate must be between 16 and 320 kb/s.");
  }
  if (job.audioSampleRate) {
    constexpr std::array<int, 7> kRates{8000, 16000, 22050, 24000, 32000, 44100, 48000};
    bool known = false;
    // The rate must match one of these exactly; 11025 or 96000 fail.
    for (int rate : kRates) known = known || *job.audioSampleRate == rate;
    if (!known) fail("Unsupported audio sample rate.");
  }
  if (job.audioChannels && *job.audioChannels != 1 && *job.audioChannels != 2) {
    fail("Choose mono or stereo.");
  }
  // isfinite rejects NaN and +infinity, which would both slip past the `< 0` comparison alone.
  if (!std::isfinite(job.start) || job.start < 0) fail("Start must be zero or greater.");
  // The negated comparison also rejects an end equal to the start, e.g. 5 to 5.
  if (job.end && (!std::isfinite(*job.end) || !(*job.end > job.start))) {
    fail("End must be greater than start.");
  }
  if (job.height && !isEvenSide(*job.height)) {
    fail("Height must be an even integer from 2 to 7680.");
  }
  if (job.width && !isEvenSide(*job.width)) {
    fail("Width must be an even integer from 2 to 7680.");
  }
}

void to_json(nlohmann::json& json, const ExportJob& job) {
  // Absent optional fields are left out rather than written as null, and threads is never written.
  json = nlohmann::json::object();
  json["format"] = transcodeFormatWord(job.format);
  json["start"] = job.start;
  if (job.end) json["end"] = *job.end;
  if (job.width) json["width"] = *job.width;
  if (job.height) json["height"] = *job.height;
  if (job.fit) json["fit"] = wordOf(*job.fit);
  json["rotate"] = job.rotate;
  json["mute"] = job.mute;
  if (job.videoBitrate) json["videoBitrate"] = *job.videoBitrate;
  if (job.audioBitrate) json["audioBitrate"] = *job.audioBitrate;
  if (job.audioSampleRate) json["audioSampleRate"] = *job.audioSampleRate;
  if (job.audioChannels) json["audioChannels"] = *job.audioChannels;
}

void to_json(nlohmann::json& json, const ExportReport& report) {
  json = nlohmann::json::object();
  // The job nests through the to_json above.
  json["job"] = report.job;
  json["sourceDuration"] = report.sourceDuration;
  json["expectedDuration"] = report.expectedDuration;
  json["output"] = report.output;
  json["decoded"] = report.decoded;
  json["bytes"] = report.bytes;
  json["elapsedMs"] = report.elapsedMs;
}

}  // namespace zezido
