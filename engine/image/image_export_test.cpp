// The image exports: single images, icon bundles and image-sequence archives.
#include "engine/image/image_export.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/image/decode.h"
#include "engine/image/encode.h"
#include "engine/image/ico.h"
#include "engine/image/image_test_support.h"

namespace zezido::image {
namespace {

using testing::Pixel;
using testing::pixelAt;
using testing::pixelNear;
using testing::solidImage;

// Checks how each format treats transparent pixels, with and without an output background.
TEST(ExportSingleImage, TransparentPngToJpegAndPngPerBackground) {
  // The PNG's top-left quarter is transparent; the rest is blue.
  const SourceItem item = testing::stillItem(testing::pngWithTransparency(64, 36), 64, 36);
  const OutputBackground red{.color = "#ff0000", .transparent = false};
  // The same red, but with the transparent flag set, to show that the flag matters only for
  // formats that keep alpha.
  const OutputBackground redButTransparent{.color = "#ff0000", .transparent = true};
  struct Case {
    const char* name;
    OutputFormat format;
    std::optional<OutputBackground> background;
    Pixel corner;
    int tolerance;
  };
  // JPEG has no alpha, so the transparent corner becomes white with no background and red with a
  // red one, even when transparent is set. PNG keeps alpha unless the background is opaque.
  const Case cases[] = {
      {"jpeg without background turns white", OutputFormat::kJpg, std::nullopt,
       {255, 255, 255, 255}, 6},
      {"jpeg with red turns red", OutputFormat::kJpg, red, {255, 0, 0, 255}, 12},
      {"jpeg with a transparent red background still turns red", OutputFormat::kJpg,
       redButTransparent, {255, 0, 0, 255}, 12},
      {"png with a transparent background stays transparent", OutputFormat::kPng,
       redButTransparent, {0, 0, 0, 0}, 0},
      {"png with red turns red", OutputFormat::kPng, red, {255, 0, 0, 255}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionSettings settings{.format = c.format, .resizeMode = ResizeMode::kOriginal};
    settings.outputBackground = c.background;
    const ImageOutput output = exportSingleImage(item, settings);
    EXPECT_EQ(output.mimeType, c.format == OutputFormat::kJpg ? "image/jpeg" : "image/png");
    const RgbaImage decoded = decodeImage(shareBytes(Bytes(output.bytes)));
    ASSERT_EQ(decoded.width, 64);
    ASSERT_EQ(decoded.height, 36);
    // (4, 4) lies in the transparent top-left quarter and (56, 30) in the blue area. The JPEG
    // cases allow some tolerance for lossy encoding.
    EXPECT_TRUE(pixelNear(pixelAt(decoded, 4, 4), c.corner, c.tolerance));
    EXPECT_TRUE(pixelNear(pixelAt(decoded, 56, 30), {0, 0, 255, 255}, c.tolerance));
  }
}

// A textured picture: every pixel differs, so that any change to a pixel changes the encoding.
RgbaImage texturedPicture(int width, int height) {
  // Each channel is built from x and y, so neighbouring pixels differ and any change to a pixel
  // changes the encoded bytes.
  RgbaImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 5 + y * 3);
      p[1] = static_cast<std::uint8_t>((x * y * 2654435761u) >> 24);
      p[2] = static_cast<std::uint8_t>(255 - y * 4);
      p[3] = 255;
    }
  }
  return image;
}

