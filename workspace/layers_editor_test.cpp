/*
 * Tests the layers editor against a real Workspace built on fakes: layers are added the way the
 * bridge adds them (checkLayerFile, then addLayer), edited with changeLayer, and read back through
 * layersEditorJson and the item's settings. The output tests export an item with
 * exportSettingsFor, decode one output frame and compare it pixel by pixel with the source frame
 * at the same moment. Helpers make a small MP4, a solid PNG, a WAV tone and raw text bytes in
 * memory, so nothing is read from disk. The placement rules for batch layers are checked on their
 * own through placedBatchLayers with hand-built items.
 */
#include "workspace/layers_editor.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/common/error.h"
#include "engine/export/export_item.h"
#include "engine/image/render.h"
#include "engine/image/still_codecs.h"
#include "engine/layers/layer.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/mp3/tone_wav.h"
#include "workspace/snapshot.h"
#include "workspace/test_fakes.h"
#include "workspace/workspace.h"

namespace zezido::workspace {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::FakeSources;
using testing::takeIn;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

// ---- Media made in code ------------------------------------------------------------------------

ClipSpec videoSpec(int frames) {
  // 320×240 at 30 fps, so the frame count over 30 gives the clip's length: 30 frames make 1 s, 60
  // make 2 s, 90 make 3 s, and the tests' times rely on these lengths.
  return ClipSpec{.muxer = "mp4",
                  .video = {VideoTrackSpec{.width = 320, .height = 240, .frameRate = 30,
                                           .frameCount = frames}}};
}

MediaFile videoFile(const std::string& name, int frames) {
  // The "video/mp4" type is what makes takeIn treat the clip as a video item.
  return MediaFile{name, "video/mp4", shareBytes(media::testing::makeClip(videoSpec(frames)))};
}

// A solid PNG of one colour.
Bytes solidPng(std::uint8_t r, std::uint8_t g, std::uint8_t b, int size = 64) {
  RgbaImage image(size, size);
  // Pixels are RGBA, so each step of 4 moves one pixel; alpha 255 keeps the colour opaque, so it
  // shows unchanged when the layer is drawn.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = 255;
  }
  return image::encodePng(image);
}

// A WAV tone made in code, used wherever an audio layer needs a real audio file.
Bytes toneWav() { return mp3::makeToneWav("tone.wav", 1, 8000, mp3::ToneShape::kTone).bytes; }

// Raw text bytes, used for subtitle files and for files of the wrong type.
Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Pixels that became close to one pure colour: of that colour in `frame` and not at the same
// place of `before` (the source picture, whose test pattern has strong colours of its own).
struct Tally {
  int red = 0;
  int green = 0;
  int blue = 0;
};
Tally tally(const RgbaImage& frame, const RgbaImage& before, int left = 0, int top = 0,
            int right = -1, int bottom = -1) {
  // A right or bottom of -1 (the default) stands for the frame's full width or height.
  if (right < 0) right = frame.width;
  if (bottom < 0) bottom = frame.height;
  const auto at = [](const RgbaImage& image, int x, int y) {
    // Byte offset of pixel (x, y): (y·width + x)·4, e.g. x = 10, y = 2 in a 320-wide frame gives
    // (640 + 10)·4 = 2600.
    return &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
  };
  // A channel above 170 with the other two below 90 counts as that colour; the bounds are loose so
  // encoding loss in the exported frame still counts.
  const auto red = [](const std::uint8_t* p) { return p[0] > 170 && p[1] < 90 && p[2] < 90; };
  const auto green = [](const std::uint8_t* p) { return p[1] > 170 && p[0] < 90 && p[2] < 90; };
  const auto blue = [](const std::uint8_t* p) { return p[2] > 170 && p[0] < 90 && p[1] < 90; };
  Tally out;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const std::uint8_t* now = at(frame, x, y);
      const std::uint8_t* was = at(before, x, y);
      // A pixel counts only when the source was not already that colour there, so the test
      // pattern's own strong colours are never credited to a layer.
      if (red(now) && !red(was)) ++out.red;
      if (green(now) && !green(was)) ++out.green;
      if (blue(now) && !blue(was)) ++out.blue;
    }
  }
  return out;
}

