#pragma once
// Guided scenarios: the catalogue of sample workflows offered by the empty workspace, the files
// each one loads (scenarioFiles) and the settings it applies to the items they became
// (configureScenario). The workspace's load scenario operation ties them together.
//
// Thread rules: constant data and pure functions; scenarioFiles blocks while it fetches the
// sample files (a bridge worker, never the workspace strand).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/cancel.h"
#include "engine/settings/settings.h"
#include "sources_output/samples/media_fetch.h"

namespace zezido::scenarios {

struct ScenarioSequence {
  double seconds = 1;
  std::string_view background = "#ffffff";
  bool transparent = false;
  double fps = 24;
};

struct Scenario {
  std::string_view id;
  std::string_view title;
  std::string_view media;  // "images", "video", "audio", "mixed"
  std::vector<std::string_view> features;
  std::string_view task;
  std::string_view expect;
  std::optional<int> imageCount;    // how many of the three sample photos; absent = all
  std::string_view assistPrompt;    // empty: none
  std::optional<ScenarioSequence> sequence;
};

// The catalogue, in order.
std::span<const Scenario> scenarios();
const Scenario* findScenario(std::string_view id);
// The three scenarios shown first in the list.
inline constexpr std::string_view kFeaturedScenarios[] = {"ai-optimize", "ai-sunset",
                                                          "ai-batch-sunset"};

// One file of a scenario: either a sample-folder file (`fixture`, fetched by scenarioFiles) or
// generated on the spot; `bytes` is set once it is made.
struct ScenarioFile {
  std::string name;      // the name it is loaded under
  std::string mimeType;
  std::string fixture;   // the sample folder's file name; empty for generated files
  SharedBytes bytes;
};

// The files of `scenario`, in order, with their bytes: sample-folder files fetched from
// `origin` + "/fixtures/" + file name through `transport`. Fails with EngineError
// "Fixture unavailable: <loaded name> (<status>)" for a status outside 200-299, before anything
// is added.
std::vector<ScenarioFile> scenarioFiles(const Scenario& scenario,
                                        samples::MediaTransport& transport,
                                        std::string_view origin, const CancelToken& cancel);
// The same list without fetching or generating anything (bytes null): names, types, fixtures.
std::vector<ScenarioFile> scenarioFilePlan(const Scenario& scenario);

// An item a scenario's file became, as configureScenario sees it and changes it.
struct ScenarioItem {
  std::string kind;  // "video", "audio", "image"
  double duration = 0;
  ConversionSettings settings;
  double cursor = 0;
};

// Sets each item's settings (the rules in order, later ones overwrite earlier ones), then its
// playback position to its trim start. `audioFormat`: "m4a" when AAC can be encoded, else "ogg"
// when Opus can, else none ("wav" is used).
void configureScenario(const Scenario& scenario, std::vector<ScenarioItem>& items,
                       std::optional<OutputFormat> audioFormat);

// The audio format the workspace passes to configureScenario.
std::optional<OutputFormat> scenarioAudioFormat(const EncodeCapabilities& capabilities);

// "Loaded <accepted>/<files> files: <title>. <task> What to check: <expect>"
std::string loadedMessage(const Scenario& scenario, std::size_t accepted, std::size_t files);
inline constexpr std::string_view kLoadFailedPrefix = "Could not load scenario: ";
// The line under the list of more scenarios.
inline constexpr std::string_view kSourcesLine =
    "Camera footage and music from free media libraries (see Sample credits). Photo samples are "
    "cropped from the footage. WAV samples are generated tones.";

}  // namespace zezido::scenarios
