// Image codec worker speed: WebP and AVIF encodes of a 12-megapixel photo (the sunset sample
// scaled up to 4000 × 3000, or a generated picture when the sample is absent).
//   ours      encodeWithCodecWorker: starts the worker process, sends the RGBA pixels, encodes
//             (libwebp defaults + exact, quality 75; libavif/aom speed 8, 4:2:0, 8-bit, colour
//             quantizer for quality 75, lossless alpha), returns the bytes.
//   cwebp     cwebp -q 75 -exact on the same pixels as a PNG (its time includes reading the PNG).
//   avifenc   avifenc --speed 8 -y 420 -d 8 --min Q --max Q --minalpha 0 --maxalpha 0 -j 1.
// Each encode runs 3 times; the median time is reported with the size and the ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/codec/image_codec.h"
#include "engine/still/inspect.h"
#include "engine/worker/worker_kinds.h"

// Declares the process environment so timeCommand can hand it to posix_spawnp; the spawned tools
// then see the same PATH and variables as this benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zezido;

// 4000 × 3000 is 12 million pixels; both the scaled photo and the generated fallback are made at
// this size.
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
// The same quality goes to our encoder, to cwebp's -q and, through avifQuantizerForQuality, to
// avifenc's quantizer.
constexpr int kQuality = 75;
// With three runs the median is the middle one after sorting, so a single slow or failed run does
// not move it.
constexpr int kRuns = 3;

// Returns a default-constructed, empty RgbaImage when the file is missing, empty or has no
// readable JPEG header; main checks empty() to choose the generated picture.
RgbaImage loadJpeg(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RgbaImage image;
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (!file.empty() && tjDecompressHeader3(handle, file.data(), file.size(), &width, &height, &subsampling, &colorspace) == 0) {
    image = RgbaImage(width, height);
    // A pitch of 0 tells TurboJPEG the rows are packed at width × 4 bytes, which matches the RGBA
    // buffer.
    tjDecompress2(handle, file.data(), file.size(), image.pixels.data(), width, 0, height, TJPF_RGBA, 0);
  }
  tjDestroy(handle);
  return image;
}

// Bilinear upscale to the benchmark size.
RgbaImage scaleTo(const RgbaImage& source, int width, int height) {
  RgbaImage out(width, height);
  for (int y = 0; y < height; ++y) {
    // Maps pixel centres to pixel centres, then clamps to the edges. For example, scaling 1000
    // rows to 3000 sends y = 0 to −0.33, clamped to 0, and y = 1500 to 499.67, giving y0 = 499, y1
    // = 500 and fy ≈ 0.67.
    const double sy = std::clamp((y + 0.5) * source.height / height - 0.5, 0.0, source.height - 1.0);
    const int y0 = static_cast<int>(sy);
    // On the last source row the clamp already makes fy 0, so y1 only has to stay in range.
    const int y1 = std::min(y0 + 1, source.height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < width; ++x) {
      const double sx = std::clamp((x + 0.5) * source.width / width - 0.5, 0.0, source.width - 1.0);
      const int x0 = static_cast<int>(sx);
      const int x1 = std::min(x0 + 1, source.width - 1);
      const double fx = sx - x0;
      for (int c = 0; c < 4; ++c) {
        const double top = source.at(x0, y0)[c] * (1 - fx) + source.at(x1, y0)[c] * fx;
        const double bottom = source.at(x0, y1)[c] * (1 - fx) + source.at(x1, y1)[c] * fx;
        // Adding 0.5 before truncation rounds to the nearest value. A weighted average of bytes
        // stays within 0..255.
        out.at(x, y)[c] = static_cast<std::uint8_t>(top * (1 - fy) + bottom * fy + 0.5);
      }
    }
  }
  return out;
}

// A deterministic pattern mixing a ramp, a smooth sine field (green stays within 28..228) and an
// XOR texture. Alpha is fully opaque, as it is for a JPEG.
RgbaImage generated(int width, int height) {
  RgbaImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.at(x, y);
      p[0] = static_cast<std::uint8_t>((x * 7 + y) % 256);
      p[1] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.01) * std::cos(y * 0.013));
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      p[3] = 255;
    }
  }
  return image;
}

