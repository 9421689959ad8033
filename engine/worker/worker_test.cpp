#include "engine/worker/worker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "engine/common/error.h"

namespace zezido::worker {
namespace {

struct Outcome {
  std::optional<Message> reply;
  std::optional<EngineError> error;
  int spawns = 0;
  int lastPid = -1;
};

Outcome call(std::string_view kind, Request request, const CancelToken& cancel = {},
             CallOptions options = {}) {
  Outcome outcome;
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
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

TEST(Worker, NotAWorkerWithoutTheArgument) {
  char program[] = "zezido";
  char other[] = "--serve";
  char* argv[] = {program, other, nullptr};
  EXPECT_FALSE(runIfWorker(2, argv).has_value());
  EXPECT_FALSE(runIfWorker(1, argv).has_value());
}

TEST(Worker, EchoesHeaderAndBuffersOfEverySize) {
  // Empty, tiny and multi-megabyte buffers (larger than any socket buffer) in one request.
  const Bytes empty;
  const Bytes small = pattern(3, 1);
  const Bytes large = pattern(9 * 1024 * 1024 + 7, 2);
  Outcome outcome = call("self-test", Request{"echo", {empty, small, large}});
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
  options.onStarted = [](int pid) { ::kill(pid, SIGKILL); };
  Outcome outcome = call("self-test", Request{"hang", {}}, {}, options);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "Test worker failed.");
}

TEST(Worker, ParallelCallsEachGetTheirOwnReply) {
  constexpr int kCalls = 6;
  std::vector<Outcome> outcomes(kCalls);
  std::vector<Bytes> inputs;
  for (int i = 0; i < kCalls; ++i) inputs.push_back(pattern(300'000 + i, static_cast<std::uint8_t>(i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = call("self-test", Request{"echo", {inputs[i]}}); });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(outcomes[i].reply) << i;
    ASSERT_EQ(outcomes[i].reply->buffers.size(), 1u);
    EXPECT_EQ(outcomes[i].reply->buffers[0], inputs[i]) << i;
  }
}

}  // namespace
}  // namespace zezido::worker
