#pragma once
// Turning one source file into a workspace item: the decoding half of intake. Everything here is
// thread-safe and keeps no state, so a job thread may build an item while the workspace strand
// stays free; the strand then checks the budget and takes the item in (Workspace::intake does
// both in one call).

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/export/item_from_file.h"
#include "engine/image/render.h"
#include "engine/probe/capabilities.h"
#include "engine/settings/settings.h"
#include "workspace/workspace_item.h"

namespace zezido::workspace {

// The session byte budget: source files held by the queue and by pending deletions.
inline constexpr std::int64_t kSessionByteBudget = 100LL * 1024 * 1024;  // 104,857,600

inline constexpr std::string_view kBudgetMessage =
    "This prototype supports up to 100 MB of source files per session.";
inline constexpr std::string_view kBudgetWithUndoMessage =
    "This session holds up to 100 MB including recently deleted files. Try again after Undo "
    "expires.";
inline constexpr int kThumbnailWidth = 160;
inline constexpr double kVideoThumbnailQuality = 0.7;

// queryEncodeCapabilities (the encoder answers asked once at start) and the refusal messages of
// reading a file come from the shared intake step in engine/export/item_from_file.h.

// How intake classifies a file, from its media type and name (extensions in any case).
enum class IntakeRoute { kGif = 1, kStill, kMedia };
IntakeRoute intakeRouteOf(const MediaFile& file);

// Builds the item for one file: facts, settings, notice, thumbnail and preview bytes (handles
// unpublished, id empty). `id` and `sourceToken` are left for the caller. Throws EngineError
// with the refusal messages (GIF limits, sniffer, inspector, probe, "Choose a finite media
// file.", the decoding messages).
WorkspaceItem buildItem(const MediaFile& file, const EncodeCapabilities& capabilities);

// What the image pipeline and the context strips read of an item: its facts, bytes, media type
// and opened GIF frames (shared, not copied).
image::SourceItem sourceItemFor(const WorkspaceItem& item);

// A random version-4 UUID, lower-case 8-4-4-4-12. Thread-safe.
std::string makeItemId();

// The two generated sample images: "Synthetic transparent graphic.png" (640 x 400 PNG) and
// "Synthetic color gradient.jpg" (720 x 480 JPEG at quality 0.9). Thread-safe.
std::vector<MediaFile> makeSampleImages();

}  // namespace zezido::workspace
