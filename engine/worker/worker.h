#pragma once
// Codec workers: child processes, one request per process.
//
// A worker is the small program zezido-worker when it lies beside the running executable (it
// links only the codec libraries, so a worker starts like a small process), otherwise this same
// executable started again (through /proc/self/exe); either way without a shell, with the
// argument `--zezido-worker=<kind>`. Parent and child talk over one socket pair that the child
// sees as its standard input. The parent sends one request frame (runWorker), or a streamed request
// of several frames closed by an end frame (StreamingCall); the child answers with any number of
// progress frames (which may carry pieces of its output) and then exactly one final frame (a
// reply, an error or a crash report) and exits. Every call starts a fresh child and stops it when
// the call ends, whatever ends it (reply, failure, time-out, cancel), and reaps it.
//
// Adding a kind: write a Handler in the subsystem that owns the work, and add one row to the
// table in worker_kinds.cpp (and link that subsystem's target into zezido_engine_worker_kinds).
// Every main calls runIfWorker() (worker_kinds.h) first, so any of our executables can serve every
// kind. This library is the protocol only: the subsystems that start workers link it, and it links
// none of them (the table lives in zezido_engine_worker_kinds, above them).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"

namespace zezido::worker {

inline constexpr std::string_view kWorkerArgumentPrefix = "--zezido-worker=";
// The workers' own program (engine/worker/worker_main.cpp), looked for beside our executable.
inline constexpr std::string_view kWorkerProgramFile = "zezido-worker";

// What a child receives and what it sends back: a small text header (the kind chooses its
// encoding; the codec workers use a JSON object of named fields) and the large byte buffers,
// which travel as raw bytes, never inside the header.
struct Message {
  std::string header;
  std::vector<Bytes> buffers;
};

// A request as the parent sends it. The buffers are borrowed: they are written to the child
// straight from the caller's memory (no staging copy) and must stay valid until runWorker
// returns. Treat them as handed over: the caller has no further use for them.
struct Request {
  std::string header;
  std::vector<ByteView> buffers;
};

struct CallOptions {
  std::chrono::milliseconds timeout{90'000};
  // Message of the failure when the time-out fires (the child is killed first).
  std::string timeoutMessage = "Worker timed out.";
  // Message of the failure when the child crashes or exits without a final frame and reported
  // no message of its own.
  std::string failureMessage = "Worker failed.";
  // Progress frames from the child, called on the calling thread, in order.
  std::function<void(double fraction)> onProgress;
  // The buffers a progress frame carries (a worker that streams its output sends it in pieces),
  // called on the calling thread, in order, just before onProgress for the same frame; only for
  // frames that carry buffers.
  std::function<void(std::vector<Bytes> pieces)> onPieces;
  // Called on the calling thread right after the child started (observation only: tests count
  // spawns or kill the child through it).
  std::function<void(int pid)> onStarted;
  // Upper bound on the bytes of one reply (header plus buffers) the parent accepts; a child
  // announcing more is treated as failed.
  std::size_t maxReplyBytes = std::size_t{1} << 30;
};

// Parent side. Starts a child of `kind`, sends `request` and returns the child's reply.
// Thread-safe: several calls may run at once, each with its own child.
// Fails (EngineError) with:
//  - kind AbortError, message "Aborted" when `cancel` fires before or during the call (a token
//    already cancelled starts no child; a later cancel kills the child at once);
//  - options.timeoutMessage when the time-out fires;
//  - the child's error message when its handler failed;
//  - the crash's message, or options.failureMessage, when the child crashed, was killed or exited
//    without a final frame.
Message runWorker(std::string_view kind, const Request& request, const CancelToken& cancel,
                  const CallOptions& options);

// Parent side of a streamed request: the caller hands the request over in parts while it is still
// producing them, so the child works on the first parts while the parent prepares the next ones.
// The child's kind must have a StreamHandler. One object per call; not thread-safe (one calling
// thread), but the cancel token may fire from any thread.
//
// Fails with the same messages as runWorker, from whichever member notices first: the time-out
// counts from the start of the child; a cancel kills the child at once (the next or the running
// member fails with "Aborted"); an error reply or a crash that arrives while a part is being sent
// fails that send. After a failure the object is spent (the child is stopped).
class StreamingCall {
 public:
  // Starts the child. A token already cancelled starts no child and fails with "Aborted".
  StreamingCall(std::string_view kind, const CancelToken& cancel, CallOptions options);
  StreamingCall(const StreamingCall&) = delete;
  StreamingCall& operator=(const StreamingCall&) = delete;
  // Kills and reaps the child if the call did not end with finish().
  ~StreamingCall();

  int pid() const noexcept;

  // Sends one part of the request. Returns once the part is in the socket (its buffers may then
  // be reused); while it waits, the child's progress frames are received and passed to the
  // callbacks. A child that replied before it read the whole request makes later sends no-ops.
  void send(const Request& part);

  // Ends the request and waits for the child's reply.
  Message finish();

 private:
  class Conversation;
  friend Message runWorker(std::string_view kind, const Request& request, const CancelToken& cancel,
                           const CallOptions& options);
  std::unique_ptr<Conversation> conversation_;
  std::optional<Message> earlyReply_;
};

// Child side: handed to a Handler so that it can report progress while it works.
class ReplyChannel {
 public:
  explicit ReplyChannel(int fd) noexcept : fd_(fd) {}
  // Sends one progress frame (fraction 0 to 1), with optional pieces of output that the parent
  // receives in order. Fails silently when the parent is gone: the parent kills us in that case
  // anyway.
  void progress(double fraction, std::span<const ByteView> pieces = {});

 private:
  int fd_;
};

// Runs in the child with the request and returns the reply. Throwing EngineError sends its
// message as the worker's error; any other exception is reported as a crash with its text.
using Handler = Message (*)(Message request, ReplyChannel& channel);

// Child side of a streamed request: hands out the parts in the order the parent sent them.
class RequestStream {
 public:
  explicit RequestStream(int fd) noexcept : fd_(fd) {}
  // The next part, or nullopt once the parent has ended the request. When the parent goes away
  // (or sends garbage) the worker ends without a reply: nobody is listening.
  std::optional<Message> next();

 private:
  int fd_;
  bool ended_ = false;
};

// Runs in the child for a streamed request; the same rules as Handler.
using StreamHandler = Message (*)(RequestStream& request, ReplyChannel& channel);

// A kind has exactly one of the two handlers: one-shot requests (runWorker) or streamed ones
// (StreamingCall).
struct Kind {
  std::string_view name;
  Handler handler = nullptr;
  StreamHandler streamHandler = nullptr;
};

// Returns nullopt when the process was not started as a worker (normal start); otherwise serves
// the one request with the handler of its kind in `kinds` and returns the exit status. Mains call
// the form in worker_kinds.h, which passes the program's table.
std::optional<int> runIfWorker(int argc, char** argv, std::span<const Kind> kinds);

}  // namespace zezido::worker
