#pragma once
// Decoding the one video frame shown at a given time, through FFmpeg over bytes in memory.
// Thread-safe: each call opens its own demuxer and decoder and releases them on every path.

#include <optional>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/common/rgba.h"

namespace zezido::image {

inline constexpr const char* kNoVideoFrameMessage = "No video frame in this file.";
inline constexpr const char* kNoFrameAtTimeMessage = "No frame at this time.";

// The frame shown at `timeSeconds` in the primary video track of `bytes`: the last frame whose
// presentation time is not after the requested one (the first frame when the time lies before
// it, the last frame when it lies past the end). The time is clamped first to
// max(first timestamp, min(max(0, time), max(0, duration − 0.02))) where `durationSeconds` is the
// media duration known to the caller (the container's when absent).
// The picture is returned at the track's display size: pixel aspect applied and the container's
// rotation turned upright. Fails with kNoVideoFrameMessage when there is no video track,
// kNoFrameAtTimeMessage when nothing decodes, AbortError "Cancelled" on cancel.
RgbaImage decodeVideoFrameAt(const SharedBytes& bytes, double timeSeconds,
                             std::optional<double> durationSeconds,
                             const CancelToken& cancel = CancelToken());

}  // namespace zezido::image
