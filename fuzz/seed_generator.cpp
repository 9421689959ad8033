// Writes the seed corpora of the harnesses into <folder>/<harness>/, made with the project's own
// tools (the test clip maker, the GIF writer, the ICO layout, the PNG encoder). Small on purpose:
// the committed seeds are its output (fuzz/make-seeds).
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "engine/common/rgba.h"
#include "engine/gif/gif_writer.h"
#include "engine/image/ico.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/still/inspect.h"

namespace {

using namespace zezido;
using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

// The output folder. main sets it once, from its only argument, before any seed is written, and
// write joins every harness folder onto it.
std::filesystem::path root;

// Writes one seed as <root>/<harness>/<name>. It creates the folder on first use and truncates any
// file of the same name.
void write(const std::string& harness, const std::string& name, const Bytes& bytes) {
  const std::filesystem::path folder = root / harness;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const std::string& harness, const std::string& name, const std::string& text) {
  write(harness, name, bytesFromString(text));
}

// A clip, or nothing (with a note) when this FFmpeg build lacks one of its encoders.
void writeClip(const std::string& harness, const std::string& name, const ClipSpec& spec) {
  // Checked before encoding, so a missing encoder skips only this seed and the rest of the corpus
  // is still written.
  if (!media::testing::encodersAvailable(spec)) {
    std::fprintf(stderr, "skipped %s/%s: encoder missing\n", harness.c_str(), name.c_str());
    return;
  }
  // A failure while making the clip is reported and skipped in the same way, so one bad clip does
  // not end the run.
  try {
    write(harness, name, media::testing::makeClip(spec));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "skipped %s/%s: %s\n", harness.c_str(), name.c_str(), error.what());
  }
}

// Three frames at 10 per second, 0.3 s of video at 32×24, kept tiny so each seed stays small.
VideoTrackSpec tinyVideo(std::string encoder) {
  return VideoTrackSpec{.encoder = std::move(encoder), .width = 32, .height = 24, .frameRate = 10,
                        .frameCount = 3, .keyFrameInterval = 2};
}

// Mono 8 kHz unless given otherwise; 0.2 s is 1600 samples at 8000 Hz, or 9600 per channel at
// 48000 Hz.
AudioTrackSpec tinyAudio(std::string encoder, int sampleRate = 8000, int channels = 1) {
  return AudioTrackSpec{.encoder = std::move(encoder), .sampleRate = sampleRate,
                        .channels = channels, .seconds = 0.2};
}

// Red rises with x and green with y, blue is fixed at 128, and alpha alternates by column (255 on
// even columns, 128 on odd). Encoders therefore see both a smooth ramp and partial transparency.
RgbaImage gradient(int width, int height) {
  RgbaImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = image.at(x, y);
      // The multiply comes before the integer division, so the value stays below 255 for x < width
      // and the cast never wraps. For example, x = 11 of width 12 gives 2805 / 12 = 233.
      pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
      pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
      pixel[2] = 128;
      pixel[3] = static_cast<std::uint8_t>(x % 2 == 0 ? 255 : 128);
    }
  }
  return image;
}

// One small file per container for the media harness: MP4, MOV, WebM, Matroska, MP3, WAV, Ogg,
// FLAC, ADTS and MPEG-TS, each with a tiny track or two.
void mediaSeeds() {
  const std::string h = "media";
  writeClip(h, "h264-aac.mp4", {.muxer = "mp4", .video = {tinyVideo("libx264")},
                                .audio = {tinyAudio("aac", 48000, 2)}});
  // Video only and fragmented: the mov flags give an empty moov followed by fragments that begin
  // at key frames.
  writeClip(h, "h264-fragmented.mp4", {.muxer = "mp4", .video = {tinyVideo("libx264")},
                                       .movFlags = "frag_keyframe+empty_moov"});
  writeClip(h, "h264-pcm.mov", {.muxer = "mov", .video = {tinyVideo("libx264")},
                                .audio = {tinyAudio("pcm_s16le")}});
  writeClip(h, "vp8-vorbis.webm", {.muxer = "webm", .video = {tinyVideo("libvpx")},
                                   .audio = {tinyAudio("libvorbis", 48000, 2)}});
  writeClip(h, "vp9-opus.mkv", {.muxer = "matroska", .video = {tinyVideo("libvpx-vp9")},
                                .audio = {tinyAudio("libopus", 48000, 1)}});
  writeClip(h, "mp3.mp3", {.muxer = "mp3", .audio = {tinyAudio("libmp3lame")}});
  writeClip(h, "pcm.wav", {.muxer = "wav", .audio = {tinyAudio("pcm_s16le")}});
  // Same container as pcm.wav but with μ-law samples, a second WAV codec path.
  writeClip(h, "ulaw.wav", {.muxer = "wav", .audio = {tinyAudio("pcm_mulaw")}});
  writeClip(h, "opus.ogg", {.muxer = "ogg", .audio = {tinyAudio("libopus", 48000, 1)}});
  writeClip(h, "flac.flac", {.muxer = "flac", .audio = {tinyAudio("flac")}});
  writeClip(h, "aac.adts", {.muxer = "adts", .audio = {tinyAudio("aac")}});
  writeClip(h, "h264-mp2.ts", {.muxer = "mpegts", .video = {tinyVideo("libx264")},
                               .audio = {tinyAudio("mp2", 48000, 1)}});
}

