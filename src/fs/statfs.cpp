#include "fs/statfs.h"

#include <sys/vfs.h>

#include <cerrno>

namespace vsk::fs {

Result<Usage> Statfs(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::from_errno(path, errno));
  const auto bsize = static_cast<int64_t>(st.f_bsize);
  // bavail never exceeds blocks on a sane filesystem; clamp so that a
  // strange one cannot make "used" negative.
  const auto unavailable = st.f_blocks > st.f_bavail ? st.f_blocks - st.f_bavail : 0;
  return Usage{
      .total = static_cast<int64_t>(st.f_blocks) * bsize,
      .used = static_cast<int64_t>(unavailable) * bsize,
  };
}

}  // namespace vsk::fs
