#include "host/lab/codec_lab.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <optional>

#include "engine/common/error.h"
#include "engine/probe/probe.h"
#include "engine/probe/synthetic_clip.h"
#include "engine/transcode/transcode.h"
#include "host/random.h"

namespace zezido::host {
namespace {

constexpr std::size_t kEarlyCancelsKept = 64;

// The export job the lab's form describes: format, trim range, width and rotation; no height,
// no fit, no bitrates.
struct LabJob {
  ExportJob job;
};

// A file the lab holds: the id the page names it by, its name and size.
nlohmann::ordered_json fileRecord(const std::string& id, const std::string& name,
                                  std::size_t bytes) {
  nlohmann::ordered_json out;
  out["fileId"] = id;
  out["name"] = name;
  out["bytes"] = bytes;
  return out;
}

CommandResult nothing() { return CommandResult{nullptr, nullptr}; }

// The engine's JSON forms sort their keys; the page shows and saves them in the records' own
// field order. `order` lists the fields in that order; fields not listed follow.
nlohmann::ordered_json inOrder(const nlohmann::json& value,
                               std::initializer_list<std::string_view> order) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::string_view key : order) {
    const auto found = value.find(std::string(key));
    if (found != value.end()) out[std::string(key)] = nlohmann::ordered_json::parse(found->dump());
  }
  for (const auto& [key, field] : value.items()) {
    if (!out.contains(key)) out[key] = nlohmann::ordered_json::parse(field.dump());
  }
  return out;
}

nlohmann::ordered_json probeInOrder(const nlohmann::json& probe) {
  nlohmann::ordered_json out = inOrder(probe, {"inputFormat", "duration", "tracks"});
  nlohmann::ordered_json tracks = nlohmann::ordered_json::array();
  for (const auto& track : probe.value("tracks", nlohmann::json::array())) {
    tracks.push_back(inOrder(track, {"type", "codec", "decodable", "bitrate", "frameRate",
                                     "sampleRate", "channels", "width", "height"}));
  }
  out["tracks"] = std::move(tracks);
  return out;
}

nlohmann::ordered_json capabilitiesInOrder(const nlohmann::json& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* kind : {"video", "audio"}) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : report.value(kind, nlohmann::json::array())) {
      list.push_back(inOrder(entry, {"codec", "encode", "decode", "error"}));
    }
    out[kind] = std::move(list);
  }
  return out;
}

nlohmann::ordered_json reportInOrder(const nlohmann::json& report) {
  nlohmann::ordered_json out =
      inOrder(report, {"job", "sourceDuration", "expectedDuration", "output", "decoded", "bytes",
                       "elapsedMs"});
  out["job"] = inOrder(report.at("job"),
                       {"format", "start", "end", "width", "height", "fit", "rotate", "mute",
                        "videoBitrate", "audioBitrate", "audioSampleRate", "audioChannels"});
  out["output"] = probeInOrder(report.at("output"));
  out["decoded"] = inOrder(report.at("decoded"), {"videoDecoded", "audioDecoded"});
  return out;
}

}  // namespace

