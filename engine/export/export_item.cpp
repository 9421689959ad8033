/*
 * Routes one item's export to exactly one converter by testing conditions in a fixed order. Layers
 * are validated and cancellation is checked first. Then come visual clips for stills and GIFs
 * bound for video, GIF refusals, MP3 (direct or through a layered WAV mix), image outputs,
 * animated GIFs, layered outputs and finally a plain transcode built from the settings. The
 * refusals in the routing fail before any converter reads the source bytes, so the order of the
 * checks decides which message a request gets. Every branch returns a ConversionOutput whose byte
 * count is taken from the blob it carries.
 */
#include "engine/export/export_item.h"

#include "engine/common/error.h"
#include "engine/gif/gif_encode.h"
#include "engine/image/image_export.h"
#include "engine/image/render.h"
#include "engine/join/join.h"
#include "engine/layers/layer.h"
#include "engine/layers/layered_export.h"
#include "engine/layers/overlays.h"
#include "engine/mp3/encode_mp3.h"
#include "engine/transcode/transcode.h"

namespace zezido {
namespace {

// A GIF is recognised by the probed container name alone, not by the item kind, so an item of kind
// video with inputFormat "GIF" counts as a GIF here.
bool isGifFile(const ExportItem& item) { return item.facts.inputFormat == "GIF"; }

bool isStill(const ExportItem& item) { return item.facts.kind == ItemKind::kImage; }

// Width zero means no video track was probed; such items get no frame size and no video bitrate in
// buildJob or in the layered branch.
bool hasPicture(const ExportItem& item) { return item.facts.width > 0; }

// The size is read before the bytes are moved into the shared blob, since the moved-from vector
// can no longer be measured.
ConversionOutput outputOf(Bytes bytes, std::string mimeType) {
  ConversionOutput output;
  output.bytes = static_cast<std::int64_t>(bytes.size());
  output.blob = shareBytes(std::move(bytes));
  output.mimeType = std::move(mimeType);
  return output;
}

// Being noreturn lets the transcode step dereference the optional format right after calling this.
[[noreturn]] void failUnavailable() { fail(std::string(kConverterUnavailableMessage)); }

// Translates settings into the ExportJob that transcodeMedia runs. Frame size, fit and video
// bitrate are set only when the item has a picture and the format is not audio-only, so an audio
// output of a video leaves them at their defaults.
ExportJob buildJob(const ExportItem& item, const ConversionSettings& settings,
                   TranscodeFormat format) {
  ExportJob job;
  job.format = format;
  const bool carriesVideo = hasPicture(item) && !isAudioOnly(format);
  if (carriesVideo) {
    const TargetFrame frame = targetFrame(item.facts, settings);
    job.width = frame.width;
    job.height = frame.height;
    job.fit = frame.fit;
    job.videoBitrate = videoBitrateFor(item.facts, settings);
  }
  // A missing start begins at 0, while a missing end stays unset and is passed on as such.
  job.start = settings.start.value_or(0);
  job.end = settings.end;
  job.mute = settings.mute.value_or(false);
  job.rotate = 0;
  job.audioBitrate = audioBitrateFor(item.facts, settings);
  // Opus runs at 48 kHz whatever the settings say.
  if (format == TranscodeFormat::kOgg || format == TranscodeFormat::kWebm) {
    // For example, settings asking for 44100 Hz give 48000 for WebM and OGG but stay 44100 for MP4
    // and WAV, as the transcode test checks.
    job.audioSampleRate = 48000;
  } else if (settings.audioSampleRate) {
    // Without a rate in the settings, the job's audioSampleRate is left as constructed.
    job.audioSampleRate = *settings.audioSampleRate;
  }
  job.audioChannels = settings.audioChannels;
  return job;
}

}  // namespace

// Uses default ExportOptions, so threads is 0.
ConversionOutput exportItem(const ExportItem& item, const ConversionSettings& settings,
                            const ExportProgress& onProgress, const CancelToken& signal) {
  return exportItemWith(item, settings, ExportOptions{}, onProgress, signal);
}

ConversionOutput exportItemWith(const ExportItem& item, const ConversionSettings& settings,
                                const ExportOptions& exportOptions,
                                const ExportProgress& onProgress, const CancelToken& signal) {
  // 1. Entry check: a bad layer fails before any work.
  throwIfCancelled(signal);
  // Layers are parsed and validated before the format is even checked, so a broken layer fails
  // first, and a disabled one fails as well, as the layer tests show.
  const std::vector<layers::Layer> itemLayers = layers::layersOf(settings);
  layers::validateLayers(itemLayers);
  // Only enabled layers send the request down the layered paths; a disabled layer leaves the plain
  // routes in place.
  const bool anyEnabledLayer = layers::hasEnabledLayer(itemLayers);
  if (!settings.format) fail("Choose an output format.");
  const OutputFormat format = *settings.format;
  // One source description is shared by the layered, image and GIF branches below.
  const image::SourceItem source{item.facts, item.file, item.mimeType, nullptr, item.gifFrames};

  // 2. Still images and GIF files as video clips.
  if (isJoinVideo(format) && (isStill(item) || isGifFile(item))) {
    // A GIF source reaches this before the GIF refusal, so a GIF bound for a join video format
    // becomes a visual clip rather than an error.
    return join::encodeVisualClip(item, settings, onProgress, signal, exportOptions.threads);
  }
  // 3. GIF files become videos, GIFs or images only.
  if (isGifFile(item) && format != OutputFormat::kGif && !isImageFormat(format)) {
    // Reached only for formats that are neither join video, GIF nor image, such as WAV or MP3.
    fail("GIF sources can be exported as MP4, WebM, GIF or images.");
  }
  // 4. MP3. With layers, the layered export mixes a 48 kHz WAV first, which is then encoded.
  if (format == OutputFormat::kMp3) {
    // Without enabled layers the source file is encoded directly, with the caller's settings and
    // progress.
    if (!anyEnabledLayer) {
      Bytes mp3 = mp3::encodeMp3(item.facts, settings, item.file, onProgress, signal);
      return outputOf(std::move(mp3), std::string(mp3::kMp3MimeType));
    }
    // The mix is a 48 kHz WAV with the requested channel count, or 2 if none is set; mixFacts
    // below reads the same channel count back from wav.
    ConversionSettings wav = settings;
    wav.format = OutputFormat::kWav;
    wav.audioSampleRate = 48000;
    wav.audioChannels = settings.audioChannels.value_or(2);
    layers::LayeredExportOptions mixOptions;
    mixOptions.threads = exportOptions.threads;
    // The mix reports the first 60% of progress and the encode the remaining 40%. For example, mix
    // fraction 0.5 is reported as 0.3 and encode fraction 0.5 as 0.8, so the caller sees a single
    // run from 0 to 1.
    if (onProgress) mixOptions.onProgress = [&](double fraction) { onProgress(fraction * 0.6); };
    const SharedBytes mix = layers::exportLayered(source, wav, mixOptions, signal);
    // Length of the trimmed span. For example, start 0.25 with no end on a 2 s item gives 1.75 s.
    const double length = settings.end.value_or(item.facts.durationSeconds) - settings.start.value_or(0);
    ItemFacts mixFacts;
    mixFacts.kind = ItemKind::kAudio;
    mixFacts.durationSeconds = length;
    mixFacts.audio = true;
    mixFacts.audioRate = 48000;
    mixFacts.audioChannels = *wav.audioChannels;
    mixFacts.inputFormat = "WAVE";
    // The encode settings run from 0 to length with the layers cleared, because the mix already
    // holds only the trimmed span with the layers applied; encodeMp3 then treats it as a plain
    // WAVE source.
    ConversionSettings encode = settings;
    encode.start = 0;
    encode.end = length;
    encode.layers.reset();
    Bytes mp3 = mp3::encodeMp3(
        mixFacts, encode, mix,
        [&](double fraction) {
          if (onProgress) onProgress(0.6 + fraction * 0.4);
        },
        signal);
    return outputOf(std::move(mp3), std::string(mp3::kMp3MimeType));
  }
  // 5. Audio layers need an output that can carry sound.
  if ((isImageFormat(format) || format == OutputFormat::kGif) && layers::hasEnabledAudio(itemLayers)) {
    fail("Audio layers require an audio or video output.");
  }
  // 6-7. Icons, other images and image sequences.
  if (isImageFormat(format)) {
    image::ImageExportOptions options;
    // The image pipeline is given a preparer for the overlays, not overlays already prepared.
    options.prepareOverlays = layers::overlayPreparer();
    options.onProgress = onProgress;
    image::ImageOutput image = image::exportImage(source, settings, options, signal);
    // Checked again after the converter returns, so a cancel that arrives during the image export
    // still discards its output.
    throwIfCancelled(signal);
    return outputOf(std::move(image.bytes), std::string(image.mimeType));
  }
  // 8. Animated GIFs: each frame is the output frame the image pipeline renders at its time.
  if (format == OutputFormat::kGif) {
    // The layers are prepared once for the whole GIF and released in every case.
    std::unique_ptr<layers::Overlays> overlays;
    // Without enabled visual layers, overlays stays null and the frames are rendered with no
    // overlay; the unique_ptr releases the overlays on return and on a throw.
    if (layers::hasEnabledVisual(itemLayers)) overlays = layers::prepareOverlays(itemLayers, signal);
    // The frames come in time order: a video source is decoded once, not once per frame.
    image::OutputFrameSequence frames(source, settings, overlays.get(), signal,
                                      gif::gifFrameTimes(item.facts, settings));
    // Output matches a GIF encoded from single renderOutputFrame grabs: byte for byte at the
    // source width, and within a small tolerance when scaled.
    Bytes gifBytes = gif::encodeGif(
        item.facts, settings, [&](double timeSeconds) { return frames.renderRgba(timeSeconds); },
        onProgress, signal);
    throwIfCancelled(signal);
    return outputOf(std::move(gifBytes), std::string(gif::kGifMimeType));
  }
  // 9. Colour edits apply to image outputs only.
  if (item.facts.kind == ItemKind::kVideo && settings.colorEdit &&
      settings.colorEdit->mode != ColorEditMode::kNone) {
    fail(
        "Color editing currently applies to image outputs. Reset the color edit before "
        "exporting a video.");
  }
  // 10. Layered outputs.
  if (anyEnabledLayer) {
    layers::LayeredExportOptions layered;
    // An item without a picture gets video bitrate 0.
    layered.videoBitrate = hasPicture(item) ? videoBitrateFor(item.facts, settings) : 0;
    layered.threads = exportOptions.threads;
    layered.onProgress = onProgress;
    ConversionOutput output;
    output.blob = layers::exportLayered(source, settings, layered, signal);
    output.bytes = static_cast<std::int64_t>(output.blob->size());
    const std::optional<TranscodeFormat> container = transcodeFormatOf(format);
    // A format with no transcode container gets an empty MIME type.
    output.mimeType = container ? std::string(transcodeMimeType(*container)) : std::string();
    return output;
  }
  // 11. A still has no video or audio output of its own.
  if (isStill(item)) fail("Choose an image format, or combine selected images into an animation.");

  // 12. Transcode.
  const std::optional<TranscodeFormat> transcodeFormat = transcodeFormatOf(format);
  // A format that maps to no transcode format fails with kConverterUnavailableMessage.
  if (!transcodeFormat) failUnavailable();
  ExportJob job = buildJob(item, settings, *transcodeFormat);
  job.threads = exportOptions.threads;
  validateExportJob(job);
  // The registration is set once transcodeMedia hands over the running conversion, so a cancel
  // during the transcode reaches its canceller. It is reset to an empty registration after
  // transcodeMedia returns, before the final cancellation check.
  CancelToken::Registration connection;
  TranscodeResult result = transcodeMedia(
      item.file, job, onProgress,
      [&](RunningConversion& conversion) { connection = signal.onCancel(conversion.canceller()); });
  connection = CancelToken::Registration();
  throwIfCancelled(signal);

  ConversionOutput output;
  // The size is read before result.bytes is moved into the blob.
  output.bytes = static_cast<std::int64_t>(result.bytes->size());
  output.blob = std::move(result.bytes);
  output.mimeType = std::move(result.mimeType);
  return output;
}

}  // namespace zezido
