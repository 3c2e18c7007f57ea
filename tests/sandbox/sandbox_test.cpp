// The disposable appliance itself: what it keeps from the host, what it
// provides, and that the host never sees a change. The host is looked at
// through our parent's root (/proc/PPID/root): the test runner never entered
// this sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "base/fileutil.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "tests/sandbox/daemon_fixture.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/volumes.h"

namespace vsk::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Maps a path inside the sandbox to the same path as the host sees it, through the parent's root.
// For example, with parent pid 1234, "/etc/passwd" becomes "/proc/1234/root/etc/passwd". The path
// must start with "/" because it is appended as it is.
std::string Host(const std::string& path) {
  return fmt::format("/proc/{}/root{}", ::getppid(), path);
}

// Reads the whole file as bytes. A missing or unreadable file gives "", so callers cannot tell it
// from an empty file; tests that care check emptiness first.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// lstat does not follow a final symlink, so a dangling link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns -1 when statfs fails, a value that matches none of the file system magic numbers the
// tests compare against.
long FsType(const std::string& path) {
  struct statfs st{};
  if (::statfs(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.f_type);
}

// Compares device and inode after following links, which is how a bind mount is recognised: both
// paths resolve to one inode. It is false when either path is missing.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The length readlink returns is used instead of a terminator. Any failure, such as the path not
// being a link, gives "". For namespace links the target names the namespace, so two equal targets
// mean one namespace.
std::string Readlink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Fixture for every host comparison below. It makes sure the parent really sees the host, so that
// the Host() paths mean something.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seeing the marker through the parent's root means the parent itself runs in a sandbox. The
    // "host" would then be another sandbox, so the test is skipped rather than failed.
    if (Exists(Host(kMarker))) GTEST_SKIP() << "started inside another sandbox: no host to compare";
    // Equal mount-namespace link targets would mean the parent shares our namespace, and every
    // Host() path would show the sandbox's own files.
    ASSERT_NE(Readlink(fmt::format("/proc/{}/ns/mnt", ::getppid())), Readlink("/proc/self/ns/mnt"))
        << "the parent must be outside the sandbox for the host checks to mean anything";
  }
};

// type, permissions, owner, size (files) and target (links) of every entry.
using Entry = std::tuple<char, mode_t, uid_t, gid_t, off_t, std::string>;

// Recursively records each directory, regular file and symlink under root+rel. Keys are relative
// and start with "/", for example "/passwd" or "/ssh/sshd_config", so two trees can be compared
// key by key. A failed ASSERT returns from this call only, and the test is still marked failed.
void Walk(const std::string& root, const std::string& rel, std::map<std::string, Entry>& out) {
  DIR* dir = ::opendir((root + rel).c_str());
  ASSERT_NE(dir, nullptr) << root + rel;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel + "/" + name;
    struct stat st{};
    ASSERT_EQ(::lstat((root + path).c_str(), &st), 0) << root + path;
    char type = S_ISDIR(st.st_mode)   ? 'd'
                : S_ISREG(st.st_mode) ? 'f'
                : S_ISLNK(st.st_mode) ? 'l'
                                      : 0;
    // Other file types have no entry, so they take no part in the comparison.
    if (type == 0) continue;  // not copied: sockets, fifos, devices
    // The mode is masked to permission, setuid, setgid and sticky bits. Size is kept only for
    // regular files, because directory sizes depend on the file system and would differ between a
    // tmpfs copy and the host's /etc. The link target is kept only for symlinks.
    out[path] = {type, st.st_mode & 07777, st.st_uid, st.st_gid, type == 'f' ? st.st_size : 0,
                 type == 'l' ? Readlink(root + path) : ""};
    // Only real directories are descended into, since lstat reports a symlink to a directory as a
    // link.
    if (type == 'd') Walk(root, path, out);
  }
  ::closedir(dir);
}

