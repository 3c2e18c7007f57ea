// Thin wrappers over the system calls the rest of the program uses.
//
// One function per call, named after it. Each returns a Result whose error
// reads "<call> <path>: <lower-case strerror>" and carries the errno as code().
// Calls that take a descriptor also take the name to put in the error (the
// path the descriptor was opened from, or a label like "output pipe").
// Every descriptor created here is close-on-exec; EINTR is retried where the
// call can simply be repeated.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vsk::sys {

// O_CLOEXEC is always added to flags.
[[nodiscard]] Result<UniqueFd> open(const std::string& path, int flags, mode_t mode = 0);
[[nodiscard]] Result<UniqueFd> openat(int dirfd, const std::string& path, int flags,
                                      mode_t mode = 0);

// One read; 0 means end of file.
[[nodiscard]] Result<size_t> read(int fd, std::span<char> buf, std::string_view name);
// One write; may be short. On a non-blocking descriptor EAGAIN comes back as
// an error with that code.
[[nodiscard]] Result<size_t> write(int fd, std::string_view data, std::string_view name);
// Writes everything, looping over short writes.
[[nodiscard]] Result<> write_all(int fd, std::string_view data, std::string_view name);

[[nodiscard]] Result<> fsync(int fd, std::string_view name);
// Closes and reports the result, for descriptors whose close can tell of a
// lost write. The descriptor is gone afterwards whatever the result.
[[nodiscard]] Result<> close(UniqueFd fd, std::string_view name);

[[nodiscard]] Result<struct stat> fstat(int fd, std::string_view name);
[[nodiscard]] Result<struct stat> fstatat(int dirfd, const std::string& path, int flags = 0);
[[nodiscard]] Result<> fchmod(int fd, mode_t mode, std::string_view name);
[[nodiscard]] Result<> fchown(int fd, uid_t uid, gid_t gid, std::string_view name);
[[nodiscard]] Result<> renameat(int olddirfd, const std::string& oldpath, int newdirfd,
                                const std::string& newpath);
[[nodiscard]] Result<> unlinkat(int dirfd, const std::string& path, int flags = 0);

// F_GETFL, F_SETFL, F_DUPFD_CLOEXEC, ...; returns the call's result.
[[nodiscard]] Result<int> fcntl(int fd, int cmd, int arg, std::string_view name);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// O_CLOEXEC is always added to flags.
[[nodiscard]] Result<Pipe> pipe2(int flags = 0);

// Number of ready descriptors; EINTR is retried with the full timeout again,
// which is what callers waiting without a deadline want.
[[nodiscard]] Result<int> poll(std::span<pollfd> fds, int timeout_ms);

// The raw wait status of pid.
[[nodiscard]] Result<int> waitpid(pid_t pid, int options = 0);

// Extended attributes of path (symbolic links followed). getxattr with an
// empty buf asks only for the value's size; otherwise it returns the number
// of bytes placed in buf (ERANGE when buf is too small). Errors read
// "getxattr <path> <name>: ...".
[[nodiscard]] Result<size_t> getxattr(const std::string& path, const std::string& name,
                                      std::span<char> buf);
[[nodiscard]] Result<> setxattr(const std::string& path, const std::string& name,
                                std::string_view value, int flags = 0);

// Fills buf from the kernel's cryptographically secure source, blocking only
// until that source is initialised after boot.
[[nodiscard]] Result<> getrandom(std::span<std::byte> buf);

}  // namespace vsk::sys
