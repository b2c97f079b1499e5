#pragma once
// WorkerPool is the set of threads that run the blocks of every private and global queue: at most
// kMaxThreads of them run blocks at once, started as tasks arrive and no thread is idle; tasks
// beyond them wait in FIFO order for a thread to come free. Idle threads end after a while.
//
// Waits of this library make room. A worker blocked in Semaphore::wait, in Group::wait, or in a
// sync waiting for its turn behind blocks that are themselves blocked so (or behind a suspended
// queue) does not count against kMaxThreads while it waits: the pool may start one more thread
// for the tasks waiting behind it, so that the block that will release it can run. Counting the
// waiting workers the pool has at most kThreadLimit threads, so at most kThreadLimit - 1 (255)
// workers may wait so at once, across the whole process, with a thread still to be had for the
// block that releases them: 255 waiting on a semaphore that a block queued after them signals
// all go on, 256 wait for ever. A fork-join in which every block waits for its children has
// 1 + w + ... + w^(d-1) blocks waiting at once when it is d deep and w wide, so it runs to its end
// two deep up to 254 wide, three deep up to 15 wide (241 waiting), four deep up to 5 wide; a
// wider or deeper one can fill the pool with waiters while the blocks they wait for are still
// queued, and then waits for ever. Once every one of the kThreadLimit threads is blocked so and
// tasks are waiting, the pool says so on standard error, once until every such wait has ended.
// Once waits end, threads beyond kMaxThreads end as they finish their blocks.
//
// Every other wait holds its worker: a lock, a condition variable, I/O, a sync onto the main
// queue, and a sync behind running blocks that are not blocked in a wait of this library (those
// end by themselves). kMaxThreads blocks that each wait so for a block queued after them wait for
// ever. (A sync behind blocks that are queued and not started needs no worker: while the pool is
// saturated it runs them itself, see Queue.cpp.)
// Internal to the dispatch stand-in.
#include <atomic>
#include <cstddef>
#include <functional>

namespace dispatch {

class WorkerPool {
 public:
  // The most threads that run blocks at once, whatever the number of tasks waiting; workers
  // blocked in a wait of this library are not counted.
  static constexpr std::size_t kMaxThreads = 64;
  // The most threads the pool has at once, counting the workers blocked in a wait of this library.
  static constexpr std::size_t kThreadLimit = 4 * kMaxThreads;

  // Marks the calling thread as blocked in a wait of this library for the scope's lifetime (an
  // inner scope on the same thread counts once). On a worker of the pool, the pool may start one
  // more thread while it lasts (see the class comment). Any thread may hold one.
  class BlockedWait {
   public:
    BlockedWait();
    ~BlockedWait();
    BlockedWait(const BlockedWait&) = delete;
    BlockedWait& operator=(const BlockedWait&) = delete;
  };

  // The process-wide pool. It is never destroyed, so that threads still running at exit do not
  // touch a destroyed object.
  static WorkerPool& shared();

  // Whether the thread is in a BlockedWait now, for the calling thread's own flag: a queue reads
  // the flags of the threads that run its blocks. The flag lives as long as its thread.
  static const std::atomic<bool>& blockedFlagOfThisThread();

  // Runs `task` on a worker thread soon. Thread-safe.
  void submit(std::function<void()> task);

  // The worker threads alive now, busy, blocked or idle. Thread-safe.
  std::size_t threadCount() const;
  // The workers blocked in a wait of this library now. Thread-safe.
  std::size_t blockedCount() const;
  // Whether a task submitted now would wait: the pool may start no thread and tasks are waiting
  // already. Thread-safe.
  bool isSaturated() const;

 private:
  WorkerPool() = default;
  void workerLoop();
  void workerBlocked();
  void workerUnblocked();

  struct State;
  State* state_ = nullptr;
};

}  // namespace dispatch