// {format, start, end?, width?, rotate}. Values the job's validation judges (a start below zero,
// an end before the start, an odd or fractional width) pass here, so that the engine refuses them
// with its own message in its own order.
template <>
struct ArgCodec<LabJob> {
  static constexpr ArgType type = ArgType::kObject;
  static std::string pageType() { return "LabJob"; }
  static std::string expected() {
    return "{format: \"mp4\" | \"webm\" | \"m4a\" | \"ogg\" | \"wav\", start: number, end?: "
           "number, width?: number, rotate: 0 | 90 | 180 | 270}";
  }
  static LabJob read(const nlohmann::json& value, std::string_view command, std::string_view arg) {
    auto refuse = [&] { failArg(command, arg, expected()); };
    LabJob out;
    const auto format = value.find("format");
    if (format == value.end() || !format->is_string()) refuse();
    bool known = false;
    for (TranscodeFormat candidate : {TranscodeFormat::kMp4, TranscodeFormat::kWebm,
                                      TranscodeFormat::kM4a, TranscodeFormat::kOgg,
                                      TranscodeFormat::kWav}) {
      if (transcodeFormatWord(candidate) == format->get_ref<const std::string&>()) {
        out.job.format = candidate;
        known = true;
      }
    }
    if (!known) refuse();
    const auto start = value.find("start");
    if (start == value.end() || !start->is_number()) refuse();
    out.job.start = start->get<double>();
    if (const auto end = value.find("end"); end != value.end() && !end->is_null()) {
      if (!end->is_number()) refuse();
      out.job.end = end->get<double>();
    }
    if (const auto width = value.find("width"); width != value.end() && !width->is_null()) {
      if (!width->is_number()) refuse();
      const double pixels = width->get<double>();
      // Not a whole number of pixels in range: a width the validation refuses.
      out.job.width = std::isfinite(pixels) && std::floor(pixels) == pixels &&
                              std::abs(pixels) < 1e6
                          ? static_cast<int>(pixels)
                          : -1;
    }
    const auto rotate = value.find("rotate");
    if (rotate != value.end() && !rotate->is_null()) {
      if (!rotate->is_number_integer()) refuse();
      const int degrees = rotate->get<int>();
      if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) refuse();
      out.job.rotate = degrees;
    }
    return out;
  }
};

namespace {

struct FileArgs {
  std::string fileId;
  static ArgFields<FileArgs> fields() { return {arg("fileId", &FileArgs::fileId)}; }
};

struct UploadArgs {
  std::string name;
  static ArgFields<UploadArgs> fields() { return {arg("name", &UploadArgs::name)}; }
};

struct ConvertArgs {
  std::string fileId;
  std::string conversionId;
  LabJob job;
  static ArgFields<ConvertArgs> fields() {
    return {arg("fileId", &ConvertArgs::fileId), arg("conversionId", &ConvertArgs::conversionId),
            arg("job", &ConvertArgs::job)};
  }
};

struct ConversionArgs {
  std::string conversionId;
  static ArgFields<ConversionArgs> fields() {
    return {arg("conversionId", &ConversionArgs::conversionId)};
  }
};

struct MediaArgs {
  std::string mediaId;
  static ArgFields<MediaArgs> fields() { return {arg("mediaId", &MediaArgs::mediaId)}; }
};

}  // namespace

// One conversion while lab_convert runs it.
struct CodecLab::Running {
  std::atomic<double> fraction{0};
  std::mutex mutex;  // guards the three below
  std::condition_variable finishedChanged;
  std::function<void()> cancel;  // set once transcodeMedia has started the conversion
  bool cancelRequested = false;
  bool finished = false;

  // Cancels now if the conversion has started, else as soon as it starts.
  void requestCancel() {
    std::function<void()> now;
    {
      std::lock_guard lock(mutex);
      cancelRequested = true;
      now = cancel;
    }
    if (now) now();
  }
  void waitUntilFinished() {
    std::unique_lock lock(mutex);
    finishedChanged.wait(lock, [this] { return finished; });
  }
};

CodecLab::CodecLab(CommandTable& commands, MediaStore& media, Capabilities& capabilities)
    : commands_(commands), media_(media), capabilities_(capabilities) {
  addCommands();
}

CodecLab::~CodecLab() {
  cancelAll();
  std::lock_guard lock(mutex_);
  for (const std::string& id : outputs_) media_.release(id);
}

void CodecLab::cancelAll() {
  std::vector<std::shared_ptr<Running>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, running] : running_) all.push_back(running);
  }
  for (const auto& running : all) running->requestCancel();
}

std::size_t CodecLab::heldFiles() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

