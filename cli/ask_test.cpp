/*
 * Runs `zezido ask` through the shared CLI test runner on a generated PNG and checks what reaches
 * standard output, standard error and disk. The first test takes three supported requests and
 * checks each output's format, size, dimensions and corner alpha. The second checks that refusals
 * and usage errors give the right status and message and leave the output file absent.
 */
#include "cli/ask.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "engine/common/rgba.h"
#include "engine/image/decode.h"
#include "engine/image/still_codecs.h"
#include "cli/testing/run_cli.h"
#include "tests/support/temp_folder.h"

namespace zezido::cli {
namespace {

namespace fs = std::filesystem;

using AskRun = cli_testing::CliResult;

AskRun runZezido(const std::vector<std::string>& args) { return cli_testing::runCli(args); }

// A 600 × 400 picture with grain (too detailed for 60 KB at the top qualities) on a white
// border, so that it also has a background to cut out.
Bytes grainyPicturePng() {
  // The white border is 60 pixels on each side, which leaves a 480 × 280 grainy middle for the
  // cutout to keep.
  RgbaImage image(600, 400);
  std::uint32_t state = 7;
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 600; ++x) {
      std::uint8_t* p = image.at(x, y);
      const bool border = x < 60 || x >= 540 || y < 60 || y >= 340;
      // A linear congruential step from seed 7 makes the grain the same on every run; the bits
      // above 16, modulo 80, give grain from 0 to 79.
      state = state * 1664525u + 1013904223u;
      const int grain = static_cast<int>((state >> 16) % 80);
      // The channels stay in range: red peaks at 40 + 79 + 53 = 172 for x = 539, green at 30 + 79
      // + 33 = 142, and blue at 169.
      p[0] = border ? 255 : static_cast<std::uint8_t>(40 + grain + x / 10);
      p[1] = border ? 255 : static_cast<std::uint8_t>(30 + grain + y / 10);
      p[2] = border ? 255 : static_cast<std::uint8_t>(90 + grain);
      // The picture is fully opaque everywhere, so any transparency in an output came from the
      // edit.
      p[3] = 255;
    }
  }
  return image::encodePng(image);
}

Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(ZezidoAsk, CarriesOutRequestsThroughTheAssistant) {
  const TempFolder temp("zezido-ask-");
  const std::string input = temp.file("grainy.png", grainyPicturePng());
  const struct {
    std::string request;
    std::string summaryPart;
    std::string mimeType;
    std::int64_t under;  // the output's size limit; 0 for none
    bool transparent;
  } cases[] = {
      {"under 60 KB, keep the original dimensions",
       "Matched settings: under 60,000 bytes per image, keep original dimensions.", "image/jpeg",
       60'000, false},
      {"Please remove the white background.", "Matched local background removal.", "image/png",
       0, true},
      {"brighten", "Matched a local lighting adjustment.", "image/png", 0, false},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Each case writes its own file, so no run trips the refusal of an existing output.
    const fs::path output = temp.path() / ("out" + std::to_string(k++));
    const AskRun run = runZezido({"ask", input, c.request, "-o", output.string()});
    ASSERT_EQ(run.status, kExitOk) << run.err;
    EXPECT_EQ(run.out, output.string() + "\n");
    EXPECT_NE(run.err.find("Built-in rules parsed the prompt on this device. " + c.summaryPart),
              std::string::npos)
        << run.err;
    const Bytes written = readAll(output);
    if (c.under > 0) {
      // Strictly under the limit, matching the help text's rule that the export stays under it.
      EXPECT_LT(static_cast<std::int64_t>(written.size()), c.under);
      EXPECT_NE(run.err.find("Measured: jpg at quality "), std::string::npos) << run.err;
    }
    const RgbaImage decoded = image::decodeImage(shareBytes(Bytes(written)), c.mimeType);
    EXPECT_EQ(decoded.width, 600);
    EXPECT_EQ(decoded.height, 400);
    // (0, 0) lies in the white border, so only the cutout makes it transparent.
    EXPECT_EQ(decoded.at(0, 0)[3] == 0, c.transparent);
  }
}

TEST(ZezidoAsk, RefusesWhatItCannotDoAndWritesNothing) {
  const TempFolder temp("zezido-ask-");
  const std::string input = temp.file("grainy.png", grainyPicturePng());
  // Every case shares this path, so the check after each run shows that no failure wrote anything.
  const fs::path output = temp.path() / "out.jpg";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"ask", input, "under 1 KB", "-o", output.string()}, kExitFailed,
       input + ": Error: The test encodes missed the limit. Try a smaller width or a different "
               "format.\n"},
      {{"ask", input, "Replace the sky with a sunset.", "-o", output.string()}, kExitFailed,
       input + ": Error: Generative edits run only in the Zezido window, after you confirm the "
               "upload.\n"},
      {{"ask", input, "what is this", "-o", output.string()}, kExitFailed,
       input + ": Error: No supported rule matched."},
      {{"ask", input, "make it a gif with text: hi", "-o", output.string()}, kExitFailed,
       input + ": Error: Open an animated GIF or a video to make a GIF meme.\n"},
      {{"ask", (temp.path() / "missing.png").string(), "under 1 MB", "-o", output.string()},
       kExitFailed, "No such file or directory (os error 2)"},
      {{"ask", input, "under 1 MB"}, kExitUsage, "zezido ask: give the output path with -o"},
      {{"ask", input, "-o", output.string()}, kExitUsage,
       "zezido ask: give one INPUT and one REQUEST"},
  };
  for (const auto& c : cases) {
    // For the usage case without a request, args[2] is "-o"; the trace only labels the case.
    SCOPED_TRACE(c.args[2]);
    const AskRun run = runZezido(c.args);
    EXPECT_EQ(run.status, c.status);
    // find matches a part, so the not-understood case can leave out the rest of its longer
    // message.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(output));
  }
  // Help goes to standard output with status 0, while usage errors go to standard error with
  // kExitUsage.
  const AskRun help = runZezido({"ask", "--help"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_NE(help.out.find("Usage: zezido ask INPUT \"REQUEST\" -o OUTPUT"), std::string::npos);
}

}  // namespace
}  // namespace zezido::cli
