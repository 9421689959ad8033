// The MP4 box reader behind the spatial-audio repair: box iteration over arbitrary sizes, the
// track headers, the rewrite, and the whole repair (which never fails).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "engine/still/spatial_audio.h"
#include "fuzz/fuzz_support.h"

// Runs each stage of the reader on the same input and checks the guarantee of each one. Boxes stay
// inside the bytes. Track-header flag offsets stay inside them. A rewrite keeps the size. The
// whole repair throws nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zezido;
  const ByteView bytes = fuzz::inputView(data, size);
  try {
    for (const still::Box& box : still::iterateBoxes(bytes, 0, size)) {
      // A box must satisfy start <= content <= end <= size; any other ordering means a header size
      // was followed past the input.
      if (box.start > box.content || box.content > box.end || box.end > size) {
        fuzz::finding("iterateBoxes", "a box outside the bytes: " + box.type);
      }
    }
    const std::uint32_t wanted[] = {1, 2, 3};
    for (const auto& [id, header] : still::readTrackHeaders(bytes, wanted)) {
      if (header.flagsOffset >= size) fuzz::finding("readTrackHeaders", "flags past the end");
    }
    // Two spatial/stereo pairings are tried: track 1 with track 2, and track 2 with track 3.
    for (const auto& [spatial, stereo] : {std::pair{1u, 2u}, std::pair{2u, 3u}}) {
      const auto rewritten = still::rewriteSpatialAudioTracks(bytes, spatial, stereo);
      // An empty optional means no rewrite was made; only a rewrite that was produced is held to
      // the input's length.
      if (rewritten && rewritten->size() != size) {
        fuzz::finding("rewriteSpatialAudioTracks", "the rewrite changed the size");
      }
    }
    const still::MediaFile file{.name = "clip.mov",
                                .mimeType = "",
                                .bytes = shareBytes(Bytes(data, data + size)),
                                .lastModifiedMs = 1};
    still::disableSpatialAudioTrack(file);
  } catch (const std::exception& error) {
    fuzz::finding("spatial-audio repair", std::string("it must never fail: ") + error.what());
  }
  return 0;
}
