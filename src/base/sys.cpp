/*
 * Wraps each system call so that a failure comes back as a Result error, built by errno_error from
 * the call's name, the path or label, and errno. Calls that can simply be repeated loop on EINTR.
 * Those that create descriptors add O_CLOEXEC themselves and hand each new descriptor back inside
 * a UniqueFd, so it closes when its owner drops it.
 */
#include "base/sys.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vsk::sys {
namespace {

// err defaults to errno as it stands when this is called. write_all passes EIO instead, because a
// write that takes zero bytes sets no errno. An empty name gives a message naming the call alone,
// as for pipe2 or poll.
Error errno_error(std::string_view call, std::string_view name, int err = errno) {
  return Error::from_errno(name.empty() ? std::string(call) : fmt::format("{} {}", call, name), err);
}

}  // namespace

Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC keeps the descriptor out of any program started later, whatever flags the caller
    // chose.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    // open can be interrupted when it waits, e.g. on a FIFO.
    if (errno != EINTR) return fail(errno_error("open", path));
  }
}

Result<UniqueFd> openat(int dirfd, const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(errno_error("openat", path));
  }
}

Result<size_t> read(int fd, std::span<char> buf, std::string_view name) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(errno_error("read", name));
  }
}

Result<size_t> write(int fd, std::string_view data, std::string_view name) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(errno_error("write", name));
  }
}

Result<> write_all(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    // Example: 10000 bytes taken 4096 at a time leave 5904, then 1808, before the last write
    // empties the view.
    size_t n = TRY(write(fd, data, name));
    // A regular file or blocking pipe never takes zero bytes of a non-empty
    // buffer; guard anyway so a broken device cannot make this spin.
    if (n == 0) return fail(errno_error("write", name, EIO));
    data.remove_prefix(n);
  }
  return {};
}

Result<> fsync(int fd, std::string_view name) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return fail(errno_error("fsync", name));
  }
}

Result<> close(UniqueFd fd, std::string_view name) {
  // No retry on EINTR: Linux has already released the descriptor, and a
  // second close could hit one another thread just opened.
  if (::close(fd.release()) == 0) return {};
  if (errno == EINTR) return {};
  return fail(errno_error("close", name));
}

Result<struct stat> fstat(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error("fstat", name));
  return st;
}

Result<struct stat> fstatat(int dirfd, const std::string& path, int flags) {
  struct stat st {};
  if (::fstatat(dirfd, path.c_str(), &st, flags) != 0) return fail(errno_error("fstatat", path));
  return st;
}

Result<> fchmod(int fd, mode_t mode, std::string_view name) {
  if (::fchmod(fd, mode) != 0) return fail(errno_error("fchmod", name));
  return {};
}

Result<> fchown(int fd, uid_t uid, gid_t gid, std::string_view name) {
  if (::fchown(fd, uid, gid) != 0) return fail(errno_error("fchown", name));
  return {};
}

Result<> renameat(int olddirfd, const std::string& oldpath, int newdirfd,
                  const std::string& newpath) {
  if (::renameat(olddirfd, oldpath.c_str(), newdirfd, newpath.c_str()) != 0)
    return fail(errno_error("renameat", fmt::format("{} {}", oldpath, newpath)));
  return {};
}

Result<> unlinkat(int dirfd, const std::string& path, int flags) {
  if (::unlinkat(dirfd, path.c_str(), flags) != 0) return fail(errno_error("unlinkat", path));
  return {};
}

Result<int> fcntl(int fd, int cmd, int arg, std::string_view name) {
  int r = ::fcntl(fd, cmd, arg);
  if (r < 0) return fail(errno_error("fcntl", name));
  return r;
}

Result<Pipe> pipe2(int flags) {
  int fds[2];
  // fds[0] is the read end and fds[1] the write end, matching the field order of Pipe.
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return fail(errno_error("pipe2", ""));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<int> poll(std::span<pollfd> fds, int timeout_ms) {
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n >= 0) return n;
    if (errno != EINTR) return fail(errno_error("poll", ""));
  }
}

Result<int> waitpid(pid_t pid, int options) {
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, options) >= 0) return status;
    // The error names the pid, as in "waitpid 1234: no child processes".
    if (errno != EINTR) return fail(errno_error("waitpid", std::to_string(pid)));
  }
}

Result<size_t> getxattr(const std::string& path, const std::string& name, std::span<char> buf) {
  ssize_t n =
      ::getxattr(path.c_str(), name.c_str(), buf.empty() ? nullptr : buf.data(), buf.size());
  if (n < 0) return fail(errno_error("getxattr", fmt::format("{} {}", path, name)));
  return static_cast<size_t>(n);
}

Result<> setxattr(const std::string& path, const std::string& name, std::string_view value,
                  int flags) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), flags) != 0)
    return fail(errno_error("setxattr", fmt::format("{} {}", path, name)));
  return {};
}

Result<> getrandom(std::span<std::byte> buf) {
  while (!buf.empty()) {
    // Flags 0 blocks only until the source is initialised. A request can be filled in part, so buf
    // advances past the n bytes received until none remain.
    ssize_t n = ::getrandom(buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("getrandom", ""));
    }
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace vsk::sys
