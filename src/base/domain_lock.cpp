/*
 * Takes a domain's lock in two layers: a per-domain mutex for the threads of this process, then an
 * exclusive flock on the domain's file for other processes. Both go into a DomainLock, whose
 * member order releases them in reverse. ShadowLock wraps lckpwdf and only checks that its caller
 * holds the accounts lock.
 */
#include "base/domain_lock.h"

#include <fcntl.h>
#include <shadow.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/sys.h"

namespace vsk {

namespace {

std::mutex& mutex_of(Domain domain) {
  // Four slots, one for each of the four Domain enumerators, indexed by the enumerator's value.
  static std::mutex mutexes[4];
  return mutexes[static_cast<int>(domain)];
}

Result<> ensure_lock_dir() {
  if (::mkdir(kLockDir, 0700) == 0 || errno == EEXIST) return {};
  return fail(Error::from_errno(std::string("mkdir ") + kLockDir, errno));
}

}  // namespace

std::string_view DomainName(Domain domain) {
  switch (domain) {
    case Domain::Accounts:
      return "accounts";
    case Domain::Samba:
      return "samba";
    case Domain::Nfs:
      return "nfs";
    case Domain::Rsync:
      return "rsync";
  }
  return "unknown";
}

std::string DomainLockPath(Domain domain) {
  return std::string(kLockDir) + "/" + std::string(DomainName(domain)) + ".lock";
}

Result<DomainLock> DomainLock::Acquire(Domain domain) {
  // The mutex comes first; if any later step fails, held unlocks it on the way out.
  std::unique_lock<std::mutex> held(mutex_of(domain));
  TRY(ensure_lock_dir());
  const std::string path = DomainLockPath(domain);
  // O_NOFOLLOW: the directory is root's, but a planted link must not make
  // us create or lock a file elsewhere.
  auto file = TRY(sys::open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::from_errno("flock " + path, errno));
  }
  return DomainLock(domain, std::move(held), std::move(file));
}

DomainLock::~DomainLock() {
  // A moved-from guard holds neither.
  if (file_) ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

Result<ShadowLock> ShadowLock::Acquire(const DomainLock& accounts) {
  if (accounts.domain() != Domain::Accounts) return fail("lckpwdf: not under the accounts lock");
  // Cleared first so that a failing lckpwdf which leaves errno untouched reports EAGAIN rather
  // than a stale value.
  errno = 0;
  if (::lckpwdf() != 0) return fail(Error::from_errno("lckpwdf", errno ? errno : EAGAIN));
  return ShadowLock();
}

ShadowLock::~ShadowLock() {
  if (held_) ::ulckpwdf();
}

}  // namespace vsk