class LayersEditorTest : public ::testing::Test {
 protected:
  LayersEditorTest() {
    WorkspaceServices s;
    s.sources = &sources_;
    s.media = &media_;
    s.clock = &clock_;
    // These capabilities claim the H.264, VP9, AAC and Opus encoders, so an export can pick them.
    s.capabilities = EncodeCapabilities{.h264 = true, .vp9 = true, .aac = true, .opus = true};
    workspace_ = std::make_unique<Workspace>(s);
  }
  Workspace& workspace() { return *workspace_; }
  std::vector<std::string> add(std::vector<MediaFile> files) {
    std::vector<std::string> ids;
    // takeIn answers an optional id per file; a missing one fails with the workspace's message and
    // pushes "", so the answer stays in the files' order.
    for (const auto& id : takeIn(workspace(), files)) {
      EXPECT_TRUE(id.has_value()) << workspace().message();
      ids.push_back(id.value_or(""));
    }
    return ids;
  }
  const WorkspaceItem& item(const std::string& id) { return *workspace().findItem(id); }
  std::vector<json> fileLayers(const std::string& id) {
    // An item with no layer list of its own reads as an empty list.
    return item(id).settings.layers.value_or(std::vector<json>{});
  }
  // A layer added the way the bridge adds one: the file checked, then kept.
  std::string addLayerOf(LayerScope scope, std::string_view kind, const std::string& name,
                         const std::string& type, Bytes bytes) {
    // checkLayerFile throws for a file it refuses before anything is kept; it answers the cues for
    // subtitles, else null, which go on to addLayer as they are.
    const json cues = checkLayerFile(kind, name, type, bytes);
    // Text layers have no file, so null is passed; other kinds hand over their bytes for the
    // store.
    return addLayer(workspace(), scope, kind, name,
                    kind == "text" ? nullptr : shareBytes(std::move(bytes)), cues);
  }
  // What changed at `seconds` of the item exported as an export run converts it, against the
  // source picture at the same moment.
  Tally exportedChange(const std::string& id, double seconds, int left = 0, int top = 0,
                       int right = -1, int bottom = -1) {
    const WorkspaceItem& queued = item(id);
    const ExportItem source = exportItemOf(queued);
    // The settings are those an export run uses, so batch layers are placed and layer files
    // resolved just as in a real export.
    const ConversionOutput output = exportItem(source, exportSettingsFor(workspace(), queued));
    const image::SourceItem decoded{source.facts, output.blob, output.mimeType, nullptr, nullptr};
    const image::SourceItem original{source.facts, source.file, "", nullptr, nullptr};
    const RgbaImage frame = image::grabFrame(decoded, seconds).toRgba();
    const RgbaImage before =
        image::grabFrame(original, queued.settings.start.value_or(0) + seconds).toRgba();
    // Same size is needed for the pixel-by-pixel comparison to line up.
    EXPECT_EQ(frame.width, before.width);
    EXPECT_EQ(frame.height, before.height);
    return tally(frame, before, left, top, right, bottom);
  }

  FakeSources sources_;
  CountingMediaRegistry media_;
  FakeClock clock_;
  std::unique_ptr<Workspace> workspace_;
};

// ---- New layers --------------------------------------------------------------------------------

struct DefaultsCase {
  const char* kind;
  const char* fileName;
  const char* type;
  json expected;  // fields beyond the common ones
};