std::size_t CodecLab::heldOutputs() const {
  std::lock_guard lock(mutex_);
  return outputs_.size();
}

std::string CodecLab::keepFile(std::string name, SharedBytes bytes) {
  std::string id = randomHex(16);
  std::lock_guard lock(mutex_);
  files_[id] = File{std::move(name), std::move(bytes)};
  return id;
}

CodecLab::File CodecLab::fileOf(const std::string& fileId) const {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(fileId);
  if (found == files_.end()) fail("Choose a file first.");
  return found->second;
}

std::shared_ptr<CodecLab::Running> CodecLab::startRunning(const std::string& conversionId) {
  auto running = std::make_shared<Running>();
  std::lock_guard lock(mutex_);
  if (running_.contains(conversionId)) fail("This conversion is already running.");
  const auto early = std::find(cancelledEarly_.begin(), cancelledEarly_.end(), conversionId);
  if (early != cancelledEarly_.end()) {
    cancelledEarly_.erase(early);
    running->cancelRequested = true;
  }
  running_[conversionId] = running;
  return running;
}

void CodecLab::endRunning(const std::string& conversionId) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    const auto found = running_.find(conversionId);
    if (found == running_.end()) return;
    running = found->second;
    running_.erase(found);
  }
  {
    std::lock_guard lock(running->mutex);
    running->finished = true;
    running->cancel = nullptr;
  }
  running->finishedChanged.notify_all();
}

void CodecLab::cancelConversion(const std::string& conversionId) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    const auto found = running_.find(conversionId);
    if (found == running_.end()) {
      // Not started yet (or already over): a conversion that starts under this id later is
      // cancelled at once.
      cancelledEarly_.push_back(conversionId);
      while (cancelledEarly_.size() > kEarlyCancelsKept) cancelledEarly_.pop_front();
      return;
    }
    running = found->second;
  }
  running->requestCancel();
  running->waitUntilFinished();
}

