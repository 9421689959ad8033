// Still images at intake: the sniffer on the first bytes, then the header reading, decoding,
// limits and thumbnail of the inspector (libpng, libjpeg-turbo, libwebp, libavif, libheif).
#include <cstddef>
#include <cstdint>

#include "engine/still/inspect.h"
#include "engine/still/sniff.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zezido;
  bool sniffed = false;
  fuzz::expectOnlyEngineErrors("sniffImageFormat", [&] {
    still::sniffImageFormat(fuzz::inputView(data, size));
    sniffed = true;
  });
  if (!sniffed) return 0;
  const SharedBytes file = shareBytes(Bytes(data, data + size));
  fuzz::expectOnlyEngineErrors("inspectImageHeader", [&] {
    const still::InspectedImage header = still::inspectImageHeader(file);
    if (header.width <= 0 || header.height <= 0) fuzz::finding("inspectImageHeader", "empty size");
  });
  fuzz::expectOnlyEngineErrors("inspectImage", [&] {
    const still::InspectedImage image = still::inspectImage(file);
    if (image.width <= 0 || image.height <= 0) fuzz::finding("inspectImage", "empty size");
    if (image.thumbnailPng.empty()) fuzz::finding("inspectImage", "no thumbnail");
  });
  return 0;
}
