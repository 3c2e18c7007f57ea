// The per-domain locks exclude other threads and other processes; runs in the
// sandbox because it creates /run/vsk and takes the shadow suite's lock on
// the private /etc.
#include "base/domain_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace vsk {
namespace {

// Runs probe in a forked child and answers its exit status (0 or 1).
int in_child(const std::function<bool()>& probe) {
  // The child runs probe and leaves through _exit, so it skips the parent's atexit handlers and
  // gtest teardown; a child that dies from a signal makes the result -1, which no expectation here
  // accepts.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(probe() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// flock locks belong to the open file description, so this fresh open in the child contends with
// the parent's guard even though fork also copied the parent's descriptors.
bool child_can_flock(Domain d) {
  const int fd = ::open(DomainLockPath(d).c_str(), O_RDWR | O_CLOEXEC);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Takes a POSIX record lock on the whole file, because the zeroed l_start and l_len cover every
// byte; such locks belong to the process, so F_SETLK fails only on a lock held by another process.
bool child_can_lock_shadow() {
  const int fd = ::open("/etc/.pwd.lock", O_RDWR | O_CLOEXEC);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
}

class DomainLockTest : public ::testing::Test {
 protected:
  void SetUp() override { sandbox::Require(); }
};

TEST_F(DomainLockTest, ThreadsTakeTurns) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  // fetch_add answers the previous count, so any nonzero value means the other thread was inside
  // while this one held the same domain lock; the yield widens that window.
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      auto lock = DomainLock::Acquire(Domain::Samba);
      ASSERT_TRUE(lock) << lock.error();
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_FALSE(overlap);
}

TEST_F(DomainLockTest, OtherProcessesWaitForTheFileLock) {
  struct Case {
    const char* label;
    Domain held;
    Domain probed;
    bool child_gets_it;
  };
  // child_gets_it is whether the forked child's nonblocking flock on probed should succeed while
  // held is locked: only a different domain is free.
  const Case cases[] = {
      {"same domain", Domain::Accounts, Domain::Accounts, false},
      {"other domain", Domain::Accounts, Domain::Nfs, true},
      {"rsync", Domain::Rsync, Domain::Rsync, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto lock = DomainLock::Acquire(c.held);
      ASSERT_TRUE(lock) << lock.error();
      if (c.probed != c.held) {
        // The probed domain's file must exist for the child to open it.
        { auto other = DomainLock::Acquire(c.probed); ASSERT_TRUE(other); }
      }
      EXPECT_EQ(in_child([&] { return child_can_flock(c.probed); }), c.child_gets_it ? 0 : 1);
    }
    // Released with the guard.
    EXPECT_EQ(in_child([&] { return child_can_flock(c.probed); }), 0);
  }
  // After all cases the lock directory must have exactly mode 0700, with no set-id or sticky bits.
  struct stat st {};
  ASSERT_EQ(::stat(kLockDir, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DomainLockTest, ShadowLockNeedsTheAccountsLockAndExcludesOthers) {
  {
    auto samba = DomainLock::Acquire(Domain::Samba);
    ASSERT_TRUE(samba);
    // ShadowLock::Acquire takes the guard of a domain lock and refuses the Samba guard, with the
    // text checked next.
    auto refused = ShadowLock::Acquire(*samba);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "lckpwdf: not under the accounts lock");
  }
  {
    auto accounts = DomainLock::Acquire(Domain::Accounts);
    ASSERT_TRUE(accounts) << accounts.error();
    auto shadow = ShadowLock::Acquire(*accounts);
    ASSERT_TRUE(shadow) << shadow.error();
    // While the shadow lock is held the child's record lock fails (1); once both guards leave
    // scope it succeeds (0).
    EXPECT_EQ(in_child(child_can_lock_shadow), 1);
  }
  EXPECT_EQ(in_child(child_can_lock_shadow), 0);
}

}  // namespace
}  // namespace vsk
