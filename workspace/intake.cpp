#include "workspace/intake.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "engine/common/cairo_handles.h"
#include "engine/common/error.h"
#include "engine/export/item_from_file.h"
#include "engine/gif/gif_source.h"
#include "engine/image/encode.h"
#include "engine/image/render.h"
#include "engine/image/surface.h"
#include "engine/still/inspect.h"

namespace zezido::workspace {
namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

image::SourceItem sourceItemOf(const WorkspaceItem& item) {
  image::SourceItem source;
  source.facts = factsOf(item);
  source.file = item.file.bytes;
  source.mimeType = item.file.mimeType;
  source.gifFrames = item.gifFrames;
  return source;
}

// The frame at 0 s drawn `width` px wide, encoded as `format`.
MediaHandle frameThumbnail(const WorkspaceItem& item, int width, OutputFormat format,
                           double quality) {
  const image::Surface frame = image::grabFrame(sourceItemOf(item), 0, width);
  image::EncodedImage encoded = image::encodeSurface(frame, format, quality);
  return MediaHandle{{}, shareBytes(std::move(encoded.bytes)), std::string(encoded.mimeType)};
}

// Copies the shared intake step's facts onto the item record.
void applyFacts(WorkspaceItem& item, const ItemFacts& facts) {
  item.kind = facts.kind;
  item.width = facts.width;
  item.height = facts.height;
  item.duration = facts.durationSeconds;
  item.audio = facts.audio;
  item.audioRate = facts.audioRate;
  item.audioChannels = facts.audioChannels;
  item.audioBitrate = facts.audioBitrate;
  item.videoBitrate = facts.videoBitrate;
  item.frameRate = facts.frameRate;
  item.inputFormat = facts.inputFormat;
  item.cursor = facts.cursorSeconds;
}

// The playable and displayable handles of a new item: GIFs get a 160 px PNG of their first frame
// (a single-frame GIF is shown by the file itself), stills the inspection's thumbnail and
// preview, videos a 160 px JPEG of their first frame and the file as the preview.
void addPictures(WorkspaceItem& item, const IntakeItem& intake) {
  if (item.inputFormat == "GIF") {
    if (item.kind == ItemKind::kVideo) {
      item.thumbnail = frameThumbnail(item, kThumbnailWidth, OutputFormat::kPng, 1);
      return;
    }
    // The still inspector reads the formats a page shows natively and refuses GIF, so the
    // thumbnail is drawn from the GIF's own frame with the same rule (at most 160 px on the
    // longer side).
    const double scale =
        std::min(1.0, static_cast<double>(still::kThumbnailSide) / std::max(item.width, item.height));
    const int width = std::max(1, static_cast<int>(std::lround(item.width * scale)));
    item.thumbnail = frameThumbnail(item, width, OutputFormat::kPng, 1);
    item.preview = MediaHandle{{}, item.file.bytes, "image/gif"};
    return;
  }
  if (intake.inspected) {
    item.thumbnail =
        MediaHandle{{}, shareBytes(Bytes(intake.inspected->thumbnailPng)), "image/png"};
    item.preview = MediaHandle{{}, intake.inspected->preview, intake.inspected->previewMimeType};
    return;
  }
  item.preview = MediaHandle{{}, item.file.bytes, item.file.mimeType};
  if (item.kind == ItemKind::kVideo) {
    try {
      item.thumbnail =
          frameThumbnail(item, kThumbnailWidth, OutputFormat::kJpg, kVideoThumbnailQuality);
    } catch (const std::exception&) {
      item.thumbnail = {};  // a video without a thumbnail is still a good item
    }
  }
}

// ----------------------------------------------------------------------------------------------
// Sample images

void setHex(cairo_t* cairo, unsigned rgb) {
  cairo_set_source_rgb(cairo, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

// White bold sans-serif text placed by its baseline at (x, y), as a canvas draws it.
void drawLabel(cairo_t* cairo, const char* text, double sizePixels, double x, double y) {
  // Drawn on pool threads: the layout has a font map of its own.
  const TextLayout textLayout = makeTextLayout(cairo);
  PangoLayout* const layout = textLayout.layout.get();
  const PangoFontDescriptionPtr font = makeFontDescription();
  pango_font_description_set_family(font.get(), "sans-serif");
  pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
  pango_font_description_set_absolute_size(font.get(), sizePixels * PANGO_SCALE);
  pango_layout_set_font_description(layout, font.get());
  pango_layout_set_text(layout, text, -1);
  const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
  cairo_set_source_rgb(cairo, 1, 1, 1);
  cairo_move_to(cairo, x, y - baseline);
  pango_cairo_show_layout(cairo, layout);
}

// hsl(h, s, l) with s and l in 0-1, to RGB 0-1 (CSS Color 3 algorithm).
std::array<double, 3> hslToRgb(double hueDegrees, double saturation, double lightness) {
  const double h = std::fmod(hueDegrees, 360.0) / 360.0;
  const double m2 = lightness <= 0.5 ? lightness * (saturation + 1)
                                     : lightness + saturation - lightness * saturation;
  const double m1 = lightness * 2 - m2;
  auto hue = [&](double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t * 6 < 1) return m1 + (m2 - m1) * t * 6;
    if (t * 2 < 1) return m2;
    if (t * 3 < 2) return m1 + (m2 - m1) * (2.0 / 3 - t) * 6;
    return m1;
  };
  return {hue(h + 1.0 / 3), hue(h), hue(h - 1.0 / 3)};
}

MediaFile transparentGraphic() {
  image::Surface surface = image::Surface::create(640, 400);
  {
    image::CairoPtr cairo = surface.context();
    setHex(cairo.get(), 0x28785b);
    cairo_rectangle(cairo.get(), 50, 40, 360, 260);
    cairo_fill(cairo.get());
    setHex(cairo.get(), 0xf3b84c);
    cairo_arc(cairo.get(), 420, 220, 110, 0, 2 * M_PI);
    cairo_fill(cairo.get());
    drawLabel(cairo.get(), "Synthetic PNG", 32, 75, 100);
  }
  image::EncodedImage png = image::encodeSurface(surface, OutputFormat::kPng);
  return MediaFile{"Synthetic transparent graphic.png", "image/png",
                   shareBytes(std::move(png.bytes))};
}

MediaFile colorGradient() {
  image::Surface surface = image::Surface::create(720, 480);
  {
    image::CairoPtr cairo = surface.context();
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 720, 480);
    cairo_pattern_add_color_stop_rgb(gradient, 0, 0x15 / 255.0, 0x4b / 255.0, 0x5c / 255.0);
    cairo_pattern_add_color_stop_rgb(gradient, 0.5, 0x5b / 255.0, 0xb4 / 255.0, 0x8a / 255.0);
    cairo_pattern_add_color_stop_rgb(gradient, 1, 0xe7 / 255.0, 0xad / 255.0, 0x5a / 255.0);
    cairo_set_source(cairo.get(), gradient);
    cairo_pattern_destroy(gradient);  // the context holds its own reference
    cairo_paint(cairo.get());
    drawLabel(cairo.get(), "Synthetic JPEG", 38, 60, 110);
    for (int i = 0; i < 12; ++i) {
      const std::array<double, 3> rgb = hslToRgb(30.0 * i, 0.65, 0.65);
      cairo_set_source_rgb(cairo.get(), rgb[0], rgb[1], rgb[2]);
      cairo_rectangle(cairo.get(), 60 + 50 * i, 240, 40, 120);
      cairo_fill(cairo.get());
    }
  }
  image::EncodedImage jpeg = image::encodeSurface(surface, OutputFormat::kJpg, 0.9);
  return MediaFile{"Synthetic color gradient.jpg", "image/jpeg", shareBytes(std::move(jpeg.bytes))};
}

}  // namespace