// /etc inside must match the host's entry for entry, apart from the sandbox marker. erase returns
// 1 only when the marker was present, and removing it lets the two maps be compared whole.
TEST_F(SandboxTest, EtcIsAFaithfulCopyOfTheHosts) {
  ASSERT_TRUE(Active());
  std::map<std::string, Entry> host, inside;
  Walk(Host("/etc"), "", host);
  Walk("/etc", "", inside);
  EXPECT_EQ(inside.erase("/.vsk-sandbox"), 1u) << "the marker";
  EXPECT_EQ(inside, host);
  // The marker must exist only in the sandbox's copy of /etc.
  EXPECT_FALSE(Exists(Host(kMarker))) << "the marker is the sandbox's alone";
}

// Changes to files copied from the host and new files on the copy-on-write root must never show
// through the parent's root.
TEST_F(SandboxTest, WritesStayInsideTheSandbox) {
  const std::string host_passwd = ReadAll(Host("/etc/passwd"));
  // An empty host file would make the later equality checks prove nothing.
  ASSERT_FALSE(host_passwd.empty());
  ASSERT_EQ(ReadAll("/etc/passwd"), host_passwd);
  // Rewritten the way the daemon does it: a temporary file renamed over.
  const std::string changed = host_passwd + "vsk-probe:x:4242:4242::/nonexistent:/bin/false\n";
  auto written = util::WriteFileAtomic("/etc/passwd", changed, 0644);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(ReadAll("/etc/passwd"), changed);
  // The rename replaced the sandbox's copy only; the host's bytes are unchanged.
  EXPECT_EQ(ReadAll(Host("/etc/passwd")), host_passwd);

  // New paths everywhere the root is the host's copy-on-write.
  for (const char* path : {"/etc/vsk-probe", "/vsk-probe", "/var/vsk-probe", "/usr/sbin/vsk-probe",
                           "/root/vsk-probe", "/home/vsk-probe"}) {
    SCOPED_TRACE(path);
    // Skips probes whose parent directory the host lacks. The parent is the text before the last
    // '/': "/home/vsk-probe" gives "/home/", and "/vsk-probe" gives "" plus "/", which is the
    // host's root.
    if (!Exists(Host(std::string(path).substr(0, std::string(path).rfind('/')) + "/"))) continue;
    // A leftover from an earlier run would make the later "not on the host" check meaningless.
    ASSERT_FALSE(Exists(Host(path))) << "left over on the host";
    // O_EXCL makes creation fail if the file already exists, so success proves a new file was made
    // here.
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << errno_text(errno);
    EXPECT_FALSE(Exists(Host(path)));
  }
}