// A JPEG drawn as it is goes to the codec worker as its file, which the worker decodes itself;
// the output must be the very bytes the drawn frame gives (the path every other frame takes).
TEST(ExportSingleImage, JpegEncodedFromItsFileGivesTheBytesOfTheDrawnFrame) {
  // Stored 48 × 32 with EXIF orientation 6: upright 32 × 48.
  SourceItem item = testing::stillItem(
      shareBytes(testing::jpegWithOrientation(texturedPicture(48, 32), 6, true)), 32, 48);
  item.facts.inputFormat = "JPEG";
  // The input format and MIME type mark the item as a JPEG, which the direct path needs.
  item.mimeType = "image/jpeg";
  const OutputBackground red{.color = "#ff0000", .transparent = false};
  struct Case {
    const char* name;
    OutputFormat format;
    bool lossless;
    std::optional<OutputBackground> background;
    std::optional<FrameFit> fit;
  };
  // The cases cover lossy and lossless WebP, an opaque background, a cover fit at the picture's
  // own size, and AVIF.
  const Case cases[] = {
      {"webp", OutputFormat::kWebp, false, std::nullopt, std::nullopt},
      {"lossless webp", OutputFormat::kWebp, true, std::nullopt, std::nullopt},
      {"webp over an opaque background", OutputFormat::kWebp, false, red, std::nullopt},
      {"webp at its own size, cover", OutputFormat::kWebp, false, std::nullopt, FrameFit::kCover},
      {"avif", OutputFormat::kAvif, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionSettings settings{.format = c.format, .resizeMode = ResizeMode::kOriginal};
    if (c.fit) {
      settings.resizeMode = ResizeMode::kBoth;
      settings.width = 32;
      settings.height = 48;
      // Resizing to its own upright 32×48 with cover still counts as using the picture unchanged.
      settings.fit = c.fit;
    }
    settings.webpLossless = c.lossless;
    settings.outputBackground = c.background;
    settings.quality = 60;
    // This precondition shows the direct path is taken. The size is the upright 32×48, with the
    // EXIF orientation applied.
    ASSERT_EQ(jpegPictureAsOutputFrame(item, settings), (PictureSize{32, 48}));
    const ImageOutput direct = exportSingleImage(item, settings);
    // The reference frame is drawn and encoded with the same quality and compression that
    // exportSingleImage uses.
    const EncodedImage drawn =
        encodeSurface(renderOutputFrame(item, settings, 0), c.format, encoderQuality(settings),
                      c.lossless ? WebpCompression::kLossless : WebpCompression::kLossy);
    EXPECT_EQ(direct.mimeType, drawn.mimeType);
    EXPECT_FALSE(direct.bytes.empty());
    // The bytes must be equal, not just close in pixels, so both paths must encode the same
    // picture.
    EXPECT_TRUE(direct.bytes == drawn.bytes);
  }
}

TEST(ExportSingleImage, OnlyAJpegDrawnAsItIsSkipsTheDrawing) {
  const SharedBytes jpeg = shareBytes(encodeJpeg(texturedPicture(40, 30), 0.9));
  SourceItem item = testing::stillItem(jpeg, 40, 30);
  const ConversionSettings asItIs{.format = OutputFormat::kWebp,
                                  .resizeMode = ResizeMode::kOriginal};
  // The unchanged baseline qualifies, so each case below fails only because of the one thing it
  // changes.
  ASSERT_TRUE(jpegPictureAsOutputFrame(item, asItIs));

  ConversionSettings resized = asItIs;
  resized.resizeMode = ResizeMode::kWidth;
  resized.width = 20;
  ConversionSettings edited = asItIs;
  edited.colorEdit = ColorEdit{.mode = ColorEditMode::kReplace, .source = "#ffffff"};
  ConversionSettings filled = asItIs;
  filled.resizeMode = ResizeMode::kBoth;
  filled.width = 40;
  filled.height = 40;
  // Fill stretches 40×30 into 40×40, which changes the picture.
  filled.fit = FrameFit::kFill;
  SourceItem withPreview = item;
  // With a preview present, the frame is drawn from it and not from the JPEG file.
  withPreview.preview = testing::pngWithTransparency(40, 30);
  SourceItem png = testing::stillItem(shareBytes(encodePng(texturedPicture(40, 30))), 40, 30);
  SourceItem broken = item;
  // A short byte string whose header cannot be read, so the size check refuses it.
  broken.file = shareBytes(Bytes{0xff, 0xd8, 0xff, 0xe0, 0, 2, 1, 2, 3});
  struct Case {
    const char* name;
    const SourceItem& item;
    const ConversionSettings& settings;
  };
  const Case cases[] = {{"resized", item, resized},       {"colour edit", item, edited},
                        {"stretched", item, filled},      {"drawn from a preview", withPreview, asItIs},
                        {"a PNG", png, asItIs},           {"an unreadable header", broken, asItIs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // jpegPictureAsOutputFrame returns an empty optional in every case, so each one takes the
    // drawing path.
    EXPECT_FALSE(jpegPictureAsOutputFrame(c.item, c.settings));
  }
  // The unreadable JPEG reaches the decoder and fails there as before.
  EXPECT_EQ(failureOf([&] { exportSingleImage(broken, asItIs); }), "Image cannot be decoded.");
}

TEST(ExportSingleImage, JpegQualityFollowsTheSettings) {
  RgbaImage noise(96, 96);
  for (std::size_t i = 0; i < noise.pixels.size(); ++i) {
    // Every fourth byte is alpha 255. The other bytes vary with the index, so the file size
    // depends strongly on quality.
    noise.pixels[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : (i * 2654435761u) >> 24);
  }
  const SourceItem item = testing::stillItem(shareBytes(encodePng(noise)), 96, 96);
  auto sizeAt = [&](double quality) {
    return exportSingleImage(item, {.format = OutputFormat::kJpg,
                                    .resizeMode = ResizeMode::kOriginal, .quality = quality})
        .bytes.size();
  };
  // A lower quality must give a smaller JPEG. Quality 0 is outside 1 to 100 and fails.
  EXPECT_LT(sizeAt(10), sizeAt(95));
  EXPECT_EQ(failureOf([&] { sizeAt(0); }), "Quality must be between 1 and 100.");
}

TEST(ExportSingleImage, VideoFrameComesFromTheResolvedTime) {
  const SharedBytes clip = testing::videoClip(96, 54, 30, 30);
  // Skips when the clip helper returns nothing.
  if (!clip) GTEST_SKIP() << "MPEG-4 encoder missing";
  const SourceItem item = testing::videoItem(clip, 96, 54, 1.0, 30);
  ConversionSettings settings{.format = OutputFormat::kPng, .resizeMode = ResizeMode::kOriginal};
  settings.framePosition = FramePosition::kNumber;
  // Frame 15 at 30 fps resolves to 0.5 s, and the export must match grabFrame at 0.5 exactly.
  settings.frameNumber = 15;
  const RgbaImage atFifteen = decodeImage(shareBytes(exportSingleImage(item, settings).bytes));
  const RgbaImage grabbed = grabFrame(item, 0.5).toRgba();
  EXPECT_EQ(testing::meanDifference(atFifteen, grabbed), 0);
  settings.frameNumber = 30;  // 1 s: not within a 1 s video
  EXPECT_EQ(failureOf([&] { exportSingleImage(item, settings); }),
            "Choose a frame time within the source video.");
}

TEST(ExportSingleImage, LayersNeedTheLayerPainterAndCancelStopsTheExport) {
  const SourceItem item = testing::stillItem(testing::pngWithTransparency(16, 8), 16, 8);
  ConversionSettings settings{.format = OutputFormat::kPng, .resizeMode = ResizeMode::kOriginal};
  // One enabled text layer is enough to require the overlay preparer.
  settings.layers = std::vector<nlohmann::json>{{{"kind", "text"}, {"enabled", true}}};
  EXPECT_EQ(failureOf([&] { exportSingleImage(item, settings); }),
            "Layers cannot be drawn in this build.");

  struct Fill : FrameOverlays {
    // Painting the whole frame (9, 9, 9) proves the overlay was drawn into the output.
    void draw(Surface& frame, double) override { frame.fill({9, 9, 9}); }
  };
  ImageExportOptions options;
  TargetFrame preparedFor;
  // Captures the target frame handed to the preparer, to check the size and fit it received.
  options.prepareOverlays = [&](const ItemFacts&, const ConversionSettings&, const TargetFrame& t) {
    preparedFor = t;
    return std::make_unique<Fill>();
  };
  const ImageOutput output = exportSingleImage(item, settings, options);
  // At its original size the 16×8 still gives a 16×8 target with a contain fit.
  EXPECT_EQ(preparedFor, (TargetFrame{16, 8, FrameFit::kContain}));
  EXPECT_EQ(pixelAt(decodeImage(shareBytes(Bytes(output.bytes))), 0, 0), (Pixel{9, 9, 9, 255}));

  CancelSource cancel;
  cancel.cancel();
  try {
    // The token is cancelled before the call, so the first check throws an abort error.
    exportSingleImage(item, {.format = OutputFormat::kPng}, {}, cancel.token());
    ADD_FAILURE() << "exported";
  } catch (const EngineError& error) {
    EXPECT_TRUE(error.isAbort());
  }
}

TEST(ExportIconBundle, RendersEverySizeFromTheStill) {
  const SourceItem item =
      testing::stillItem(shareBytes(encodePng(solidImage(300, 150, {0, 128, 0, 255}))), 300, 150);
  ConversionSettings settings{.format = OutputFormat::kIco};
  // Unsorted and repeated sizes must give three entries, 16, 48 and 256, in ascending order.
  settings.iconSizes = std::vector<int>{256, 16, 16, 48};
  const ImageOutput output = exportIconBundle(item, settings);
  EXPECT_EQ(output.mimeType, "image/vnd.microsoft.icon");
  const Bytes& ico = output.bytes;
  ASSERT_GE(ico.size(), 6u + 3 * 16);
  EXPECT_EQ(ico[4], 3);
  const int expected[] = {16, 48, 256};
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = 6 + 16 * i;
    // Reads the low three bytes of each field, little-endian, which covers the sizes in this test.
    const std::uint32_t length = ico[at + 8] | (ico[at + 9] << 8) | (ico[at + 10] << 16);
    const std::uint32_t offset = ico[at + 12] | (ico[at + 13] << 8) | (ico[at + 14] << 16);
    const RgbaImage png = decodePng(ByteView(ico).subspan(offset, length));
    EXPECT_EQ(png.width, expected[i]);
    EXPECT_EQ(png.height, expected[i]);
    // "contain": a 2:1 picture leaves transparent margins above and below.
    EXPECT_EQ(pixelAt(png, expected[i] / 2, 0)[3], 0);
    // The centre row holds the green picture, exactly, since PNG is lossless.
    EXPECT_TRUE(pixelNear(pixelAt(png, expected[i] / 2, expected[i] / 2), {0, 128, 0, 255}, 0));
  }
  // The largest entry is what the preview shows.
  EXPECT_EQ(decodeImage(shareBytes(Bytes(ico))).width, 256);
}

// The entries of a ZIP archive: name, stored size and compression method.
struct ArchiveEntry {
  std::string name;
  std::uint64_t size = 0;
  // The compression method, compared with ZIP_CM_STORE below.
  std::uint16_t method = 0;
  // The uncompressed bytes of the entry.
  Bytes data;
};
// Opens the archive from memory with libzip, with consistency checks on. On failure it frees the
// source itself and records a test failure.
std::vector<ArchiveEntry> readArchive(const Bytes& archive) {
  zip_error_t error;
  zip_error_init(&error);
  // Flag 0 leaves the buffer owned by `archive`, which must outlive the zip handle.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  std::vector<ArchiveEntry> entries;
  if (!zip) {
    zip_source_free(source);
    ADD_FAILURE() << "not a ZIP archive";
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
    // The data buffer is sized to the uncompressed size reported by zip_stat_index.
    ArchiveEntry entry{stat.name, stat.size, stat.comp_method, Bytes(stat.size)};
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, entry.data.data(), stat.size);
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_close(zip);
  return entries;
}

TEST(ExportImageSequence, SixFramesAtTwoPerSecondStoredInOrder) {
  const SharedBytes clip = testing::videoClip(96, 54, 30, 90);
  if (!clip) GTEST_SKIP() << "MPEG-4 encoder missing";
  const SourceItem item = testing::videoItem(clip, 96, 54, 3.0, 30);
  ConversionSettings settings{.format = OutputFormat::kPng, .start = 0, .end = 3,
                              .resizeMode = ResizeMode::kWidth, .width = 48};
  settings.imageMode = ImageMode::kSequence;
  settings.sequenceFps = 2;
  std::vector<double> progress;
  ImageExportOptions options;
  options.onProgress = [&](double fraction) { progress.push_back(fraction); };
  const ImageOutput output = exportImage(item, settings, options);
  EXPECT_EQ(output.mimeType, "application/zip");
  const std::vector<ArchiveEntry> entries = readArchive(output.bytes);
  // Times 0, 0.5 … 2.5 give these names, numbered from 1 with the dot turned into a hyphen.
  const char* names[] = {"frame-0001-0-000s.png", "frame-0002-0-500s.png",
                         "frame-0003-1-000s.png", "frame-0004-1-500s.png",
                         "frame-0005-2-000s.png", "frame-0006-2-500s.png"};
  ASSERT_EQ(entries.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(entries[i].name, names[i]);
    // Frames are stored without compression.
    EXPECT_EQ(entries[i].method, ZIP_CM_STORE);
    const RgbaImage frame = decodePng(entries[i].data);
    EXPECT_EQ(frame.width, 48);
    EXPECT_EQ(frame.height, 27);
    const RgbaImage expected =
        resizeSurface(grabFrame(item, 0.5 * static_cast<double>(i)), 48, 27).toRgba();
    EXPECT_LE(testing::meanDifference(frame, expected), 1.0);
  }
  // One report per frame, (k + 1) ÷ 6, ending at exactly 1.
  EXPECT_EQ(progress, (std::vector<double>{1.0 / 6, 2.0 / 6, 3.0 / 6, 4.0 / 6, 5.0 / 6, 1.0}));
}

TEST(ExportImageSequence, RefusesMoreThanSixtyFramesBeforeRendering) {
  // The file is not a video, so passing this test shows the 60-frame check fails before any
  // decoding.
  SourceItem item = testing::videoItem(shareBytes(bytesFromString("never decoded")), 96, 54,
                                       40.0, 30);
  // 30.5 s at 2 per second gives 61 frames.
  ConversionSettings settings{.format = OutputFormat::kJpg, .start = 0, .end = 30.5};
  settings.imageMode = ImageMode::kSequence;
  settings.sequenceFps = 2;
  EXPECT_EQ(failureOf([&] { exportImage(item, settings); }),
            "Image sequences are limited to 60 frames. Shorten the trim or reduce images per "
            "second.");
}

TEST(ExportImageSequence, CancelBetweenFramesLeavesNoOutput) {
  const SharedBytes clip = testing::videoClip(96, 54, 30, 30);
  if (!clip) GTEST_SKIP() << "MPEG-4 encoder missing";
  const SourceItem item = testing::videoItem(clip, 96, 54, 1.0, 30);
  ConversionSettings settings{.format = OutputFormat::kPng, .start = 0, .end = 1,
                              .resizeMode = ResizeMode::kOriginal};
  settings.imageMode = ImageMode::kSequence;
  // 4 per second over 1 s gives 4 frames. The cancel comes at the second report, and the next loop
  // check throws before a third.
  settings.sequenceFps = 4;
  CancelSource cancel;
  ImageExportOptions options;
  int reports = 0;
  options.onProgress = [&](double) {
    if (++reports == 2) cancel.cancel();
  };
  try {
    exportImage(item, settings, options, cancel.token());
    ADD_FAILURE() << "exported";
  } catch (const EngineError& error) {
    EXPECT_TRUE(error.isAbort());
    // The abort carries kCancelledMessage, and reports stays at 2.
    EXPECT_EQ(error.message(), kCancelledMessage);
  }
  EXPECT_EQ(reports, 2);
}

TEST(ExportImage, RoutesIcoSequenceAndSingle) {
  const SourceItem still = testing::stillItem(testing::pngWithTransparency(32, 18), 32, 18);
  ConversionSettings sequenceOnStill{.format = OutputFormat::kPng,
                                     .resizeMode = ResizeMode::kOriginal};
  sequenceOnStill.imageMode = ImageMode::kSequence;  // stills always give one image
  EXPECT_EQ(exportImage(still, sequenceOnStill).mimeType, "image/png");
  // ICO routes to the icon bundle even for a still.
  EXPECT_EQ(exportImage(still, {.format = OutputFormat::kIco}).mimeType,
            "image/vnd.microsoft.icon");
}

}  // namespace
}  // namespace zezido::image