image::SourceItem sourceItemFor(const WorkspaceItem& item) { return sourceItemOf(item); }

IntakeRoute intakeRouteOf(const MediaFile& file) {
  const std::string mime = lowerCase(file.mimeType);
  const std::string name = lowerCase(file.name);
  if (mime == "image/gif" || endsWith(name, ".gif")) return IntakeRoute::kGif;
  if (mime.rfind("image/", 0) == 0) return IntakeRoute::kStill;
  for (std::string_view extension : {".png", ".jpg", ".jpeg", ".webp", ".avif", ".heic", ".heif"}) {
    if (endsWith(name, extension)) return IntakeRoute::kStill;
  }
  return IntakeRoute::kMedia;
}

WorkspaceItem buildItem(const MediaFile& file, const EncodeCapabilities& capabilities) {
  if (!file.bytes) fail("Image cannot be decoded.");
  const IntakeItem intake = itemFromFile(file.bytes, file.name, file.mimeType, capabilities);
  WorkspaceItem item;
  item.name = file.name;
  item.file = file;
  item.file.bytes = intake.item.file;  // the repaired copy when the spatial-audio repair applied
  item.file.mimeType = intake.item.mimeType;
  item.gifFrames = intake.item.gifFrames;
  applyFacts(item, intake.item.facts);
  item.settings = intake.settings;
  item.videoFormatNotice = intake.videoFormatNotice;
  addPictures(item, intake);
  item.status = ItemStatus::kReady;
  item.progress = 0;
  return item;
}

std::string makeItemId() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t high = random();
  std::uint64_t low = random();
  high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;    // variant 10
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xffff),
                static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

std::vector<MediaFile> makeSampleImages() { return {transparentGraphic(), colorGradient()}; }

}  // namespace zezido::workspace