// Each listed path must be the expected kind of file system. Those marked empty must hold no
// directory, file or link at all.
TEST_F(SandboxTest, StateDirectoriesAreFreshFileSystems) {
  struct Case {
    const char* path;
    long fs;
    bool empty;
  };
  const Case cases[] = {
      {"/", OVERLAYFS_SUPER_MAGIC, false},    {"/etc", TMPFS_MAGIC, false},
      {"/run", TMPFS_MAGIC, false},           {"/tmp", TMPFS_MAGIC, true},
      {"/var/lib/samba", TMPFS_MAGIC, true},  {"/var/nfs", TMPFS_MAGIC, true},
      {"/data", TMPFS_MAGIC, true},           {"/sys/fs/cgroup", CGROUP2_SUPER_MAGIC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FsType(c.path), c.fs);
    // Non-empty trees, such as the root or the copied /etc, are checked for their type only.
    if (!c.empty) continue;
    std::map<std::string, Entry> entries;
    Walk(c.path, "", entries);
    EXPECT_THAT(entries, IsEmpty());
  }
  struct stat st{};
  ASSERT_EQ(::stat("/tmp", &st), 0);
  // /tmp must be world-writable with the sticky bit set: mode 01777.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  // The fakes' state directory must exist before any fake runs.
  ASSERT_EQ(::stat(kFakeState, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The build tree is shared with the host and not copied. A file created inside appears on the
// host, and its removal shows there too.
TEST_F(SandboxTest, ProjectTreesAreTheHostsOwn) {
  // What scripts write under build/ (logs, the pid file) must reach the
  // developer.
  const std::string probe = fmt::format("{}/sandbox-probe-{}", VSK_BUILD_DIR, ::getpid());
  {
    // The pid in the name keeps concurrent test binaries from colliding, and O_EXCL catches a
    // stale probe.
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << errno_text(errno);
  }
  EXPECT_TRUE(Exists(Host(probe)));
  ::unlink(probe.c_str());
  EXPECT_FALSE(Exists(Host(probe)));
  // The source tree must also be reachable inside, since fakes and scripts are read from it.
  EXPECT_TRUE(Exists(VSK_SOURCE_DIR "/tests/sandbox/sandbox.cpp"));
}

TEST_F(SandboxTest, NetworkHasOnlyLoopbackAndItCarries) {
  std::vector<std::string> names;
  if (auto* list = ::if_nameindex()) {
    // The list ends at the entry whose index is 0.
    for (auto* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  EXPECT_THAT(names, ElementsAre("lo"));

  UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen port back into
  // addr for connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << errno_text(errno);
  ASSERT_EQ(::listen(server.get(), 1), 0);
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // No accept is needed: with a backlog of 1 the kernel completes the handshake, so connect
  // returns 0 only if loopback carries traffic.
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0)
      << "lo is not up: " << errno_text(errno);
}

// Inside the cgroup namespace, our cgroup is the root of /sys/fs/cgroup, so its cgroup.procs lists
// us and /proc/self/cgroup shows "/". The leading "\n" lets the line match even when it is the
// file's first line.
TEST_F(SandboxTest, CgroupViewIsRootedAtOurCgroup) {
  std::istringstream procs(ReadAll("/sys/fs/cgroup/cgroup.procs"));
  std::vector<pid_t> pids;
  // Reads pids until extraction fails at the end of the text.
  for (pid_t pid; procs >> pid;) pids.push_back(pid);
  EXPECT_THAT(pids, ::testing::Contains(::getpid()));
  // The unified hierarchy's line, seen from inside the cgroup namespace.
  EXPECT_THAT("\n" + ReadAll("/proc/self/cgroup"), ::testing::HasSubstr("\n0::/\n"));
}

// Skip-message prefix; the missing path is appended after it.
constexpr char kNoPrivateCgroup[] = "no private cgroup (no writable cgroup2 on this machine), so no ";

// The host's directory of the cgroup holding pid, searched below the host's
// cgroup2 mounts (our own cgroup namespace hides the path).
std::string HostCgroupOf(pid_t pid) {
  // Directories still to search, used as a stack: a depth-first walk of every cgroup2 tree the
  // host has mounted.
  std::vector<std::string> dirs;
  // The parent's mountinfo lists the host's mounts, not the sandbox's.
  std::istringstream info(ReadAll(fmt::format("/proc/{}/mountinfo", ::getppid())));
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, target, field, fstype;
    // A mountinfo line starts with mount id, parent id, major:minor, root and mount point. Options
    // and a variable number of optional fields follow, up to a lone "-".
    fields >> id >> parent >> devno >> root >> target;
    // Skips the variable part; the file system type is the first field after "-".
    while (fields >> field && field != "-") {
    }
    fields >> fstype;
    // Host() turns the host's mount point into a path reachable from here.
    if (fstype == "cgroup2") dirs.push_back(Host(target));
  }
  const std::string wanted = std::to_string(pid);
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    // A cgroup's cgroup.procs lists only its own members, so the first directory listing the pid
    // is the cgroup that holds it.
    std::istringstream procs(ReadAll(dir + "/cgroup.procs"));
    for (std::string p; procs >> p;) {
      if (p == wanted) return dir;
    }
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        // Child cgroups are subdirectories. Entries starting with '.' are skipped, which also
        // drops "." and "..".
        if (e->d_type == DT_DIR && e->d_name[0] != '.') dirs.push_back(dir + "/" + e->d_name);
      }
      ::closedir(d);
    }
  }
  // "" when no cgroup2 tree on the host lists the pid.
  return "";
}

