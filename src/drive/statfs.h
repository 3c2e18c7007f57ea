// The statfs record of a filesystem and the manager part that keeps the one
// of its drive root.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "fs/statfs.h"

namespace vsk::drive {

// A filesystem id as statfs reports it: two signed 32-bit numbers. The
// registry keys managers by it, next to their root path.
struct Fsid {
  std::array<std::int32_t, 2> val{};
  bool operator==(const Fsid&) const = default;
};

struct FsidHash {
  size_t operator()(const Fsid& id) const noexcept {
    auto bits = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id.val[0])) << 32) |
                static_cast<std::uint32_t>(id.val[1]);
    return std::hash<std::uint64_t>{}(bits);
  }
};

// The system's statfs result, field for field.
struct Statfs {
  std::int64_t type = 0;
  std::int64_t bsize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bfree = 0;
  std::uint64_t bavail = 0;
  std::uint64_t files = 0;
  std::uint64_t ffree = 0;
  Fsid fsid;
  std::int64_t namelen = 0;
  std::int64_t frsize = 0;
  std::int64_t flags = 0;
};

// statfs(2) of path. Errors read "statfs <path>: <strerror>" and carry the
// errno ("statfs : no such file or directory" for the empty path).
[[nodiscard]] Result<Statfs> ReadStatfs(const std::string& path);

// Size and use of a filesystem in bytes, as the tool layer reads them.
using Usage = fs::Usage;

// The statfs record of a manager's drive root: copied from WithStatfs at
// construction, or stored by WorkspaceInit; all zero until then.
//
// WorkspaceInit may store it while other workers already read the manager
// through the registry, so access is serialised.
class DefaultFilesystemInfo {
 public:
  explicit DefaultFilesystemInfo(std::optional<Statfs> st = std::nullopt)
      : st_(st.value_or(Statfs{})) {}

  void Set(const Statfs& st);
  Statfs Get() const;
  std::int64_t Fstype() const;
  drive::Fsid Fsid() const;

 private:
  mutable std::mutex mu_;
  Statfs st_;
};

}  // namespace vsk::drive
