/*
 * Wraps Linux system calls and two external commands (/bin/chown and /bin/mount) into
 * Result-returning helpers for building drive directories. Ownership operands are checked by
 * check_owner before any process runs. mkdir_owned creates the directory, runs chown_recursive on
 * it, then applies chmod, and removes the directory again if either later step fails. SetAttrs and
 * UnsetAttrs share change_attrs, which reads the current inode flags and writes back a modified
 * word. The remaining helpers do atomic renames and return sorted directory listings.
 */
#include "drive/dir_util.h"

#include "base/validate.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <re2/re2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/process.h"
#include "base/sys.h"
#include "drive/layout.h"
#include "drive/path.h"
#include "drive/statfs.h"

namespace vsk::drive {

namespace {

// Strips only trailing newlines and spaces so command output ends cleanly inside an error message:
// "denied \n" becomes "denied".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Accepts one to ten ASCII digits: "1000" passes, while "" and "12a" fail.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<> check_owner(const std::string& operand) {
  // The user and the group both pass through here, so a rejected operand stops the call before
  // chown is started.
  if (validate::IsUserName(operand) || all_digits(operand)) return {};
  return fail(Error(kInvalidOwner).wrap("\"" + operand + "\""));
}

// The flags word of FS_IOC_GETFLAGS/SETFLAGS is an int in the kernel,
// whatever the macro's declared type says.
Result<> change_attrs(const std::string& path, int set, int clear) {
  auto fd = TRY(sys::open(path, O_RDONLY | O_NONBLOCK));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
    return fail(Error::from_errno("ioctl FS_IOC_GETFLAGS " + path, errno));
  // Read-modify-write: bits named in neither set nor clear keep their current values, and clear is
  // applied last, so a bit in both ends cleared. With flags 0x10, set 0x800000 and clear 0, the
  // result is 0x800010.
  flags = (flags | set) & ~clear;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)
    return fail(Error::from_errno("ioctl FS_IOC_SETFLAGS " + path, errno));
  return {};
}

int combine(std::initializer_list<int> flags) {
  int all = 0;
  for (int f : flags) all |= f;
  return all;
}

}  // namespace

Result<> mkdir_owned(const std::string& path, const std::string& user, const std::string& group,
                     mode_t mode) {
  // The creation mask may reduce mode here, so the later chmod sets it exactly.
  if (::mkdir(path.c_str(), mode) != 0) return fail(Error::from_errno("mkdir " + path, errno));
  auto owned = chown_recursive(path, user, group);
  // chmod runs only after chown has succeeded.
  if (owned && ::chmod(path.c_str(), mode) != 0)
    owned = fail(Error::from_errno("chmod " + path, errno));
  // A directory left with the wrong owner would pass every later "does it
  // exist" check and never be repaired.
  if (!owned) ::rmdir(path.c_str());
  return owned;
}

Result<> chown_recursive(const std::string& path, const std::string& user,
                         const std::string& group) {
  TRY(check_owner(user));
  std::string owner = user;
  if (!group.empty()) {
    TRY(check_owner(group));
    owner += ":" + group;
  }
  // "--" ends option parsing, so a path beginning with '-' is not read as an option.
  auto done = TRY(process::Run("/bin/chown", {"-R", "--", owner, path}));
  if (!done.success()) return fail(Error(path + ": " + trimmed(done.output), done.exit_code));
  return {};
}

Result<> SetAttrs(const std::string& path, std::initializer_list<int> flags) {
  return change_attrs(path, combine(flags), 0);
}

Result<> UnsetAttrs(const std::string& path, std::initializer_list<int> flags) {
  return change_attrs(path, 0, combine(flags));
}

Result<int> GetAttrs(const std::string& path) {
  auto fd = TRY(sys::open(path, O_RDONLY | O_NONBLOCK));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
    return fail(Error::from_errno("ioctl FS_IOC_GETFLAGS " + path, errno));
  return flags;
}

Result<> bind_mount(const std::string& source, const std::string& target) {
  auto done = TRY(process::Run("/bin/mount", {"--bind", source, target}));
  if (!done.success()) return fail(Error("bind mount: " + trimmed(done.output), done.exit_code));
  return {};
}

std::string random_path_for(const std::string& dir) {
  uuid_t id;
  uuid_generate_random(id);
  // Holds 36 characters plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return path::Join(dir, std::string_view(text));
}

bool is_under_ecryptfs(const std::string& path) {
  auto st = ReadStatfs(path);
  // A failed statfs counts as not being under ecryptfs.
  return st && st->type == kEcryptfsMagic;
}

Result<> rename_noreplace(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return fail(Error::from_errno("rename " + source + " " + target, errno));
  return {};
}

Result<> rename_exchange(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return fail(Error::from_errno("exchange " + a + " " + b, errno));
  return {};
}

Result<std::vector<std::string>> list_names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(Error::from_errno("open " + dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so only a changed errno tells the two
  // apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // errno is saved before closedir, which may overwrite it.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(Error::from_errno("read " + dir, err));
  // readdir order depends on the filesystem, so sorting gives callers a stable byte order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vsk::drive