TEST_F(SandboxTest, CgroupIsPrivateAndHoldsTheIdleGroup) {
  // The idle group exists only when the sandbox could make a private cgroup.
  if (!Exists(kIdleCgroup)) GTEST_SKIP() << kNoPrivateCgroup << kIdleCgroup;
  // A child moves itself there the way the daemon moves its children.
  const std::string script =
      fmt::format("echo $$ >{}/cgroup.procs && grep ^0:: /proc/self/cgroup", kIdleCgroup);
  // The shell writes its own pid ($$) into the group's cgroup.procs. Because of "&&", grep prints
  // the shell's unified-hierarchy line only after the move succeeded.
  auto moved = process::Run("/bin/sh", {"-c", script});
  ASSERT_TRUE(moved) << moved.error();
  // The path is relative to the sandbox's cgroup namespace root, not the host's hierarchy.
  EXPECT_EQ(moved->output, "0::/app.slice/app-drive.slice/app-drive-idle.slice/management\n");

  // Seen from the host: a cgroup made for this sandbox, not the one the test
  // runner (and every other test it starts) is in.
  const std::string ours = HostCgroupOf(::getpid());
  ASSERT_FALSE(ours.empty());
  // Our host-side cgroup is named after the sandbox and our pid. For example, pid 77 gives a last
  // component starting with "vsk-sandbox-77".
  EXPECT_THAT(ours.substr(ours.rfind('/') + 1),
              ::testing::StartsWith(fmt::format("vsk-sandbox-{}", ::getpid())));
  // The parent stays in its own cgroup, so the test runner and other tests are unaffected.
  EXPECT_NE(HostCgroupOf(::getppid()), ours);
  // The idle group seen inside is a real directory below our host-side cgroup.
  EXPECT_TRUE(Exists(ours + "/app.slice/app-drive.slice/app-drive-idle.slice/management"));
}

// A sandbox started from this one has a cgroup root of its own (our probe
// is not in its view) with its own idle group, and its cgroup is gone once
// it ended, even when its first process was killed and left another behind.
// The cleaner holds the launcher's standard error, so Run returns only after
// the cleaning.
TEST_F(SandboxTest, PrivateCgroupGoesWithTheSandbox) {
  // Without a private cgroup a nested sandbox cannot make one either.
  if (!Exists(kIdleCgroup)) GTEST_SKIP() << kNoPrivateCgroup << kIdleCgroup;
  // The probe cgroup in our root must stay invisible to the nested sandbox, whose cgroup root is
  // its own.
  const std::string probe = fmt::format("/sys/fs/cgroup/probe-{}", ::getpid());
  ASSERT_EQ(::mkdir(probe.c_str(), 0755), 0) << errno_text(errno);
  // Names of the nested sandboxes' cgroups still present in our cgroup root. An unopenable
  // directory gives an empty list.
  auto sandboxes = [] {
    std::vector<std::string> names;
    DIR* d = ::opendir("/sys/fs/cgroup");
    // With no directory the condition is nullptr at once, so the loop does not run.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      if (std::string_view(e->d_name).starts_with("vsk-sandbox-")) names.emplace_back(e->d_name);
    }
    if (d) ::closedir(d);
    return names;
  };
  struct Case {
    const char* label;
    const char* script;
    const char* output;
    int signal;
  };
  // First case: the command sees "/" as its cgroup, no probe, and its own idle group. Second case:
  // the shell starts a background sleep and SIGKILLs its parent, leaving a process behind in the
  // nested cgroup. Neither case may leave a cgroup behind.
  const Case cases[] = {
      {"command ends",
       "grep ^0:: /proc/self/cgroup; ls /sys/fs/cgroup | grep probe || echo no probe; "
       "ls -d /sys/fs/cgroup/app.slice/app-drive.slice/app-drive-idle.slice/management",
       "0::/\nno probe\n/sys/fs/cgroup/app.slice/app-drive.slice/app-drive-idle.slice/management\n",
       0},
      {"launcher killed, a process left behind", "sleep 60 & kill -KILL $PPID", "", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Separate standard error keeps the launcher's diagnostics out of output, so output compares
    // exactly and error_output explains failures.
    auto ran = process::Run(VSK_BUILD_DIR "/vsk-sandbox", {"--", "/bin/sh", "-c", c.script},
                            {process::WithSeparateStderr()});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->output, c.output) << ran->error_output;
    EXPECT_EQ(ran->signal, c.signal) << ran->status() << "\n" << ran->error_output;
    // Checked right after Run returns: the nested sandbox's cgroup must already be gone, even in
    // the killed case.
    EXPECT_THAT(sandboxes(), IsEmpty()) << ran->error_output;
  }
  // rmdir of a cgroup succeeds only if it has no processes and no children, so this also shows
  // nothing moved into the probe.
  EXPECT_EQ(::rmdir(probe.c_str()), 0) << errno_text(errno);
}

