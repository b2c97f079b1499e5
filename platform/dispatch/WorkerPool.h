#pragma once
// WorkerPool is the set of threads that run the blocks of every private and global queue: at most
// kMaxThreads of them, started as tasks arrive and no thread is idle; tasks beyond them wait in
// FIFO order for a thread to come free. Idle threads end after a while. A block that waits for its
// turn on a queue (sync, performAndWait) while the pool is saturated runs the queue's blocks ahead
// of it itself (see Queue.cpp), so waits of that kind never need a thread of the pool to make
// progress.
// Internal to the dispatch stand-in.
#include <cstddef>
#include <functional>

namespace dispatch {

class WorkerPool {
 public:
  // The most threads the pool runs at once, whatever the number of tasks waiting.
  static constexpr std::size_t kMaxThreads = 64;

  // The process-wide pool. It is never destroyed, so that threads still running at exit do not
  // touch a destroyed object.
  static WorkerPool& shared();

  // Runs `task` on a worker thread soon. Thread-safe.
  void submit(std::function<void()> task);

  // The worker threads alive now, busy or idle. Thread-safe.
  std::size_t threadCount() const;
  // Whether a task submitted now would wait: every thread the bound allows is busy and tasks are
  // waiting already. Thread-safe.
  bool isSaturated() const;

 private:
  WorkerPool() = default;
  void workerLoop();

  struct State;
  State* state_ = nullptr;
};

}  // namespace dispatch
