/*
 * Tests the Export Settings panel and the File Editor panel builders, first on their own and then
 * through a workspace. The factories below build a 1280x720, 10 s video, an image whose height is
 * three quarters of its width, and a 5 s audio clip. They wrap these in either a batch context or
 * a single-item editing context, both with every encoder available. Each test passes a context to
 * settingsPanelJson, editorPanelJson, editorTabs, resizeLimits or panelChange, then reads the
 * resulting control tree through find and at, which also search nested "children". The tests run
 * from rule tables, through edge cases, setting-dependent texts and change patches, to a workspace
 * snapshot that carries both panels.
 */
#include "workspace/settings_panel.h"

#include <gtest/gtest.h>

#include "engine/common/error.h"
#include "engine/image/still_codecs.h"
#include "workspace/snapshot.h"
#include "workspace/test_fakes.h"

namespace zezido::workspace {
namespace {

using json = nlohmann::json;

// Every context built in this file uses this set, so encoder availability stays the same across
// all cases.
constexpr EncodeCapabilities kAll{.h264 = true, .vp9 = true, .aac = true, .opus = true};

// A video target: 30 fps at 2 Mb/s, with defaults taken from defaultSettings at the same 10 s
// duration and 1280 width. The audio facts are filled only when audio is true, so a silent clip
// has no audio bitrate, rate or channel count.
PanelTarget video(std::string container, OutputFormat format, bool audio = true) {
  PanelTarget target;
  target.facts.kind = ItemKind::kVideo;
  target.facts.width = 1280;
  target.facts.height = 720;
  target.facts.durationSeconds = 10;
  target.facts.audio = audio;
  target.facts.inputFormat = std::move(container);
  target.facts.frameRate = 30;
  target.facts.videoBitrate = 2'000'000;
  if (audio) {
    target.facts.audioBitrate = 128'000;
    target.facts.audioRate = 48000;
    target.facts.audioChannels = 2;
  }
  // The defaults are derived from the same duration and width as the facts above, so the target's
  // settings fit its source.
  target.settings = defaultSettings(10, 1280);
  target.settings.format = format;
  return target;
}

// An image target whose height is width * 3 / 4 in integer division, so 800 gives 600 and 1200
// gives 900. Its defaults are built with a zero duration.
PanelTarget image(int width, OutputFormat format = OutputFormat::kPng) {
  PanelTarget target;
  target.facts.kind = ItemKind::kImage;
  target.facts.width = width;
  target.facts.height = width * 3 / 4;
  target.facts.inputFormat = "PNG";
  target.settings = defaultSettings(0, width);
  target.settings.format = format;
  return target;
}

// An audio target at 44100 Hz with no frame width, so defaultSettings receives std::nullopt. The
// channels argument lets a test build a mono source; the Ogg case passes 1.
PanelTarget audio(OutputFormat format = OutputFormat::kWav, int channels = 2) {
  PanelTarget target;
  target.facts.kind = ItemKind::kAudio;
  target.facts.durationSeconds = 5;
  target.facts.audio = true;
  target.facts.inputFormat = "WAV";
  target.facts.audioRate = 44100;
  target.facts.audioChannels = channels;
  target.settings = defaultSettings(5, std::nullopt);
  target.settings.format = format;
  return target;
}

// A batch context sets batchEditor and leaves current at its default.
PanelContext batch(std::vector<PanelTarget> targets) {
  return PanelContext{.targets = std::move(targets), .batchEditor = true, .capabilities = kAll};
}

// A single-item editing context with current set. The tab is the stored tab, and editorPanelJson
// may show a different one when the item lacks it.
PanelContext editing(PanelTarget target, std::string tab = "Trim") {
  return PanelContext{.targets = {std::move(target)},
                      .current = true,
                      .capabilities = kAll,
                      .tab = std::move(tab)};
}

// The control with `id`, searched through sections and groups; null when absent.
const json* find(const json& controls, std::string_view id) {
  // Depth-first search in document order, so if an id appears twice, the earlier control is the
  // one returned.
  for (const json& control : controls) {
    if (control.at("id") == id) return &control;
    if (control.contains("children")) {
      if (const json* inner = find(control.at("children"), id)) return inner;
    }
  }
  return nullptr;
}

const json& at(const json& controls, std::string_view id) {
  const json* control = find(controls, id);
  // The message includes the searched JSON, so a failed lookup shows which controls were actually
  // present.
  if (!control) throw std::runtime_error("no control " + std::string(id) + " in " + controls.dump());
  return *control;
}

// Reads only the top level and never descends into children; the tests use it to compare section
// order.
std::vector<std::string> topIds(const json& controls) {
  std::vector<std::string> ids;
  for (const json& control : controls) ids.push_back(control.at("id"));
  return ids;
}

// Flattens the plain options first and then each group's options, keeping their order.
std::vector<std::string> optionValues(const json& control) {
  std::vector<std::string> values;
  for (const json& entry : control.value("options", json::array())) values.push_back(entry.at("value"));
  for (const json& group : control.value("groups", json::array())) {
    for (const json& entry : group.at("options")) values.push_back(entry.at("value"));
  }
  return values;
}

std::string optionLabel(const json& control, std::string_view value) {
  for (const json& entry : control.value("options", json::array())) {
    if (entry.at("value") == value) return entry.at("label");
  }
  for (const json& group : control.value("groups", json::array())) {
    for (const json& entry : group.at("options")) {
      if (entry.at("value") == value) return entry.at("label");
    }
  }
  return "<none>";
}

// Maps a change that produced no patch to JSON null, so the tables can write nullptr for a refused
// change.
json patchOf(const PanelContext& context, std::string_view control, const json& value) {
  const PanelChange change = panelChange(context, control, value);
  return change.patch ? json(*change.patch) : json(nullptr);
}

// ---- Rule tables -------------------------------------------------------------------------------------

TEST(SettingsPanel, SourceValueLabels) {
  using V = std::vector<std::optional<double>>;
  // values holds one entry per file, and nullopt marks a file that lacks the value. divisor turns
  // raw units into shown units (1000 for b/s to kb/s). channels selects the channel-count wording.
  struct Case {
    V values;
    double divisor;
    std::string unit;
    bool channels;
    std::string label;
  };
  // Worked rows: 96123 / 1000 gives 96.123, shown as 96.12, while 128000 shows as 128 with no
  // decimals. Equal values collapse to one label, and differing values give "varies by file". Any
  // nullopt or an empty list gives "unavailable". For channels, 1 is Mono, 2 is Stereo, and any
  // other count is spelled out.
  const Case cases[] = {
      {{128000}, 1000, " kb/s", false, "Original · 128 kb/s"},
      {{128000, 128000}, 1000, " kb/s", false, "Original · 128 kb/s"},
      {{96123}, 1000, " kb/s", false, "Original · 96.12 kb/s"},
      {{23.976}, 1, " fps", false, "Original · 23.98 fps"},
      {{44100}, 1, " Hz", false, "Original · 44100 Hz"},
      {{128000, 64000}, 1000, " kb/s", false, "Original · varies by file"},
      {{128000, std::nullopt}, 1000, " kb/s", false, "Original · unavailable"},
      {{}, 1000, " kb/s", false, "Original · unavailable"},
      {{1}, 1, "", true, "Original · Mono (1 channel)"},
      {{2}, 1, "", true, "Original · Stereo (2 channels)"},
      {{6}, 1, "", true, "Original · 6 channels"},
      {{2, 1}, 1, "", true, "Original · varies by file"},
  };
  for (const Case& c : cases) {
    // The expected label is streamed on failure, so the failing row can be identified.
    EXPECT_EQ(sourceValueLabel(c.values, c.divisor, c.unit, c.channels), c.label) << c.label;
  }
}

TEST(SettingsPanel, EditorTabsPerKindAndOutput) {
  // A silent video whose input format is GIF, converted to MP4. It is expected to get the same
  // tabs as a video converted to GIF: a Background tab and no Audio tab.
  PanelTarget gifSource = video("GIF", OutputFormat::kMp4, false);
  struct Case {
    std::string what;
    PanelTarget item;
    std::vector<std::string> tabs;
  };
  // In these rows, images get Resize and Background for any output, and audio outputs get Trim
  // only. The video with audio converted to MP4 gets an Audio tab, while the silent video
  // converted to WebM does not.
  const Case cases[] = {
      {"image to png", image(800), {"Resize", "Background"}},
      {"image to mp4", image(800, OutputFormat::kMp4), {"Resize", "Background"}},
      {"audio to mp3", audio(OutputFormat::kMp3), {"Trim"}},
      {"video to mp4 with audio", video("MP4", OutputFormat::kMp4), {"Trim", "Resize", "Audio"}},
      {"silent video to webm", video("MP4", OutputFormat::kWebm, false), {"Trim", "Resize"}},
      {"video to wav", video("MP4", OutputFormat::kWav), {"Trim"}},
      {"video to gif", video("MP4", OutputFormat::kGif), {"Trim", "Resize", "Background"}},
      {"video to jpg", video("MP4", OutputFormat::kJpg), {"Trim", "Resize", "Background"}},
      {"GIF source to mp4", gifSource, {"Trim", "Resize", "Background"}},
  };
  for (const Case& c : cases) EXPECT_EQ(editorTabs(c.item), c.tabs) << c.what;
}

TEST(SettingsPanel, ResizeLimitsPerOutput) {
  struct Case {
    std::string what;
    PanelTarget item;
    ResizeLimits limits;
  };
  // Image outputs other than WebP allow 16384, and WebP and other targets allow 7680. The GIF
  // row's 2, 640 and 960 reappear below as the width field's step and max and the height field's
  // max.
  const Case cases[] = {
      {"image to png", image(800), {1, 1, 16384, 16384}},
      {"image to jpg", image(800, OutputFormat::kJpg), {1, 1, 16384, 16384}},
      {"image to webp", image(800, OutputFormat::kWebp), {1, 1, 7680, 7680}},
      {"video to png", video("MP4", OutputFormat::kPng), {1, 1, 7680, 7680}},
      {"video to gif", video("MP4", OutputFormat::kGif), {2, 2, 640, 960}},
      {"video to mp4", video("MP4", OutputFormat::kMp4), {2, 2, 7680, 7680}},
      {"image to mp4", image(800, OutputFormat::kMp4), {2, 2, 7680, 7680}},
  };
  for (const Case& c : cases) EXPECT_EQ(resizeLimits(c.item), c.limits) << c.what;
  // The File Editor's fields carry them.
  PanelTarget gif = video("MP4", OutputFormat::kGif);
  // kBoth gives the Resize tab both a width field and a height field, so both can be read below.
  gif.settings.resizeMode = ResizeMode::kBoth;
  const json editor = editorPanelJson(editing(gif, "Resize"));
  const json& width = at(editor.at("controls"), "width");
  EXPECT_EQ(width.at("max"), 640);
  EXPECT_EQ(width.at("step"), 2);
  EXPECT_EQ(at(editor.at("controls"), "height").at("max"), 960);
}

TEST(SettingsPanel, SectionsPerFormatMix) {
  struct Case {
    std::string what;
    PanelContext context;
    std::vector<std::string> ids;
  };
  // Each row lists the top-level controls in order. The ICO batch drops quality and batchResize.
  // The mixed video-and-audio batch keeps only audio sections. Join mode yields no controls from
  // this builder.
  const Case cases[] = {
      {"video to mp4",
       editing(video("MP4", OutputFormat::kMp4)),
       {"format", "hint.container", "hint.general", "audioPreset", "advancedAudio", "advancedVideo",
        "quality", "qualityNote", "size-comparison"}},
      {"video to gif",
       editing(video("MP4", OutputFormat::kGif)),
       {"format", "hint.container", "hint.general", "gifOptions", "gifHint", "size-comparison"}},
      {"video to png",
       editing(video("MP4", OutputFormat::kPng)),
       {"format", "hint.container", "hint.general", "videoToImage", "imageOptions", "qualityNote",
        "size-comparison"}},
      {"image to jpg",
       editing(image(800, OutputFormat::kJpg)),
       {"format", "hint.general", "imageOptions", "quality", "qualityNote", "jpegHint",
        "size-comparison"}},
      {"audio to mp3",
       editing(audio(OutputFormat::kMp3)),
       {"format", "hint.mp3", "hint.general", "audioPreset", "advancedAudio", "size-comparison"}},
      {"batch of two images to webp",
       batch({image(800, OutputFormat::kWebp), image(400, OutputFormat::kWebp)}),
       {"format", "hint.general", "imageOptions", "quality", "qualityNote", "batchResize",
        "size-comparison"}},
      {"batch of two images to ico (no batch resize)",
       batch({image(800, OutputFormat::kIco), image(400, OutputFormat::kIco)}),
       {"format", "hint.general", "imageOptions", "qualityNote", "size-comparison"}},
      {"batch of video and audio",
       batch({video("MP4", OutputFormat::kMp4), audio(OutputFormat::kWav)}),
       {"format", "hint.general", "audioPreset", "advancedAudio", "qualityNote", "size-comparison"}},
      {"join mode", [] {
         // joinMode is set after batch() because the batch factory leaves it at its default.
         PanelContext c = batch({video("MP4", OutputFormat::kMp4), video("MP4", OutputFormat::kMp4)});
         c.joinMode = true;
         return c;
       }(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(topIds(settingsPanelJson(c.context)), c.ids) << c.what;
  // A batch mixing video and audio has no single output format, so the quality note points the
  // user to the File Editor instead.
  EXPECT_EQ(at(settingsPanelJson(batch({video("MP4", OutputFormat::kMp4), audio(OutputFormat::kWav)})),
               "qualityNote")
                .at("text"),
            "Edit a file to see options for its output format.");
}

// ---- Edge cases --------------------------------------------------------------------------------------

TEST(SettingsPanel, Mp4AndMovBatchHasNoOriginalMp4AndTheSecondContainerSentence) {
  // The MP4 and MOV inputs differ, so the mp4 option carries no "(Original)" tag and the container
  // hint gains two extra sentences.
  const json panel = settingsPanelJson(
      batch({video("MP4", OutputFormat::kMp4), video("QuickTime / MOV", OutputFormat::kMp4)}));
  EXPECT_EQ(optionLabel(at(panel, "format"), "mp4"), "MP4 video · H.264");
  EXPECT_EQ(at(panel, "hint.container").at("text"),
            "“Original” identifies the input container format; video is still re-encoded using "
            "the displayed output codec. Some original containers cannot be exported here. A "
            "supported output format is selected instead.");
  // "MP4" and "mp4" count as the same container here, so the tag and the short hint return.
  const json same =
      settingsPanelJson(batch({video("MP4", OutputFormat::kMp4), video("mp4", OutputFormat::kMp4)}));
  EXPECT_EQ(optionLabel(at(same, "format"), "mp4"), "MP4 video · H.264 (Original)");
  EXPECT_EQ(at(same, "hint.container").at("text"),
            "“Original” identifies the input container format; video is still re-encoded using "
            "the displayed output codec.");
}

TEST(SettingsPanel, VideoAndImageBatchOffersVideoWithoutGif) {
  // Mixed output formats give the format select the value "" with a "Per-file formats" option.
  // Video is listed as the first group, and GIF is not offered.
  const json differ =
      settingsPanelJson(batch({video("MP4", OutputFormat::kMp4), image(800, OutputFormat::kPng)}));
  const json& format = at(differ, "format");
  EXPECT_EQ(format.at("value"), "");
  EXPECT_EQ(optionLabel(format, ""), "Per-file formats");
  EXPECT_EQ(format.at("groups").at(0).at("label"), "Video");
  const std::vector<std::string> values = optionValues(format);
  EXPECT_NE(std::find(values.begin(), values.end(), "mp4"), values.end());
  EXPECT_EQ(std::find(values.begin(), values.end(), "gif"), values.end());
  // When both outputs are PNG, the value is "png" and no "" option exists.
  const json same =
      settingsPanelJson(batch({video("MP4", OutputFormat::kPng), image(800, OutputFormat::kPng)}));
  EXPECT_EQ(optionLabel(at(same, "format"), ""), "<none>");
  EXPECT_EQ(at(same, "format").at("value"), "png");
}

TEST(SettingsPanel, OptimizeForWebsiteKeepsASmallerImageAtItsWidth) {
  PanelTarget photo = image(1200);
  // The optimizeWebsite action takes no value, so nullptr is sent. Its patch asks for width 1600
  // with preventUpscale set, as the change table below shows.
  const PanelChange change = panelChange(editing(photo), "optimizeWebsite", nullptr);
  ASSERT_TRUE(change.patch);
  const ConversionSettings after = settingsAfterPatch(photo.facts, photo.settings, *change.patch);
  EXPECT_EQ(after.format, OutputFormat::kWebp);
  EXPECT_EQ(after.quality, 75);
  // preventUpscale keeps the 1200-wide photo at 1200 instead of enlarging it to 1600.
  EXPECT_EQ(targetFrame(photo.facts, after).width, 1200);
  PanelTarget large = image(3000);
  // The patch built from the 1200-wide context does not depend on width, so applying it to a
  // 3000-wide image shrinks that image to 1600.
  EXPECT_EQ(targetFrame(large.facts, settingsAfterPatch(large.facts, large.settings, *change.patch))
                .width,
            1600);
}

TEST(SettingsPanel, TheLastIconSizeCannotBeUnchecked) {
  PanelTarget icon = image(512, OutputFormat::kIco);
  icon.settings.iconSizes = std::vector<int>{48};
  const PanelContext context = editing(icon);
  const json panel = settingsPanelJson(context);
  // 48 is the only size checked, so its checkbox is disabled to keep at least one icon size.
  EXPECT_TRUE(at(panel, "iconSizes.48").at("disabled"));
  EXPECT_TRUE(at(panel, "iconSizes.48").at("value"));
  EXPECT_FALSE(at(panel, "iconSizes.16").at("disabled"));
  // Unchecking the last size produces no patch at all rather than an empty list.
  EXPECT_FALSE(panelChange(context, "iconSizes.48", false).patch.has_value());
  // Checking a size appends it after the existing ones: {48} becomes {48, 256}.
  EXPECT_EQ(patchOf(context, "iconSizes.256", true), json({{"iconSizes", {48, 256}}}));
  icon.settings.iconSizes.reset();  // the default set, minus one
  // Unchecking 32 from the default set leaves {16, 48, 256}, so the default set is 16, 32, 48 and
  // 256.
  EXPECT_EQ(patchOf(editing(icon), "iconSizes.32", false), json({{"iconSizes", {16, 48, 256}}}));
}

TEST(SettingsPanel, CustomOutputBitrateShows1000) {
  PanelTarget clip = video("MP4", OutputFormat::kMp4);
  // Switching to custom seeds videoBitrate with 1000000 b/s, so the field does not start empty.
  const json patch = patchOf(editing(clip), "videoBitrateMode", "custom");
  EXPECT_EQ(patch, json({{"videoBitrateMode", "custom"}, {"videoBitrate", 1000000}}));
  clip.settings.videoBitrateMode = VideoBitrateMode::kCustom;
  clip.settings.videoBitrate = 1000000;
  // The field shows kb/s, so 1000000 b/s is displayed as 1000.
  EXPECT_EQ(at(settingsPanelJson(editing(clip)), "videoBitrate").at("value"), 1000);
  clip.settings.videoBitrate.reset();
  // With no stored bitrate, the custom field still shows the 1000 kb/s seed.
  EXPECT_EQ(at(settingsPanelJson(editing(clip)), "videoBitrate").at("value"), 1000);
}

TEST(SettingsPanel, WavOffersNoBitrateAndDisablesTheQualitySelect) {
  const json wav = settingsPanelJson(editing(audio(OutputFormat::kWav)));
  // WAV has no bitrate control, and its quality preset select is present but disabled.
  EXPECT_EQ(find(wav, "audioBitrate"), nullptr);
  EXPECT_TRUE(at(wav, "audioPreset").at("disabled"));
  const json mp3 = settingsPanelJson(editing(audio(OutputFormat::kMp3)));
  EXPECT_FALSE(at(mp3, "audioPreset").at("disabled"));
  // The "0" option stands for keeping the source value, and its label comes from the
  // sourceValueLabel rules.
  EXPECT_EQ(optionLabel(at(mp3, "audioSampleRate"), "0"), "Original · 44100 Hz");
  EXPECT_EQ(optionLabel(at(mp3, "audioChannels"), "0"), "Original · Stereo (2 channels)");
  const json ogg = settingsPanelJson(editing(audio(OutputFormat::kOgg, 1)));
  // For Opus output, the original-rate label names the forced 48000 Hz and the select is disabled.
  EXPECT_EQ(optionLabel(at(ogg, "audioSampleRate"), "0"),
            "Original · 44100 Hz → Opus output: 48000 Hz");
  EXPECT_TRUE(at(ogg, "audioSampleRate").at("disabled"));
  EXPECT_EQ(optionLabel(at(ogg, "audioChannels"), "0"), "Original · Mono (1 channel)");
}

TEST(SettingsPanel, EverythingIsDisabledWhileExporting) {
  PanelContext context = editing(video("MP4", OutputFormat::kMp4), "Resize");
  context.exporting = true;
  // std::function lets the lambda call itself for nested children. Hints, slots and sections carry
  // no disabled flag, so they are skipped.
  std::function<void(const json&)> check = [&](const json& controls) {
    for (const json& control : controls) {
      const std::string kind = control.at("kind");
      if (kind != "hint" && kind != "slot" && kind != "section") {
        EXPECT_TRUE(control.at("disabled")) << control.at("id");
      }
      if (control.contains("children")) check(control.at("children"));
    }
  };
  check(settingsPanelJson(context));
  // The editor check runs on the Resize tab, so its width and height fields are covered too.
  check(editorPanelJson(context).at("controls"));
}

// ---- Texts that depend on settings ----------------------------------------------------------------

TEST(SettingsPanel, QualityGifAndJpegTexts) {
  PanelTarget clip = video("MP4", OutputFormat::kWebm);
  clip.settings.quality = 40;
  const json panel = settingsPanelJson(editing(clip));
  // The label appends the current value, while "name" stays fixed for assistive text.
  EXPECT_EQ(at(panel, "quality").at("label"), "Quality / compression · 40");
  EXPECT_EQ(at(panel, "quality").at("name"), "Quality / compression");
  EXPECT_EQ(at(panel, "qualityNote").at("text"),
            "Controls the video encoder bitrate. Preview and size estimate update automatically. "
            "Moving this slider overrides the original video bitrate target.");
  // A batch of JPEG and MP4 outputs gets a note that covers both JPEG compression and video
  // bitrate.
  EXPECT_EQ(at(settingsPanelJson(batch({image(100, OutputFormat::kJpg), video("MP4", OutputFormat::kMp4)})),
               "qualityNote")
                .at("text"),
            "Controls JPEG compression and video bitrate. Preview and size estimate update "
            "automatically.");
  PanelTarget lossless = image(100, OutputFormat::kWebp);
  lossless.settings.webpLossless = true;
  // Lossless WebP has no quality slider.
  EXPECT_EQ(find(settingsPanelJson(editing(lossless)), "quality"), nullptr);

  PanelTarget gif = video("MP4", OutputFormat::kGif);
  gif.settings.gifFps = 8;
  gif.settings.gifColors = 64;
  gif.settings.gifLoop = GifLoop::kRepeat;
  const json gifPanel = settingsPanelJson(editing(gif));
  // The fps and color counts in the hint come from the settings (8 and 64). The 15 s, 640 px, 960
  // px and 300-frame limits are fixed text.
  EXPECT_EQ(at(gifPanel, "gifHint").at("text"),
            "GIF has no audio. Up to 15 seconds, 640px wide, 960px high, 8 fps and 64 colors per "
            "frame. Up to 300 frames total.");
  EXPECT_EQ(at(gifPanel, "gifRepeat").at("name"), "GIF repeat count");
  EXPECT_EQ(optionLabel(at(gifPanel, "gifColors"), "4"), "4 · grayscale");
}

TEST(SettingsPanel, VideoToImageTexts) {
  PanelTarget clip = video("MP4", OutputFormat::kJpg);
  // A cursor of 2.5 s is shown with two decimals as 2.50 s.
  clip.facts.cursorSeconds = 2.5;
  json panel = settingsPanelJson(editing(clip));
  EXPECT_EQ(optionLabel(at(panel, "framePosition"), "preview"), "Current preview position · 2.50 s");
  EXPECT_EQ(at(panel, "exportTimestamp").at("text"),
            "Export timestamp: 2.50 s. Scrubbing the preview selects Current preview position.");
  clip.settings.imageMode = ImageMode::kSequence;
  clip.settings.sequenceFps = 2;
  clip.settings.start = 1;
  clip.settings.end = 4;
  panel = settingsPanelJson(editing(clip));
  // The count is the trim length times the sequence rate: (4 - 1) * 2 = 6 frames.
  EXPECT_EQ(at(panel, "sequenceCount").at("text"),
            "6 frames from the selected trim · up to 60 frames / 100 MB. Saved as a ZIP containing "
            "timestamped JPG files. Preview shows one representative frame.");
  const PanelTarget ico = video("MP4", OutputFormat::kIco);
  // value("disabled", false) treats a missing flag as enabled. For ICO output, the second
  // imageMode option must carry disabled: true.
  EXPECT_EQ(at(settingsPanelJson(editing(ico)), "imageMode").at("options").at(1).value("disabled", false),
            true);
}

TEST(SettingsPanel, ResizeExplanationsAndBackground) {
  PanelTarget photo = image(800, OutputFormat::kPng);
  photo.settings.resizeMode = ResizeMode::kBoth;
  photo.settings.fit = FrameFit::kCover;
  json editor = editorPanelJson(editing(photo, "Resize"));
  EXPECT_EQ(editor.at("tab"), "Resize");
  // Cover fit with both dimensions set gives the centered-crop explanation.
  EXPECT_EQ(at(editor.at("controls"), "resizeExplanation").at("text"),
            "Centered crop fills your exact dimensions.");
  // A stored tab the item lacks shows the first of its list.
  editor = editorPanelJson(editing(photo, "Trim"));
  EXPECT_EQ(editor.at("tab"), "Resize");

  editor = editorPanelJson(editing(photo, "Background"));
  // PNG output keeps transparency, so the transparent checkbox is on and the color picker is
  // disabled.
  EXPECT_TRUE(at(editor.at("controls"), "background.transparent").at("value"));
  EXPECT_TRUE(at(editor.at("controls"), "background.color").at("disabled"));
  PanelTarget jpeg = image(800, OutputFormat::kJpg);
  editor = editorPanelJson(editing(jpeg, "Background"));
  // JPEG has no transparency, so the checkbox is absent and the color defaults to white.
  EXPECT_EQ(find(editor.at("controls"), "background.transparent"), nullptr);
  EXPECT_EQ(at(editor.at("controls"), "background.color").at("value"), "#ffffff");
  // Picking a color writes the whole outputBackground object, with transparent forced to false.
  EXPECT_EQ(patchOf(editing(jpeg), "background.color", "#ff0000"),
            json({{"outputBackground", {{"color", "#ff0000"}, {"transparent", false}}}}));
}

// ---- Changes -----------------------------------------------------------------------------------------

TEST(SettingsPanel, ControlChangesBecomePatches) {
  PanelTarget clip = video("MP4", OutputFormat::kMp4);
  // A stored width of 1280 lets the resizeMode "both" row derive height 720 from the 16:9 source.
  clip.settings.width = 1280;
  const PanelContext context = editing(clip);
  struct Case {
    std::string control;
    json value;
    json patch;
  };
  // Rows show the mapping from controls to settings. Kb/s inputs become b/s (192 to 192000, 2500
  // to 2500000). The string "0" clears a value to null. Presets map small, balanced and high to
  // 64000, 128000 and 256000. Quality also switches the bitrate mode and clears the custom
  // bitrate. batch.width writes plain width. A colorEdit field sends the whole colorEdit object,
  // filled with defaults.
  const Case cases[] = {
      {"format", "webm", {{"format", "webm"}, {"mute", false}}},
      {"quality", 40, {{"quality", 40}, {"videoBitrateMode", "quality"}, {"videoBitrate", nullptr}}},
      {"audioPreset", "original", {{"audioPreset", "original"}, {"audioBitrate", nullptr}}},
      {"audioPreset", "small", {{"audioPreset", "small"}, {"audioBitrate", 64000}}},
      {"audioPreset", "balanced", {{"audioPreset", "balanced"}, {"audioBitrate", 128000}}},
      {"audioPreset", "high", {{"audioPreset", "high"}, {"audioBitrate", 256000}}},
      {"audioBitrate", "192", {{"audioPreset", "custom"}, {"audioBitrate", 192000}}},
      {"audioBitrate", "0", {{"audioPreset", "custom"}, {"audioBitrate", nullptr}}},
      {"audioSampleRate", "22050", {{"audioSampleRate", 22050}}},
      {"audioChannels", "0", {{"audioChannels", nullptr}}},
      {"videoBitrateMode", "original", {{"videoBitrateMode", "original"}, {"videoBitrate", nullptr}}},
      {"videoBitrate", 2500, {{"videoBitrate", 2500000}}},
      {"gifFps", 8, {{"gifFps", 8}}},
      {"gifColors", "16", {{"gifColors", 16}}},
      {"resizeMode", "both", {{"resizeMode", "both"}, {"width", 1280}, {"height", 720}}},
      {"batch.width", 640, {{"width", 640}}},
      {"start", 2, {{"start", 2}}},
      {"end", 4, {{"end", 4}}},
      {"mute", true, {{"mute", true}}},
      {"framePosition", "number", {{"framePosition", "number"}, {"frameTime", 0}, {"frameNumber", 0}}},
      {"colorEdit.tolerance", 20,
       {{"colorEdit",
         {{"mode", "none"}, {"source", "#ffffff"}, {"replacement", "#000000"}, {"tolerance", 20}, {"feather", 0}}}}},
      {"optimizeWebsite", nullptr,
       {{"format", "webp"}, {"resizeMode", "width"}, {"width", 1600}, {"preventUpscale", true},
        {"quality", 75}, {"webpLossless", false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patchOf(context, c.control, c.value), c.patch) << c.control << " " << c.value;
  }
  // A tab change returns a tab rather than a patch.
  EXPECT_EQ(panelChange(context, "tab", "Resize").tab, "Resize");
  // A null value from an emptied width field yields no patch.
  EXPECT_FALSE(panelChange(context, "width", nullptr).patch.has_value());  // an emptied field
  // Background is not among this MP4 video's tabs, so the change throws. So do an unknown control,
  // a format that is not offered, and a non-boolean for a checkbox.
  EXPECT_THROW(panelChange(context, "tab", "Background"), EngineError);
  EXPECT_THROW(panelChange(context, "nonsense", 1), EngineError);
  EXPECT_THROW(panelChange(context, "format", "mov"), EngineError);
  EXPECT_THROW(panelChange(context, "mute", "yes"), EngineError);
}

// The trim handles and fields send what was typed or dragged; the item keeps a clamped value.
TEST(SettingsPanel, TrimChangesLandInsideTheSource) {
  // With start 2 and end 8 on a 10 s clip, end is clamped to [start + 0.01, 10] and start to [0,
  // end - 0.01]. So end 1 or 0 gives 2.01, 25 gives 10, start 9.5 gives 7.99, and -4 gives 0.
  // "3.456" is parsed and rounded to 3.46. NaN, infinity and null give no patch.
  PanelTarget clip = video("MP4", OutputFormat::kMp4);  // 10 s
  clip.settings.start = 2;
  clip.settings.end = 8;
  const PanelContext context = editing(clip);
  struct Case {
    std::string control;
    json value;
    json patch;
  };
  const Case cases[] = {
      {"end", "3.456", {{"end", 3.46}}},
      {"end", 1, {{"end", 2.01}}},
      {"end", 0, {{"end", 2.01}}},  // Home on the end handle
      {"end", 25, {{"end", 10}}},
      {"start", 9.5, {{"start", 7.99}}},
      {"start", -4, {{"start", 0}}},
      {"start", "nan", nullptr},
      {"end", "inf", nullptr},
      {"end", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const json patch = patchOf(context, c.control, c.value);
    if (c.patch.is_null()) {
      EXPECT_TRUE(patch.is_null()) << c.control << " " << c.value << " gave " << patch;
      continue;
    }
    ASSERT_TRUE(patch.is_object()) << c.control << " " << c.value;
    // Compared with a tolerance because values such as 2.01 and 7.99 come out of floating-point
    // arithmetic.
    EXPECT_NEAR(patch.at(c.control).get<double>(), c.patch.at(c.control).get<double>(), 1e-9)
        << c.control << " " << c.value;
  }
  // The Trim tab holds the timeline above its fields for clips and sounds, not for stills.
  EXPECT_EQ(at(editorPanelJson(context).at("controls"), "trim-timeline").at("kind"), "slot");
  // Audio items also get the timeline slot on their Trim tab.
  EXPECT_NE(find(editorPanelJson(editing(audio())).at("controls"), "trim-timeline"), nullptr);
  // The end field's min and the start field's max use the same 0.01 s gap as the clamps above.
  const json end = at(editorPanelJson(context).at("controls"), "end");
  EXPECT_NEAR(end.at("min").get<double>(), 2.01, 1e-9);
  EXPECT_NEAR(at(editorPanelJson(context).at("controls"), "start").at("max").get<double>(), 7.99,
              1e-9);
}

// ---- Through the workspace -------------------------------------------------------------------------

MediaFile pngOf(const std::string& name, int width, int height) {
  RgbaImage image(width, height);
  // Every byte, alpha included, is set to 180, giving an opaque gray image.
  std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{180});
  return MediaFile{name, "image/png", shareBytes(image::encodePng(image))};
}

TEST(SettingsPanelWorkspace, AChangeReachesEveryTargetAndTheSnapshotCarriesThePanels) {
  testing::FakeSources sources;
  CountingMediaRegistry media;
  testing::FakeClock clock;
  Workspace workspace(WorkspaceServices{.sources = &sources, .media = &media, .clock = &clock,
                                        .capabilities = kAll});
  // Two PNGs of 40x20 and 20x40, so the frame that is shared later is visibly the first one's.
  const auto ids = testing::takeIn(workspace, {pngOf("wide.png", 40, 20), pngOf("tall.png", 20, 40)});
  ASSERT_TRUE(ids.at(0) && ids.at(1)) << workspace.message();
  // The second file is selected only if taking the files in did not already select both, since the
  // batch editor needs two selected items.
  if (workspace.selected().size() < 2) workspace.toggleSelected(*ids.at(1), true);
  ASSERT_TRUE(workspace.batchEditorShown());

  // With the batch editor shown, a change is applied to every target item.
  applyPanelChange(workspace, "format", "webp");
  // The batch resize choice gives every target the first target's frame.
  applyPanelChange(workspace, "batch.resizeMode", "both");
  for (const WorkspaceItem& item : workspace.items()) {
    EXPECT_EQ(item.settings.format, OutputFormat::kWebp) << item.name;
    EXPECT_EQ(item.settings.resizeMode, ResizeMode::kBoth) << item.name;
    EXPECT_EQ(item.settings.width, 40) << item.name;
    EXPECT_EQ(item.settings.height, 20) << item.name;
  }
  json snapshot = snapshotJson(workspace);
  // The snapshot's settingsPanel reflects the applied change, and editorPanel is null while no
  // item is being edited.
  EXPECT_EQ(at(snapshot["derived"]["settingsPanel"], "batch.resizeMode").at("value"), "both");
  EXPECT_TRUE(snapshot["derived"]["editorPanel"].is_null());

  // The File Editor: its tab changes, and its controls act on the current item only.
  workspace.editItem(*ids.at(1));
  applyPanelChange(workspace, "tab", "Background");
  EXPECT_EQ(workspace.tab(), "Background");
  // Once editing starts, width changes only the edited item (30), and the other item keeps 40.
  applyPanelChange(workspace, "width", 30);
  EXPECT_EQ(workspace.findItem(*ids.at(1))->settings.width, 30);
  EXPECT_EQ(workspace.findItem(*ids.at(0))->settings.width, 40);
  snapshot = snapshotJson(workspace);
  EXPECT_EQ(snapshot["derived"]["editorPanel"]["tab"], "Background");

  // Nothing changes while exporting: the workspace refuses the patch.
  workspace.beginExportRun({*ids.at(1)});
  EXPECT_THROW(applyPanelChange(workspace, "width", 24), EngineError);
  EXPECT_EQ(workspace.findItem(*ids.at(1))->settings.width, 30);
  EXPECT_TRUE(at(snapshotJson(workspace)["derived"]["settingsPanel"], "format").at("disabled"));
  // The run is closed so the workspace is not left exporting.
  workspace.finishRun("");
}

}  // namespace
}  // namespace zezido::workspace
