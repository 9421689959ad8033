#pragma once
// Reading SRT and WebVTT subtitle files into plain timed cues.

#include <string_view>
#include <vector>

#include "engine/layers/layer.h"

namespace zezido::layers {

// The cues of an SRT or WebVTT text, in file order. Only plain cues are read: a cue may have an
// identifier line, then its timing line "start --> end" (times as [hh:]mm:ss.mmm or with a comma,
// hours of two or more digits) and its text lines; NOTE blocks are skipped. Fails with
// "Subtitle file exceeds 1 MB.", "Only plain SRT or WebVTT cues are supported (no styles or
// regions).", "Subtitle cue positioning/settings are not supported.", "Invalid subtitle
// timestamp: <time>", "Use plain-text subtitle cues with an end after the start." or "Use
// 1–5000 subtitle cues.".
std::vector<SubtitleCue> parseSubtitles(std::string_view text);

}  // namespace zezido::layers
