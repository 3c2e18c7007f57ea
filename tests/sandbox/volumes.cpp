// Btrfs volumes: a sparse image file in the sandbox's /run, formatted by
// mkfs.btrfs while it is still a plain file (so no tool ever holds the loop
// device open), attached to a loop device with LO_FLAGS_AUTOCLEAR, mounted,
// and our descriptor of the device closed. From then on the mount is the
// device's only user: when the mount namespace dies, the kernel unmounts the
// file system, the last close detaches the loop device, and nothing is left
// on the host.
#include "tests/sandbox/volumes.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "base/process.h"
#include "base/unique_fd.h"
#include "tests/sandbox/internal.h"
#include "tests/sandbox/sandbox.h"

namespace vsk::sandbox {
namespace {

constexpr char kImages[] = "/run/vsk-images";
constexpr char kMkfs[] = "/sbin/mkfs.btrfs";

std::string MakeImage(const std::string& name, size_t size_mib) {
  internal::MakePrivateDirs(kImages);
  const std::string image = fmt::format("{}/{}.img", kImages, name);
  UniqueFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) internal::DieErrno("create " + image);
  if (::ftruncate(fd.get(), static_cast<off_t>(size_mib) << 20) != 0)
    internal::DieErrno("size " + image);
  fd.reset();
  auto made = process::RunChecked(kMkfs, {"-q", "-L", name, image});
  if (!made) internal::Die("format {}: {}", image, made.error());
  return image;
}

// A free loop device bound to image, detached by the kernel at its last
// close; returns its path and our descriptor of it.
std::pair<std::string, UniqueFd> AttachLoop(const std::string& image) {
  UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) internal::DieErrno("open " + image);
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) internal::DieErrno("open /dev/loop-control");
  for (int attempt = 0; attempt < 100; ++attempt) {
    int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (n < 0) internal::DieErrno("find a free loop device");
    const std::string device = fmt::format("/dev/loop{}", n);
    UniqueFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop) {
      // A device just added may not have its node in /dev yet.
      if (errno != ENOENT) internal::DieErrno("open " + device);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(file.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(),
                 LO_NAME_SIZE - 1);
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return {device, std::move(loop)};
    // Another process took the device between the two calls: ask again.
    if (errno != EBUSY) internal::DieErrno(fmt::format("attach {} to {}", image, device));
  }
  internal::Die("no free loop device for {}", image);
}

// A second volume on a mount point of this process is a test's mistake; a
// mount the sandbox shadows from outside (a host's own /volume1, the volumes
// of an enclosing sandbox) is simply covered.
void RequireNotMounted(const std::string& mount_point) {
  static std::set<std::string> mounted;
  if (!mounted.insert(mount_point).second) internal::Die("{} is mounted already", mount_point);
}

void MountVolume(const std::string& name, const std::string& mount_point, size_t size_mib) {
  RequireNotMounted(mount_point);
  internal::MakePrivateDirs(mount_point);
  const std::string image = MakeImage(name, size_mib);
  auto [device, loop] = AttachLoop(image);
  if (::mount(device.c_str(), mount_point.c_str(), "btrfs", 0, nullptr) != 0)
    internal::DieErrno(fmt::format("mount {} ({}) on {}", device, image, mount_point));
  // `loop` closes on return: the mount is left as the device's only user.
}

}  // namespace

Volumes::Volumes(int count, size_t size_mib) : count_(count) {
  Require();
  if (count < 0) internal::Die("a negative number of volumes: {}", count);
  for (int i = 1; i <= count; ++i) {
    const std::string mount_point = path(i);
    MountVolume(fmt::format("volume{}", i), mount_point, size_mib);
    const std::string srv = mount_point + "/.srv";
    if (::mkdir(srv.c_str(), 0755) != 0) internal::DieErrno("mkdir " + srv);
  }
}

std::string Volumes::path(int i) const { return fmt::format("/volume{}", i); }

void Volumes::MountSrv(size_t size_mib) {
  Require();
  MountVolume("srv", "/srv", size_mib);
}

}  // namespace vsk::sandbox
