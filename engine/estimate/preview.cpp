/*
 * Builds the live preview of one export. measuredPreview picks a path by output format and runs a
 * real conversion of the whole trim or a short section, through the injected converter or the
 * export. It turns the result into a PNG picture or playable media. While that runs, a second
 * thread grabs the source picture at the same position, and that grab is joined after the output.
 * Every path ends with a size estimate: the exact size of what was encoded, or, via
 * measureSections, a byte rate from three sections extrapolated over the trim. A fired cancel
 * token turns any failure into the engine's cancellation.
 */
#include "engine/estimate/estimate.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <vector>

#include "engine/common/error.h"
#include "engine/gif/gif_encode.h"
#include "engine/image/collaborators.h"
#include "engine/image/frame_times.h"
#include "engine/image/ico.h"
#include "engine/image/render.h"
#include "engine/image/still_codecs.h"
#include "engine/image/video_frame.h"
#include "engine/transcode/transcode.h"

namespace zezido {
namespace {

constexpr std::string_view kPngMime = "image/png";

// The longest trim a preview encodes whole, seconds.
constexpr double kWholeTrimSeconds = 4;

// A positive width marks an item that has a picture to grab or to take a frame from; stills are
// checked separately by the callers.
bool isStill(const ExportItem& item) { return item.facts.kind == ItemKind::kImage; }
bool hasPicture(const ExportItem& item) { return item.facts.width > 0; }

// Only a video source in sequence mode counts; ICO yields one icon file, so it never counts as a
// sequence.
bool isSequence(const ExportItem& item, const ConversionSettings& settings) {
  return item.facts.kind == ItemKind::kVideo && settings.format != OutputFormat::kIco &&
         settings.imageMode == ImageMode::kSequence;
}

double trimStart(const ConversionSettings& settings) { return settings.start.value_or(0); }

// Without an explicit end, a still runs for its sequence length (1 s when unset), and anything
// else runs to its probed duration.
double trimEnd(const ExportItem& item, const ConversionSettings& settings) {
  if (settings.end) return *settings.end;
  if (isStill(item)) return item.facts.sequenceSeconds.value_or(1);
  return item.facts.durationSeconds;
}

PreviewMedia media(SharedBytes bytes, std::string_view mimeType) {
  return PreviewMedia{std::move(bytes), std::string(mimeType)};
}

// Every decoded preview picture goes through here, so all of them come out as image/png.
PreviewMedia pngOf(const RgbaImage& picture) {
  return media(shareBytes(image::encodePng(picture, image::PngEffort::kFast)), kPngMime);
}

// A converter in the options replaces the export entirely, which the tests use to record or script
// sections. Otherwise the export runs with the options' export settings and no progress callback.
ConversionOutput convert(const PreviewOptions& options, const ExportItem& item,
                         const ConversionSettings& settings, const CancelToken& signal) {
  if (options.convert) return options.convert(item, settings, signal);
  return exportItemWith(item, settings, options.exportOptions, {}, signal);
}

// The output over [start, end) of the source timeline.
ConversionOutput convertSection(const PreviewOptions& options, const ExportItem& item,
                                const ConversionSettings& settings, double start, double end,
                                const CancelToken& signal) {
  // Only the trim changes; every other setting is kept, so the section is encoded as the full
  // export would encode it.
  ConversionSettings section = settings;
  section.start = start;
  section.end = end;
  return convert(options, item, section, signal);
}

// The picture of an encoded clip at `timeSeconds` of its own timeline, as PNG.
PreviewMedia clipFrame(const ConversionOutput& clip, double timeSeconds,
                       std::optional<double> durationSeconds, const CancelToken& signal) {
  return pngOf(image::decodeVideoFrameAt(clip.blob, timeSeconds, durationSeconds, signal));
}

// An Ogg (Opus) section converted once more into WAV so that every player can play it.
PreviewMedia playableWavCopy(const ConversionOutput& ogg, double lengthSeconds,
                             const ExportOptions& exportOptions, const CancelToken& signal) {
  // The WAV transcode starts at 0 of the section's own timeline, because the Ogg blob already
  // holds only the section.
  ExportJob job;
  job.format = TranscodeFormat::kWav;
  job.start = 0;
  job.end = lengthSeconds;
  job.rotate = 0;
  job.threads = exportOptions.threads;
  // The cancel hook can be attached only once the transcode exposes its canceller, so it is
  // registered from inside the start callback.
  CancelToken::Registration connection;
  TranscodeResult wav = transcodeMedia(ogg.blob, job, {}, [&](RunningConversion& conversion) {
    connection = signal.onCancel(conversion.canceller());
  });
  // Dropping the registration detaches the token from the finished conversion. The check that
  // follows catches a cancel that stopped the transcode.
  connection = CancelToken::Registration();
  throwIfCancelled(signal);
  return media(std::move(wav.bytes), wav.mimeType);
}

// Both bounds are the encoded size.
SizeEstimate exact(std::int64_t bytes, std::string_view method) {
  return SizeEstimate{static_cast<double>(bytes), static_cast<double>(bytes), std::string(method)};
}

void previewStillVideo(const ExportItem& item, const ConversionSettings& settings,
                       const PreviewOptions& options, const CancelToken& signal,
                       PreviewResult& result) {
  // The whole still-to-video clip is encoded, so its size is exact; only its frame at 0 is shown,
  // and no clip is set.
  const ConversionOutput clip = convert(options, item, settings, signal);
  throwIfCancelled(signal);
  result.output = clipFrame(clip, 0, item.facts.sequenceSeconds.value_or(1), signal);
  result.estimate = exact(clip.bytes, kStillVideoMethod);
}

void previewAudio(const ExportItem& item, const ConversionSettings& settings, double position,
                  const PreviewOptions& options, const CancelToken& signal,
                  PreviewResult& result) {
  const double start = trimStart(settings);
  const double end = trimEnd(item, settings);
  // A trim of at most 5 s plays whole. A longer one plays 5 s from the position, clamped into
  // [start, end − 2]. For a 0–8 trim, position 7.5 gives 6–8 and position 1 gives 1–6.
  const double sectionStart = end - start <= 5 ? start : std::max(start, std::min(position, end - 2));
  const double sectionEnd = std::min(end, sectionStart + 5);
  const ConversionOutput section =
      convertSection(options, item, settings, sectionStart, sectionEnd, signal);
  throwIfCancelled(signal);
  const bool ogg = settings.format == OutputFormat::kOgg;
  // Ogg (Opus) sections play as a WAV copy; the other formats play the encoded section as it is.
  result.clip = ogg ? playableWavCopy(section, sectionEnd - sectionStart, options.exportOptions, signal)
                    : media(section.blob, section.mimeType);
  result.start = sectionStart;
  result.end = sectionEnd;
  result.note = std::string(ogg ? kOggPreviewNote : kAudioPreviewNote);
  // The section's bytes are passed on, so measureSections counts it as its first measurement
  // instead of encoding it again.
  result.estimate = measureSections(item, settings, {sectionStart, sectionEnd, section.bytes},
                                    signal, options);
}

void previewIcon(const ExportItem& item, const ConversionSettings& settings,
                 const PreviewOptions& options, const CancelToken& signal, PreviewResult& result) {
  const ConversionOutput icon = convert(options, item, settings, signal);
  throwIfCancelled(signal);
  // The largest image inside the ICO is shown directly, labelled as PNG, while the estimate is the
  // size of the whole icon file.
  const ByteView largest = image::readLargestIcoImage(*icon.blob);
  result.output = media(shareBytes(Bytes(largest.begin(), largest.end())), kPngMime);
  result.estimate = exact(icon.bytes, kIconMethod);
}

void previewImage(const ExportItem& item, const ConversionSettings& settings, double position,
                  const PreviewOptions& options, const CancelToken& signal,
                  PreviewResult& result) {
  const bool sequence = isSequence(item, settings);
  // One frame, at the preview position, encoded exactly as the export encodes each picture.
  ConversionSettings frame = settings;
  // Video sources are forced to a single frame at the preview position. For a single image,
  // measuredPreview has already set that position to the frame the settings pick.
  if (item.facts.kind == ItemKind::kVideo) {
    frame.imageMode = ImageMode::kSingle;
    frame.framePosition = FramePosition::kTime;
    frame.frameTime = position;
  }
  const ConversionOutput encoded = convert(options, item, frame, signal);
  throwIfCancelled(signal);
  const OutputFormat format = *settings.format;
  // WebP and AVIF are decoded back into PNG through the codec worker for display; other formats
  // are shown as the encoded file itself.
  if (format == OutputFormat::kWebp || format == OutputFormat::kAvif) {
    const image::WebImageFormat web =
        format == OutputFormat::kWebp ? image::WebImageFormat::kWebp : image::WebImageFormat::kAvif;
    result.output = pngOf(image::decodeWithCodecWorker(encoded.blob, web, signal));
  } else {
    result.output = media(encoded.blob, encoded.mimeType);
  }
  if (sequence) {
    // A sequence exports one picture per frame time, so the estimate is this picture's size times
    // the count of times, e.g. 8 for 4 s at 2 fps.
    const auto frames = static_cast<std::int64_t>(image::sequenceTimes(item.facts, settings).size());
    result.estimate = exact(encoded.bytes * frames, kSequenceMethod);
  } else {
    result.estimate =
        exact(encoded.bytes, isStill(item) ? kStillImageMethod : kVideoFrameImageMethod);
  }
}

void previewGif(const ExportItem& item, const ConversionSettings& settings, double position,
                const PreviewOptions& options, const CancelToken& signal, PreviewResult& result) {
  const double start = trimStart(settings);
  const double end = trimEnd(item, settings);
  const double span = end - start;
  // The GIF limits (15 s with a tiny rounding tolerance, or 300 frames) fail before anything is
  // encoded. For example, 10.01 s at 30 fps is ceil(300.3) = 301 frames and fails.
  if (span > 15 + 0.00000001 || std::ceil(span * gifFrameRate(settings)) > 300) {
    fail(std::string(kGifLimitMessage));
  }
  double sectionStart = start;
  double sectionEnd = end;
  // Trims up to 4 s play whole. Longer ones play 1 s from the position, clamped into [start, end −
  // 1], so position 11.95 in a 0–12 trim plays 11–12.
  if (span > kWholeTrimSeconds) {
    sectionStart = std::max(start, std::min(position, end - 1));
    sectionEnd = std::min(end, sectionStart + 1);
  }
  const ConversionOutput clip = convertSection(options, item, settings, sectionStart, sectionEnd, signal);
  throwIfCancelled(signal);
  // The output picture: the first frame of the GIF that starts at the position.
  const ConversionOutput still =
      convertSection(options, item, settings, position, std::min(end, position + 0.1), signal);
  throwIfCancelled(signal);
  result.output = pngOf(image::gifFrameAt(still.blob, 0, image::GifFrameTiming::kExact));
  result.clip = media(clip.blob, clip.mimeType);
  result.start = sectionStart;
  result.end = sectionEnd;
  result.estimate =
      measureSections(item, settings, {sectionStart, sectionEnd, clip.bytes}, signal, options);
}

void previewVideo(const ExportItem& item, const ConversionSettings& settings, double position,
                  const PreviewOptions& options, const CancelToken& signal,
                  PreviewResult& result) {
  const double start = trimStart(settings);
  const double end = trimEnd(item, settings);
  double sectionStart = start;
  double sectionEnd = end;
  // Trims over 4 s play 2 s from the position, clamped into [start, end − 2]; shorter trims are
  // encoded whole.
  if (end - start > kWholeTrimSeconds) {
    sectionStart = std::max(start, std::min(position, end - 2));
    sectionEnd = std::min(end, sectionStart + 2);
  }
  // The negated comparison also rejects NaN, so any section shorter than 0.01 s or not a number
  // fails with the position message.
  if (!(sectionEnd - sectionStart >= 0.01)) fail(std::string(kPreviewPositionMessage));
  const ConversionOutput clip = convertSection(options, item, settings, sectionStart, sectionEnd, signal);
  throwIfCancelled(signal);
  if (hasPicture(item)) {
    // The shown frame sits at the position on the clip's own timeline, so the section start is
    // subtracted.
    result.output = clipFrame(clip, position - sectionStart, sectionEnd - sectionStart, signal);
  }
  result.clip = media(clip.blob, clip.mimeType);
  result.start = sectionStart;
  result.end = sectionEnd;
  result.estimate =
      measureSections(item, settings, {sectionStart, sectionEnd, clip.bytes}, signal, options);
}

// Engine errors carry their own message; any other exception falls back to what().
std::string messageOf(const std::exception& error) {
  if (const auto* engine = dynamic_cast<const EngineError*>(&error)) return engine->message();
  return error.what();
}

}  // namespace

PreviewResult measuredPreview(const ExportItem& item, const ConversionSettings& settings,
                              double position, const CancelToken& signal,
                              const PreviewOptions& options) {
  try {
    // A token fired before the call fails here, before any thread or encode starts.
    throwIfCancelled(signal);
    const std::optional<OutputFormat> format = settings.format;
    // A single image or icon of a video shows the frame its settings pick; a frame setting that
    // cannot be resolved fails in the export below, with its message as the preview's error.
    if (format && isImageFormat(*format) && item.facts.kind == ItemKind::kVideo &&
        !isSequence(item, settings)) {
      ItemFacts facts = item.facts;
      facts.cursorSeconds = position;
      try {
        // Only an abort escapes. cursorSeconds carries the preview position into the resolution.
        position = image::resolveFrameTime(facts, settings);
      } catch (const EngineError& error) {
        if (error.isAbort()) throw;
      }
    }

    PreviewResult result;
    // The original picture is grabbed on its own thread while the output encodes: seeking and
    // decoding up to a key frame interval of the source and writing the PNG take as long as a
    // good part of the section's encode. Its failure is the preview's, after the output is done.
    std::future<PreviewMedia> original;
    // A still whose prepared preview has bytes reuses that preview. Otherwise any item with a
    // picture, and any still, has its original grabbed; audio-only items get none.
    if (isStill(item) && options.stillPreview && options.stillPreview->bytes) {
      result.original = *options.stillPreview;
    } else if (hasPicture(item) || isStill(item)) {
      // The task copies the position and token but refers to item. A future from std::async blocks
      // in its destructor until the task ends, which keeps that reference valid on every exit from
      // this function.
      original = std::async(std::launch::async, [&item, position, signal] {
        const image::SourceItem source{item.facts, item.file, item.mimeType, nullptr,
                                       item.gifFrames};
        return pngOf(image::grabFrame(source, position, std::nullopt,
                                      image::GifFrameTiming::kPlayback, signal)
                         .toRgba());
      });
    }
    // Joining rethrows a failed grab, then catches a cancel fired while waiting.
    const auto takeOriginal = [&] {
      if (original.valid()) result.original = original.get();
      throwIfCancelled(signal);
    };

    try {
      if (!format) fail("Choose an output format.");
      // Branch order matters: a still going to a joined video format is taken first, and ICO is
      // tested before the general image-format branch.
      if (isStill(item) && isJoinVideo(*format)) {
        previewStillVideo(item, settings, options, signal, result);
      } else if (isJoinAudio(*format)) {
        previewAudio(item, settings, position, options, signal, result);
      } else if (*format == OutputFormat::kIco) {
        previewIcon(item, settings, options, signal, result);
      } else if (isImageFormat(*format)) {
        previewImage(item, settings, position, options, signal, result);
      } else if (*format == OutputFormat::kGif) {
        previewGif(item, settings, position, options, signal, result);
      } else {
        previewVideo(item, settings, position, options, signal, result);
      }
    } catch (const std::exception& error) {
      // With the token fired, the outer handler turns this into the cancellation instead of an
      // error result.
      if (signal.cancelled()) throw;
      // A fresh result drops any output, clip, estimate and section the failing path had set. It
      // keeps only the original picture and the error text.
      PreviewResult failed;
      takeOriginal();
      failed.original = std::move(result.original);
      failed.error = messageOf(error);
      return failed;
    }
    takeOriginal();
    return result;
  } catch (const std::exception& error) {
    // However far the work got (an engine check, a transcode, a codec worker), a fired signal
    // ends the preview with the engine's cancellation.
    if (signal.cancelled()) failAborted(kCancelledMessage);
    throw;
  }
}

SizeEstimate measureSections(const ExportItem& item, const ConversionSettings& settings,
                             const MeasuredSection& first, const CancelToken& signal,
                             const PreviewOptions& options) {
  const double start = trimStart(settings);
  const double end = trimEnd(item, settings);
  const double span = end - start;
  // The preview paths here encode trims up to 4 s whole, so the first section already gives the
  // exact size.
  if (span <= kWholeTrimSeconds) return exact(first.bytes, kShortClipMethod);

  // GIF sections last 1 s, others 0.75 s.
  const double length = settings.format == OutputFormat::kGif ? 1 : 0.75;
  std::vector<MeasuredSection> measured{first};
  // Candidates are tried at the start, the middle and the end. One lying within half a section
  // length of a measured start is skipped, and the loop stops at three measurements. For 0–60 s
  // with a first section at 0–2, the start is skipped, and 29.625–30.375 and 59.25–60 are encoded.
  for (const double candidate : {start, (start + end - length) / 2, end - length}) {
    if (measured.size() >= 3) break;
    const bool near = std::any_of(measured.begin(), measured.end(), [&](const MeasuredSection& m) {
      return std::abs(candidate - m.start) <= length / 2;
    });
    if (near) continue;
    const double sectionEnd = std::min(end, candidate + length);
    const ConversionOutput section =
        convertSection(options, item, settings, candidate, sectionEnd, signal);
    measured.push_back({candidate, sectionEnd, section.bytes});
    throwIfCancelled(signal);
  }
  double bytes = 0;
  double seconds = 0;
  for (const MeasuredSection& section : measured) {
    bytes += static_cast<double>(section.bytes);
    seconds += section.end - section.start;
  }
  // Total bytes over total measured seconds gives a byte rate, scaled to the trim. In the 60 s
  // example the seconds are 2 + 0.75 + 0.75 = 3.5.
  const double total = bytes / seconds * span;
  return SizeEstimate{total, total, measuredSectionsMethod(static_cast<int>(measured.size()))};
}

}  // namespace zezido
