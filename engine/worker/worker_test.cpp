/*
 * Tests the worker mechanism by running the self-test kinds in a child and checking what the
 * parent gets back. call() wraps runWorker for one-shot requests and stream() wraps StreamingCall
 * for streamed ones. Each gathers the reply or the EngineError, the child's pid and the progress
 * and pieces it forwards. The expected strings come from the self-test handlers: "echo:" plus the
 * action for one-shot requests, "parts:" plus a count for streams, progress 0.25 and 0.5, and 0.1
 * per streamed part. Most tests end with expectReaped, which shows that no call leaves a child
 * behind.
 */
#include "engine/worker/worker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "engine/common/error.h"

namespace zezido::worker {
namespace {

// call() sets exactly one of reply and error; spawns counts onStarted calls, and lastPid stays -1
// when no child was started.
struct Outcome {
  std::optional<Message> reply;
  std::optional<EngineError> error;
  int spawns = 0;
  int lastPid = -1;
};

Outcome call(std::string_view kind, Request request, const CancelToken& cancel = {},
             CallOptions options = {}) {
  Outcome outcome;
  // This chains to the caller's own onStarted instead of replacing it, so tests that pass one
  // still hear about the start. The previous callback is captured by value because
  // options.onStarted is overwritten here.
  options.onStarted = [&outcome, previous = options.onStarted](int pid) {
    ++outcome.spawns;
    outcome.lastPid = pid;
    if (previous) previous(pid);
  };
  try {
    outcome.reply = runWorker(kind, request, cancel, options);
  } catch (const EngineError& error) {
    outcome.error = error;
  }
  return outcome;
}

// After a call returns, its child has been reaped: waiting for it again finds no such child.
void expectReaped(int pid) {
  ASSERT_GT(pid, 0);
  int status = 0;
  // WNOHANG keeps the check from blocking. A result of -1 with ECHILD means the pid is no longer a
  // child of this process.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // Each byte is (i * 31 + seed) truncated to 8 bits, for example i = 9 and seed = 2 gives 281,
  // stored as 25, so misplaced offsets or swapped inputs compare unequal.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

TEST(Worker, NotAWorkerWithoutTheArgument) {
  char program[] = "zezido";
  char other[] = "--serve";
  char* argv[] = {program, other, nullptr};
  // Both argument vectors lack the worker argument, so each returns nullopt without looking at the
  // empty kind table.
  EXPECT_FALSE(runIfWorker(2, argv, {}).has_value());
  EXPECT_FALSE(runIfWorker(1, argv, {}).has_value());
}

TEST(Worker, EchoesHeaderAndBuffersOfEverySize) {
  // Empty, tiny and multi-megabyte buffers (larger than any socket buffer) in one request.
  const Bytes empty;
  const Bytes small = pattern(3, 1);
  // 9 MiB plus 7 bytes makes an odd size well past a single socket buffer.
  const Bytes large = pattern(9 * 1024 * 1024 + 7, 2);
  Outcome outcome = call("self-test", Request{"echo", {empty, small, large}});
  // If the reply is missing, the message dereferences error, which call() then guarantees is set.
  ASSERT_TRUE(outcome.reply) << outcome.error->message();
  EXPECT_EQ(outcome.reply->header, "echo:echo");
  ASSERT_EQ(outcome.reply->buffers.size(), 3u);
  EXPECT_TRUE(outcome.reply->buffers[0].empty());
  EXPECT_EQ(outcome.reply->buffers[1], small);
  EXPECT_EQ(outcome.reply->buffers[2], large);
  EXPECT_EQ(outcome.spawns, 1);
  expectReaped(outcome.lastPid);
}

TEST(Worker, ForwardsProgressInOrder) {
  std::vector<double> seen;
  CallOptions options;
  options.onProgress = [&](double fraction) { seen.push_back(fraction); };
  Outcome outcome = call("self-test", Request{"progress", {}}, {}, options);
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ(seen, (std::vector<double>{0.25, 0.5}));
}

TEST(Worker, FailuresCarryTheirMessages) {
  struct Case {
    const char* kind;
    const char* action;
    const char* message;
  };
  // fail and throw keep the handler's own message; a signal, an early exit or an unknown kind
  // falls back to failureMessage.
  const Case cases[] = {
      {"self-test", "fail", "Self-test failure."},      // handler error: its own message
      {"self-test", "throw", "Self-test crash."},       // crash with a message
      {"self-test", "kill", "Test worker failed."},     // killed by a signal: no message
      {"self-test", "exit", "Test worker failed."},     // exited without answering
      {"no-such-kind", "echo", "Test worker failed."},  // the child refuses the kind
  };
  for (const Case& c : cases) {
    CallOptions options;
    options.failureMessage = "Test worker failed.";
    Outcome outcome = call(c.kind, Request{c.action, {}}, {}, options);
    ASSERT_TRUE(outcome.error) << c.action;
    EXPECT_EQ(outcome.error->message(), c.message) << c.action;
    EXPECT_EQ(outcome.error->kind(), ErrorKind::kError) << c.action;
    expectReaped(outcome.lastPid);
  }
}

TEST(Worker, TimeOutKillsTheChild) {
  CallOptions options;
  // The hang action pauses forever, so only the 200 ms timeout can end the call.
  options.timeout = std::chrono::milliseconds(200);
  options.timeoutMessage = "Test worker timed out.";
  Outcome outcome = call("self-test", Request{"hang", {}}, {}, options);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "Test worker timed out.");
  expectReaped(outcome.lastPid);
}

TEST(Worker, CancelledTokenStartsNoChild) {
  CancelSource source;
  source.cancel();
  Outcome outcome = call("self-test", Request{"echo", {}}, source.token());
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->isAbort());
  EXPECT_EQ(outcome.error->message(), "Aborted");
  // The token is checked before spawning, so onStarted never runs and no child exists to reap.
  EXPECT_EQ(outcome.spawns, 0);
}

TEST(Worker, CancelDuringTheCallKillsTheChild) {
  CancelSource source;
  std::atomic<bool> started{false};
  CallOptions options;
  options.onStarted = [&](int) { started = true; };
  std::thread canceller([&] {
    while (!started) std::this_thread::yield();
    source.cancel();
  });
  Outcome outcome = call("self-test", Request{"hang", {}}, source.token(), options);
  canceller.join();
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->isAbort());
  EXPECT_EQ(outcome.error->message(), "Aborted");
  expectReaped(outcome.lastPid);
}