TEST_F(LayersEditorTest, EachKindIsAddedWithItsDefaults) {
  const std::string video = add({videoFile("clip.mp4", 30)}).at(0);
  ASSERT_EQ(workspace().currentItem()->id, video);
  const double duration = item(video).duration;
  // 30 frames make about one second; every new layer must span [0, duration).
  ASSERT_GT(duration, 0.9);
  // Two cues, 0–0.5 s and 0.5–1 s, which the expected "cues" below repeat in seconds.
  const std::string srt = "1\n00:00:00,000 --> 00:00:00,500\nHello\n\n2\n00:00:00,500 --> "
                          "00:00:01,000\nWorld\n";
  const std::vector<DefaultsCase> cases = {
      {"text", "", "",
       {{"name", "Text overlay"}, {"text", "Your text"}, {"anchor", "bottom-center"},
        {"padding", 5}, {"size", 6}, {"color", "#ffffff"}, {"shadow", true}, {"outline", false},
        {"x", 50}, {"y", 90}, {"opacity", 1}}},
      {"image", "logo.png", "image/png",
       {{"name", "logo.png"}, {"anchor", "top-right"}, {"padding", 5}, {"width", 25}, {"x", 80},
        {"y", 20}, {"opacity", 1}}},
      {"audio", "tone.wav", "audio/wav",
       {{"name", "tone.wav"}, {"gain", 0.5}, {"mode", "mix"}, {"offset", 0}}},
      {"subtitles", "captions.srt", "",
       {{"name", "captions.srt"}, {"anchor", "bottom-center"}, {"padding", 5}, {"size", 5},
        {"color", "#ffffff"}, {"shadow", true},
        {"cues", json::array({{{"start", 0}, {"end", 0.5}, {"text", "Hello"}},
                              {{"start", 0.5}, {"end", 1}, {"text", "World"}}})}}},
  };
  // A version-4 UUID, lower-case 8-4-4-4-12.
  const auto isUuid = [](const std::string& id) {
    // 36 characters with the version digit '4' at index 14; the loop then checks the dashes and
    // lower-case hex.
    if (id.size() != 36 || id[14] != '4') return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const char c = id[i];
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  std::set<std::string> ids;
  for (const DefaultsCase& c : cases) {
    SCOPED_TRACE(c.kind);
    Bytes bytes = std::string_view(c.kind) == "image"   ? solidPng(0, 255, 0)
                  : std::string_view(c.kind) == "audio" ? toneWav()
                  : std::string_view(c.kind) == "subtitles" ? textBytes(srt)
                                                            : Bytes{};
    // The size is taken before the bytes are moved, so the stored file can be compared with it.
    const std::size_t size = bytes.size();
    const std::string id = addLayerOf(LayerScope::kFile, c.kind, c.fileName, c.type, std::move(bytes));
    const json layer = fileLayers(video).back();
    EXPECT_EQ(layer.at("id"), id);
    EXPECT_TRUE(isUuid(id)) << id;
    // insert answers false for an id seen before, so every kind gets a distinct id.
    EXPECT_TRUE(ids.insert(id).second);
    EXPECT_EQ(layer.at("kind"), c.kind);
    EXPECT_EQ(layer.at("enabled"), true);
    EXPECT_EQ(layer.at("start"), 0);
    EXPECT_DOUBLE_EQ(layer.at("end").get<double>(), duration);
    for (const auto& [key, value] : c.expected.items()) {
      EXPECT_EQ(layer.value(key, json()), value) << key;
    }
    // A file is kept once and named by id; the settings never carry its bytes.
    EXPECT_FALSE(layer.contains("file"));
    // Only image and audio layers keep a file; subtitle cues live in the layer itself and text
    // needs none.
    const bool hasFile = std::string_view(c.kind) == "image" || std::string_view(c.kind) == "audio";
    EXPECT_EQ(layer.contains("fileId"), hasFile);
    if (hasFile) {
      const SharedBytes kept = workspace().layerFiles().find(layer.at("fileId"));
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->size(), size);
    }
  }
  EXPECT_EQ(fileLayers(video).size(), 4u);
  // Two files are kept: the image's and the audio's.
  EXPECT_EQ(workspace().layerFiles().size(), 2u);
  // The snapshot names files by id and never holds their bytes.
  const std::string snapshot = snapshotJson(workspace()).dump();
  // The first 40 base64 characters of the PNG are enough to show its bytes were not written into
  // the snapshot.
  EXPECT_EQ(snapshot.find(layers::encodeBase64(solidPng(0, 255, 0)).substr(0, 40)),
            std::string::npos);
  // Removing the image layer releases its file.
  const json image = fileLayers(video).at(1);
  changeLayer(workspace(), LayerScope::kFile, image.at("id"), "remove", "", nullptr);
  // The file is gone right after the remove, with no separate call to releaseUnusedLayerFiles.
  EXPECT_FALSE(workspace().layerFiles().find(image.at("fileId")));
  EXPECT_EQ(workspace().layerFiles().size(), 1u);
}

