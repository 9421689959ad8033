#pragma once
// The local pixel edits of the assistant: a lighting lift ("enhance") and the removal of a plain
// background reached from the border ("cutout"). Each makes a new PNG file from an image item's
// frame at time 0; the item itself is not changed.
//
// Thread rules: runs on the calling thread; thread-safe, no shared state.

#include <string>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/rgba.h"
#include "engine/export/export_item.h"

namespace zezido::assistant {

enum class LocalEditKind { kEnhance = 1, kCutout };  // "enhance", "cutout"
std::string_view wordOf(LocalEditKind kind);

inline constexpr std::string_view kCutoutMessage =
    "This cutout works best with a solid background and a distinct subject.";
// Colours within this Euclidean RGB distance of the reference count as background.
inline constexpr int kCutoutTolerance = 42;
// The cleared share of the picture must lie within these percentages for a plausible cutout.
inline constexpr double kCutoutMinimumPercent = 2;
inline constexpr double kCutoutMaximumPercent = 98;

// A cutout that cleared too little or too much: the caller offers the generative edit instead.
class CutoutFailure : public EngineError {
 public:
  CutoutFailure() : EngineError(std::string(kCutoutMessage)) {}
};

struct EditedFile {
  std::string name;  // "beach-enhance.png": the item's name without its last extension
  SharedBytes bytes;
  std::string mimeType = "image/png";
};

// Fails with CutoutFailure (cutout outside the plausibility band) or the frame grab's and the
// PNG encoder's messages; AbortError "Cancelled" when cancelled before the edit.
EditedFile localEdit(const ExportItem& item, LocalEditKind kind,
                     const CancelToken& cancel = CancelToken());

// The pixel rules, in place on straight RGBA. enhanceLighting maps each of red, green and blue
// (alpha untouched) with f = v / 255 to round((f + 0.28 f (1 - f)²) · 255). cutOutBackground
// clears, from the border inwards, the 4-connected pixels within kCutoutTolerance of the top-left
// pixel's colour, and fails with CutoutFailure (leaving `image` unchanged) outside the band.
void enhanceLighting(RgbaImage& image);
void cutOutBackground(RgbaImage& image);

}  // namespace zezido::assistant
