#pragma once
// Moves the index ("moov" box) of an MP4 written in memory in front of its media data, so that
// playback can start before the whole file has arrived. FFmpeg's own "faststart" re-opens the
// output by file name, which an in-memory output does not have; this does the same rewrite on
// the finished bytes: the box moves and every chunk offset ("stco", "co64") grows by its size.
// The rewrite happens in place: besides the file, it needs only a copy of the (small) index.

#include "engine/common/bytes.h"

namespace zezido::transcode {

// Returns false (and leaves `mp4` unchanged) when the layout is not the plain one a muxer writes
// (ftyp, free, mdat, moov, each once at the top level), or when a 32-bit chunk offset would
// overflow.
bool moveIndexToFront(Bytes& mp4);

}  // namespace zezido::transcode