TEST_F(LayersEditorTest, TwelveLayersAreTheMostAndEveryAddButtonIsThenDisabled) {
  const std::string video = add({videoFile("clip.mp4", 10)}).at(0);
  // Eleven layers leave every add button enabled; the twelfth disables all of them and a
  // thirteenth is refused.
  for (int i = 0; i < 11; ++i) addLayerOf(LayerScope::kFile, "text", "", "", {});
  json editor = layersEditorJson(workspace());
  for (const json& button : editor.at("add")) EXPECT_EQ(button.at("disabled"), false);
  addLayerOf(LayerScope::kFile, "text", "", "", {});
  editor = layersEditorJson(workspace());
  // Four add buttons, one per kind.
  ASSERT_EQ(editor.at("add").size(), 4u);
  for (const json& button : editor.at("add")) EXPECT_EQ(button.at("disabled"), true);
  EXPECT_THROW(addLayerOf(LayerScope::kFile, "text", "", "", {}), EngineError);
  EXPECT_EQ(fileLayers(video).size(), 12u);
}

// ---- Layer files --------------------------------------------------------------------------------

struct FileCase {
  const char* label;
  const char* kind;
  const char* name;
  const char* type;
  Bytes bytes;
  std::string_view message;  // empty: accepted
};

TEST_F(LayersEditorTest, LayerFilesAreRefusedWhenTooLargeOrOfTheWrongType) {
  const std::string video = add({videoFile("clip.mp4", 10)}).at(0);
  Bytes bigPng = solidPng(1, 2, 3);
  // Zero padding after the PNG data: 16,000,001 bytes is refused while exactly 16,000,000 is
  // accepted, so the limit is counted in decimal bytes.
  bigPng.resize(16'000'001, 0);
  Bytes atLimit = solidPng(1, 2, 3);
  atLimit.resize(16'000'000, 0);
  // The cases show the image type is judged by content (text named .png is refused), audio without
  // a type passes on an audio name, subtitle extensions are matched in any case, and
  // parseSubtitles' own message comes through.
  const std::vector<FileCase> cases = {
      {"image one byte over 16 MB", "image", "big.png", "image/png", bigPng,
       kLayerFileTooLargeMessage},
      {"audio of 20 MB", "audio", "long.wav", "audio/wav", Bytes(20'000'000, 1),
       kLayerFileTooLargeMessage},
      {"image of exactly 16,000,000 bytes", "image", "edge.png", "image/png", atLimit, ""},
      {"text as an image", "image", "notes.png", "image/png", textBytes("not an image"),
       kLayerImageTypeMessage},
      {"GIF as an image", "image", "a.gif", "image/gif", textBytes("GIF89a......"),
       kLayerImageTypeMessage},
      {"WebP image", "image", "a.webp", "image/webp", textBytes(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), ""},
      {"video as audio", "audio", "clip.mp4", "video/mp4", toneWav(), kLayerAudioTypeMessage},
      {"audio without a type but with an audio name", "audio", "tone.WAV", "", toneWav(), ""},
      {"text file as subtitles", "subtitles", "notes.txt", "text/plain",
       textBytes("00:00.000 --> 00:01.000\nHi\n"), kLayerSubtitleTypeMessage},
      {"WebVTT in capitals", "subtitles", "CAPTIONS.VTT", "",
       textBytes("WEBVTT\n\n00:00.000 --> 00:01.000\nHi\n"), ""},
      {"subtitles with a style block", "subtitles", "styled.vtt", "",
       textBytes("WEBVTT\n\nSTYLE\n::cue { color: red }\n\n00:00.000 --> 00:01.000\nHi\n"),
       "Only plain SRT or WebVTT cues are supported (no styles or regions)."},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = fileLayers(video).size();
    // An empty message means the file must be accepted and add exactly one layer.
    if (c.message.empty()) {
      EXPECT_NO_THROW(addLayerOf(LayerScope::kFile, c.kind, c.name, c.type, c.bytes));
      EXPECT_EQ(fileLayers(video).size(), before + 1);
    } else {
      try {
        addLayerOf(LayerScope::kFile, c.kind, c.name, c.type, c.bytes);
        ADD_FAILURE() << "accepted";
      } catch (const EngineError& error) {
        // The message must match word for word, as the page shows it to the user.
        EXPECT_EQ(std::string(error.what()), c.message);
      }
      EXPECT_EQ(fileLayers(video).size(), before);  // the list is unchanged
    }
  }
}

