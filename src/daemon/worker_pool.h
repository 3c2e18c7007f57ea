// An elastic pool of worker threads for request handlers.
//
// Handlers block on external programs and file systems, so the pool grows a
// thread whenever a task arrives and no worker is idle, up to max_threads;
// beyond that tasks queue. Submission never blocks: when capacity tasks are
// queued or running, Submit refuses at once. Workers idle for idle_timeout
// retire. The destructor waits for running tasks to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vsk::daemon {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  struct Limits {
    size_t capacity = 262144;
    size_t max_threads = 256;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  };

  WorkerPool() : WorkerPool(Limits{}) {}
  explicit WorkerPool(Limits limits);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False if the pool is full; the task is then dropped.
  bool Submit(Task task);

  size_t threads() const;
  size_t in_flight() const;

 private:
  void Work();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<Task> queue_;
  size_t in_flight_ = 0;  // queued plus running
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vsk::daemon
