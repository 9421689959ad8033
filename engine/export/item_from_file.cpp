/*
 * Turns one source file's bytes, name and media type into an IntakeItem. itemFromFile picks a
 * route with sourceRouteOf and passes the item to one of three builders. Each builder fills the
 * item's facts from its reader (the GIF source, the still sniff and inspection, or the media
 * probe) and then calls finishSettings. finishSettings derives the initial settings from those
 * facts and the encoder answers and assembles the notice. queryEncodeCapabilities gathers the four
 * encoder answers that settings step depends on.
 */
#include "engine/export/item_from_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "engine/common/error.h"
#include "engine/image/gif_frames.h"
#include "engine/probe/probe.h"
#include "engine/still/sniff.h"
#include "engine/still/spatial_audio.h"

namespace zezido {
namespace {

// Works byte by byte, casting to unsigned char first because std::tolower is undefined for
// negative char values such as UTF-8 lead bytes.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Both arguments must already be lower-cased, so "IMAGE/GIF" matches only after the caller's
// lowerCase.
bool isGifFile(std::string_view lowerName, std::string_view lowerType) {
  return lowerType == "image/gif" || endsWith(lowerName, ".gif");
}

// Either test alone is enough: a name "clip.mp4" with type "image/png" still takes the still
// route.
bool isStillFile(std::string_view lowerName, std::string_view lowerType) {
  if (lowerType.starts_with("image/")) return true;
  constexpr std::array<std::string_view, 7> kExtensions = {".png",  ".jpg",  ".jpeg", ".webp",
                                                           ".avif", ".heic", ".heif"};
  return std::any_of(kExtensions.begin(), kExtensions.end(),
                     [&](std::string_view extension) { return endsWith(lowerName, extension); });
}

std::string upperCase(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

// The earlier notice always comes first. With earlier "A" and format notice "B" the result is "A
// B"; with only one of them, that one is used unchanged. Only the media route passes an earlier
// notice.
void finishSettings(IntakeItem& intake, const EncodeCapabilities& capabilities,
                    std::optional<std::string> earlierNotice) {
  InitialSettings initial = initialSettings(intake.item.facts, capabilities);
  intake.settings = std::move(initial.settings);
  if (earlierNotice && initial.formatNotice) {
    intake.videoFormatNotice = *earlierNotice + " " + *initial.formatNotice;
  } else if (earlierNotice) {
    intake.videoFormatNotice = std::move(earlierNotice);
  } else {
    intake.videoFormatNotice = std::move(initial.formatNotice);
  }
}

// A non-empty media type is kept as given, so a file routed here by its ".gif" name with type
// "application/octet-stream" keeps that type. With one frame the item becomes a still with
// duration 0.
IntakeItem gifItem(IntakeItem intake, const EncodeCapabilities& capabilities) {
  intake.gif = std::make_shared<gif::AnimatedGifSource>(intake.item.file, gif::GifTiming::kPlayback);
  intake.item.gifFrames = image::gifFrameSource(intake.gif);
  ItemFacts& facts = intake.item.facts;
  facts.inputFormat = "GIF";
  facts.audio = false;
  if (intake.item.mimeType.empty()) intake.item.mimeType = "image/gif";
  facts.width = intake.gif->width();
  facts.height = intake.gif->height();
  if (intake.gif->frameCount() > 1) {
    facts.kind = ItemKind::kVideo;
    facts.durationSeconds = intake.gif->durationSeconds();
  } else {
    facts.kind = ItemKind::kImage;
    facts.durationSeconds = 0;
  }
  finishSettings(intake, capabilities, std::nullopt);
  return intake;
}

IntakeItem stillItem(IntakeItem intake, const EncodeCapabilities& capabilities,
                     StillIntake stillIntake) {
  // The format comes from the bytes, not the name or given type, so a ".jpg" file holding PNG
  // bytes is re-labelled with PNG's media type.
  const still::StillImageFormat format = still::sniffImageFormat(*intake.item.file);
  intake.item.mimeType = std::string(still::stillImageMimeType(format));
  intake.inspected = stillIntake == StillIntake::kSizeOnly
                         ? still::inspectImageHeader(intake.item.file)
                         : still::inspectImage(intake.item.file);
  ItemFacts& facts = intake.item.facts;
  facts.kind = ItemKind::kImage;
  // The format word is upper-cased to match the other routes' input-format spelling, as the GIF
  // route's "GIF" does.
  facts.inputFormat = upperCase(still::stillImageFormatWord(format));
  facts.width = intake.inspected->width;
  facts.height = intake.inspected->height;
  facts.durationSeconds = 0;
  facts.audio = false;
  finishSettings(intake, capabilities, std::nullopt);
  return intake;
}

IntakeItem mediaItem(IntakeItem intake, const EncodeCapabilities& capabilities,
                     const CancelToken& cancel) {
  std::optional<std::string> spatialNotice;
  // The repair runs before probing, so the probe and every later step read the repaired bytes and
  // media type.
  still::SpatialAudioRepair repair = still::disableSpatialAudioTrack(
      {.name = intake.item.name, .mimeType = intake.item.mimeType, .bytes = intake.item.file});
  if (repair.repaired) {
    intake.item.file = std::move(repair.file.bytes);
    intake.item.mimeType = std::move(repair.file.mimeType);
    spatialNotice = std::string(kSpatialAudioNotice);
  }

  const ProbeResult probe = probeMedia(intake.item.file, cancel);
  // A NaN or infinite duration fails std::isfinite; zero and negative durations fail the second
  // test.
  if (!std::isfinite(probe.duration) || probe.duration <= 0) {
    fail(std::string(kNotFiniteMediaMessage));
  }
  const auto video = std::find_if(probe.tracks.begin(), probe.tracks.end(),
                                  [](const TrackInfo& track) { return track.type == TrackType::kVideo; });
  const bool allDecodable = std::all_of(probe.tracks.begin(), probe.tracks.end(),
                                        [](const TrackInfo& track) { return track.decodable; });
  // An empty track list or any undecodable track rejects the file. The HEVC message is chosen only
  // when the first video track is itself undecodable and its codec is "hevc"; any other case gets
  // the generic message.
  if (probe.tracks.empty() || !allDecodable) {
    if (video != probe.tracks.end() && !video->decodable && video->codec == "hevc") {
      fail(std::string(kUndecodableHevcMessage));
    }
    fail(std::string(kUndecodableTracksMessage));
  }

  ItemFacts& facts = intake.item.facts;
  facts.inputFormat = probe.inputFormat;
  facts.durationSeconds = probe.duration;
  // Starts as audio-only. The first video track switches the kind to video and supplies the size,
  // defaulting to 0 when absent. The first audio track supplies the audio facts. Later tracks of
  // either type are ignored.
  facts.kind = ItemKind::kAudio;
  bool haveVideo = false;
  for (const TrackInfo& track : probe.tracks) {
    if (track.type == TrackType::kVideo && !haveVideo) {
      haveVideo = true;
      facts.kind = ItemKind::kVideo;
      facts.width = track.width.value_or(0);
      facts.height = track.height.value_or(0);
      facts.videoBitrate = track.bitrate;
      facts.frameRate = track.frameRate;
    } else if (track.type == TrackType::kAudio && !facts.audio) {
      facts.audio = true;
      facts.audioBitrate = track.bitrate;
      facts.audioRate = track.sampleRate;
      facts.audioChannels = track.channels;
    }
  }
  finishSettings(intake, capabilities, std::move(spatialNotice));
  return intake;
}

}  // namespace

IntakeItem itemFromFile(SharedBytes file, std::string name, std::string mimeType,
                        const EncodeCapabilities& capabilities, const CancelToken& cancel,
                        StillIntake stillIntake) {
  const std::string lowerName = lowerCase(name);
  const std::string lowerType = lowerCase(mimeType);
  IntakeItem intake;
  intake.item.file = std::move(file);
  intake.item.name = std::move(name);
  intake.item.mimeType = std::move(mimeType);
  intake.item.facts.cursorSeconds = 0;
  // Null bytes become an empty shared buffer, so the readers, which dereference item.file (as
  // stillItem's sniff does), never see a null pointer.
  if (!intake.item.file) intake.item.file = shareBytes(Bytes());

  // Cancellation is checked once before routing; only the media route checks again, through the
  // token passed to probeMedia.
  throwIfCancelled(cancel);
  switch (sourceRouteOf(lowerName, lowerType)) {
    case SourceRoute::kGif:
      return gifItem(std::move(intake), capabilities);
    case SourceRoute::kStill:
      return stillItem(std::move(intake), capabilities, stillIntake);
    case SourceRoute::kMedia:
      break;
  }
  return mediaItem(std::move(intake), capabilities, cancel);
}

// GIF is tested first because "image/gif" also begins with "image/" and would otherwise take the
// still route.
SourceRoute sourceRouteOf(std::string_view name, std::string_view mimeType) {
  const std::string lowerName = lowerCase(name);
  const std::string lowerType = lowerCase(mimeType);
  if (isGifFile(lowerName, lowerType)) return SourceRoute::kGif;
  if (isStillFile(lowerName, lowerType)) return SourceRoute::kStill;
  return SourceRoute::kMedia;
}

EncodeCapabilities queryEncodeCapabilities(Capabilities& capabilities) {
  // A query that fails counts as no: the initial settings then pick a format that works.
  const auto ask = [](auto&& query) {
    try {
      return query();
    } catch (const std::exception&) {
      return false;
    }
  };
  EncodeCapabilities answers;
  // Each codec is asked at one fixed point: 1280 × 720 for video, 48,000 Hz stereo for audio.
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

}  // namespace zezido
