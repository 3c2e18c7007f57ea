#include "remove/recursive_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/sys.h"
#include "base/unique_fd.h"

namespace vsk::remove {
namespace {

// The size of one directory read, as the kernel's own readers use.
constexpr size_t kDirentBufferSize = 16384;

// Directory descriptors held along the current path. Beyond this depth the
// shallowest one is closed and reopened through ".." when the walk climbs
// back to it, so a tree of any depth stays far below the descriptor limit
// (a 100000-deep tree would otherwise need 100000 descriptors), while real
// trees, which are much shallower, never pay for a reopen.
constexpr size_t kMaxOpenLevels = 64;

// The containing "directory" of the top entry: the path's parent, which is
// outside the tree, so failures there are not wrapped with a relative path.
constexpr size_t kTop = std::numeric_limits<size_t>::max();

constexpr std::string_view kRemoveFilePrefix = "remove file '";
constexpr std::string_view kRemoveFileSuffix = "' failed";

// What tells one directory from another: device and inode to recognise a
// directory reopened through "..", the mount to stay inside one. Btrfs
// subvolumes have a device of their own but the mount of their parent, so
// only the mount id tells a mount point.
struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t mnt = 0;
  bool operator==(const Identity&) const = default;
};

Result<Identity> IdentityOf(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &stx) != 0)
    return fail(Error::from_errno("statx", errno));
  // Kernels before 5.8 cannot say which mount a file is on; refusing is
  // the only way to be sure not to cross one.
  if ((stx.stx_mask & STATX_MNT_ID) == 0) return fail("statx: the kernel reports no mount id");
  return Identity{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, stx.stx_mnt_id};
}

