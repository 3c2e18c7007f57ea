// The disposable appliance.
//
// A test needs real absolute paths that the host lacks (/volume1, /data,
// /var/nfs, /usr/sbin/zfs, /usr/sbin/vsk) and must be free to write /etc,
// /var and the rest, while nothing it does may reach the host; a mount point
// has to exist before anything can be mounted on it, and creating one on the
// host is exactly what is not allowed. So Enter() builds a root of its own
// and pivots into it, in a private mount namespace:
//
//   /                 overlayfs: the host's root file system as the lower
//                     layer, a tmpfs as the upper one. Whatever is created or
//                     changed below / lands in the tmpfs: the mount points
//                     /volumeN, /data, /var/nfs; the files fakes are bound
//                     over when the host has no such program; anything a tool
//                     writes to /var, /home or /root.
//   other host mounts each its own overlay in the same way; read-only binds
//                     of read-only mounts, of mounted files and of file
//                     systems overlayfs refuses
//   /proc, /dev       the host's, bound recursively: the kernel's interfaces,
//                     and loop devices appear in /dev; /dev/shm a fresh tmpfs
//   /sys              a fresh sysfs (this network namespace's view), with
//                     cgroup2 at /sys/fs/cgroup
//   /etc              a tmpfs holding a copy of the host's /etc: one plain
//                     directory, so rename() works everywhere in it, even over
//                     files a container bind-mounts there (/etc/hosts)
//   /run, /tmp, /var/lib/samba, /var/nfs, /data
//                     empty tmpfs
//   source and build trees
//                     the host's, read-write at their own paths: tests find
//                     the built programs and the fakes, and what scripts write
//                     under build/ (logs, pid files) reaches the developer
//
// Overlays on single directories (/var, /usr/sbin) would need one for every
// missing path and leave the rest of the root writable through to the host;
// a tmpfs root made of bind mounts of the host's top-level directories would
// share everything beneath them. The overlay root makes every write outside
// the two project trees private by construction.
//
// Every mount the sandbox makes has the source name "vsk-sandbox"; the
// guard that lets it create a missing directory or file checks for that name
// on the file system it would write to (RequirePrivateDir).
//
// The network namespace has only lo, brought up here; the test servers and
// the daemon's abstract socket live there. UTS and IPC namespaces keep the
// host name and System V IPC the host's.
//
// Each sandbox has a cgroup of its own: a fresh child "vsk-sandbox-<pid>" of
// the cgroup the test started in, in the host's cgroup2 hierarchy (found in
// mountinfo; /sys/fs/cgroup/unified on hybrid machines). The process moves
// into it, then a cgroup namespace makes it the root of the cgroup2 view at
// /sys/fs/cgroup, where the appliance's idle group (kIdleCgroup) is created.
// Concurrent tests (ctest -j) so never see each other's groups. The kernel's
// tree is the host's, though: a cleaner process left outside removes the
// directories when the sandbox's last process is gone (see "The private
// cgroup" below). A machine without a writable cgroup2 gets a namespace
// rooted at the test's own cgroup and no appliance groups.
//
// The host sees the sandbox's processes, and /proc/<pid>/root of a process
// outside (the test runner) shows the host's tree to tests that check it
// stayed unchanged.
#include "tests/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"
#include "tests/sandbox/internal.h"

#ifndef VSK_SOURCE_DIR
#error "VSK_SOURCE_DIR must name the source tree"
#endif
#ifndef VSK_BUILD_DIR
#error "VSK_BUILD_DIR must name the build tree"
#endif
#ifndef VSK_BINARY
#error "VSK_BINARY must name the built vsk program"
#endif

