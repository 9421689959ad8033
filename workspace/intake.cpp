#include "workspace/intake.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "engine/common/error.h"
#include "engine/gif/gif_source.h"
#include "engine/image/encode.h"
#include "engine/image/render.h"
#include "engine/image/surface.h"
#include "engine/probe/probe.h"
#include "engine/still/inspect.h"
#include "engine/still/sniff.h"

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

std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

image::SourceItem sourceItemOf(const WorkspaceItem& item) {
  image::SourceItem source;
  source.facts = factsOf(item);
  source.file = item.file.bytes;
  source.mimeType = item.file.mimeType;
  return source;
}

// The frame at 0 s drawn `width` px wide, encoded as `format`.
MediaHandle frameThumbnail(const WorkspaceItem& item, int width, OutputFormat format,
                           double quality) {
  const image::Surface frame = image::grabFrame(sourceItemOf(item), 0, width);
  image::EncodedImage encoded = image::encodeSurface(frame, format, quality);
  return MediaHandle{{}, shareBytes(std::move(encoded.bytes)), std::string(encoded.mimeType)};
}

void buildGifItem(WorkspaceItem& item, const EncodeCapabilities& capabilities) {
  const std::shared_ptr<gif::AnimatedGifSource> source = gif::openGifSource(item.file.bytes);
  item.inputFormat = "GIF";
  item.audio = false;
  item.cursor = 0;
  item.width = source->width();
  item.height = source->height();
  if (item.file.mimeType.empty()) item.file.mimeType = "image/gif";
  if (source->frameCount() > 1) {
    item.kind = ItemKind::kVideo;
    item.duration = source->durationSeconds();
    item.settings = initialSettings(factsOf(item), capabilities).settings;
    item.thumbnail = frameThumbnail(item, kThumbnailWidth, OutputFormat::kPng, 1);
    return;
  }
  // A single frame is a still. The still inspector reads the formats a page can show natively
  // and refuses GIF, so the thumbnail is drawn from the GIF's own frame with the same rule (at
  // most 160 px on the longer side) and the file itself is the displayable preview.
  item.kind = ItemKind::kImage;
  item.duration = 0;
  item.settings = initialSettings(factsOf(item), capabilities).settings;
  const double scale =
      std::min(1.0, static_cast<double>(still::kThumbnailSide) / std::max(item.width, item.height));
  const int width = std::max(1, static_cast<int>(std::lround(item.width * scale)));
  item.thumbnail = frameThumbnail(item, width, OutputFormat::kPng, 1);
  item.preview = MediaHandle{{}, item.file.bytes, "image/gif"};
}

void buildStillItem(WorkspaceItem& item, const EncodeCapabilities& capabilities) {
  const still::StillImageFormat format = still::sniffImageFormat(*item.file.bytes);
  item.file.mimeType = std::string(still::stillImageMimeType(format));
  still::InspectedImage inspected = still::inspectImage(item.file.bytes);
  item.kind = ItemKind::kImage;
  item.inputFormat = upperCase(still::stillImageFormatWord(format));
  item.duration = 0;
  item.audio = false;
  item.width = inspected.width;
  item.height = inspected.height;
  item.thumbnail = MediaHandle{{}, shareBytes(std::move(inspected.thumbnailPng)), "image/png"};
  item.preview = MediaHandle{{}, inspected.preview, inspected.previewMimeType};
  item.settings = initialSettings(factsOf(item), capabilities).settings;
}

