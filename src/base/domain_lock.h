// Locks per domain of system files, not per file: whoever rewrites any file
// of a domain holds the domain's lock across the whole read, change, write,
// apply (and rollback), so two requests never interleave their edits.
//
// A domain lock is an in-process mutex (the request workers) plus an
// advisory flock(2) on /run/vsk/<domain>.lock (command-line runs of the
// program, which are other processes). Taken in that order, released in
// reverse. /run/vsk is made with mode 0700 when missing. The lock file's
// descriptor is close-on-exec, so a spawned tool never inherits the lock.
//
// The account files (passwd, shadow, group, gshadow) are also rewritten by
// the shadow tools, which take the shadow suite's own lock; direct rewrites
// take it too (ShadowLock), inside the accounts lock, and release it before
// any shadow tool is spawned.
//
// Errors: "mkdir /run/vsk: ...", "open /run/vsk/<domain>.lock: ...",
// "flock /run/vsk/<domain>.lock: ...", "lckpwdf: ...".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vsk {

enum class Domain { Accounts, Samba, Nfs, Rsync };

inline constexpr char kLockDir[] = "/run/vsk";

// "accounts", "samba", "nfs", "rsync".
std::string_view DomainName(Domain domain);
// kLockDir + "/" + name + ".lock".
std::string DomainLockPath(Domain domain);

// Holds a domain's lock while alive. Move-only; acquiring blocks until both
// the mutex and the file lock are ours.
class DomainLock {
 public:
  [[nodiscard]] static Result<DomainLock> Acquire(Domain domain);

  DomainLock(DomainLock&&) noexcept = default;
  DomainLock& operator=(DomainLock&&) = delete;
  DomainLock(const DomainLock&) = delete;
  DomainLock& operator=(const DomainLock&) = delete;
  ~DomainLock();

  Domain domain() const { return domain_; }

 private:
  DomainLock(Domain domain, std::unique_lock<std::mutex> mutex, UniqueFd file)
      : domain_(domain), mutex_(std::move(mutex)), file_(std::move(file)) {}

  Domain domain_;
  // Declared before file_: members go in reverse, so the file lock is
  // released before the mutex.
  std::unique_lock<std::mutex> mutex_;
  UniqueFd file_;
};

// The shadow suite's lock (lckpwdf), for direct rewrites of the account
// files. It is per process and not reentrant, so it is only handed out to a
// holder of the accounts lock; anything else fails with "lckpwdf: not under
// the accounts lock" and takes nothing. lckpwdf gives up after its own
// timeout (15 s in glibc) and then fails with "lckpwdf: ...".
class ShadowLock {
 public:
  [[nodiscard]] static Result<ShadowLock> Acquire(const DomainLock& accounts);

  ShadowLock(ShadowLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ShadowLock& operator=(ShadowLock&&) = delete;
  ShadowLock(const ShadowLock&) = delete;
  ShadowLock& operator=(const ShadowLock&) = delete;
  ~ShadowLock();

 private:
  ShadowLock() : held_(true) {}
  bool held_;
};

}  // namespace vsk