// The descriptor of a directory, or -1 with errno set.
int OpenDirectory(int dirfd, const char* name) {
  for (;;) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// 0 or the errno of unlinkat.
int Unlink(int dirfd, const char* name, int flags) {
  for (;;) {
    if (::unlinkat(dirfd, name, flags) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// 0 or the errno of fstatat, which never follows a link here.
int StatNoFollow(int dirfd, const char* name, struct stat& st) {
  for (;;) {
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// One removal. The walk keeps an explicit stack of the directories it is
// inside (frames_), each with the names read from it; the names of all of
// them live in one arena that grows and shrinks with the stack, so a deep
// walk costs no allocation per level once the arena has grown.
class Remover {
 public:
  Remover(const std::string& path, int parent_fd, const Identity& parent, std::int64_t sync_every,
          const SyncStep& sync)
      : path_(path),
        parent_fd_(parent_fd),
        mnt_(parent.mnt),
        sync_every_(sync_every),
        sync_(sync) {}

  Result<> RemoveTop(const std::string& name) {
    top_name_ = name;
    TRY(RemoveEntry(kTop, parent_fd_, top_name_.c_str(), DT_UNKNOWN, kNoName));
    return Walk();
  }

  void Sync() {
    if (auto done = sync_(parent_fd_); !done)
      std::fprintf(stderr, "Warning: syncfs failed: %s\n", done.error().text().c_str());
  }

 private:
  static constexpr size_t kNoName = std::numeric_limits<size_t>::max();

  struct Name {
    size_t offset;  // into arena_, NUL-terminated there
    unsigned char type;
  };

  struct Frame {
    UniqueFd fd;  // invalid while closed to save descriptors
    Identity id;
    size_t self;  // index in names_ of this directory's own name; kNoName for the top
    size_t first, next;
    size_t arena_mark;
  };

  const char* NameAt(size_t i) const { return arena_.data() + names_[i].offset; }
  const char* FrameName(size_t k) const {
    return k == 0 ? top_name_.c_str() : NameAt(frames_[k].self);
  }

  // The path of the entry leaf of the directory at depth k, relative to the
  // top path; the top entry's is the path as given.
  std::string RelPath(size_t k, const char* leaf) const {
    if (k == kTop) return path_;
    std::string rel;
    for (size_t j = 1; j <= k; ++j) {
      rel += NameAt(frames_[j].self);
      rel += '/';
    }
    rel += leaf;
    return rel;
  }

  // The failure of entry leaf of the directory at depth k, as the caller
  // sees it: wrapped with the entry's relative path unless it is the top.
  Error At(Error cause, size_t k, const char* leaf) const {
    if (k == kTop) return cause;
    return std::move(cause)
        .wrap(kRemoveFailed)
        .wrap(fmt::format("{}{}{}", kRemoveFilePrefix, RelPath(k, leaf), kRemoveFileSuffix));
  }

  void Count() {
    if (sync_every_ > 0 && ++count_ >= sync_every_) {
      count_ = 0;
      Sync();
    }
  }

  // Removes entry name of dirfd, the directory at depth k. A directory is
  // only opened and pushed here; the walk empties and removes it.
  Result<> RemoveEntry(size_t k, int dirfd, const char* name, unsigned char type, size_t self) {
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (int err = StatNoFollow(dirfd, name, st); err != 0) {
        if (err == ENOENT) return {};
        return fail(At(Error::from_errno("stat file failed", err), k, name));
      }
      type = IFTODT(st.st_mode);
    }
    if (type != DT_DIR) {
      int err = Unlink(dirfd, name, 0);
      // Replaced by a directory since it was listed.
      if (err != EISDIR) return Removed(err, k, name);
    }
    int fd = OpenDirectory(dirfd, name);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return {};
      // Listed as a directory but now a file or a symbolic link: remove
      // that, and never follow it.
      if (err == ENOTDIR || err == ELOOP) return Removed(Unlink(dirfd, name, 0), k, name);
      return fail(At(Error::from_errno("directory failed", err), k, name));
    }
    UniqueFd dir(fd);
    auto id = IdentityOf(fd);
    if (!id) return fail(At(std::move(id).error().wrap("directory failed"), k, name));
    if (id->mnt != mnt_)
      return fail(
          At(Error(fmt::format("{} is a mount point; not crossing into it", RelPath(k, name))), k,
             name));
    return Push(std::move(dir), *id, self, k);
  }

  // Ends the removal of one entry with the errno of its unlinkat.
  Result<> Removed(int err, size_t k, const char* name) {
    if (err != 0 && err != ENOENT)
      return fail(At(Error::from_errno("unlink failed", err), k, name));
    Count();
    return {};
  }

  Result<> Push(UniqueFd dir, const Identity& id, size_t self, size_t k) {
    if (frames_.size() - first_open_ >= kMaxOpenLevels) frames_[first_open_++].fd.reset();
    Frame& f = frames_.emplace_back();
    f.fd = std::move(dir);
    f.id = id;
    f.self = self;
    f.first = f.next = names_.size();
    f.arena_mark = arena_.size();
    if (int err = ReadNames(f.fd.get()); err != 0) {
      // The directory is the entry that failed, in its parent at depth k.
      // Its name by index: reading may have moved the arena.
      return fail(
          At(Error::from_errno("read directory failed", err), k, FrameName(frames_.size() - 1)));
    }
    return {};
  }

  // Appends every name of the directory but "." and "..", in the order the
  // kernel returns them; 0 or the errno of getdents64.
  int ReadNames(int fd) {
    for (;;) {
      ssize_t n = ::getdents64(fd, buffer_, sizeof buffer_);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (size_t pos = 0; pos < static_cast<size_t>(n);) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buffer_ + pos);
        pos += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        names_.push_back({arena_.size(), d->d_type});
        arena_.append(name, std::strlen(name) + 1);
      }
    }
  }

  Result<> Walk() {
    while (!frames_.empty()) {
      const size_t k = frames_.size() - 1;
      Frame& f = frames_[k];
      if (f.next == names_.size()) {
        TRY(Leave());
        continue;
      }
      const size_t i = f.next++;
      TRY(RemoveEntry(k, f.fd.get(), NameAt(i), names_[i].type, i));
    }
    return {};
  }

  // Removes the emptied directory on top of the stack from its parent.
  Result<> Leave() {
    const size_t k = frames_.size() - 1;
    const size_t up = k == 0 ? kTop : k - 1;
    if (k > 0 && first_open_ == k) TRY(ReopenParent());
    const int parent_fd = k == 0 ? parent_fd_ : frames_[k - 1].fd.get();
    // The name lives in the parent's part of the arena, which stays.
    const char* name = FrameName(k);
    Frame& f = frames_.back();
    f.fd.reset();
    names_.resize(f.first);
    arena_.resize(f.arena_mark);
    int err = Unlink(parent_fd, name, AT_REMOVEDIR);
    if (err != 0 && err != ENOENT)
      return fail(At(Error::from_errno("unlink failed", err), up, name));
    frames_.pop_back();
    Count();
    return {};
  }

  // Opens again the closed parent of the top frame through "..", which is
  // only the same directory if nobody moved the child meanwhile; anything
  // else would have us remove a name from a directory outside the tree.
  Result<> ReopenParent() {
    const size_t k = frames_.size() - 1;
    auto failed = [&](Error cause) { return fail(At(std::move(cause), k - 1, FrameName(k))); };
    int fd = OpenDirectory(frames_[k].fd.get(), "..");
    if (fd < 0) return failed(Error::from_errno("reopen parent directory failed", errno));
    UniqueFd parent(fd);
    auto id = IdentityOf(fd);
    if (!id) return failed(std::move(id).error().wrap("reopen parent directory failed"));
    if (*id != frames_[k - 1].id)
      return failed(Error("directory was moved during removal; its parent is no longer the same"));
    frames_[k - 1].fd = std::move(parent);
    first_open_ = k - 1;
    return {};
  }

  const std::string& path_;
  const int parent_fd_;
  const std::uint64_t mnt_;
  const std::int64_t sync_every_;
  const SyncStep& sync_;
  std::int64_t count_ = 0;
  std::string top_name_;

  std::vector<Frame> frames_;
  size_t first_open_ = 0;  // frames_ below this index have their descriptor closed
  std::vector<Name> names_;
  std::string arena_;
  alignas(8) char buffer_[kDirentBufferSize];
};

Result<> SyncFs(int fd) {
  if (::syncfs(fd) != 0) return fail(Error(errno_text(errno), errno));
  return {};
}

}  // namespace

Result<> RecursiveRemoveWithSync(const std::string& path, std::int64_t sync_every,
                                 const SyncStep& sync) {
  // Split as the kernel resolves the path, so "a/b/" names b in a. The
  // root and "." or ".." would have us empty a directory we were never
  // asked to remove (or the whole system): refused.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto refuse = [&](std::string_view why) {
    return fail(Error(std::string(why)).wrap(fmt::format("remove path '{}' failed", path)));
  };
  if (p.empty()) return refuse("empty path");
  if (p == "/") return refuse("refusing to remove the root directory");
  const size_t slash = p.rfind('/');
  const std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  const std::string parent = slash == std::string_view::npos ? "."
                             : slash == 0                    ? "/"
                                                             : std::string(p.substr(0, slash));
  if (name == "." || name == "..") return refuse("refusing to remove '.' or '..'");

  auto parent_fd = sys::open(parent, O_RDONLY | O_DIRECTORY);
  if (!parent_fd)
    return fail(std::move(parent_fd).error().wrap("failed to open parent directory for syncfs"));

  auto done = [&]() -> Result<> {
    Identity id = TRY(IdentityOf(parent_fd->get()));
    // The remover holds a 16 KiB buffer and the walk's state: not for the stack.
    auto remover = std::make_unique<Remover>(path, parent_fd->get(), id, sync_every, sync);
    TRY(remover->RemoveTop(name));
    remover->Sync();
    return {};
  }();
  if (!done)
    return fail(std::move(done).error().wrap(fmt::format("remove path '{}' failed", path)));
  return {};
}

Result<> RecursiveRemoveWithSync(const std::string& path, std::int64_t sync_every) {
  return RecursiveRemoveWithSync(path, sync_every, SyncFs);
}

std::optional<std::string> FailedEntry(const Error& err) {
  for (const Error* e = &err; e->cause(); e = e->cause()) {
    if (e->cause()->sentinel() != &kRemoveFailed) continue;
    std::string_view what = e->what();
    if (!what.starts_with(kRemoveFilePrefix) || !what.ends_with(kRemoveFileSuffix)) continue;
    what.remove_prefix(kRemoveFilePrefix.size());
    what.remove_suffix(kRemoveFileSuffix.size());
    return std::string(what);
  }
  return std::nullopt;
}

}  // namespace vsk::remove
