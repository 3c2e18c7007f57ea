/*
 * Tests WorkerPool: a full pool refuses a task at once, and threads grow up to max_threads with
 * the rest queued. Idle workers retire after idle_timeout and are started again for new work, and
 * the destructor waits for a task that is running. Eventually polls for an outcome instead of
 * sleeping a fixed time.
 */
#include "daemon/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace vsk::daemon {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 10 s; tests wait on outcomes, never on durations.
template <typename F>
bool Eventually(F cond) {
  // 1000 polls 10 ms apart, then one last check after the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(WorkerPool, FullPoolRefusesAtOnce) {
  std::latch release(1);
  // With one thread and capacity 2, the running task and the queued one fill the pool, so capacity
  // counts both.
  WorkerPool pool({.capacity = 2, .max_threads = 1});
  EXPECT_TRUE(pool.Submit([&] { release.wait(); }));
  EXPECT_TRUE(pool.Submit([&] { release.wait(); }));  // queued behind the first
  EXPECT_FALSE(pool.Submit([] {}));
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return pool.in_flight() == 0; }));
  EXPECT_TRUE(pool.Submit([] {})) << "room again once tasks finish";
}

TEST(WorkerPool, GrowsToTheCapAndQueuesTheRest) {
  std::latch release(1);
  std::atomic<int> done = 0;
  WorkerPool pool({.max_threads = 3});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit([&] {
    release.wait();
    ++done;
  }));
  // All tasks block on the latch, so the pool reaches its cap of 3 threads and the other 7 tasks
  // wait in the queue.
  EXPECT_EQ(pool.threads(), 3u);
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return done == 10; }));
}

TEST(WorkerPool, IdleWorkersRetireAndComeBack) {
  WorkerPool pool({.idle_timeout = 20ms});
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(Eventually([&] { return done == 4 && pool.threads() == 0; }));
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(Eventually([&] { return done == 5; }));
}

TEST(WorkerPool, DestructorWaitsForRunningTasks) {
  std::atomic<bool> finished = false;
  std::latch started(1);
  {
    WorkerPool pool;
    ASSERT_TRUE(pool.Submit([&] {
      started.count_down();
      std::this_thread::sleep_for(50ms);
      finished = true;
    }));
    // Waiting here makes the pool leave scope while the task is running, not while it is still
    // queued.
    started.wait();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vsk::daemon
