/*
 * Checks the printed error form and the cancellation contract. A cancel from another thread
 * reaches the token, and repeated cancels run a callback once. A late registration runs at once, a
 * dropped registration never runs, and a default token stays uncancelled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/common/cancel.h"
#include "engine/common/error.h"

namespace zezido {
namespace {

TEST(EngineError, PrintsKindAndMessage) {
  EngineError error("Input has an unsupported or unrecognizable format.");
  EXPECT_EQ(error.printed(), "Error: Input has an unsupported or unrecognizable format.");
  EXPECT_FALSE(error.isAbort());
  try {
    failAborted();
  } catch (const EngineError& abort) {
    EXPECT_EQ(abort.printed(), "AbortError: Cancelled");
    EXPECT_TRUE(abort.isAbort());
  }
}

TEST(Cancel, TokenSeesCancelAndRunsCallbacksOnce) {
  CancelSource source;
  CancelToken token = source.token();
  std::atomic<int> calls{0};
  auto registration = token.onCancel([&] { ++calls; });
  EXPECT_NO_THROW(token.throwIfCancelled());
  std::thread other([&] { source.cancel(); });
  other.join();
  // The second cancel finds the flag already set and must not rerun the callback.
  source.cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(token.cancelled());
  EXPECT_THROW(token.throwIfCancelled(), EngineError);
  // A callback registered after the cancel runs at once.
  auto late = token.onCancel([&] { ++calls; });
  // 2 is the one run from the cancel plus the immediate run of the late callback.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Cancel, DroppedRegistrationDoesNotRun) {
  CancelSource source;
  int calls = 0;
  { auto registration = source.token().onCancel([&] { ++calls; }); }
  // The registration's destructor has already erased the callback, so cancel finds nothing to run.
  source.cancel();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(CancelToken().cancelled());
}

}  // namespace
}  // namespace zezido