namespace vsk::sandbox {

namespace {

// A fake and one absolute path the daemon runs the real program by. Adding
// a fake is one line here; a fake that is not (yet) in the source tree is
// skipped, and an executable in fakes/ without a line aborts Enter(), so a
// forgotten line cannot let the real program run.
struct Fake {
  const char* tool;
  const char* path;
};
constexpr Fake kFakes[] = {
    {"systemctl", "/usr/bin/systemctl"},
    {"systemctl", "/bin/systemctl"},
    {"dpkg-query", "/usr/bin/dpkg-query"},
};

constexpr char kFakesDir[] = VSK_SOURCE_DIR "/tests/sandbox/fakes";
constexpr char kVskPath[] = "/usr/sbin/vsk";
constexpr char kCgroupMount[] = "/sys/fs/cgroup";

// The source name of every mount made here.
constexpr char kSource[] = "vsk-sandbox";
// Scratch space while the new root is put together; covers the host's /tmp
// in this namespace only, and goes away with the old root.
constexpr char kStage[] = "/tmp";
constexpr char kNewRoot[] = "/tmp/root";

// Host paths that Enter() replaces or binds as a whole; host mounts below
// them are not shadowed one by one.
constexpr const char* kReplaced[] = {"/proc", "/dev", "/sys", "/etc", "/run", "/tmp"};

// Empty private state directories of the appliance.
constexpr const char* kStateDirs[] = {"/var/lib/samba", "/var/nfs", "/data"};

bool IsUnder(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

struct MountEntry {
  dev_t dev = 0;
  // The directory of the file system that is mounted (a bind's source).
  std::string root;
  std::string target;
  std::string fstype;
  std::string source;
  bool read_only = false;
};

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
        octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<MountEntry> ReadMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) internal::DieErrno("open /proc/self/mountinfo");
  std::vector<MountEntry> mounts;
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root target options [optional...] - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, devno, root, target, options, field;
    fields >> id >> parent >> devno >> root >> target >> options;
    while (fields >> field && field != "-") {
    }
    MountEntry m;
    fields >> m.fstype >> m.source;
    unsigned major_no = 0, minor_no = 0;
    if (std::sscanf(devno.c_str(), "%u:%u", &major_no, &minor_no) != 2)
      internal::Die("unreadable line in /proc/self/mountinfo: {}", line);
    m.dev = makedev(major_no, minor_no);
    m.root = Unescape(root);
    m.target = Unescape(target);
    m.read_only = ("," + options + ",").find(",ro,") != std::string::npos;
    m.source = Unescape(m.source);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

void Mount(const std::string& source, const std::string& target, const char* fstype,
           unsigned long flags, const std::string& data = {}) {
  if (::mount(source.c_str(), target.c_str(), fstype, flags,
              data.empty() ? nullptr : data.c_str()) != 0) {
    internal::DieErrno(fmt::format("mount {} on {}", fstype ? fstype : source, target));
  }
}

// Binds source over target, read-only.
void BindReadOnly(const std::string& source, const std::string& target) {
  Mount(source, target, nullptr, MS_BIND);
  Mount("", target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY);
}

void Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) internal::DieErrno("mkdir " + path);
  // The umask must not narrow what the appliance's directories allow.
  if (::chmod(path.c_str(), mode) != 0) internal::DieErrno("chmod " + path);
}

std::string Canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) internal::DieErrno("resolve " + path);
  std::string out(real);
  std::free(real);
  return out;
}

UniqueFd OpenPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) internal::DieErrno("open " + path);
  return UniqueFd(fd);
}

std::string FdPath(const UniqueFd& fd) { return fmt::format("/proc/self/fd/{}", fd.get()); }

std::string MountNamespace() {
  char buf[64];
  ssize_t n = ::readlink("/proc/self/ns/mnt", buf, sizeof buf);
  if (n <= 0) internal::DieErrno("readlink /proc/self/ns/mnt");
  return std::string(buf, static_cast<size_t>(n));
}

void RequireOneThread() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) internal::DieErrno("open /proc/self/task");
  int threads = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++threads;
  }
  ::closedir(dir);
  // unshare(CLONE_NEWNS) refuses a process whose threads share its root and
  // working directory; say why instead of the bare EINVAL.
  if (threads != 1)
    internal::Die("Enter() must run before any thread starts; {} threads run", threads);
}

