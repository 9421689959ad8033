// The ICO reader: directory checks and the payload bounds of the widest entry.
#include <cstddef>
#include <cstdint>

#include "engine/image/ico.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zezido;
  const ByteView bytes = fuzz::inputView(data, size);
  fuzz::expectOnlyEngineErrors("readLargestIcoImage", [&] {
    const ByteView image = image::readLargestIcoImage(bytes);
    if (!image.empty() && (image.data() < bytes.data() ||
                           image.data() + image.size() > bytes.data() + bytes.size())) {
      fuzz::finding("readLargestIcoImage", "the image lies outside the file");
    }
  });
  return 0;
}
