/*
 * Runs a strand thread that owns the Workspace and performs posted operations one at a time in
 * arrival order, plus a pool of threads for long job work. A job is started from the strand: its
 * work runs on a pool thread, then posts an operation back that applies the result only if the job
 * was not dropped and its inputs key is unchanged. One mutex guards the operation queue, the pool
 * task queue, the job list and both stop flags. Observers and the last reported revision are
 * touched only on the strand. Between operations the strand sleeps until the next pending-deletion
 * deadline and expires due deletions.
 */
#include "workspace/workspace_strand.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace zezido::workspace {

WorkspaceStrand::WorkspaceStrand(WorkspaceFactory factory, ChangeCallback onChange, int jobThreads)
    : onChange_(std::move(onChange)) {
  // At least one pool thread is started even when jobThreads is zero or negative. The strand
  // starts after the pool, so jobs it starts always have threads.
  for (int i = 0; i < std::max(1, jobThreads); ++i) pool_.emplace_back([this] { runPool(); });
  strand_ = std::thread(
      [this, factory = std::move(factory)]() mutable { runStrand(std::move(factory)); });
}

// The pool stops first: every running job is marked dropped and cancelled, and pool threads return
// without running queued tasks. Only then is the strand told to stop, so results posted by
// finished jobs still reach it and are discarded.
WorkspaceStrand::~WorkspaceStrand() {
  {
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<Job>& job : jobs_) {
      job->dropped = true;
      job->cancel.cancel();
    }
    poolStopping_ = true;
  }
  poolWake_.notify_all();
  for (std::thread& thread : pool_) thread.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  strandWake_.notify_all();
  strand_.join();
}

void WorkspaceStrand::post(Operation operation) {
  {
    std::lock_guard lock(mutex_);
    // Once stopping, new operations are ignored. Operations already queued still run, because the
    // strand empties its queue before it honours stopping_.
    if (stopping_) return;
    operations_.push_back(std::move(operation));
  }
  strandWake_.notify_one();
}

void WorkspaceStrand::addObserver(Operation observer) {
  // Registered through post, so observers_ is only ever touched on the strand. The new observer
  // also runs once at once on the current state.
  post([this, observer = std::move(observer)](Workspace& workspace) {
    observers_.push_back(observer);
    observer(workspace);
  });
}

void WorkspaceStrand::startJob(const Workspace& workspace, const std::string& slot,
                               InputsKey inputs, JobWork work) {
  // An older job of the same slot is cancelled before the new one exists, so at most one job per
  // slot is listed in jobs_.
  cancelJob(slot);
  auto job = std::make_shared<Job>();
  job->slot = slot;
  // The key is read now, on the strand. The result is later compared with a fresh read of the same
  // function.
  std::string key = inputs(workspace);
  auto task = [this, job, key = std::move(key), inputs = std::move(inputs),
               work = std::move(work)] {
    Applier applier;
    try {
      applier = work(job->cancel.token());
    } catch (...) {
      // A throw, including the cancel thrown by throwIfCancelled, leaves no applier. The job still
      // posts back so that it is removed from jobs_.
      applier = nullptr;  // failed or cancelled work leaves nothing behind
    }
    post([this, job, key, inputs, applier = std::move(applier)](Workspace& target) {
      bool dropped = false;
      {
        std::lock_guard lock(mutex_);
        // The job leaves jobs_ only when its result reaches the strand. Until then runningJobCount
        // still counts it. If cancelJob already removed it, this erase does nothing.
        std::erase(jobs_, job);
        dropped = job->dropped;
      }
      // Three ways to discard the result: the work failed, the job was cancelled with its result,
      // or the inputs changed. For example, a key "inputs" read at start against "newer change"
      // now skips the applier.
      if (!applier || dropped || inputs(target) != key) return;
      applier(target);
    });
  };
  {
    std::lock_guard lock(mutex_);
    // During shutdown the job is neither listed nor queued, so its work never runs.
    if (poolStopping_) return;
    jobs_.push_back(job);
    poolTasks_.push_back(std::move(task));
  }
  poolWake_.notify_one();
}