// A PNG and a JPEG of the same 12×9 gradient, plus a one-frame WebP made through the clip maker.
void stillSeeds() {
  const std::string h = "still";
  write(h, "gradient.png", still::encodePngRgba(gradient(12, 9)));
  {
    const RgbaImage image = gradient(12, 9);
    // tjDestroy as the deleter frees the compressor on every path, including when compression
    // fails.
    const std::unique_ptr<void, int (*)(tjhandle)> compressor(tjInitCompress(), tjDestroy);
    unsigned char* jpeg = nullptr;
    // With jpeg starting null, tjCompress2 allocates the output buffer itself and reports its
    // length in size. Pitch 0 means packed rows of width × 4 bytes.
    unsigned long size = 0;
    if (compressor && tjCompress2(compressor.get(), image.pixels.data(), image.width, 0,
                                  image.height, TJPF_RGBA, &jpeg, &size, TJSAMP_420, 80, 0) == 0) {
      // Reached only on success; the buffer from tjCompress2 is freed with tjFree after its bytes
      // are copied into the seed.
      const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
      write(h, "gradient.jpg", Bytes(jpeg, jpeg + size));
    }
  }
  ClipSpec webp{.muxer = "webp", .video = {tinyVideo("libwebp")}};
  // One frame instead of tinyVideo's three.
  webp.video[0].frameCount = 1;
  writeClip(h, "frame.webp", webp);
}

void spatialAudioSeeds() {
  const std::string h = "spatial_audio";
  // One video and two audio tracks in one file, the layout the repair looks for (with two
  // stereo AAC tracks; the fuzzer renames sample entries and regroups tracks from there).
  for (const char* muxer : {"mp4", "mov"}) {
    // Written as two-audio.mp4 and two-audio.mov, each with one H.264 video track and two stereo
    // 48 kHz AAC tracks.
    writeClip(h, std::string("two-audio.") + muxer,
              {.muxer = muxer, .video = {tinyVideo("libx264")},
               .audio = {tinyAudio("aac", 48000, 2), tinyAudio("aac", 48000, 2)}});
  }
}

void icoSeeds() {
  std::vector<image::IcoEntry> entries;
  // Each entry is a square PNG of the gradient, 16×16 and then 32×32.
  for (int side : {16, 32}) entries.push_back({side, still::encodePngRgba(gradient(side, side))});
  write("ico", "two-sizes.ico", image::layoutIco(entries));
  // Dropping the 32 px entry leaves only the 16 px one for the single-size icon.
  entries.resize(1);
  write("ico", "one-size.ico", image::layoutIco(entries));
}

// Two 8×8 GIFs over a four-colour palette. One has two opaque frames. The other has three frames,
// each with a different disposal, and two of them with a transparent index.
void gifSeeds() {
  const std::vector<std::uint32_t> palette = {0x000000, 0xff0000, 0x00ff00, 0x0000ff};
  constexpr int kSide = 8;
  struct Frame {
    gif::GifFrameOptions options;
    int shift;
  };
  const std::vector<std::pair<std::string, std::vector<Frame>>> files = {
      {"opaque.gif", {{{.delayCentiseconds = 10}, 0}, {{.delayCentiseconds = 1}, 1}}},
      {"disposals.gif",
       {{{.delayCentiseconds = 5, .disposal = gif::GifDisposal::kKeep}, 0},
        {{.delayCentiseconds = 5, .disposal = gif::GifDisposal::kRestoreBackground,
          .transparentIndex = 0}, 1},
        {{.delayCentiseconds = 5, .disposal = gif::GifDisposal::kRestorePrevious,
          .transparentIndex = 3}, 2}}},
  };
  for (const auto& [name, frames] : files) {
    gif::GifWriter writer(kSide, kSide, palette, 0, 1 << 16);
    for (const Frame& frame : frames) {
      std::vector<std::uint8_t> indices(kSide * kSide);
      for (std::size_t i = 0; i < indices.size(); ++i) {
        // Each row is filled with one palette index, shifted per frame. Row r of a frame with
        // shift s uses (r + s) % 4, so with shift 1, row 0 takes index 1, the colour row 1 had in
        // frame 0.
        indices[i] = static_cast<std::uint8_t>((i / kSide + frame.shift) % palette.size());
      }
      writer.addFrame(indices, frame.options);
    }
    // finish returns the complete file, which becomes one seed.
    write("gif", name, writer.finish());
  }
}