// Sorts a copy and takes index size/2: the middle of an odd count, the upper middle of an even
// one.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs a command without a shell and returns its wall time in milliseconds (negative on failure).
double timeCommand(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers point into `arguments`, which outlives the spawn. The trailing nullptr is the
  // terminator the argv array requires.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Silences the tools so their output does not interleave with the printed table.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so process start-up is part of the tool's time.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // Retries the wait when a signal interrupts it, so the timing ends only when the child has
  // exited.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto end = std::chrono::steady_clock::now();
  // A signal death or a non-zero exit gives −1, which measure and print treat as "no result".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Row {
  double oursMs = 0;
  std::size_t oursBytes = 0;
  double theirsMs = 0;
  std::size_t theirsBytes = 0;
};

// Each run times our encode and then the tool, interleaving the two. oursBytes keeps the last
// run's size. A failed command adds −1 to the tool times, and the tool's output size is read only
// when its median time is positive.
Row measure(const RgbaImage& picture, codec::CodecFormat format, const std::vector<std::string>& command,
            const fs::path& theirOutput) {
  Row row;
  std::vector<double> ours, theirs;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const codec::EncodedImage encoded =
        codec::encodeWithCodecWorker(picture, format, kQuality, codec::Compression::kLossy, {});
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    row.oursBytes = encoded.bytes.size();
    theirs.push_back(timeCommand(command));
  }
  row.oursMs = median(ours);
  row.theirsMs = median(theirs);
  std::error_code error;
  row.theirsBytes = row.theirsMs > 0 ? static_cast<std::size_t>(fs::file_size(theirOutput, error)) : 0;
  return row;
}

// The ratios are ours over theirs: 400 ms against 800 ms prints "time 0.50x". They print 0 when
// the tool gave no time or size.
void print(const char* name, const char* tool, const Row& row) {
  std::printf("%-5s ours %8.0f ms %10zu bytes | %-8s %8.0f ms %10zu bytes | time %.2fx  size %.2fx\n", name,
              row.oursMs, row.oursBytes, tool, row.theirsMs, row.theirsBytes,
              row.theirsMs > 0 ? row.oursMs / row.theirsMs : 0.0,
              row.theirsBytes > 0 ? static_cast<double>(row.oursBytes) / row.theirsBytes : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // The codec worker is this executable started again.
  if (auto status = worker::runIfWorker(argc, argv)) return *status;

  // The media folder comes from the environment, otherwise a path relative to the working
  // directory.
  const char* media = std::getenv("ZEZIDO_SHARED_MEDIA");
  const fs::path sample = fs::path(media ? media : "../shared/media") / "sunset_by_Aitzol_Berasategi.jpg";
  RgbaImage photo = loadJpeg(sample);
  const RgbaImage picture = photo.empty() ? generated(kWidth, kHeight) : scaleTo(photo, kWidth, kHeight);
  std::printf("image codec bench: %d x %d (%s), quality %d, median of %d\n", kWidth, kHeight,
              photo.empty() ? "generated" : sample.filename().c_str(), kQuality, kRuns);

  const fs::path dir = fs::temp_directory_path() / "zezido_image_codec_bench";
  fs::create_directories(dir);
  const fs::path png = dir / "input.png";
  {
    // The PNG is written once and read by the tools on every run, so their times include PNG
    // decoding while ours starts from pixels in memory.
    const Bytes encoded = still::encodePngRgba(picture);
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(encoded.data()),
                                               static_cast<std::streamsize>(encoded.size()));
  }
  // The quantizer is given to avifenc as both its minimum and maximum, fixing it. The alpha bounds
  // of 0 keep alpha lossless, like ours.
  const std::string quantizer = std::to_string(codec::avifQuantizerForQuality(kQuality));

  const fs::path webp = dir / "cwebp.webp";
  print("webp", "cwebp",
        measure(picture, codec::CodecFormat::kWebp,
                {"cwebp", "-quiet", "-q", std::to_string(kQuality), "-exact", png.string(), "-o", webp.string()}, webp));
  const fs::path avif = dir / "avifenc.avif";
  print("avif", "avifenc",
        measure(picture, codec::CodecFormat::kAvif,
                {"avifenc", "--speed", "8", "-y", "420", "-d", "8", "-j", "1", "--min", quantizer, "--max", quantizer,
                 "--minalpha", "0", "--maxalpha", "0", png.string(), avif.string()},
                avif));
  // Removes the PNG and both tool outputs along with the folder.
  fs::remove_all(dir);
  return 0;
}
