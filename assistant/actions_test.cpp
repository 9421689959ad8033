#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "assistant/interpret.h"
#include "assistant/local_edit.h"
#include "assistant/meme_plan.h"
#include "assistant/size_limit_search.h"
#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/export/export_item.h"
#include "engine/export/item_from_file.h"
#include "engine/image/decode.h"
#include "engine/image/still_codecs.h"
#include "engine/layers/layer.h"
#include "engine/meme/meme_patch.h"

namespace zezido::assistant {
namespace {

// A deterministic picture with the detail of a photo: smooth colour ramps under grain of
// `grain` levels, optionally with a translucent corner-cut "badge" shape.
RgbaImage detailedPicture(int width, int height, int grain, bool badge = false) {
  RgbaImage image(width, height);
  std::uint32_t state = 12345u + static_cast<std::uint32_t>(width * 31 + grain);
  const auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return grain == 0 ? 0 : static_cast<int>((state >> 16) % static_cast<std::uint32_t>(grain)) - grain / 2;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.at(x, y);
      const double wave = std::sin(x * 0.05) * std::cos(y * 0.03);
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + noise(), 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + noise(), 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(128 + static_cast<int>(wave * 100) + noise(), 0, 255));
      p[3] = 255;
      if (badge) {
        const double dx = x - width / 2.0, dy = y - height / 2.0;
        const double r = std::sqrt(dx * dx + dy * dy) / (std::min(width, height) / 2.0);
        p[3] = r > 1 ? 0 : (r > 0.9 ? 128 : 255);
      }
    }
  }
  return image;
}

IntakeItem intakeOf(Bytes file, std::string name, std::string mimeType) {
  return itemFromFile(shareBytes(std::move(file)), std::move(name), std::move(mimeType),
                      EncodeCapabilities{}, CancelToken(), StillIntake::kSizeOnly);
}

IntakeItem pngItem(const RgbaImage& picture, std::string name = "picture.png") {
  return intakeOf(image::encodePng(picture), std::move(name), "image/png");
}

IntakeItem jpegItem(const RgbaImage& picture, double quality, std::string name = "photo.jpg") {
  return intakeOf(image::encodeJpeg(picture, quality), std::move(name), "image/jpeg");
}

// What an export of the item with the patch merged in gives.
ConversionOutput exportWith(const IntakeItem& intake, const SettingsPatch& patch) {
  return exportItem(intake.item, settingsAfterPatch(intake.item.facts, intake.settings, patch));
}

