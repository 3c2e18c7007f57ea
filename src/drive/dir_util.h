// Directory, ownership, attribute and mount helpers that both drive
// managers build drives with.
//
// Processes: /bin/chown and /bin/mount, argument vectors only. Errors are
// described per function; command failures carry the command's output.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vsk::drive {

// User and group operands that may reach chown: a name (validate::IsUserName)
// or a numeric id; anything else fails with this.
inline const Sentinel kInvalidOwner{"invalid owner"};

// FS_NOCOW_FL: no copy-on-write, and with it no data checksums.
inline constexpr int kNoCowFlag = 0x800000;

// Creates the directory with mode, runs chown_recursive on it, then sets
// mode again exactly, so the creation mask has no effect. Errors:
// "mkdir <path>: ...", chown's, "chmod <path>: ..."; after a failed chown or
// chmod the new directory is removed again.
[[nodiscard]] Result<> mkdir_owned(const std::string& path, const std::string& user,
                                   const std::string& group, mode_t mode);

// /bin/chown -R -- user[:group] path. An operand that is neither a valid
// name nor a numeric id fails with "\"<operand>\": invalid owner" (cause
// kInvalidOwner) and runs nothing; a failed run with "<path>: <output>".
[[nodiscard]] Result<> chown_recursive(const std::string& path, const std::string& user,
                                       const std::string& group);

// Sets (or clears) the OR of flags in path's inode flags. Errors:
// "open <path>: ...", "ioctl FS_IOC_GETFLAGS <path>: ...",
// "ioctl FS_IOC_SETFLAGS <path>: ...".
[[nodiscard]] Result<> SetAttrs(const std::string& path, std::initializer_list<int> flags);
[[nodiscard]] Result<> UnsetAttrs(const std::string& path, std::initializer_list<int> flags);
// path's inode flags.
[[nodiscard]] Result<int> GetAttrs(const std::string& path);

// /bin/mount --bind source target; failure: "bind mount: <output>".
[[nodiscard]] Result<> bind_mount(const std::string& source, const std::string& target);

// dir joined with a fresh random UUID (36 lower-case characters).
std::string random_path_for(const std::string& dir);

// True when statfs of path succeeds and reports ecryptfs.
bool is_under_ecryptfs(const std::string& path);

// renameat2(RENAME_NOREPLACE): fails with EEXIST when anything, even an
// empty directory, is at target. Error "rename <source> <target>: ...".
[[nodiscard]] Result<> rename_noreplace(const std::string& source, const std::string& target);

// renameat2(RENAME_EXCHANGE): swaps what is at a and at b in one step; both
// must exist. Error "exchange <a> <b>: ...".
[[nodiscard]] Result<> rename_exchange(const std::string& a, const std::string& b);

// Every name in dir but "." and "..", in byte order. Errors
// "open <dir>: ..." and "read <dir>: ..." with the errno as code.
[[nodiscard]] Result<std::vector<std::string>> list_names(const std::string& dir);

}  // namespace vsk::drive
