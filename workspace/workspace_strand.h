#pragma once
// The workspace strand: one thread that owns the Workspace and runs posted operations one at a
// time, in arrival order; a small job pool for long work whose results come back to the strand.
//
// Thread rules:
// - post(), call() and the destructor are thread-safe (any thread, e.g. bridge threads).
// - The operations themselves run on the strand thread only; they may call startJob().
// - The change callback runs on the strand thread after every operation that changed the
//   workspace (and once for the first state). It only says that a newer state exists: whoever
//   shows the workspace builds its snapshot (snapshot.h) when it is about to use one, through
//   call(), so a burst of changes costs one snapshot. It must be quick and must not call back
//   into the strand with call() (that would wait for itself).
// - Job work runs on a pool thread and must not touch the Workspace; its result (an applier) is
//   posted back and applied on the strand only if the job's inputs are unchanged and it was not
//   cancelled.
// - The undo deadlines are timers of the strand: it finalizes expired deletions after every
//   operation and when it wakes at the next deadline (times read from the workspace's clock).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/common/cancel.h"
#include "workspace/workspace.h"

namespace zezido::workspace {

class WorkspaceStrand {
 public:
  using Operation = std::function<void(Workspace&)>;
  // Told the workspace's revision after a change.
  using ChangeCallback = std::function<void(std::uint64_t revision)>;
  using WorkspaceFactory = std::function<std::unique_ptr<Workspace>()>;
  // The inputs a job depends on, read on the strand when it starts and again before its result
  // is applied.
  using InputsKey = std::function<std::string(const Workspace&)>;
  // What a job hands back: applied to the workspace on the strand.
  using Applier = std::function<void(Workspace&)>;
  using JobWork = std::function<Applier(const CancelToken&)>;

  // The factory runs on the strand thread, so the workspace is made where it lives.
  WorkspaceStrand(WorkspaceFactory factory, ChangeCallback onChange, int jobThreads = 2);
  // Cancels running jobs, waits for them, closes the workspace on the strand and stops it.
  ~WorkspaceStrand();
  WorkspaceStrand(const WorkspaceStrand&) = delete;
  WorkspaceStrand& operator=(const WorkspaceStrand&) = delete;

  // Queues an operation; ignored once the strand is stopping.
  void post(Operation operation);

  // Runs `function(workspace)` on the strand and waits for its result; exceptions come back to
  // the caller. Never call it from the strand thread itself.
  template <class Function>
  auto call(Function function) -> std::invoke_result_t<Function, Workspace&> {
    using Result = std::invoke_result_t<Function, Workspace&>;
    auto task = std::make_shared<std::packaged_task<Result(Workspace&)>>(std::move(function));
    std::future<Result> result = task->get_future();
    post([task](Workspace& workspace) { (*task)(workspace); });
    return result.get();
  }

  // From an operation on the strand: starts `work` on the job pool. Its applier runs on the
  // strand only when `inputs(workspace)` still equals what it was now and the job was not
  // cancelled. A job with the same `slot` name still running is cancelled first (a newer change
  // replaces older background work). Work that throws is dropped.
  void startJob(const Workspace& workspace, const std::string& slot, InputsKey inputs,
                JobWork work);
  // From the strand: cancels the running job of `slot`, if any; its result is dropped.
  void cancelJob(const std::string& slot);
  // From the strand: trips the cancel token of the running job of `slot`, if any, and keeps the
  // job: its applier still runs when it comes back (and sees the cancellation in its result).
  void interruptJob(const std::string& slot);

  // Adds an observer that runs on the strand after every operation (before the change callback),
  // with the workspace as that operation left it; it may start and cancel jobs. Thread-safe; the
  // observer runs from the next operation on. An observer that throws is ignored for that turn.
  void addObserver(Operation observer);

  // Jobs started and not yet come back to the strand (or cancelled). Thread-safe.
  std::size_t runningJobCount();

  std::thread::id strandThreadId() const noexcept { return strand_.get_id(); }

 private:
  struct Job {
    std::string slot;
    CancelSource cancel;
    bool dropped = false;  // guarded by mutex_: cancelled with its result (cancelJob, shutdown)
  };

  void runStrand(WorkspaceFactory factory);
  void runPool();
  void notifyIfChanged(const Workspace& workspace);

  ChangeCallback onChange_;

  std::mutex mutex_;  // guards the queues, stopping_ and jobs_
  std::condition_variable strandWake_;
  std::condition_variable poolWake_;
  std::deque<Operation> operations_;
  std::deque<std::function<void()>> poolTasks_;
  std::vector<std::shared_ptr<Job>> jobs_;  // running jobs, for cancel by slot and at shutdown
  bool stopping_ = false;
  bool poolStopping_ = false;

  // Strand-only state.
  std::vector<Operation> observers_;
  std::uint64_t notifiedRevision_ = 0;
  bool notified_ = false;

  std::vector<std::thread> pool_;
  std::thread strand_;  // started last, after every member it uses
};

}  // namespace zezido::workspace