void CodecLab::addCommands() {
  commands_.add(typedCommand<NoArgs>(
      {.name = "lab_check_codecs",
       .resultShape = "CapabilityReport",
       .summary = "`checkCodecSupport`: which video and audio codecs encode and decode here"},
      [this](const NoArgs&, const CommandCall&) {
        const nlohmann::json report = checkCodecSupport(capabilities_);
        return CommandResult{capabilitiesInOrder(report), nullptr};
      }));

  commands_.add(typedCommand<UploadArgs>(
      {.name = "lab_upload_file",
       .body = BodyKind::kRawBytes,
       .maxBodyBytes = kLabInputLimitBytes,
       .bodyTooLarge = std::string(kLabInputTooLarge),
       .resultShape = "LabFile",
       .summary = "holds the body's bytes as the lab's file named `name` (query string)"},
      [this](const UploadArgs& args, const CommandCall& call) {
        const std::size_t size = call.body ? call.body->size() : 0;
        const std::string id = keepFile(args.name, call.body ? call.body : shareBytes({}));
        return CommandResult{fileRecord(id, args.name, size), nullptr};
      }));

  commands_.add(typedCommand<NoArgs>(
      {.name = "lab_make_test_clip",
       .resultShape = "LabFile",
       .summary = "`makeSyntheticClip`: the three-second test clip, held as the lab's file"},
      [this](const NoArgs&, const CommandCall&) {
        SyntheticClip clip = makeSyntheticClip();
        const std::size_t size = clip.bytes->size();
        const std::string id = keepFile(clip.name, clip.bytes);
        return CommandResult{fileRecord(id, clip.name, size), nullptr};
      }));

  commands_.add(typedCommand<FileArgs>(
      {.name = "lab_probe_file",
       .resultShape = "ProbeResult",
       .summary = "`probeMedia` of the lab's file"},
      [this](const FileArgs& args, const CommandCall&) {
        const nlohmann::json probe = probeMedia(fileOf(args.fileId).bytes);
        return CommandResult{probeInOrder(probe), nullptr};
      }));

  commands_.add(typedCommand<FileArgs>(
      {.name = "lab_release_file",
       .resultShape = "null",
       .summary = "forgets the lab's file (an unknown id is not an error)"},
      [this](const FileArgs& args, const CommandCall&) {
        std::lock_guard lock(mutex_);
        files_.erase(args.fileId);
        return nothing();
      }));

  commands_.add(typedCommand<ConvertArgs>(
      {.name = "lab_convert",
       .resultShape = "LabConversion",
       .summary = "`transcodeMedia` of the lab's file with `job`, verified; answers the report "
                  "and the output's media id once done. `conversionId` (the page's) names it "
                  "for progress and cancel"},
      [this](const ConvertArgs& args, const CommandCall&) {
        File file = fileOf(args.fileId);
        if (file.bytes->size() > kLabInputLimitBytes) fail(std::string(kLabInputTooLarge));
        std::shared_ptr<Running> running = startRunning(args.conversionId);
        struct End {
          CodecLab& lab;
          const std::string& id;
          ~End() { lab.endRunning(id); }
        } end{*this, args.conversionId};

        TranscodeResult result = transcodeMedia(
            file.bytes, args.job.job,
            [&running](double fraction) { running->fraction.store(fraction); },
            [&running](RunningConversion& conversion) {
              bool cancelNow = false;
              {
                std::lock_guard lock(running->mutex);
                running->cancel = conversion.canceller();
                cancelNow = running->cancelRequested;
              }
              if (cancelNow) conversion.cancel();
            });
        file.bytes.reset();  // the page may release the file while the output lives

        const std::string format(transcodeFormatWord(args.job.job.format));
        const std::size_t size = result.bytes->size();
        const std::string mediaId =
            media_.add(std::move(result.bytes), result.mimeType, "zezido-output." + format);
        {
          std::lock_guard lock(mutex_);
          outputs_.insert(mediaId);
        }
        nlohmann::ordered_json answer;
        answer["report"] = reportInOrder(nlohmann::json(result.report));
        nlohmann::ordered_json output;
        output["mediaId"] = mediaId;
        output["format"] = format;
        output["mimeType"] = result.mimeType;
        output["bytes"] = size;
        answer["output"] = std::move(output);
        return CommandResult{std::move(answer), nullptr};
      }));

  commands_.add(typedCommand<ConversionArgs>(
      {.name = "lab_conversion_progress",
       .resultShape = "LabProgress",
       .summary = "`{fraction}` of the running conversion, 0 to 1 (0 when it is not running)"},
      [this](const ConversionArgs& args, const CommandCall&) {
        double fraction = 0;
        {
          std::lock_guard lock(mutex_);
          const auto found = running_.find(args.conversionId);
          if (found != running_.end()) fraction = found->second->fraction.load();
        }
        nlohmann::ordered_json answer;
        answer["fraction"] = fraction;
        return CommandResult{std::move(answer), nullptr};
      }));

  commands_.add(typedCommand<ConversionArgs>(
      {.name = "lab_cancel_conversion",
       .resultShape = "null",
       .summary = "cancels the conversion and answers once it has ended; a conversion that has "
                  "not started yet is cancelled as it starts"},
      [this](const ConversionArgs& args, const CommandCall&) {
        cancelConversion(args.conversionId);
        return nothing();
      }));

  commands_.add(typedCommand<MediaArgs>(
      {.name = "lab_release_output",
       .resultShape = "null",
       .summary = "withdraws a lab output from the media store (only the lab's own)"},
      [this](const MediaArgs& args, const CommandCall&) {
        bool ours = false;
        {
          std::lock_guard lock(mutex_);
          ours = outputs_.erase(args.mediaId) > 0;
        }
        if (ours) media_.release(args.mediaId);
        return nothing();
      }));
}

}  // namespace zezido::host