void buildMediaItem(WorkspaceItem& item, const EncodeCapabilities& capabilities) {
  still::SpatialAudioRepair repair = still::disableSpatialAudioTrack(item.file);
  if (repair.repaired) {
    item.file = std::move(repair.file);
    item.videoFormatNotice = std::string(kSpatialAudioNotice);
  }
  const ProbeResult probe = probeMedia(item.file.bytes);
  if (!std::isfinite(probe.duration) || !(probe.duration > 0))
    fail(std::string(kFiniteMediaMessage));
  const TrackInfo* video = nullptr;
  const TrackInfo* audio = nullptr;
  for (const TrackInfo& track : probe.tracks) {
    if (track.type == TrackType::kVideo && !video) video = &track;
    if (track.type == TrackType::kAudio && !audio) audio = &track;
  }
  const bool allDecodable = std::all_of(probe.tracks.begin(), probe.tracks.end(),
                                        [](const TrackInfo& track) { return track.decodable; });
  if (probe.tracks.empty() || !allDecodable) {
    if (video && !video->decodable && video->codec == "hevc") {
      fail(std::string(kUndecodableHevcMessage));
    }
    fail(std::string(kUndecodableTracksMessage));
  }
  item.kind = video ? ItemKind::kVideo : ItemKind::kAudio;
  item.inputFormat = probe.inputFormat;
  item.duration = probe.duration;
  item.audio = audio != nullptr;
  item.width = video ? video->width.value_or(0) : 0;
  item.height = video ? video->height.value_or(0) : 0;
  if (audio) {
    item.audioBitrate = audio->bitrate;
    item.audioRate = audio->sampleRate;
    item.audioChannels = audio->channels;
  }
  if (video) {
    item.videoBitrate = video->bitrate;
    item.frameRate = video->frameRate;
  }
  item.preview = MediaHandle{{}, item.file.bytes, item.file.mimeType};
  const InitialSettings initial = initialSettings(factsOf(item), capabilities);
  item.settings = initial.settings;
  if (item.kind == ItemKind::kVideo && initial.formatNotice) {
    item.videoFormatNotice = item.videoFormatNotice
                                 ? *item.videoFormatNotice + " " + *initial.formatNotice
                                 : *initial.formatNotice;
  }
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

struct PangoFontMapDeleter {
  void operator()(PangoFontMap* map) const noexcept { g_object_unref(map); }
};
struct PangoContextDeleter {
  void operator()(PangoContext* context) const noexcept { g_object_unref(context); }
};
struct PangoLayoutDeleter {
  void operator()(PangoLayout* layout) const noexcept { g_object_unref(layout); }
};
struct PangoFontDeleter {
  void operator()(PangoFontDescription* font) const noexcept { pango_font_description_free(font); }
};

void setHex(cairo_t* cairo, unsigned rgb) {
  cairo_set_source_rgb(cairo, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

// White bold sans-serif text placed by its baseline at (x, y), as a canvas draws it.
void drawLabel(cairo_t* cairo, const char* text, double sizePixels, double x, double y) {
  // A font map of our own rather than pango's per-thread default, which would hold its fonts
  // until the (pool) thread ends.
  std::unique_ptr<PangoFontMap, PangoFontMapDeleter> fontMap(pango_cairo_font_map_new());
  std::unique_ptr<PangoContext, PangoContextDeleter> context(
      pango_font_map_create_context(fontMap.get()));
  pango_cairo_update_context(cairo, context.get());
  std::unique_ptr<PangoLayout, PangoLayoutDeleter> layout(pango_layout_new(context.get()));
  std::unique_ptr<PangoFontDescription, PangoFontDeleter> font(pango_font_description_new());
  pango_font_description_set_family(font.get(), "sans-serif");
  pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
  pango_font_description_set_absolute_size(font.get(), sizePixels * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_text(layout.get(), text, -1);
  const double baseline =
      static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
  cairo_set_source_rgb(cairo, 1, 1, 1);
  cairo_move_to(cairo, x, y - baseline);
  pango_cairo_show_layout(cairo, layout.get());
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

EncodeCapabilities queryEncodeCapabilities(Capabilities& capabilities) {
  EncodeCapabilities answers;
  auto ask = [](auto&& query) {
    try {
      return query();
    } catch (const std::exception&) {
      return false;
    }
  };
  answers.h264 = ask(
      [&] { return capabilities.canEncodeVideo({.codec = "avc", .width = 1280, .height = 720}); });
  answers.vp9 = ask(
      [&] { return capabilities.canEncodeVideo({.codec = "vp9", .width = 1280, .height = 720}); });
  answers.aac = ask([&] {
    return capabilities.canEncodeAudio({.codec = "aac", .sampleRate = 48000, .channels = 2});
  });
  answers.opus = ask([&] {
    return capabilities.canEncodeAudio({.codec = "opus", .sampleRate = 48000, .channels = 2});
  });
  return answers;
}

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
  WorkspaceItem item;
  item.name = file.name;
  item.file = file;
  switch (intakeRouteOf(file)) {
    case IntakeRoute::kGif:
      buildGifItem(item, capabilities);
      break;
    case IntakeRoute::kStill:
      buildStillItem(item, capabilities);
      break;
    case IntakeRoute::kMedia:
      buildMediaItem(item, capabilities);
      break;
  }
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