void WorkspaceStrand::cancelJob(const std::string& slot) {
  std::lock_guard lock(mutex_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if ((*it)->slot == slot) {
      (*it)->dropped = true;
      (*it)->cancel.cancel();
      // Removal here makes runningJobCount drop at once. The work may still finish later, but its
      // posted result sees dropped and is ignored.
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkspaceStrand::interruptJob(const std::string& slot) {
  std::lock_guard lock(mutex_);
  for (const std::shared_ptr<Job>& job : jobs_) {
    // The token is tripped, but the job stays listed and is not dropped, so its applier still runs
    // if the inputs key matches.
    if (job->slot == slot) job->cancel.cancel();
  }
}

std::size_t WorkspaceStrand::runningJobCount() {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void WorkspaceStrand::runPool() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      poolWake_.wait(lock, [this] { return poolStopping_ || !poolTasks_.empty(); });
      // Tasks still queued are abandoned; their jobs were already cancelled and marked dropped by
      // the destructor.
      if (poolStopping_) return;  // queued tasks were cancelled with their jobs
      task = std::move(poolTasks_.front());
      poolTasks_.pop_front();
    }
    task();
  }
}

void WorkspaceStrand::notifyIfChanged(const Workspace& workspace) {
  // notified_ makes the first state be reported even when its revision equals the initial
  // notifiedRevision_ of 0.
  if (notified_ && workspace.revision() == notifiedRevision_) return;
  notified_ = true;
  notifiedRevision_ = workspace.revision();
  if (!onChange_) return;
  try {
    // The callback gets the revision that was just recorded, so a throw still counts as reported.
    onChange_(notifiedRevision_);
  } catch (...) {
    // A subscriber's failure must not stop the strand; the next change tells it again.
  }
}

void WorkspaceStrand::runStrand(WorkspaceFactory factory) {
  // The factory runs on this thread, so the workspace is created, used, closed and destroyed on
  // the strand.
  std::unique_ptr<Workspace> workspace = factory();
  notifyIfChanged(*workspace);
  for (;;) {
    Operation operation;
    bool stop = false;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (!operations_.empty()) {
          operation = std::move(operations_.front());
          operations_.pop_front();
          break;
        }
        if (stopping_) {
          stop = true;
          break;
        }
        // With no pending deletion, the strand sleeps until post or the destructor notifies it.
        const std::optional<std::int64_t> deadline = workspace->nextDeletionDeadlineMs();
        if (!deadline) {
          strandWake_.wait(lock);
          continue;
        }
        // The remaining time is read from the workspace's own clock but waited in real
        // milliseconds. A post wakes the wait early and the loop checks the queue and the deadline
        // again.
        const std::int64_t waitMs = *deadline - workspace->clock().nowMs();
        // The loop leaves with no operation, so this turn only expires deletions, runs the
        // observers and reports.
        if (waitMs <= 0) break;  // a deadline is due: expire below
        strandWake_.wait_for(lock, std::chrono::milliseconds(waitMs));
      }
    }
    if (stop) break;
    // A deadline that passed is honoured before the next operation (an Undo after it finds
    // nothing to undo).
    workspace->expireDeletions();
    // The operation is empty when the strand woke only for a deadline.
    if (operation) {
      try {
        operation(*workspace);
      } catch (...) {
        // post() has no one to answer; call() captures its own exceptions.
      }
    }
    // A second expiry catches deadlines that passed while the operation ran, before observers see
    // the state.
    workspace->expireDeletions();
    for (const Operation& observer : observers_) {
      try {
        observer(*workspace);
      } catch (...) {
        // An observer's failure leaves the workspace as the operation left it.
      }
    }
    // Observers come first, so changes they make are covered by the same report.
    notifyIfChanged(*workspace);
  }
  // Close runs on the strand after the last operation. The final state is reported before the
  // workspace is destroyed.
  workspace->close();
  notifyIfChanged(*workspace);
  workspace.reset();
}

}  // namespace zezido::workspace
