// The fixed table of worker kinds. One row per kind; the handler runs in the child.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

#include "engine/codec/image_codec.h"
#include "engine/common/error.h"
#include "engine/mp3/encode_mp3.h"
#include "engine/worker/worker.h"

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

constexpr std::array kKinds = {
    Kind{codec::kImageCodecWorkerKind, &codec::serveImageCodec},
    Kind{mp3::kMp3WorkerKind, &mp3::serveMp3},
    Kind{"self-test", &serveSelfTest},
};

}  // namespace

std::span<const Kind> workerKinds() { return kKinds; }

}  // namespace zezido::worker