// Mounts an overlay of lower (upper layer in a fresh directory of the stage)
// on target; returns the errno of a refusal, 0 on success.
int Overlay(const std::string& lower, const std::string& target) {
  static int layers = 0;
  std::string layer = fmt::format("{}/layer{}", kStage, layers++);
  Mkdir(layer, 0700);
  Mkdir(layer + "/upper", 0755);
  Mkdir(layer + "/work", 0700);
  std::string data =
      fmt::format("lowerdir={},upperdir={}/upper,workdir={}/work", lower, layer, layer);
  if (::mount(kSource, target.c_str(), "overlay", 0, data.c_str()) != 0) return errno;
  return 0;
}

// Copy-on-write views of every host mount that nothing else covers,
// parents before children.
void ShadowHostMounts(std::vector<MountEntry> mounts) {
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(mounts.begin(), mounts.end(), [&](const MountEntry& a, const MountEntry& b) {
    return depth(a.target) < depth(b.target);
  });
  std::set<std::string> done;
  for (const auto& m : mounts) {
    if (m.target == "/") continue;
    if (std::any_of(std::begin(kReplaced), std::end(kReplaced),
                    [&](const char* dir) { return IsUnder(m.target, dir); }))
      continue;
    if (!done.insert(m.target).second) continue;
    const std::string target = kNewRoot + m.target;
    struct stat st{};
    if (::stat(m.target.c_str(), &st) != 0) internal::DieErrno("stat " + m.target);
    // Nothing can be written to a read-only mount or through a bound file
    // either way; they need no layer of their own.
    if (m.read_only || !S_ISDIR(st.st_mode)) {
      BindReadOnly(m.target, target);
      continue;
    }
    UniqueFd lower = OpenPath(m.target);
    int err = Overlay(FdPath(lower), target);
    if (err == 0) continue;
    std::fprintf(stderr, "vsk sandbox: %s (%s) is read-only inside: overlay refused it: %s\n",
                 m.target.c_str(), m.fstype.c_str(), errno_text(err).c_str());
    BindReadOnly(m.target, target);
  }
}

void CopyMetadata(int fd, const struct stat& st, const std::string& path) {
  // Owner first: chown clears the set-id bits that fchmod then restores.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) internal::DieErrno("chown " + path);
  if (::fchmod(fd, st.st_mode & 07777) != 0) internal::DieErrno("chmod " + path);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) internal::DieErrno("set times of " + path);
}

