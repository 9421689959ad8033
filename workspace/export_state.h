#pragma once
// The workspace state that export runs and saving own (see export_run.h): the save destination
// control, the join progress of combined exports, the last combined size, whether the user has
// noticed the Export button, and whether a folder may be chosen at all. Plain data held by the
// Workspace and changed on its strand only.

#include <cstdint>
#include <optional>
#include <string>

#include "sources_output/destinations/destinations.h"

namespace zezido::workspace {

// {joined key, bytes} of the last successful combined export.
struct CombinedSize {
  std::string joinedKey;
  std::int64_t bytes = 0;
  bool operator==(const CombinedSize&) const = default;
};

struct ExportState {
  destinations::DestinationState destination;
  // A folder may be chosen (the page runs inside the host window); set by the host at start.
  bool folderAllowed = false;
  double joinProgress = 0;  // 0-1, during combined exports
  std::optional<CombinedSize> lastCombinedSize;
  // The user pointed at or pressed the enabled Export button; until then it is highlighted.
  bool exportNoticed = false;
  bool operator==(const ExportState&) const = default;
};

// A download the page must start: `<a download="name" href="/media/<mediaId>">`, once per
// sequence number. The bytes are withdrawn from the media store at releaseAtMs (30 s later).
inline constexpr std::int64_t kDownloadReleaseMs = 30'000;
struct DownloadOffer {
  std::uint64_t sequence = 0;  // grows by one per download of this workspace, from 1
  std::string mediaId;
  std::string name;
  std::string mimeType;
  std::int64_t releaseAtMs = 0;  // workspace clock
};

}  // namespace zezido::workspace