TEST_F(SandboxTest, FakesAndTheBuiltProgramAreWhereTheDaemonLooks) {
  // Inside, the daemon's install path is the freshly built binary; on the host it must not be, or
  // the bind escaped the namespace.
  EXPECT_TRUE(SameFile("/usr/sbin/vsk", VSK_BINARY));
  EXPECT_FALSE(SameFile(Host("/usr/sbin/vsk"), VSK_BINARY)) << "bound on the host";

  struct Case {
    const char* tool;
    const char* path;
  };
  const Case cases[] = {
      {"systemctl", "/usr/bin/systemctl"},
      {"systemctl", "/bin/systemctl"},
      {"dpkg-query", "/usr/bin/dpkg-query"},
  };
  std::vector<std::string> missing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each fake is an executable in the source tree, bound over the real tool's path.
    const std::string fake = fmt::format("{}/tests/sandbox/fakes/{}", VSK_SOURCE_DIR, c.tool);
    // Tools without a fake are collected and reported in one skip at the end, after the present
    // fakes have been checked.
    if (!Exists(fake)) {
      missing.push_back(c.tool);
      continue;
    }
    EXPECT_TRUE(SameFile(c.path, fake));
    EXPECT_FALSE(SameFile(Host(c.path), fake)) << "bound on the host";
  }
  if (Exists(VSK_SOURCE_DIR "/tests/sandbox/fakes/systemctl")) {
    // The fake logs in the format FakeCalls reads.
    auto ran = process::Run("/bin/systemctl", {"is-active", "smbd"});
    ASSERT_TRUE(ran) << ran.error();
    auto calls = FakeCalls("systemctl");
    ASSERT_FALSE(calls.empty());
    EXPECT_THAT(calls.back(), ElementsAre("is-active", "smbd"));
  }
  // Skipping last still leaves the failures above recorded.
  if (!missing.empty()) GTEST_SKIP() << fmt::format("no fake yet for {}", fmt::join(missing, ", "));
}

// A missing log reads as no calls. In the log, each line is one call with arguments separated by
// the 0x1f byte: an empty line is a call without arguments, spaces stay inside an argument, and
// two separators in a row give an empty argument.
TEST_F(SandboxTest, FakeCallsReadsOneCallPerLine) {
  EXPECT_THAT(FakeCalls("vsk-no-such-tool"), IsEmpty());
  // Creates the state directory for a fake named "probe". mkdir fails if it already exists.
  ASSERT_EQ(::mkdir(fmt::format("{}/probe", kFakeState).c_str(), 0755), 0);
  // The literal is split after each "\x1f" so the following hex-digit letters ("a", "c") are not
  // taken into the escape.
  std::ofstream(fmt::format("{}/probe/calls.log", kFakeState))
      << "is-active\x1fsmbd\n\nset\x1f" "a b\x1f\x1f" "c\n";
  EXPECT_THAT(FakeCalls("probe"),
              ElementsAre(ElementsAre("is-active", "smbd"), IsEmpty(),
                          ElementsAre("set", "a b", "", "c")));
}

// After unshare(CLONE_NEWNS) the child has a copy of our mounts, marker included. Require must
// still die there, so the marker alone does not satisfy it. If unshare fails the child does not
// die, and EXPECT_DEATH fails.
TEST_F(SandboxTest, MarkerCountsOnlyInItsOwnMountNamespace) {
  EXPECT_TRUE(Active());
  Require();
  // A process that leaves the namespace still sees the copied marker.
  EXPECT_DEATH(
      {
        if (::unshare(CLONE_NEWNS) == 0) Require();
      },
      "not inside a sandbox");
}

TEST_F(SandboxTest, EndOthersEndsWhatATestLeftBehind) {
  // The child blocks in pause() until a signal arrives, standing in for a process a test left
  // running.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // EndOthers must report exactly one process ended.
  EXPECT_EQ(EndOthers(), 1);
  // kill with signal 0 still succeeds on an unreaped zombie. Getting -1 shows the child was both
  // ended and reaped.
  EXPECT_EQ(::kill(child, 0), -1) << "still there";
  // A second call finds nothing to end.
  EXPECT_EQ(EndOthers(), 0);
}

