// Btrfs volumes on loop devices inside the sandbox: sparse image files
// formatted with mkfs.btrfs and mounted through autoclear loop devices, so
// they vanish with the sandbox's mount namespace.
#pragma once

#include <cstddef>
#include <string>

namespace vsk::sandbox {

class Volumes {
 public:
  // Creates count volumes of size_mib each at /volume1, /volume2, ..., each
  // with the .srv directory that drive roots live under. Aborts on failure.
  explicit Volumes(int count, size_t size_mib = 256);
  Volumes(const Volumes&) = delete;
  Volumes& operator=(const Volumes&) = delete;

  // "/volume<i>", counting from 1.
  std::string path(int i) const;
  // Mounts one more btrfs volume at /srv.
  void MountSrv(size_t size_mib = 256);
  int count() const { return count_; }

 private:
  int count_;
};

}  // namespace vsk::sandbox
