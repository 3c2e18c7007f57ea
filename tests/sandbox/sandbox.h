// A disposable appliance for tests: private mounts, /etc, state directories,
// network and cgroup hierarchy, with fakes standing in for the programs this
// machine lacks. Nothing a test does inside it reaches the host.
//
// Integration tests link vsk_sandbox_main (see vsk_sandbox_test in
// tests/CMakeLists.txt): its main() enters a fresh sandbox before any thread
// exists and before gtest runs, and each test case runs in a process of its
// own, so every case starts from a fresh appliance.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vsk::sandbox {

// The marker file that proves we are inside a sandbox.
inline constexpr char kMarker[] = "/etc/.vsk-sandbox";
// Where fakes keep their state and call logs: <kFakeState>/<tool>/.
inline constexpr char kFakeState[] = "/run/vsk-fakes";
// The appliance's low-priority cgroup, made by Enter() when the sandbox has
// a private cgroup. Tests that need it skip when it is missing.
inline constexpr char kIdleCgroup[] =
    "/sys/fs/cgroup/app.slice/app-drive.slice/app-drive-idle.slice/management";

// Enters a fresh sandbox. Must be called while the process has one thread,
// as root. Aborts the process with a message on any failure: a test that
// cannot be isolated must never run against the host.
//
// Inside: private mount, network, cgroup, UTS and IPC namespaces; a root
// that is the host's copy-on-write (writes anywhere land in a tmpfs layer,
// new top-level directories included); a tmpfs copy of /etc with modes,
// owners and links kept; empty tmpfs at /run, /tmp, /dev/shm,
// /var/lib/samba, /var/nfs and /data; cgroup2 at /sys/fs/cgroup; lo up; the
// fakes bound over the programs they stand for, the built vsk at
// /usr/sbin/vsk; <kFakeState>/ created; the source and build trees shared
// with the host at their own paths; the working directory kept; the marker
// written last. See sandbox.cpp for why it is built this way.
//
// The cgroup namespace is rooted at a cgroup private to this sandbox, a new
// child "vsk-sandbox-<pid>" of the one the process started in, holding the
// directory kIdleCgroup. A cleaner process outside the sandbox kills what is
// left in that cgroup and removes its directories once the calling process,
// and any fork of it that did not exec, has ended, however it ended; nothing
// needs to be called for that. Without a writable cgroup2 hierarchy the
// namespace is rooted at the cgroup the process started in, shared with
// other tests, kIdleCgroup is not made, and a line on standard error says so.
void Enter();

// True when the marker is present.
bool Active();

// Aborts unless inside a sandbox. Every test helper that writes system
// files calls it first.
void Require();

// The calls a fake logged, oldest first; each entry is the arguments of one
// call, program name excluded.
//
// The log is <kFakeState>/<tool>/calls.log, one call per line: the
// arguments after the program name (argv[1], argv[2], ...), separated by the
// unit separator byte \x1f, the line ended by \n. A call without arguments
// is an empty line (so is a call with one empty argument: the two read back
// alike, as no arguments). Fakes append each line whole, so calls from
// concurrent processes do not interleave. No log yet means no calls.
std::vector<std::vector<std::string>> FakeCalls(const std::string& tool);

// Ends every other process in this sandbox's mount namespace: SIGTERM, and
// SIGKILL for those still there after a grace period. The namespace, its
// mounts and its loop devices die only with the last process inside, so the
// test main and the launcher call this before they exit. Returns how many
// processes it signalled.
int EndOthers();

}  // namespace vsk::sandbox
