/*
 * Submit queues each task under mu_, counts it in in_flight_ until it has run, and starts a
 * detached worker only when queued tasks outnumber idle workers and max_threads allows; otherwise
 * it wakes one waiting worker. Workers drain the queue before checking stopping_, so the
 * destructor also waits for queued tasks.
 */
#include "daemon/worker_pool.h"

#include <thread>

namespace vsk::daemon {

WorkerPool::WorkerPool(Limits limits) : limits_(limits) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

bool WorkerPool::Submit(Task task) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || in_flight_ >= limits_.capacity) return false;
    ++in_flight_;
    queue_.push_back(std::move(task));
    // Every idle worker takes one queued task; grow only for the rest.
    if (queue_.size() > idle_ && threads_ < limits_.max_threads) {
      ++threads_;
      spawn = true;
    }
  }
  if (spawn) {
    // The worker uses this; the destructor's wait on threads_ keeps the pool alive.
    std::thread(&WorkerPool::Work, this).detach();
  } else {
    work_cv_.notify_one();
  }
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before counting it done
      lock.lock();
      --in_flight_;
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = work_cv_.wait_for(lock, limits_.idle_timeout,
                                   [this] { return !queue_.empty() || stopping_; });
    --idle_;
    // False only when the timeout passed with no task and no stop.
    if (!woken) break;  // idle for the whole timeout: retire
  }
  --threads_;
  if (threads_ == 0) exit_cv_.notify_all();
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t WorkerPool::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

}  // namespace vsk::daemon