// ---- Editing -----------------------------------------------------------------------------------

TEST_F(LayersEditorTest, TitlesAndChangesFollowTheEditorsRules) {
  const std::string video = add({videoFile("clip.mp4", 60)}).at(0);  // 2 s
  const std::string id = addLayerOf(LayerScope::kFile, "text", "", "", {});
  // row() reads the editor JSON again on each call, so every check sees the state after the latest
  // change.
  auto row = [&]() { return layersEditorJson(workspace()).at("layers").at(0); };
  auto set = [&](const char* field, json value) {
    changeLayer(workspace(), LayerScope::kFile, id, "set", field, value);
  };
  EXPECT_EQ(row().at("title"), "Your text");
  EXPECT_EQ(row().at("trimTitle"), "Full duration");
  EXPECT_EQ(row().at("positionTitle"), "bottom-center, 5% padding");
  EXPECT_EQ(row().at("appearanceTitle"), "#ffffff, 6% text · 100% opacity · shadow on");
  set("text", "   ");
  // Blank text falls back to the layer's name for the title.
  EXPECT_EQ(row().at("title"), "Text overlay");
  set("text", "  Two\n\n  lines  ");
  // Leading and trailing spaces are trimmed and line breaks with the spaces around them collapse
  // into single spaces.
  EXPECT_EQ(row().at("title"), "Two lines");

  // Start and end are clamped as on the trim timeline, and the preview follows them.
  set("start", 0.504);
  // 0.504 is stored as 0.5, and moving the start seeks the preview cursor to it.
  EXPECT_DOUBLE_EQ(row().at("layer").at("start").get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(item(video).cursor, 0.5);
  // An end still at the item's duration is shown as "to end".
  EXPECT_EQ(row().at("trimTitle"), "From 0.50s to end");
  set("end", 0.2);  // before the start: start + 0.01
  // With the start at 0.5, an end of 0.2 becomes 0.5 + 0.01 = 0.51.
  EXPECT_DOUBLE_EQ(row().at("layer").at("end").get<double>(), 0.51);
  EXPECT_EQ(row().at("trimTitle"), "0.50s–0.51s");
  set("start", 5);  // after the end: end - 0.01
  EXPECT_DOUBLE_EQ(row().at("layer").at("start").get<double>(), 0.5);
  set("start", -3);
  EXPECT_DOUBLE_EQ(row().at("layer").at("start").get<double>(), 0);
  // A start at 0 is shown as "From start".
  EXPECT_EQ(row().at("trimTitle"), "From start to 0.51s");

  // Manual coordinates and back: anchored at bottom-center again, the padding kept.
  set("padding", 12);
  // The padding set just before is kept when the anchor changes.
  changeLayer(workspace(), LayerScope::kFile, id, "anchor", "", "top-left");
  EXPECT_EQ(row().at("positionTitle"), "top-left, 12% padding");
  changeLayer(workspace(), LayerScope::kFile, id, "manual", "", nullptr);
  // Manual placement drops "anchor", so the title shows the x and y defaults 50 and 90.
  EXPECT_FALSE(row().at("layer").contains("anchor"));
  EXPECT_EQ(row().at("positionTitle"), "Manual · 50%, 90%");
  changeLayer(workspace(), LayerScope::kFile, id, "align", "", nullptr);
  // "align" goes back to bottom-center, not to the top-left chosen before.
  EXPECT_EQ(row().at("positionTitle"), "bottom-center, 12% padding");

  set("opacity", 40);
  set("shadow", false);
  // Opacity is set in percent: 40 shows as 40% opacity.
  EXPECT_EQ(row().at("appearanceTitle"), "#ffffff, 6% text · 40% opacity · shadow off");

  // Audio layers: volume in percent, offset to two decimals.
  const std::string audio = addLayerOf(LayerScope::kFile, "audio", "tone.wav", "audio/wav", toneWav());
  changeLayer(workspace(), LayerScope::kFile, audio, "set", "volume", 150);
  changeLayer(workspace(), LayerScope::kFile, audio, "set", "offset", 1.2345);
  changeLayer(workspace(), LayerScope::kFile, audio, "set", "mode", "replace");
  const json audioRow = layersEditorJson(workspace()).at("layers").at(1);
  // The volume percentage is stored as gain: 150 becomes 1.5.
  EXPECT_DOUBLE_EQ(audioRow.at("layer").at("gain").get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(audioRow.at("layer").at("offset").get<double>(), 1.23);
  EXPECT_EQ(audioRow.at("audioTitle"), "Replace original · 150% volume · 1.23s offset");
}

// ---- Output ------------------------------------------------------------------------------------

TEST_F(LayersEditorTest, LaterLayersAreDrawnOnTopAndMovingOneChangesTheOutput) {
  // The output tests must encode an MP4, so they are skipped without an H.264 encoder.
  if (!media::testing::encodersAvailable(videoSpec(30))) GTEST_SKIP() << "no H.264 encoder";
  const std::string video = add({videoFile("clip.mp4", 30)}).at(0);
  std::vector<std::string> ids;
  // Two layers with the same text, size, anchor and no shadow overlap exactly, differing only in
  // colour, so the colour that shows tells which one is drawn last.
  for (const char* colour : {"#ff0000", "#0000ff"}) {
    const std::string id = addLayerOf(LayerScope::kFile, "text", "", "", {});
    for (const auto& [field, value] : std::vector<std::pair<const char*, json>>{
             {"text", "ZEZIDO"}, {"color", colour}, {"size", 30}, {"shadow", false}}) {
      changeLayer(workspace(), LayerScope::kFile, id, "set", field, value);
    }
    changeLayer(workspace(), LayerScope::kFile, id, "anchor", "", "middle-center");
    ids.push_back(id);
  }
  // Blue was added last: it covers the red letters.
  const Tally blueOnTop = exportedChange(video, 0.5);
  EXPECT_GT(blueOnTop.blue, 1500);
  // Fewer red pixels than a tenth of the blue ones allows only for edges around the letters where
  // the lower layer shows through.
  EXPECT_LT(blueOnTop.red, blueOnTop.blue / 10);

  changeLayer(workspace(), LayerScope::kFile, ids[1], "up", "", nullptr);
  // "up" moved the blue layer to the front of the list, leaving red last, and the last layer is
  // drawn on top.
  ASSERT_EQ(fileLayers(video).front().at("id"), ids[1]);
  const Tally redOnTop = exportedChange(video, 0.5);
  EXPECT_GT(redOnTop.red, 1500);
  EXPECT_LT(redOnTop.blue, redOnTop.red / 10);
}

TEST_F(LayersEditorTest, ADisabledLayerStaysListedAndIsLeftOutOfTheOutput) {
  if (!media::testing::encodersAvailable(videoSpec(30))) GTEST_SKIP() << "no H.264 encoder";
  const std::string video = add({videoFile("clip.mp4", 30)}).at(0);
  // A red caption keeps the output layered; the green image layer is switched off and on.
  const std::string caption = addLayerOf(LayerScope::kFile, "text", "", "", {});
  changeLayer(workspace(), LayerScope::kFile, caption, "set", "color", "#ff0000");
  const std::string logo =
      addLayerOf(LayerScope::kFile, "image", "logo.png", "image/png", solidPng(0, 255, 0));
  // "enable" takes the flag as value; false switches the layer off without removing it.
  changeLayer(workspace(), LayerScope::kFile, logo, "enable", "", false);

  ASSERT_EQ(fileLayers(video).size(), 2u);
  const json rows = layersEditorJson(workspace()).at("layers");
  EXPECT_EQ(rows.at(1).at("enabled"), false);
  EXPECT_EQ(rows.at(1).at("title"), "logo.png");
  // The disabled layer still refers to its file, so the store keeps it.
  EXPECT_TRUE(workspace().layerFiles().find(fileLayers(video).at(1).at("fileId")));

  const Tally off = exportedChange(video, 0.5);
  // Red above 50 shows the caption is still drawn; no green shows the disabled image is left out.
  EXPECT_GT(off.red, 50);
  EXPECT_EQ(off.green, 0);

  changeLayer(workspace(), LayerScope::kFile, logo, "enable", "", true);
  // 25 % of 320 px wide, square, in the top-right corner inside the 5 % padding.
  const Tally on = exportedChange(video, 0.5, 160, 0, 320, 120);
  // The region is the top half of the right half; more than 60×60 green pixels means most of the
  // 80×80 logo was drawn there.
  EXPECT_GT(on.green, 60 * 60);
}

// ---- Batch layers ------------------------------------------------------------------------------

struct PlacementCase {
  const char* label;
  bool whole;
  double trimStart, trimEnd;
  // Expected times are in source seconds, as placedBatchLayers shifts layers onto the trim.
  double expectStart, expectEnd;  // negative: dropped
};

TEST(PlacedBatchLayersTest, BatchLayersCoverEachItemOrKeepTheirTimesOnOneItem) {
  WorkspaceItem video;
  video.kind = ItemKind::kVideo;
  video.duration = 10;
  // A text layer at 1–2 s of a 10 s video.
  json text = newEditorLayer("text", 10, "", std::nullopt, nullptr);
  text["start"] = 1;
  text["end"] = 2;
  // Not whole, trimmed 2–6: the layer's 1–2 s moves by the trim start to 3–4; trimmed 2–2.5 the
  // span is only 0.5 s long, so a layer starting at 1 s is dropped.
  const std::vector<PlacementCase> cases = {
      {"two files, first trimmed 2-6", true, 2, 6, 2, 6},
      {"two files, second trimmed 0-3", true, 0, 3, 0, 3},
      {"one file trimmed 2-6", false, 2, 6, 3, 4},
      {"one file trimmed 2-2.5: clipped away", false, 2, 2.5, -1, -1},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.label);
    ConversionSettings settings;
    settings.format = OutputFormat::kMp4;
    settings.start = c.trimStart;
    settings.end = c.trimEnd;
    // The still length of 1 does not matter here, as the item is a video.
    const std::vector<json> placed = placedBatchLayers(video, settings, {text}, c.whole, 1);
    if (c.expectStart < 0) {
      EXPECT_TRUE(placed.empty());
      continue;
    }
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_DOUBLE_EQ(placed[0].at("start").get<double>(), c.expectStart);
    EXPECT_DOUBLE_EQ(placed[0].at("end").get<double>(), c.expectEnd);
    EXPECT_EQ(placed[0].at("text"), "Your text");
  }

  // Visual layers skip audio outputs, audio layers skip images; the file id stays with a layer.
  json audio = newEditorLayer("audio", 10, "tone.wav", std::string("file-1"), nullptr);
  ConversionSettings wav;
  wav.format = OutputFormat::kWav;
  // A WAV output takes only the audio layer, with its "fileId" carried over unresolved.
  std::vector<json> placed = placedBatchLayers(video, wav, {text, audio}, true, 1);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].at("kind"), "audio");
  EXPECT_EQ(placed[0].at("fileId"), "file-1");
  WorkspaceItem still;
  still.kind = ItemKind::kImage;
  ConversionSettings png;
  png.format = OutputFormat::kPng;
  // An image item with PNG output takes only the text layer, spanning 0 to the still length of 3.
  placed = placedBatchLayers(still, png, {text, audio}, true, 3);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].at("kind"), "text");
  EXPECT_DOUBLE_EQ(placed[0].at("start").get<double>(), 0);
  EXPECT_DOUBLE_EQ(placed[0].at("end").get<double>(), 3);
}