// The size-limit search over three pictures of the "under 250 KB, original dimensions" request:
// each gets the highest ladder quality whose encode is under the limit, measured on its own; the
// found settings export to exactly the measured size, the quality one step higher would not fit,
// the dimensions stay and a transparent badge keeps its transparency as WebP.
TEST(SizeLimitSearch, FindsEachPicturesOwnHighestQualityUnderTheLimit) {
  const Interpretation request = interpretPrompt(
      "Optimize these images for under 250 KB each. Keep the original dimensions.");
  ASSERT_EQ(request.kind, InterpretationKind::kSettings);
  ASSERT_EQ(request.target, 250'000);

  const struct {
    std::string name;
    IntakeItem item;
    OutputFormat format;
    bool needsLowerQuality;  // the top of the ladder does not fit
  } cases[] = {
      {"quiet photo", jpegItem(detailedPicture(900, 600, 6), 0.92), OutputFormat::kJpg, false},
      {"grainy photo", pngItem(detailedPicture(1200, 900, 60)), OutputFormat::kJpg, true},
      {"transparent badge", pngItem(detailedPicture(1000, 1000, 90, true), "badge.png"),
       OutputFormat::kWebp, true},
  };
  std::vector<double> qualities;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SizeTestResult result =
        sizeLimitSearch(c.item.item, c.item.settings, request.patch, request.target);
    EXPECT_EQ(result.format, c.format);
    EXPECT_EQ(result.patch.values.format, c.format);
    EXPECT_EQ(result.patch.values.resizeMode, ResizeMode::kOriginal);
    ASSERT_TRUE(result.patch.values.quality);
    const double quality = *result.patch.values.quality;
    qualities.push_back(quality);
    EXPECT_LT(result.bytes, 250'000);
    EXPECT_EQ(result.target, 250'000);
    EXPECT_EQ(result.width, c.item.item.facts.width);
    EXPECT_EQ(result.height, c.item.item.facts.height);
    EXPECT_EQ(quality < 95, c.needsLowerQuality) << quality;

    const auto step = std::find(kQualityLadder.begin(), kQualityLadder.end(), quality);
    ASSERT_NE(step, kQualityLadder.end());
    EXPECT_EQ(result.testEncodes, step - kQualityLadder.begin() + 1);

    const ConversionOutput exported = exportWith(c.item, result.patch);
    EXPECT_EQ(exported.bytes, result.bytes);
    ASSERT_TRUE(result.output);
    EXPECT_EQ(*result.output, *exported.blob);
    EXPECT_EQ(result.mimeType, exported.mimeType);
    const RgbaImage decoded = image::decodeImage(exported.blob, exported.mimeType);
    EXPECT_EQ(decoded.width, c.item.item.facts.width);
    EXPECT_EQ(decoded.height, c.item.item.facts.height);
    bool translucent = false;
    for (std::size_t k = 3; k < decoded.pixels.size(); k += 4) translucent |= decoded.pixels[k] < 255;
    EXPECT_EQ(translucent, c.format == OutputFormat::kWebp);

    if (step != kQualityLadder.begin()) {
      SettingsPatch higher = result.patch;
      higher.values.quality = *(step - 1);
      EXPECT_GE(exportWith(c.item, higher).bytes, 250'000) << "quality " << *(step - 1);
    }
  }
  // Measured one by one: the pictures do not share one setting.
  EXPECT_NE(qualities[0], qualities[1]);
}

TEST(SizeLimitSearch, ReportsALimitThatCannotBeMet) {
  const IntakeItem grainy = pngItem(detailedPicture(1200, 900, 60));
  for (const std::string prompt : {"under 1 KB", "under 1 mb as png", "under 1 kb as webp"}) {
    SCOPED_TRACE(prompt);
    const Interpretation request = interpretPrompt(prompt);
    EXPECT_EQ(failureOf([&] {
                sizeLimitSearch(grainy.item, grainy.settings, request.patch, request.target);
              }),
              kMissedLimitMessage);
  }
}

// The size must be strictly below the limit: a limit of exactly the size at 95 takes 85.
TEST(SizeLimitSearch, ALimitEqualToTheSizeIsMissed) {
  const IntakeItem photo = pngItem(detailedPicture(640, 480, 30));
  SettingsPatch jpeg95;
  jpeg95.values.format = OutputFormat::kJpg;
  jpeg95.values.quality = 95;
  const SizeTestResult at95 = sizeLimitSearch(photo.item, photo.settings, jpeg95, std::nullopt);
  EXPECT_EQ(at95.testEncodes, 1);
  EXPECT_EQ(at95.patch.values.quality, 95);

  SettingsPatch asJpeg;
  asJpeg.values.format = OutputFormat::kJpg;
  const auto size = static_cast<double>(at95.bytes);
  EXPECT_EQ(sizeLimitSearch(photo.item, photo.settings, asJpeg, size).patch.values.quality, 85);
  EXPECT_EQ(sizeLimitSearch(photo.item, photo.settings, asJpeg, size + 1).patch.values.quality, 95);
}

// Lossless formats and requests without a limit make one encode at the current quality.
TEST(SizeLimitSearch, MakesOneEncodeWithoutALadder) {
  IntakeItem photo = pngItem(detailedPicture(320, 240, 20));
  photo.settings.quality = 40;
  const struct {
    std::string prompt;
    bool lossless;
    OutputFormat format;
    std::optional<double> quality;
  } cases[] = {
      {"under 5 mb as png", false, OutputFormat::kPng, std::nullopt},
      {"under 5 mb as webp", true, OutputFormat::kWebp, std::nullopt},
      {"as webp", false, OutputFormat::kWebp, 40},
      {"500px wide", false, OutputFormat::kPng, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    ConversionSettings settings = photo.settings;
    settings.webpLossless = c.lossless;
    const Interpretation request = interpretPrompt(c.prompt);
    const SizeTestResult result = sizeLimitSearch(photo.item, settings, request.patch, request.target);
    EXPECT_EQ(result.testEncodes, 1);
    EXPECT_EQ(result.format, c.format);
    EXPECT_EQ(result.patch.values.quality, c.quality);
    EXPECT_EQ(result.patch.values.width, request.patch.values.width);
    ConversionSettings merged = settingsAfterPatch(photo.item.facts, settings, result.patch);
    EXPECT_EQ(exportItem(photo.item, merged).bytes, result.bytes);
  }
  // A JPEG photo to WebP: an export hands the file to the codec worker as it is, the search
  // encodes the rendered frame; both must give the same bytes.
  const IntakeItem jpeg = jpegItem(detailedPicture(320, 240, 20), 0.9);
  const Interpretation webp = interpretPrompt("as webp");
  const SizeTestResult fromJpeg = sizeLimitSearch(jpeg.item, jpeg.settings, webp.patch, webp.target);
  ASSERT_TRUE(fromJpeg.output);
  EXPECT_EQ(*fromJpeg.output, *exportWith(jpeg, fromJpeg.patch).blob);

  // "500px wide" renders the frame at that width.
  const Interpretation wide = interpretPrompt("500px wide");
  const SizeTestResult resized = sizeLimitSearch(photo.item, photo.settings, wide.patch, wide.target);
  EXPECT_EQ(resized.width, 500);
  EXPECT_EQ(resized.height, 375);
}

TEST(SizeLimitSearch, RefusesBadRequestsAndStopsWhenCancelled) {
  IntakeItem photo = pngItem(detailedPicture(64, 48, 10));
  ConversionSettings icon = photo.settings;
  icon.format = OutputFormat::kIco;
  EXPECT_EQ(failureOf([&] { sizeLimitSearch(photo.item, photo.settings, {}, 0.5); }),
            kPositiveLimitMessage);
  EXPECT_EQ(failureOf([&] { sizeLimitSearch(photo.item, photo.settings, {}, -100); }),
            kPositiveLimitMessage);
  EXPECT_EQ(failureOf([&] { sizeLimitSearch(photo.item, icon, {}, std::nullopt); }),
            kSearchFormatMessage);
  SettingsPatch gif;
  gif.values.format = OutputFormat::kGif;
  EXPECT_EQ(failureOf([&] { sizeLimitSearch(photo.item, photo.settings, gif, 100'000); }),
            kSearchFormatMessage);

  CancelSource cancel;
  cancel.cancel();
  try {
    sizeLimitSearch(photo.item, photo.settings, {}, 100'000, cancel.token());
    ADD_FAILURE() << "a cancelled search returned a result";
  } catch (const EngineError& error) {
    EXPECT_TRUE(error.isAbort()) << error.message();
  }
}

// ----------------------------------------------------------------------------------------------
// Local edits

TEST(LocalEdit, EnhanceLiftsMidtonesAndKeepsTheEnds) {
  const int values[] = {0, 1, 64, 128, 200, 254, 255};
  const int lifted[] = {0, 1, 74, 137, 203, 254, 255};
  RgbaImage picture(7, 2);
  for (int x = 0; x < 7; ++x) {
    for (int y = 0; y < 2; ++y) {
      std::uint8_t* p = picture.at(x, y);
      p[0] = static_cast<std::uint8_t>(values[x]);
      p[1] = static_cast<std::uint8_t>(values[6 - x]);
      p[2] = static_cast<std::uint8_t>(values[x]);
      p[3] = static_cast<std::uint8_t>(y == 0 ? 255 : 100 + x);  // alpha stays as it is
    }
  }
  // The pixel rule itself, on straight RGBA.
  RgbaImage direct = picture;
  enhanceLighting(direct);
  for (int x = 0; x < 7; ++x) {
    for (int y = 0; y < 2; ++y) {
      const std::uint8_t* p = direct.at(x, y);
      EXPECT_EQ(p[0], lifted[x]) << values[x];
      EXPECT_EQ(p[1], lifted[6 - x]) << values[6 - x];
      EXPECT_EQ(p[2], lifted[x]) << values[x];
      EXPECT_EQ(p[3], picture.at(x, y)[3]);
    }
  }
  // The file made from an item: its opaque row carries the exact values (translucent pixels pass
  // through the frame's premultiplied surface on the way in).
  const IntakeItem beach = pngItem(picture, "beach.png");
  const EditedFile file = localEdit(beach.item, LocalEditKind::kEnhance);
  EXPECT_EQ(file.name, "beach-enhance.png");
  EXPECT_EQ(file.mimeType, "image/png");
  const RgbaImage edited = image::decodePng(*file.bytes);
  ASSERT_EQ(edited.width, 7);
  ASSERT_EQ(edited.height, 2);
  for (int x = 0; x < 7; ++x) {
    const std::uint8_t* p = edited.at(x, 0);
    EXPECT_EQ(p[0], lifted[x]) << values[x];
    EXPECT_EQ(p[1], lifted[6 - x]) << values[6 - x];
    EXPECT_EQ(p[3], 255);
    EXPECT_EQ(edited.at(x, 1)[3], 100 + x);
  }
}

RgbaImage solid(int width, int height, std::array<std::uint8_t, 3> rgb) {
  RgbaImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.at(x, y);
      p[0] = rgb[0];
      p[1] = rgb[1];
      p[2] = rgb[2];
      p[3] = 255;
    }
  }
  return image;
}

void paint(RgbaImage& image, int x0, int y0, int x1, int y1, std::array<std::uint8_t, 3> rgb) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      std::uint8_t* p = image.at(x, y);
      p[0] = rgb[0];
      p[1] = rgb[1];
      p[2] = rgb[2];
    }
  }
}

// A white border around a dark ring with a white hole in it, a column right on the tolerance and
// one just past it: the border and what touches it go, the subject and the enclosed hole stay.
TEST(LocalEdit, CutoutClearsThePlainBackgroundReachedFromTheBorder) {
  RgbaImage picture = solid(100, 80, {255, 255, 255});
  paint(picture, 30, 20, 70, 60, {20, 30, 40});      // the subject
  paint(picture, 45, 35, 55, 45, {255, 255, 255});   // a white hole inside it
  paint(picture, 90, 0, 91, 80, {213, 255, 255});    // distance 42: background
  paint(picture, 95, 0, 96, 80, {212, 255, 255});    // distance 43: kept
  const IntakeItem beach = pngItem(picture, "beach.photo.png");
  const EditedFile file = localEdit(beach.item, LocalEditKind::kCutout);
  EXPECT_EQ(file.name, "beach.photo-cutout.png");
  const RgbaImage edited = image::decodePng(*file.bytes);
  const auto alpha = [&](int x, int y) { return edited.at(x, y)[3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(10, 70), 0);
  EXPECT_EQ(alpha(90, 40), 0);
  EXPECT_EQ(alpha(99, 40), 0);  // reached from the right border past the kept column
  EXPECT_EQ(alpha(95, 40), 255);
  EXPECT_EQ(alpha(40, 30), 255);
  EXPECT_EQ(alpha(50, 40), 255);  // enclosed: not connected to the border
  EXPECT_EQ(edited.at(50, 40)[0], 255);
}

TEST(LocalEdit, CutoutOutsideThePlausibleBandFailsWithItsOwnKind) {
  RgbaImage speck = solid(100, 100, {10, 10, 10});
  paint(speck, 0, 0, 1, 1, {250, 250, 250});  // only the reference pixel matches: 0.01 %
  const struct {
    std::string name;
    RgbaImage picture;
  } cases[] = {{"plain white", solid(60, 40, {255, 255, 255})}, {"one pixel", speck}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IntakeItem item = pngItem(c.picture);
    try {
      localEdit(item.item, LocalEditKind::kCutout);
      ADD_FAILURE() << "no cutout failure";
    } catch (const CutoutFailure& failure) {
      EXPECT_EQ(failure.message(), kCutoutMessage);
    }
    RgbaImage unchanged = c.picture;
    EXPECT_THROW(cutOutBackground(unchanged), CutoutFailure);
    EXPECT_EQ(unchanged.pixels, c.picture.pixels);
  }
}

// ----------------------------------------------------------------------------------------------
// Meme plans

ItemFacts videoFacts() {
  ItemFacts facts;
  facts.kind = ItemKind::kVideo;
  facts.width = 1280;
  facts.height = 720;
  facts.durationSeconds = 30;
  facts.inputFormat = "MP4";
  return facts;
}

TEST(MemePlan, MakesANewMemeThenChangesOnlyItsCaptions) {
  const ItemFacts facts = videoFacts();
  const ConversionSettings video{.format = OutputFormat::kMp4, .start = 2, .end = 22};
  const std::vector<std::string> two = {"Top", "Bottom"};
  const MemePlan first = memePlan(facts, video, two);
  EXPECT_TRUE(first.newMeme);
  EXPECT_TRUE(first.shortened);
  EXPECT_EQ(first.summary, "Animated GIF · 2 captions");
  // The whole meme patch (its layers carry fresh ids, so they are compared by what they say).
  ConversionSettings plain = first.patch.values;
  ConversionSettings expected = meme::memePatch(facts, video, two).patch.values;
  ASSERT_TRUE(plain.layers && expected.layers);
  EXPECT_EQ(plain.layers->size(), expected.layers->size());
  plain.layers.reset();
  expected.layers.reset();
  EXPECT_EQ(plain, expected);

  ConversionSettings gif = settingsAfterPatch(facts, video, first.patch);
  ASSERT_TRUE(isGifMeme(gif));
  EXPECT_FALSE(isGifMeme(video));
  gif.width = 320;  // a change made after the first request
  const std::vector<std::string> one = {"Only"};
  const MemePlan second = memePlan(facts, gif, one);
  EXPECT_FALSE(second.newMeme);
  EXPECT_FALSE(second.shortened);
  EXPECT_EQ(second.summary, "Animated GIF · 1 caption");
  ConversionSettings onlyLayers;
  onlyLayers.layers = second.patch.values.layers;
  EXPECT_EQ(second.patch.values, onlyLayers);
  const ConversionSettings after = settingsAfterPatch(facts, gif, second.patch);
  EXPECT_EQ(after.width, 320);
  EXPECT_EQ(after.start, gif.start);
  EXPECT_EQ(after.end, gif.end);
  std::vector<std::string> texts;
  for (const layers::Layer& layer : layers::layersOf(after)) {
    if (layer.memeCaption.value_or(false)) texts.push_back(layer.text.value_or(""));
  }
  EXPECT_EQ(texts, one);
}

TEST(MemePlan, PassesTheMemeFailuresOn) {
  ItemFacts still;
  still.kind = ItemKind::kImage;
  still.width = 100;
  still.height = 100;
  const std::vector<std::string> captions = {"Hi"};
  EXPECT_EQ(failureOf([&] {
              memePlan(still, ConversionSettings{.format = OutputFormat::kPng}, captions);
            }),
            meme::kMemeSourceMessage);
}

}  // namespace
}  // namespace zezido::assistant