// Copies the tree below src into dst: directories, regular files and
// symbolic links with their modes, owners and times. Sockets, fifos and
// device nodes have no place in a copy of /etc and are left out; hard links
// become separate files.
void CopyTree(int src, int dst, const std::string& where) {
  int listing = ::openat(src, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) internal::DieErrno("open " + where);
  DIR* dir = ::fdopendir(listing);
  if (!dir) internal::DieErrno("open " + where);
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = where + "/" + name;
    struct stat st{};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      internal::DieErrno("stat " + path);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dst, name.c_str(), 0700) != 0) internal::DieErrno("mkdir copy of " + path);
      UniqueFd from(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      UniqueFd to(::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!from || !to) internal::DieErrno("open " + path);
      CopyTree(from.get(), to.get(), path);
      CopyMetadata(to.get(), st, path);
    } else if (S_ISREG(st.st_mode)) {
      UniqueFd from(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!from) internal::DieErrno("open " + path);
      UniqueFd to(
          ::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!to) internal::DieErrno("create copy of " + path);
      for (;;) {
        ssize_t n = ::sendfile(to.get(), from.get(), nullptr, 1 << 20);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          internal::DieErrno("copy " + path);
        }
      }
      CopyMetadata(to.get(), st, path);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlinkat(src, name.c_str(), target.data(), target.size());
      if (n < 0) internal::DieErrno("readlink " + path);
      target.resize(static_cast<size_t>(n));
      if (::symlinkat(target.c_str(), dst, name.c_str()) != 0)
        internal::DieErrno("symlink copy of " + path);
      if (::fchownat(dst, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        internal::DieErrno("chown copy of " + path);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      if (::utimensat(dst, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        internal::DieErrno("set times of copy of " + path);
    }
  }
  ::closedir(dir);
}

// /etc as a tmpfs holding a copy of the host's.
void MountEtc(const UniqueFd& host_etc) {
  struct stat st{};
  if (::fstat(host_etc.get(), &st) != 0) internal::DieErrno("stat /etc");
  const std::string target = std::string(kNewRoot) + "/etc";
  Mount(kSource, target, "tmpfs", 0,
        fmt::format("mode={:04o},uid={},gid={}", st.st_mode & 07777, st.st_uid, st.st_gid));
  UniqueFd from(::openat(host_etc.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from || !to) internal::DieErrno("open /etc for copying");
  CopyTree(from.get(), to.get(), "/etc");
}

// Binds source over target (read-only), creating target in the sandbox's
// own layer when the host has no such file. A target reached through a
// symbolic link (/bin/systemctl with /bin -> usr/bin) is bound where the
// link leads, once.
void BindOver(const std::string& source, const std::string& target,
              std::set<std::string>& bound) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  internal::MakePrivateDirs(dir);
  const std::string real_dir = Canonical(dir);
  std::string real = (real_dir == "/" ? "" : real_dir) + target.substr(slash);
  struct stat st{};
  if (::lstat(real.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) real = Canonical(real);
  } else if (errno == ENOENT) {
    internal::RequirePrivateDir(real_dir, "create " + real);
    UniqueFd fd(::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    if (!fd) internal::DieErrno("create " + real);
  } else {
    internal::DieErrno("stat " + real);
  }
  if (!bound.insert(real).second) return;
  BindReadOnly(source, real);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void BindFakes() {
  Mkdir(kFakeState, 0755);
  std::set<std::string> tools;
  std::set<std::string> bound;
  for (const auto& fake : kFakes) {
    tools.insert(fake.tool);
    const std::string source = std::string(kFakesDir) + "/" + fake.tool;
    if (!IsExecutableFile(source)) continue;
    BindOver(source, fake.path, bound);
    const std::string state = std::string(kFakeState) + "/" + fake.tool;
    if (::access(state.c_str(), F_OK) != 0) Mkdir(state, 0755);
  }
  DIR* dir = ::opendir(kFakesDir);
  if (!dir) internal::DieErrno(fmt::format("open {}", kFakesDir));
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name[0] == '.' || tools.contains(name)) continue;
    if (IsExecutableFile(std::string(kFakesDir) + "/" + name)) {
      internal::Die("fake {} has no line in the fake table of tests/sandbox/sandbox.cpp", name);
    }
  }
  ::closedir(dir);
  BindOver(VSK_BINARY, kVskPath, bound);
}

void LoopbackUp() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) internal::DieErrno("socket for lo");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) internal::DieErrno("get flags of lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) internal::DieErrno("bring lo up");
}

// The marker names this mount namespace, so a copy of it (an /etc copied
// from inside a sandbox, a process that left the namespace) proves nothing.
void WriteMarker() {
  UniqueFd fd(::open(kMarker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) internal::DieErrno(fmt::format("create {}", kMarker));
  const std::string content = MountNamespace() + "\n";
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    internal::DieErrno(fmt::format("write {}", kMarker));
}

std::vector<pid_t> ProcessesInNamespace(const std::string& ns, pid_t except) {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == except) continue;
    char buf[64];
    // Fails for zombies and processes gone meanwhile: neither holds the
    // namespace any more.
    ssize_t n = ::readlink(fmt::format("/proc/{}/ns/mnt", pid).c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == ns)
      pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

// The private cgroup.
//
// Every sandbox runs in a cgroup of its own, made as a child of the cgroup
// the test started in, so that what one test creates in its cgroup view
// (the appliance's slices, groups a test removes or adds) is not what a
// concurrent test sees. The directories are in the kernel's one tree, which
// the host shares: they must go again when the sandbox ends, however it
// ends (a test may crash or be killed by a timeout). A cleaner process,
// started before anything moves, stays outside in the parent cgroup and the
// host's namespaces; it waits for end of file on a pipe whose write end
// (close-on-exec) only the sandbox's own processes hold, then kills what is
// left in the private cgroup and removes its directories bottom-up (a cgroup
// directory can be removed only once it holds no process and no child).

// Moved into the private cgroup, and where the cleaner looks for stragglers.
constexpr char kCgroupProcs[] = "cgroup.procs";

// The host directory of the cgroup this process is in, under a writable
// cgroup2 mount, if there is one.
std::optional<std::string> OwnCgroupDir() {
  auto self = internal::ReadFile("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::string path;
  std::istringstream lines(*self);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) path = line.substr(3);
  }
  if (path.empty() || path[0] != '/') return std::nullopt;
  for (const auto& m : ReadMountInfo()) {
    // A mount of a cgroup outside our cgroup namespace has a root like
    // "/../.."; it does not hold our cgroup.
    if (m.fstype != "cgroup2" || m.read_only || !IsUnder(path, m.root)) continue;
    std::string dir = m.target + (m.root == "/" ? path : path.substr(m.root.size()));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (::access((dir + "/" + kCgroupProcs).c_str(), W_OK) == 0) return dir;
  }
  return std::nullopt;
}

