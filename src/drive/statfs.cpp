/*
 * Reads statfs(2) into the Statfs record and keeps a manager's copy of it behind a mutex, so a Set
 * from WorkspaceInit and reads by other workers do not interleave.
 */
#include "drive/statfs.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

namespace vsk::drive {

Result<Statfs> ReadStatfs(const std::string& path) {
  struct statfs raw{};
  if (::statfs(path.c_str(), &raw) != 0) return fail(Error::from_errno("statfs " + path, errno));
  Statfs st;
  st.type = raw.f_type;
  st.bsize = raw.f_bsize;
  st.blocks = raw.f_blocks;
  st.bfree = raw.f_bfree;
  st.bavail = raw.f_bavail;
  st.files = raw.f_files;
  st.ffree = raw.f_ffree;
  static_assert(sizeof(raw.f_fsid) == sizeof(st.fsid.val));
  // f_fsid is opaque, so its bytes are copied; the static_assert stops the build if its size
  // differs from two 32-bit numbers.
  std::memcpy(st.fsid.val.data(), &raw.f_fsid, sizeof(st.fsid.val));
  st.namelen = raw.f_namelen;
  st.frsize = raw.f_frsize;
  st.flags = raw.f_flags;
  return st;
}

void DefaultFilesystemInfo::Set(const Statfs& st) {
  std::lock_guard lock(mu_);
  st_ = st;
}

Statfs DefaultFilesystemInfo::Get() const {
  std::lock_guard lock(mu_);
  return st_;
}

std::int64_t DefaultFilesystemInfo::Fstype() const {
  std::lock_guard lock(mu_);
  return st_.type;
}

drive::Fsid DefaultFilesystemInfo::Fsid() const {
  std::lock_guard lock(mu_);
  return st_.fsid;
}

}  // namespace vsk::drive