TEST_F(LayersEditorTest, BatchLayersArePlacedOnEachExportedItem) {
  if (!media::testing::encodersAvailable(videoSpec(30))) GTEST_SKIP() << "no H.264 encoder";
  // 90 frames make 3 s and 60 make 2 s; both items are selected, which shows the Batch Editor.
  const std::vector<std::string> ids = add({videoFile("first.mp4", 90), videoFile("second.mp4", 60)});
  ASSERT_TRUE(workspace().batchEditorShown());
  ASSERT_EQ(workspace().selected().size(), 2u);
  // Trims of 1–3 s (2 s) and 0–1.5 s (1.5 s) give the batch duration of 3.5 s checked below.
  workspace().applySettingsPatch(ConversionSettings{.start = 1, .end = 3},
                                 std::vector<std::string>{ids[0]});
  workspace().applySettingsPatch(ConversionSettings{.start = 0, .end = 1.5},
                                 std::vector<std::string>{ids[1]});

  const json editor = layersEditorJson(workspace());
  EXPECT_EQ(editor.at("scope"), "batch");
  EXPECT_EQ(editor.at("scopeText"), "Applied to each selected export");
  EXPECT_DOUBLE_EQ(editor.at("duration").get<double>(), 3.5);  // 2 s + 1.5 s
  EXPECT_EQ(editor.at("trim"), false);

  const std::string id = addLayerOf(LayerScope::kBatch, "text", "", "", {});
  changeLayer(workspace(), LayerScope::kBatch, id, "set", "color", "#ff0000");
  changeLayer(workspace(), LayerScope::kBatch, id, "set", "size", 30);
  // Start 0.5 and end 0.6 are ignored on export, since with two files selected each batch layer
  // spans the whole export.
  changeLayer(workspace(), LayerScope::kBatch, id, "set", "start", 0.5);
  changeLayer(workspace(), LayerScope::kBatch, id, "set", "end", 0.6);
  ASSERT_EQ(workspace().batchLayers().size(), 1u);
  EXPECT_FALSE(item(ids[0]).settings.layers.has_value());  // the items' own lists are untouched

  // Two files selected: the layer spans each whole export, whatever its own times.
  for (const auto& [itemId, time] : {std::pair{ids[0], 1.5}, std::pair{ids[1], 1.2}}) {
    SCOPED_TRACE(item(itemId).name);
    const ConversionSettings settings = exportSettingsFor(workspace(), item(itemId));
    ASSERT_EQ(settings.layers.value_or(std::vector<json>{}).size(), 1u);
    // The placed layer starts at the item's trim start (1 and 0), i.e. in source time.
    EXPECT_DOUBLE_EQ(settings.layers->at(0).at("start").get<double>(),
                     item(itemId).settings.start.value_or(0));
    EXPECT_GT(exportedChange(itemId, time).red, 800);
  }

  // Outside the Batch Editor the batch layers are not placed.
  workspace().editItem(ids[0]);
  EXPECT_FALSE(exportSettingsFor(workspace(), item(ids[0])).layers.has_value());
}

}  // namespace
}  // namespace zezido::workspace
