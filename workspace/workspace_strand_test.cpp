/*
 * Checks the workspace strand end to end: ordered operations and change reports, exceptions
 * carried back by call(), job results kept or dropped by inputs key, slot and cancellation, and
 * deletion expiry and shutdown. Each strand is built over fake sources, a counting media registry
 * and a fake clock. Change reports are collected under a mutex because the callback runs on the
 * strand thread. Jobs are held on a promise gate so that the strand changes can be ordered before
 * their results come back.
 */
#include "workspace/workspace_strand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "engine/common/error.h"
#include "engine/mp3/tone_wav.h"
#include "workspace/intake_runner.h"
#include "workspace/snapshot.h"
#include "workspace/test_fakes.h"

namespace zezido::workspace {
namespace {

using testing::FakeClock;
using testing::FakeSources;

class StrandTest : public ::testing::Test {
 protected:
  // Both lambdas capture the fixture, so the fakes must outlive the strand. Members are destroyed
  // after the local unique_ptr in each case.
  std::unique_ptr<WorkspaceStrand> makeStrand() {
    return std::make_unique<WorkspaceStrand>(
        [this] {
          WorkspaceServices services;
          services.sources = &sources_;
          services.media = &media_;
          services.clock = &clock_;
          return std::make_unique<Workspace>(services);
        },
        [this](std::uint64_t revision) {
          // The callback runs on the strand thread while the checks read revisions_ from this
          // thread, hence the lock.
          std::lock_guard lock(mutex_);
          revisions_.push_back(revision);
        });
  }
  // Waits until every started job has come back to the strand.
  static void settleJobs(WorkspaceStrand& strand) {
    // Each call is a round trip that flushes operations queued before it. The loop waits until
    // every job's result has reached the strand or been cancelled.
    while (strand.call([](Workspace&) { return 0; }), strand.runningJobCount() > 0) {
      std::this_thread::yield();
    }
    // One more round trip runs any operation posted just before the count reached zero.
    strand.call([](Workspace&) { return 0; });
  }

