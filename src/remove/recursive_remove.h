// Removal of large directory trees with periodic filesystem syncs: the work
// behind `vsk rm`, which the btrfs deletion commit runs on a drive that was
// moved aside, possibly holding millions of files.
//
// The tree is walked with descriptor-relative calls only, so no path grows
// with depth and no symbolic link is ever followed: a link is removed as a
// link, its target stays. The walk keeps its own stack on the heap and at
// most 64 directory descriptors open (plus the parent's) whatever the
// depth, so a tree of any depth is removed without exhausting the stack or
// the descriptor table. It never crosses into another mount: a directory inside the tree
// that is a mount point (a bind mount, an encrypted overlay) stops the
// removal with an error naming it, and nothing below it is touched. Btrfs
// subvolumes are not mounts and are removed like any directory.
//
// An entry that is already gone counts as removed: someone else was faster.
// The removal stops at the first other failure; what was removed stays
// removed.
//
// Every removed entry, file or directory, counts once. With sync_every > 0
// the filesystem holding the path's parent directory is synced (syncfs)
// each time that many entries were removed since the last sync, and in any
// case once at the end of a successful removal, so a huge deletion never
// piles up unbounded dirty metadata. A failed sync does not stop the
// removal; it is written to standard error as "Warning: syncfs failed: ...".
//
// Errors:
//   "failed to open parent directory for syncfs: <cause>"
//   "remove path '<path>' failed: <cause>" for everything after that, where
//   the cause of a failure below the top entry is the RemoveFailed link
//   "remove file '<relative path>' failed: <cause>", and the innermost cause
//   one of "stat file failed: ...", "directory failed: ...", "read directory
//   failed: ...", "unlink failed: ..." (carrying the errno), or
//   "<relative path> is a mount point; not crossing into it".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace vsk::remove {

// Removes the file, link or directory tree at path. sync_every <= 0 syncs
// only at the end.
Result<> RecursiveRemoveWithSync(const std::string& path, std::int64_t sync_every);

// Marks the link of an error chain that names the entry a removal stopped
// at; the link right above it reads "remove file '<relative path>' failed".
// Its own text is empty, so it does not show in the error's text.
inline const Sentinel kRemoveFailed{""};

// The path, relative to the removed path and joined with "/", of the entry
// whose removal failed, if err comes from a failure below the top entry.
std::optional<std::string> FailedEntry(const Error& err);

// The removal with the sync step given by the caller instead of syncfs on
// parent_fd (the descriptor of the path's parent directory); for tests that
// watch when syncs happen. A failure of the step is reported as a failed
// syncfs is.
using SyncStep = std::function<Result<>(int parent_fd)>;
Result<> RecursiveRemoveWithSync(const std::string& path, std::int64_t sync_every,
                                 const SyncStep& sync);

}  // namespace vsk::remove