bool WriteSmallFile(const std::string& path, const std::string& content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd &&
         ::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
}

std::vector<std::string> Subdirectories(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (e->d_type == DT_DIR && name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// SIGKILL to every process in the cgroup tree. cgroup.kill (Linux 5.14)
// does it at once and catches processes forking meanwhile; without it, one
// by one from cgroup.procs.
void KillCgroup(const std::string& dir) {
  if (WriteSmallFile(dir + "/cgroup.kill", "1")) return;
  if (auto procs = internal::ReadFile(dir + "/" + kCgroupProcs)) {
    std::istringstream pids(*procs);
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
  }
  for (const auto& sub : Subdirectories(dir)) KillCgroup(dir + "/" + sub);
}

// rmdir of the tree below dir and of dir; the errno of the last failure, 0
// once dir is gone.
int RemoveCgroupTree(const std::string& dir) {
  for (const auto& sub : Subdirectories(dir)) RemoveCgroupTree(dir + "/" + sub);
  if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

[[noreturn]] void RunCgroupCleaner(int done_fd, const std::string& dir) {
  using namespace std::chrono_literals;
  char byte;
  for (;;) {
    ssize_t n = ::read(done_fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  // Killed processes leave their cgroup a moment after the signal.
  int err = 0;
  for (int attempt = 0; attempt < 500; ++attempt) {
    KillCgroup(dir);
    if ((err = RemoveCgroupTree(dir)) == 0) ::_exit(0);
    std::this_thread::sleep_for(20ms);
  }
  std::fprintf(stderr, "vsk sandbox: cannot remove cgroup %s: %s\n", dir.c_str(),
               errno_text(err).c_str());
  ::_exit(1);
}

// Starts the cleaner of dir: a grandchild, so that this process gets no
// child it did not start itself, in a session of its own, so that the
// terminal's signals for the test leave it alone.
void StartCgroupCleaner(const std::string& dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) internal::DieErrno("pipe for the cgroup cleaner");
  UniqueFd done_read(fds[0]), done_write(fds[1]);
  const pid_t middle = ::fork();
  if (middle < 0) internal::DieErrno("fork the cgroup cleaner");
  if (middle == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    done_write.reset();
    // Nothing of the test's but standard error: a pipe the test runner
    // reads to its end is held no longer than the cleaning takes.
    const int rd = done_read.get();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    if (rd > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(rd) - 1, 0);
    ::close_range(static_cast<unsigned>(rd) + 1, ~0u, 0);
    RunCgroupCleaner(rd, dir);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The write end is never closed here: the kernel closes it once the
  // process has ended. Closed any earlier (by a destructor at exit), the
  // cleaner would kill the process while it still flushes its output.
  (void)done_write.release();
}

// Makes a fresh child of our cgroup and moves this process into it; returns
// its host directory, or nothing when this machine has no cgroup2 we may
// write (the cgroup namespace is then rooted at our cgroup as it is).
std::optional<std::string> EnterPrivateCgroup() {
  const auto parent = OwnCgroupDir();
  if (!parent) {
    std::fprintf(stderr, "vsk sandbox: no writable cgroup2 hierarchy; no private cgroup and no "
                         "appliance cgroups\n");
    return std::nullopt;
  }
  std::string dir;
  for (int i = 0;; ++i) {
    // A name left by a sandbox whose cleaner is still at work is not ours.
    dir = i == 0 ? fmt::format("{}/vsk-sandbox-{}", *parent, ::getpid())
                 : fmt::format("{}/vsk-sandbox-{}.{}", *parent, ::getpid(), i);
    if (::mkdir(dir.c_str(), 0755) == 0) break;
    if (errno != EEXIST || i == 100) {
      std::fprintf(stderr, "vsk sandbox: no private cgroup: mkdir %s: %s\n", dir.c_str(),
                   errno_text(errno).c_str());
      return std::nullopt;
    }
  }
  // Started first: it must stay in the parent, and it removes the directory
  // even if moving in fails.
  StartCgroupCleaner(dir);
  if (!WriteSmallFile(dir + "/" + kCgroupProcs, std::to_string(::getpid()))) {
    std::fprintf(stderr, "vsk sandbox: no private cgroup: move into %s: %s\n", dir.c_str(),
                 errno_text(errno).c_str());
    return std::nullopt;
  }
  return dir;
}

// The directories of the appliance's predefined cgroups, below the private
// root (mounted at kCgroupMount).
void MakeApplianceCgroups() {
  const std::string_view idle = kIdleCgroup;
  for (size_t slash = std::strlen(kCgroupMount); slash != std::string_view::npos;) {
    slash = idle.find('/', slash + 1);
    const std::string dir(idle.substr(0, slash));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) internal::DieErrno("mkdir " + dir);
  }
}

}  // namespace

namespace internal {

void Die(std::string_view what) {
  std::fprintf(stderr, "vsk sandbox: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void DieErrno(std::string_view what, int err) { Die("{}: {}", what, errno_text(err)); }

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void RequirePrivateDir(const std::string& dir, std::string_view purpose) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) DieErrno("stat " + dir);
  for (const auto& m : ReadMountInfo()) {
    if (m.dev == st.st_dev && m.source == kSource) return;
  }
  Die("refusing to {}: {} is not on a file system of the sandbox", purpose, dir);
}

void MakePrivateDirs(const std::string& path) {
  if (path.empty() || path[0] != '/') Die("not an absolute path: {}", path);
  std::string parent = "/";
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next > pos) {
      const std::string prefix = path.substr(0, next);
      struct stat st{};
      if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) Die("{} is not a directory", prefix);
      } else if (errno == ENOENT) {
        RequirePrivateDir(parent, "create " + prefix);
        Mkdir(prefix, 0755);
      } else {
        DieErrno("stat " + prefix);
      }
      parent = prefix;
    }
    pos = next + 1;
  }
}

}  // namespace internal