// The loop device under a mount point, from mountinfo.
std::string DeviceOf(const std::string& mount_point) {
  // Our own mountinfo, so the sandbox's mounts are seen, not the host's.
  std::istringstream info(ReadAll("/proc/self/mountinfo"));
  std::string device;
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, target, field, fstype, source;
    fields >> id >> parent >> devno >> root >> target;
    while (fields >> field && field != "-") {
    }
    // The two fields after "-" are the file system type and the mount source, which for a loop
    // mount is the device path.
    fields >> fstype >> source;
    // The last matching line is kept, so a later mount stacked on the same point wins.
    if (target == mount_point) device = source;
  }
  // "" when nothing is mounted on that point.
  return device;
}

TEST_F(SandboxTest, VolumesAreBtrfsOnLoopsThatVanishWithTheSandbox) {
  // Two volumes of 200 MiB each.
  Volumes volumes(2, 200);
  ASSERT_EQ(volumes.count(), 2);
  std::set<dev_t> devices;
  for (int i = 1; i <= 2; ++i) {
    const std::string path = volumes.path(i);
    SCOPED_TRACE(path);
    EXPECT_EQ(path, fmt::format("/volume{}", i));
    EXPECT_EQ(FsType(path), BTRFS_SUPER_MAGIC);
    struct stat st{};
    ASSERT_EQ(::stat((path + "/.srv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Each volume's st_dev is collected; distinct values mean distinct file systems.
    devices.insert(st.st_dev);
    // Passes when the host has no such path, or when its path is a different file from ours.
    EXPECT_FALSE(Exists(Host(path)) && SameFile(Host(path), path)) << "mounted on the host";

    const std::string device = DeviceOf(path);
    ASSERT_THAT(device, ::testing::StartsWith("/dev/loop"));
    // "/dev/loop3".substr(5) is "loop3", giving "/sys/block/loop3/loop/" for the loop attributes.
    const std::string sys = "/sys/block/" + device.substr(5) + "/loop/";
    // Autoclear set means the kernel detaches the device at its last close.
    EXPECT_EQ(ReadAll(sys + "autoclear"), "1\n");
    // The backing file is the image in the sandbox's /run, named after the volume.
    EXPECT_EQ(ReadAll(sys + "backing_file"), fmt::format("/run/vsk-images/volume{}.img\n", i));
  }
  EXPECT_EQ(devices.size(), 2u) << "two file systems";

  volumes.MountSrv(200);
  EXPECT_EQ(FsType("/srv"), BTRFS_SUPER_MAGIC);
  // /srv is a btrfs volume only inside the sandbox.
  EXPECT_NE(FsType(Host("/srv")), BTRFS_SUPER_MAGIC);
}

TEST_F(SandboxTest, DaemonStartsAnswersAndStops) {
  Daemon daemon;
  // The socket name carries the test prefix.
  EXPECT_THAT(daemon.sock(), ::testing::StartsWith("@vsk-test-"));
  // The daemon runs from the bound install path, which resolves to the built binary.
  EXPECT_EQ(Readlink(fmt::format("/proc/{}/exe", daemon.pid())), "/usr/sbin/vsk");

  pb::Request request;
  // OP_UNSPECIFIED must come back as a reply with NOT_IMPLEMENTED, not as a transport error, which
  // proves the daemon answers on its socket.
  request.set_op(pb::OP_UNSPECIFIED);
  client::Answer answer = daemon.client().Send(request);
  // On failure, the transport error's text is shown.
  ASSERT_TRUE(answer.reply.has_value()) << (answer.error ? answer.error->text() : "");
  EXPECT_EQ(answer.reply->status_code(), pb::STATUS_CODE_NOT_IMPLEMENTED);

  // Stop returns the daemon's wait status; a clean stop is exit status 0.
  int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << daemon.Log();
  // Calling Stop a second time must return the same status.
  EXPECT_EQ(daemon.Stop(), status);
}

}  // namespace
}  // namespace vsk::sandbox