TEST(Worker, KillingTheChildFromOutsideIsAFailure) {
  CallOptions options;
  options.failureMessage = "Test worker failed.";
  // The child dies before it can answer, and this counts as an ordinary failure, not an abort.
  options.onStarted = [](int pid) { ::kill(pid, SIGKILL); };
  Outcome outcome = call("self-test", Request{"hang", {}}, {}, options);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "Test worker failed.");
}

TEST(Worker, ParallelCallsEachGetTheirOwnReply) {
  constexpr int kCalls = 6;
  std::vector<Outcome> outcomes(kCalls);
  std::vector<Bytes> inputs;
  for (int i = 0; i < kCalls; ++i)
    inputs.push_back(pattern(300'000 + i, static_cast<std::uint8_t>(i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // Each thread writes only its own slot of outcomes, which is sized up front so it never
    // reallocates.
    threads.emplace_back([&, i] { outcomes[i] = call("self-test", Request{"echo", {inputs[i]}}); });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(outcomes[i].reply) << i;
    ASSERT_EQ(outcomes[i].reply->buffers.size(), 1u);
    EXPECT_EQ(outcomes[i].reply->buffers[0], inputs[i]) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Streamed requests

struct StreamOutcome {
  // pid stays -1 if no child started; partsSent counts only the send() calls that returned.
  std::optional<Message> reply;
  std::optional<EngineError> error;
  std::vector<double> progress;
  std::vector<Bytes> pieces;
  int pid = -1;
  int partsSent = 0;
};

// Sends `parts` to the streaming self-test kind (the first part's header is `action`), then
// finishes the call.
StreamOutcome stream(std::string_view action, const std::vector<Bytes>& parts,
                     const CancelToken& cancel = {}, CallOptions options = {}) {
  StreamOutcome outcome;
  // The crash cases below compare against this fixed message.
  options.failureMessage = "Test worker failed.";
  options.onStarted = [&outcome](int pid) { outcome.pid = pid; };
  // The caller's onProgress is chained, so cancel tests can hook in while progress is still
  // recorded.
  options.onProgress = [&outcome, previous = options.onProgress](double fraction) {
    outcome.progress.push_back(fraction);
    if (previous) previous(fraction);
  };
  options.onPieces = [&outcome](std::vector<Bytes> pieces) {
    for (Bytes& piece : pieces) outcome.pieces.push_back(std::move(piece));
  };
  try {
    StreamingCall call("self-test-stream", cancel, options);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Only the first part carries the action, because the streaming handler reads its action
      // from part one alone.
      call.send(Request{i == 0 ? std::string(action) : std::string(), {parts[i]}});
      ++outcome.partsSent;
    }
    // finish() is reached only if every send succeeded; an error from either lands in
    // outcome.error.
    outcome.reply = call.finish();
  } catch (const EngineError& error) {
    outcome.error = error;
  }
  return outcome;
}

std::vector<Bytes> parts(int count, std::size_t size) {
  std::vector<Bytes> result;
  for (int i = 0; i < count; ++i)
    result.push_back(pattern(size + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
  return result;
}

TEST(StreamedRequest, PartsArriveInOrderAndPiecesComeBackWithTheirProgress) {
  // Parts and echoed pieces far larger than the socket's buffers in both directions: the parent
  // must keep reading while it writes, or both ends would block.
  for (const std::size_t size : {std::size_t{0}, std::size_t{17}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::vector<Bytes> sent = parts(5, size);
    StreamOutcome outcome = stream("echo", sent);
    ASSERT_TRUE(outcome.reply) << outcome.error->message();
    EXPECT_EQ(outcome.reply->header, "parts:5");
    ASSERT_EQ(outcome.progress.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
      EXPECT_DOUBLE_EQ(outcome.progress[i], 0.1 * static_cast<double>(i + 1));
    // Each progress frame carries one part's buffers, so the pieces collected in order must equal
    // what was sent.
    EXPECT_EQ(outcome.pieces, sent);
    expectReaped(outcome.pid);
  }
}

TEST(StreamedRequest, FailuresMidStreamCarryTheirMessages) {
  struct Case {
    const char* action;
    const char* message;
  };
  const Case cases[] = {
      {"fail-after-first", "Self-test failure."},   // handler error: its own message
      {"kill-after-first", "Test worker failed."},  // crash: the failure message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Later parts are large enough that the parent is still sending when the child ends.
    StreamOutcome outcome = stream(c.action, parts(4, std::size_t{2} << 20));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), c.message);
    EXPECT_EQ(outcome.error->kind(), ErrorKind::kError);
    EXPECT_FALSE(outcome.reply);
    expectReaped(outcome.pid);
  }
}

TEST(StreamedRequest, TimeOutWhileTheChildStopsReading) {
  CallOptions options;
  options.timeout = std::chrono::milliseconds(300);
  options.timeoutMessage = "Test worker timed out.";
  StreamOutcome outcome = stream("hang-after-first", parts(4, std::size_t{2} << 20), {}, options);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "Test worker timed out.");
  // The child stops reading after part one, so a later send blocks until the timeout ends it.
  EXPECT_LT(outcome.partsSent, 4);  // the send that blocked is the one that timed out
  expectReaped(outcome.pid);
}

TEST(StreamedRequest, CancelMidStreamKillsTheChild) {
  // From another thread while the parent is blocked sending to a child that stopped reading.
  {
    CancelSource source;
    CallOptions options;
    std::thread canceller;
    options.onProgress = [&](double) {
      // onProgress runs on the calling thread, and that thread then blocks sending to a child that
      // stopped reading. Only the first call starts the canceller, so cancel arrives from outside
      // during that blocked send.
      if (!canceller.joinable()) canceller = std::thread([&] { source.cancel(); });
    };
    StreamOutcome outcome =
        stream("hang-after-first", parts(4, std::size_t{2} << 20), source.token(), options);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->isAbort());
    EXPECT_EQ(outcome.error->message(), "Aborted");
    expectReaped(outcome.pid);
  }
  // From the calling thread between two parts.
  {
    CancelSource source;
    CallOptions options;
    // Cancelling inside the callback means the next send or finish on this same thread sees the
    // token.
    options.onProgress = [&](double) { source.cancel(); };
    StreamOutcome outcome = stream("echo", parts(6, 4096), source.token(), options);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->isAbort());
    EXPECT_EQ(outcome.error->message(), "Aborted");
    expectReaped(outcome.pid);
  }
  // A token cancelled before the call starts no child.
  {
    CancelSource source;
    source.cancel();
    StreamOutcome outcome = stream("echo", parts(2, 16), source.token());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), "Aborted");
    // onStarted never ran, so pid keeps its initial -1.
    EXPECT_EQ(outcome.pid, -1);
  }
}

TEST(StreamedRequest, AChildThatRepliesEarlyEndsTheRequest) {
  StreamOutcome outcome = stream("reply-after-first", parts(3, 1024));
  ASSERT_TRUE(outcome.reply) << outcome.error->message();
  // The handler replied after one part, yet the test expects all three sends to succeed and finish
  // to return that early reply.
  EXPECT_EQ(outcome.reply->header, "parts:1");
  EXPECT_EQ(outcome.partsSent, 3);
  expectReaped(outcome.pid);
}

}  // namespace
}  // namespace zezido::worker
