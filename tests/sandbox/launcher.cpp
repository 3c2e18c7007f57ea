// vsk-sandbox: runs a command inside a fresh disposable appliance.
//
//   vsk-sandbox [--volumes N] [--pidfile FILE] -- COMMAND [ARGS...]
//
// Enters a sandbox (see sandbox.h), creates N btrfs volumes at /volume1..N,
// runs COMMAND as a child and waits for it, and exits with its status
// (128 + the signal number if a signal ended it). SIGINT, SIGTERM, SIGHUP and
// SIGQUIT sent to the launcher go on to the command. When the command ends,
// every process still inside is ended too, and the sandbox (mounts, loop
// devices) disappears with the last of them.
//
// --pidfile FILE gets the launcher's pid once the sandbox is ready, for
// `nsenter --target PID --mount --net`; it is written into the host's
// directory even when that is one the sandbox replaces, and removed at exit.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/volumes.h"

namespace {

constexpr char kUsage[] =
    "usage: vsk-sandbox [--volumes N] [--pidfile FILE] -- COMMAND [ARGS...]\n";

struct Args {
  int volumes = 0;
  std::string pidfile;
  std::vector<std::string> command;
};

std::optional<Args> Parse(int argc, char** argv) {
  Args args;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--volumes" && i + 1 < argc) {
      std::string_view n = argv[++i];
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), args.volumes);
      if (ec != std::errc() || end != n.data() + n.size() || args.volumes < 0) return std::nullopt;
    } else if (arg == "--pidfile" && i + 1 < argc) {
      args.pidfile = argv[++i];
      if (args.pidfile.empty()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  for (; i < argc; ++i) args.command.emplace_back(argv[i]);
  if (args.command.empty()) return std::nullopt;
  return args;
}

// The directory of the pid file, opened while the host's tree is still in
// view, and the file's name in it.
struct PidFile {
  vsk::UniqueFd dir;
  std::string name;

  static PidFile Open(const std::string& path) {
    PidFile f;
    if (path.empty()) return f;
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    f.name = slash == std::string::npos ? path : path.substr(slash + 1);
    f.dir.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!f.dir) {
      std::fprintf(stderr, "vsk-sandbox: open %s: %s\n", dir.c_str(), std::strerror(errno));
      std::exit(1);
    }
    return f;
  }
  // Written under another name and renamed, so a reader never sees it empty.
  void Write(pid_t pid) const {
    if (!dir) return;
    const std::string tmp = fmt::format(".{}.{}", name, pid);
    vsk::UniqueFd fd(::openat(dir.get(), tmp.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    const std::string content = fmt::format("{}\n", pid);
    if (!fd ||
        ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
      std::fprintf(stderr, "vsk-sandbox: write pid file %s: %s\n", name.c_str(),
                   std::strerror(errno));
    }
  }
  void Remove() const {
    if (dir) ::unlinkat(dir.get(), name.c_str(), 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto args = Parse(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fputs("vsk-sandbox: needs root (namespaces, mounts, loop devices)\n", stderr);
    return 1;
  }
  PidFile pidfile = PidFile::Open(args->pidfile);

  vsk::sandbox::Enter();
  std::optional<vsk::sandbox::Volumes> volumes;
  if (args->volumes > 0) volumes.emplace(args->volumes);

  // Orphans inside come to us, so EndOthers can reap them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t handled, old;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, &old);

  std::vector<char*> cargv;
  for (auto& a : args->command) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "vsk-sandbox: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execvp(cargv[0], cargv.data());
    std::fprintf(stderr, "vsk-sandbox: run %s: %s\n", cargv[0], std::strerror(errno));
    ::_exit(127);
  }
  pidfile.Write(::getpid());

  int status = 0;
  for (bool done = false; !done;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&handled, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      int st = 0;
      pid_t pid;
      while ((pid = ::waitpid(-1, &st, WNOHANG)) > 0) {
        if (pid == child) {
          status = st;
          done = true;
        }
      }
      continue;
    }
    // The terminal sends its signals (SI_KERNEL) to the whole foreground
    // process group, the command included; forward only those sent to us.
    if (info.si_code != SI_KERNEL) ::kill(child, sig);
  }

  pidfile.Remove();
  vsk::sandbox::EndOthers();
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
