/*
 * Holds the fixed list of guided scenarios and turns a chosen one into input files and output
 * settings. scenarioFilePlan picks sample-folder files or generated-audio placeholders by id or
 * media kind. scenarioFiles then fetches each fixture from the origin's fixtures path through a
 * MediaTransport, or builds the generated WAV in its place. configureScenario afterwards writes
 * per-scenario conversion settings, layers and the starting cursor into each loaded item, and
 * loadedMessage composes the summary line.
 */
#include "sources_output/scenarios/scenarios.h"

#include <algorithm>

#include "engine/common/error.h"
#include "engine/layers/layer.h"
#include "engine/mp3/tone_wav.h"
#include "sources_output/samples/catalogue.h"

namespace zezido::scenarios {

namespace {

constexpr std::string_view kSunsetPrompt = "Replace the sky with a sunset.";

const std::vector<Scenario>& catalogue() {
  // A function-local static is built once, on first call and thread-safely, so the span from
  // scenarios() and the pointers from findScenario stay valid for the rest of the program. In
  // images-gif, 0.75 s per image over three photos gives the 2.25 s its text promises.
  static const std::vector<Scenario> kScenarios = {
      {"catalog", "Resize and watermark product photos", "images", {"Batch", "Resize"},
       "Resize to 800 px wide, compress to JPEG, then add a watermark to one image.",
       "Compare detail and size; check that JPEG fills transparent areas and each file keeps its "
       "aspect ratio.",
       std::nullopt, "", std::nullopt},
      {"ai-optimize", "Get 3 web images under 250 KB each without resizing", "images",
       {"Free AI", "Batch"},
       "Run the suggested request in Ask Zezido, then compare and export the files.",
       "Each successful file gets its own measured settings and stays under the target. The "
       "transparent badge keeps its transparency.",
       std::nullopt,
       "Optimize these images for under 250 KB each. Keep the original dimensions.",
       std::nullopt},
      {"ai-sunset", "Give one outdoor photo a sunset sky", "images",
       {"Premium AI", "Image editing"},
       "Run the suggested sunset request. Review the upload before confirming, then compare the "
       "edit with the original.",
       "The edited output appears in the comparison window. You can zoom in and keep it as a new "
       "version.",
       1, kSunsetPrompt, std::nullopt},
      {"ai-batch-sunset", "Give two outdoor photos a sunset sky", "images",
       {"Premium AI", "Batch"},
       "Run the suggested request and review the listed files and request count before "
       "confirming.",
       "Switch between image previews and compare each against its source. Keeping the results "
       "selects the new versions for export.",
       2, kSunsetPrompt, std::nullopt},
      {"square", "Crop three photos square for social media", "images", {"Batch", "Crop"},
       "Crop all images to 512 × 512. Adjust the crop or compare with Fit, then export a ZIP.",
       "All outputs are square; Cover crops the edges while Fit keeps the entire image.",
       std::nullopt, "", std::nullopt},
      {"images-gif", "Make a looping GIF from three photos", "images", {"Batch", "GIF"},
       "Play the combined preview, drag the file grips to change the sequence, then export one "
       "GIF. Each image is shown for 0.75 seconds.",
       "One 320 × 320 GIF, 2.25 seconds long, looping forever. Fit preserves each image with a "
       "white background. The size and save review describe one combined file.",
       std::nullopt, "", ScenarioSequence{0.75, "#ffffff", false, 24}},
      {"batch-video", "Convert three video clips with shared settings", "video",
       {"Batch", "Video"},
       "Try one output format or resize setting across all three clips, edit one file "
       "individually, then export the selected batch.",
       "Each clip retains its own trim and settings unless you apply a shared change. The export "
       "queue processes all selected clips and automatically saves them to your destination or "
       "one batch ZIP.",
       std::nullopt, "", std::nullopt},
      {"gif", "Turn city traffic footage into a GIF", "video", {"Video", "GIF"},
       "Turn a short section into a looping GIF. Try 8 vs 15 fps and 64 vs 256 colors.",
       "Preview movement and text; compare file size and palette artifacts. GIF has no sound.",
       std::nullopt, "", std::nullopt},
      {"social", "Crop a video vertically and add a headline", "video",
       {"Video", "Crop", "Layers"},
       "Center-crop to 360 × 640, trim the start, and add a headline. Compare the original and "
       "output.",
       "Portrait framing crops the sides; output plays with the chosen text and retained audio.",
       std::nullopt, "", std::nullopt},
      {"audio", "Compress or convert three audio files", "audio", {"Batch", "Audio"},
       "Try MP3, mono, or a lower bitrate. M4A and Opus are also available where supported. "
       "Listen to each output.",
       "Check channel count, audible differences and size. MP3 exports use the local encoder; "
       "compare them with M4A or Opus.",
       std::nullopt, "", std::nullopt},
      {"strip-audio", "Remove the soundtrack from a video", "video", {"Video", "Audio"},
       "Export the video with its original audio removed. Play the output with sound enabled to "
       "confirm it is silent.",
       "Video frames and duration remain; the exported file has no audio track.", std::nullopt, "",
       std::nullopt},
      {"replace-audio", "Replace a video soundtrack with a melody", "video",
       {"Video", "Audio", "Layers"},
       "Original audio is removed and replaced by the included melody. Adjust the audio layer "
       "volume, then export.",
       "The output contains the video plus the replacement track, without the original "
       "soundtrack. This layered export currently runs in browser/desktop.",
       std::nullopt, "", std::nullopt},
      {"extract", "Save a video soundtrack as a separate file", "video", {"Video", "Audio"},
       "Export only its soundtrack as WAV, M4A or Opus, then trim it further.",
       "The exported file contains audio only, with the selected duration and channels.",
       std::nullopt, "", std::nullopt},
      {"captions", "Add timed captions to a short video", "video", {"Video", "Subtitles"},
       "Play across both cues, change subtitle styling, and export the video.",
       "Burned-in captions change at their cue boundaries and remain present in the exported "
       "frames.",
       std::nullopt, "", std::nullopt},
      {"mixed", "Export photos, video, and audio together", "mixed", {"Batch", "Mixed media"},
       "Uncheck a file without removing it, edit individual output settings, review names, then "
       "save the batch.",
       "Each selected file retains its own settings. Unchecked files stay in the queue; saved "
       "names are unique.",
       std::nullopt, "", std::nullopt},
  };
  return kScenarios;
}

// The sample-folder files scenarios use, with the names they are loaded under.
ScenarioFile fixture(std::string_view file, std::string_view loadedAs, std::string_view type) {
  // bytes stays null until scenarioFiles fetches the file. `fixture` is the file's name in the
  // sample folder, and `name` is what it is loaded as.
  return ScenarioFile{std::string(loadedAs), std::string(type), std::string(file), nullptr};
}
const ScenarioFile kTrafficVideo = fixture("city-traffic.mp4", "City towers camera footage.mp4",
                                           "video/mp4");
const ScenarioFile kBusesVideo = fixture("city-buses.mp4", "City towers close-up footage.mp4",
                                         "video/mp4");
const ScenarioFile kStreamVideo = fixture("city-traffic-stream.mp4",
                                          "City towers stream footage.mp4", "video/mp4");
const ScenarioFile kMusic = fixture("music.mp3", "Tabla loop music.mp3", "audio/mpeg");
// Photos cut from the city footage (frames at 0.5 s and 2.0 s, covering 1200 x 800 and 600 x 900,
// JPEG at quality 90: see scripts/make-samples.sh) and the round badge.
const ScenarioFile kLandscape = fixture("sample-image-1.jpg", "City landscape.jpg", "image/jpeg");
const ScenarioFile kPortrait = fixture("sample-image-2.jpg", "City portrait.jpg", "image/jpeg");
const ScenarioFile kBadge = fixture("sample-image-3.png", "City transparent badge.png",
                                    "image/png");

// The name, type and bytes are moved out of the generated file. The empty fixture keeps
// scenarioFiles from fetching it.
ScenarioFile generated(mp3::GeneratedFile file) {
  return ScenarioFile{std::move(file.name), std::move(file.mimeType), std::string(),
                      std::make_shared<const Bytes>(std::move(file.bytes))};
}

// Planned generated files carry a marker in `fixture`-less form; scenarioFiles makes them.
constexpr std::string_view kStereoMelody = "Generated stereo melody.wav";
// scenarioFiles compares only against kStereoMelody, so any other fixture-less plan entry becomes
// the mono tone.
constexpr std::string_view kMonoTone = "Generated mono tone.wav";

SharedBytes fetchFixture(const ScenarioFile& file, samples::MediaTransport& transport,
                         std::string_view origin, const CancelToken& cancel) {
  std::unique_ptr<samples::MediaResponse> response;
  try {
    // The address is the origin, then kFixturesPath, then the sample-folder file name. Unlike
    // fetchMedia, no size limit, type check or name rule applies here.
    response = transport.open(std::string(origin) + std::string(samples::kFixturesPath) +
                                  file.fixture,
                              cancel);
  } catch (const samples::RequestFailed& error) {
    // Checked first so that a failure caused by cancelling surfaces as AbortError, not as a
    // missing fixture.
    cancel.throwIfCancelled();
    fail("Fixture unavailable: " + file.name + " (" + error.what() + ")");
  }
  const int status = response->head().status;
  // Any status outside 200–299 counts as missing, including a redirect or 204.
  if (status < 200 || status > 299) {
    fail("Fixture unavailable: " + file.name + " (" + std::to_string(status) + ")");
  }
  Bytes bytes;
  // Chunks are appended until readChunk returns nullopt. Its RequestFailed or AbortError are not
  // caught here and reach the caller unchanged.
  while (std::optional<Bytes> chunk = response->readChunk(cancel)) {
    bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  }
  return std::make_shared<const Bytes>(std::move(bytes));
}

// Keeps a trim end inside the clip. For example, limit 3.5 on a 2.0 s clip gives 2.0.
double endWithin(double limit, double duration) { return std::min(limit, duration); }

}  // namespace

std::span<const Scenario> scenarios() { return catalogue(); }

// A linear search returning the first match, or nullptr for an unknown id.
const Scenario* findScenario(std::string_view id) {
  for (const Scenario& scenario : catalogue()) {
    if (scenario.id == id) return &scenario;
  }
  return nullptr;
}

std::vector<ScenarioFile> scenarioFilePlan(const Scenario& scenario) {
  const auto generatedPlan = [](std::string_view name) {
    return ScenarioFile{std::string(name), "audio/wav", std::string(), nullptr};
  };
  // batch-video is matched by id before the media checks, because as a video scenario it would
  // otherwise get only the traffic clip.
  if (scenario.id == "batch-video") return {kTrafficVideo, kBusesVideo, kStreamVideo};
  if (scenario.media == "audio") {
    return {kMusic, generatedPlan(kStereoMelody), generatedPlan(kMonoTone)};
  }
  if (scenario.media == "images") {
    std::vector<ScenarioFile> photos = {kLandscape, kPortrait, kBadge};
    // Keeps the first imageCount photos in order, with 3 when it is unset. A count of 1 keeps only
    // kLandscape. The clamp stops a negative count, and stops a count above 3 from adding empty
    // entries.
    photos.resize(static_cast<std::size_t>(std::clamp(scenario.imageCount.value_or(3), 0, 3)));
    return photos;
  }
  if (scenario.media == "mixed") {
    return {kLandscape, kPortrait, kTrafficVideo, generatedPlan(kStereoMelody)};
  }
  // Every other scenario, the video ones, gets the single traffic clip.
  return {kTrafficVideo};
}

std::vector<ScenarioFile> scenarioFiles(const Scenario& scenario,
                                        samples::MediaTransport& transport,
                                        std::string_view origin, const CancelToken& cancel) {
  // Cancellation is checked before each file, so a cancel between fetches stops at the next file.
  // Order and count follow the plan.
  std::vector<ScenarioFile> files = scenarioFilePlan(scenario);
  for (ScenarioFile& file : files) {
    cancel.throwIfCancelled();
    if (!file.fixture.empty()) {
      file.bytes = fetchFixture(file, transport, origin, cancel);
    } else if (file.name == kStereoMelody) {
      // Replaced whole, so the generator's own name and type are used.
      file = generated(mp3::makeGeneratedStereoMelody());
    } else {
      file = generated(mp3::makeGeneratedMonoTone());
    }
  }
  return files;
}

// AAC (M4A) is preferred over Opus (OGG). With neither, configureScenario falls back to WAV.
std::optional<OutputFormat> scenarioAudioFormat(const EncodeCapabilities& capabilities) {
  if (capabilities.aac) return OutputFormat::kM4a;
  if (capabilities.opus) return OutputFormat::kOgg;
  return std::nullopt;
}

// The blocks run in order and later ones overwrite earlier fields. A "square" image first gets
// JPEG, 800 px wide and quality 65, then both-dimension 512 × 512 cover, so it keeps JPEG and
// quality 65. In images-gif the format becomes GIF.
void configureScenario(const Scenario& scenario, std::vector<ScenarioItem>& items,
                       std::optional<OutputFormat> audioFormat) {
  const std::string_view id = scenario.id;
  for (ScenarioItem& item : items) {
    ConversionSettings& s = item.settings;
    const double duration = item.duration;
    // Scenarios with an assist prompt leave image settings alone, so the suggested request decides
    // them.
    if (item.kind == "image" && scenario.assistPrompt.empty()) {
      s.format = OutputFormat::kJpg;
      s.resizeMode = ResizeMode::kWidth;
      s.width = 800;
      s.quality = 65;
    }
    if (id == "square") {
      s.resizeMode = ResizeMode::kBoth;
      s.width = 512;
      s.height = 512;
      s.fit = FrameFit::kCover;
    }
    if (id == "images-gif") {
      s.format = OutputFormat::kGif;
      s.resizeMode = ResizeMode::kBoth;
      s.width = 320;
      s.height = 320;
      s.fit = FrameFit::kContain;
      s.gifColors = 128;
      s.gifDither = true;
      s.gifLoop = GifLoop::kForever;
    }
    if (id == "gif") {
      s.format = OutputFormat::kGif;
      s.resizeMode = ResizeMode::kWidth;
      s.start = 0.5;
      // The GIF runs from 0.5 s to min(3.5, duration). For a 2.0 s clip that is 0.5 to 2.0.
      s.end = endWithin(3.5, duration);
      s.width = 400;
      s.gifFps = 10;
      s.gifColors = 128;
    }
    if (id == "social") {
      s.resizeMode = ResizeMode::kBoth;
      s.width = 360;
      s.height = 640;
      s.fit = FrameFit::kCover;
      s.start = 0.5;
      s.end = endWithin(4, duration);
      s.quality = 60;
    }
    if (id == "audio" || id == "extract") {
      // 64 kbps mono in the best available format. Without AAC or Opus this is WAV.
      s.format = audioFormat.value_or(OutputFormat::kWav);
      s.audioPreset = AudioPreset::kCustom;
      s.audioBitrate = 64'000;
      s.audioChannels = 1;
    }
    if (id == "social" || id == "gif") {
      // A text layer spanning the item's duration, passed as a one-layer list.
      layers::Layer headline = layers::newLayerBase(duration);
      headline.kind = layers::LayerKind::kText;
      headline.name = "Example headline";
      headline.text = "A moment in the city";
      headline.size = 7;
      headline.color = "#ffffff";
      headline.shadow = true;
      layers::setLayers(s, {headline});
    }
    // Muting drops the original soundtrack, and replace-audio then adds the melody layer in
    // "replace" mode.
    if (id == "strip-audio" || id == "replace-audio") s.mute = true;
    if (id == "replace-audio") {
      layers::Layer melody = layers::newLayerBase(duration);
      melody.kind = layers::LayerKind::kAudio;
      melody.name = "Replacement stereo melody";
      // A melody is generated for each item, each with its own bytes.
      melody.file = std::make_shared<const Bytes>(mp3::makeReplacementStereoMelody().bytes);
      melody.mode = "replace";
      melody.gain = 1;
      melody.offset = 0;
      layers::setLayers(s, {melody});
    }
    if (id == "captions") {
      layers::Layer captions = layers::newLayerBase(duration);
      captions.kind = layers::LayerKind::kSubtitles;
      captions.name = "Example captions";
      captions.size = 6;
      captions.color = "#ffffff";
      captions.shadow = true;
      // Two cues, 0–2 s and 2–5 s, with the change at 2 s.
      captions.cues = std::vector<layers::SubtitleCue>{{0, 2, "A moment in the city"},
                                                       {2, 5, "Watch the traffic go by"}};
      layers::setLayers(s, {captions});
    }
    // The cursor starts at the trim start, 0.5 for gif and social, and at 0 when no start is set.
    item.cursor = s.start.value_or(0);
  }
}

std::string loadedMessage(const Scenario& scenario, std::size_t accepted, std::size_t files) {
  // Gives "Loaded <accepted>/<files> files: <title>. <task> What to check: <expect>". Each task
  // already ends with a period, so only a space comes before "What to check".
  return "Loaded " + std::to_string(accepted) + "/" + std::to_string(files) + " files: " +
         std::string(scenario.title) + ". " + std::string(scenario.task) + " What to check: " +
         std::string(scenario.expect);
}

}  // namespace zezido::scenarios
