// The fixed table of worker kinds. One row per kind; the handler runs in the child.

#include "engine/worker/worker_kinds.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/codec/image_codec.h"
#include "engine/common/error.h"
#include "engine/mp3/encode_mp3.h"

namespace zezido::worker {
namespace {

// A diagnostic kind that exercises the mechanism itself: the header names what to do.
// Used by the worker's own tests; harmless in a shipped binary (it only echoes its input).
Message serveSelfTest(Message request, ReplyChannel& channel) {
  const std::string& action = request.header;
  if (action == "progress") {
    channel.progress(0.25);
    channel.progress(0.5);
  } else if (action == "fail") {
    fail("Self-test failure.");
  } else if (action == "throw") {
    throw std::runtime_error("Self-test crash.");
  } else if (action == "kill") {
    ::raise(SIGKILL);
  } else if (action == "exit") {
    std::_Exit(3);
  } else if (action == "hang") {
    for (;;) ::pause();
  }
  request.header = "echo:" + action;
  return request;
}

// The streamed counterpart: the first part's header names what to do. Each part is echoed back
// as the pieces of one progress frame (fraction 0.1 × part number) before the next is read.
Message serveSelfTestStream(RequestStream& request, ReplyChannel& channel) {
  std::string action;
  int parts = 0;
  while (std::optional<Message> part = request.next()) {
    if (parts == 0) action = part->header;
    ++parts;
    const std::vector<ByteView> pieces(part->buffers.begin(), part->buffers.end());
    channel.progress(0.1 * parts, pieces);
    if (action == "fail-after-first") fail("Self-test failure.");
    if (action == "kill-after-first") ::raise(SIGKILL);
    if (action == "hang-after-first") {
      for (;;) ::pause();
    }
    if (action == "reply-after-first") break;
  }
  return Message{"parts:" + std::to_string(parts), {}};
}

constexpr std::array kKinds = {
    Kind{codec::kImageCodecWorkerKind, &codec::serveImageCodec, nullptr},
    Kind{mp3::kMp3WorkerKind, nullptr, &mp3::serveMp3},
    Kind{"self-test", &serveSelfTest, nullptr},
    Kind{"self-test-stream", nullptr, &serveSelfTestStream},
};

}  // namespace

std::span<const Kind> workerKinds() { return kKinds; }

}  // namespace zezido::worker