// An SRT seed with CRLF line ends and a two-line cue, a WebVTT seed with a NOTE block and a cue
// identifier, and a WebVTT seed with a STYLE block and a cue setting.
void subtitleSeeds() {
  const std::string h = "subtitles";
  writeText(h, "two.srt",
            "1\r\n00:00:00,500 --> 00:00:01,250\r\nHello\r\n\r\n2\r\n00:00:01,500 --> "
            "00:00:03,000\r\nTwo\r\nlines\r\n");
  writeText(h, "cues.vtt",
            "WEBVTT\n\nNOTE a comment\nover two lines\n\nintro\n00:01.000 --> 00:02.500\n"
            "First\n\n01:00:00.000 --> 01:00:01.000\nAn hour in\n");
  writeText(h, "refused.vtt", "WEBVTT\n\nSTYLE\n::cue { color: red }\n\n00:01.000 --> 00:02.000 "
                              "align:start\nStyled\n");
}

// Each line is a bridge command name followed by its JSON arguments. The seeds cover sample
// images, settings patches, host sources, output naming and item editing.
void bridgeSeeds() {
  const std::string h = "bridge_args";
  writeText(h, "samples-and-settings.txt",
            "workspace_add_sample_images {}\n"
            "workspace_apply_settings_patch {\"patch\":{\"format\":\"webp\",\"quality\":0.5,"
            "\"width\":64,\"colorEdit\":null}}\n"
            "workspace_panel_change {\"control\":\"quality\",\"value\":70}\n"
            "workspace_set_batch_pattern {\"text\":\"{name}-{index}\"}\n");
  writeText(h, "whole-settings.txt",
            "workspace_add_generated_sample {}\n"
            "workspace_apply_settings_patch {\"patch\":{\"start\":0.5,\"end\":1},\"replacement\":"
            "{\"format\":\"gif\",\"gifFps\":10,\"gifColors\":64,\"gifLoop\":\"forever\","
            "\"outputBackground\":{\"color\":\"#ffffff\",\"transparent\":false},"
            "\"iconSizes\":[16,32]}}\n");
  writeText(h, "sources.txt",
            "workspace_add_host_files {\"sources\":[{\"token\":\"t1\",\"name\":\"a.mp4\"},"
            "{\"token\":\"t2\",\"name\":\"b.png\"}]}\n"
            "workspace_set_destination_conflict {\"conflict\":\"skip\"}\n"
            "workspace_preview_output_name {\"id\":\"1\",\"mode\":\"pattern\",\"text\":\"{name}\"}\n");
  writeText(h, "items.txt",
            "workspace_add_sample_images {}\n"
            "workspace_select_all_or_none {}\n"
            "workspace_toggle_selected {\"id\":\"1\",\"keepBatch\":true}\n"
            "workspace_move_item {\"id\":\"1\",\"targetId\":\"2\"}\n"
            "workspace_remove_item {\"id\":\"2\"}\n"
            "workspace_undo_deletion {}\n"
            "workspace_export_run {\"ids\":[\"1\"]}\n");
}

// Each seed is a URL line, a status line, headers, a blank line and then the body.
void fetchSeeds() {
  const std::string h = "fetch";
  writeText(h, "typed.txt",
            "http://127.0.0.1:8080/clip\n200\nContent-Type: video/mp4\nContent-Length: 8\n\n"
            "ftypisom");
  // Carries both a percent-encoded filename* and a plain filename, so both forms of the header are
  // exercised.
  writeText(h, "disposition.txt",
            "http://127.0.0.1/download?id=7\n200\nContent-Type: application/octet-stream\n"
            "Content-Disposition: attachment; filename*=UTF-8''%E2%80%AEevil%2F..%2Fname.png; "
            "filename=\"plain name.png\"\n\n\x89PNG\xff\r\n\x1a\n");
  writeText(h, "partial.txt", "http://h/a.mp3\n206\nContent-Type: audio/mpeg\n\nID3");
  // Content-Length far beyond the one-byte body that follows.
  writeText(h, "too-large.txt",
            "http://h/b.webm\n200\nContent-Type: video/webm\nContent-Length: 99999999999\n\nx");
  // A status line that is not a plain number, followed by an empty body.
  writeText(h, "no-body.txt", "http://h/c.wav\n204!\nContent-Type: audio/wav\n\n");
}

}  // namespace

// Takes exactly one argument, the output folder; any other count prints the usage and returns 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  // Each group writes its own harness folder.
  mediaSeeds();
  stillSeeds();
  spatialAudioSeeds();
  icoSeeds();
  gifSeeds();
  subtitleSeeds();
  bridgeSeeds();
  fetchSeeds();
  return 0;
}