  FakeSources sources_;
  CountingMediaRegistry media_;
  FakeClock clock_;
  std::mutex mutex_;
  std::vector<std::uint64_t> revisions_;
};

TEST_F(StrandTest, RunsOperationsInOrderAndReportsEveryChange) {
  auto strand = makeStrand();
  for (int i = 0; i < 20; ++i) {
    strand->post([i](Workspace& workspace) { workspace.setMessage(std::to_string(i)); });
  }
  // The snapshot is built when someone asks, on the strand, from the newest state.
  EXPECT_EQ(strand->call(
                [](Workspace& workspace) { return snapshotJson(workspace); })["state"]["message"],
            "19");
  // Every change was reported, with a revision that only grows; a call that changes nothing
  // reports nothing new.
  std::size_t reported = 0;
  {
    std::lock_guard lock(mutex_);
    reported = revisions_.size();
    // 21 reports: one for the first state, then one for each of the 20 setMessage operations.
    EXPECT_EQ(reported, 21u);  // the first state, then one per operation
    EXPECT_TRUE(std::is_sorted(revisions_.begin(), revisions_.end()));
    // adjacent_find finds no neighbours that are equal, so no revision was reported twice.
    EXPECT_EQ(std::adjacent_find(revisions_.begin(), revisions_.end()), revisions_.end());
  }
  strand->call([](Workspace& workspace) { return workspace.items().size(); });
  std::lock_guard lock(mutex_);
  // A read-only call leaves the revision unchanged, so notifyIfChanged adds nothing.
  EXPECT_EQ(revisions_.size(), reported);
}

TEST_F(StrandTest, CallPassesFailuresBack) {
  auto strand = makeStrand();
  // undoDeletion with nothing pending throws EngineError on the strand. The packaged_task stores
  // the exception and result.get() throws it here.
  EXPECT_THROW(strand->call([](Workspace& workspace) { workspace.undoDeletion(); }), EngineError);
  EXPECT_FALSE(strand->call([](Workspace& workspace) { return workspace.busy(); }));
}

TEST_F(StrandTest, JobResultsApplyOnlyWhileTheirInputsAreUnchanged) {
  auto strand = makeStrand();
  struct Case {
    const char* label;
    bool changeInputs;
    bool expectApplied;
  };
  // The same strand is reused for both cases; each case first puts back the message "inputs" and
  // the tab "Trim".
  for (const Case c : {Case{"unchanged", false, true}, Case{"changed", true, false}}) {
    SCOPED_TRACE(c.label);
    strand->call([](Workspace& workspace) {
      workspace.setMessage("inputs");
      workspace.setTab("Trim");
      return 0;
    });
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    WorkspaceStrand* self = strand.get();
    // The inputs key is the message. The gate keeps the work waiting on a pool thread so that a
    // change can land before its result returns.
    strand->call([self, opened](Workspace& workspace) {
      self->startJob(
          workspace, "estimate", [](const Workspace& w) { return w.message(); },
          [opened](const CancelToken&) -> WorkspaceStrand::Applier {
            opened.wait();
            return [](Workspace& w) { w.setTab("Estimated"); };
          });
      return 0;
    });
    if (c.changeInputs) {
      strand->call([](Workspace& workspace) {
        // The key is now "newer change", not "inputs", so the applier that would set "Estimated"
        // is skipped.
        workspace.setMessage("newer change");
        return 0;
      });
    }
    gate.set_value();
    settleJobs(*strand);
    const std::string tab = strand->call([](Workspace& workspace) { return workspace.tab(); });
    EXPECT_EQ(tab, c.expectApplied ? "Estimated" : "Trim");
  }
}

TEST_F(StrandTest, ANewerJobInTheSameSlotCancelsTheOlderOne) {
  auto strand = makeStrand();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  WorkspaceStrand* self = strand.get();
  auto start = [&](const std::string& tab) {
    strand->call([self, opened, tab](Workspace& workspace) {
      self->startJob(
          workspace, "preview", [](const Workspace&) { return std::string("same inputs"); },
          [opened, tab](const CancelToken& cancel) -> WorkspaceStrand::Applier {
            opened.wait();
            cancel.throwIfCancelled();
            return [tab](Workspace& w) { w.setTab(tab); };
          });
      return 0;
    });
  };
  start("First");
  // Starting "Second" in the same slot cancels "First". When the gate opens, the first work throws
  // from throwIfCancelled and leaves no applier, and it is also marked dropped.
  start("Second");
  gate.set_value();
  settleJobs(*strand);
  EXPECT_EQ(strand->call([](Workspace& workspace) { return workspace.tab(); }), "Second");
}

// A job's own token is its one cancel source: cancelJob drops the job with its result, while
// interruptJob trips the same token and lets the result come back (an export records "Cancelled").
TEST_F(StrandTest, AnInterruptedJobSeesItsCancelAndItsResultStillApplies) {
  struct Case {
    const char* label;
    void (WorkspaceStrand::*stop)(const std::string&);
    std::string expectedTab;
  };
  for (const Case& c : {Case{"interrupt", &WorkspaceStrand::interruptJob, "Saw the cancel"},
                        Case{"cancel", &WorkspaceStrand::cancelJob, "Trim"}}) {
    SCOPED_TRACE(c.label);
    auto strand = makeStrand();
    std::promise<void> started;
    std::future<void> running = started.get_future();
    WorkspaceStrand* self = strand.get();
    strand->call([self, &started](Workspace& workspace) {
      self->startJob(
          workspace, "export", [](const Workspace&) { return std::string(); },
          [&started](const CancelToken& token) -> WorkspaceStrand::Applier {
            // The work says it is running, then spins until its own token trips. Only then can the
            // stop be sent, so both cases stop a job that is truly running.
            started.set_value();
            while (!token.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return [](Workspace& w) { w.setTab("Saw the cancel"); };
          });
    });
    running.wait();
    // The member pointer picks interruptJob or cancelJob. After interruptJob the result applies
    // and sets "Saw the cancel". After cancelJob it is dropped and the tab stays "Trim".
    strand->call([&c, self](Workspace&) { (self->*c.stop)("export"); });
    settleJobs(*strand);
    EXPECT_EQ(strand->call([](Workspace& workspace) { return workspace.tab(); }), c.expectedTab);
  }
}

TEST_F(StrandTest, ExpiresDeletionsByTheWorkspaceClockAndClosesOnShutdown) {
  sources_.files["t1"] =
      shareBytes(mp3::makeToneWav("a.wav", 1, 8000, mp3::ToneShape::kTone).bytes);
  sources_.files["t2"] =
      shareBytes(mp3::makeToneWav("b.wav", 1, 8000, mp3::ToneShape::kTone).bytes);
  auto strand = makeStrand();
  addHostFilesOffStrand(*strand, sources_, {{"t1", "a.wav"}, {"t2", "b.wav"}}, CancelToken());
  strand->call([](Workspace& workspace) {
    workspace.removeItem(workspace.items().front().id);
    return 0;
  });
  EXPECT_FALSE(sources_.wasReleased("t1"));
  // Advancing the fake clock does not wake the strand by itself. The next call's operation wakes
  // it, and the due deletion expires before that operation runs.
  clock_.now += kUndoWindowMs;
  const std::size_t pending =
      strand->call([](Workspace& workspace) { return workspace.pendingDeletions().size(); });
  EXPECT_EQ(pending, 0u);
  EXPECT_TRUE(sources_.wasReleased("t1"));
  EXPECT_FALSE(sources_.wasReleased("t2"));
  // Destroying the strand closes the workspace, which releases the remaining source and withdraws
  // every media handle.
  strand.reset();
  EXPECT_TRUE(sources_.wasReleased("t2"));
  EXPECT_EQ(media_.liveCount(), 0u);
}

}  // namespace
}  // namespace zezido::workspace