void Enter() {
  RequireOneThread();
  if (::geteuid() != 0) internal::Die("a sandbox needs root (namespaces, mounts, loop devices)");

  // Resolved while this process still sees the host's tree as it is.
  char cwd_buf[PATH_MAX];
  const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "/";
  std::vector<std::string> shared = {Canonical(VSK_SOURCE_DIR), Canonical(VSK_BUILD_DIR)};
  std::sort(shared.begin(), shared.end());
  shared.erase(std::unique(shared.begin(), shared.end(), [](const auto& a, const auto& b) {
                 return IsUnder(b, a);
               }),
               shared.end());

  // Before the cgroup namespace, whose root is then the private cgroup.
  const bool private_cgroup = EnterPrivateCgroup().has_value();
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC) != 0)
    internal::DieErrno("unshare");
  // Nothing mounted from here on may propagate back to the host.
  Mount("", "/", nullptr, MS_REC | MS_PRIVATE);
  const auto host_mounts = ReadMountInfo();
  // Opened in the namespace's copy of the host's mounts (a bind takes no
  // mount of another namespace), before the stage covers /tmp.
  std::vector<UniqueFd> shared_fds;
  for (const auto& dir : shared) shared_fds.push_back(OpenPath(dir));
  UniqueFd host_etc(::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!host_etc) internal::DieErrno("open /etc");

  Mount(kSource, kStage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700");
  Mkdir(kNewRoot, 0755);
  if (int err = Overlay("/", kNewRoot)) internal::DieErrno("mount the root overlay", err);
  ShadowHostMounts(host_mounts);

  const std::string root = kNewRoot;
  Mount("/dev", root + "/dev", nullptr, MS_BIND | MS_REC);
  // POSIX shared memory lives in /dev/shm: keep it ours.
  if (::access("/dev/shm", F_OK) == 0)
    Mount(kSource, root + "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  Mount("/proc", root + "/proc", nullptr, MS_BIND | MS_REC);
  if (::mount(kSource, (root + "/sys").c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
    // A fresh sysfs shows this namespace's network devices; where none can
    // be mounted, the host's serves for everything else.
    Mount("/sys", root + "/sys", nullptr, MS_BIND | MS_REC);
  }
  Mount(kSource, root + kCgroupMount, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  Mount(kSource, root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  Mount(kSource, root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  MountEtc(host_etc);
  host_etc.reset();
  for (size_t i = 0; i < shared.size(); ++i) {
    internal::MakePrivateDirs(root + shared[i]);
    Mount(FdPath(shared_fds[i]), root + shared[i], nullptr, MS_BIND | MS_REC);
  }
  shared_fds.clear();

  if (::chdir(kNewRoot) != 0) internal::DieErrno(fmt::format("chdir {}", kNewRoot));
  // pivot_root(".", ".") stacks the old root on the new one; detaching it
  // leaves the new root alone, with no directory needed to park the old.
  if (::syscall(SYS_pivot_root, ".", ".") != 0) internal::DieErrno("pivot_root");
  if (::umount2(".", MNT_DETACH) != 0) internal::DieErrno("detach the host's root");
  if (::chdir("/") != 0) internal::DieErrno("chdir /");

  for (const char* dir : kStateDirs) {
    internal::MakePrivateDirs(dir);
    Mount(kSource, dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  }
  // /var/lock leads here on Debian.
  Mkdir("/run/lock", 01777);
  BindFakes();
  LoopbackUp();
  if (private_cgroup) MakeApplianceCgroups();
  WriteMarker();
  if (::chdir(cwd.c_str()) != 0 && ::chdir("/") != 0) internal::DieErrno("chdir /");
}

bool Active() {
  auto content = internal::ReadFile(kMarker);
  return content && *content == MountNamespace() + "\n";
}

void Require() {
  if (!Active()) {
    internal::Die("not inside a sandbox ({} missing or not made for this mount namespace); "
                  "refusing to touch system files",
                  kMarker);
  }
}

std::vector<std::vector<std::string>> FakeCalls(const std::string& tool) {
  std::vector<std::vector<std::string>> calls;
  auto log = internal::ReadFile(fmt::format("{}/{}/calls.log", kFakeState, tool));
  if (!log) return calls;
  std::string_view rest = *log;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::vector<std::string> args;
    if (!line.empty()) {
      for (;;) {
        size_t sep = line.find('\x1f');
        args.emplace_back(line.substr(0, sep));
        if (sep == std::string_view::npos) break;
        line.remove_prefix(sep + 1);
      }
    }
    calls.push_back(std::move(args));
  }
  return calls;
}

int EndOthers() {
  using namespace std::chrono_literals;
  const std::string ns = MountNamespace();
  const pid_t self = ::getpid();
  auto reap = [] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  };
  std::set<pid_t> signalled;
  auto wait_until_gone = [&](std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      reap();
      auto left = ProcessesInNamespace(ns, self);
      if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
      std::this_thread::sleep_for(20ms);
    }
  };
  for (pid_t pid : ProcessesInNamespace(ns, self)) {
    if (::kill(pid, SIGTERM) == 0) signalled.insert(pid);
  }
  if (signalled.empty()) return 0;
  for (pid_t pid : wait_until_gone(5s)) {
    if (::kill(pid, SIGKILL) == 0) signalled.insert(pid);
  }
  for (pid_t pid : wait_until_gone(5s)) {
    std::fprintf(stderr, "vsk sandbox: process %d outlives SIGKILL\n", pid);
  }
  return static_cast<int>(signalled.size());
}

}  // namespace vsk::sandbox
