/*
 * Table test of planPicture. Each request is compared field by field with a full expected layout,
 * covering kept and derived sizes, the three fits, quarter and half turns, and wide pixels.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/transcode/picture.h"

namespace zezido::transcode {
namespace {

struct LayoutCase {
  const char* name;
  PictureRequest request;
  PictureLayout expected;
};

TEST(PlanPicture, SizesFitsAndTurns) {
  // The expected fields run outputWidth, outputHeight, contentX, contentY, contentWidth,
  // contentHeight, cropLeft, cropTop, cropRight, cropBottom, rotate. Two worked cases: "half turn"
  // puts 64x32 into 64x64 at scale min(1, 2) = 1, so y = (64 - 32) / 2 = 16. "Turned contain"
  // turns the source to 1080x1920, and scale 1/3 gives 360x640 at x 140.
  const std::vector<LayoutCase> cases = {
      {"source size kept", {1920, 1080, {1, 1}, 0, {}, {}, FrameFit::kContain},
       {1920, 1080, 0, 0, 1920, 1080, 0, 0, 0, 0, 0}},
      {"odd source rounded up to even", {321, 241, {1, 1}, 0, {}, {}, FrameFit::kContain},
       {322, 242, 0, 0, 322, 242, 0, 0, 0, 0, 0}},
      {"width only follows aspect, rounded up", {1920, 1080, {1, 1}, 0, 1080, {}, FrameFit::kContain},
       {1080, 608, 0, 0, 1080, 608, 0, 0, 0, 0, 0}},
      {"height only", {1920, 1080, {1, 1}, 0, {}, 360, FrameFit::kContain},
       {640, 360, 0, 0, 640, 360, 0, 0, 0, 0, 0}},
      {"contain letterboxes", {1920, 1080, {1, 1}, 0, 640, 640, FrameFit::kContain},
       {640, 640, 0, 140, 640, 360, 0, 0, 0, 0, 0}},
      {"contain pillarboxes", {640, 360, {1, 1}, 0, 200, 360, FrameFit::kContain},
       {200, 360, 0, 124, 200, 112, 0, 0, 0, 0, 0}},
      {"fill stretches", {1920, 1080, {1, 1}, 0, 640, 640, FrameFit::kFill},
       {640, 640, 0, 0, 640, 640, 0, 0, 0, 0, 0}},
      {"cover crops the sides", {1920, 1080, {1, 1}, 0, 640, 640, FrameFit::kCover},
       {640, 640, 0, 0, 640, 640, 420, 0, 420, 0, 0}},
      {"cover crops top and bottom", {1000, 1000, {1, 1}, 0, 400, 200, FrameFit::kCover},
       {400, 200, 0, 0, 400, 200, 0, 250, 0, 250, 0}},
      {"quarter turn swaps the source size", {1920, 1080, {1, 1}, 90, {}, {}, FrameFit::kContain},
       {1080, 1920, 0, 0, 1080, 1920, 0, 0, 0, 0, 90}},
      {"turn applies before sizing", {1920, 1080, {1, 1}, 270, 540, {}, FrameFit::kContain},
       {540, 960, 0, 0, 540, 960, 0, 0, 0, 0, 270}},
      {"turned contain", {1920, 1080, {1, 1}, 90, 640, 640, FrameFit::kContain},
       {640, 640, 140, 0, 360, 640, 0, 0, 0, 0, 90}},
      {"turned cover crops the source's sides", {1920, 1080, {1, 1}, 90, 640, 320, FrameFit::kCover},
       {640, 320, 0, 0, 640, 320, 690, 0, 690, 0, 90}},
      {"half turn keeps the size", {64, 32, {1, 1}, 180, 64, 64, FrameFit::kContain},
       {64, 64, 0, 16, 64, 32, 0, 0, 0, 0, 180}},
      {"wide pixels widen", {720, 576, {16, 15}, 0, {}, {}, FrameFit::kContain},
       {768, 576, 0, 0, 768, 576, 0, 0, 0, 0, 0}},
  };
  // Relies on PictureLayout's defaulted operator==. The streamed name identifies the failing case.
  for (const auto& testCase : cases) {
    EXPECT_EQ(planPicture(testCase.request), testCase.expected) << testCase.name;
  }
}


}  // namespace
}  // namespace zezido::transcode
